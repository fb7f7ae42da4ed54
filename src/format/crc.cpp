// The CRC-16 that the image format stores for its headers and sectors.
#include "teledisk.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint16_t crc_polynomial = 0xA097;

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ crc_polynomial : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

} // namespace

extern "C" uint16_t td_crc16(const uint8_t *bytes, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}
