// sectormerge: the account lines and target of a built pair of dumps; a
// real image, a copy with one sector damaged and a copy with another
// comment (and its own ImageDisk export) merged back to the original; dumps
// of other disks refused, and merged when forced; a target that names a
// dump; the JSON report.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

const std::string sectormerge = SECTORMERGE_PATH;
const std::string sectorexport = SECTOREXPORT_PATH;

// Two dumps of a disk of two tracks of four 128-byte sectors, each sector
// filled with its own byte. The first misread 0/0/3 and holds 1/0/4 as an
// ID without data; the second lacks 0/0/2 and 1/0/4.
bytes first_dump() {
    image_builder b;
    b.track(4, 0, 0).raw_sector(0, 0, 1, 0, 0x01).raw_sector(0, 0, 2, 0, 0x02);
    b.sector(0, 0, 3, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x33)).raw_sector(0, 0, 4, 0, 0x04);
    b.track(4, 1, 0).raw_sector(1, 0, 1, 0, 0x11).raw_sector(1, 0, 2, 0, 0x12).raw_sector(1, 0, 3, 0, 0x13);
    b.no_data_sector(1, 0, 4, 0, TD_FLAG_NO_DATA);
    return b.end().build();
}

bytes second_dump() {
    image_builder b;
    b.track(3, 0, 0).raw_sector(0, 0, 1, 0, 0x01).raw_sector(0, 0, 3, 0, 0x03).raw_sector(0, 0, 4, 0, 0x04);
    b.track(3, 1, 0).raw_sector(1, 0, 1, 0, 0x11).raw_sector(1, 0, 2, 0, 0x12).raw_sector(1, 0, 3, 0, 0x13);
    return b.end().build();
}

TEST(Sectormerge, AccountAndTarget) {
    temp_dir dir;
    const std::string a = (dir / "a.td0").string(), b = (dir / "b.td0").string(),
                      t = (dir / "best.img").string();
    td_test::write_file(a, first_dump());
    td_test::write_file(b, second_dump());
    auto r = run({sectormerge, a, b, t});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "merged 2 dumps into `" + t +
                         "': 8 sectors\n"
                         "from `" +
                         a +
                         "': 6 sectors\n"
                         "from `" +
                         b +
                         "': 1 sector\n"
                         "confirmed by more than one good copy: 5 sectors\n"
                         "conflicts, good copies that disagree: 0 sectors, 0 resolved by majority\n"
                         "still bad, a data error in every dump: 0 sectors\n"
                         "still missing, data in no dump: 1 sector: 1/0/4\n"
                         "lacking: `" +
                         a + "' 1 sector, `" + b + "' 2 sectors\n");
    EXPECT_EQ(r.err, "warning: " + t + ": 1 sector without data, filled with 0x00: 1/0/4\n");
    std::string want;
    for (int fill : {0x01, 0x02, 0x03, 0x04, 0x11, 0x12, 0x13, 0x00})
        want += std::string(128, static_cast<char>(fill));
    EXPECT_EQ(td_test::read_file(t), want);

    // The report: every sector's copies, the choice and the dump taken.
    const std::string report = (dir / "merge.json").string();
    r = run({sectormerge, "--report=" + report, "-q", a, b, (dir / "again.imd").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto json = nlohmann::json::parse(td_test::read_file(report));
    ASSERT_EQ(json["sectors"].size(), 8u);
    EXPECT_EQ(json["sectors"][2]["copies"], nlohmann::json({"bad", "good"}));
    EXPECT_EQ(json["sectors"][2]["taken"], 1);
    EXPECT_EQ(json["sectors"][2]["choice"], "good");
    EXPECT_EQ(json["sectors"][7]["copies"], nlohmann::json({"no data", "absent"}));
    EXPECT_EQ(json["sectors"][7]["choice"], "missing");
    EXPECT_TRUE(json["sectors"][7]["taken"].is_null());
    EXPECT_EQ(json["counts"]["confirmed"], 5);
    EXPECT_EQ(json["dumps"][1]["lacking"], 2);
    EXPECT_FALSE(json.contains("forced"));
}

// Dumps of other disks: refused with the measure, nothing written; merged
// all the same with --force-merge, with a warning.
TEST(Sectormerge, OtherDisksRefusedUnlessForced) {
    temp_dir dir;
    const std::string a = (dir / "a.td0").string(), other = (dir / "other.td0").string(),
                      t = (dir / "best.img").string();
    td_test::write_file(a, first_dump());
    td_test::write_file(other, image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 1, 0x55).end().build());
    const std::string reason =
        "`" + other + "' is not a dump of the disk of `" + a +
        "': it has 256-byte sectors, 1 a track from number 1, against 128-byte sectors, 4 "
        "a track from number 1";
    auto r = run({sectormerge, a, other, t});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + reason + " (--force-merge merges them all the same)\n");
    EXPECT_FALSE(fs::exists(t));
    r = run({sectormerge, "--force-merge", "--format=imd", a, other, t});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("warning: " + reason + "; merged all the same (--force-merge)\n", 0), 0u) << r.err;
    EXPECT_TRUE(fs::exists(t));
}

