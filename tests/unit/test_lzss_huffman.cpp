// The LZSS + adaptive Huffman decoder: the initial code table, the end of
// the input, the output limit, round trips through the test encoder that
// force many tree rebuilds, and agreement with the plain copy of the
// decoder in tests/support on whole, cut and damaged streams.
#include "decode_output.h"
#include "lzss_huffman_encoder.hpp"
#include "lzss_huffman_reference.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "stream_decode.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

namespace {

using td_test::decode_capped;
using td_test::decode_stream;
using bytes = std::vector<uint8_t>;

// Packs bits given as text ("0110...") into bytes, the rest of the last
// byte filled with ones.
bytes pack_bits(const std::string &bits) {
    bytes out((bits.size() + 7) / 8, 0xFF);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '0')
            out[i / 8] = static_cast<uint8_t>(out[i / 8] & ~(0x80 >> (i % 8)));
    return out;
}

std::string binary(unsigned value, unsigned width) {
    std::string s;
    while (width-- > 0)
        s += ((value >> width) & 1u) != 0 ? '1' : '0';
    return s;
}

// The code of each symbol in the tree as it starts: symbols 116-313 have
// the 8-bit codes 0 to 197, symbols 0-115 the 9-bit codes 396 to 511.
std::string initial_code(unsigned symbol) {
    return symbol >= 116 ? binary(symbol - 116, 8) : binary(0x18C + symbol, 9);
}

TEST(LzssHuffman, EveryInitialCodeDecodes) {
    for (unsigned symbol = 0; symbol < 314; ++symbol) {
        // A match needs a position: "00000000" then one bit, 9 bits in all.
        std::string bits = initial_code(symbol) + (symbol >= 256 ? "000000000" : "");
        auto r = decode_stream(td_lzss_huffman_decode, pack_bits(bits));
        EXPECT_EQ(r.status, TD_OK) << symbol;
        // The window starts full of spaces.
        bytes expected = symbol < 256 ? bytes{static_cast<uint8_t>(symbol)} : bytes(symbol - 253, 0x20);
        EXPECT_EQ(r.data, expected) << symbol;
    }
}

struct end_case {
    const char *name;
    std::string bits;
    bytes output;
};

// Decoding stops at the end of the input; an item cut by it is dropped.
const end_case end_cases[] = {
    {"empty_input", "", {}},
    {"code_cut_short", "1100011", {}},
    {"literal_then_cut_code", initial_code('A') + "1111111", {'A'}},
    {"match_without_position", initial_code(256), {}},
    {"match_cut_inside_position_byte", initial_code('A') + initial_code(256), {'A'}},
    {"match_cut_after_short_prefix", initial_code(256) + "00000000", {}},
    {"match_cut_after_long_prefix", initial_code(256) + "11111111", {}},
    {"match_with_long_prefix_whole", initial_code(256) + "11111111" + "111111", {' ', ' ', ' '}},
};

void PrintTo(const end_case &c, std::ostream *os) {
    *os << c.name;
}

class LzssHuffmanEnd : public testing::TestWithParam<end_case> {};

TEST_P(LzssHuffmanEnd, DropsTheCutItem) {
    const end_case &c = GetParam();
    // The ones that fill the last byte complete no code.
    auto r = decode_stream(td_lzss_huffman_decode, pack_bits(c.bits));
    EXPECT_EQ(r.status, TD_OK);
    EXPECT_EQ(r.data, c.output);
}

INSTANTIATE_TEST_SUITE_P(LzssHuffman, LzssHuffmanEnd, testing::ValuesIn(end_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(LzssHuffman, NullInputOfLengthZero) {
    uint32_t len = 7;
    EXPECT_EQ(td_lzss_huffman_decode(nullptr, 0, nullptr, 10, &len), TD_OK);
    EXPECT_EQ(len, 0u);
}

bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen());
    return out;
}

// Text-like data: words from a small vocabulary, so matches of every
// length and at many distances.
bytes repetitive_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::string> words;
    for (int w = 0; w < 400; ++w) {
        std::string word;
        size_t len = 2 + gen() % 12;
        for (size_t i = 0; i < len; ++i)
            word += static_cast<char>('a' + gen() % 26);
        words.push_back(word);
    }
    bytes out;
    while (out.size() < n) {
        const std::string &word = words[gen() % words.size()];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(gen() % 9 == 0 ? '\n' : ' ');
        if (gen() % 50 == 0) // a stray byte of any value now and then
            out.push_back(static_cast<uint8_t>(gen()));
    }
    out.resize(n);
    return out;
}

