// td_merge_dumps: built sets of dumps of one small disk (3 tracks of 8
// sectors of 128 bytes), each dump missing, misreading or holding other
// data in some sectors, merged and checked sector by sector: the choice,
// the dump taken, the data and the error mark; the account's counts; the
// refusal of dumps of other disks; a TeleDisk and an ImageDisk dump.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "memory_sink.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using td_test::bytes;
using td_test::image_builder;

constexpr int tracks = 3;
constexpr int per_track = 8;
constexpr int positions = tracks * per_track;

// The data of sector `pos` on the original disk: no two alike, none of one byte.
bytes original(int pos, uint8_t seed = 0) {
    bytes b(128);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(static_cast<size_t>(pos) * 7 + i * 3 + seed);
    return b;
}

// Another good read of it: one byte differs.
bytes altered(int pos) {
    bytes b = original(pos);
    b[5] ^= 0x55;
    return b;
}

// What dump `index` misread: bytes `index` and `index` + 1 inverted.
bytes misread(int pos, int index) {
    bytes b = original(pos);
    b[static_cast<size_t>(index)] ^= 0xFF;
    b[static_cast<size_t>(index) + 1] ^= 0xFF;
    return b;
}

// One dump: every sector good unless `changes` says otherwise:
// '-' absent, 'n' an ID field without data, 'b' misread with the error
// flag, 'c' misread without it (the stored CRC is the original's), 'x'
// good but other data.
struct dump_plan {
    std::map<int, char> changes;
    uint8_t seed = 0;      // another disk: other data everywhere
    uint8_t size_code = 0; // another geometry
};

bytes td_dump(const dump_plan &plan, int index) {
    image_builder b;
    for (int t = 0; t < tracks; ++t) {
        uint8_t count = 0;
        for (int s = 0; s < per_track; ++s)
            count = static_cast<uint8_t>(count + (plan.changes.count(t * per_track + s) != 0 &&
                                                          plan.changes.at(t * per_track + s) == '-'
                                                      ? 0
                                                      : 1));
        b.track(count, static_cast<uint8_t>(t), 0);
        for (int s = 0; s < per_track; ++s) {
            int pos = t * per_track + s;
            char c = plan.changes.count(pos) != 0 ? plan.changes.at(pos) : 'g';
            auto cyl = static_cast<uint8_t>(t), number = static_cast<uint8_t>(s + 1);
            bytes data = original(pos, plan.seed);
            if (plan.size_code != 0)
                data.resize(size_t{128} << plan.size_code, 0x42);
            switch (c) {
            case '-': break;
            case 'n': b.no_data_sector(cyl, 0, number, plan.size_code, TD_FLAG_NO_DATA); break;
            case 'b': b.sector(cyl, 0, number, 0, TD_FLAG_CRC_ERROR, 0, misread(pos, index)); break;
            case 'c': {
                bytes wrong = misread(pos, index);
                b.sector_hdr(cyl, 0, number, 0, 0,
                             static_cast<uint8_t>(td_crc16(data.data(), data.size(), 0)))
                    .data_hdr(static_cast<uint16_t>(wrong.size() + 1), 0)
                    .append(wrong);
                break;
            }
            case 'x': b.sector(cyl, 0, number, 0, 0, 0, altered(pos)); break;
            default: b.sector(cyl, 0, number, plan.size_code, 0, 0, data); break;
            }
        }
    }
    return b.end().build();
}

// What a merged sector should be: default, a good copy of the first dump.
struct expected_sector {
    td_merge_choice choice = TD_MERGE_GOOD;
    uint32_t taken = 0;
    char data = 'o'; // 'o' original, 'x' altered, 'm' the byte-wise majority of misreads, 'n' none
};

struct merge_case {
    const char *name;
    std::vector<dump_plan> dumps;
    std::map<int, expected_sector> expected; // the others: expected_sector{}
    bytes majority = {};                     // 'm': the data, given whole
    uint32_t confirmed;                      // good sectors held good by more than one dump
    std::vector<uint32_t> taken, lacking;    // per dump
};

