// Builds advanced-compression images from normal ones with the test
// encoders: the header with the signature 't', 'd' and its own CRC, then
// the body encoded in the variant the version byte selects.
#ifndef TELEDISK_TEST_PACKED_IMAGE_HPP
#define TELEDISK_TEST_PACKED_IMAGE_HPP

#include "lzss_huffman_encoder.hpp"
#include "lzw_encoder.hpp"
#include "teledisk.h"

#include <cstdint>
#include <vector>

namespace td_test {

constexpr size_t packed_hdr_size = 12;

// The header of `image` as an advanced-compression image has it.
inline std::vector<uint8_t> packed_header(const std::vector<uint8_t> &image) {
    std::vector<uint8_t> hdr(image.begin(), image.begin() + packed_hdr_size);
    hdr[0] = 't';
    hdr[1] = 'd';
    uint16_t crc = td_crc16(hdr.data(), 10, 0);
    hdr[10] = static_cast<uint8_t>(crc & 0xFF);
    hdr[11] = static_cast<uint8_t>(crc >> 8);
    return hdr;
}

// The body of `image` (everything behind its header) encoded as its
// version byte says: LZW below 20, LZSS with adaptive Huffman coding above.
inline std::vector<uint8_t> packed_stream(const std::vector<uint8_t> &image, size_t lzw_block_codes = 4096) {
    std::vector<uint8_t> body(image.begin() + packed_hdr_size, image.end());
    if (image[4] < 20)
        return lzw_encode(body, lzw_block_codes).stream;
    return lzss_huffman_encoder::encode(body).stream;
}

inline std::vector<uint8_t> pack_image(const std::vector<uint8_t> &image, size_t lzw_block_codes = 4096) {
    std::vector<uint8_t> packed = packed_header(image);
    std::vector<uint8_t> stream = packed_stream(image, lzw_block_codes);
    packed.insert(packed.end(), stream.begin(), stream.end());
    return packed;
}

} // namespace td_test

#endif
