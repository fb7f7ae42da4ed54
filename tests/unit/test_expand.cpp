// The payload expansions, driven into a memory sink.
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using td_test::concat;
using bytes = std::vector<uint8_t>;

// Zero times gives an empty vector, and the unit may itself be the result of an earlier concat or
// repeat.
bytes repeat(const bytes &unit, size_t times) {
    bytes out;
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// An enc of 1 goes to td_expand_pattern and any other value to td_expand_rle, so size_code matters
// to the pattern rows only. The output is what the sink must hold at the end even when status is
// an error: rle_lone_trailing_byte expects the literal 0x51 from the block before the failure.
struct expand_case {
    const char *name;
    uint8_t enc;
    uint8_t size_code;
    bytes payload;
    td_status status;
    bytes output;
};

// Payloads are read from an exactly sized heap block, so a read past the
// payload shows in the sanitizer build.
td_status expand(const expand_case &c, td_test::memory_sink &out) {
    // An empty payload still gets one byte of storage, while len stays 0, so the expansion gets a
    // real pointer with nothing to read behind it.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.payload.empty() ? 1 : c.payload.size()]);
    std::copy(c.payload.begin(), c.payload.end(), block.get());
    td_sink sink = out.sink();
    auto len = static_cast<uint32_t>(c.payload.size());
    if (c.enc == 1) {
        // The fourth field is the size code, and a sector holds 128 << code bytes: 128 for code 0,
        // 512 for code 2.
        td_sector_hdr hdr{0, 0, 1, c.size_code, 0, 0};
        return td_expand_pattern(block.get(), len, &hdr, &sink);
    }
    return td_expand_rle(block.get(), len, &sink);
}

// These two must stay above the tables: objects in one source file are constructed in order, and
// the rows below copy from them while being built.
const bytes ab = {0x61, 0x62};
const bytes cd = {0x63, 0x64};

// A pattern record is a 16-bit count, low byte first, then a two-byte unit; the records replay
// until the sector is full. In pattern_two_records_cycle one cycle is 3 + 2 units, or 10 bytes, so
// twelve cycles make 120 and the last 8 bytes are three ab and one cd. From size code 24 up the
// result is TD_OK with no output, whatever the payload. An RLE block starting with 0 is a literal
// with its length next; a first byte n above 0 means a unit of 2n bytes, repeated by the second
// byte, so {255, 2} takes 510 bytes and gives 1020.
const expand_case expand_cases[] = {
    {"pattern_one_record_fills_sector", 1, 0, {0x40, 0, 0x61, 0x62}, TD_OK, repeat(ab, 64)},
    {"pattern_short_record_replayed", 1, 0, {0x0A, 0, 0x61, 0x62}, TD_OK, repeat(ab, 64)},
    {"pattern_two_records_cycle",
     1,
     0,
     {3, 0, 0x61, 0x62, 2, 0, 0x63, 0x64},
     TD_OK,
     concat({repeat(concat({repeat(ab, 3), repeat(cd, 2)}), 12), repeat(ab, 3), cd})},
    {"pattern_surplus_never_written",
     1,
     0,
     {0x28, 0, 0x61, 0x62, 0x28, 0, 0x63, 0x64},
     TD_OK,
     concat({repeat(ab, 40), repeat(cd, 24)})},
    {"pattern_zero_count_skipped", 1, 0, {0, 0, 0x7A, 0x7A, 0x40, 0, 0x61, 0x62}, TD_OK, repeat(ab, 64)},
    {"pattern_all_counts_zero", 1, 0, {0, 0, 0x61, 0x62, 0, 0, 0x63, 0x64}, TD_ERR_INVALID, {}},
    {"pattern_empty_payload", 1, 0, {}, TD_ERR_INVALID, {}},
    {"pattern_three_bytes", 1, 0, {0x40, 0, 0x61}, TD_ERR_INVALID, {}},
    {"pattern_three_bytes_size_code_24", 1, 24, {0x40, 0, 0x61}, TD_OK, {}},
    {"pattern_empty_size_code_255", 1, 255, {}, TD_OK, {}},
    {"pattern_records_size_code_24", 1, 24, {0x40, 0, 0x61, 0x62}, TD_OK, {}},
    {"pattern_trailing_bytes_ignored", 1, 0, {0x40, 0, 0x61, 0x62, 0x7A, 0x7A}, TD_OK, repeat(ab, 64)},
    {"pattern_count_ffff", 1, 0, {0xFF, 0xFF, 0x61, 0x62}, TD_OK, repeat(ab, 64)},
    {"pattern_size_code_2", 1, 2, {0, 1, 0xF6, 0xF6}, TD_OK, bytes(512, 0xF6)},
    {"rle_empty_payload", 2, 0, {}, TD_OK, {}},
    {"rle_literal", 2, 0, {0, 4, 0x77, 0x78, 0x79, 0x7A}, TD_OK, {0x77, 0x78, 0x79, 0x7A}},
    {"rle_pattern", 2, 0, {1, 3, 0x61, 0x62}, TD_OK, repeat(ab, 3)},
    {"rle_pattern_then_literal",
     2,
     0,
     {2, 2, 0x61, 0x62, 0x63, 0x64, 0, 2, 0x5A, 0x5A},
     TD_OK,
     {0x61, 0x62, 0x63, 0x64, 0x61, 0x62, 0x63, 0x64, 0x5A, 0x5A}},
    {"rle_zero_count_skips_unit", 2, 0, {1, 0, 0x61, 0x62, 0, 1, 0x51}, TD_OK, {0x51}},
    {"rle_empty_literal", 2, 0, {0, 0, 0, 1, 0x51}, TD_OK, {0x51}},
    {"rle_ignores_sector_size", 2, 0, {1, 0xFF, 0x61, 0x62}, TD_OK, repeat(ab, 255)},
    {"rle_longest_unit", 2, 0, concat({{255, 2}, bytes(510, 0x33)}), TD_OK, bytes(1020, 0x33)},
    {"rle_lone_trailing_byte", 2, 0, {0, 1, 0x51, 7}, TD_ERR_INVALID, {0x51}},
    {"rle_literal_past_payload", 2, 0, {0, 5, 0x51, 0x51}, TD_ERR_INVALID, {}},
    {"rle_pattern_past_payload", 2, 0, {2, 5, 0x61, 0x62, 0x63}, TD_ERR_INVALID, {}},
    {"rle_one_byte", 2, 0, {0}, TD_ERR_INVALID, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// expand_case; a failure then shows the row's name instead of a byte dump.
void PrintTo(const expand_case &c, std::ostream *os) {
    *os << c.name;
}

// The instantiated suite is called Payloads/Expand, which lets the plain TEST(Expand, ...) cases
// below reuse the name without a fixture clash.
class Expand : public testing::TestWithParam<expand_case> {};

TEST_P(Expand, OutputAndStatus) {
    const expand_case &c = GetParam();
    td_test::memory_sink out;
    EXPECT_EQ(expand(c, out), c.status);
    EXPECT_EQ(out.data, c.output);
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Payloads, Expand, testing::ValuesIn(expand_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Short runs are laid out by the expansion and handed over together; a run
// of more than 64 bytes goes to the sink whole, as its unit and count, so
// the sink can repeat it without the copies (and the CRC of a huge pattern
// sector costs no pass over its bytes).
TEST(Expand, PatternGathersShortRunsAndHandsLongOnesWhole) {
    struct put_call {
        size_t len, count;
    };
    struct recorder {
        td_test::memory_sink bytes;
        std::vector<put_call> calls;
        static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
            auto *self = static_cast<recorder *>(ctx);
            self->calls.push_back({len, count});
            return td_test::memory_sink::put(&self->bytes, unit, len, count);
        }
    };
    auto expanded = [](std::vector<uint8_t> payload, uint8_t size_code) {
        recorder r;
        td_sink sink{&recorder::put, &r};
        td_sector_hdr hdr{0, 0, 1, size_code, 0, 0};
        EXPECT_EQ(td_expand_pattern(payload.data(), static_cast<uint32_t>(payload.size()), &hdr, &sink),
                  TD_OK);
        return r;
    };
    // Count 10 in a 128-byte sector: seven passes, the last one cut to 4,
    // gathered into one put.
    recorder short_runs = expanded({0x0A, 0, 0x61, 0x62}, 0);
    ASSERT_EQ(short_runs.calls.size(), 1u);
    EXPECT_EQ(short_runs.calls[0].len, 128u);
    ASSERT_EQ(short_runs.bytes.data.size(), 128u);
    for (size_t i = 0; i < 128; ++i)
        ASSERT_EQ(short_runs.bytes.data[i], i % 2 == 0 ? 0x61 : 0x62) << i;
    // 33 repetitions (66 bytes) and 3, in a 256-byte sector: the long run
    // whole, the short ones gathered between them, in order.
    recorder mixed = expanded({33, 0, 'a', 'b', 3, 0, 'c', 'd'}, 1);
    ASSERT_EQ(mixed.calls.size(), 6u);
    EXPECT_EQ(mixed.calls[0].len, 2u);
    EXPECT_EQ(mixed.calls[0].count, 33u);
    EXPECT_EQ(mixed.calls[1].len, 6u);
    EXPECT_EQ(mixed.calls[1].count, 1u);
    std::vector<uint8_t> expected;
    for (size_t left = 256; left > 0;) {
        for (auto [reps, unit] : {std::pair<size_t, const char *>{33, "ab"}, {3, "cd"}}) {
            for (size_t i = 0; i < reps && left > 0; ++i, left -= 2)
                expected.insert(expected.end(), unit, unit + 2);
        }
    }
    EXPECT_EQ(mixed.bytes.data, expected);
}

// A sink that fails inside gathered runs, at their hand-over at the end,
// or at a long run: the expansion stops with TD_ERR_IO.
TEST(Expand, PatternStopsAtAFailedPut) {
    const uint8_t payload[] = {3, 0, 'c', 'd', 40, 0, 'a', 'b'};
    for (size_t capacity : {size_t{0}, size_t{5}, size_t{6}, size_t{90}, size_t{511}}) {
        td_test::memory_sink out;
        out.capacity = capacity;
        td_sink sink = out.sink();
        td_sector_hdr hdr{0, 0, 1, 2, 0, 0};
        EXPECT_EQ(td_expand_pattern(payload, sizeof payload, &hdr, &sink), TD_ERR_IO) << capacity;
    }
}

// Run-length blocks gathered the same way: a literal of one byte, a
// 4-byte unit twice, a 6-byte unit three times, a 2-byte unit 40 times
// (80 bytes: whole), then a block cut short. What came before the cut
// reaches the sink, in order, and the payload does not expand.
TEST(Expand, RleGathersShortBlocksAndKeepsWhatCameBeforeADamagedOne) {
    const std::vector<uint8_t> blocks = {0,   1,   'L', 2,   2,   'a', 'b', 'c', 'd', 3,  3,
                                         'u', 'v', 'w', 'x', 'y', 'z', 1,   40,  'p', 'q'};
    std::vector<uint8_t> expected = {'L', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'};
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), {'u', 'v', 'w', 'x', 'y', 'z'});
    for (int i = 0; i < 40; ++i)
        expected.insert(expected.end(), {'p', 'q'});

    td_test::memory_sink whole;
    td_sink sink = whole.sink();
    ASSERT_EQ(td_expand_rle(blocks.data(), static_cast<uint32_t>(blocks.size()), &sink), TD_OK);
    EXPECT_EQ(whole.data, expected);
    EXPECT_EQ(whole.calls, 2u); // the gathered 27 bytes, then the long run

    for (const std::vector<uint8_t> &cut : {std::vector<uint8_t>{0}, std::vector<uint8_t>{0, 5, 'a'}}) {
        std::vector<uint8_t> damaged = blocks;
        damaged.insert(damaged.end(), cut.begin(), cut.end());
        td_test::memory_sink out;
        td_sink damaged_sink = out.sink();
        EXPECT_EQ(td_expand_rle(damaged.data(), static_cast<uint32_t>(damaged.size()), &damaged_sink),
                  TD_ERR_INVALID);
        EXPECT_EQ(out.data, expected);
    }
    // The damaged block right behind gathered ones.
    const std::vector<uint8_t> short_then_cut = {0, 1, 'L', 2, 2, 'a', 'b', 'c', 'd', 9};
    td_test::memory_sink out;
    td_sink cut_sink = out.sink();
    EXPECT_EQ(td_expand_rle(short_then_cut.data(), static_cast<uint32_t>(short_then_cut.size()), &cut_sink),
              TD_ERR_INVALID);
    EXPECT_EQ(out.data, (std::vector<uint8_t>{'L', 'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd'}));
}

TEST(Expand, LargestSectorCostsNoMemory) {
    // Size code 23 is 1 GiB of output; a sink that only counts shows the
    // expansion itself holds nothing.
    struct counter {
        uint64_t bytes = 0;
        static int put(void *ctx, const uint8_t *, size_t len, size_t count) {
            // Widened before the multiplication, so the product is computed in 64 bits even where
            // size_t is narrower.
            static_cast<counter *>(ctx)->bytes += uint64_t{len} * count;
            return 1;
        }
    } total;
    td_sink sink{&counter::put, &total};
    const uint8_t payload[] = {0xFF, 0xFF, 0, 0};
    // 128 << 23 is 1 << 30, and code 24 is the first one that yields no output.
    td_sector_hdr hdr{0, 0, 1, 23, 0, 0};
    ASSERT_EQ(td_expand_pattern(payload, 4, &hdr, &sink), TD_OK);
    EXPECT_EQ(total.bytes, uint64_t{1} << 30);
}

// td_expand_sector picks the expansion by encoding and tells an unknown
// encoding apart from a payload that does not expand.
struct sector_case {
    const char *name;
    uint8_t enc;
    uint8_t size_code;
    bytes payload;
    td_status status;
    int unknown_enc;
    bytes output;
};

const sector_case sector_cases[] = {
    {"raw_as_stored", TD_ENC_RAW, 0, {1, 2, 3}, TD_OK, 0, {1, 2, 3}},
    {"raw_whatever_the_sector_size", TD_ENC_RAW, 24, {9, 8}, TD_OK, 0, {9, 8}},
    {"raw_empty_puts_nothing", TD_ENC_RAW, 2, {}, TD_OK, 0, {}},
    {"pattern_sized_by_the_header", TD_ENC_PATTERN, 0, {1, 0, 0x61, 0x62}, TD_OK, 0, repeat(ab, 64)},
    {"pattern_that_does_not_expand", TD_ENC_PATTERN, 0, {}, TD_ERR_INVALID, 0, {}},
    {"rle_whatever_the_sector_size", TD_ENC_RLE, 0, {1, 3, 0x61, 0x62}, TD_OK, 0, repeat(ab, 3)},
    {"rle_that_does_not_expand", TD_ENC_RLE, 0, {0, 1, 0x51, 7}, TD_ERR_INVALID, 0, {0x51}},
    {"unknown_3", 3, 0, {1, 2, 3}, TD_ERR_INVALID, 1, {}},
    {"unknown_255", 255, 0, {}, TD_ERR_INVALID, 1, {}},
};

void PrintTo(const sector_case &c, std::ostream *os) {
    *os << c.name;
}

class ExpandSector : public testing::TestWithParam<sector_case> {};

TEST_P(ExpandSector, ByEncoding) {
    const sector_case &c = GetParam();
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.payload.empty() ? 1 : c.payload.size()]);
    std::copy(c.payload.begin(), c.payload.end(), block.get());
    const td_sector_hdr hdr{0, 0, 1, c.size_code, 0, 0};
    auto len = static_cast<uint32_t>(c.payload.size());
    td_test::memory_sink out;
    td_sink sink = out.sink();
    // Starts at a value no row expects, so the check below also proves that 0 is written for known
    // encodings.
    int unknown_enc = -1;
    EXPECT_EQ(td_expand_sector(&hdr, c.enc, block.get(), len, &sink, &unknown_enc), c.status);
    EXPECT_EQ(unknown_enc, c.unknown_enc);
    EXPECT_EQ(out.data, c.output);
    // Comparing data cannot reveal a put of zero bytes, so the call count is checked as well.
    if (c.output.empty()) {
        EXPECT_EQ(out.calls, 0u);
    }
    // The flag is optional.
    td_test::memory_sink again;
    td_sink again_sink = again.sink();
    EXPECT_EQ(td_expand_sector(&hdr, c.enc, block.get(), len, &again_sink, nullptr), c.status);
    EXPECT_EQ(again.data, c.output);
}

INSTANTIATE_TEST_SUITE_P(Payloads, ExpandSector, testing::ValuesIn(sector_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The sink keeps what fits and then fails, so the data must end exactly at the capacity. In
// pattern_second_pass the first pass brings 20 bytes and the limit of 30 falls inside the second.
TEST(Expand, ShortSinkIsAnIoError) {
    struct shortfall {
        const char *name;
        uint8_t enc;
        bytes payload;
        size_t capacity;
    };
    const shortfall cases[] = {
        {"pattern", 1, {0x40, 0, 0x61, 0x62}, 10},
        {"pattern_second_pass", 1, {0x0A, 0, 0x61, 0x62}, 30},
        {"rle_pattern", 2, {1, 3, 0x61, 0x62}, 3},
        {"rle_second_block", 2, {0, 2, 1, 2, 0, 2, 3, 4}, 3},
    };
    for (const auto &c : cases) {
        td_test::memory_sink out;
        out.capacity = c.capacity;
        // expand reads only the encoding, size code and payload; the status and output given here
        // just complete the aggregate.
        expand_case e{c.name, c.enc, 0, c.payload, TD_OK, {}};
        EXPECT_EQ(expand(e, out), TD_ERR_IO) << c.name;
        EXPECT_EQ(out.data.size(), c.capacity) << c.name;
    }
    // A raw payload goes to the sink in one piece.
    td_test::memory_sink out;
    out.capacity = 2;
    td_sink sink = out.sink();
    const uint8_t raw[] = {1, 2, 3};
    const td_sector_hdr hdr{0, 0, 1, 0, 0, 0};
    EXPECT_EQ(td_expand_sector(&hdr, TD_ENC_RAW, raw, 3, &sink, nullptr), TD_ERR_IO);
    EXPECT_EQ(out.calls, 1u);
}

// The expansions against plain ones written from the format's rules, on
// payloads of many short runs of every length about the 64 bytes where a
// run stops being gathered, expanding to several times the bytes gathered
// between two hand-overs: the runs cross the gathering's edges at every
// offset, the last record of a pattern sector is cut to what the sector
// has left, and a payload may end inside a block.
class lcg {
  public:
    explicit lcg(uint32_t seed) : state_(seed) {}
    uint32_t below(uint32_t n) {
        state_ = state_ * 1664525u + 1013904223u;
        return (state_ >> 8) % n;
    }

  private:
    uint32_t state_;
};

bytes plain_pattern(const bytes &payload, uint32_t sector_size, td_status &status) {
    bytes out;
    size_t records = payload.size() / 4;
    status = records == 0 && sector_size != 0 ? TD_ERR_INVALID : TD_OK;
    while (records != 0 && out.size() < sector_size) {
        bool wrote = false;
        for (size_t r = 0; r < records && out.size() < sector_size; ++r) {
            uint32_t count = payload[4 * r] | payload[4 * r + 1] << 8;
            for (uint32_t i = 0; i < count && out.size() < sector_size; ++i) {
                out.push_back(payload[4 * r + 2]);
                out.push_back(payload[4 * r + 3]);
                wrote = true;
            }
        }
        if (!wrote) {
            status = TD_ERR_INVALID;
            break;
        }
    }
    return out;
}

bytes plain_rle(const bytes &payload, td_status &status) {
    bytes out;
    status = TD_OK;
    size_t pos = 0;
    while (pos < payload.size()) {
        if (payload.size() - pos < 2) {
            status = TD_ERR_INVALID;
            break;
        }
        size_t unit_len = payload[pos] == 0 ? payload[pos + 1] : 2u * payload[pos];
        size_t count = payload[pos] == 0 ? 1 : payload[pos + 1];
        pos += 2;
        if (payload.size() - pos < unit_len) {
            status = TD_ERR_INVALID;
            break;
        }
        for (size_t i = 0; i < count; ++i)
            out.insert(out.end(), payload.begin() + static_cast<long>(pos),
                       payload.begin() + static_cast<long>(pos + unit_len));
        pos += unit_len;
    }
    return out;
}

TEST(Expand, ManyShortRunsMatchAPlainExpansion) {
    lcg random(36);
    for (int round = 0; round < 400; ++round) {
        // Pattern records of up to 40 repetitions (80 bytes), now and then
        // none or a long one, in sectors of every size.
        expand_case pattern{"pattern", 1, static_cast<uint8_t>(random.below(7)), {}, TD_OK, {}};
        size_t records = 1 + random.below(300);
        for (size_t r = 0; r < records; ++r) {
            uint32_t count = random.below(16) == 0 ? random.below(3) * 700 : random.below(41);
            pattern.payload.insert(pattern.payload.end(),
                                   {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                    static_cast<uint8_t>(random.below(256)), static_cast<uint8_t>(r)});
        }
        pattern.output = plain_pattern(pattern.payload, 128u << pattern.size_code, pattern.status);
        td_test::memory_sink pattern_out;
        ASSERT_EQ(expand(pattern, pattern_out), pattern.status) << "round " << round;
        ASSERT_EQ(pattern_out.data, pattern.output) << "round " << round;

        // Run-length blocks: literals of up to 70 bytes, units of 2 to 80
        // bytes (2- and 4-byte ones most often) repeated up to 40 times.
        expand_case rle{"rle", 2, 0, {}, TD_OK, {}};
        size_t blocks = 1 + random.below(200);
        for (size_t b = 0; b < blocks; ++b) {
            uint32_t kind = random.below(4);
            uint8_t first = kind == 0   ? 0
                            : kind == 1 ? 1
                            : kind == 2 ? 2
                                        : static_cast<uint8_t>(1 + random.below(40));
            uint8_t second = static_cast<uint8_t>(first == 0 ? random.below(71) : random.below(41));
            rle.payload.insert(rle.payload.end(), {first, second});
            size_t unit_len = first == 0 ? second : 2u * first;
            for (size_t i = 0; i < unit_len; ++i)
                rle.payload.push_back(static_cast<uint8_t>(random.below(256)));
        }
        // Now and then the payload ends inside its last block.
        if (random.below(4) == 0)
            rle.payload.resize(rle.payload.size() - 1 -
                               random.below(static_cast<uint32_t>(rle.payload.size())));
        rle.output = plain_rle(rle.payload, rle.status);
        td_test::memory_sink rle_out;
        ASSERT_EQ(expand(rle, rle_out), rle.status) << "round " << round;
        ASSERT_EQ(rle_out.data, rle.output) << "round " << round;
    }
}

} // namespace
