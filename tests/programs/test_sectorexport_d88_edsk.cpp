// sectorexport to D88 and EDSK end to end: a table of built disks (the
// common geometries, FM and 8-inch tracks, a one-sided disk, interleaved
// IDs, every sector detail) and the real sample images, each exported to
// both formats and read back twice: by the tests' own reader of the two
// formats, which sees every sector as the file holds it (order, ID fields,
// marks, status), compared with the disk model; and by MAME's floptool
// into a sector format it writes, compared with sectorexport's raw export
// of the same disk where the geometry is one that format takes.
#include "disk_text.hpp"
#include "format/facts.h"
#include "image_builder.hpp"
#include "program_case.hpp"
#include "raw_slots.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "sector_image_decode.hpp"
#include "shaped_disk.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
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

const std::string sectorexport = SECTOREXPORT_PATH;
const std::string floptool = FLOPTOOL_PATH; // empty when mame-tools is missing

constexpr disk_shape fm_8_inch{77, 1, 26, 0, 0x82, 5}; // FM at the 500 kbit/s setting
constexpr disk_shape one_sided_80{80, 1, 9, 2, 0, 3};

// A track of a decoded file as text: "FM" or "MFM", then per sector
// "C/H/R zN" and what it has: "d" deleted, "!crc" a data error, "-" no
// data field, "=XX" data of one byte value where it is not the sector's own.
std::string track_text(const td_test::image_track &t) {
    std::string out = t.sectors.empty() ? "" : (t.sectors[0].fm ? "FM" : "MFM");
    for (const auto &s : t.sectors) {
        out += " " + std::to_string(s.cylinder) + "/" + std::to_string(s.head) + "/" +
               std::to_string(s.number) + "z" + std::to_string(s.size_code);
        if (s.no_data_field)
            out += "-";
        if (s.deleted)
            out += "d";
        if (s.data_error)
            out += "!crc";
    }
    return out;
}

struct image_case {
    const char *name;
    bytes image;
    // What floptool reads each file into: "pc" compared with the raw export,
    // "mfi" (its own flux image, which takes every disk) where no sector
    // format of its takes the geometry; null where its reader cannot lay
    // the tracks out (it builds 2HD tracks at 360 RPM and every EDSK track
    // at 250 kbit/s, so a 1.44 MB disk fits neither).
    const char *d88_floptool, *edsk_floptool;
    unsigned d88_media;
    std::string d88_err = {};  // sectorexport's warning lines to D88 (@S: the source)
    std::string edsk_err = {}; // and to EDSK
    std::vector<std::tuple<unsigned, unsigned, std::string>> tracks = {}; // both files' tracks as track_text
    std::vector<std::string> options = {};
};

const std::string details_err = "warning: @S: 1 second track of the same cylinder and head, dropped: 9/0\n";