// Three misreads of sector 5: bytes 0-1, 1-2 and 2-3 inverted; most
// dumps agree on each byte: 0 and 3 as original, 1 and 2 inverted.
bytes majority_of_three() {
    bytes b = original(5);
    b[1] ^= 0xFF;
    b[2] ^= 0xFF;
    return b;
}

const merge_case merge_cases[] = {
    {"each_missing_other_sectors",
     // (a sector absent from the first dump ends its track: it is added there)
     {{{{7, '-'}, {9, 'n'}}}, {{{4, '-'}}}},
     {{7, {TD_MERGE_GOOD, 1}}, {9, {TD_MERGE_GOOD, 1}}},
     {},
     21,
     {22, 2},
     {2, 1}},
    {"a_bad_sector_good_in_the_other_dump",
     {{{{3, 'b'}, {17, 'c'}}}, {{{20, 'b'}}}},
     {{3, {TD_MERGE_GOOD, 1}}, {17, {TD_MERGE_GOOD, 1}}},
     {},
     21,
     {22, 2},
     {0, 0}},
    {"three_dumps_where_two_agree",
     {{{{4, 'x'}}}, {}, {}},
     {{4, {TD_MERGE_MAJORITY, 1}}},
     {},
     23,
     {23, 1, 0},
     {0, 0, 0}},
    {"good_copies_that_disagree",
     {{{{4, 'x'}}}, {}},
     {{4, {TD_MERGE_CONFLICT, 0, 'x'}}},
     {},
     23,
     {24, 0},
     {0, 0}},
    {"only_bad_copies",
     {{{{5, 'b'}}}, {{{5, 'b'}}}, {{{5, 'c'}}}},
     {{5, {TD_MERGE_BAD, 0, 'm'}}},
     majority_of_three(),
     23,
     {24, 0, 0},
     {0, 0, 0}},
    {"one_bad_copy_is_taken_as_read",
     {{{{6, 'n'}}}, {{{6, 'b'}}}},
     {{6, {TD_MERGE_BAD, 1, 'b'}}},
     {},
     23,
     {23, 1},
     {1, 0}},
    {"a_sector_no_dump_holds_stays_missing",
     {{{{7, 'n'}}}, {{{7, '-'}}}},
     {{7, {TD_MERGE_MISSING, 0, 'n'}}},
     {},
     23,
     {23, 0},
     {1, 1}},
};

class Merge : public testing::TestWithParam<merge_case> {};

TEST_P(Merge, BestCopySectorBySector) {
    const merge_case &c = GetParam();
    std::vector<std::unique_ptr<td_test::loaded_disk>> loaded;
    std::vector<const td_disk *> dumps;
    for (size_t i = 0; i < c.dumps.size(); ++i) {
        loaded.push_back(td_test::load_disk(td_dump(c.dumps[i], static_cast<int>(i))));
        ASSERT_EQ(loaded.back()->status, TD_OK);
        dumps.push_back(&loaded.back()->disk);
    }
    td_merge merge;
    ASSERT_EQ(td_merge_dumps(dumps.data(), static_cast<uint32_t>(dumps.size()), nullptr, &merge), TD_OK);
    EXPECT_EQ(merge.refusal, TD_MERGE_SAME_DISK);
    ASSERT_EQ(merge.sector_count, static_cast<uint32_t>(positions));
    ASSERT_EQ(merge.disk.sector_count, static_cast<uint32_t>(positions));
    ASSERT_EQ(merge.disk.track_count, static_cast<uint32_t>(tracks));
    uint32_t choices[5] = {};
    for (int pos = 0; pos < positions; ++pos) {
        const td_merge_sector &a = merge.sectors[pos];
        const td_disk_sector &s = merge.disk.sectors[pos];
        expected_sector e = c.expected.count(pos) != 0 ? c.expected.at(pos) : expected_sector{};
        SCOPED_TRACE("sector " + std::to_string(pos));
        EXPECT_EQ(std::make_tuple(a.cylinder, a.head, a.number, a.size_code),
                  std::make_tuple(pos / per_track, 0, pos % per_track + 1, 0));
        EXPECT_EQ(std::make_tuple(s.cylinder, s.head, s.number),
                  std::make_tuple(a.cylinder, a.head, a.number));
        EXPECT_EQ(a.choice, e.choice);
        EXPECT_EQ(a.taken, e.taken);
        ++choices[a.choice];
        EXPECT_EQ(a.good + a.bad + a.no_data + a.absent, c.dumps.size());
        bool error_mark = e.choice == TD_MERGE_CONFLICT || e.choice == TD_MERGE_BAD;
        EXPECT_EQ((s.flags & TD_FLAG_CRC_ERROR) != 0, error_mark);
        if (e.data == 'n') {
            EXPECT_EQ(s.has_data, 0);
            continue;
        }
        bytes data(s.size);
        ASSERT_EQ(td_disk_sector_read(&merge.disk, &s, data.data()), TD_OK);
        bytes want = e.data == 'o'   ? original(pos)
                     : e.data == 'x' ? altered(pos)
                     : e.data == 'm' ? c.majority
                                     : misread(pos, static_cast<int>(e.taken));
        EXPECT_TRUE(data == want);
        // What was taken as good stays good in the merged disk.
        if (!error_mark) {
            EXPECT_EQ(s.crc_ok, 1);
        }
    }
    EXPECT_EQ(std::vector<uint32_t>(merge.choices, merge.choices + 5),
              std::vector<uint32_t>(choices, choices + 5));
    EXPECT_EQ(merge.confirmed, c.confirmed);
    EXPECT_EQ(std::vector<uint32_t>(merge.taken, merge.taken + c.dumps.size()), c.taken);
    EXPECT_EQ(std::vector<uint32_t>(merge.lacking, merge.lacking + c.dumps.size()), c.lacking);
    td_merge_free(&merge);
    td_merge_free(&merge); // safe twice
}

