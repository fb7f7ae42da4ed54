// Turning an advanced-compression image into a normal one
// (docs/advanced-compression.md): the header with its signature and CRC
// renewed, then the decoded stream up to the end-of-image header.
#include "teledisk.h"

#include "decode_output.h"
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
// The longest image td_file_load can load.
constexpr uint32_t max_image_size = INT32_MAX;

using stream_decoder = td_status (*)(const uint8_t *, size_t, decode_output &) noexcept;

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

// What a walk of the records under one rule tells of the image's end.
struct walk_end {
    bool found = false; // an end-of-image header; `end` is the offset behind it
    bool open = false;  // the walk ran out of bytes: more of the stream could still end it
    uint32_t end = 0;
};

// Whether the walk that failed at `failed` would fail whatever bytes
// followed the buffer: only a wrong signature and a data header of length
// 0 are wrong in themselves; every other record fails for want of bytes.
bool fails_in_itself(const td_file &image, const td_record &failed) {
    uint32_t left = failed.offset <= image.size ? image.size - failed.offset : 0;
    if (failed.kind == TD_REC_IMG_HDR)
        return left >= TD_IMG_HDR_SIZE;
    if (failed.kind == TD_REC_SECTOR_DATA_HDR)
        return left >= TD_SECTOR_DATA_HDR_SIZE;
    return false;
}

// The first end-of-image header that a walk of the records under `rule`
// reaches.
walk_end find_end_of_image(const td_file &image, td_walk_rule rule) {
    walk_end result;
    td_walk walk;
    td_record rec;
    td_walk_begin_rule(&walk, &image, rule);
    while (td_walk_next(&walk, &rec) == TD_OK) {
        if (rec.kind == TD_REC_DONE) {
            result.open = true;
            return result;
        }
        if (rec.kind == TD_REC_END_HDR) {
            result.found = true;
            result.end = rec.next;
            return result;
        }
    }
    result.open = !fails_in_itself(image, rec);
    return result;
}

// The end of the image under either walk rule: images that store no data
// for some sectors walk only under TD_WALK_NO_DATA_SECTORS. Where both
// walks reach an end-of-image header, the later one is the image's: a walk
// under the wrong rule can stop early on a stray 255, never beyond the
// true end but in the few junk bytes behind it. With `complete` 0 the
// buffer is only the start of the stream: then a walk that ran out of
// bytes may still end later, and the end is known only when no walk did.
bool find_end_of_image(const td_file &image, bool complete, uint32_t &end) {
    walk_end always = find_end_of_image(image, TD_WALK_DATA_ALWAYS);
    walk_end no_data = find_end_of_image(image, TD_WALK_NO_DATA_SECTORS);
    if (!always.found && !no_data.found)
        return false;
    if (!complete && (always.open || no_data.open))
        return false;
    end = always.found && (!no_data.found || always.end >= no_data.end) ? always.end : no_data.end;
    return true;
}

} // namespace

extern "C" td_status td_unpack(const td_file *packed, td_file *normal) {
    return td_unpack_limited(packed, TD_UNPACK_DEFAULT_MAX_SIZE, normal, nullptr);
}

extern "C" td_status td_unpack_limited(const td_file *packed, uint32_t max_size, td_file *normal,
                                       int *too_large) {
    normal->data = nullptr;
    normal->size = 0;
    if (too_large != nullptr)
        *too_large = 0;
    if (packed->size < img_hdr_size)
        return TD_ERR_INVALID;
    if (has_signature(*packed, normal_signature))
        return copy_image(*packed, *normal);
    if (!has_signature(*packed, packed_signature))
        return TD_ERR_INVALID;

    stream_decoder decode = packed->data[img_version] < first_lzss_huffman_version
                                ? td_lzw_decode_into
                                : td_lzss_huffman_decode_into;
    const uint8_t *stream = packed->data + img_hdr_size;
    size_t stream_len = packed->size - img_hdr_size;

    // The header and the stream go into one block that grows with the
    // output, so a stream is decoded once and costs only what it makes.
    uint8_t header[img_hdr_size];
    std::memcpy(header, packed->data, img_hdr_size);
    header[0] = normal_signature[0];
    header[1] = normal_signature[1];
    uint16_t crc = td_crc16(header, img_crc, 0);
    header[img_crc] = static_cast<uint8_t>(crc & 0xFF);
    header[img_crc + 1] = static_cast<uint8_t>(crc >> 8);
    decode_output output(max_size < max_image_size ? max_size : max_image_size);
    td_status status = TD_OK;
    for (uint8_t byte : header)
        if (!output.put(byte))
            break;
    if (output.len() == img_hdr_size)
        status = decode(stream, stream_len, output);
    if (output.out_of_memory())
        return TD_ERR_NOMEM;

    td_file image{const_cast<uint8_t *>(output.data()), output.len()};
    uint32_t end = 0;
    bool ended = image.data != nullptr && find_end_of_image(image, !output.full(), end);
    if (output.full()) {
        // The image ends within the limit, whatever the rest of the stream
        // holds: what it holds behind the end would be dropped anyway.
        if (ended)
            status = TD_OK;
        else {
            if (too_large != nullptr)
                *too_large = 1;
            return TD_ERR_INVALID;
        }
    }
    uint32_t size = ended ? end : output.len();
    normal->data = output.release(size);
    normal->size = size;
    return ended ? status : TD_ERR_INVALID;
}
