// sectorexport's Gotek target (-o STICK --format=gotek) end to end: a
// collection of PC, CP/M, HP and 8-inch disks and of disks a raw image
// cannot keep gets the expected mix of raw images, raw images with an
// IMG.CFG section and HFE files, under the numbered names of FlashFloppy's
// indexed mode, each choice explained in the verdict line, the stick's
// INDEX.TXT and the report. Every IMG.CFG section is read back and its
// geometry applied to its raw image: each sector of the disk must stand
// where the section places it, and its interleave must give the order in
// which the image stores the sectors.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "img_cfg.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::temp_dir;

const std::string sectorexport = SECTOREXPORT_PATH;

// Within a track, neighbouring sectors differ by one, so a swapped or shifted sector shows in the
// comparison. The sum wraps at 256: cylinder 79, head 1, sector 9 gives 553 + 3 + 9 = 565, stored
// as 53. Values are not unique across a disk: 0/0/4 and 0/1/1 both give 4.
uint8_t fill_of(unsigned c, unsigned h, unsigned s) {
    return static_cast<uint8_t>(c * 7 + h * 3 + s);
}

// Geometry from which make_disk builds every track. A sector number is `first` plus an index, and
// the length is 128 << size_code, so code 2 means 512 bytes. A non-empty `order` needs at least
// `sectors` entries, since make_disk indexes it without a check.
struct shape {
    uint8_t cylinders, heads, sectors, size_code, first;
    uint8_t data_rate, drive;        // the header's bytes, FM in bit 7 of the rate
    std::vector<uint8_t> order = {}; // sector indices in stored order; empty: ascending
};

// A disk of `s`; `custom(b, c, h)` may write track c/h itself (true) instead.
bytes make_disk(const shape &s,
                const std::function<bool(image_builder &, uint8_t, uint8_t)> &custom = nullptr) {
    td_test::header_fields f;
    f.data_rate = s.data_rate;
    f.drv_type = s.drive;
    f.sides = s.heads;
    image_builder b(f);
    for (uint8_t c = 0; c < s.cylinders; ++c)
        for (uint8_t h = 0; h < s.heads; ++h) {
            // A true return means the callback has written the whole track, its header included. A
            // callback that returns false must leave the builder alone, because the regular track
            // is then appended.
            if (custom && custom(b, c, h))
                continue;
            b.track(s.sectors, c, h);
            for (uint8_t k = 0; k < s.sectors; ++k) {
                // For hp_16x256, place 1 holds index 8, and with `first` 0 its number is 8. An
                // 8-inch disk has no order list, so place 0 becomes number 1.
                uint8_t r = static_cast<uint8_t>(s.first + (s.order.empty() ? k : s.order[k]));
                // The fill comes from the sector's number, not from its place k, so the content
                // follows the ID through any interleave and the image offset can be checked by
                // number.
                b.raw_sector(c, h, r, s.size_code, fill_of(c, h, r));
            }
        }
    return b.end().build();
}

const shape pc_720k{80, 2, 9, 2, 1, 0, 3};
const shape cpm_kaypro{40, 1, 10, 2, 0, 0, 2}; // IDs 0 to 9
// Consecutive numbers stand two places apart: 0 at place 0, 1 at place 2, and 8 fills the gap at
// place 1. This order is what the il2 tag in the expected file name reflects.
const shape hp_16x256{33, 2, 16, 1, 0, 0, 3, {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15}}; // 2:1
const shape cpm_8_inch{77, 1, 26, 0, 1, 0x82, 5}; // FM, 250 kbit/s

// One source image with the outcome expected for it. `kind` uses the report's spelling, which the
// test translates for the verdict line and INDEX.TXT; `why` is the same text in all three.
struct stick_image {
    const char *name; // in the source folder; sorted, so the numbers follow
    bytes image;
    std::string file; // on the stick
    const char *kind; // the report's
    std::string why;
};

