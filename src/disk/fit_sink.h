// A td_sink that lays a sector's expansion into a buffer of the sector's
// size and computes the CRC of the whole expansion, the bytes beyond the
// sector size included (they are dropped, but the stored CRC covers them).
#ifndef TELEDISK_DISK_FIT_SINK_H
#define TELEDISK_DISK_FIT_SINK_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

struct td_disk_fit_sink {
    uint8_t *out = nullptr;
    uint32_t size = 0;
    uint64_t produced = 0; // bytes the expansion has put so far
    uint16_t crc = 0;      // of the bytes beyond `size`, once there are any, continuing from the buffer's
};

void td_disk_fit_begin(td_disk_fit_sink *fit, uint8_t *out, uint32_t size);
td_sink td_disk_fit_as_sink(td_disk_fit_sink *fit);
// The CRC of everything put.
uint16_t td_disk_fit_end(const td_disk_fit_sink *fit);

#endif