INSTANTIATE_TEST_SUITE_P(Cases, Merge, testing::ValuesIn(merge_cases),
                         [](const testing::TestParamInfo<merge_case> &param) {
                             return std::string(param.param.name);
                         });

// The per-dump states of one sector, as the report gives them.
TEST(MergeAccount, StatesOfEveryCopy) {
    auto a = td_test::load_disk(td_dump({{{3, 'b'}, {4, 'n'}}}, 0));
    auto b = td_test::load_disk(td_dump({{{3, '-'}, {4, 'b'}}}, 1));
    auto c = td_test::load_disk(td_dump({{{4, '-'}}}, 2));
    const td_disk *dumps[] = {&a->disk, &b->disk, &c->disk};
    td_merge merge;
    ASSERT_EQ(td_merge_dumps(dumps, 3, nullptr, &merge), TD_OK);
    auto states = [&](int pos) {
        std::string out;
        for (uint32_t d = 0; d < 3; ++d)
            out += std::string(out.empty() ? "" : ",") + td_copy_state_str(merge.sectors[pos].states[d]);
        return out;
    };
    EXPECT_EQ(states(3), "bad,absent,good");
    EXPECT_EQ(states(4), "no data,bad,absent");
    EXPECT_EQ(states(0), "good,good,good");
    EXPECT_EQ(merge.sectors[0].agreeing, 3u);
    EXPECT_EQ(std::string(td_merge_choice_str(merge.sectors[4].choice)), "bad");
    EXPECT_EQ(merge.sectors[3].taken, 2u);
    td_merge_free(&merge);
}

