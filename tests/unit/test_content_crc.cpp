// sectorverify's CRC of a sector's content, computed from the payload
// without expanding it, against the bit-by-bit CRC of the bytes the
// expansion writes; and the CRC of copies of a unit against the copies one
// after another.
#include "content_crc.h"
#include "image_builder.hpp"
#include "reference_crc.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using td_test::bytes;

struct payload_case {
    const char *name;
    uint8_t enc;
    bytes payload;
};

// The shapes that decide how an expansion runs: passes, the point where a
// sector fills up, records and blocks that add nothing, malformed payloads.
const payload_case payload_cases[] = {
    {"raw", 0, {1, 2, 3, 4, 5, 6, 7}},
    {"raw_empty", 0, {}},
    {"pattern_one_record_fills", 1, {0x40, 0, 'a', 'b'}},
    {"pattern_replayed_passes", 1, {0x0A, 0, 'a', 'b'}},
    {"pattern_two_records_cycle", 1, {3, 0, 'a', 'b', 2, 0, 'c', 'd'}},
    {"pattern_surplus_never_written", 1, {0x28, 0, 'a', 'b', 0x28, 0, 'c', 'd'}},
    {"pattern_zero_record_skipped", 1, {0, 0, 'x', 'y', 0x40, 0, 'a', 'b'}},
    {"pattern_zero_records_between", 1, {1, 0, 'a', 'b', 0, 0, 'x', 'y', 1, 0, 'c', 'd', 0, 0, 'z', 'z'}},
    {"pattern_all_zero_counts", 1, {0, 0, 1, 2, 0, 0, 3, 4}},
    {"pattern_trailing_bytes_ignored", 1, {0x40, 0, 'a', 'b', 0x7A, 0x7A}},
    {"pattern_count_65535", 1, {0xFF, 0xFF, 'a', 'b'}},
    {"pattern_counts_of_one", 1, {1, 0, 'a', 'b', 1, 0, 'c', 'd', 1, 0, 'e', 'f'}},
    {"pattern_no_record", 1, {1, 2, 3}},
    {"pattern_empty", 1, {}},
    {"rle_empty", 2, {}},
    {"rle_literal", 2, {0, 4, 'w', 'x', 'y', 'z'}},
    {"rle_pattern_block", 2, {1, 3, 'a', 'b'}},
    {"rle_blocks", 2, {2, 2, 'a', 'b', 'c', 'd', 0, 2, 'Z', 'Z'}},
    {"rle_count_0_skipped", 2, {1, 0, 'a', 'b', 0, 1, 'Q'}},
    {"rle_empty_literal", 2, {0, 0, 0, 1, 'Q'}},
    {"rle_longest_count", 2, {1, 255, 'a', 'b'}},
    {"rle_longest_unit", 2,
     [] {
         bytes b = {255, 255};
         for (int i = 0; i < 510; ++i)
             b.push_back(uint8_t(i * 7));
         return b;
     }()},
    {"rle_lone_trailing_byte", 2, {0, 1, 'Q', 7}},
    {"rle_unit_past_payload", 2, {0, 5, 'Q', 'Q'}},
    {"rle_one_byte", 2, {9}},
    {"unknown_encoding", 3, {1, 2, 3, 4}},
};

void PrintTo(const payload_case &c, std::ostream *os) {
    *os << c.name;
}

class ContentCrc : public testing::TestWithParam<payload_case> {};

