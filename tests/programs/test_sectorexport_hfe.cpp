// sectorexport to HFE end to end: built disks of the common geometries and
// with every sector detail, and the real sample images, each exported to
// HFE and read back twice: by MAME's floptool into a sector format it
// writes (for more than 42 cylinders, which is what it accepts), and by
// the tests' own MFM/FM reader, which also sees what a sector format
// cannot show (order, marks, CRCs, ID-only sectors). Both readings must
// equal sectorexport's raw export of the same disk.
#include "disk_text.hpp"
#include "hfe_decode.hpp"
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "program_case.hpp"
#include "raw_slots.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "shaped_disk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::dd_360k;
using td_test::dd_720k;
using td_test::disk_shape;
using td_test::fill_of;
using td_test::hd_1440k;
using td_test::image_builder;
using td_test::in_ci;
using td_test::make_disk;
using td_test::run;
using td_test::sector;
using td_test::temp_dir;

// The build defines both paths as string macros. An empty floptool path makes check_with_floptool
// skip or fail instead of running anything.
const std::string sectorexport = SECTOREXPORT_PATH;
const std::string floptool = FLOPTOOL_PATH; // empty when mame-tools is missing

constexpr disk_shape fm_8_inch{77, 1, 26, 0, 0x82, 5}; // FM at the 500 kbit/s setting: 250 of FM
constexpr disk_shape dd_16x256{80, 2, 16, 1, 0, 3};

// The track of a decoded file as text: per sector "C/H/R zN" and what it has.
std::string track_text(const td_test::hfe_track &t) {
    // The encoding is written even for a track without sectors, so an unformatted track reads as
    // just "MFM". Tracks whose cells are spread to half the rate read "FM/2".
    std::string out = t.fm ? (t.half_rate ? "FM/2" : "FM") : "MFM";
    for (const auto &s : t.sectors) {
        out += " " + std::to_string(s.cylinder) + "/" + std::to_string(s.head) + "/" +
               std::to_string(s.number) + "z" + std::to_string(s.size_code);
        // No expected text in the table holds "!id", so a bad ID checksum on a listed track fails
        // the comparison.
        if (!s.id_crc_ok)
            out += "!id";
        // A sector without data shows only "-"; the deleted and CRC marks appear only where there
        // is data. Track 3/0 of the details disk shows all three: 3/0/1z2d, 3/0/2z2!crc and
        // 3/0/3z2-.
        if (!s.has_data)
            out += "-";
        else
            out += std::string(s.deleted ? "d" : "") + (s.data_crc_ok ? "" : "!crc");
    }
    return out;
}

// The table fills this by position, so the field order matters. The last three fields have
// defaults and can be left off: no warnings expected, no track compared as text, no extra options.
struct hfe_case {
    const char *name;
    bytes image;
    const char *floptool_format; // what floptool reads it into; null below 43 cylinders
    unsigned kbps, rpm, cylinders, sides;
    std::string err = {}; // sectorexport's warning lines to HFE (@S: the source)
    // Cylinder, head and expected text. Tracks not listed here are still compared through their
    // sector slots, but their order and marks are not.
    std::vector<std::tuple<unsigned, unsigned, std::string>> tracks = {}; // decoded tracks as track_text
    std::vector<std::string> options = {};
};

