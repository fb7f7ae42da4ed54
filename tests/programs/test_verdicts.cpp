// One verdict per image, whichever program tells it: a table of built
// images, each through sectorexport (raw, IMD, HFE, and a collection run
// with its report), sectorverify and sectormap. A data CRC error of the
// original disk (flag 0x02) is the disk's history, never damage; a sector
// corrupt in the image file (a stored CRC that does not match, a payload
// that does not expand) makes the image damaged; bytes behind the
// end-of-image header are one note, never damage; a file cut before it
// is damaged; a track on a head above 1 is a stray.
#include "hfe_decode.hpp"
#include "image_builder.hpp"
#include "run.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectorverify = SECTORVERIFY_PATH;
const std::string sectormap = SECTORMAP_PATH;

constexpr uint8_t sector_code = 1; // 256-byte sectors

// Sector `n` of cylinder `c`, head `h`: 256 bytes of one value.
uint8_t fill_of(unsigned c, unsigned h, unsigned n) {
    return static_cast<uint8_t>(0x10 * (c + 1) + 4 * h + n);
}

// A track of sectors 1 to 3; `odd` (0 for none) is sector 2 as the case
// makes it.
enum class odd { none, flagged, crc_mismatch, unexpandable };

image_builder &add_track(image_builder &b, uint8_t c, uint8_t h, odd second = odd::none) {
    b.track(3, c, h);
    for (uint8_t n = 1; n <= 3; ++n) {
        bytes data(256, fill_of(c, h, n));
        if (n != 2 || second == odd::none) {
            b.sector(c, h, n, sector_code, 0, TD_ENC_RAW, data);
        } else if (second == odd::flagged) {
            // Read with a data CRC error when imaged: stored as read, its
            // stored CRC that of the data.
            b.sector(c, h, n, sector_code, TD_FLAG_CRC_ERROR, TD_ENC_RAW, data);
        } else if (second == odd::crc_mismatch) {
            // One byte changed in the file since: the stored CRC no longer
            // matches.
            uint16_t crc = td_crc16(data.data(), data.size(), 0);
            data[100] ^= 0x01;
            b.sector_hdr(c, h, n, sector_code, 0, static_cast<uint8_t>(crc & 0xFF))
                .data_hdr(static_cast<uint16_t>(data.size() + 1), TD_ENC_RAW)
                .append(data);
        } else {
            // A run-length payload whose literal block runs past its end.
            bytes payload = {0, 200, 1, 2, 3};
            b.sector_hdr(c, h, n, sector_code, 0, 0)
                .data_hdr(static_cast<uint16_t>(payload.size() + 1), TD_ENC_RLE)
                .append(payload);
        }
    }
    return b;
}

// Two cylinders, two heads; `second` on 0/0/2.
bytes disk(odd second = odd::none) {
    image_builder b;
    add_track(b, 0, 0, second);
    add_track(b, 0, 1);
    add_track(b, 1, 0);
    add_track(b, 1, 1);
    return b.end().build();
}

bytes with_padding(uint8_t pad) {
    bytes b = disk();
    b.insert(b.end(), 128, pad);
    return b;
}

bytes cut_before_its_end() {
    bytes b = disk();
    // Into the payload of the last sector: no end-of-image header.
    b.resize(b.size() - 4 - 100);
    return b;
}

bytes stray_head_2() {
    image_builder b;
    add_track(b, 0, 0);
    add_track(b, 0, 1);
    add_track(b, 1, 0);
    add_track(b, 1, 2); // one track on a head no floppy has
    add_track(b, 1, 1);
    return b.end().build();
}

// What each program says of a case; "@S" stands for the source's path.
struct verdict_case {
    const char *name;
    bytes image;
    const char *collection; // the verdict line's start after "PATH: "
    // sectorexport without --salvage: raw, IMD, HFE
    int export_status;
    std::string raw_err, imd_err, hfe_err;
    int verify_status;
    std::string verify_out, verify_err;
    int map_status;
    std::string map_err;
    // The report's crc verdict, states, trailing bytes.
    const char *crc;
    uint32_t crc_error_state, corrupt_state;
    uint32_t trailing;
    uint64_t raw_size; // 0 where no raw image is written
};

