// A sector's content as a raw sector image holds it, put into any sink:
// the one place that knows which expansion each payload encoding takes.
#ifndef SECTORTOOLS_SECTOR_CONTENT_H
#define SECTORTOOLS_SECTOR_CONTENT_H

#include "teledisk.h"

#include <cstdint>

// Whether `enc` is an encoding put_sector_content knows: 0 raw, 1 repeated
// 2-byte pattern, 2 run-length blocks.
bool known_encoding(uint8_t enc);

// Puts the content of one sector into `sink`: the `len` stored payload
// bytes at `payload` for encoding 0 (nothing for an empty payload), their
// expansion for encodings 1 and 2 (`sector` gives the size encoding 1
// fills). Returns TD_OK; TD_ERR_INVALID when the payload does not expand,
// with the pieces before the fault already put, or when `enc` is unknown,
// with nothing put; TD_ERR_IO when the sink fell short.
td_status put_sector_content(const td_sector_hdr &sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                             const td_sink &sink);

#endif