// A callback given to make_disk returns true when it has dealt with the track itself and false to
// get the regular track of the shape. In each callback the count given to track() equals the
// number of sector records written after it.
const hfe_case hfe_cases[] = {
    {"dd_360k_40_cylinders",
     make_disk(dd_360k),
     nullptr,
     250,
     300,
     40,
     2,
     "",
     {{0, 0, "MFM 0/0/1z2 0/0/2z2 0/0/3z2 0/0/4z2 0/0/5z2 0/0/6z2 0/0/7z2 0/0/8z2 0/0/9z2"}}},
    {"dd_720k", make_disk(dd_720k), "pc", 250, 300, 80, 2},
    {"hd_1440k", make_disk(hd_1440k), "pc", 500, 300, 80, 2},
    {"fm_8_inch_77x26x128",
     make_disk(fm_8_inch),
     "mds2",
     250,
     360,
     77,
     1,
     "",
     {{76, 0,
       "FM 76/0/1z0 76/0/2z0 76/0/3z0 76/0/4z0 76/0/5z0 76/0/6z0 76/0/7z0 76/0/8z0 76/0/9z0 "
       "76/0/10z0 76/0/11z0 76/0/12z0 76/0/13z0 76/0/14z0 76/0/15z0 76/0/16z0 76/0/17z0 76/0/18z0 "
       "76/0/19z0 76/0/20z0 76/0/21z0 76/0/22z0 76/0/23z0 76/0/24z0 76/0/25z0 76/0/26z0"}}},
    {"dd_16x256", make_disk(dd_16x256), "trd", 250, 300, 80, 2},
    {"fm_tracks_at_half_the_cell_rate_of_an_mfm_track", // each FM cell followed by an empty one
     make_disk({77, 2, 26, 0, 2, 5},
               [](image_builder &b, uint8_t c, uint8_t h) {
                   // Side 1 has a single MFM track, at cylinder 0. For the other cylinders true is
                   // returned with nothing written, so they have no track there. That one MFM
                   // track is why 500 kbit/s is expected here, against 250 for the all-FM 8 inch
                   // disk.
                   if (h == 1) {
                       if (c == 0) {
                           b.track(9, 0, 1);
                           for (uint8_t s = 1; s <= 9; ++s)
                               sector(b, 0, 1, s, 2);
                       }
                       return true;
                   }
                   // The high bit of the head byte marks this track as FM; the sector IDs below
                   // still carry plain head 0.
                   b.track(26, c, 0x80);
                   for (uint8_t s = 1; s <= 26; ++s)
                       sector(b, c, 0, s, 0);
                   return true;
               }),
     "mds2",
     500,
     360,
     77,
     2,
     "",
     {{0, 0,
       "FM/2 0/0/1z0 0/0/2z0 0/0/3z0 0/0/4z0 0/0/5z0 0/0/6z0 0/0/7z0 0/0/8z0 0/0/9z0 0/0/10z0 0/0/11z0 "
       "0/0/12z0 0/0/13z0 0/0/14z0 0/0/15z0 0/0/16z0 0/0/17z0 0/0/18z0 0/0/19z0 0/0/20z0 0/0/21z0 "
       "0/0/22z0 0/0/23z0 0/0/24z0 0/0/25z0 0/0/26z0"},
      {0, 1, "MFM 0/1/1z2 0/1/2z2 0/1/3z2 0/1/4z2 0/1/5z2 0/1/6z2 0/1/7z2 0/1/8z2 0/1/9z2"}}},
    {"fm_track_0_on_an_mfm_disk",
     make_disk(dd_720k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   // Only track 0/0 becomes FM. The rest stays regular MFM at 250 kbit/s, so the
                   // FM cells have to be written at half the file's rate and the text starts with
                   // "FM/2".
                   if (c != 0 || h != 0)
                       return false;
                   b.track(10, 0, 0x80);
                   for (uint8_t s = 1; s <= 10; ++s)
                       sector(b, 0, 0, s, 0);
                   return true;
               }),
     nullptr,
     250,
     300,
     80,
     2,
     "", // floptool's pc reader takes its geometry from track 0
     {{0, 0, "FM/2 0/0/1z0 0/0/2z0 0/0/3z0 0/0/4z0 0/0/5z0 0/0/6z0 0/0/7z0 0/0/8z0 0/0/9z0 0/0/10z0"},
      {0, 1, "MFM 0/1/1z2 0/1/2z2 0/1/3z2 0/1/4z2 0/1/5z2 0/1/6z2 0/1/7z2 0/1/8z2 0/1/9z2"}}},
    {"details_one_track_each",
     make_disk(dd_720k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   // Side 0 of cylinders 1 to 9 gets one detail each. Cylinder 0 stays regular,
                   // because floptool's pc reader takes its geometry from there and this disk is
                   // read by floptool too.
                   if (h != 0 || c < 1 || c > 9)
                       return false;
                   static const std::vector<std::vector<uint8_t>> orders = {
                       {1, 3, 5, 7, 9, 2, 4, 6, 8}, // interleaved
                   };
                   switch (c) {
                   case 1:
                       b.track(9, 1, 0);
                       // The decoder must list the sectors in this physical order, while
                       // raw_from_decoded finds them by number and so gives them in ascending
                       // order.
                       for (uint8_t s : orders[0])
                           sector(b, 1, 0, s);
                       break;
                   case 2: // IDs naming cylinder 40 and sector numbers 0x41 on
                       b.track(9, 2, 0);
                       // The last argument becomes the cylinder in the ID, so the text reads
                       // 40/0/1z2 and so on although the track lies at cylinder 2.
                       // raw_from_decoded does not look at the ID's cylinder, so these sectors
                       // still fill their slots.
                       for (uint8_t s = 1; s <= 9; ++s)
                           sector(b, 2, 0, s, 2, 0, 40);
                       break;
                   case 3: // deleted data, a CRC error, an ID without data, an unallocated sector
                       b.track(9, 3, 0);
                       sector(b, 3, 0, 1, 2, TD_FLAG_DELETED);
                       sector(b, 3, 0, 2, 2, TD_FLAG_CRC_ERROR);
                       b.no_data_sector(3, 0, 3, 2, TD_FLAG_NO_DATA);
                       // Unlike the ID-only sector before it, this one is exported with data: the
                       // fill byte under a good CRC. The text therefore shows a plain 3/0/4z2.
                       b.no_data_sector(3, 0, 4, 2, TD_FLAG_SKIPPED);
                       for (uint8_t s = 5; s <= 9; ++s)
                           sector(b, 3, 0, s);
                       break;
                   case 4: // mixed sizes
                       // The sizes are 512, 1024, 256, 128 and 512 bytes (128 shifted left by the
                       // code). Only sectors 1 and 5 have the disk's usual size and can fill a
                       // slot in raw_from_decoded.
                       b.track(5, 4, 0);
                       sector(b, 4, 0, 1, 2);
                       sector(b, 4, 0, 2, 3);
                       sector(b, 4, 0, 3, 1);
                       sector(b, 4, 0, 4, 0);
                       sector(b, 4, 0, 5, 2);
                       break;
                   case 5: // 10 sectors: gap 3 shrinks
                       // A turn at 250 kbit/s and 300 rpm holds 6250 bytes. Ten sectors take 5120
                       // for data alone, which leaves 113 per sector for its ID, marks, checksums
                       // and gaps.
                       b.track(10, 5, 0);
                       for (uint8_t s = 1; s <= 10; ++s)
                           sector(b, 5, 0, s);
                       break;
                   case 6: // 12 sectors: the last two do not fit
                       // Twelve sectors need 6144 of the 6250 bytes for data, leaving under 9
                       // bytes each for everything else. The export keeps 1 to 10 and warns about
                       // 6/0.
                       b.track(12, 6, 0);
                       for (uint8_t s = 1; s <= 12; ++s)
                           sector(b, 6, 0, s);
                       break;
                   case 7: // a second copy of sector 2, the first with a CRC error
                       b.track(10, 7, 0);
                       sector(b, 7, 0, 1);
                       // The 0xEE bytes differ from the regular fill, so MarksCrcsAndFill can tell
                       // which copy was kept. The good copy comes last in the image but must take
                       // this one's place on the track.
                       b.sector(7, 0, 2, 2, TD_FLAG_CRC_ERROR, 0, bytes(512, 0xEE));
                       for (uint8_t s = 3; s <= 9; ++s)
                           sector(b, 7, 0, s);
                       sector(b, 7, 0, 2);
                       break;
                   case 8: // a size code without data
                       b.track(10, 8, 0);
                       for (uint8_t s = 1; s <= 9; ++s)
                           sector(b, 8, 0, s);
                       // Code 8 would mean 32768 bytes, far more than a turn holds, so only the ID
                       // can be written. The text ends in 10z8-.
                       b.no_data_sector(8, 0, 10, 8, 0);
                       break;
                   default: // cylinder 9 left out: unformatted
                       // The check at the top lets only cylinders 1 to 9 through, so only 9 gets
                       // here. A track of no sectors must decode to a bare "MFM" without an index
                       // mark.
                       b.track(0, 9, 0);
                       break;
                   }
                   return true;
               }),
     "pc",
     250,
     300,
     80,
     2,
     "warning: @S: 1 duplicate sector, dropped: 7/0/2\n"
     "warning: @S: 1 track whose sectors do not fit in one turn, sectors past the end dropped: 6/0\n",
     {{1, 0, "MFM 1/0/1z2 1/0/3z2 1/0/5z2 1/0/7z2 1/0/9z2 1/0/2z2 1/0/4z2 1/0/6z2 1/0/8z2"},
      {2, 0, "MFM 40/0/1z2 40/0/2z2 40/0/3z2 40/0/4z2 40/0/5z2 40/0/6z2 40/0/7z2 40/0/8z2 40/0/9z2"},
      {3, 0, "MFM 3/0/1z2d 3/0/2z2!crc 3/0/3z2- 3/0/4z2 3/0/5z2 3/0/6z2 3/0/7z2 3/0/8z2 3/0/9z2"},
      {4, 0, "MFM 4/0/1z2 4/0/2z3 4/0/3z1 4/0/4z0 4/0/5z2"},
      {5, 0, "MFM 5/0/1z2 5/0/2z2 5/0/3z2 5/0/4z2 5/0/5z2 5/0/6z2 5/0/7z2 5/0/8z2 5/0/9z2 5/0/10z2"},
      {6, 0, "MFM 6/0/1z2 6/0/2z2 6/0/3z2 6/0/4z2 6/0/5z2 6/0/6z2 6/0/7z2 6/0/8z2 6/0/9z2 6/0/10z2"},
      {7, 0, "MFM 7/0/1z2 7/0/2z2 7/0/3z2 7/0/4z2 7/0/5z2 7/0/6z2 7/0/7z2 7/0/8z2 7/0/9z2"},
      {8, 0, "MFM 8/0/1z2 8/0/2z2 8/0/3z2 8/0/4z2 8/0/5z2 8/0/6z2 8/0/7z2 8/0/8z2 8/0/9z2 8/0/10z8-"},
      {9, 0, "MFM"}}},
    {"unknown_data_rate_from_the_tracks",
     [] {
         // Only the rate is changed. The 18 sectors of 512 bytes are 9216 bytes a track, too many
         // for the 6250 of a 250 kbit/s turn but within the 12500 at 500, the rate the warning
         // must name.
         disk_shape s = hd_1440k;
         s.data_rate = 3;
         return make_disk(s);
     }(),
     "pc", 500, 300, 80, 2, "warning: @S: unknown data rate, written as 500kbps\n"},
    {"fill_byte_of_unallocated_sectors",
     make_disk(dd_360k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   if (c != 0 || h != 0)
                       return false;
                   // The option goes to the HFE export only, as the raw export is made without it.
                   // The text shows that all nine sectors have data with a good CRC; the 0xF6
                   // bytes themselves are checked in MarksCrcsAndFill.
                   b.track(9, 0, 0);
                   for (uint8_t s = 1; s <= 9; ++s)
                       b.no_data_sector(0, 0, s, 2, TD_FLAG_SKIPPED);
                   return true;
               }),
     nullptr,
     250,
     300,
     40,
     2,
     "",
     {{0, 0, "MFM 0/0/1z2 0/0/2z2 0/0/3z2 0/0/4z2 0/0/5z2 0/0/6z2 0/0/7z2 0/0/8z2 0/0/9z2"}},
     {"--fill=0xF6"}},
};

