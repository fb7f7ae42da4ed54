// The CRC-16 that the image format stores for its headers and sectors.
// Eight bytes at a time through eight tables ("slicing by 8"), since the
// disk model checks the CRC of every sector of a disk.
#include "teledisk.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint16_t crc_polynomial = 0xA097;
constexpr unsigned slices = 8;

using crc_tables = std::array<std::array<uint16_t, 256>, slices>;

// tables[0][b]: the CRC of the byte b from 0; tables[k][b]: the same
// followed by k zero bytes.
constexpr crc_tables make_crc_tables() {
    crc_tables tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ crc_polynomial : crc << 1);
        tables[0][byte] = crc;
    }
    for (unsigned k = 1; k < slices; ++k)
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t prev = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr crc_tables tables = make_crc_tables();

} // namespace

extern "C" uint16_t td_crc16(const uint8_t *bytes, size_t len, uint16_t crc) {
    size_t i = 0;
    // The register meets the first two bytes of each group of eight; the
    // other six enter from zero, each shifted by the bytes behind it.
    for (; len - i >= slices; i += slices) {
        const uint8_t *b = bytes + i;
        crc = static_cast<uint16_t>(tables[7][(crc >> 8) ^ b[0]] ^ tables[6][(crc & 0xFF) ^ b[1]] ^ tables[5][b[2]] ^
                                    tables[4][b[3]] ^ tables[3][b[4]] ^ tables[2][b[5]] ^ tables[1][b[6]] ^
                                    tables[0][b[7]]);
    }
    for (; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ tables[0][((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}