const image_case image_cases[] = {
    {"dd_360k", make_disk(dd_360k), "pc", "pc", 0x00},
    {"dd_720k", make_disk(dd_720k), "pc", "pc", 0x10},
    {"hd_1440k", make_disk(hd_1440k), nullptr, nullptr, 0x20},
    {"one_sided_80_cylinders", make_disk(one_sided_80), "pc", "pc", 0x40},
    {"fm_8_inch_77x26x128",
     make_disk(fm_8_inch),
     "mfi",
     "mfi",
     0x20,
     "",
     "",
     {{76, 0,
       "FM 76/0/1z0 76/0/2z0 76/0/3z0 76/0/4z0 76/0/5z0 76/0/6z0 76/0/7z0 76/0/8z0 76/0/9z0 "
       "76/0/10z0 76/0/11z0 76/0/12z0 76/0/13z0 76/0/14z0 76/0/15z0 76/0/16z0 76/0/17z0 76/0/18z0 "
       "76/0/19z0 76/0/20z0 76/0/21z0 76/0/22z0 76/0/23z0 76/0/24z0 76/0/25z0 76/0/26z0"}}},
    {"interleaved_ids",
     make_disk(dd_720k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   b.track(9, c, h);
                   for (uint8_t s : std::initializer_list<uint8_t>{1, 6, 2, 7, 3, 8, 4, 9, 5})
                       sector(b, c, h, s);
                   return true;
               }),
     "pc",
     "pc",
     0x10,
     "",
     "",
     {{5, 1, "MFM 5/1/1z2 5/1/6z2 5/1/2z2 5/1/7z2 5/1/3z2 5/1/8z2 5/1/4z2 5/1/9z2 5/1/5z2"}}},
    {"fm_track_0_on_an_mfm_disk",
     make_disk(dd_720k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   if (c != 0 || h != 0)
                       return false;
                   b.track(16, 0, 0x80);
                   for (uint8_t s = 1; s <= 16; ++s)
                       sector(b, 0, 0, s, 0);
                   return true;
               }),
     "mfi",
     "mfi",
     0x10,
     "",
     "",
     {{0, 0,
       "FM 0/0/1z0 0/0/2z0 0/0/3z0 0/0/4z0 0/0/5z0 0/0/6z0 0/0/7z0 0/0/8z0 0/0/9z0 0/0/10z0 0/0/11z0 "
       "0/0/12z0 0/0/13z0 0/0/14z0 0/0/15z0 0/0/16z0"},
      {0, 1, "MFM 0/1/1z2 0/1/2z2 0/1/3z2 0/1/4z2 0/1/5z2 0/1/6z2 0/1/7z2 0/1/8z2 0/1/9z2"}}},
    {"details_one_track_each",
     make_disk(dd_720k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   if (h != 0 || c < 1 || c > 9)
                       return false;
                   switch (c) {
                   case 1: // IDs naming cylinder 40
                       b.track(9, 1, 0);
                       for (uint8_t s = 1; s <= 9; ++s)
                           sector(b, 1, 0, s, 2, 0, 40);
                       break;
                   case 2: // deleted data, a data error, deleted with a data error, an ID without data, an
                           // unallocated sector
                       b.track(9, 2, 0);
                       sector(b, 2, 0, 1, 2, TD_FLAG_DELETED);
                       sector(b, 2, 0, 2, 2, TD_FLAG_CRC_ERROR);
                       sector(b, 2, 0, 3, 2, TD_FLAG_CRC_ERROR | TD_FLAG_DELETED);
                       b.no_data_sector(2, 0, 4, 2, TD_FLAG_NO_DATA);
                       b.no_data_sector(2, 0, 5, 2, TD_FLAG_SKIPPED);
                       for (uint8_t s = 6; s <= 9; ++s)
                           sector(b, 2, 0, s);
                       break;
                   case 3: // mixed sizes
                       b.track(5, 3, 0);
                       sector(b, 3, 0, 1, 2);
                       sector(b, 3, 0, 2, 3);
                       sector(b, 3, 0, 3, 1);
                       sector(b, 3, 0, 4, 0);
                       sector(b, 3, 0, 5, 2);
                       break;
                   case 4: // a second copy of sector 2, the first with a data error
                       b.track(10, 4, 0);
                       sector(b, 4, 0, 1);
                       b.sector(4, 0, 2, 2, TD_FLAG_CRC_ERROR, 0, bytes(512, 0xEE));
                       for (uint8_t s = 3; s <= 9; ++s)
                           sector(b, 4, 0, s);
                       sector(b, 4, 0, 2);
                       break;
                   case 5: // a size code without data
                       b.track(10, 5, 0);
                       for (uint8_t s = 1; s <= 9; ++s)
                           sector(b, 5, 0, s);
                       b.no_data_sector(5, 0, 10, 8, 0);
                       break;
                   case 6: // a sector of 128 bytes alone
                       b.track(1, 6, 0);
                       sector(b, 6, 0, 1, 0);
                       break;
                   case 7: // sector numbers from 0x41
                       b.track(9, 7, 0);
                       for (uint8_t s = 0x41; s <= 0x49; ++s)
                           sector(b, 7, 0, s);
                       break;
                   case 8: // unformatted
                       b.track(0, 8, 0);
                       break;
                   default: // a second track of 9/0
                       b.track(9, 9, 0);
                       for (uint8_t s = 1; s <= 9; ++s)
                           sector(b, 9, 0, s);
                       b.track(1, 9, 0);
                       sector(b, 9, 0, 1, 1);
                       break;
                   }
                   return true;
               }),
     "mfi",
     "mfi",
     0x10,
     details_err,
     details_err,
     {{1, 0, "MFM 40/0/1z2 40/0/2z2 40/0/3z2 40/0/4z2 40/0/5z2 40/0/6z2 40/0/7z2 40/0/8z2 40/0/9z2"},
      {2, 0, "MFM 2/0/1z2d 2/0/2z2!crc 2/0/3z2d!crc 2/0/4z2- 2/0/5z2 2/0/6z2 2/0/7z2 2/0/8z2 2/0/9z2"},
      {3, 0, "MFM 3/0/1z2 3/0/2z3 3/0/3z1 3/0/4z0 3/0/5z2"},
      {4, 0, "MFM 4/0/1z2 4/0/2z2!crc 4/0/3z2 4/0/4z2 4/0/5z2 4/0/6z2 4/0/7z2 4/0/8z2 4/0/9z2 4/0/2z2"},
      {5, 0, "MFM 5/0/1z2 5/0/2z2 5/0/3z2 5/0/4z2 5/0/5z2 5/0/6z2 5/0/7z2 5/0/8z2 5/0/9z2 5/0/10z8-"},
      {6, 0, "MFM 6/0/1z0"},
      {7, 0, "MFM 7/0/65z2 7/0/66z2 7/0/67z2 7/0/68z2 7/0/69z2 7/0/70z2 7/0/71z2 7/0/72z2 7/0/73z2"},
      {9, 0, "MFM 9/0/1z2 9/0/2z2 9/0/3z2 9/0/4z2 9/0/5z2 9/0/6z2 9/0/7z2 9/0/8z2 9/0/9z2"}},
     {"--fill=0xF6"}},
    {"sector_of_16_kib", // more than a turn holds: floptool cannot lay the track out
     make_disk(dd_360k,
               [](image_builder &b, uint8_t c, uint8_t h) {
                   if (c != 3 || h != 1)
                       return false;
                   b.track(1, 3, 1);
                   sector(b, 3, 1, 1, 7);
                   return true;
               }),
     nullptr,
     nullptr,
     0x00,
     "",
     "",
     {{3, 1, "MFM 3/1/1z7"}}},
    {"unknown_data_rate",
     [] {
         disk_shape s = hd_1440k;
         s.data_rate = 3;
         return make_disk(s);
     }(),
     nullptr, nullptr, 0x20, "warning: @S: unknown data rate, written as 500kbps\n"},
    {"tracks_past_what_the_formats_hold", make_disk({86, 1, 30, 0, 2, 5}), "mfi", "mfi", 0x20,
     "warning: @S: 4 tracks past the last cylinder the format holds, dropped: 82/0 83/0 84/0 85/0\n",
     "warning: @S: 86 tracks of more than 29 sectors, sectors past the 29th dropped: 0/0 1/0 2/0 3/0 4/0 5/0 "
     "6/0 7/0 ...\n"},
};

