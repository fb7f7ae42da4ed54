// The CRC-16, its value over repeated units, and the CRC check of each
// record of a walk.
#include "format/crc16.h"
#include "image_builder.hpp"
#include "reference_crc.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

TEST(Crc16, CheckValueAndContinuation) {
    const char *check = "123456789";
    auto bytes = reinterpret_cast<const uint8_t *>(check);
    EXPECT_EQ(td_crc16(bytes, 9, 0), 0x0FB3);
    EXPECT_EQ(td_crc16(bytes + 4, 5, td_crc16(bytes, 4, 0)), 0x0FB3);
    EXPECT_EQ(td_crc16(bytes, 0, 0x1234), 0x1234);
    EXPECT_EQ(td_test::reference_crc16(check), 0x0FB3);
}

TEST(Crc16, MatchesTheBitwiseDefinition) {
    uint8_t data[256];
    for (unsigned i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(td_crc16(data, sizeof data, 0), td_test::reference_crc16(data, sizeof data));
}

// Every length and start value, so that the eight-byte groups and the
// bytes after them meet every register.
TEST(Crc16, EveryLengthAndStartAgainstTheDefinition) {
    uint8_t data[40];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 91 + 7);
    for (size_t len = 0; len <= sizeof data; ++len)
        for (uint16_t start : {uint16_t{0}, uint16_t{0x8001}, uint16_t{0xFFFF}, uint16_t{0x1234}})
            EXPECT_EQ(td_crc16(data, len, start), td_test::reference_crc16(data, len, start))
                << len << " " << start;
}

// Both CRCs, three ways: bit by bit, through the tables, and as this
// processor computes them (folded where it multiplies without carries),
// over every length up to a few hundred bytes and some long ones, at every
// alignment of a 16-byte load, from starting registers with the top bit,
// the bottom bit, all bits and none set. The lengths around 16, 32 and 128
// bytes are where the folded version changes its steps.
TEST(Crc16, TablesAndFoldingAgreeWithTheDefinition) {
    using td_format::crc16_kind;
    std::mt19937 random(36);
    std::vector<uint8_t> data((size_t{1} << 20) + 64);
    for (uint8_t &b : data)
        b = static_cast<uint8_t>(random());
    std::vector<size_t> lengths;
    for (size_t len = 0; len <= 300; ++len)
        lengths.push_back(len);
    for (size_t len : {511u, 512u, 513u, 1024u, 4096u, 4099u, 6250u, 65536u + 13u, 1u << 20})
        lengths.push_back(len);
    struct kind_case {
        crc16_kind kind;
        uint16_t (*reference)(const uint8_t *, size_t, uint16_t);
    };
    const kind_case kinds[] = {{crc16_kind::teledisk, td_test::reference_crc16},
                               {crc16_kind::ccitt, td_test::reference_crc_ccitt}};
    td_format::crc16_function folded = td_format::crc16_folded();
    for (const kind_case &k : kinds)
        for (size_t len : lengths)
            for (size_t offset = 0; offset<16; offset += len> 4096 ? 5 : 1)
                for (uint16_t start : {uint16_t{0}, uint16_t{0x8000}, uint16_t{0x0001}, uint16_t{0xFFFF},
                                       static_cast<uint16_t>(random())}) {
                    const uint8_t *at = data.data() + offset;
                    uint16_t expected = len <= 4096 ? k.reference(at, len, start)
                                                    : td_format::crc16_by_table(k.kind, at, len, start);
                    ASSERT_EQ(td_format::crc16_by_table(k.kind, at, len, start), expected)
                        << "tables, length " << len << ", offset " << offset << ", start " << start;
                    ASSERT_EQ(td_format::crc16(k.kind, at, len, start), expected)
                        << td_format::crc16_method() << ", length " << len << ", offset " << offset
                        << ", start " << start;
                    if (folded != nullptr) {
                        ASSERT_EQ(folded(k.kind, at, len, start), expected)
                            << "folded, length " << len << ", offset " << offset << ", start " << start;
                    }
                }
    // The long lengths against the bits too, once each.
    for (const kind_case &k : kinds)
        EXPECT_EQ(td_format::crc16(k.kind, data.data() + 3, 1 << 20, 0x1D0F),
                  k.reference(data.data() + 3, 1 << 20, 0x1D0F));
}