const std::string note_1a =
    "note: @S: 128 bytes behind the end of the image, probably transfer padding; not read\n";
const std::string crc_damaged =
    "error: `@S' is damaged: 1 sector corrupt in the image file (stored CRC does not match): 0/0/2; "
    "--salvage exports the disk with it marked as a data error in IMD, HFE, D88 and EDSK\n";
const std::string payload_damaged =
    "error: `@S' is damaged: 1 sector corrupt in the image file (payload does not expand): 0/0/2; "
    "--salvage exports the disk with it marked as a data error in IMD, HFE, D88 and EDSK\n";

const uint64_t two_sides = 2 * 2 * 3 * 256;

std::vector<verdict_case> cases() {
    std::vector<verdict_case> list;
    list.push_back({"flagged_media_error", disk(odd::flagged), "lossy: 1 data CRC error", 0,
                    "warning: @S: 1 sector with a data CRC error, written as read: 0/0/2\n", "", "", 0, "",
                    "", 0, "", "ok", 1, 0, 0, two_sides});
    list.push_back(
        {"stored_crc_does_not_match", disk(odd::crc_mismatch),
         "damaged: not exported (--salvage exports it): 1 sector corrupt in the image file (stored CRC "
         "does not match): 0/0/2",
         1, crc_damaged, crc_damaged, crc_damaged, 1, "", "", 1, crc_damaged, "mismatch", 0, 1, 0, 0});
    list.push_back(
        {"payload_does_not_expand", disk(odd::unexpandable),
         "damaged: not exported (--salvage exports it): 1 sector corrupt in the image file (payload "
         "does not expand): 0/0/2",
         1, payload_damaged, payload_damaged, payload_damaged, 1,
         "Sector 0/0/2 corrupt in the image file: data cannot be expanded\n", "", 1, payload_damaged,
         "mismatch", 0, 1, 0, 0});
    list.push_back({"padding_0x1a", with_padding(0x1A), "exact", 0, note_1a, note_1a, note_1a, 0, "", note_1a,
                    0, note_1a, "ok", 0, 0, 128, two_sides});
    const std::string note_00 =
        "note: @S: 128 bytes behind the end of the image, probably transfer padding; not read\n";
    list.push_back({"padding_0x00", with_padding(0x00), "exact", 0, note_00, note_00, note_00, 0, "", note_00,
                    0, note_00, "ok", 0, 0, 128, two_sides});
    list.push_back({"cut_before_its_end", cut_before_its_end(), "damaged: not exported", 1, "", "", "", 1, "",
                    "", 1, "", "unreadable", 0, 0, 0, 0});
    list.push_back({"stray_head_2_track", stray_head_2(), "lossy: 3 of 15 sectors dropped", 0,
                    "warning: @S: 1 track on a head above 1, dropped: 1/2\n",
                    "warning: @S: 1 track on a head above 1, dropped: 1/2\n",
                    "warning: @S: 1 track on a head above 1, dropped: 1/2\n", 0, "", "", 0, "", "ok", 0, 0, 0,
                    two_sides});
    return list;
}

std::string with_source(std::string text, const std::string &source) {
    for (size_t at; (at = text.find("@S")) != std::string::npos;)
        text.replace(at, 2, source);
    return text;
}

// The data-error marks of an IMD file read back by the library's reader:
// cylinder/head/sector of each sector flagged with a data error.
std::vector<std::string> imd_error_marks(const fs::path &path) {
    td_file file{};
    EXPECT_EQ(td_file_load(path.c_str(), &file), TD_OK);
    td_disk d{};
    EXPECT_EQ(td_disk_load_imd(&file, &d), TD_OK);
    std::vector<std::string> marks;
    for (uint32_t t = 0; t < d.track_count; ++t)
        for (uint32_t i = 0; i < d.tracks[t].count; ++i) {
            const td_disk_sector &s = d.sectors[d.tracks[t].first + i];
            if ((s.flags & TD_FLAG_CRC_ERROR) != 0)
                marks.push_back(std::to_string(d.tracks[t].cylinder) + "/" +
                                std::to_string(d.tracks[t].head) + "/" + std::to_string(s.number));
        }
    td_disk_free(&d);
    td_file_free(&file);
    return marks;
}