// The letter prefixes keep the sorted order of the names equal to the order of this list, which
// gives DSKA0000 to DSKA0008. An entry put in the middle shifts every later number, and the test
// also picks the 8-inch disk as images[3].
std::vector<stick_image> collection() {
    return {
        {"a_pc.td0", make_disk(pc_720k), "DSKA0000.img", "raw",
         "80x2x9x512 is a PC geometry FlashFloppy knows by the image's size"},
        {"b_cpm.td0", make_disk(cpm_kaypro), "DSKA0001.40x1x10x512-id0-r250.img", "raw+img.cfg",
         "40x1x10x512 is no PC geometry, so IMG.CFG describes it"},
        {"c_hp.td0", make_disk(hp_16x256), "DSKA0002.33x2x16x256-id0-il2-r250.img", "raw+img.cfg",
         "33x2x16x256 is no PC geometry, so IMG.CFG describes it"},
        {"d_8_inch.td0", make_disk(cpm_8_inch), "DSKA0003.77x1x26x128-fm-r250-360.img", "raw+img.cfg",
         "77x1x26x128 FM is no PC geometry, so IMG.CFG describes it"},
        {"e_cpm_copy.td0", make_disk(cpm_kaypro), "DSKA0004.40x1x10x512-id0-r250.img", "raw+img.cfg",
         "40x1x10x512 is no PC geometry, so IMG.CFG describes it"},
        {"f_deleted.td0",
         make_disk(pc_720k,
                   [](image_builder &b, uint8_t c, uint8_t h) {
                       // Declining before touching the builder leaves every other track regular,
                       // so a single sector of the disk decides for HFE.
                       if (c != 3 || h != 0)
                           return false;
                       b.track(9, 3, 0);
                       b.sector(3, 0, 1, 2, TD_FLAG_DELETED, 0, bytes(512, 0x31));
                       for (uint8_t r = 2; r <= 9; ++r)
                           b.raw_sector(3, 0, r, 2, fill_of(3, 0, r));
                       return true;
                   }),
         "DSKA0005.hfe", "hfe", "deleted data (3/0/1), which a raw image cannot keep"},
        {"g_mixed_sizes.td0", // an 8-inch disk of FM 128-byte track 0, MFM 256-byte tracks on
         make_disk({77, 1, 26, 1, 1, 2, 5},
                   [](image_builder &b, uint8_t c, uint8_t h) {
                       // Only track 0/0 departs from the shape; all later tracks hold 26 sectors
                       // of 256 bytes. The first sector that does not fit that geometry is
                       // therefore 0/0/1, the one the reason names.
                       if (c != 0 || h != 0)
                           return false;
                       // Bit 7 of the head byte marks this one track as FM, while the header's
                       // rate of 2 leaves the rest of the disk MFM. The sectors themselves still
                       // carry head 0.
                       b.track(26, 0, 0x80);
                       for (uint8_t r = 1; r <= 26; ++r)
                           b.raw_sector(0, 0, r, 0, fill_of(0, 0, r));
                       return true;
                   }),
         "DSKA0006.hfe", "hfe",
         "mixed sizes or sector numbers outside the geometry (0/0/1), which a raw image cannot keep"},
        {"h_crc_error.td0",
         make_disk(cpm_8_inch,
                   [](image_builder &b, uint8_t c, uint8_t h) {
                       if (c != 10 || h != 0)
                           return false;
                       b.track(26, 10, 0);
                       // Sector 5 has the same data as on a regular disk; only its CRC flag
                       // differs, so the flag alone must bring about the HFE file.
                       for (uint8_t r = 1; r <= 26; ++r)
                           b.sector(10, 0, r, 0, r == 5 ? TD_FLAG_CRC_ERROR : 0, 0,
                                    bytes(128, fill_of(10, 0, r)));
                       return true;
                   }),
         "DSKA0007.hfe", "hfe", "a data CRC error (10/0/5), which a raw image cannot keep"},
        {"i_odd_ids.td0",
         make_disk(pc_720k,
                   [](image_builder &b, uint8_t c, uint8_t h) {
                       if (c != 2 || h != 1)
                           return false;
                       // The track lies at cylinder 2, head 1, while its IDs say cylinder 40. The
                       // expected reason gives 2/1/1, the place on the disk with the sector
                       // number, not the ID's cylinder.
                       b.track(9, 2, 1);
                       for (uint8_t r = 1; r <= 9; ++r)
                           b.raw_sector(40, 1, r, 2, fill_of(2, 1, r)); // IDs naming cylinder 40
                       return true;
                   }),
         "DSKA0008.hfe", "hfe",
         "an ID naming another cylinder or head (2/1/1), which a raw image cannot keep"},
    };
}