const hfe_case &case_named(const std::string &name) {
    for (const hfe_case &c : hfe_cases)
        if (name == c.name)
            return c;
    // A renamed case then stops the test with its name in the message, instead of checking some
    // other disk.
    throw std::logic_error("no case " + name);
}

// GoogleTest finds this by argument lookup. Without it a failure would print the parameter as a
// dump of its bytes.
void PrintTo(const hfe_case &c, std::ostream *os) {
    *os << c.name;
}

// A raw image read from the decoded HFE: per slot of `g` the sector of that
// number and size on its track, a copy with a good CRC first; 0x00 where none has data.
std::string raw_from_decoded(const td_test::hfe_image &image, const td_geometry &g) {
    std::string out;
    for (unsigned c = 0; c < g.cylinders; ++c)
        for (unsigned h = 0; h < g.heads; ++h)
            for (unsigned s = 0; s < g.sectors; ++s) {
                // A pointer into `image`, which stays unchanged while it is used.
                const td_test::hfe_sector *found = nullptr;
                // The map is const and a track can be absent, so it is searched with find; an
                // absent track leaves its slots empty.
                auto t = image.tracks.find({c, h});
                if (t != image.tracks.end())
                    for (const auto &sector : t->second.sectors)
                        if (sector.number == g.first_sector + s && sector.size_code == g.size_code &&
                            sector.has_data &&
                            (found == nullptr || (!found->data_crc_ok && sector.data_crc_ok)))
                            found = &sector;
                // Each slot must add exactly one sector's bytes, or all later ones would shift. On
                // a 720K disk, cylinder 1, head 0, third sector is slot (1 * 2 + 0) * 9 + 2 = 20,
                // at byte 10240.
                if (found != nullptr)
                    out.append(found->data.begin(), found->data.end());
                else
                    out.append(g.sector_size, '\0');
            }
    return out;
}