// The data is made when the case runs, not in every test process.
struct round_trip_case {
    const char *name;
    bytes (*make)();
    size_t min_rebuilds;
};

const round_trip_case round_trip_cases[] = {
    {"random", [] { return random_bytes(1 << 20, 1); }, 40},
    {"repetitive", [] { return repetitive_bytes(2 << 20, 2); }, 10},
    // 60-byte matches with 1-bit codes: the largest expansion there is.
    {"one_byte_run", [] { return bytes(3 << 20, 0x00); }, 1},
    {"short",
     [] {
         return bytes{'h', 'i'};
     },
     0},
    {"spaces_match_the_initial_window", [] { return bytes(5000, 0x20); }, 0},
};

void PrintTo(const round_trip_case &c, std::ostream *os) {
    *os << c.name;
}

class LzssHuffmanRoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(LzssHuffmanRoundTrip, DecodesWhatTheEncoderWrote) {
    const round_trip_case &c = GetParam();
    const bytes data = c.make();
    td_test::lzss_huffman_encoded encoded = td_test::lzss_huffman_encoder::encode(data);
    EXPECT_GE(encoded.rebuilds, c.min_rebuilds);
    auto r = decode_stream(td_lzss_huffman_decode, encoded.stream);
    EXPECT_EQ(r.status, TD_OK);
    ASSERT_EQ(r.data.size(), data.size());
    EXPECT_TRUE(r.data == data);
}