void PrintTo(const image_case &c, std::ostream *os) {
    *os << c.name;
}

enum class sector_format { d88, edsk };

const char *extension(sector_format f) {
    return f == sector_format::d88 ? ".d88" : ".dsk";
}

// Every placed track of the model, read back from `file`: the same
// sectors in stored order, ID fields, density, marks and data; on each
// track at most `max_sectors` (EDSK's 29).
void expect_model(const td_test::sector_image_file &file, const td_disk &disk, uint8_t fill,
                  unsigned max_sectors, unsigned max_cylinders) {
    ASSERT_EQ(file.error, "");
    std::set<std::pair<unsigned, unsigned>> seen;
    size_t compared = 0;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        if (track.count == 0 || track.head > 1 || track.cylinder >= max_cylinders ||
            !seen.insert({track.cylinder, track.head}).second)
            continue;
        SCOPED_TRACE("track " + std::to_string(track.cylinder) + "/" + std::to_string(track.head));
        auto found = file.tracks.find({track.cylinder, track.head});
        ASSERT_NE(found, file.tracks.end());
        const auto &sectors = found->second.sectors;
        ASSERT_EQ(sectors.size(), std::min<uint32_t>(track.count, max_sectors));
        for (size_t i = 0; i < sectors.size(); ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            const td_test::image_sector &r = sectors[i];
            EXPECT_EQ(r.cylinder, s.cylinder);
            EXPECT_EQ(r.head, s.head);
            EXPECT_EQ(r.number, s.number);
            EXPECT_EQ(r.size_code, s.size_code);
            EXPECT_EQ(r.fm, track.fm != 0);
            if (r.no_data_field) {
                EXPECT_TRUE(s.has_data == 0 || s.size_code >= TD_NO_DATA_SIZE_CODE) << "sector " << s.number;
                EXPECT_TRUE(r.data.empty());
                continue;
            }
            ASSERT_EQ(r.data.size(), size_t{128} << s.size_code) << "sector " << s.number;
            EXPECT_EQ(r.deleted, (s.flags & TD_FLAG_DELETED) != 0) << "sector " << s.number;
            EXPECT_EQ(r.data_error, s.has_data != 0 && ((s.flags & TD_FLAG_CRC_ERROR) != 0 || s.crc_ok == 0 ||
                                                        s.unexpanded != 0))
                << "sector " << s.number;
            bytes expected(r.data.size(), fill);
            if (s.has_data != 0) {
                td_disk_sector_read(&disk, &s, expected.data());
                if (s.expanded_len < expected.size())
                    std::fill(expected.begin() + s.expanded_len, expected.end(), fill);
            }
            EXPECT_EQ(r.data, expected) << "sector " << s.number;
            ++compared;
        }
    }
    EXPECT_EQ(file.tracks.size(), seen.size()) << "no track of the file that the model lacks";
    EXPECT_GT(compared, 0u);
}