TEST_P(ContentCrc, EqualsTheCrcOfTheExpandedBytes) {
    const payload_case &c = GetParam();
    // Size codes up to 16 KiB, and 24, a sector of size 0.
    for (uint8_t size_code :
         {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{4}, uint8_t{7}, uint8_t{24}}) {
        td_test::expansion want = td_test::expand_payload(c.enc, size_code, c.payload);
        td_sector_hdr hdr{0, 0, 1, size_code, 0, 0};
        uint16_t crc = 0xBEEF;
        td_status status =
            td_content_crc(&hdr, c.enc, c.payload.data(), static_cast<uint32_t>(c.payload.size()), &crc);
        EXPECT_EQ(status, want.ok ? TD_OK : TD_ERR_INVALID) << "size code " << int{size_code};
        EXPECT_EQ(crc, want.ok ? td_test::reference_crc16(want.data) : 0xBEEF)
            << "size code " << int{size_code};
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ContentCrc, testing::ValuesIn(payload_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ContentCrc, RandomPatternAndRunLengthPayloads) {
    // Many records with small counts, so sectors take several passes and
    // end inside a record.
    std::mt19937 random(15);
    for (int round = 0; round < 300; ++round) {
        uint8_t enc = round % 2 == 0 ? 1 : 2;
        bytes payload;
        size_t pieces = 1 + random() % 12;
        for (size_t i = 0; i < pieces; ++i) {
            if (enc == 1) {
                auto count =
                    static_cast<unsigned>(random() % 4 == 0 ? 0 : random() % (round < 150 ? 9 : 700));
                payload.insert(payload.end(),
                               {uint8_t(count), uint8_t(count >> 8), uint8_t(random()), uint8_t(random())});
            } else {
                uint8_t n = static_cast<uint8_t>(random() % 4);
                uint8_t second = static_cast<uint8_t>(random() % (n == 0 ? 40 : 90));
                payload.insert(payload.end(), {n, second});
                for (unsigned k = 0; k < (n == 0 ? second : 2u * n); ++k)
                    payload.push_back(uint8_t(random()));
            }
        }
        auto size_code = static_cast<uint8_t>(random() % 6);
        td_test::expansion want = td_test::expand_payload(enc, size_code, payload);
        td_sector_hdr hdr{0, 0, 1, size_code, 0, 0};
        uint16_t crc = 0;
        td_status status =
            td_content_crc(&hdr, enc, payload.data(), static_cast<uint32_t>(payload.size()), &crc);
        ASSERT_EQ(status, want.ok ? TD_OK : TD_ERR_INVALID) << "round " << round;
        if (want.ok) {
            EXPECT_EQ(crc, td_test::reference_crc16(want.data)) << "round " << round;
        }
    }
}

TEST(ContentCrc, GibibyteSectorsOfOneUnitRecords) {
    // Size code 23: 2^29 repetitions. One record of "ab" gives the CRC
    // computed once bit by bit; records "ab", "cd" of one repetition each
    // are 2^28 copies of "abcd", as td_crc16_repeat (another squaring) gives it.
    td_sector_hdr hdr{0, 0, 1, 23, 0, 0};
    const bytes one_record = {1, 0, 'a', 'b'};
    uint16_t crc = 0;
    ASSERT_EQ(td_content_crc(&hdr, 1, one_record.data(), 4, &crc), TD_OK);
    EXPECT_EQ(crc, 28974);
    const bytes two_records = {1, 0, 'a', 'b', 1, 0, 'c', 'd'};
    ASSERT_EQ(td_content_crc(&hdr, 1, two_records.data(), 8, &crc), TD_OK);
    const uint8_t abcd[] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(crc, td_crc16_repeat(abcd, 4, size_t{1} << 28, 0));
    // Three records of one: 2^29 = 3 * 178956970 + 2, so "ab" "cd" end it.
    const bytes three_records = {1, 0, 'a', 'b', 1, 0, 'c', 'd', 1, 0, 'e', 'f'};
    ASSERT_EQ(td_content_crc(&hdr, 1, three_records.data(), 12, &crc), TD_OK);
    const uint8_t abcdef[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    EXPECT_EQ(crc, td_crc16(abcd, 4, td_crc16_repeat(abcdef, 6, 178956970, 0)));
}

TEST(ContentCrc, CopiesEqualTheCopiesInTurn) {
    const uint8_t units[][7] = {{0xE5}, {'a', 'b'}, {0, 0}, {1, 2, 3}, {0xFF, 0x00, 0x5A, 1, 2, 3, 4}};
    const size_t lens[] = {1, 2, 2, 3, 7};
    for (size_t u = 0; u < 5; ++u)
        for (uint64_t count : {0u, 1u, 2u, 31u, 32u, 33u, 255u, 256u, 1000u, 65535u, 65536u, 65537u})
            for (uint16_t start : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
                uint16_t one_by_one = start;
                for (uint64_t i = 0; i < count; ++i)
                    one_by_one = td_test::reference_crc16(units[u], lens[u], one_by_one);
                EXPECT_EQ(td_crc16_copies(units[u], lens[u], count, start), one_by_one)
                    << "unit " << u << ", count " << count << ", start " << start;
            }
}

} // namespace

namespace {

TEST(SectorverifyLargeSectors, OneUnitRecordsOfGibibyteSectors) {
    // 254 sectors of 1 GiB each, records of one repetition: the CRCs come
    // from the payloads, not from 254 GiB of expansion.
    const std::string sectorverify = SECTORVERIFY_PATH;
    td_test::image_builder b;
    b.track(254, 0, 0);
    for (unsigned s = 1; s <= 254; ++s) {
        uint8_t stored = s == 200 ? 45 : 46; // 28974 & 0xFF, but for sector 200
        b.sector_hdr(0, 0, static_cast<uint8_t>(s), 23, 0, stored).data_hdr(5, 1).append({1, 0, 'a', 'b'});
    }
    td_test::temp_dir dir;
    td_test::write_file(dir / "large.td0", b.end().build());
    auto r = td_test::run({sectorverify, dir / "large.td0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Sector 0/0/200 corrupt in the image file: data CRC mismatch (stored 45, computed 46)\n");
    EXPECT_EQ(r.err, "");
}

} // namespace
