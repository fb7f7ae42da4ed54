// The web page's C API built natively, so that the sanitizer build checks
// it too: what it keeps of long line lists, how it escapes text, what it
// hands out for every kind of input. The page tests compare its output
// with the programs' in the browser.
#include "shim.h"

#include "expansion_bombs.hpp"
#include "fs_disks.hpp"
#include "hostile_images.hpp"
#include "image_builder.hpp"
#include "run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using td_test::bytes;
using td_test::image_builder;

struct read_result {
    int status;
    std::string report;
    uint32_t raw, imd, svg;
    std::string report_line; // TDW_OUTPUT_REPORT
};

read_result read_bytes(const bytes &image, const char *name = "disk.td0") {
    tdw_session *session = tdw_open(name, static_cast<uint32_t>(image.size()));
    EXPECT_NE(session, nullptr);
    if (!image.empty())
        std::memcpy(tdw_input(session), image.data(), image.size());
    read_result result{tdw_read(session, 1700000000),
                       tdw_report(session),
                       tdw_output_size(session, TDW_OUTPUT_RAW),
                       tdw_output_size(session, TDW_OUTPUT_IMD),
                       tdw_output_size(session, TDW_OUTPUT_SVG),
                       {}};
    if (const uint8_t *line = tdw_output(session, TDW_OUTPUT_REPORT))
        result.report_line.assign(reinterpret_cast<const char *>(line),
                                  tdw_output_size(session, TDW_OUTPUT_REPORT));
    // Every output that has a size has bytes.
    for (int kind : {TDW_OUTPUT_RAW, TDW_OUTPUT_IMD, TDW_OUTPUT_SVG, TDW_OUTPUT_HFE, TDW_OUTPUT_REPORT,
                     TDW_OUTPUT_D88, TDW_OUTPUT_EDSK})
        EXPECT_EQ(tdw_output(session, kind) != nullptr, tdw_output_size(session, kind) != 0) << kind;
    tdw_close(session);
    return result;
}

bytes sample() {
    std::ifstream in(SOURCE_DIR "/examples/sample.td0", std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(WebShim, SampleReadsWholeWithBothExportsAndPicture) {
    read_result r = read_bytes(sample(), "sample.td0");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, 368640u);
    EXPECT_GT(r.imd, 0u);
    EXPECT_GT(r.svg, 0u);
    EXPECT_NE(r.report.find("\"error\":\"\""), std::string::npos);
    EXPECT_NE(
        r.report.find("\"comment\":{\"date\":\"1997-2-5 9:0:0\",\"calendar_date\":\"1997-03-05 09:00:00\","
                      "\"text\":\"sectortools sample disk\\nFAT12, 360 KB, three files\"}"),
        std::string::npos)
        << r.report;
    EXPECT_NE(r.report.find("\"tracks\":80,\"sectors\":720"), std::string::npos);
    // 40 cylinders of two sides at 250 kbit/s: HFE's 512-byte blocks.
    EXPECT_NE(r.report.find("\"hfe\":{\"made\":true,\"size\":1004544,"), std::string::npos);
    EXPECT_NE(r.report.find("\"drive_type\":1,"), std::string::npos);
    // D88: a 688-byte header, then 80 tracks of 9 sectors, each with its
    // 16-byte header. EDSK: a 256-byte disk header, then 80 tracks of a
    // 256-byte track header and 9 sectors of 512 bytes.
    EXPECT_NE(
        r.report.find("\"d88\":{\"made\":true,\"size\":" + std::to_string(688 + 720 * (16 + 512)) + ","),
        std::string::npos)
        << r.report;
    EXPECT_NE(
        r.report.find("\"edsk\":{\"made\":true,\"size\":" + std::to_string(256 + 80 * (256 + 9 * 512)) + ","),
        std::string::npos)
        << r.report;
}

// Input that is no image, or nothing, or an image cut anywhere: a report
// with the error line, never a crash. A cut between two tracks is an image
// that ends there.
TEST(WebShim, EveryCutOfTheSampleGivesAReport) {
    bytes image = sample();
    size_t whole = 0;
    for (size_t size = 0; size < image.size(); size += 61) {
        read_result r = read_bytes(bytes(image.begin(), image.begin() + static_cast<long>(size)), "cut.td0");
        SCOPED_TRACE(size);
        EXPECT_EQ(r.report.front(), '{');
        EXPECT_EQ(r.report.back(), '}');
        if (r.status == 0) {
            EXPECT_NE(r.report.find("\"error\":\"\""), std::string::npos);
            ++whole;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.report.find("\"error\":\"error: `cut.td0' is not a valid Teledisk image\""),
                      std::string::npos);
        }
        if (size < 12) {
            EXPECT_NE(r.report.find("\"form\":\"none\""), std::string::npos);
        }
    }
    EXPECT_LT(whole, image.size() / 61 / 10);
}