// The sectors of an HFE file whose data CRC is bad, read back by the
// test's own decoder.
std::vector<std::string> hfe_error_marks(const fs::path &path) {
    std::string f = td_test::read_file(path);
    td_test::hfe_image hfe = td_test::decode_hfe(bytes(f.begin(), f.end()));
    EXPECT_EQ(hfe.error, "");
    std::vector<std::string> marks;
    for (const auto &[place, track] : hfe.tracks)
        for (const td_test::hfe_sector &s : track.sectors)
            if (s.has_data && !s.data_crc_ok)
                marks.push_back(std::to_string(place.first) + "/" + std::to_string(place.second) + "/" +
                                std::to_string(s.number));
    return marks;
}

class Verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdicts, EveryProgramTellsTheSame) {
    const verdict_case &c = GetParam();
    temp_dir dir;
    const fs::path source = dir / "disk.td0";
    td_test::write_file(source, c.image);
    const std::string s = source.string();

    struct target {
        const char *name;
        const std::string &err;
    };
    for (const target &t :
         {target{"disk.img", c.raw_err}, target{"disk.imd", c.imd_err}, target{"disk.hfe", c.hfe_err}}) {
        SCOPED_TRACE(t.name);
        auto r = run({sectorexport, s, (dir / t.name).string()});
        EXPECT_EQ(r.status, c.export_status);
        if (!t.err.empty() || c.export_status == 0)
            EXPECT_EQ(r.err, with_source(t.err, s));
        else
            EXPECT_NE(r.err.find("is damaged: "), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dir / t.name), c.export_status == 0);
    }
    if (c.raw_size != 0) {
        EXPECT_EQ(fs::file_size(dir / "disk.img"), c.raw_size);
    }

    auto v = run({sectorverify, s});
    EXPECT_EQ(v.status, c.verify_status);
    // No form line: these are normal images that store data for every
    // sector, padding or not.
    EXPECT_EQ(v.out.find("Form: "), std::string::npos) << v.out;
    if (!c.verify_out.empty()) {
        EXPECT_EQ(v.out, c.verify_out);
    }
    if (c.verify_status == 0) {
        EXPECT_EQ(v.out, "");
        EXPECT_EQ(v.err, with_source(c.verify_err, s));
    } else if (c.crc == std::string("mismatch")) {
        EXPECT_NE(v.out.find("corrupt in the image file: "), std::string::npos) << v.out;
    } else {
        EXPECT_NE(v.err.find("is damaged: "), std::string::npos) << v.err;
    }

    auto m = run({sectormap, s, (dir / "map.svg").string()});
    EXPECT_EQ(m.status, c.map_status);
    if (!c.map_err.empty()) {
        EXPECT_EQ(m.err, with_source(c.map_err, s));
    }
    EXPECT_EQ(fs::exists(dir / "map.svg"), c.map_status == 0);

    // The collection run and its report.
    fs::create_directory(dir / "in");
    td_test::write_file(dir / "in" / "disk.td0", c.image);
    auto col = run({sectorexport, "--report=" + (dir / "report.jsonl").string(), "-o", (dir / "out").string(),
                    (dir / "in").string()});
    EXPECT_EQ(col.status, c.collection == std::string("exact") || c.collection[0] == 'l' ? 0 : 1) << col.out;
    const std::string verdict_line = (dir / "in" / "disk.td0").string() + ": " + c.collection;
    EXPECT_EQ(col.out.compare(0, verdict_line.size(), verdict_line), 0) << col.out;
    nlohmann::json report = nlohmann::json::parse(td_test::read_file(dir / "report.jsonl"));
    const std::string verdict = c.collection[0] == 'e'   ? "exact"
                                : c.collection[0] == 'l' ? "lossy"
                                                         : "damaged";
    EXPECT_EQ(report["verdict"], verdict);
    EXPECT_EQ(report["crc"]["verdict"], c.crc);
    if (report.contains("states")) {
        EXPECT_EQ(report["states"]["crc_error"], c.crc_error_state);
        EXPECT_EQ(report["states"]["corrupt"], c.corrupt_state);
    }
    if (c.trailing != 0) {
        EXPECT_EQ(report["trailing"]["bytes"], c.trailing);
        EXPECT_EQ(report["trailing"]["padding"], true);
        // --verbose names the bytes once, under the verdict.
        auto verbose = run({sectorexport, "--verbose", "-o", (dir / "out2").string(), (dir / "in").string()});
        EXPECT_EQ(verbose.status, 0);
        const std::string note = with_source(c.raw_err, (dir / "in" / "disk.td0").string());
        EXPECT_NE(verbose.out.find(verdict_line + "\n  " + note), std::string::npos) << verbose.out;
    } else if (report.contains("trailing")) {
        EXPECT_TRUE(report["trailing"].is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Verdicts, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<verdict_case> &p) {
                             return std::string(p.param.name);
                         });