// The published check values, and a run split anywhere continues as a whole.
TEST(Crc16, CcittCheckValueAndContinuation) {
    const auto *check = reinterpret_cast<const uint8_t *>("123456789");
    EXPECT_EQ(td_format::crc16(td_format::crc16_kind::ccitt, check, 9, 0xFFFF), 0x29B1);
    std::vector<uint8_t> run(1000);
    for (size_t i = 0; i < run.size(); ++i)
        run[i] = static_cast<uint8_t>(i * 13 + i / 7);
    for (auto kind : {td_format::crc16_kind::teledisk, td_format::crc16_kind::ccitt}) {
        uint16_t whole = td_format::crc16(kind, run.data(), run.size(), 0xFFFF);
        for (size_t split : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 500u, 999u, 1000u})
            EXPECT_EQ(td_format::crc16(kind, run.data() + split, run.size() - split,
                                       td_format::crc16(kind, run.data(), split, 0xFFFF)),
                      whole)
                << split;
    }
}

// On a processor that can fold, the library folds: a build that lost the
// instructions would otherwise pass every test above through the tables.
TEST(Crc16, FoldsWhereTheProcessorCan) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("ssse3"))
        GTEST_SKIP() << "this processor has no PCLMULQDQ";
    EXPECT_STREQ(td_format::crc16_method(), "pclmul");
    EXPECT_NE(td_format::crc16_folded(), nullptr);
#else
    GTEST_SKIP() << "checked on x86-64 only";
#endif
}

// The CRC of a repeated unit, by squaring, against the CRC of the copies one
// after another.
TEST(Crc16, RepeatedUnitEqualsTheCopiesInTurn) {
    const uint8_t units[][7] = {{0xE5}, {'a', 'b'}, {0, 0}, {0xFF, 0x00, 0x5A, 1, 2, 3, 4}};
    const size_t lens[] = {1, 2, 2, 7};
    const size_t counts[] = {0, 1, 2, 31, 32, 33, 255, 256, 1000, 65535, 65537};
    for (size_t u = 0; u < 4; ++u) {
        for (size_t count : counts) {
            for (uint16_t start : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
                uint16_t one_by_one = start;
                for (size_t i = 0; i < count; ++i)
                    one_by_one = td_crc16(units[u], lens[u], one_by_one);
                EXPECT_EQ(td_crc16_repeat(units[u], lens[u], count, start), one_by_one)
                    << "unit " << u << ", count " << count << ", start " << start;
            }
        }
    }
}

TEST(Crc16, RepeatedUnitOfAGibibyte) {
    // 2^29 copies of "ab": the 1 GiB content of a pattern sector of size
    // code 23, whose CRC 28974 was computed once bit by bit.
    const uint8_t ab[] = {'a', 'b'};
    EXPECT_EQ(td_crc16_repeat(ab, 2, size_t{1} << 29, 0), 28974);
}

namespace {

using td_test::bytes;
using td_test::image_builder;

// The outcome of td_check_crc for every record of a walk that stores a CRC.
struct crc_row {
    td_record_kind kind;
    td_status status;
    unsigned bits;
    uint16_t stored;
    uint16_t computed;
    bool operator==(const crc_row &) const = default;
};

std::ostream &operator<<(std::ostream &os, const crc_row &r) {
    return os << "{kind " << r.kind << ", status " << r.status << ", " << r.bits << " bits, stored "
              << r.stored << ", computed " << r.computed << "}";
}

std::vector<crc_row> checks_of(const bytes &image) {
    td_file file{const_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size())};
    td_walk walk;
    td_record rec;
    td_walk_begin(&walk, &file);
    std::vector<crc_row> rows;
    while (td_walk_next(&walk, &rec) == TD_OK && rec.kind != TD_REC_DONE) {
        td_crc_check check{1, 99, 99, 99};
        td_status status = td_check_crc(&file, &rec, &check);
        if (check.has_crc != 0)
            rows.push_back({rec.kind, status, check.bits, check.stored, check.computed});
        else
            EXPECT_EQ((std::vector<unsigned>{check.bits, check.stored, check.computed}),
                      std::vector<unsigned>(3, 0));
    }
    return rows;
}

uint16_t low(uint16_t crc) {
    return static_cast<uint16_t>(crc & 0xFF);
}

// A comment, a track of a raw, a pattern and a run-length sector, an empty
// track and the end-of-image header, each with its right CRC.
bytes checked_image() {
    return image_builder()
        .comment("crc")
        .track(3, 0, 0)
        .sector(0, 0, 1, 0, 0, 0, {1, 2, 3})
        .sector(0, 0, 2, 0, 0, 1, {64, 0, 'a', 'b'})
        .sector(0, 0, 3, 0, 0, 2, {0, 2, 'x', 'y', 1, 3, 'p', 'q'})
        .track(0, 1, 0)
        .end()
        .build();
}

