// The facts of the image format that the library's layers, the programs and
// the web page share, each defined once (docs/format.md). Internal to the
// project: codec, disk, programs and web include it from here.
#ifndef TELEDISK_FORMAT_FACTS_H
#define TELEDISK_FORMAT_FACTS_H

#include "teledisk.h"

#include <cstdint>

namespace td_format {

// Image header field offsets; the header is TD_IMG_HDR_SIZE bytes long.
inline constexpr uint32_t img_signature = 0; // two bytes
inline constexpr uint32_t img_sequence = 2;
inline constexpr uint32_t img_check_sig = 3;
inline constexpr uint32_t img_version = 4;
inline constexpr uint32_t img_data_rate = 5;
inline constexpr uint32_t img_drv_type = 6;
inline constexpr uint32_t img_stepping = 7;
inline constexpr uint32_t img_dos_alloc_flag = 8;
inline constexpr uint32_t img_sides = 9;
inline constexpr uint32_t img_crc = 10; // two bytes, little-endian

// The signatures: a normal image, and one made with advanced compression.
inline constexpr uint8_t normal_signature[2] = {0x54, 0x44}; // 'T', 'D'
inline constexpr uint8_t packed_signature[2] = {0x74, 0x64}; // 't', 'd'

// Advanced compression: LZW below this version, LZSS with adaptive Huffman
// coding from it on (docs/advanced-compression.md).
inline constexpr uint8_t first_lzss_huffman_version = 20;

// The largest size code of a sector a disk can hold (8 KiB); 7 would be
// 16 KiB, and from TD_NO_DATA_SIZE_CODE on no data is stored.
inline constexpr uint8_t largest_real_size_code = 6;

// The data-rate code in the low bits of the image header's data-rate byte
// (bit 7 marks FM): 0 250 kbps, 1 300 kbps, 2 500 kbps, 3 unknown.
inline constexpr uint8_t data_rate_mask = 0x03;
inline constexpr uint8_t unknown_data_rate = 3;

inline uint8_t data_rate_code(uint8_t data_rate_byte) {
    return static_cast<uint8_t>(data_rate_byte & data_rate_mask);
}

// The largest image: the most that 32-bit offsets address as signed
// positions, and the most td_file_load loads.
inline constexpr uint32_t max_image_size = INT32_MAX;

inline uint16_t le16(const uint8_t *b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// A run-length block's header (docs/format.md): a first byte of 0 makes
// the block a literal of as many bytes as the second says; any other
// first byte n repeats a unit of 2n bytes as many times as the second says.
inline unsigned rle_unit_len(const uint8_t *block) {
    return block[0] == 0 ? block[1] : 2u * block[0];
}
inline unsigned rle_count(const uint8_t *block) {
    return block[0] == 0 ? 1u : block[1];
}

// What the `size` bytes at `bytes` are as the start of an image file.
inline td_image_form image_form(const uint8_t *bytes, uint32_t size) {
    if (size < TD_IMG_HDR_SIZE)
        return TD_FORM_NONE;
    if (bytes[img_signature] == normal_signature[0] && bytes[img_signature + 1] == normal_signature[1])
        return TD_FORM_NORMAL;
    if (bytes[img_signature] == packed_signature[0] && bytes[img_signature + 1] == packed_signature[1])
        return bytes[img_version] < first_lzss_huffman_version ? TD_FORM_LZW : TD_FORM_LZSS_HUFFMAN;
    return TD_FORM_NONE;
}

} // namespace td_format

#endif
