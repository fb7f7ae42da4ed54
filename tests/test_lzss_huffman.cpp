// The LZSS + adaptive Huffman decoder: the initial code table, the end of
// the input, the output limit, and round trips through the test encoder
// that force many tree rebuilds.
#include "lzss_huffman_encoder.hpp"
#include "stream_decode.hpp"

#include <gtest/gtest.h>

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

} // namespace
