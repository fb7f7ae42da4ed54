// td_disk_load_imd: ImageDisk files read into the disk model, record type
// by record type; the header line's date and the comment; what damage
// keeps; the size limit; every cut of a file; and the project's own IMD
// exports of the real images, read back to the TeleDisk model they came from.
#include "disk_text.hpp"
#include "imd_file.hpp"
#include "memory_sink.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using td_test::compressed;
using td_test::describe_tracks;
using td_test::imd_file;
using td_test::imd_sector;
using td_test::imd_track;
using td_test::unavailable;

// Nineteen characters: with the ten of "IMD 1.18: " and the line's CR LF they make the 31 bytes
// that text_part counts. A date of another length would shift the damage offsets the cases expect.
const std::string date = "05/04/1997 09:04:00";

// Builds a record that stores its data in full, which the odd types do; `size` has to agree with
// the size code of the track it is put in, 128 being code 0 and 256 code 1.
imd_sector full(uint8_t type, uint8_t byte, size_t size = 128) {
    return {type, bytes(size, byte)};
}

// An IMD disk read from a copy of `file` held in a block of its exact size,
// released right after the load: the disk must own what it read.
struct read_imd {
    td_status status;
    td_disk disk{};
    explicit read_imd(const bytes &file, uint32_t max_size = TD_DEFAULT_MAX_SIZE) {
        // An empty file still gets a block of one byte, so the loader is handed a real pointer
        // with size 0. For other files the block ends exactly at the last byte, where a sanitizer
        // can catch a read beyond it.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[file.empty() ? 1 : file.size()]);
        // The data() of an empty vector may be null, which memcpy does not accept even for a
        // length of 0.
        if (!file.empty())
            std::memcpy(copy.get(), file.data(), file.size());
        td_file f{copy.get(), static_cast<uint32_t>(file.size())};
        status = td_disk_load_imd_limited(&f, max_size, &disk);
        copy.reset();
    }
    // Runs after refused loads too, where the disk was zeroed before the call. Keep a read_imd
    // where it was constructed: a copy would pass the same disk to td_disk_free a second time.
    ~read_imd() { td_disk_free(&disk); }
};

struct imd_case {
    const char *name;
    bytes file;
    td_status status;
    // What describe_tracks must print. After the sector's ID come the size code (z), the flags in
    // hex (f: 02 CRC error, 04 deleted, 20 no data) and the encoding (e: 0 for full records, 1 for
    // compressed ones), then the size and the data as runs.
    std::string tracks;
    // Compared only when `status` is not TD_OK. It is the start of the track or sector record that
    // could not be read, not the byte at which reading failed.
    uint32_t damage_offset = 0;
};

// The header line and its 0x1A terminator: 31 + 1 bytes.
constexpr uint32_t text_part = 32;