// Nothing replaces a dump: neither the first nor a later one.
TEST(Sectormerge, TargetThatIsADumpIsRefused) {
    temp_dir dir;
    const std::string a = (dir / "a.td0").string(), b = (dir / "b.td0").string();
    td_test::write_file(a, first_dump());
    td_test::write_file(b, second_dump());
    for (const std::string &target : {a, b}) {
        auto r = run({sectormerge, "--format=raw", "--force", a, b, target});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: `" + target + "' is the source image\n");
    }
    // Nor the report, whatever the dump's format.
    const std::string imd = (dir / "c.imd").string();
    ASSERT_EQ(run({sectorexport, b, imd}).status, 0);
    const std::string imd_bytes = td_test::read_file(imd);
    auto r = run({sectormerge, "--report=" + imd, a, imd, (dir / "t.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: `" + imd + "' is the source image\n");
    EXPECT_EQ(td_test::read_file(imd), imd_bytes);
    EXPECT_FALSE(fs::exists(dir / "t.img"));
    EXPECT_EQ(td_test::read_file(a), td_test::as_string(first_dump()));
    EXPECT_EQ(td_test::read_file(b), td_test::as_string(second_dump()));
}

// Where the first raw payload of a sector lies in a normal image.
uint32_t first_raw_payload(const bytes &image) {
    auto loaded = td_test::load_disk(image);
    for (uint32_t i = 0; i < loaded->disk.sector_count; ++i) {
        const td_disk_sector &s = loaded->disk.sectors[i];
        if (s.has_data != 0 && s.enc == TD_ENC_RAW && s.payload_len > 16)
            return s.offset + TD_SECTOR_HDR_SIZE + TD_SECTOR_DATA_HDR_SIZE;
    }
    return 0;
}

// A real image, a copy with one sector damaged (a byte of its data changed,
// so that its CRC fails) and a copy with another comment: one disk, and
// the merge of the damaged copy with either other restores the original's
// sectors; so does its ImageDisk export as the second dump.
TEST(Sectormerge, RealImageRestoredFromItsCopies) {
    const fs::path sample = fs::path(SHARED_IMAGES_DIR) / "hp85-ss80.td0";
    TD_REQUIRE_SAMPLE(sample);
    std::string text = td_test::read_file(sample);
    const bytes original(text.begin(), text.end());
    ASSERT_EQ(original[0], 'T'); // a normal image, changed in place below
    bytes damaged = original;
    uint32_t at = first_raw_payload(original);
    ASSERT_GT(at, 0u);
    damaged[at + 7] ^= 0x5A;
    bytes other_comment = original;
    auto loaded = td_test::load_disk(original);
    ASSERT_EQ(loaded->disk.has_comment, 1);
    other_comment[TD_IMG_HDR_SIZE + TD_COMMENT_HDR_SIZE] ^= 0x01;

    temp_dir dir;
    const std::string orig = (dir / "orig.td0").string(), dmg = (dir / "damaged.td0").string(),
                      cmt = (dir / "comment.td0").string(), imd = (dir / "orig.imd").string(),
                      want = (dir / "orig.img").string();
    td_test::write_file(orig, original);
    td_test::write_file(dmg, damaged);
    td_test::write_file(cmt, other_comment);
    ASSERT_EQ(run({sectorexport, orig, want}).status, 0);
    ASSERT_EQ(run({sectorexport, orig, imd}).status, 0);

    // The original's own bad sectors, as a merge of it alone counts them.
    auto line_of = [](const std::string &out, const std::string &start) {
        size_t from = out.find("\n" + start);
        return from == std::string::npos ? std::string()
                                         : out.substr(from + 1, out.find('\n', from + 1) - from - 1);
    };
    auto still_bad = [&](const std::string &out) { return line_of(out, "still bad, "); };
    // The files the original's own bad and missing sectors belong to (a LIF disk).
    auto damaged_files = [&](const std::string &out) { return line_of(out, "files still damaged (LIF): "); };
    auto alone = run({sectormerge, orig, (dir / "alone.img").string()});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const std::string baseline = still_bad(alone.out), baseline_files = damaged_files(alone.out);
    ASSERT_NE(baseline, "");
    ASSERT_NE(baseline_files, "");

    for (const std::string &second : {cmt, imd}) {
        const std::string target = (dir / "best.img").string();
        fs::remove(target);
        auto r = run({sectormerge, dmg, second, target});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("from `" + second + "': 1 sector\n"), std::string::npos) << r.out;
        EXPECT_EQ(still_bad(r.out), baseline) << second;
        EXPECT_EQ(damaged_files(r.out), baseline_files) << second;
        EXPECT_TRUE(td_test::read_file(target) == td_test::read_file(want)) << second;
    }
    // Alone, the damaged copy keeps its bad sector, marked as a data error.
    auto r = run({sectormerge, dmg, (dir / "damaged.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(still_bad(r.out), baseline) << r.out;
    EXPECT_NE(damaged_files(r.out), baseline_files) << r.out; // one file more
}

} // namespace