// Runs sectorexport with `dir` as its working folder, so relative arguments such as src and STICK
// appear unchanged in the verdicts and the report. The change of folder happens in the child,
// leaving the test process where it was; if it fails, the child ends with 99, a status no test
// here expects.
td_test::run_result run_in(const fs::path &dir, std::vector<std::string> args) {
    args.insert(args.begin(), sectorexport);
    td_test::run_options o;
    std::string where = dir.string();
    o.in_child = [where] {
        if (chdir(where.c_str()) != 0)
            std::_Exit(99);
    };
    return td_test::run(args, o);
}

// Base 0 lets stoul take decimal as well as 0x values, but also reads a leading zero as octal. A
// missing key yields `otherwise`; text that is not a number throws.
unsigned number(const td_test::img_cfg_section &s, const char *key, unsigned otherwise) {
    auto it = s.find(key);
    return it == s.end() ? otherwise : static_cast<unsigned>(std::stoul(it->second, nullptr, 0));
}

// Applies the IMG.CFG section `s` to the raw image `raw` of `image`: every
// sector of the geometry it states holds that sector's data from the disk,
// and the section's interleave gives the disk's order of each track.
void expect_section_places_the_sectors(const td_test::img_cfg_section &s, const std::string &raw,
                                       const bytes &image) {
    auto loaded = td_test::load_disk(image);
    const td_disk &disk = loaded->disk;
    // The dimensions default to 0 so that a section lacking one fails the next assertion. `id` and
    // `interleave` default to 1, which the hand-written PC section below relies on.
    const unsigned cyls = number(s, "cyls", 0), heads = number(s, "heads", 0), secs = number(s, "secs", 0),
                   bps = number(s, "bps", 0), id = number(s, "id", 1),
                   interleave = number(s, "interleave", 1);
    // A fatal assertion in this helper returns only from the helper; the calling test goes on with
    // its next image.
    ASSERT_GT(cyls * heads * secs * bps, 0u);
    ASSERT_EQ(raw.size(), size_t{cyls} * heads * secs * bps) << "the file as the section lays it out";
    EXPECT_EQ(s.count("mode") != 0 && s.at("mode") == "fm", disk.tracks[0].fm != 0);
    size_t compared = 0;
    for (unsigned c = 0; c < cyls; ++c)
        for (unsigned h = 0; h < heads; ++h) {
            for (unsigned i = 0; i < secs; ++i) {
                // The lookup is by number, not by stored place, so the raw image is expected in
                // ascending number order even where the disk is interleaved.
                const td_disk_sector *sector = td_disk_find_sector(&disk, c, h, id + i);
                ASSERT_NE(sector, nullptr) << c << "/" << h << "/" << id + i;
                // The buffer takes the sector's own size. If that differs from bps, the comparison
                // below fails on length, so a wrong sector size cannot pass.
                bytes data(sector->size);
                ASSERT_EQ(td_disk_sector_read(&disk, sector, data.data()), TD_OK);
                // For the HP disk, cylinder 1, head 1, index 2 lies at ((1 * 2 + 1) * 16 + 2) *
                // 256 = 12800. Widening c first keeps the whole product in size_t.
                size_t at = ((size_t{c} * heads + h) * secs + i) * bps;
                EXPECT_EQ(raw.compare(at, bps, std::string(data.begin(), data.end())), 0)
                    << "sector " << c << "/" << h << "/" << id + i;
                ++compared;
            }
            // The order: the disk's, from its first sector, is the section's
            // placement rotated to the same first sector.
            const td_disk_track *track = td_disk_find_track(&disk, c, h);
            ASSERT_NE(track, nullptr);
            // Each entry is a sector index, counted from 0, at its place on the track; hence `id`
            // is subtracted from the disk's numbers before comparing.
            std::vector<unsigned> placed = td_test::flashfloppy_order(secs, interleave);
            size_t start = 0;
            // Finds the place of the track's first stored sector. The loop ends only on a match,
            // so that number less `id` must occur in `placed`.
            while (placed[start] != disk.sectors[track->first].number - id)
                ++start;
            // The modulo closes the circle: were a 2:1 track of 16 stored from index 8, start
            // would be 1 and the comparison would run 8, 1, 9 and so on, ending with 0.
            for (unsigned k = 0; k < secs; ++k)
                EXPECT_EQ(disk.sectors[track->first + k].number - id, placed[(start + k) % secs])
                    << "track " << c << "/" << h << " place " << k;
        }
    EXPECT_EQ(compared, size_t{cyls} * heads * secs);
}

