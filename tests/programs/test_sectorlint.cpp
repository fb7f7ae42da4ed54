// sectorlint end to end: the built program on images from the builder. The
// checker reads headers only, so most sectors here carry a one-byte payload
// whatever their size code.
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

const std::string sectorlint = SECTORLINT_PATH;

// Fields other than the side count keep the builder's defaults. The count matters to the checker
// because it decides when the next track number is expected.
td_test::header_fields sides(uint8_t n) {
    td_test::header_fields h;
    h.sides = n;
    return h;
}

// A track whose sectors carry `numbers` and the track's own track and side.
image_builder &add_track(image_builder &b, uint8_t track, uint8_t side, const std::vector<uint8_t> &numbers,
                         uint8_t size_code = 2) {
    // The sector count in the track header is taken from the list, so header and sectors agree. An
    // empty list gives a track that declares 0 sectors.
    b.track(static_cast<uint8_t>(numbers.size()), track, side);
    for (uint8_t n : numbers)
        b.sector(track, side, n, size_code, 0, 0, {0xE5});
    // Returning the builder lets callers chain end() and build().
    return b;
}

const std::vector<uint8_t> nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// Tracks given as (track, side) pairs, each of nine regular sectors.
bytes tracks(uint8_t image_sides, std::initializer_list<std::pair<uint8_t, uint8_t>> list) {
    // With one side, the expected number becomes track + 1 after each track. With two sides it
    // moves on after a side 1 track. For (0,0), (1,0), (1,1), (2,0) it stays 0 after the first
    // track, so both tracks numbered 1 are reported as "expected 0, actual 1"; after (1,1) it is 2
    // and the last track fits.
    image_builder b(sides(image_sides));
    for (auto [track, side] : list)
        add_track(b, track, side, nine);
    return b.end().build();
}

// Single-sided tracks 0, 1, 2, ... with the given sector counts.
bytes counts(std::initializer_list<uint8_t> list) {
    image_builder b(sides(1));
    uint8_t track = 0;
    for (uint8_t n : list) {
        std::vector<uint8_t> numbers;
        for (uint8_t s = 1; s <= n; ++s)
            numbers.push_back(s);
        // A count of 0 still uses up a track number. For {9, 0, 8} the change from 9 to 0 on track
        // 1 is reported, but the step from 0 to 8 is not, because an empty track gives nothing to
        // compare with.
        add_track(b, track++, 0, numbers);
    }
    return b.end().build();
}

bytes one_track(const std::vector<uint8_t> &numbers) {
    // Track 0 on side 0 is what the checker expects first, so findings can come from the sector
    // numbers alone. The next expected number is the last one plus 1: for 1, 3, 5, 2, 4 the
    // expected numbers are 1, 2, 4, 6, 3, which gives four lines.
    image_builder b(sides(1));
    return add_track(b, 0, 0, numbers).end().build();
}

