// The CRC of a sector's content (the bytes sectorcat writes for it) without
// expanding it: time grows with the payload's stored length and the
// logarithm of the sector size, never with the bytes of the expansion, so a
// 37-byte sector of a GiB costs microseconds.
//
// The image format's CRC is linear: after n more bytes s, a register c
// becomes c * x^(8n) + crc(s) (mod the polynomial), so one piece of output
// is the map c -> c * shift + add, and pieces join by composing maps. A
// unit repeated k times is that map raised to the power k by squaring; a
// pass over the pattern records of encoding 1 is the composition of their
// maps, raised to the number of whole passes.
#ifndef SECTORTOOLS_CONTENT_CRC_H
#define SECTORTOOLS_CONTENT_CRC_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// Computes the CRCs of sector contents; keeps, for the 2-byte units of
// pattern records and run-length blocks, what each repeat count does to a
// register, so a record costs a few multiplications whatever its count.
class content_crc {
  public:
    // The CRC (from 0, all 16 bits) of the content of a sector stored with
    // encoding `enc` as the `len` bytes at `payload`: the payload for
    // encoding 0; for encoding 1 its expansion to the sector size of
    // `sector`; for encoding 2 what its blocks expand to.
    // Returns TD_OK with `*crc` set; TD_ERR_INVALID, `*crc` untouched, when
    // the payload does not expand (as td_expand_pattern and td_expand_rle
    // would fail) or `enc` is none of 0, 1 and 2.
    td_status sector(const td_sector_hdr &sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                     uint16_t *crc);

    // The CRC after `count` copies of the `len` bytes at `unit`, continued
    // from `crc`, in time proportional to `len` plus log2(`count`).
    uint16_t copies(const uint8_t *unit, size_t len, uint64_t count, uint16_t crc);

  private:
    // What `count` copies of a 2-byte unit whose own CRC is `unit_crc` do.
    struct map {
        uint16_t shift; // the register is multiplied by this
        uint16_t add;   // then this is added
    };
    map two_byte_copies(uint16_t unit_crc, uint32_t count);
    td_status pattern(const td_sector_hdr &sector, const uint8_t *payload, uint32_t len, uint16_t *crc);
    td_status rle(const uint8_t *payload, uint32_t len, uint16_t *crc);

    // For 2-byte units and count n: x^(16 n), and 1 + x^16 + ... + x^(16 (n - 1)),
    // modulo the polynomial; grown as larger counts come.
    std::vector<uint16_t> shifts_{1};
    std::vector<uint16_t> sums_{0};
};

#endif
