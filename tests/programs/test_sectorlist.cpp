// sectorlist end to end: the built program on images from the builder.
#include "digest.hpp"
#include "image_builder.hpp"
#include "messages.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::not_valid_line;
using td_test::run;
using td_test::temp_dir;

const std::string sectorlist = SECTORLIST_PATH;

// The seven lines of the builder's default image header.
const std::string header_lines = "Version: 21\n"
                                 "Data rate: 500kbps\n"
                                 "Drive type: [4] 3.5\n"
                                 "Has comment: no\n"
                                 "Stepping: Single-step\n"
                                 "FAT table: Not used\n"
                                 "Sides: 2\n";

// Differs from header_lines in the comment flag alone. The date and comment lines are kept out of
// it because they vary by row and are absent when the comment block is cut short.
const std::string commented_header_lines = "Version: 21\n"
                                           "Data rate: 500kbps\n"
                                           "Drive type: [4] 3.5\n"
                                           "Has comment: yes\n"
                                           "Stepping: Single-step\n"
                                           "FAT table: Not used\n"
                                           "Sides: 2\n";

// One raw sector of size code 0: 128 bytes of data, and a length of 129 because the data header's
// length counts the encoding byte too.
const std::string sector_1_lines = "Track: 0 Side: 0 Sector: 1 Size: 128 bytes Flags: 0\n"
                                   "Len: 129 Enc: 0 (raw sector data)\n";

// A row is a name, an image, the expected output and, for a failure, exit status 1. The builder's
// track takes sector count, cylinder and head, so track(0, 3, 1) prints as Track 3, Side 1,
// Sectors 0. Its sector takes cylinder, head, number, size code, flags, encoding and payload:
// flags 0x85 print as 133, and 4 payload bytes as Len 5.
const td_test::output_case list_cases[] = {
    {"documented_example",
     image_builder()
         .track(2, 0, 0)
         .sector(0, 0, 1, 2, 0, 0, bytes(512, 1))
         .sector(0, 0, 2, 2, 0, 0, bytes(512, 2))
         .end()
         .build(),
     header_lines + "\n"
                    "Track: 0 Side: 0 Sectors: 2\n"
                    "\n"
                    "Track: 0 Side: 0 Sector: 1 Size: 512 bytes Flags: 0\n"
                    "Len: 513 Enc: 0 (raw sector data)\n"
                    "Track: 0 Side: 0 Sector: 2 Size: 512 bytes Flags: 0\n"
                    "Len: 513 Enc: 0 (raw sector data)\n"
                    "\n"},
    {"header_only", image_builder().build(), header_lines + "\n"},
    {"comment_ending_in_nul",
     image_builder()
         .comment(std::string_view("disk 1\0side A\0", 14), {80, 12, 31, 23, 59, 59})
         .track(1, 0, 0)
         .raw_sector(0, 0, 1, 0)
         .end()
         .build(),
     commented_header_lines +
         "Date: 1980-12-31 23:59:59\nComment: disk 1\nside A\n\n"
         "\n"
         "Track: 0 Side: 0 Sectors: 1\n\n" +
         sector_1_lines + "\n"},
    {"empty_comment", image_builder().comment("").build(),
     commented_header_lines + "Date: 1997-3-5 9:4:0\nComment: \n\n"},
    {"track_without_sectors", image_builder().track(0, 3, 1).end().build(),
     header_lines + "\nTrack: 3 Side: 1 Sectors: 0\n\n\n"},
    {"end_header_between_tracks",
     image_builder().track(0, 0, 0).track(255, 1, 1).track(1, 0, 0).raw_sector(0, 0, 1, 0).build(),
     header_lines + "\nTrack: 0 Side: 0 Sectors: 0\n\n\nTrack: 0 Side: 0 Sectors: 1\n\n" + sector_1_lines +
         "\n"},
    {"flags_and_unknown_encoding_still_list_the_data_header",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 24, 0x85, 9, {1, 2, 3, 4}).end().build(),
     header_lines + "\nTrack: 0 Side: 0 Sectors: 1\n\n"
                    "Track: 0 Side: 0 Sector: 1 Size: 0 bytes Flags: 133\n"
                    "Len: 5 Enc: 9 (unknown)\n\n"},

    // Failures: the dump up to the damage, then the not-valid line.
    {"eleven_bytes", bytes(11, 'T'), not_valid_line, 1},
    {"broken_comment",
     [] {
         // The comment's header still announces five characters after the last one is dropped. The
         // expected output ends before the date line, so a comment that is cut short must print
         // nothing of itself.
         auto b = image_builder().comment("hello").build();
         b.pop_back();
         return b;
     }(),
     commented_header_lines + not_valid_line, 1},
    {"lone_255_behind_the_end_header", image_builder().end().append({255}).build(),
     header_lines + "\n" + not_valid_line, 1},
    {"three_bytes_behind_the_last_track",
     image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).append({1, 0, 0}).build(),
     header_lines + "\nTrack: 0 Side: 0 Sectors: 1\n\n" + sector_1_lines + "\n" + not_valid_line, 1},
    {"missing_sector_header", image_builder().track(2, 0, 0).raw_sector(0, 0, 1, 0).build(),
     header_lines + "\nTrack: 0 Side: 0 Sectors: 2\n\n" + sector_1_lines + not_valid_line, 1},
    {"payload_past_the_end",
     image_builder().track(1, 0, 0).sector_hdr(0, 0, 1, 2).data_hdr(513, 0).append({1}).build(),
     header_lines +
         "\nTrack: 0 Side: 0 Sectors: 1\n\n"
         "Track: 0 Side: 0 Sector: 1 Size: 512 bytes Flags: 0\n"
         "Len: 513 Enc: 0 (raw sector data)\n" +
         not_valid_line,
     1},
    {"data_length_0", image_builder().track(1, 0, 0).sector_hdr(0, 0, 1, 2).data_hdr(0, 0).end().build(),
     header_lines +
         "\nTrack: 0 Side: 0 Sectors: 1\n\n"
         "Track: 0 Side: 0 Sector: 1 Size: 512 bytes Flags: 0\n" +
         not_valid_line, // the rejected data header prints nothing
     1},
};