// The disk's own error keeps its mark where the format can: exact in IMD
// and HFE, read back as a data error.
TEST(Verdicts, FlaggedMediaErrorIsKeptByImdAndHfe) {
    temp_dir dir;
    td_test::write_file(dir / "disk.td0", disk(odd::flagged));
    for (const char *name : {"disk.imd", "disk.hfe"}) {
        auto r = run({sectorexport, (dir / "disk.td0").string(), (dir / name).string()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "") << name;
    }
    EXPECT_EQ(imd_error_marks(dir / "disk.imd"), std::vector<std::string>{"0/0/2"});
    EXPECT_EQ(hfe_error_marks(dir / "disk.hfe"), std::vector<std::string>{"0/0/2"});
}

// With --salvage a corrupt image is written, every corrupt sector marked
// as a data error in IMD and HFE and listed by position; the line names
// what was written in its place.
TEST(Verdicts, SalvagedCorruptSectorsAreMarked) {
    struct salvage_case {
        odd kind;
        std::string imd, hfe, raw;
    };
    const salvage_case salvage_cases[] = {
        {odd::crc_mismatch,
         "warning: @S: 1 sector corrupt in the image file (stored CRC does not match), written as stored, "
         "marked as a data error: 0/0/2\n",
         "warning: @S: 1 sector corrupt in the image file (stored CRC does not match), written as stored, "
         "marked as a data error: 0/0/2\n",
         "warning: @S: 1 sector corrupt in the image file (stored CRC does not match), written as stored, "
         "with no mark of the error: 0/0/2\n"},
        {odd::unexpandable,
         "warning: @S: 1 sector corrupt in the image file (payload does not expand), written as far as it "
         "expands, padded with 0x00, marked as a data error: 0/0/2\n",
         "warning: @S: 1 sector corrupt in the image file (payload does not expand), written as far as it "
         "expands, padded with 0xE5, marked as a data error: 0/0/2\n",
         "warning: @S: 1 sector corrupt in the image file (payload does not expand), written as far as it "
         "expands, padded with 0xE5, with no mark of the error: 0/0/2\n"},
    };
    for (const salvage_case &c : salvage_cases) {
        temp_dir dir;
        const std::string s = (dir / "disk.td0").string();
        td_test::write_file(dir / "disk.td0", disk(c.kind));
        auto imd = run({sectorexport, "--salvage", s, (dir / "disk.imd").string()});
        EXPECT_EQ(imd.status, 0);
        EXPECT_EQ(imd.err, with_source(c.imd, s));
        auto hfe = run({sectorexport, "--salvage", "--fill=0xE5", s, (dir / "disk.hfe").string()});
        EXPECT_EQ(hfe.status, 0);
        EXPECT_EQ(hfe.err, with_source(c.hfe, s));
        auto raw = run({sectorexport, "--salvage", "--fill=0xE5", s, (dir / "disk.img").string()});
        EXPECT_EQ(raw.status, 0);
        EXPECT_EQ(raw.err, with_source(c.raw, s));
        EXPECT_EQ(imd_error_marks(dir / "disk.imd"), std::vector<std::string>{"0/0/2"});
        EXPECT_EQ(hfe_error_marks(dir / "disk.hfe"), std::vector<std::string>{"0/0/2"});
        // What the raw image holds in the sector's place: the stored bytes,
        // or what the payload expands to before its fault, then the fill.
        std::string raw_bytes = td_test::read_file(dir / "disk.img");
        ASSERT_EQ(raw_bytes.size(), two_sides);
        std::string second = raw_bytes.substr(256, 256);
        if (c.kind == odd::crc_mismatch) {
            std::string expected(256, static_cast<char>(fill_of(0, 0, 2)));
            expected[100] = static_cast<char>(expected[100] ^ 0x01);
            EXPECT_EQ(second, expected);
        } else {
            EXPECT_EQ(second, std::string(256, '\xE5'));
        }
        // The collection run with --salvage: damaged, written.
        fs::create_directory(dir / "in");
        td_test::write_file(dir / "in" / "disk.td0", disk(c.kind));
        auto col = run(
            {sectorexport, "--salvage", "--format=imd", "-o", (dir / "out").string(), (dir / "in").string()});
        EXPECT_EQ(col.status, 0) << col.out;
        EXPECT_NE(
            col.out.find(": damaged: salvaged, the corrupt data marked as data errors: 1 sector corrupt "
                         "in the image file"),
            std::string::npos)
            << col.out;
        EXPECT_NE(col.out.find(": 0 exact, 0 lossy, 1 damaged, 0 failed"), std::string::npos) << col.out;
        EXPECT_TRUE(fs::exists(dir / "out" / "disk.imd"));
    }
}

} // namespace

