// The LZW block decoder: hand-made blocks for each rule and each malformed
// stream, the output limit, and round trips through the test encoder with
// full blocks and full dictionaries.
#include "image_builder.hpp"
#include "lzw_encoder.hpp"
#include "stream_decode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using td_test::concat;
using td_test::decode_capped;
using td_test::decode_stream;
using td_test::lzw_block;
using bytes = std::vector<uint8_t>;

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

struct lzw_case {
    const char *name;
    bytes stream;
    td_status status;
    bytes output;
};

const bytes abc = lzw_block({'A', 'B', 'C'});

const lzw_case lzw_cases[] = {
    {"no_blocks", {}, TD_OK, {}},
    {"literal_codes", abc, TD_OK, text("ABC")},
    {"entry_of_previous_and_first_byte", lzw_block({'A', 'B', 256, 257}), TD_OK, text("ABABBA")},
    {"code_naming_the_entry_being_added", lzw_block({'A', 256, 257}), TD_OK, text("AAAAAA")},
    {"odd_count_ignores_top_nibble", {3, 0, 'A', 0xF0}, TD_OK, text("A")},
    {"second_code_of_a_pair_from_high_nibble", {6, 0, 0x41, 0x20, 0x04}, TD_OK, text("AB")},
    {"blocks_do_not_share_entries", concat({lzw_block({'A', 'B', 256}), lzw_block({'C', 256})}), TD_OK,
     text("ABABCCC")},
    {"stray_byte_after_block", concat({abc, {0}}), TD_ERR_INVALID, text("ABC")},
    {"word_zero", concat({abc, {0, 0}}), TD_ERR_INVALID, text("ABC")},
    {"word_not_multiple_of_3", concat({abc, lzw_block({'D', 'E'}, 5)}), TD_ERR_INVALID, text("ABC")},
    {"more_than_4096_codes", lzw_block(std::vector<unsigned>(4097, 'x')), TD_ERR_INVALID, {}},
    {"block_past_end_of_input",
     [] {
         bytes b = concat({abc, lzw_block({'D', 'E', 'F'})});
         b.pop_back();
         return b;
     }(),
     TD_ERR_INVALID, text("ABC")},
    {"first_code_not_a_byte", concat({abc, lzw_block({256, 'A'})}), TD_ERR_INVALID, text("ABC")},
    {"code_beyond_next_entry", lzw_block({'A', 'B', 258, 'C'}), TD_ERR_INVALID, text("AB")},
    {"code_4095_before_the_table_is_full", lzw_block({'A', 4095}), TD_ERR_INVALID, text("A")},
};

void PrintTo(const lzw_case &c, std::ostream *os) {
    *os << c.name;
}

class LzwStreams : public testing::TestWithParam<lzw_case> {};

TEST_P(LzwStreams, StatusAndOutput) {
    const lzw_case &c = GetParam();
    auto r = decode_stream(td_lzw_decode, c.stream);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.data, c.output);
}

INSTANTIATE_TEST_SUITE_P(Lzw, LzwStreams, testing::ValuesIn(lzw_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// 'a', then each code the entry being added, so the k-th code yields k
// bytes, until the table is full at the 3841st; then the longest entry 255
// more times: the most a block can hold.
std::vector<unsigned> largest_block_codes() {
    std::vector<unsigned> codes = {'a'};
    for (unsigned code = 256; code < 4096; ++code)
        codes.push_back(code);
    codes.insert(codes.end(), 255, 4095);
    return codes;
}

TEST(Lzw, LargestBlockAndFullTable) {
    bytes stream = lzw_block(largest_block_codes());
    ASSERT_EQ(stream.size(), 6146u);
    auto r = decode_stream(td_lzw_decode, stream);
    EXPECT_EQ(r.status, TD_OK);
    EXPECT_EQ(r.data.size(), 8358016u);
    EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](uint8_t b) { return b == 'a'; }));
}