// One run over the whole collection is checked from each side in turn: verdicts, INDEX.TXT,
// IMG.CFG, the files on the stick, their contents and the report.
TEST(GotekStick, MixOfRawImgCfgAndHfeEachExplained) {
    temp_dir dir;
    const std::vector<stick_image> images = collection();
    fs::create_directories(dir / "src");
    for (const stick_image &i : images)
        td_test::write_file(dir / "src" / i.name, i.image);
    auto r = run_in(dir.path(), {"-o", "STICK", "--format=gotek", "--report=report.jsonl", "src"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    std::string index, verdicts;
    for (const stick_image &i : images) {
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses.
        std::string kind = i.kind == std::string("raw")           ? "raw"
                           : i.kind == std::string("raw+img.cfg") ? "raw + IMG.CFG"
                                                                  : "HFE";
        verdicts += std::string("src/") + i.name + ": exact; " + i.file + ": " + kind + ", " + i.why + "\n";
        index += i.file + ": src/" + i.name + " (" + kind + ": " + i.why + ")\n";
    }
    // Only the start of the output is compared, so lines after the last verdict are left open
    // here.
    EXPECT_EQ(r.out.substr(0, verdicts.size()), verdicts);
    EXPECT_EQ(td_test::read_file(dir / "STICK/INDEX.TXT"), index);

    const td_test::img_cfg cfg = td_test::parse_img_cfg(td_test::read_file(dir / "STICK/IMG.CFG"));
    ASSERT_EQ(cfg.error, "");
    EXPECT_EQ(cfg.sections.size(), 3u) << "one section per layout: the two CP/M disks share theirs";
    std::set<std::string> on_stick;
    for (const auto &e : fs::directory_iterator(dir / "STICK"))
        on_stick.insert(e.path().filename().string());
    std::set<std::string> expected = {"IMG.CFG", "INDEX.TXT"};
    for (const stick_image &i : images)
        expected.insert(i.file);
    // Comparing whole sets catches a surplus file as well as a missing one.
    EXPECT_EQ(on_stick, expected);

    for (const stick_image &i : images) {
        SCOPED_TRACE(i.name);
        const std::string content = td_test::read_file(dir / "STICK" / i.file);
        const td_test::img_cfg_section *section = cfg.for_image(i.file);
        if (i.kind == std::string("hfe")) {
            // These eight bytes are the signature at the start of an HFE file.
            EXPECT_EQ(content.substr(0, 8), "HXCPICFE");
            EXPECT_EQ(section, nullptr);
        } else if (i.kind == std::string("raw")) {
            EXPECT_EQ(section, nullptr) << "FlashFloppy takes a PC geometry from the size";
            // No section exists for this image, so the geometry is stated by hand to put it
            // through the same placement check.
            expect_section_places_the_sectors({{"cyls", "80"}, {"heads", "2"}, {"secs", "9"}, {"bps", "512"}},
                                              content, i.image);
        } else {
            ASSERT_NE(section, nullptr) << "the file's tag names its section";
            expect_section_places_the_sectors(*section, content, i.image);
        }
    }
    // The 8-inch section is compared key by key in full, because the placement check ignores rate
    // and rpm.
    const td_test::img_cfg_section *eight_inch = cfg.for_image(images[3].file);
    ASSERT_NE(eight_inch, nullptr);
    EXPECT_EQ(*eight_inch, (td_test::img_cfg_section{{"cyls", "77"},
                                                     {"heads", "1"},
                                                     {"secs", "26"},
                                                     {"bps", "128"},
                                                     {"id", "1"},
                                                     {"mode", "fm"},
                                                     {"interleave", "1"},
                                                     {"rate", "250"},
                                                     {"rpm", "360"}}));

    // The report follows its schema where python3-jsonschema is installed,
    // and names the same choice for every image.
    td_test::run_options not_ours;
    not_ours.wrap = false;
    // This first run only finds out whether the module can be imported; a failure means the schema
    // check is left out, except in CI, where it counts as a test failure.
    if (td_test::run({"/usr/bin/python3", "-c", "import jsonschema"}, not_ours).status == 0) {
        auto valid = td_test::run({"/usr/bin/python3", "-c",
                                   "import json, sys, jsonschema\n"
                                   "v = jsonschema.Draft202012Validator(json.load(open(sys.argv[1])))\n"
                                   "for line in open(sys.argv[2]):\n"
                                   "    v.validate(json.loads(line))\n",
                                   std::string(SOURCE_DIR) + "/docs/report.schema.json",
                                   (dir / "report.jsonl").string()},
                                  not_ours);
        // validate raises on the first line that breaks the schema, which ends Python with a
        // non-zero status and a traceback on standard error.
        EXPECT_EQ(valid.status, 0) << valid.err;
    } else if (td_test::in_ci()) {
        ADD_FAILURE() << "python3-jsonschema missing, and CI=true needs it";
    }
    std::istringstream report(td_test::read_file(dir / "report.jsonl"));
    std::string line;
    // The report holds one JSON object per line in the order of the collection, so reading a line
    // per image pairs them up.
    for (const stick_image &i : images) {
        ASSERT_TRUE(std::getline(report, line));
        auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["gotek"]["file"], i.file);
        EXPECT_EQ(j["gotek"]["kind"], i.kind);
        EXPECT_EQ(j["gotek"]["why"], i.why);
        EXPECT_EQ(j["target"], "STICK/" + i.file);
    }
}

TEST(GotekStick, ImgCfgGoesIntoTheFfFolderWhereTheStickHasOne) {
    temp_dir dir;
    fs::create_directories(dir / "src");
    // The FF folder must exist before the run, since its presence is what moves IMG.CFG.
    fs::create_directories(dir / "STICK/FF");
    td_test::write_file(dir / "src/cpm.td0", make_disk(cpm_kaypro));
    auto r = run_in(dir.path(), {"-o", "STICK", "-f", "gotek", "-q", "src"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir / "STICK/IMG.CFG")) << "FlashFloppy reads only FF/IMG.CFG then";
    const td_test::img_cfg cfg = td_test::parse_img_cfg(td_test::read_file(dir / "STICK/FF/IMG.CFG"));
    ASSERT_EQ(cfg.sections.size(), 1u);
    // The section's name is the tag that stands between the number and .img in the file name
    // checked next.
    EXPECT_EQ(cfg.sections[0].first, "40x1x10x512-id0-r250");
    // Images and INDEX.TXT stay at the top of the stick; only IMG.CFG goes into FF.
    EXPECT_TRUE(fs::exists(dir / "STICK/DSKA0000.40x1x10x512-id0-r250.img"));
    EXPECT_TRUE(fs::exists(dir / "STICK/INDEX.TXT"));
}

// Both programs must refuse the format as a usage error, with status 2, and leave the named target
// uncreated.
TEST(GotekStick, ASingleExportIsToldToWriteAStick) {
    temp_dir dir;
    td_test::write_file(dir / "disk.td0", make_disk(cpm_kaypro));
    auto r = run_in(dir.path(), {"--format=gotek", "disk.td0", "disk.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "sectorexport: --format=gotek writes a whole stick: sectorexport -o STICK --format=gotek "
              "SOURCE...\nTry 'sectorexport --help'.\n");
    EXPECT_FALSE(fs::exists(dir / "disk.img"));
    // sectormerge writes one file: gotek is none of its formats.
    auto merged = td_test::run({SECTORMERGE_PATH, "--format=gotek", (dir / "disk.td0").string(),
                                (dir / "disk.td0").string(), (dir / "m.img").string()});
    EXPECT_EQ(merged.status, 2);
    EXPECT_EQ(merged.err, "sectormerge: --format takes raw, imd, hfe, d88 or edsk, not `gotek'\n"
                          "Try 'sectormerge --help'.\n");
    EXPECT_FALSE(fs::exists(dir / "m.img"));
}

} // namespace