INSTANTIATE_TEST_SUITE_P(LzssHuffman, LzssHuffmanRoundTrip, testing::ValuesIn(round_trip_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(LzssHuffman, RoundTripUsesEveryPositionPrefix) {
    // Matches at every distance class, so every prefix code of the upper
    // position bits appears in the stream.
    bytes data = random_bytes(8192, 3);
    std::mt19937 gen(4);
    for (int i = 0; i < 4000; ++i) {
        size_t dist = 1 + gen() % 4096;
        size_t len = 3 + gen() % 58;
        for (size_t k = 0; k < len; ++k)
            data.push_back(data[data.size() - dist]);
        data.push_back(static_cast<uint8_t>(gen()));
    }
    td_test::lzss_huffman_encoded encoded = td_test::lzss_huffman_encoder::encode(data);
    EXPECT_EQ(encoded.upper_positions, ~uint64_t{0});
    auto r = decode_stream(td_lzss_huffman_decode, encoded.stream);
    EXPECT_EQ(r.status, TD_OK);
    EXPECT_TRUE(r.data == data);
}

TEST(LzssHuffman, OutputLimitStopsInsideLiteralsAndMatches) {
    bytes data = repetitive_bytes(20000, 5);
    bytes stream = td_test::lzss_huffman_encoder::encode(data).stream;
    for (uint32_t cap : {0u, 1u, 100u, 101u, 102u, 19999u}) {
        auto r = decode_capped(td_lzss_huffman_decode, stream.data(), stream.size(), cap);
        EXPECT_EQ(r.status, TD_ERR_INVALID) << cap;
        EXPECT_TRUE(r.data == bytes(data.begin(), data.begin() + cap)) << cap;
    }
    auto whole = decode_capped(td_lzss_huffman_decode, stream.data(), stream.size(), 20000);
    EXPECT_EQ(whole.status, TD_OK);
    EXPECT_TRUE(whole.data == data);
}

// The decoder and the plain copy of it agree on `stream`, output and
// status, under each of the caps: into the caller's block, and into a block
// of the output's own (where a match may be copied wider than it is).
void expect_same_as_reference(const bytes &stream, const std::string &what) {
    for (uint32_t cap : {0u, 1u, 59u, 4096u, 100000u, uint32_t{INT32_MAX}}) {
        uint32_t block = std::min<uint32_t>(cap, 64u << 20);
        auto ours = decode_capped(td_lzss_huffman_decode, stream.data(), stream.size(), block);
        bytes theirs(block);
        uint32_t theirs_len = 0;
        td_status theirs_status = td_test::lzss_huffman_reference_decode(
            stream.data(), stream.size(), theirs.data(), static_cast<uint32_t>(theirs.size()), &theirs_len);
        theirs.resize(theirs_len);
        EXPECT_EQ(ours.status, theirs_status) << what << ", cap " << cap;
        ASSERT_EQ(ours.data.size(), theirs.size()) << what << ", cap " << cap;
        EXPECT_TRUE(ours.data == theirs) << what << ", cap " << cap;

        decode_output grown(block);
        EXPECT_EQ(td_lzss_huffman_decode_into(stream.data(), stream.size(), grown), theirs_status)
            << what << ", cap " << cap << ", own block";
        ASSERT_EQ(grown.len(), theirs.size()) << what << ", cap " << cap << ", own block";
        EXPECT_TRUE(theirs.empty() || std::memcmp(grown.data(), theirs.data(), theirs.size()) == 0)
            << what << ", cap " << cap << ", own block";
    }
}

// Streams that reach every part of the decoder: the tree rebuilt many
// times, codes longer than the first levels looked up at once, matches
// reaching back before the first byte and overlapping themselves, and the
// input ending at every bit of the buffer.
TEST(LzssHuffman, AgreesWithThePlainDecoder) {
    std::vector<std::pair<std::string, bytes>> streams;
    streams.emplace_back("random data",
                         td_test::lzss_huffman_encoder::encode(random_bytes(300000, 6)).stream);
    streams.emplace_back("text", td_test::lzss_huffman_encoder::encode(repetitive_bytes(400000, 7)).stream);
    streams.emplace_back("runs", td_test::lzss_huffman_encoder::encode(bytes(200000, 'x')).stream);
    // Any bytes decode to something: long codes, matches at every distance.
    streams.emplace_back("random bytes", random_bytes(200000, 8));
    for (size_t len = 0; len < 40; ++len)
        streams.emplace_back("random bytes of length " + std::to_string(len),
                             random_bytes(len, static_cast<uint32_t>(9 + len)));
    const bytes text = streams[1].second;
    for (size_t cut :
         {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1000}, text.size() / 2, text.size() - 1})
        streams.emplace_back("text cut to " + std::to_string(cut) + " bytes",
                             bytes(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::mt19937 gen(10);
    for (int damage = 0; damage < 8; ++damage) {
        bytes damaged = text;
        damaged[gen() % damaged.size()] ^= static_cast<uint8_t>(1u << (gen() % 8));
        streams.emplace_back("damaged text " + std::to_string(damage), damaged);
    }
    for (const auto &[what, stream] : streams)
        expect_same_as_reference(stream, what);
}

TEST(LzssHuffman, AgreesWithThePlainDecoderOnTheSamples) {
    const std::filesystem::path sample = std::filesystem::path(SHARED_IMAGES_DIR) / "td215.adv.td0";
    TD_REQUIRE_SAMPLE(sample);
    std::string image = td_test::read_file(sample);
    ASSERT_GT(image.size(), 12u);
    expect_same_as_reference(bytes(image.begin() + 12, image.end()), sample.filename().string());
}

// The output block doubles as the window: what precedes the stream's own
// output (the image header, in td_unpack) is not part of it, and a match
// that reaches back before the stream's first byte finds spaces.
TEST(LzssHuffman, MatchesBeforeTheFirstByteFindSpacesNotEarlierOutput) {
    bytes data = {'A'};
    data.insert(data.end(), 300, ' ');
    bytes tail = random_bytes(100, 11);
    data.insert(data.end(), tail.begin(), tail.end());
    td_test::lzss_huffman_encoded encoded = td_test::lzss_huffman_encoder::encode(data);
    ASSERT_GT(encoded.matches, 0u);

    decode_output output(1000);
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(output.put('#'));
    EXPECT_EQ(td_lzss_huffman_decode_into(encoded.stream.data(), encoded.stream.size(), output), TD_OK);
    ASSERT_EQ(output.len(), 12u + data.size());
    EXPECT_TRUE(bytes(output.data() + 12, output.data() + output.len()) == data);
}

} // namespace