TEST(Lzw, NoEntryIsAddedOnceTheTableIsFull) {
    // After 3840 additions, a code equal to the next entry would be 4096,
    // which 12 bits cannot hold; code 4095 stays the entry made last.
    std::vector<unsigned> codes = largest_block_codes();
    codes.resize(3841);
    codes.push_back('b');
    codes.push_back(4095);
    auto r = decode_stream(td_lzw_decode, lzw_block(codes));
    EXPECT_EQ(r.status, TD_OK);
    ASSERT_EQ(r.data.size(), 3841u * 3842 / 2 + 1 + 3841);
    EXPECT_EQ(r.data[3841u * 3842 / 2], 'b');
    EXPECT_EQ(r.data.back(), 'a');
}

TEST(Lzw, OutputLimitCutsInsideAString) {
    bytes stream = concat({abc, lzw_block(largest_block_codes())});
    for (uint32_t cap : {0u, 2u, 3u, 4u, 10u, 100000u}) {
        auto r = decode_capped(td_lzw_decode, stream.data(), stream.size(), cap);
        EXPECT_EQ(r.status, TD_ERR_INVALID) << cap;
        bytes expected = text("ABC");
        expected.resize(std::max<size_t>(cap, 3), 'a');
        expected.resize(cap);
        EXPECT_EQ(r.data, expected) << cap;
    }
}

TEST(Lzw, NullInputOfLengthZero) {
    uint32_t len = 7;
    EXPECT_EQ(td_lzw_decode(nullptr, 0, nullptr, 10, &len), TD_OK);
    EXPECT_EQ(len, 0u);
}

bytes random_bytes(size_t n, uint32_t seed, unsigned alphabet) {
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<uint8_t>(gen() % alphabet);
    return out;
}

// The data is made when the case runs, not in every test process.
struct lzw_round_trip_case {
    const char *name;
    bytes (*make)();
    size_t block_codes;
    bool fills_tables;       // blocks of 4096 codes whose dictionaries fill up
    bool uses_fresh_entries; // codes naming the entry their own decoding adds
};

const lzw_round_trip_case lzw_round_trips[] = {
    {"random_bytes", [] { return random_bytes(200000, 1, 256); }, 4096, true, false},
    {"few_symbols", [] { return random_bytes(400000, 2, 3); }, 4096, true, true},
    {"one_byte_run", [] { return bytes(100000, 'z'); }, 4096, false, true},
    {"odd_code_counts", [] { return random_bytes(100000, 3, 16); }, 4095, true, true},
    {"one_code_per_block", [] { return random_bytes(100, 4, 256); }, 1, false, false},
};

void PrintTo(const lzw_round_trip_case &c, std::ostream *os) {
    *os << c.name;
}

class LzwRoundTrip : public testing::TestWithParam<lzw_round_trip_case> {};

TEST_P(LzwRoundTrip, DecodesWhatTheEncoderWrote) {
    const lzw_round_trip_case &c = GetParam();
    const bytes data = c.make();
    td_test::lzw_encoded encoded = td_test::lzw_encode(data, c.block_codes);
    if (c.fills_tables) {
        EXPECT_GT(encoded.full_blocks, 1u);
        // Every block but the last holds block_codes codes.
        EXPECT_GE(encoded.codes_after_full, (encoded.full_blocks - 1) * (c.block_codes - 3841));
    }
    if (c.uses_fresh_entries) {
        EXPECT_GT(encoded.fresh_entry_uses, 0u);
    }
    auto r = decode_stream(td_lzw_decode, encoded.stream);
    EXPECT_EQ(r.status, TD_OK);
    ASSERT_EQ(r.data.size(), data.size());
    EXPECT_TRUE(r.data == data);
}

INSTANTIATE_TEST_SUITE_P(Lzw, LzwRoundTrip, testing::ValuesIn(lzw_round_trips),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
