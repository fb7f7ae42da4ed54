// The image format's CRC-16 computed bit by bit from its definition, as an
// oracle for the library's table-driven one and for expected CRC lines.
#ifndef TELEDISK_TEST_REFERENCE_CRC_HPP
#define TELEDISK_TEST_REFERENCE_CRC_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace td_test {

inline uint16_t reference_crc16(const uint8_t *data, size_t len, uint16_t crc = 0) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
    }
    return crc;
}

inline uint16_t reference_crc16(const std::vector<uint8_t> &data, uint16_t crc = 0) {
    return reference_crc16(data.data(), data.size(), crc);
}

inline uint16_t reference_crc16(std::string_view data, uint16_t crc = 0) {
    return reference_crc16(reinterpret_cast<const uint8_t *>(data.data()), data.size(), crc);
}

} // namespace td_test

#endif
