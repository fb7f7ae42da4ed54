// Turning an advanced-compression image into a normal one
// (docs/advanced-compression.md): the header with its signature and CRC
// renewed, then the decoded stream up to the end-of-image header.
#include "teledisk.h"

#include "decode_output.h"
#include "format/block.h"
#include "format/facts.h"
#include "format/walk_end.h"
#include "lzss_huffman.h"
#include "lzw.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace td_format;

using stream_decoder = td_status (*)(const uint8_t *, size_t, decode_output &) noexcept;

td_status copy_image(const td_file &image, td_file &copy) {
    auto *data = static_cast<uint8_t *>(allocate_block(image.size));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    std::memcpy(data, image.data, image.size);
    copy.data = data;
    copy.size = image.size;
    return TD_OK;
}

// The end of the image: behind the later of the end-of-image headers that
// the walks under the two rules reach first. With `complete` 0 the buffer
// is only the start of the stream: then a walk that ran out of bytes may
// still end later, and the end is known only when no walk did.
bool find_end_of_image(const td_file &image, bool complete, uint32_t &end) {
    image_end found = find_image_end(image);
    if (!found.found)
        return false;
    if (!complete && found.open)
        return false;
    end = found.end;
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
    td_image_form form = td_file_form(packed);
    if (form == TD_FORM_NORMAL)
        return copy_image(*packed, *normal);
    if (form == TD_FORM_NONE)
        return TD_ERR_INVALID;

    stream_decoder decode = form == TD_FORM_LZW ? td_lzw_decode_into : td_lzss_huffman_decode_into;
    const uint8_t *stream = packed->data + TD_IMG_HDR_SIZE;
    size_t stream_len = packed->size - TD_IMG_HDR_SIZE;

    // The header and the stream go into one block that grows with the
    // output, so a stream is decoded once and costs only what it makes.
    uint8_t header[TD_IMG_HDR_SIZE];
    std::memcpy(header, packed->data, TD_IMG_HDR_SIZE);
    header[img_signature] = normal_signature[0];
    header[img_signature + 1] = normal_signature[1];
    uint16_t crc = td_crc16(header, TD_IMG_HDR_CRC_COVERED, 0);
    header[img_crc] = static_cast<uint8_t>(crc & 0xFF);
    header[img_crc + 1] = static_cast<uint8_t>(crc >> 8);
    decode_output output(max_size < max_image_size ? max_size : max_image_size);
    td_status status = TD_OK;
    for (uint8_t byte : header)
        if (!output.put(byte))
            break;
    if (output.len() == TD_IMG_HDR_SIZE)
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