// A list keeps its first 1000 lines and counts all: 1200 sectors with flags
// make 1200 sectorlint lines.
TEST(WebShim, LongListsAreCutAndCounted) {
    image_builder builder;
    for (uint8_t track = 0; track < 200; ++track) {
        builder.track(6, static_cast<uint8_t>(track / 2), static_cast<uint8_t>(track % 2));
        for (uint8_t sector = 1; sector <= 6; ++sector)
            builder.sector(static_cast<uint8_t>(track / 2), static_cast<uint8_t>(track % 2), sector, 2,
                           TD_FLAG_DELETED, 0, bytes(512, sector));
    }
    builder.end();
    read_result r = read_bytes(builder.build());
    size_t lint = r.report.find("\"lint\":{\"lines\":[");
    size_t verify = r.report.find("\"verify\":");
    ASSERT_NE(lint, std::string::npos);
    std::string list = r.report.substr(lint, verify - lint);
    EXPECT_EQ(count(list, "has flags 4\""), 1000u);
    EXPECT_NE(list.find("\"total\":1200"), std::string::npos) << list.substr(list.size() - 200);
}

// Text from the image comes out as valid JSON: markup and quotes escaped,
// control bytes as \u00XX, bytes that are no UTF-8 as their Latin-1
// characters, UTF-8 as it stands.
TEST(WebShim, CommentTextIsEscaped) {
    std::string text = std::string("a \"q\" \\ <b>\x01\xE9 \xC3\xA9") + '\0' + "two";
    bytes image = image_builder().comment(text).track(1, 0, 0).raw_sector(0, 0, 1).end().build();
    read_result r = read_bytes(image);
    EXPECT_NE(r.report.find("\"text\":\"a \\\"q\\\" \\\\ <b>\\u0001\xC3\xA9 \xC3\xA9\\ntwo\""),
              std::string::npos)
        << r.report;
    ASSERT_TRUE(nlohmann::json::accept(r.report));
    EXPECT_EQ(nlohmann::json::parse(r.report)["comment"]["text"], "a \"q\" \\ <b>\x01\xC3\xA9 \xC3\xA9\ntwo");
    // sectorexport's report keeps its own rule: U+FFFD for what is no UTF-8.
    ASSERT_TRUE(nlohmann::json::accept(r.report_line)) << r.report_line;
    EXPECT_EQ(nlohmann::json::parse(r.report_line)["comment"]["text"],
              "a \"q\" \\ <b>\x01\xEF\xBF\xBD \xC3\xA9\ntwo");
}