namespace {

// The text of a manual page's source between ".EX" and ".EE" after the line
// `start`, with the escapes of its examples undone ("\-", "\&", "\(aq").
std::vector<std::string> man_example(const std::string &page, const std::string &start) {
    std::vector<std::string> lines;
    size_t at = page.find(start);
    if (at == std::string::npos)
        return lines;
    size_t end = page.find("\n.EE", at);
    std::string text = page.substr(at + start.size() + 1, end - at - start.size() - 1);
    for (auto [from, to] : {std::pair<std::string, std::string>{"\\-", "-"}, {"\\&", ""}, {"\\(aq", "'"}})
        for (size_t p; (p = text.find(from)) != std::string::npos;)
            text.replace(p, from.size(), to);
    size_t begin = 0;
    for (size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1)
        lines.push_back(text.substr(begin, nl - begin));
    lines.push_back(text.substr(begin));
    return lines;
}

TEST(Docs, SectorlistExampleIsWhatItPrints) {
    const std::string page = td_test::read_file(fs::path(SOURCE_DIR) / "man" / "sectorlist.1.in");
    std::vector<std::string> shown = man_example(page, "$ sectorlist sample.td0");
    ASSERT_GT(shown.size(), 10u);
    ASSERT_EQ(shown.back(), "...");
    shown.pop_back();
    auto r = run({SECTORLIST_PATH, (fs::path(SOURCE_DIR) / "examples" / "sample.td0").string()});
    ASSERT_EQ(r.status, 0);
    std::string expected;
    for (const std::string &line : shown)
        expected += line + "\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
}

// The README's recipe that lists the damaged images of a folder, run as it
// stands: it names the damaged ones (a corrupt sector, a file cut short),
// never a good file with transfer padding.
TEST(Docs, ReadmeRecipeListsTheDamagedImages) {
    const std::string readme = td_test::read_file(fs::path(SOURCE_DIR) / "README.md");
    const std::string start = "    for f in *.td0 *.TD0;";
    size_t at = readme.find(start);
    ASSERT_NE(at, std::string::npos);
    std::string recipe = readme.substr(at + 4, readme.find('\n', at) - at - 4);
    const std::string program = "./build/release/sectorverify";
    size_t p = recipe.find(program);
    ASSERT_NE(p, std::string::npos) << recipe;
    recipe.replace(p, program.size(), SECTORVERIFY_PATH);

    temp_dir dir;
    td_test::write_file(dir / "good.td0", disk());
    td_test::write_file(dir / "padded.td0", with_padding(0x1A));
    td_test::write_file(dir / "flagged.td0", disk(odd::flagged));
    td_test::write_file(dir / "changed.td0", disk(odd::crc_mismatch));
    td_test::write_file(dir / "CUT.TD0", cut_before_its_end());
    td_test::run_options shell;
    shell.wrap = false; // the shell is not ours; the program it runs is
    auto r = run({"/bin/sh", "-c", "cd '" + dir.path().string() + "' && " + recipe}, shell);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "changed.td0\nCUT.TD0\n");
}

} // namespace