// Reads `hfe` with floptool into `format` and compares it with the raw export.
void check_with_floptool(const fs::path &hfe, const char *format, const std::string &raw, const td_disk &disk,
                         const temp_dir &dir) {
    // In CI a missing floptool is a failure, elsewhere a skip. Both macros return from this
    // function only, so the caller carries on; in the loop over real images the next image is
    // still decoded and compared.
    if (floptool.empty()) {
        if (in_ci())
            FAIL() << "floptool (mame-tools) is missing";
        GTEST_SKIP() << "floptool (mame-tools) is not installed";
    }
    // floptool is not one of the project's programs, so run() is told not to wrap it.
    td_test::run_options not_ours;
    not_ours.wrap = false;
    fs::path back = dir / "floptool.img";
    auto r = run({floptool, "flopconvert", "hfe", format, hfe.string(), back.string()}, not_ours);
    // ASSERT_EQ needs a function returning void. It stops here so that an output file that may not
    // exist is not read.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    td_test::expect_same_slots(td_test::read_file(back), raw, disk, "floptool");
}

// Exports `image` to HFE, where sectorexport must print just `err` (@S:
// the source), and to raw; returns the decoded HFE file and the raw export.
td_test::hfe_image export_and_decode(const bytes &image, const std::vector<std::string> &options,
                                     const std::string &err, const temp_dir &dir, std::string &raw) {
    // Both runs use the same directory and leave disk.HFE and disk.img there; callers go on to use
    // the HFE file by that name.
    td_test::program_case hfe{.name = "to HFE",
                              .program = sectorexport,
                              .args = options,
                              .image = image,
                              .err = err,
                              .target = td_test::target_made(),
                              .target_name = "disk.HFE"}; // the extension in any case
    // The case's options come first, then source and target.
    hfe.args.insert(hfe.args.end(), {"@S", "@T"});
    td_test::run_case(hfe, dir);
    // Quiet, since the losses were already checked in the HFE run and no error text is expected
    // from this one.
    td_test::run_case({.name = "to raw",
                       .program = sectorexport,
                       .args = {"--quiet", "@S", "@T"},
                       .image = image,
                       .target = td_test::target_made(),
                       .target_name = "disk.img"},
                      dir);
    raw = td_test::read_file(dir / "disk.img");
    std::string file = td_test::read_file(dir / "disk.HFE");
    // Decoding trouble is reported in the result's error field, which callers must check before
    // they use the tracks.
    return td_test::decode_hfe(bytes(file.begin(), file.end()));
}