// Dumps of other disks are refused with the measure that decided, and
// merged all the same when forced.
TEST(MergeRefusal, OtherGeometryOrContent) {
    auto first = td_test::load_disk(td_dump({}, 0));
    auto other_size = td_test::load_disk(td_dump({{}, 0, 1}, 1));
    auto other_data = td_test::load_disk(td_dump({{}, 99, 0}, 1));
    auto few_differ = td_test::load_disk(td_dump({{{1, 'x'}, {2, 'x'}}}, 1));
    auto three_differ = td_test::load_disk(td_dump({{{1, 'x'}, {2, 'x'}, {3, 'x'}}}, 1));

    const td_disk *geometry[] = {&first->disk, &first->disk, &other_size->disk};
    td_merge merge;
    EXPECT_EQ(td_merge_dumps(geometry, 3, nullptr, &merge), TD_ERR_INVALID);
    EXPECT_EQ(merge.refusal, TD_MERGE_OTHER_GEOMETRY);
    EXPECT_EQ(merge.refused_dump, 2u);
    EXPECT_EQ(merge.geometry.sector_size, 128u);
    EXPECT_EQ(merge.other_geometry.sector_size, 256u);
    EXPECT_EQ(merge.disk.sector_count, 0u);
    EXPECT_EQ(merge.sectors, nullptr);

    const td_disk *content[] = {&first->disk, &other_data->disk};
    EXPECT_EQ(td_merge_dumps(content, 2, nullptr, &merge), TD_ERR_INVALID);
    EXPECT_EQ(merge.refusal, TD_MERGE_OTHER_CONTENT);
    EXPECT_EQ(std::make_tuple(merge.refused_dump, merge.compared, merge.differing),
              std::make_tuple(1u, 24u, 24u));

    // Two of 24 differ (a twelfth): one disk; three (an eighth): another.
    const td_disk *two[] = {&first->disk, &few_differ->disk};
    EXPECT_EQ(td_merge_dumps(two, 2, nullptr, &merge), TD_OK);
    EXPECT_EQ(merge.choices[TD_MERGE_CONFLICT], 2u);
    td_merge_free(&merge);
    const td_disk *three[] = {&first->disk, &three_differ->disk};
    EXPECT_EQ(td_merge_dumps(three, 2, nullptr, &merge), TD_ERR_INVALID);
    EXPECT_EQ(std::make_tuple(merge.compared, merge.differing), std::make_tuple(24u, 3u));

    td_merge_options force{1, 0};
    ASSERT_EQ(td_merge_dumps(content, 2, &force, &merge), TD_OK);
    EXPECT_EQ(merge.refusal, TD_MERGE_OTHER_CONTENT);
    EXPECT_EQ(merge.choices[TD_MERGE_CONFLICT], 24u);
    td_merge_free(&merge);

    EXPECT_EQ(td_merge_dumps(content, 0, nullptr, &merge), TD_ERR_INVALID);
    td_merge_options tiny{0, 100};
    EXPECT_EQ(td_merge_dumps(content, 1, &tiny, &merge), TD_ERR_TOO_LARGE);
    EXPECT_EQ(merge.disk.sector_count, 0u);
}

// A TeleDisk dump missing two sectors and an ImageDisk dump of the whole
// disk (the project's own export, read back) make the original.
TEST(MergeFormats, TeleDiskAndImageDiskDumpsOfOneDisk) {
    auto whole = td_test::load_disk(td_dump({}, 0));
    td_test::memory_sink imd;
    td_sink sink = imd.sink();
    ASSERT_EQ(td_write_imd(&whole->disk, 0, &sink, nullptr), TD_OK);
    td_file imd_file{imd.data.data(), static_cast<uint32_t>(imd.data.size())};
    td_disk from_imd;
    ASSERT_EQ(td_disk_load_imd(&imd_file, &from_imd), TD_OK);

    auto partial = td_test::load_disk(td_dump({{{0, '-'}, {13, 'b'}}}, 0));
    const td_disk *dumps[] = {&partial->disk, &from_imd};
    td_merge merge;
    ASSERT_EQ(td_merge_dumps(dumps, 2, nullptr, &merge), TD_OK);
    EXPECT_EQ(merge.taken[0], 22u);
    EXPECT_EQ(merge.taken[1], 2u);
    EXPECT_EQ(merge.choices[TD_MERGE_GOOD], 24u);

    td_geometry g{};
    ASSERT_EQ(td_disk_geometry(&merge.disk, &g), TD_OK);
    td_test::memory_sink merged_raw, whole_raw;
    td_sink merged_sink = merged_raw.sink(), whole_sink = whole_raw.sink();
    ASSERT_EQ(td_write_raw(&merge.disk, &g, 0, &merged_sink, nullptr), TD_OK);
    ASSERT_EQ(td_write_raw(&whole->disk, &g, 0, &whole_sink, nullptr), TD_OK);
    EXPECT_TRUE(merged_raw.data == whole_raw.data);
    // Sector 0 stands where the IMD dump has it: the first track's first.
    EXPECT_EQ(merge.disk.sectors[0].number, 2u);
    EXPECT_EQ(merge.sectors[per_track - 1].number, 1u);
    td_merge_free(&merge);
    td_disk_free(&from_imd);
}

} // namespace