// Reads `file` with floptool as `input` into `format` and compares it with the raw export.
void check_with_floptool(const fs::path &file, const char *input, const char *format, const std::string &raw,
                         const td_disk &disk, const temp_dir &dir) {
    if (floptool.empty()) {
        if (in_ci())
            FAIL() << "floptool (mame-tools) is missing";
        GTEST_SKIP() << "floptool (mame-tools) is not installed";
    }
    td_test::run_options not_ours;
    not_ours.wrap = false;
    fs::path back = dir / "floptool.img";
    fs::remove(back);
    auto r = run({floptool, "flopconvert", input, format, file.string(), back.string()}, not_ours);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string theirs = td_test::read_file(back);
    if (std::string(format) == "mfi") {
        EXPECT_EQ(theirs.substr(0, 4), "MAME") << "floptool wrote its flux image";
        return;
    }
    // floptool's pc format writes a one-sided disk as two sides, the second empty.
    td_geometry g{};
    ASSERT_EQ(td_disk_geometry(&disk, &g), TD_OK);
    if (g.heads == 1 && theirs.size() == 2 * raw.size()) {
        const size_t track = size_t{g.sectors} * g.sector_size;
        std::string side0;
        for (size_t at = 0; at < theirs.size(); at += 2 * track)
            side0 += theirs.substr(at, track);
        theirs = side0;
    }
    td_test::expect_same_slots(theirs, raw, disk, input);
}

// floptool names the file as the format it is.
void expect_identified(const fs::path &file, const char *what) {
    if (floptool.empty())
        return; // check_with_floptool says why
    td_test::run_options not_ours;
    not_ours.wrap = false;
    auto r = run({floptool, "identify", file.string()}, not_ours);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(what), std::string::npos) << r.out;
}

// Exports `image` to `format` as `name`, where sectorexport must print
// just `err` (@S: the source); returns the decoded file.
td_test::sector_image_file export_and_decode(const bytes &image, sector_format format,
                                             const std::vector<std::string> &options, const std::string &err,
                                             const temp_dir &dir) {
    const std::string name = std::string("disk") + (format == sector_format::d88 ? ".D88" : ".DSK");
    td_test::program_case c{.name = extension(format),
                            .program = sectorexport,
                            .args = options,
                            .image = image,
                            .err = err,
                            .target = td_test::target_made(),
                            .target_name = name}; // the extension in any case
    c.args.insert(c.args.end(), {"@S", "@T"});
    td_test::run_case(c, dir);
    std::string file = td_test::read_file(dir / name);
    bytes content(file.begin(), file.end());
    return format == sector_format::d88 ? td_test::decode_d88(content) : td_test::decode_edsk(content);
}

std::string raw_export(const bytes &image, const temp_dir &dir) {
    td_test::run_case({.name = "to raw",
                       .program = sectorexport,
                       .args = {"--quiet", "@S", "@T"},
                       .image = image,
                       .target = td_test::target_made(),
                       .target_name = "disk.img"},
                      dir);
    return td_test::read_file(dir / "disk.img");
}

uint8_t fill_option(const std::vector<std::string> &options) {
    for (const std::string &o : options)
        if (o.rfind("--fill=", 0) == 0)
            return static_cast<uint8_t>(std::stoul(o.substr(7), nullptr, 0));
    return 0;
}

class SectorexportSectorImages : public testing::TestWithParam<image_case> {};