TEST(CheckCrc, EveryRecordThatStoresOne) {
    const bytes image = checked_image();
    const uint16_t img_crc = td_test::reference_crc16(image.data(), 10);
    const uint16_t comment_crc = td_test::reference_crc16(image.data() + 14, 8 + 3);
    const uint16_t track_crc = low(td_test::reference_crc16(image.data() + 25, 3));
    std::string ab;
    for (int i = 0; i < 64; ++i)
        ab += "ab";
    const std::vector<crc_row> expected = {
        {TD_REC_IMG_HDR, TD_OK, 16, img_crc, img_crc},
        {TD_REC_COMMENT_HDR, TD_OK, 16, comment_crc, comment_crc},
        {TD_REC_TRACK_HDR, TD_OK, 8, track_crc, track_crc},
        {TD_REC_PAYLOAD, TD_OK, 8, low(td_test::reference_crc16("\x01\x02\x03")),
         low(td_test::reference_crc16("\x01\x02\x03"))},
        {TD_REC_PAYLOAD, TD_OK, 8, low(td_test::reference_crc16(ab)), low(td_test::reference_crc16(ab))},
        {TD_REC_PAYLOAD, TD_OK, 8, low(td_test::reference_crc16("xypqpqpq")),
         low(td_test::reference_crc16("xypqpqpq"))},
        {TD_REC_TRACK_HDR, TD_OK, 8, low(td_test::reference_crc16(std::string_view("\x00\x01\x00", 3))),
         low(td_test::reference_crc16(std::string_view("\x00\x01\x00", 3)))},
    };
    EXPECT_EQ(checks_of(image), expected);
}

// A changed stored CRC shows as such; the computed one stays.
TEST(CheckCrc, StoredAndComputedApart) {
    const bytes good = checked_image();
    const std::vector<crc_row> good_rows = checks_of(good);
    struct change {
        const char *what;
        size_t at;  // the stored CRC byte
        size_t row; // its row in good_rows
        uint16_t stored;
    };
    const change changes[] = {
        {"image header, low byte", 10, 0, static_cast<uint16_t>((good[11] << 8) | (good[10] ^ 0x40))},
        {"image header, high byte", 11, 0, static_cast<uint16_t>(((good[11] ^ 0x01) << 8) | good[10])},
        {"comment", 12, 1, static_cast<uint16_t>((good[13] << 8) | (good[12] ^ 0x40))},
        {"track header", 28, 2, static_cast<uint16_t>(good[28] ^ 0x40)},
        {"raw sector", 34, 3, static_cast<uint16_t>(good[34] ^ 0x40)},
    };
    for (const change &c : changes) {
        bytes image = good;
        image[c.at] =
            c.at == 11 ? static_cast<uint8_t>(image[c.at] ^ 0x01) : static_cast<uint8_t>(image[c.at] ^ 0x40);
        std::vector<crc_row> expected = good_rows;
        expected[c.row].stored = c.stored;
        EXPECT_EQ(checks_of(image), expected) << c.what;
    }
}

TEST(CheckCrc, SectorsThatDoNotExpand) {
    const bytes image = image_builder()
                            .track(2, 0, 0)
                            .sector_hdr(0, 0, 1, 0, 0, 0x5A)
                            .data_hdr(3, 3)
                            .append({1, 2})
                            .sector_hdr(0, 0, 2, 0, 0, 0xA5)
                            .data_hdr(1, 1)
                            .build();
    const uint16_t track_crc = low(td_test::reference_crc16(std::string_view("\x02\x00\x00", 3)));
    const std::vector<crc_row> expected = {
        {TD_REC_IMG_HDR, TD_OK, 16, td_test::reference_crc16(image.data(), 10),
         td_test::reference_crc16(image.data(), 10)},
        {TD_REC_TRACK_HDR, TD_OK, 8, track_crc, track_crc},
        {TD_REC_PAYLOAD, TD_ERR_INVALID, 8, 0x5A, 0}, // unknown encoding
        {TD_REC_PAYLOAD, TD_ERR_INVALID, 8, 0xA5, 0}, // a pattern without records
    };
    EXPECT_EQ(checks_of(image), expected);
}

TEST(CheckCrc, LargestSectorByItsRepeatedUnit) {
    // 1 GiB of "ab", whose CRC 28974 (0x712E) was computed once bit by bit.
    const bytes image = image_builder()
                            .track(1, 0, 0)
                            .sector_hdr(0, 0, 1, 23, 0, 0x2E)
                            .data_hdr(5, 1)
                            .append({0xFF, 0xFF, 'a', 'b'})
                            .build();
    std::vector<crc_row> rows = checks_of(image);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], (crc_row{TD_REC_PAYLOAD, TD_OK, 8, 0x2E, 0x2E}));
}

} // namespace