class SectorexportHfe : public testing::TestWithParam<hfe_case> {};

TEST_P(SectorexportHfe, ReadBackEqualsTheRawExport) {
    const hfe_case &c = GetParam();
    temp_dir dir;
    std::string raw;
    td_test::hfe_image decoded = export_and_decode(c.image, c.options, c.err, dir, raw);
    ASSERT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.kbps, c.kbps);
    EXPECT_EQ(decoded.rpm, c.rpm);
    EXPECT_EQ(decoded.cylinders, c.cylinders);
    EXPECT_EQ(decoded.sides, c.sides);
    // One turn is 60000 / rpm milliseconds of kbps bits, each bit takes two cells, and eight cells
    // make a byte, which gives the factor 15000. At 250 kbit/s and 300 rpm that is 12500 bytes; at
    // 500 and 360 it is 20833, rounded down.
    EXPECT_EQ(decoded.side_bytes, c.kbps * 15000 / c.rpm);

    auto loaded = td_test::load_disk(c.image);
    uint64_t size = 0;
    // The size the library computes from the disk alone must match the file the program wrote.
    ASSERT_EQ(td_hfe_size(&loaded->disk, &size), TD_OK);
    EXPECT_EQ(fs::file_size(dir / "disk.HFE"), size);
    // Indexing the map adds an empty track where none was decoded. That does not disturb
    // raw_from_decoded below, which treats empty and absent tracks alike.
    for (const auto &[cylinder, head, text] : c.tracks)
        EXPECT_EQ(track_text(decoded.tracks[{cylinder, head}]), text) << cylinder << "/" << head;
    td_geometry g{};
    ASSERT_EQ(td_disk_geometry(&loaded->disk, &g), TD_OK);
    td_test::expect_same_slots(raw_from_decoded(decoded, g), raw, loaded->disk, "decoder");
    // Comes last because it can skip the test, and by then the decoder's checks have run.
    if (c.floptool_format != nullptr)
        check_with_floptool(dir / "disk.HFE", c.floptool_format, raw, loaded->disk, dir);
}

