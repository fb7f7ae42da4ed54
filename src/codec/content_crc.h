// The CRC of a sector's content (the bytes td_expand_sector writes for it)
// without expanding it: time grows with the payload's stored length and the
// logarithm of the sector size, never with the bytes of the expansion, so a
// 37-byte sector of a GiB costs microseconds. Internal to the library
// (td_check_crc); the fuzz targets and the unit tests call it directly.
//
// The image format's CRC is linear: after n more bytes s, a register c
// becomes c * x^(8n) + crc(s), modulo the polynomial, so a piece of output
// is the map c -> c * shift + add, and pieces join by composing maps. A unit
// repeated k times is its map raised to the power k by squaring; a pass
// over the pattern records of encoding 1 is the composition of their maps,
// raised to the number of whole passes.
#ifndef TELEDISK_CONTENT_CRC_H
#define TELEDISK_CONTENT_CRC_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

/*
 * td_content_crc: the CRC (from 0, all 16 bits) of the content of a sector
 * stored with encoding `enc` as the `len` bytes at `payload`: the payload
 * for encoding 0; for encoding 1 its expansion to the sector size of
 * `sector`; for encoding 2 what its blocks expand to.
 * Returns TD_OK with `*crc` set; TD_ERR_INVALID, `*crc` untouched, when the
 * payload does not expand (exactly where td_expand_pattern and
 * td_expand_rle fail) or `enc` is none of 0, 1 and 2.
 * Reads only the payload; allocates nothing.
 */
td_status td_content_crc(const td_sector_hdr *sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                         uint16_t *crc) noexcept;

/*
 * td_content_measure: td_content_crc, and also the length of the content
 * in `*expanded` (saturating at UINT64_MAX): the payload's length for
 * encoding 0, the sector size for encoding 1, what the blocks of encoding 2
 * expand to. When the payload does not expand, `*crc` is untouched and
 * `*expanded` is what the expansion put before it failed (0 for encoding 1
 * and for an unknown encoding), and the result is TD_ERR_INVALID.
 */
td_status td_content_measure(const td_sector_hdr *sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                             uint16_t *crc, uint64_t *expanded) noexcept;

/*
 * td_crc16_copies: continues td_crc16 over `count` copies of the `len`
 * bytes at `unit` from `crc`, in time proportional to `len` plus
 * log2(`count`).
 */
uint16_t td_crc16_copies(const uint8_t *unit, size_t len, uint64_t count, uint16_t crc) noexcept;

#endif
