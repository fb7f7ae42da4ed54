// The two stream decoders on any bytes: byte 0 picks the decoder and the
// output cap, the rest is the stream. Measuring and decoding agree, and
// nothing is written beyond the cap. The LZSS decoder gives what the plain
// copy of it in tests/support gives, output and status, on the stream and
// on a cut-short start of it, into a caller's block and into one of its
// own.
#include "fuzz_target.h"
#include "lzss_huffman.h"
#include "lzss_huffman_reference.hpp"
#include "lzw.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t caps[] = {0, 1, 100, 4096, 1u << 16};
constexpr uint8_t guard = 0xA5;
constexpr size_t guard_bytes = 64;

// Decodes `len` bytes at `in` with both LZSS decoders, into at most `cap`
// bytes, and checks that they agree.
void check_against_reference(const uint8_t *in, size_t len, uint32_t cap) {
    // Left uninitialised: only what the decoders wrote is compared.
    std::unique_ptr<uint8_t[]> ours(new uint8_t[size_t{cap} + 1]), theirs(new uint8_t[size_t{cap} + 1]);
    uint32_t ours_len = 0, theirs_len = 0;
    td_status ours_status = td_lzss_huffman_decode(in, len, ours.get(), cap, &ours_len);
    td_status theirs_status = td_test::lzss_huffman_reference_decode(in, len, theirs.get(), cap, &theirs_len);
    FUZZ_CHECK(ours_status == theirs_status);
    FUZZ_CHECK(ours_len == theirs_len);
    FUZZ_CHECK(std::memcmp(ours.get(), theirs.get(), ours_len) == 0);

    // The same into a block of the output's own, where a match may be
    // copied wider than it is.
    decode_output grown(cap);
    FUZZ_CHECK(td_lzss_huffman_decode_into(in, len, grown) == theirs_status);
    FUZZ_CHECK(grown.len() == theirs_len);
    FUZZ_CHECK(theirs_len == 0 || std::memcmp(grown.data(), theirs.get(), theirs_len) == 0);
}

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

    if (!lzw) {
        check_against_reference(in, len, cap);
        // Without a cap worth the name, and cut short where the control
        // byte says.
        check_against_reference(in, len, 1u << 20);
        check_against_reference(in, len - len * (data[0] & 0x0F) / 16, cap);
    }
    return 0;
}
