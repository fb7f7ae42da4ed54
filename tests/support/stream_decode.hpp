// Runs the library's stream decoders the way td_unpack does (measure, then
// fill a block of exactly that size), with input and output in heap blocks
// of their exact sizes, so the sanitizer build reports any access outside.
#ifndef TELEDISK_TEST_STREAM_DECODE_HPP
#define TELEDISK_TEST_STREAM_DECODE_HPP

#include "lzss_huffman.h"
#include "lzw.h"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace td_test {

using stream_decoder = td_status (*)(const uint8_t *, size_t, uint8_t *, uint32_t, uint32_t *) noexcept;

struct decoded_stream {
    td_status status = TD_OK;
    std::vector<uint8_t> data;
};

// Decodes the first `len` bytes at `in` into at most `cap` bytes.
inline decoded_stream decode_capped(stream_decoder decode, const uint8_t *in, size_t len, uint32_t cap) {
    std::unique_ptr<uint8_t[]> input(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0)
        std::memcpy(input.get(), in, len);
    std::unique_ptr<uint8_t[]> output(new uint8_t[cap == 0 ? 1 : cap]);
    uint32_t out_len = 0xDEADBEEF;
    decoded_stream result;
    result.status = decode(input.get(), len, output.get(), cap, &out_len);
    EXPECT_LE(out_len, cap);
    result.data.assign(output.get(), output.get() + std::min(out_len, cap));
    return result;
}

// Measures, then decodes into a block of the measured size; both runs must
// agree.
inline decoded_stream decode_stream(stream_decoder decode, const uint8_t *in, size_t len,
                                    uint32_t cap = INT32_MAX) {
    std::unique_ptr<uint8_t[]> input(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0)
        std::memcpy(input.get(), in, len);
    uint32_t measured = 0;
    td_status status = decode(input.get(), len, nullptr, cap, &measured);
    decoded_stream result = decode_capped(decode, input.get(), len, measured);
    EXPECT_EQ(result.status, status);
    return result;
}

inline decoded_stream decode_stream(stream_decoder decode, const std::vector<uint8_t> &in,
                                    uint32_t cap = INT32_MAX) {
    return decode_stream(decode, in.data(), in.size(), cap);
}

} // namespace td_test

#endif