class SectorlistImages : public testing::TestWithParam<td_test::output_case> {};

TEST_P(SectorlistImages, DumpAndStatus) {
    td_test::run_case(sectorlist, GetParam());
}

// The row's name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sectorlist, SectorlistImages, testing::ValuesIn(list_cases),
                         td_test::case_name<td_test::output_case>);

// Every byte of an image is accounted for by the headers the dump shows: the
// image header, 4 bytes per track header, and per sector its two headers and
// a payload one byte shorter than the data header's length.
uint64_t bytes_accounted_for(const std::string &dump, unsigned track_headers) {
    // Callers count the end header among the track headers. One track with one 128-byte sector
    // gives 12 + 4 * 2 = 20 here, and its Len of 129 adds 6 + 3 + 129 - 1 = 137 in the loop, 157
    // in all.
    uint64_t total = 12 + 4 * uint64_t{track_headers};
    const std::string len_line = "\nLen: ";
    // The line feed in the search string ties the match to the start of a line. stoul stops at the
    // blank before Enc, so it can be given the whole rest of the dump.
    for (size_t at = dump.find(len_line); at != std::string::npos; at = dump.find(len_line, at + 1))
        total += 6 + 3 + std::stoul(dump.substr(at + len_line.size())) - 1;
    return total;
}

// Track header lines: the only lines that end in " Sectors: N".
unsigned count_tracks(const std::string &dump) {
    unsigned tracks = 0;
    size_t start = 0;
    // nl is set in the condition and start then moves just past it. Text behind the last line feed
    // is not looked at, so only complete lines count.
    for (size_t nl; (nl = dump.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = dump.substr(start, nl - start);
        // Sector lines begin with Track as well, but say Sector in the singular, which the second
        // search does not match. rfind with position 0 can match only at the very start, which
        // makes it a prefix test.
        if (line.rfind("Track: ", 0) == 0 && line.find(" Sectors: ") != std::string::npos)
            ++tracks;
    }
    return tracks;
}

TEST(Sectorlist, BundledSample) {
    fs::path image = fs::path(SOURCE_DIR) / "examples" / "sample.td0";
    auto r = run({sectorlist, image});
    EXPECT_EQ(r.status, 0);
    unsigned tracks = count_tracks(r.out);
    EXPECT_EQ(tracks, 80u);
    // The comment text runs from behind "Comment: " to the printer's line
    // feed and the dump's empty line before the first track.
    size_t text = r.out.find("Comment: ") + 9;
    // The match sits on the line feed of the empty line and the printer's line feed is right
    // before it, so going back 1 lands on the end of the text.
    size_t comment_len = r.out.find("\nTrack: ") - 1 - text;
    // The end header adds one to the track count, and the 10 bytes are the fixed part of the
    // comment block in front of its text.
    EXPECT_EQ(bytes_accounted_for(r.out, tracks + 1) + 10 + comment_len, fs::file_size(image));
}

TEST(Sectorlist, RealSampleDump) {
    fs::path image = fs::path(SHARED_IMAGES_DIR) / "td215.norm.td0";
    TD_REQUIRE_SAMPLE(image);
    auto r = run({sectorlist, image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string start = "Version: 21\n"
                              "Data rate: 250kbps\n"
                              "Drive type: [1] 5.25\n"
                              "Has comment: no\n"
                              "Stepping: Single-step\n"
                              "FAT table: Not used\n"
                              "Sides: 2\n"
                              "\n"
                              "Track: 0 Side: 0 Sectors: 9\n"
                              "\n";
    EXPECT_EQ(r.out.substr(0, start.size()), start);
    unsigned tracks = count_tracks(r.out);
    EXPECT_EQ(tracks, 82u);
    EXPECT_EQ(bytes_accounted_for(r.out, tracks + 1), fs::file_size(image));
    // Size and digest pin the whole dump, so a wanted change of the output format needs both
    // constants renewed. The checks above come first because they show what differs, which a
    // digest cannot.
    EXPECT_EQ(r.out.size(), 70330u);
    EXPECT_EQ(td_test::fnv1a64(r.out), 0xa4d04ac16cd838abULL);
}

} // namespace