// GoogleTest accepts only letters, digits and underscores here and wants each name once, so the
// names in the table must keep to that.
std::string case_name(const testing::TestParamInfo<hfe_case> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Disks, SectorexportHfe, testing::ValuesIn(hfe_cases), case_name);

// What the decoder shows of the details a sector format loses.
TEST(SectorexportHfeDetails, MarksCrcsAndFill) {
    temp_dir dir;
    const hfe_case &details = case_named("details_one_track_each");
    std::string raw;
    td_test::hfe_image decoded = export_and_decode(details.image, {"--fill=0xF6"}, details.err, dir, raw);
    ASSERT_EQ(decoded.error, "");
    // Indexes are places on the track, counted from 0: [1] is sector 2 and [3] is sector 4. This
    // reference and track7 point into `decoded`, so neither can be used once it is assigned again
    // below.
    const auto &track3 = decoded.tracks[{3, 0}].sectors;
    ASSERT_EQ(track3.size(), 9u);
    EXPECT_EQ(track3[1].data, bytes(512, fill_of(3, 0, 2))) << "CRC error: the data as read";
    EXPECT_EQ(track3[3].data, bytes(512, 0xF6)) << "unallocated: the fill byte with a good CRC";
    EXPECT_TRUE(track3[3].data_crc_ok);
    const auto &track7 = decoded.tracks[{7, 0}].sectors;
    ASSERT_EQ(track7.size(), 9u);
    EXPECT_EQ(track7[1].data, bytes(512, fill_of(7, 0, 2)))
        << "the good copy of sector 2, at the first place";
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_TRUE((decoded.tracks[{1, 0}].index_mark));
    EXPECT_FALSE((decoded.tracks[{9, 0}].index_mark)) << "unformatted";
    // The FM track 0 of an MFM disk is named in the track-0 fields.
    const hfe_case &fm_track_0 = case_named("fm_track_0_on_an_mfm_disk");
    // Reuses the directory, so the details disk's files are replaced.
    decoded = export_and_decode(fm_track_0.image, {}, fm_track_0.err, dir, raw);
    EXPECT_EQ(decoded.encoding, 0u);
    // The first two bytes, for side 0, differ from the last two, for side 1, whose track 0 is
    // ordinary MFM.
    EXPECT_EQ(bytes(decoded.track0_alternate, decoded.track0_alternate + 4), (bytes{0x00, 0x02, 0xFF, 0xFF}));
}