// A track lists mode, cylinder, head, size code, sector numbers and records, then optional
// cylinder and head maps; without maps the sector IDs take the track's own cylinder and head. The
// first case numbers its sectors 2, 1, 3 and so on to show that the model keeps the file's order
// and does not sort.
const imd_case imd_cases[] = {
    {"every_record_type",
     imd_file(date, "",
              {{3,
                0,
                0,
                0,
                {2, 1, 3, 4, 5, 6, 7, 8, 9},
                {full(1, 0x11), compressed(0xE5), unavailable(), full(3, 0x33), compressed(0x44, 4),
                 full(5, 0x55), compressed(0x66, 6), full(7, 0x77), compressed(0x88, 8)}}}),
     TD_OK,
     "track 0/0 MFM r2\n"
     "  0/0/2 z0 f00 e0 128 ok: 11*128\n"
     "  0/0/1 z0 f00 e1 128 ok: e5*128\n"
     "  0/0/3 z0 f20 none\n"
     "  0/0/4 z0 f04 e0 128 ok: 33*128\n"
     "  0/0/5 z0 f04 e1 128 ok: 44*128\n"
     "  0/0/6 z0 f02 e0 128 ok: 55*128\n"
     "  0/0/7 z0 f02 e1 128 ok: 66*128\n"
     "  0/0/8 z0 f06 e0 128 ok: 77*128\n"
     "  0/0/9 z0 f06 e1 128 ok: 88*128\n"},
    {"modes_heads_and_id_maps",
     imd_file(date, "",
              {{0, 2, 1, 1, {1}, {full(1, 0xA1, 256)}},
               {4, 3, 0, 2, {1, 2}, {compressed(0), compressed(1)}, {3, 9}, {0, 1}},
               {2, 4, 0, 0, {}, {}}}),
     TD_OK,
     // The image's rate is the first track's (mode 0: FM 500 kbps).
     "track 2/1 FM r2\n"
     "  2/1/1 z1 f00 e0 256 ok: a1*256\n"
     "track 3/0 MFM r2\n"
     "  3/0/1 z2 f00 e1 512 ok: 00*512\n"
     "  9/1/2 z2 f00 e1 512 ok: 01*512\n"
     "track 4/0 FM r2\n"},
    {"size_table",
     [] {
         bytes f = imd_file(date, "", {});
         // Written out by hand: five header bytes with size code 0xFF, the numbers 1 and 2, then a
         // little-endian size for each sector, 0x0080 = 128 and 0x0400 = 1024. A compressed record
         // of 0xAA follows, and the last 1 opens a full record whose 1024 bytes are appended next.
         bytes track = {5, 0, 0, 2, 0xFF, 1, 2, 0x80, 0, 0x00, 0x04, 2, 0xAA, 1};
         track.insert(track.end(), 1024, 0xBB);
         f.insert(f.end(), track.begin(), track.end());
         return f;
     }(),
     TD_OK,
     "track 0/0 MFM r0\n"
     "  0/0/1 z0 f00 e1 128 ok: aa*128\n"
     "  0/0/2 z3 f00 e0 1024 ok: bb*1024\n"},
    {"cut_inside_a_data_record_keeps_the_sectors_before",
     [] {
         bytes f = imd_file(date, "", {{5, 0, 0, 0, {1, 2}, {full(1, 0x11), full(1, 0x22)}}});
         // Leaves the second record with 128 of its 129 bytes. The damage offset is where that
         // record begins: 32 + 5 header bytes + 2 numbers + the first record's 129 = 168.
         f.resize(f.size() - 1);
         return f;
     }(),
     TD_ERR_INVALID,
     "track 0/0 MFM r0\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n",
     text_part + 5 + 2 + 129},
    {"type_9_is_damage",
     imd_file(date, "",
              {{5, 0, 0, 0, {1}, {full(1, 0x11)}}, {5, 1, 0, 0, {1, 2}, {compressed(0x22), {9, {}}}}}),
     TD_ERR_INVALID,
     "track 0/0 MFM r0\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"
     "track 1/0 MFM r0\n"
     "  1/0/1 z0 f00 e1 128 ok: 22*128\n",
     text_part + 135 + 5 + 2 + 2},
    {"mode_6_is_damage",
     imd_file(date, "", {{5, 0, 0, 0, {1}, {full(1, 0x11)}}, {6, 1, 0, 0, {1}, {compressed(0)}}}),
     TD_ERR_INVALID,
     "track 0/0 MFM r0\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n",
     text_part + 135},
    {"head_byte_with_other_bits_is_damage", imd_file(date, "", {{5, 0, 2, 0, {1}, {compressed(0)}}}),
     TD_ERR_INVALID, "", text_part},
    {"size_code_7_is_damage", imd_file(date, "", {{5, 0, 0, 7, {1}, {compressed(0)}}}), TD_ERR_INVALID, "",
     text_part},
    {"size_table_entry_of_no_size_is_damage",
     [] {
         bytes f = imd_file(date, "", {});
         // The size entry 0x00, 0x03 is 0x0300 = 768, which is not 128 doubled any number of times
         // and so has no size code. The whole track is dropped, with the offset at its header.
         bytes track = {5, 0, 0, 1, 0xFF, 1, 0x00, 0x03, 2, 0};
         f.insert(f.end(), track.begin(), track.end());
         return f;
     }(),
     TD_ERR_INVALID, "", text_part},
    {"a_track_of_255_sectors_is_damage",
     [] {
         // A count of 255 still fits the header's single byte, and the numbers 0 to 254 are all
         // different, so the count is the only unusual thing about this track.
         imd_track t{5, 0, 0, 0, {}, {}};
         for (unsigned i = 0; i < 255; ++i) {
             t.numbers.push_back(static_cast<uint8_t>(i));
             t.sectors.push_back(compressed(0));
         }
         return imd_file(date, "", {t});
     }(),
     TD_ERR_INVALID, "", text_part},
    {"stray_bytes_after_the_last_record",
     [] {
         bytes f = imd_file(date, "", {{5, 0, 0, 0, {1}, {compressed(0x11)}}});
         // Two bytes cannot fill a five-byte track header. The damage starts right after the good
         // track, which takes 5 + 1 + 2 = 8 bytes.
         f.insert(f.end(), {5, 1});
         return f;
     }(),
     TD_ERR_INVALID,
     "track 0/0 MFM r0\n"
     "  0/0/1 z0 f00 e1 128 ok: 11*128\n",
     text_part + 8},
};

