// The two 16-bit CRCs the library computes over long runs of bytes: the
// TeleDisk CRC of headers and sector contents, and the CRC-CCITT of the ID
// and data fields of a track's cells. Both shift the most significant bit
// first and have no final inversion, so one engine serves both, with a
// table version that runs anywhere and a folded one that multiplies
// without carries where the processor can (docs/crc.md).
#ifndef TELEDISK_FORMAT_CRC16_H
#define TELEDISK_FORMAT_CRC16_H

#include <cstddef>
#include <cstdint>

namespace td_format {

enum class crc16_kind {
    teledisk, // x^16 + x^15 + x^13 + x^7 + x^4 + x^2 + x + 1 (0xA097)
    ccitt,    // x^16 + x^12 + x^5 + 1 (0x1021)
};

// The CRC of `len` bytes at `bytes` continued from the register `crc`,
// computed the fastest way this processor allows.
uint16_t crc16(crc16_kind kind, const uint8_t *bytes, size_t len, uint16_t crc) noexcept;

// The same through the tables alone: the portable version and the
// reference the folded one is held to.
uint16_t crc16_by_table(crc16_kind kind, const uint8_t *bytes, size_t len, uint16_t crc) noexcept;

// The same through carry-less multiplication, or null when this build or
// this processor has none; for the tests and the benchmarks, which compare
// it with the tables.
using crc16_function = uint16_t (*)(crc16_kind, const uint8_t *, size_t, uint16_t) noexcept;
crc16_function crc16_folded() noexcept;

// What crc16 uses here: "pclmul", "pmull" or "table".
const char *crc16_method() noexcept;

} // namespace td_format

#endif