// The report line is what `sectorexport --salvage --report=FILE -o . NAME`
// writes for the same file, run in its folder: whole, lossy, damaged,
// failed and no image at all.
TEST(WebShim, ReportLineIsSectorexportsReport) {
    namespace fs = std::filesystem;
    bytes whole = sample();
    bytes lossy = td_test::two_size_disk(
        image_builder().comment(std::string_view("two\0sizes\xFF", 10), {108, 3, 1, 12, 30, 5}));
    const struct {
        const char *name;
        bytes image;
    } cases[] = {
        {"sample.td0", whole},
        {"lossy.TD0", lossy},
        {"cut.td0", bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))},
        {"far.td0", image_builder()
                        .track(1, 0, 0)
                        .raw_sector(0, 0, 1, 6)
                        .track(1, 255, 127)
                        .raw_sector(255, 127, 1, 6)
                        .end()
                        .build()},
        {"notes.txt", bytes{'n', 'o', 't', 'e', 's'}},
        {"empty.td0", bytes{}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        td_test::temp_dir dir;
        td_test::write_file(dir / c.name, c.image);
        td_test::run_options in_dir;
        std::string where = dir.path().string();
        in_dir.in_child = [where] {
            if (chdir(where.c_str()) != 0)
                std::_Exit(99);
        };
        td_test::run({SECTOREXPORT_PATH, "--salvage", "--report=r.jsonl", "-o", ".", c.name}, in_dir);
        std::string expected = td_test::read_file(dir / "r.jsonl");
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(read_bytes(c.image, c.name).report_line, expected);
    }
}

// A raw image past the programs' limit, which the page keeps, is not made,
// with sectorexport's limit line; the IMD file still is.
TEST(WebShim, HugeRawGeometryIsNotMade) {
    // 256 cylinders of two sides of 255 sectors of 8 KiB (numbers 1 to 255).
    bytes image = image_builder()
                      .track(2, 0, 0)
                      .raw_sector(0, 0, 1, 6)
                      .raw_sector(0, 0, 255, 6)
                      .track(1, 255, 1)
                      .raw_sector(255, 1, 255, 6)
                      .end()
                      .build();
    read_result r = read_bytes(image);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, 0u);
    EXPECT_GT(r.imd, 0u);
    EXPECT_NE(r.report.find("\"error\":\"error: `disk.td0' would make a raw disk of 1069547520 bytes, more "
                            "than the limit of 67108864 (--max-size raises it)\""),
              std::string::npos)
        << r.report;
}

// Hostile images: the page keeps the programs' limit and says so with
// their lines; what it makes stays within the limit.
TEST(WebShim, HostileImagesKeepTheLimit) {
    struct hostile_case {
        const char *name;
        bytes image;
        int status;
        std::vector<std::string> in_report; // JSON fragments
        bool raw, imd, svg;                 // which outputs are made
    };
    const std::string limit_tail = " (--max-size raises it)\"";
    const hostile_case cases[] = {
        {"huge_geometry",
         td_test::huge_geometry(),
         0,
         {"\"error\":\"error: `x.td0' would make a raw disk of 68719476736 bytes, more than the limit of "
          "67108864" +
          limit_tail},
         false,
         false,
         true},
        {"size_code_7",
         td_test::size_code_7(1 << 20),
         0,
         {"\"picture\":{\"made\":true,\"error\":\"\"}"},
         false,
         false,
         true},
        {"size_code_7_4mb",
         td_test::size_code_7(4 << 20),
         0,
         {"\"raw\":{\"made\":false", "holds no sectors to export"},
         false,
         false,
         true},
        {"many_tracks",
         td_test::many_tracks(),
         0,
         {"duplicate sectors, dropped", "tracks on a head above 1, dropped"},
         true,
         true,
         true},
        {"flipped_track_header",
         td_test::small_disk(true),
         0,
         {"warning: x.td0: 1 track header with a CRC error, placed by its sector IDs: 151/0 -> 12/0"},
         true,
         true,
         true},
        {"unpack_limit",
         td_test::large_lzw_image(5, 220).packed,
         1,
         {"\"error\":\"error: `x.td0' unpacks to more than the limit of 67108864 bytes (--max-size raises "
          "it)\""},
         false,
         false,
         false},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        read_result r = read_bytes(c.image, "x.td0");
        EXPECT_EQ(r.status, c.status);
        for (const std::string &fragment : c.in_report)
            EXPECT_NE(r.report.find(fragment), std::string::npos) << fragment << "\n"
                                                                  << r.report.substr(0, 2000);
        EXPECT_EQ(r.raw != 0, c.raw);
        EXPECT_EQ(r.imd != 0, c.imd);
        EXPECT_EQ(r.svg != 0, c.svg);
        EXPECT_LE(r.raw, 67108864u);
        EXPECT_LE(r.svg, 67108864u);
        // The picture is bounded by the disk: two disks at most, each
        // cylinder and head drawn once, well within the limit.
        EXPECT_LE(r.svg, uint32_t{32} << 20);
    }
}

} // namespace