class ImdRead : public testing::TestWithParam<imd_case> {};

TEST_P(ImdRead, Model) {
    const imd_case &c = GetParam();
    read_imd r(c.file);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.disk.imd, 1);
    EXPECT_EQ(describe_tracks(r.disk), c.tracks);
    // Each failing case in the table has a readable header, so it must be marked as damaged; a
    // file refused outright leaves the mark at 0, as ImdReadRefused checks.
    EXPECT_EQ(r.disk.damaged, c.status == TD_OK ? 0 : 1);
    if (c.status != TD_OK) {
        EXPECT_EQ(r.disk.damage_offset, c.damage_offset);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ImdRead, testing::ValuesIn(imd_cases),
                         [](const testing::TestParamInfo<imd_case> &param) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and use only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

// What is no ImageDisk file is refused whole, with nothing loaded.
TEST(ImdReadRefused, NoSignatureOrNoTerminator) {
    const std::string texts[] = {"", "IMD", "IMD1.18: x\r\n\x1a", "imd 1.18: x\r\n\x1a",
                                 "IMD 1.18: no end\r\n"};
    for (const std::string &t : texts) {
        read_imd r(bytes(t.begin(), t.end()));
        EXPECT_EQ(r.status, TD_ERR_INVALID) << t;
        EXPECT_EQ(r.disk.damaged, 0) << t;
        EXPECT_EQ(r.disk.track_count, 0u) << t;
    }
    // td_file holds a non-const pointer, hence the cast; the check may only read, since writing to
    // a string literal is undefined.
    td_file f{reinterpret_cast<uint8_t *>(const_cast<char *>("IMD ")), 4};
    EXPECT_EQ(td_file_is_imd(&f), 1);
    // The fourth byte is still there in memory, so this shows that the check goes by the size and
    // not by what lies behind it.
    f.size = 3;
    EXPECT_EQ(td_file_is_imd(&f), 0);
}

// The header line's date (zero-padded or blank-padded) and the comment
// become the comment header, and the IMD writer gives them back as read.
TEST(ImdReadComment, DateAndTextSurviveTheWayBack) {
    struct comment_case {
        std::string line, comment;
        // Whether the header line holds a usable date. Month 31/13 does not count as one, and
        // without comment text such a disk has no comment header at all.
        bool dated;
        std::string text; // the comment header's
        std::string written_line, written_comment;
    };
    // In the model a NUL stands between lines and the last line end is dropped, so the first text
    // is 10 + 1 + 11 = 22 bytes; the explicit length is needed because a plain C string would stop
    // at the NUL. A lone LF ends a line as well, but is written back as CR LF.
    const comment_case cases[] = {
        {"IMD 1.18: 05/04/1997 09:04:00", "first line\r\nsecond line\r\n", true,
         std::string("first line\0second line", 22), "IMD 1.18: 05/04/1997 09:04:00",
         "first line\r\nsecond line\r\n"},
        {"IMD 1.18:  7/03/2001  9:05:00", "", true, "", "IMD 1.18: 07/03/2001 09:05:00", ""},
        {"IMD 1.18", "no date\n", false, "no date", "IMD 1.18: 01/01/1970 00:01:40", "no date\r\n"},
        {"IMD 1.18: 31/13/2001 00:00:00", "", false, "", "IMD 1.18: 01/01/1970 00:01:40", ""},
    };
    for (const comment_case &c : cases) {
        std::string text = c.line + "\r\n" + c.comment + "\x1a";
        bytes file(text.begin(), text.end());
        // One 128-byte sector of 0x42 as a compressed record, the form in which the writer gives
        // it back, so the track can be compared byte for byte below.
        bytes track = {5, 0, 0, 1, 0, 1, 2, 0x42};
        file.insert(file.end(), track.begin(), track.end());
        read_imd r(file);
        ASSERT_EQ(r.status, TD_OK) << c.line;
        ASSERT_EQ(r.disk.has_comment, c.dated || !c.text.empty() ? 1 : 0) << c.line;
        if (r.disk.has_comment != 0) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.disk.comment.text), r.disk.comment.len),
                      c.text)
                << c.line;
        }
        td_test::memory_sink out;
        td_sink sink = out.sink();
        // The 100 is the time used for a disk without a date, in seconds from 1970: 100 s is the
        // 00:01:40 expected in the undated cases.
        ASSERT_EQ(td_write_imd(&r.disk, 100, &sink, nullptr), TD_OK);
        std::string written(out.data.begin(), out.data.end());
        EXPECT_EQ(written.substr(0, written.find('\x1a')), c.written_line + "\r\n" + c.written_comment)
            << c.line;
        EXPECT_EQ(written.substr(written.find('\x1a') + 1), std::string(track.begin(), track.end()))
            << c.line;
    }
}

