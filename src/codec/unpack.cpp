// Turning an advanced-compression image into a normal one
// (docs/advanced-compression.md): the header with its signature and CRC
// renewed, then the decoded stream up to the end-of-image header.
#include "teledisk.h"

#include "lzss_huffman.h"
#include "lzw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t img_hdr_size = 12;
constexpr uint32_t img_version = 4;
constexpr uint32_t img_crc = 10;
constexpr uint8_t normal_signature[2] = {0x54, 0x44}; // 'T', 'D'
constexpr uint8_t packed_signature[2] = {0x74, 0x64}; // 't', 'd'
constexpr uint8_t first_lzss_huffman_version = 20;
constexpr uint8_t end_of_image = 255;
// The longest image td_file_load can load.
constexpr uint32_t max_image_size = INT32_MAX;

using stream_decoder = td_status (*)(const uint8_t *, size_t, uint8_t *, uint32_t, uint32_t *) noexcept;

bool has_signature(const td_file &file, const uint8_t (&signature)[2]) {
    return file.data[0] == signature[0] && file.data[1] == signature[1];
}

td_status copy_image(const td_file &image, td_file &copy) {
    auto *data = static_cast<uint8_t *>(std::malloc(image.size));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    std::memcpy(data, image.data, image.size);
    copy.data = data;
    copy.size = image.size;
    return TD_OK;
}

// The offset right behind the end-of-image header, walking the records as
// sectorcat does; false when the walk fails or ends without one.
bool find_end_of_image(const td_file &image, uint32_t &end) {
    uint32_t offset = 0;
    td_img_hdr img{};
    if (td_parse_img_hdr(&image, offset, &img, &offset) != TD_OK)
        return false;
    td_comment_hdr comment{};
    if (img.has_comment != 0 && td_parse_comment_hdr(&image, offset, &comment, &offset) != TD_OK)
        return false;
    while (offset < image.size) {
        td_track_hdr track{};
        if (td_parse_track_hdr(&image, offset, &track, &offset) != TD_OK)
            return false;
        if (track.sectors == end_of_image) {
            end = offset;
            return true;
        }
        for (unsigned i = 0; i < track.sectors; ++i) {
            td_sector_hdr sector{};
            td_sector_data_hdr data{};
            uint32_t len = 0;
            if (td_parse_sector_hdr(&image, offset, &sector, &offset) != TD_OK ||
                td_parse_sector_data_hdr(&image, offset, &data, &offset) != TD_OK ||
                td_payload_bounds(&image, offset, &data, &len) != TD_OK)
                return false;
            offset += len;
        }
    }
    return false;
}

} // namespace

extern "C" td_status td_unpack(const td_file *packed, td_file *normal) {
    normal->data = nullptr;
    normal->size = 0;
    if (packed->size < img_hdr_size)
        return TD_ERR_INVALID;
    if (has_signature(*packed, normal_signature))
        return copy_image(*packed, *normal);
    if (!has_signature(*packed, packed_signature))
        return TD_ERR_INVALID;

    stream_decoder decode = packed->data[img_version] < first_lzss_huffman_version ? td_lzw_decode : td_lzss_huffman_decode;
    const uint8_t *stream = packed->data + img_hdr_size;
    size_t stream_len = packed->size - img_hdr_size;

    // Measure first, so the block is exactly as large as the image.
    uint32_t decoded = 0;
    td_status status = decode(stream, stream_len, nullptr, max_image_size - img_hdr_size, &decoded);
    auto *data = static_cast<uint8_t *>(std::malloc(img_hdr_size + decoded));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    std::memcpy(data, packed->data, img_hdr_size);
    data[0] = normal_signature[0];
    data[1] = normal_signature[1];
    uint16_t crc = td_crc16(data, img_crc, 0);
    data[img_crc] = static_cast<uint8_t>(crc & 0xFF);
    data[img_crc + 1] = static_cast<uint8_t>(crc >> 8);
    // The same stream decodes to the same bytes and the same status.
    decode(stream, stream_len, data + img_hdr_size, decoded, &decoded);

    normal->data = data;
    normal->size = img_hdr_size + decoded;
    uint32_t end = 0;
    if (!find_end_of_image(*normal, end))
        return TD_ERR_INVALID;
    normal->size = end;
    return status;
}