namespace {

// What is on the disk: the report lists the files with their damaged
// ranges, and each file's bytes are handed out one at a time.
TEST(WebShim, FilesOfTheDiskWithTheirDamageAndBytes) {
    td_test::fat12_volume v;
    v.root_entry(0, "WS      COM", 0x20, 2, 1500);
    v.chain({2, 3});
    bytes ws(1500);
    for (size_t i = 0; i < ws.size(); ++i)
        ws[i] = static_cast<uint8_t>(i * 7);
    v.write({2, 3}, ws);
    v.root_entry(1, "OK      TXT", 0x20, 4, 3);
    v.chain({4});
    v.write({4}, {'y', 'e', 's'});
    const bytes image = v.td0({{td_test::fat12_volume::cluster_sector(3), td_test::sector_fate::missing}});
    tdw_session *session = tdw_open("disk.td0", static_cast<uint32_t>(image.size()));
    ASSERT_NE(session, nullptr);
    std::memcpy(tdw_input(session), image.data(), image.size());
    tdw_read(session, 1700000000);
    const nlohmann::json report = nlohmann::json::parse(tdw_report(session));
    const nlohmann::json &files = report["files"];
    EXPECT_EQ(files["filesystem"], "FAT12");
    ASSERT_EQ(files["list"].size(), 2u);
    EXPECT_EQ(files["list"][0]["name"], "WS.COM");
    EXPECT_EQ(files["list"][0]["damaged"], "bytes 1024-1499 (0/1/6 missing)");
    EXPECT_EQ(files["list"][1]["damaged"], "");
    EXPECT_EQ(files["list"][1]["date"], "2024-09-02 18:30:10");

    ASSERT_EQ(tdw_read_file(session, 1), 0);
    ASSERT_EQ(tdw_output_size(session, TDW_OUTPUT_FILE), 3u);
    EXPECT_EQ(std::memcmp(tdw_output(session, TDW_OUTPUT_FILE), "yes", 3), 0);
    // The damaged file: its good bytes as stored, the missing sector's as 0x00.
    ASSERT_EQ(tdw_read_file(session, 0), 0);
    ASSERT_EQ(tdw_output_size(session, TDW_OUTPUT_FILE), 1500u);
    const uint8_t *got = tdw_output(session, TDW_OUTPUT_FILE);
    EXPECT_EQ(std::memcmp(got, ws.data(), 1024), 0);
    EXPECT_EQ(got[1024], 0);
    EXPECT_EQ(tdw_read_file(session, 2), 1);
    tdw_close(session);

    // A disk with no file system: said so; no disk at all: null.
    EXPECT_EQ(nlohmann::json::parse(read_bytes(td_test::two_sector_disk()).report)["files"]["filesystem"],
              "unknown");
    EXPECT_TRUE(nlohmann::json::parse(read_bytes(bytes{'x'}).report)["files"].is_null());
}

} // namespace