// The model's image is bounded before it is made: 13 bytes for each
// 2-byte compressed record.
TEST(ImdReadLimit, ImagePastTheLimitIsRefused) {
    imd_track t{5, 0, 0, 0, {}, {}};
    for (unsigned i = 0; i < 200; ++i) {
        t.numbers.push_back(static_cast<uint8_t>(i));
        t.sectors.push_back(compressed(0));
    }
    bytes file = imd_file(date, "", {t, t, t});
    read_imd whole(file);
    ASSERT_EQ(whole.status, TD_OK);
    EXPECT_EQ(whole.disk.sector_count, 600u);
    // The file has 32 + 3 * (5 + 200 + 400) = 1847 bytes, four times which is 7388, while 600
    // sectors of 13 bytes already make 7800. This proves that a small file can ask for a much
    // larger image.
    EXPECT_GT(whole.disk.image_size, 4 * file.size());
    // One byte too few must refuse the load and leave no tracks, while the exact size passes: the
    // limit is inclusive.
    read_imd limited(file, whole.disk.image_size - 1);
    EXPECT_EQ(limited.status, TD_ERR_TOO_LARGE);
    EXPECT_EQ(limited.disk.track_count, 0u);
    read_imd exact(file, whole.disk.image_size);
    EXPECT_EQ(exact.status, TD_OK);
}

// Every cut of a file reads as far as it goes: the tracks before the cut,
// never a byte past it (the sanitizer build), damage unless the cut falls
// between two track records.
TEST(ImdReadCuts, EveryCutIsDamageOrWhole) {
    bytes file = imd_file(date, "a comment\r\n",
                          {{5, 0, 0, 0, {1, 2}, {full(1, 0x11), compressed(0x22)}},
                           {5, 1, 1, 0xFF, {1}, {full(5, 0x33)}, {1}, {1}}});
    // The second track's size table: one 128-byte sector.
    size_t second = file.size() - (1 + 128) - 3 - 5;
    file.insert(file.begin() + static_cast<long>(second + 5 + 3), {0x80, 0x00});
    read_imd whole(file);
    ASSERT_EQ(whole.status, TD_OK);
    ASSERT_EQ(whole.disk.sector_count, 3u);
    // Taken after the insertion, so the second track counts 129 + 10 bytes, its two table bytes
    // included. With the 11-byte comment the text ends at 43, and the second track starts at 43 +
    // 138 = 181.
    const size_t text_end = file.size() - (129 + 10) - (5 + 2 + 129 + 2);
    for (size_t len = 0; len < file.size(); ++len) {
        read_imd cut(bytes(file.begin(), file.begin() + static_cast<long>(len)));
        // Up to here the 0x1A is missing, so the file is refused and not marked damaged. At
        // text_end the text stands alone, a whole file with no tracks.
        if (len <= text_end - 1) {
            EXPECT_EQ(cut.status, TD_ERR_INVALID) << len;
            EXPECT_EQ(cut.disk.damaged, 0) << len;
        } else if (len == text_end || len == second) {
            EXPECT_EQ(cut.status, TD_OK) << len;
        } else {
            EXPECT_EQ(cut.status, TD_ERR_INVALID) << len;
            EXPECT_EQ(cut.disk.damaged, 1) << len;
            EXPECT_LE(cut.disk.sector_count, 3u) << len;
        }
    }
}

// The project's own IMD export of each real image, read back: the same
// IMD again when written anew, the same raw disk, and each kept sector
// the TeleDisk model's, with its data, IDs, size and marks.
class ImdReadBack : public testing::TestWithParam<const char *> {};