TEST(SectorexportHfeDetails, StrictRefusesALossAndFormatOptionPicksHfe) {
    // The same disk exports with mere warnings otherwise. With --strict the dropped sectors must
    // end the run with status 1 and leave no target file.
    td_test::run_case({.name = "strict",
                       .program = sectorexport,
                       .args = {"--strict", "--quiet", "@S", "@T"},
                       .image = case_named("details_one_track_each").image,
                       .err = "error: `@S' cannot be exported without loss\n",
                       .status = 1,
                       .target = td_test::no_target(),
                       .target_name = "x.hfe"});
    // The target is named .img, which gives a raw image elsewhere in these tests, so an HFE
    // signature in it proves that the option outranks the extension.
    td_test::run_case({.name = "format_option",
                       .program = sectorexport,
                       .args = {"--format=hfe", "@S", "@T"},
                       .image = case_named("dd_720k").image,
                       .target = td_test::target_made([](const std::string &content, const fs::path &) {
                           EXPECT_EQ(content.substr(0, 8), "HXCPICFE");
                       }),
                       .target_name = "disk.img"});
}

TEST(SectorexportHfeRealImages, ReadBackEqualsTheRawExport) {
    const fs::path images = SHARED_IMAGES_DIR;
    TD_REQUIRE_SAMPLE(images);
    std::vector<fs::path> samples = {fs::path(SOURCE_DIR) / "examples" / "sample.td0"};
    for (const auto &e : fs::directory_iterator(images))
        if (e.path().extension() == ".td0")
            samples.push_back(e.path());
    // The example is always in the list, so more than one entry means that the shared directory
    // gave at least one image.
    ASSERT_GT(samples.size(), 1u);
    for (const fs::path &image : samples) {
        SCOPED_TRACE(image.string());
        temp_dir dir;
        std::string text = td_test::read_file(image);
        std::string raw;
        // The empty error text means that no real image may cause a warning.
        td_test::hfe_image decoded = export_and_decode(bytes(text.begin(), text.end()), {}, "", dir, raw);
        ASSERT_EQ(decoded.error, "");
        auto loaded = td_test::load_disk(bytes(text.begin(), text.end()));
        td_geometry g{};
        ASSERT_EQ(td_disk_geometry(&loaded->disk, &g), TD_OK);
        td_test::expect_same_slots(raw_from_decoded(decoded, g), raw, loaded->disk, "decoder");
        // floptool is used only above 42 cylinders and for PC geometries, as "pc" is the format it
        // is asked to write. Other images rest on the decoder's comparison above.
        if (decoded.cylinders > 42 && td_test::is_pc_geometry(g))
            check_with_floptool(dir / "disk.HFE", "pc", raw, loaded->disk, dir);
    }
}

} // namespace