namespace {

// Dumps of one disk of two tracks of four 512-byte sectors, each sector's
// data its own; `bad` (cylinder * 4 + sector - 1, or -1) read with a data
// error, its bytes garbled.
bytes disk_dump(uint8_t seed, int bad, const char *comment) {
    image_builder b;
    b.comment(comment);
    for (uint8_t cylinder = 0; cylinder < 2; ++cylinder) {
        b.track(4, cylinder, 0);
        for (uint8_t number = 1; number <= 4; ++number) {
            const unsigned index = cylinder * 4u + number - 1u;
            bytes data(512);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(seed * 31u + index * 7u + i * (index + 3u));
            if (static_cast<int>(index) == bad)
                for (size_t i = 0; i < data.size(); i += 5)
                    data[i] ^= 0x5A;
            b.sector(cylinder, 0, number, 2, static_cast<int>(index) == bad ? TD_FLAG_CRC_ERROR : 0, 0, data);
        }
    }
    return b.end().build();
}

// A session read and kept for merging, as the page's worker keeps one.
struct kept_session {
    tdw_session *session;
    int kept;
    kept_session(const bytes &image, const char *name)
        : session(tdw_open(name, static_cast<uint32_t>(image.size()))) {
        if (!image.empty())
            std::memcpy(tdw_input(session), image.data(), image.size());
        tdw_read(session, 1700000000);
        kept = tdw_keep(session);
    }
    ~kept_session() { tdw_close(session); }
    kept_session(const kept_session &) = delete;
    kept_session &operator=(const kept_session &) = delete;
};

std::string output_of(const tdw_session *session, int kind) {
    const uint8_t *data = tdw_output(session, kind);
    return data == nullptr
               ? std::string()
               : std::string(reinterpret_cast<const char *>(data), tdw_output_size(session, kind));
}

// Kept dumps group by the collection run's rule: two dumps of one disk, each
// with another bad sector, and a copy of the first with another comment are
// one disk; another disk of the same shape, a copy alone and a file that is
// no image are not.
TEST(WebShim, KeptDumpsGroupAsTheCollectionGroupsThem) {
    kept_session a(disk_dump(1, 1, "first"), "a.td0"), other(disk_dump(2, -1, "first"), "other.td0"),
        b(disk_dump(1, 6, "first"), "b.td0"), notes(bytes{'n', 'o'}, "notes.txt"),
        copy(disk_dump(1, 1, "a copy"), "copy.td0");
    EXPECT_EQ(a.kept, 1);
    EXPECT_EQ(notes.kept, 0);
    // A disk of sectors that are all one byte can be in no group: not kept.
    kept_session blank(td_test::two_sector_disk(0xE5, 0xE5), "blank.td0");
    EXPECT_EQ(blank.kept, 0);
    // What the session kept is the disk alone.
    EXPECT_EQ(tdw_output(a.session, TDW_OUTPUT_RAW), nullptr);
    const struct {
        std::vector<tdw_session *> sessions;
        const char *groups;
    } cases[] = {
        {{a.session, other.session, b.session, notes.session, copy.session},
         R"([{"members":[0,2,4],"differing":2}])"},
        {{b.session, a.session}, R"([{"members":[0,1],"differing":2}])"},
        {{a.session, copy.session}, "[]"},
        {{a.session, other.session}, "[]"},
        {{a.session, nullptr, notes.session}, "[]"},
        {{}, "[]"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tdw_same_disks(c.sessions.data(), static_cast<uint32_t>(c.sessions.size())),
                  std::string(c.groups));
    tdw_session *with_notes[] = {a.session, notes.session};
    EXPECT_EQ(tdw_merge(with_notes, 2, "a.merged"), nullptr);
    EXPECT_EQ(tdw_merge(with_notes, 0, "a.merged"), nullptr);
}

// The merge's account, exports and report are what sectormerge prints and
// writes for the same files; dumps of different disks get its refusal line.
TEST(WebShim, MergeIsWhatSectormergeMakes) {
    namespace fs = std::filesystem;
    const bytes first = disk_dump(1, 1, "first"), second = disk_dump(1, 6, "second"),
                other = disk_dump(2, -1, "x");
    kept_session a(first, "a.td0"), b(second, "b.td0"), c(other, "c.td0");
    td_test::temp_dir dir;
    td_test::write_file(dir / "a.td0", first);
    td_test::write_file(dir / "b.td0", second);
    td_test::write_file(dir / "c.td0", other);
    td_test::run_options in_dir;
    const std::string where = dir.path().string();
    in_dir.in_child = [where] {
        if (chdir(where.c_str()) != 0)
            std::_Exit(99);
    };
    auto lines = [](const std::string &text) {
        nlohmann::json list = nlohmann::json::array();
        std::string line;
        for (char ch : text) {
            if (ch != '\n') {
                line += ch;
                continue;
            }
            list.push_back(line);
            line.clear();
        }
        return list;
    };

    tdw_session *dumps[] = {a.session, b.session};
    tdw_session *merged = tdw_merge(dumps, 2, "a.merged");
    ASSERT_NE(merged, nullptr);
    auto report = nlohmann::json::parse(tdw_report(merged));
    EXPECT_EQ(report["error"], "");
    EXPECT_EQ(report["dumps"], nlohmann::json::array({"a.td0", "b.td0"}));
    EXPECT_EQ(report["counts"]["bad"], 0);
    EXPECT_EQ(report["disk"]["sectors"], 8);
    const struct {
        const char *key;
        int kind;
        const char *extension;
    } formats[] = {{"raw", TDW_OUTPUT_RAW, ".ima"},
                   {"imd", TDW_OUTPUT_IMD, ".imd"},
                   {"hfe", TDW_OUTPUT_HFE, ".hfe"},
                   {"d88", TDW_OUTPUT_D88, ".d88"},
                   {"edsk", TDW_OUTPUT_EDSK, ".dsk"}};
    for (const auto &f : formats) {
        SCOPED_TRACE(f.key);
        const std::string target = std::string("a.merged") + f.extension;
        std::vector<std::string> argv{SECTORMERGE_PATH, "a.td0", "b.td0", target};
        if (f.kind == TDW_OUTPUT_RAW)
            argv.insert(argv.begin() + 1, "--report=r.json");
        auto run = td_test::run(argv, in_dir);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(report[f.key]["warnings"]["lines"], lines(run.err));
        EXPECT_TRUE(output_of(merged, f.kind) == td_test::read_file(dir / target));
        if (f.kind == TDW_OUTPUT_RAW) {
            EXPECT_EQ(report["account"]["lines"], lines(run.out));
            EXPECT_EQ(output_of(merged, TDW_OUTPUT_REPORT), td_test::read_file(dir / "r.json"));
        }
    }
    tdw_close(merged);

    tdw_session *different[] = {a.session, c.session};
    merged = tdw_merge(different, 2, "a.merged");
    ASSERT_NE(merged, nullptr);
    report = nlohmann::json::parse(tdw_report(merged));
    auto run = td_test::run({SECTORMERGE_PATH, "a.td0", "c.td0", "refused.ima"}, in_dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(nlohmann::json::array({report["error"]}), lines(run.err));
    EXPECT_NE(report["error"].get<std::string>().find("is not a dump of the disk of `a.td0'"),
              std::string::npos);
    EXPECT_FALSE(report.contains("account"));
    EXPECT_EQ(report["raw"]["made"], false);
    EXPECT_EQ(tdw_output(merged, TDW_OUTPUT_RAW), nullptr);
    EXPECT_EQ(tdw_output(merged, TDW_OUTPUT_REPORT), nullptr);
    tdw_close(merged);
    // The dumps are still there for another merge.
    merged = tdw_merge(dumps, 2, "again");
    EXPECT_EQ(nlohmann::json::parse(tdw_report(merged))["error"], "");
    tdw_close(merged);
}

} // namespace