// A row holds the case name, the image, the exact output and, for the failures, status 1. Rows
// with findings leave the status at its default. Lambdas called on the spot build the images that
// need several steps.
const td_test::output_case lint_cases[] = {
    {"header_only", image_builder().build(), ""},
    {"header_and_comment_only", image_builder().comment(std::string_view("a comment\0", 10)).build(), ""},
    {"regular_single_sided", tracks(1, {{0, 0}, {1, 0}, {2, 0}}), ""},
    {"regular_double_sided", tracks(2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}), ""},
    {"double_sided_missing_first_side_1", tracks(2, {{0, 0}, {1, 0}, {1, 1}, {2, 0}}),
     "Gap in track numbers (expected 0, actual 1)\n"
     "Gap in track numbers (expected 0, actual 1)\n"},
    {"double_sided_side_1_stored_first", tracks(2, {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {2, 1}, {2, 0}}),
     "Gap in track numbers (expected 1, actual 0)\n"
     "Gap in track numbers (expected 2, actual 1)\n"
     "Gap in track numbers (expected 3, actual 2)\n"},
    {"single_sided_gap_follows_the_image", tracks(1, {{0, 0}, {1, 0}, {3, 0}, {4, 0}}),
     "Gap in track numbers (expected 2, actual 3)\n"},
    {"single_sided_side_1_tracks_move_on", tracks(1, {{0, 1}, {1, 1}}), ""},
    {"first_track_numbered_1", tracks(1, {{1, 0}}), "Gap in track numbers (expected 0, actual 1)\n"},
    {"sectors_0_to_8", one_track({0, 1, 2, 3, 4, 5, 6, 7, 8}),
     "Sector 0/0/0 has gap in numbering (expected 1, actual 0)\n"},
    {"interleaved_sectors", one_track({1, 3, 5, 2, 4}),
     "Sector 0/0/3 has gap in numbering (expected 2, actual 3)\n"
     "Sector 0/0/5 has gap in numbering (expected 4, actual 5)\n"
     "Sector 0/0/2 has gap in numbering (expected 6, actual 2)\n"
     "Sector 0/0/4 has gap in numbering (expected 3, actual 4)\n"},
    {"counts_9_10_9", counts({9, 10, 9}),
     "Number of sectors changed on track 1 from 9 to 10\n"
     "Number of sectors changed on track 2 from 10 to 9\n"},
    {"counts_9_0_8", counts({9, 0, 8}), "Number of sectors changed on track 1 from 9 to 0\n"},
    {"size_change_across_empty_track",
     [] {
         // A size code c stands for 128 << c bytes, so codes 2 and 3 mean 512 and 1024. The last
         // sector size is remembered across the empty track, while the sector count is not
         // compared after it.
         image_builder b(sides(1));
         add_track(b, 0, 0, {1, 2}, 2);
         add_track(b, 1, 0, {});
         add_track(b, 2, 0, {1, 2}, 3);
         return b.end().build();
     }(),
     "Number of sectors changed on track 1 from 2 to 0\n"
     "Size of sector changed on sector 2/0/1 from 512 to 1024\n"},
    {"sector_of_size_0_resets_the_comparison",
     [] {
         // Code 24 is expected to count as size 0. The third sector has code 0, which is 128
         // bytes, yet gives no line, because a previous size of 0 is not compared.
         image_builder b(sides(1));
         b.track(3, 0, 0)
             .sector(0, 0, 1, 2, 0, 0, {0})
             .sector(0, 0, 2, 24, 0, 0, {0})
             .sector(0, 0, 3, 0, 0, 0, {0});
         return b.end().build();
     }(),
     "Size of sector changed on sector 0/0/2 from 512 to 0\n"},
    {"size_code_23_is_compared_in_32_bits",
     [] {
         // 128 << 23 is 1073741824 and 128 << 22 is 536870912; a 16-bit size would turn both into
         // 0 and hide the change.
         image_builder b(sides(1));
         b.track(2, 0, 0).sector(0, 0, 1, 23, 0, 0, {0}).sector(0, 0, 2, 22, 0, 0, {0});
         return b.end().build();
     }(),
     "Size of sector changed on sector 0/0/2 from 1073741824 to 536870912\n"},
    {"end_headers_mid_image_change_nothing",
     [] {
         // A sector count of 255 marks an end header. The first one here carries track 9 and side
         // 7, which must not affect the expected track number, and the track behind the two
         // headers is still checked.
         image_builder b(sides(1));
         add_track(b, 0, 0, nine);
         b.track(255, 9, 7).end();
         add_track(b, 2, 0, {1, 2}, 3);
         return b.end().build();
     }(),
     // As if the two end headers were absent: track 2 follows track 0.
     "Gap in track numbers (expected 1, actual 2)\n"
     "Number of sectors changed on track 2 from 9 to 2\n"
     "Size of sector changed on sector 2/0/1 from 512 to 1024\n"},
    {"image_ends_without_end_header",
     [] {
         // The end header is optional for the checker: the data may simply stop after a complete
         // track.
         image_builder b(sides(1));
         return add_track(b, 0, 0, nine).build();
     }(),
     ""},
    {"every_irregularity_in_order",
     [] {
         // This fixes the order of the lines: track gap and sector count first, then for each
         // sector its numbering, track, side, flags and size. Flags are printed in decimal, so
         // 0x22 appears as 34.
         image_builder b(sides(1));
         add_track(b, 0, 0, {1});
         b.track(2, 5, 0).sector(0, 0, 1, 2, 0, 0, {0}).sector(7, 1, 4, 3, 0x22, 0, {0});
         return b.end().build();
     }(),
     "Gap in track numbers (expected 1, actual 5)\n"
     "Number of sectors changed on track 5 from 1 to 2\n"
     "Sector 5/0/1 has custom track number 0\n"
     "Sector 5/0/4 has gap in numbering (expected 2, actual 4)\n"
     "Sector 5/0/4 has custom track number 7\n"
     "Sector 5/0/4 has custom side number 1\n"
     "Sector 5/0/4 has flags 34\n"
     "Size of sector changed on sector 5/0/4 from 512 to 1024\n"},
    {"position_comes_from_the_track_header",
     [] {
         // The track header says track 0, side 1 and the sector says track 3, side 0. The printed
         // position 0/1/1 uses the former, and the sector's own values appear as the custom
         // numbers.
         image_builder b(sides(2));
         b.track(1, 0, 1).sector(3, 0, 1, 2, 0, 0, {0});
         return b.end().build();
     }(),
     "Sector 0/1/1 has custom track number 3\nSector 0/1/1 has custom side number 0\n"},
    {"track_255_expects_256",
     [] {
         // The expected number is wider than the byte it is compared with: 255 + 1 stays 256 and
         // does not wrap to 0, so the following track 0 is a gap.
         image_builder b(sides(1));
         add_track(b, 255, 0, {1});
         add_track(b, 0, 0, {1});
         return b.end().build();
     }(),
     "Gap in track numbers (expected 0, actual 255)\n"
     "Gap in track numbers (expected 256, actual 0)\n"},
    {"sector_255_expects_256", one_track({255, 1}),
     "Sector 0/0/255 has gap in numbering (expected 1, actual 255)\n"
     "Sector 0/0/1 has gap in numbering (expected 256, actual 1)\n"},

    // Failures: the lines before the damage stay, then the not-valid line.
    {"eleven_bytes", bytes(11, 'T'), not_valid_line, 1},
    {"lower_case_signature",
     [] {
         // The header_only case accepts the default header, so the two lower-case letters are the
         // one thing that leads to the refusal here.
         td_test::header_fields h;
         h.signature[0] = 't';
         h.signature[1] = 'd';
         return image_builder(h).build();
     }(),
     not_valid_line, 1},
    {"truncated_comment",
     [] {
         // The image ends one byte before the length that the comment header declares.
         auto b = image_builder().comment("hello").build();
         b.pop_back();
         return b;
     }(),
     not_valid_line, 1},
    {"three_bytes_where_a_track_header_starts",
     [] {
         // A track header takes four bytes and three are left. Sector number 2 is there to cause a
         // finding, which shows that output from before the damage is kept.
         image_builder b(sides(1));
         add_track(b, 0, 0, {2});
         return b.append({1, 0, 0}).build();
     }(),
     "Sector 0/0/2 has gap in numbering (expected 1, actual 2)\n" + not_valid_line, 1},
    {"lone_byte_behind_end_header",
     [] {
         // Reading goes on behind an end header, so a single byte there is an incomplete track
         // header, even with the value 255.
         image_builder b;
         return b.end().append({255}).build();
     }(),
     not_valid_line, 1},
    {"track_checks_before_a_missing_sector_header",
     [] {
         // The track header promises a sector, but three bytes are too few for a sector header.
         // The gap line shows that the track is checked before its sectors are read.
         image_builder b(sides(1));
         return b.track(1, 4, 0).append({4, 0, 1}).build();
     }(),
     "Gap in track numbers (expected 0, actual 4)\n" + not_valid_line, 1},
    {"sector_checks_before_a_missing_data_header",
     [] {
         // Two bytes cannot hold the three-byte data header. The flags line must already be out by
         // then.
         image_builder b(sides(1));
         return b.track(1, 0, 0).sector_hdr(0, 0, 1, 2, 8).append({1, 0}).build();
     }(),
     "Sector 0/0/1 has flags 8\n" + not_valid_line, 1},
    {"payload_past_the_end",
     [] {
         // The data header announces 513 bytes and none follow. The payload is not examined, but
         // it still has to be present.
         image_builder b(sides(1));
         return b.track(1, 0, 0).sector_hdr(0, 0, 1, 2, 1).data_hdr(513, 0).build();
     }(),
     "Sector 0/0/1 has flags 1\n" + not_valid_line, 1},
    {"data_length_0",
     [] {
         // The length includes the encoding byte, so 0 cannot occur in a valid data header. The
         // end header is present, which rules out a cut-off image as the cause.
         image_builder b(sides(1));
         return b.track(1, 0, 0).sector_hdr(0, 0, 1, 2).data_hdr(0, 0).end().build();
     }(),
     not_valid_line, 1},
};

class SectorlintImages : public testing::TestWithParam<td_test::output_case> {};

TEST_P(SectorlintImages, FindingsAndStatus) {
    td_test::run_case(sectorlint, GetParam());
}

// The case names become part of the test names, so they must be unique and use just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sectorlint, SectorlintImages, testing::ValuesIn(lint_cases),
                         td_test::case_name<td_test::output_case>);

TEST(Sectorlint, BundledSampleIsRegular) {
    auto r = run({sectorlint, fs::path(SOURCE_DIR) / "examples" / "sample.td0"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
}

TEST(Sectorlint, RealSampleIsRegular) {
    fs::path image = fs::path(SHARED_IMAGES_DIR) / "td215.norm.td0";
    TD_REQUIRE_SAMPLE(image);
    // Findings go to standard output and do not show in the status, so a regular image needs the
    // empty output checked as well as status 0.
    auto r = run({sectorlint, image});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

} // namespace