TEST_P(SectorexportSectorImages, ReadBackEqualsTheModel) {
    const image_case &c = GetParam();
    temp_dir dir;
    auto loaded = td_test::load_disk(c.image);
    const std::string raw = raw_export(c.image, dir);
    const uint8_t fill = fill_option(c.options);
    {
        SCOPED_TRACE("D88");
        td_test::sector_image_file d88 =
            export_and_decode(c.image, sector_format::d88, c.options, c.d88_err, dir);
        EXPECT_EQ(d88.media, c.d88_media);
        uint64_t size = 0;
        ASSERT_EQ(td_d88_size(&loaded->disk, &size), TD_OK);
        EXPECT_EQ(fs::file_size(dir / "disk.D88"), size);
        expect_model(d88, loaded->disk, fill, 255, 82);
        for (const auto &[cylinder, head, text] : c.tracks)
            EXPECT_EQ(track_text(d88.tracks[{cylinder, head}]), text) << cylinder << "/" << head;
        expect_identified(dir / "disk.D88", "D88 disk image");
        if (c.d88_floptool != nullptr)
            check_with_floptool(dir / "disk.D88", "d88", c.d88_floptool, raw, loaded->disk, dir);
    }
    {
        SCOPED_TRACE("EDSK");
        td_test::sector_image_file edsk =
            export_and_decode(c.image, sector_format::edsk, c.options, c.edsk_err, dir);
        uint64_t size = 0;
        ASSERT_EQ(td_edsk_size(&loaded->disk, &size), TD_OK);
        EXPECT_EQ(fs::file_size(dir / "disk.DSK"), size);
        expect_model(edsk, loaded->disk, fill, 29, edsk.sides == 2 ? 102 : 204);
        for (const auto &[cylinder, head, text] : c.tracks)
            EXPECT_EQ(track_text(edsk.tracks[{cylinder, head}]), text) << cylinder << "/" << head;
        expect_identified(dir / "disk.DSK", "CPC DSK Format");
        if (c.edsk_floptool != nullptr)
            check_with_floptool(dir / "disk.DSK", "dsk", c.edsk_floptool, raw, loaded->disk, dir);
    }
}

std::string case_name(const testing::TestParamInfo<image_case> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Disks, SectorexportSectorImages, testing::ValuesIn(image_cases), case_name);

TEST(SectorexportSectorImagesRealImages, ReadBackEqualsTheModel) {
    const fs::path images = SHARED_IMAGES_DIR;
    TD_REQUIRE_SAMPLE(images);
    std::vector<fs::path> samples = {fs::path(SOURCE_DIR) / "examples" / "sample.td0"};
    for (const auto &e : fs::directory_iterator(images))
        if (e.path().extension() == ".td0")
            samples.push_back(e.path());
    ASSERT_GT(samples.size(), 1u);
    for (const fs::path &path : samples) {
        SCOPED_TRACE(path.string());
        temp_dir dir;
        std::string text = td_test::read_file(path);
        bytes image(text.begin(), text.end());
        auto loaded = td_test::load_disk(image);
        td_geometry g{};
        ASSERT_EQ(td_disk_geometry(&loaded->disk, &g), TD_OK);
        const bool pc = td_test::is_pc_geometry(g);
        const std::string raw = raw_export(image, dir);
        for (sector_format f : {sector_format::d88, sector_format::edsk}) {
            td_test::program_case c{.name = extension(f),
                                    .program = sectorexport,
                                    .args = {"--quiet", "@S", "@T"},
                                    .image = image,
                                    .target = td_test::target_made(),
                                    .target_name = std::string("disk") + extension(f)};
            td_test::run_case(c, dir);
            std::string file = td_test::read_file(dir / c.target_name);
            bytes content(file.begin(), file.end());
            const bool d88 = f == sector_format::d88;
            td_test::sector_image_file decoded =
                d88 ? td_test::decode_d88(content) : td_test::decode_edsk(content);
            expect_model(decoded, loaded->disk, 0, d88 ? 255 : 29,
                         d88 ? 82 : (decoded.sides == 2 ? 102 : 204));
            expect_identified(dir / c.target_name, d88 ? "D88 disk image" : "CPC DSK Format");
            // floptool lays out no 500 kbit/s track of an EDSK file.
            if (d88 || td_format::data_rate_code(loaded->disk.img.data_rate) != 2)
                check_with_floptool(dir / c.target_name, d88 ? "d88" : "dsk", pc ? "pc" : "mfi", raw,
                                    loaded->disk, dir);
        }
    }
}

} // namespace
