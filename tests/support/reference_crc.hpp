// The image format's CRC-16 and the CRC-CCITT of an HFE file's ID and data
// fields, computed bit by bit from their definitions, as oracles for the
// library's table-driven and folded ones and for expected CRC lines.
#ifndef TELEDISK_TEST_REFERENCE_CRC_HPP
#define TELEDISK_TEST_REFERENCE_CRC_HPP

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace td_test {

// The register shifted out most significant bit first, `poly` the
// polynomial's terms below x^16, no final inversion: both CRCs.
inline uint16_t reference_msb_first_crc(uint16_t poly, const uint8_t *data, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ poly : crc << 1);
    }
    return crc;
}

inline uint16_t reference_crc16(const uint8_t *data, size_t len, uint16_t crc = 0) {
    return reference_msb_first_crc(0xA097, data, len, crc);
}

inline uint16_t reference_crc_ccitt(const uint8_t *data, size_t len, uint16_t crc) {
    return reference_msb_first_crc(0x1021, data, len, crc);
}

inline uint16_t reference_crc16(const std::vector<uint8_t> &data, uint16_t crc = 0) {
    return reference_crc16(data.data(), data.size(), crc);
}

inline uint16_t reference_crc16(std::string_view data, uint16_t crc = 0) {
    return reference_crc16(reinterpret_cast<const uint8_t *>(data.data()), data.size(), crc);
}

} // namespace td_test

#endif
