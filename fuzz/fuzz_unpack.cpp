// td_unpack on any bytes taken as an image. What it hands back is a normal
// image (signature "TD"), and unpacking that again copies it exactly. Under
// a smaller limit, td_unpack_limited hands back the same image or, with its
// flag set, nothing at all.
#include "fuzz_target.h"
#include "lzss_huffman.h"
#include "lzw.h"
#include "teledisk.h"

#include <cstring>

namespace {

// The length of the normal image's header and the whole decoded stream,
// before any cut: what an unlimited unpack decodes.
uint64_t decoded_length(const td_file &packed) {
    const uint8_t *stream = packed.data + TD_IMG_HDR_SIZE;
    size_t len = packed.size - TD_IMG_HDR_SIZE;
    uint32_t out_len = 0;
    if (packed.data[4] < 20)
        td_lzw_decode(stream, len, nullptr, UINT32_MAX, &out_len);
    else
        td_lzss_huffman_decode(stream, len, nullptr, UINT32_MAX, &out_len);
    return uint64_t{TD_IMG_HDR_SIZE} + out_len;
}

// A limit taken from the input's last byte, from below the header up to
// a few KiB, so that every stream meets some limit somewhere.
void check_limited(const td_file &packed, const td_file &unlimited) {
    uint32_t max_size = packed.size == 0 ? 0 : 6u + 40u * packed.data[packed.size - 1];
    td_file normal{};
    int too_large = -1;
    td_status status = td_unpack_limited(&packed, max_size, &normal, &too_large);
    FUZZ_CHECK(too_large == 0 || too_large == 1);
    bool is_packed = packed.size >= TD_IMG_HDR_SIZE && packed.data[0] == 't' && packed.data[1] == 'd';
    // An image larger than the limit is always refused.
    if (is_packed && unlimited.data != nullptr && unlimited.size > max_size)
        FUZZ_CHECK(too_large == 1);
    if (too_large == 1) {
        // Refused only when the stream itself runs past the limit.
        FUZZ_CHECK(status == TD_ERR_INVALID && normal.data == nullptr);
        FUZZ_CHECK(is_packed && decoded_length(packed) > max_size);
        return;
    }
    if (normal.data != nullptr) {
        // What the limit lets through is the very image an unlimited unpack gives.
        FUZZ_CHECK(normal.size <= max_size || (packed.data[0] == 'T' && packed.data[1] == 'D'));
        FUZZ_CHECK(unlimited.data != nullptr && unlimited.size == normal.size);
        FUZZ_CHECK(std::memcmp(unlimited.data, normal.data, normal.size) == 0);
    }
    td_file_free(&normal);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file packed{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    td_file normal{};
    td_status status = td_unpack(&packed, &normal);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID || status == TD_ERR_NOMEM);
    if (status != TD_ERR_NOMEM)
        check_limited(packed, normal);
    if (normal.data == nullptr) {
        FUZZ_CHECK(normal.size == 0);
        FUZZ_CHECK(status != TD_OK);
        return 0;
    }
    FUZZ_CHECK(size >= 12 && normal.size >= 12);
    FUZZ_CHECK(normal.data[0] == 'T' && normal.data[1] == 'D');
    FUZZ_CHECK(std::memcmp(normal.data + 2, data + 2, 8) == 0);
    if (data[0] == 'T' && data[1] == 'D') {
        // A normal image is copied as it stands.
        FUZZ_CHECK(status == TD_OK);
        FUZZ_CHECK(normal.size == size && std::memcmp(normal.data, data, size) == 0);
    } else {
        FUZZ_CHECK(data[0] == 't' && data[1] == 'd');
        FUZZ_CHECK(td_read_le16(normal.data + 10) == td_crc16(normal.data, 10, 0));
    }

    td_file again{};
    FUZZ_CHECK(td_unpack(&normal, &again) == TD_OK);
    FUZZ_CHECK(again.size == normal.size && std::memcmp(again.data, normal.data, normal.size) == 0);
    td_file_free(&again);
    td_file_free(&normal);
    return 0;
}
