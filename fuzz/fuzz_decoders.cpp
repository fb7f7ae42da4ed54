// The two stream decoders on any bytes: byte 0 picks the decoder and the
// output cap, the rest is the stream. Measuring and decoding agree, and
// nothing is written beyond the cap.
#include "fuzz_target.h"
#include "lzss_huffman.h"
#include "lzw.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t caps[] = {0, 1, 100, 4096, 1u << 16};
constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    const bool lzw = (data[0] & 0x80) != 0;
    const uint32_t cap = caps[(data[0] & 0x7F) % (sizeof caps / sizeof caps[0])];
    const uint8_t *in = data + 1;
    const size_t len = size - 1;
    auto decode = lzw ? td_lzw_decode : td_lzss_huffman_decode;

    uint32_t measured = 0;
    td_status measure_status = decode(in, len, nullptr, cap, &measured);
    std::vector<uint8_t> out(size_t{cap} + guard_bytes, guard);
    uint32_t decoded = 0;
    td_status status = decode(in, len, out.data(), cap, &decoded);

    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID);
    FUZZ_CHECK(status == measure_status);
    FUZZ_CHECK(decoded == measured);
    FUZZ_CHECK(decoded <= cap);
    for (size_t i = cap; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == guard);

    // A larger cap never changes what a smaller one decoded.
    if (cap != 0 && decoded == cap) {
        std::vector<uint8_t> more(size_t{cap} * 2);
        uint32_t more_len = 0;
        decode(in, len, more.data(), cap * 2, &more_len);
        FUZZ_CHECK(more_len >= decoded);
        FUZZ_CHECK(std::memcmp(more.data(), out.data(), decoded) == 0);
    }
    return 0;
}