TEST_P(ImdReadBack, OwnExportReadsBackToTheModel) {
    const std::filesystem::path path = std::filesystem::path(SHARED_IMAGES_DIR) / GetParam();
    TD_REQUIRE_SAMPLE(path);
    td_file image{};
    ASSERT_EQ(td_file_load(path.c_str(), &image), TD_OK);
    td_disk source{};
    td_status loaded = td_disk_load(&image, &source);
    // A damaged image still serves as a source, as long as the loader kept a part of it and said
    // so.
    ASSERT_TRUE(loaded == TD_OK || source.damaged != 0);

    td_test::memory_sink first;
    td_sink first_sink = first.sink();
    ASSERT_EQ(td_write_imd(&source, 0, &first_sink, nullptr), TD_OK);
    read_imd back(first.data);
    ASSERT_EQ(back.status, TD_OK);

    td_test::memory_sink second;
    td_sink second_sink = second.sink();
    ASSERT_EQ(td_write_imd(&back.disk, 0, &second_sink, nullptr), TD_OK);
    EXPECT_TRUE(first.data == second.data);

    td_geometry g{}, g_back{};
    ASSERT_EQ(td_disk_geometry(&source, &g), TD_OK);
    ASSERT_EQ(td_disk_geometry(&back.disk, &g_back), TD_OK);
    EXPECT_EQ(std::make_tuple(g.cylinders, g.heads, g.sectors, g.first_sector, g.size_code),
              std::make_tuple(g_back.cylinders, g_back.heads, g_back.sectors, g_back.first_sector,
                              g_back.size_code));

    // Counts the sectors really compared, so that the test cannot pass because the loops found
    // nothing to check.
    uint32_t compared = 0;
    for (uint32_t t = 0; t < back.disk.track_count; ++t) {
        const td_disk_track &track = back.disk.tracks[t];
        const td_disk_track *from = td_disk_find_track(&source, track.cylinder, track.head);
        ASSERT_NE(from, nullptr);
        EXPECT_EQ(track.fm, from->fm);
        EXPECT_EQ(track.data_rate, from->data_rate);
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = back.disk.sectors[track.first + i];
            const td_disk_sector *was = td_disk_find_sector(&source, track.cylinder, track.head, s.number);
            // The export may list a sector number that the source does not have, but then only as
            // one without data; there is nothing to compare it with.
            if (was == nullptr) {
                EXPECT_EQ(s.has_data, 0);
                continue;
            }
            // Only these two flags can survive the trip: the eight data record types are the
            // combinations of compressed, deleted and data error, with no room for other marks.
            EXPECT_EQ(std::make_tuple(s.cylinder, s.head, s.size_code,
                                      s.flags & (TD_FLAG_CRC_ERROR | TD_FLAG_DELETED)),
                      std::make_tuple(was->cylinder, was->head, was->size_code,
                                      was->flags & (TD_FLAG_CRC_ERROR | TD_FLAG_DELETED)))
                << track.cylinder << "/" << track.head << "/" << unsigned{s.number};
            bytes ours(s.size), theirs(was->size);
            ASSERT_EQ(td_disk_sector_read(&back.disk, &s, ours.data()), TD_OK);
            ASSERT_EQ(td_disk_sector_read(&source, was, theirs.data()), TD_OK);
            EXPECT_TRUE(ours == theirs) << track.cylinder << "/" << track.head << "/" << unsigned{s.number};
            ++compared;
        }
    }
    EXPECT_GT(compared, 0u);

    td_test::memory_sink raw, raw_back;
    td_sink raw_sink = raw.sink(), raw_back_sink = raw_back.sink();
    ASSERT_EQ(td_write_raw(&source, &g, 0, &raw_sink, nullptr), TD_OK);
    // Uses the source's geometry for both disks, so that any difference lies in the sectors and
    // not in the layout.
    ASSERT_EQ(td_write_raw(&back.disk, &g, 0, &raw_back_sink, nullptr), TD_OK);
    EXPECT_TRUE(raw.data == raw_back.data);
    td_disk_free(&source);
    td_file_free(&image);
}

INSTANTIATE_TEST_SUITE_P(Samples, ImdReadBack,
                         testing::Values("dmv-580sys.td0", "hp85-ss80.td0", "sector-test-360k.td0",
                                         "td105.adv.td0", "td105.norm.td0", "td215.adv.td0",
                                         "td215.norm.td0"),
                         [](const testing::TestParamInfo<const char *> &param) {
                             // Test names allow no dots or dashes: "td105.adv.td0" becomes
                             // "td105_adv_td0". Two samples must not differ in those characters
                             // alone, or their names would collide.
                             std::string name = param.param;
                             for (char &ch : name)
                                 if (ch == '.' || ch == '-')
                                     ch = '_';
                             return name;
                         });

} // namespace
