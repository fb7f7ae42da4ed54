// sectorexport's collection run (-o OUTDIR SOURCE...) end to end, on a
// built tree of images: the verdict lines and the summary, the exit
// status, targets as a single export writes them, the same bytes for any
// number of jobs, duplicates, --strict and --salvage, the report against
// its schema and against the other programs on the real samples, and the
// progress line on a terminal only.
#include "fs_disks.hpp"
#include "hostile_images.hpp"
#include "image_builder.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::temp_dir;

// Beyond these constant paths and cut_reason the tests share no state. Collection tests build a
// tree, start sectorexport in it through tree::run, and compare its output, status and files with
// literal text or with a second run. The report tests pick single fields out of the JSON Lines
// with json_field, leave the schema check to Python, and hold the values against what the other
// programs print for the same images.
const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectorlist = SECTORLIST_PATH;
const std::string sectorverify = SECTORVERIFY_PATH;
const std::string sectorunpack = SECTORUNPACK_PATH;
const std::string schema = std::string(SOURCE_DIR) + "/docs/report.schema.json";
const std::string python = "/usr/bin/python3";

// Tools that are not ours run outside the test wrapper.
td_test::run_options not_wrapped() {
    td_test::run_options o;
    o.wrap = false;
    return o;
}

// Two sectors of 128 bytes, the second filled with fill + 1, so that swapped sectors show. The
// image takes 12 + 4 + 2 * (6 + 3 + 128) + 4 = 294 bytes, its raw target 256. The same fill gives
// an identical disk, which the duplicate tests build on.
bytes small_disk(uint8_t fill) {
    return image_builder()
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 0, fill)
        .raw_sector(0, 0, 2, 0, static_cast<uint8_t>(fill + 1))
        .end()
        .build();
}

// Cut inside the second track's first sector.
bytes damaged_disk() {
    bytes whole = image_builder()
                      .track(2, 0, 0)
                      .raw_sector(0, 0, 1, 0, 0x51)
                      .raw_sector(0, 0, 2, 0, 0x52)
                      .track(2, 1, 0)
                      .raw_sector(1, 0, 1, 0, 0x53)
                      .raw_sector(1, 0, 2, 0, 0x54)
                      .end()
                      .build();
    // Keeps the image header (12), the first track header (4), its two sectors of 137 each, the
    // second track header (4) and 20 bytes more: 314 in all. Of those 20, 9 are the sector's two
    // headers, so 11 of its 128 payload bytes remain. The two whole sectors are what --salvage can
    // export.
    whole.resize(12 + 4 + 2 * (6 + 3 + 128) + 4 + 20);
    return whole;
}

std::string text_of(const fs::path &p) {
    return td_test::read_file(p);
}

// The tree: nested folders, three cases of the extension, a damaged and a
// lossy image, two copies of one disk, a non-image, a dangling symlink
// (unreadable, also for root), a target that holds a TeleDisk image, and
// a file the run leaves alone.
struct tree {
    temp_dir dir;
    // Seven of the eight entries under src have the extension in some case, so a run over src sees
    // 7 images. Tests spell out counts, paths and byte totals that follow from these files; a file
    // added here changes them.
    tree() {
        fs::create_directories(dir / "src/nested/deeper");
        fs::create_directories(dir / "out");
        td_test::write_file(dir / "src/A.TD0", small_disk(0x10));
        td_test::write_file(dir / "src/nested/deeper/copy.td0", small_disk(0x10));
        td_test::write_file(dir / "src/nested/lossy.Td0", td_test::two_size_disk());
        td_test::write_file(dir / "src/nested/cut.td0", damaged_disk());
        td_test::write_file(dir / "src/junk.td0",
                            bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
        fs::create_symlink(dir / "nowhere.td0", dir / "src/gone.td0");
        td_test::write_file(dir / "src/held.td0", small_disk(0x30));
        // Filled unlike its source (0x70, not 0x30), so the bytes tell whether a run has replaced
        // it.
        td_test::write_file(dir / "out/held.img", small_disk(0x70));
        td_test::write_file(dir / "src/notes.txt", bytes{'x'});
    }
    // Puts the program's name in front of the arguments and replaces an in_child hook set by the
    // caller. The child changes into the tree's folder, so arguments and expected messages can use
    // short paths such as src/A.TD0; the test process stays where it is and reaches the files
    // through operator/.
    td_test::run_result run(std::vector<std::string> args, td_test::run_options o = {}) const {
        args.insert(args.begin(), sectorexport);
        std::string where = dir.path().string();
        o.in_child = [where] {
            // Status 99 is none that the tests expect, so a run that could not enter the tree
            // cannot pass for a real one.
            if (chdir(where.c_str()) != 0)
                std::_Exit(99);
        };
        return td_test::run(args, o);
    }
    fs::path operator/(const std::string &name) const { return dir / name; }
};

// The summary's time line, which no two runs share.
std::string masked(const std::string &out) {
    return std::regex_replace(out, std::regex("time: [0-9.]+ s\n"), "time: T s\n");
}

// A field of a JSON Lines object: a string (in its quotes), a number or a
// literal.
std::string json_field(const std::string &line, const std::string &key) {
    // The first match in the line wins, so for a key that occurs twice, such as verdict, the
    // caller passes the line from the right object on. Strings keep their quotes, which tells
    // "null" from null. An object as the value, or a missing key, gives an empty string. The
    // string pattern ends at the next quote, so it suits values without escaped quotes.
    std::smatch m;
    std::regex re("\"" + key + "\":(\"[^\"]*\"|[0-9]+|null|true|false)");
    return std::regex_search(line, m, re) ? m[1].str() : "";
}

// The offset is where the payload cut short in damaged_disk begins: the second track's first
// sector starts at 12 + 4 + 2 * 137 + 4 = 294, and its headers of 6 and 3 bytes put the payload at
// 303.
const std::string cut_reason =
    "damaged image, reading stopped in track 1/0: sector payload not valid at offset 303";

TEST(Collection, VerdictLinesSummaryAndStatus) {
    tree t;
    // A report file that is a source is refused before the run.
    auto refused = t.run({"--report=src/A.TD0", "-o", "out", "src"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: `src/A.TD0' is a source of the run; the report is not written there\n");
    EXPECT_EQ(td_test::as_string(small_disk(0x10)), text_of(t / "src/A.TD0"));
    EXPECT_FALSE(fs::exists(t / "out/A.img"));

    auto r = t.run({"-o", "out", "src"});
    EXPECT_EQ(
        masked(r.out),
        "src/A.TD0: exact\n"
        "src/gone.td0: failed: cannot be read (No such file or directory)\n"
        "src/held.td0: failed: `out/held.img' holds a TeleDisk image; not replaced (--force replaces it)\n"
        "src/junk.td0: failed: not a valid TeleDisk image\n"
        "src/nested/cut.td0: damaged: not exported (--salvage exports what was read): " +
            cut_reason +
            "\n"
            "src/nested/deeper/copy.td0: exact\n"
            "src/nested/lossy.Td0: lossy: 2 of 4 sectors dropped (50 %), IMD keeps 4\n"
            "7 images: 2 exact, 1 lossy, 1 damaged, 3 failed, 0 duplicates skipped\n"
            "identical: src/A.TD0 src/nested/deeper/copy.td0\n"
            "2036 bytes read, 768 bytes written\n"
            "time: T s\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(fs::exists(t / "out/A.img"));
    EXPECT_TRUE(fs::exists(t / "out/nested/deeper/copy.img"));
    EXPECT_TRUE(fs::exists(t / "out/nested/lossy.img"));
    EXPECT_FALSE(fs::exists(t / "out/nested/cut.img"));
    EXPECT_FALSE(fs::exists(t / "out/notes.img"));
    EXPECT_EQ(td_test::as_string(small_disk(0x70)), text_of(t / "out/held.img")) << "the image stays";

    // --quiet keeps the summary; --verbose adds the warning lines.
    auto quiet = t.run({"--quiet", "-o", "out", "src"});
    EXPECT_EQ(masked(quiet.out), masked(r.out.substr(r.out.find("7 images"))));
    auto verbose = t.run({"-v", "-o", "out", "src/nested/lossy.Td0"});
    EXPECT_EQ(masked(verbose.out),
              "src/nested/lossy.Td0: lossy: 2 of 4 sectors dropped (50 %), IMD keeps 4\n"
              "  warning: src/nested/lossy.Td0: 2 sectors of another size or outside the "
              "geometry, dropped: 1/0/1 1/0/2\n"
              "1 image: 0 exact, 1 lossy, 0 damaged, 0 failed, 0 duplicates skipped\n"
              "828 bytes read, 256 bytes written\n"
              "time: T s\n");
    EXPECT_EQ(verbose.status, 0) << "lossy counts as exported";
}

TEST(Collection, TargetsAsSingleExportsWriteThem) {
    tree t;
    // --force lets held.td0 replace the image at its target, and --salvage exports the sectors
    // before the cut, which leaves two sources to fail.
    auto r = t.run({"--salvage", "--force", "-o", "out", "src"});
    EXPECT_EQ(r.status, 1) << r.out; // the non-image and the dangling link
    EXPECT_NE(r.out.find("src/nested/cut.td0: damaged: salvaged, 2 sectors read: " + cut_reason + "\n"),
              std::string::npos)
        << r.out;
    for (const char *format : {"raw", "imd", "hfe"}) {
        std::string ext = std::string(".") + (std::string(format) == "raw" ? "img" : format);
        // With held.img gone, held.td0 can be exported below without --force.
        fs::remove_all(t / "out");
        auto all = t.run({"--salvage", "--format", format, "-o", "out", "src"});
        // The five sources that can be exported, named without their extension because the tree
        // spells it in three ways. The loop below finds the real file by comparing paths with the
        // extension taken off.
        for (const char *name : {"A", "held", "nested/cut", "nested/deeper/copy", "nested/lossy"}) {
            fs::path source;
            for (const auto &e : fs::recursive_directory_iterator(t / "src"))
                if (fs::path(e.path()).replace_extension("") == t / ("src/" + std::string(name)))
                    source = e.path();
            fs::path single = t / ("single" + ext);
            // Without this, a single export that wrote nothing could be compared through the file
            // of the image before it.
            fs::remove(single);
            auto one = td_test::run({sectorexport, "--salvage", "--format=" + std::string(format),
                                     source.string(), single.string()});
            ASSERT_TRUE(one.status == 0) << name << " " << format << " " << one.out << one.err;
            EXPECT_EQ(text_of(t / ("out/" + std::string(name) + ext)), text_of(single))
                << name << " " << format;
        }
    }
}

TEST(Collection, SameBytesForAnyNumberOfJobs) {
    tree t;
    // With two SOURCEs the held target is out/src/held.img.
    fs::create_directories(t / "out/src");
    fs::rename(t / "out/held.img", t / "out/src/held.img");
    auto one = t.run({"--jobs=1", "--report=one.jsonl", "-v", "--salvage", "-o", "out", "src", "src/A.TD0"});
    fs::rename(t / "out", t / "out1");
    fs::create_directories(t / "out/src");
    td_test::write_file(t / "out/src/held.img", small_disk(0x70));
    auto eight =
        t.run({"-j", "8", "--report=eight.jsonl", "-v", "--salvage", "-o", "out", "src", "src/A.TD0"});
    EXPECT_EQ(masked(one.out), masked(eight.out));
    // Two SOURCEs: each below a folder of its name (a file SOURCE: its name).
    EXPECT_NE(one.out.find("src/A.TD0: exact\n"), std::string::npos) << one.out;
    std::string report = text_of(t / "one.jsonl");
    EXPECT_EQ(report, text_of(t / "eight.jsonl"));
    EXPECT_NE(report.find("\"target\":\"out/src/A.img\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"target\":\"out/A.img\""), std::string::npos) << report;
    size_t files = 0;
    for (const auto &e : fs::recursive_directory_iterator(t / "out1")) {
        if (!e.is_regular_file())
            continue;
        fs::path other = t / "out" / fs::relative(e.path(), t / "out1");
        EXPECT_EQ(text_of(e.path()), text_of(other)) << other;
        ++files;
    }
    EXPECT_EQ(files, 6u); // held.img as it was, and five targets
    // --report=- puts the report where the verdict lines were.
    fs::remove_all(t / "out");
    fs::rename(t / "out1", t / "out");
    fs::rename(t / "out/src/held.img", t / "held.img");
    td_test::write_file(t / "out/src/held.img", small_disk(0x70));
    auto to_stdout = t.run({"--report=-", "-v", "--salvage", "-o", "out", "src", "src/A.TD0"});
    EXPECT_EQ(to_stdout.out, report);
    EXPECT_NE(to_stdout.err.find("8 images:"), std::string::npos);
}

TEST(Collection, SkipDuplicates) {
    tree t;
    auto r = t.run({"--skip-duplicates", "-q", "-o", "out", "src/nested", "src/A.TD0"});
    auto lines = t.run({"--skip-duplicates", "-o", "out2", "src/nested", "src/A.TD0"});
    EXPECT_NE(lines.out.find("src/A.TD0: duplicate of src/nested/deeper/copy.td0\n"), std::string::npos)
        << lines.out;
    EXPECT_NE(masked(r.out).find("4 images: 1 exact, 1 lossy, 1 damaged, 0 failed, 1 duplicates skipped\n"
                                 "identical: src/nested/deeper/copy.td0 src/A.TD0\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(t / "out/nested/deeper/copy.img"));
    EXPECT_FALSE(fs::exists(t / "out/A.img"));
    EXPECT_EQ(r.status, 1) << "the damaged image was not exported";
}

// A set of identical disks is one short line however many copies it has:
// its first paths and how many more. --verbose lists them all, and the
// report names every image with its hash.
TEST(Collection, IdenticalSetsStayShort) {
    tree t;
    fs::create_directories(t / "src/more");
    for (const char *name : {"c1.td0", "c2.td0", "c3.td0"})
        td_test::write_file(t / ("src/more/" + std::string(name)), small_disk(0x10));
    // Five files now hold the disk of fill 0x10: A.TD0, the three new ones and
    // nested/deeper/copy.td0. Three are named, two are counted.
    auto r = t.run({"-q", "--report=r.jsonl", "-o", "out", "src"});
    EXPECT_NE(r.out.find("\nidentical: src/A.TD0 src/more/c1.td0 src/more/c2.td0 and 2 more\n"),
              std::string::npos)
        << r.out;
    auto all = t.run({"-q", "-v", "-o", "out2", "src"});
    EXPECT_NE(all.out.find("\nidentical: src/A.TD0 src/more/c1.td0 src/more/c2.td0 src/more/c3.td0 "
                           "src/nested/deeper/copy.td0\n"),
              std::string::npos)
        << all.out;
    std::istringstream report(text_of(t / "r.jsonl"));
    std::string line, hash;
    size_t copies = 0;
    while (std::getline(report, line))
        if (json_field(line, "source") == "\"src/A.TD0\"")
            hash = json_field(line, "hash");
    ASSERT_EQ(hash.size(), 34u) << "32 digits in quotes";
    // The first pass ended on a failed getline, which leaves the stream in a failed state; seekg
    // would do nothing before clear has reset it.
    report.clear();
    report.seekg(0);
    while (std::getline(report, line))
        if (json_field(line, "hash") == hash)
            ++copies;
    EXPECT_EQ(copies, 5u);
}

TEST(Collection, Strict) {
    tree t;
    auto lax = t.run({"-o", "out", "src/A.TD0", "src/nested/lossy.Td0"});
    EXPECT_EQ(lax.status, 0);
    // Removed so that the lossy.img of the run without --strict cannot stand in for one written
    // with it.
    fs::remove_all(t / "out");
    auto strict = t.run({"--strict", "-o", "out", "src/A.TD0", "src/nested/lossy.Td0"});
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(
        strict.out.find("src/nested/lossy.Td0: failed: cannot be exported without loss (--strict): 2 of 4 "
                        "sectors dropped (50 %), IMD keeps 4\n"),
        std::string::npos)
        << strict.out;
    EXPECT_TRUE(fs::exists(t / "out/A.img"));
    EXPECT_FALSE(fs::exists(t / "out/lossy.img"));
}

TEST(Collection, UsageErrors) {
    tree t;
    auto version = t.run({"-o", "out", "--version"});
    EXPECT_EQ(version.out, "sectorexport " TELEDISK_VERSION "\n");
    EXPECT_EQ(version.status, 0);
    auto help = t.run({"-o", "out", "-h"});
    EXPECT_EQ(help.out.rfind("usage: sectorexport [OPTIONS] -o OUTDIR SOURCE...\n", 0), 0u);
    EXPECT_NE(help.out.find("--skip-duplicates"), std::string::npos);
    EXPECT_EQ(help.status, 0);
    // The reader's lines, as for a single-file run: what is wrong and what
    // is allowed, then the hint, on standard error with status 2.
    const std::string options = "-f/--format, --fill, --strict, --salvage, -q/--quiet, -v/--verbose, "
                                "--max-size, --force, -o/--output-dir, -j/--jobs, --report, "
                                "--skip-duplicates, --merge-same-disks, -0/--null, -h/--help, -V/--version";
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-o", "out"}, "missing operand: -o OUTDIR SOURCE..."},
        {{"-o"}, "--output-dir needs a value: a path"},
        {{"-o", "out", "--jobs=0", "src"}, "--jobs takes a number from 1 to 1024, not `0'"},
        {{"-o", "out", "-j", "1025", "src"}, "--jobs takes a number from 1 to 1024, not `1025'"},
        {{"-o", "out", "--jobs", "src"}, "--jobs takes a number from 1 to 1024, not `src'"},
        {{"-o", "out", "--format=td0", "src"}, "--format takes raw, imd, hfe, d88, edsk or gotek, not `td0'"},
        {{"-o", "out", "--fill=E5", "src"}, "--fill takes 0-255 or 0x00-0xFF, not `E5'"},
        {{"-o", "out", "--max-size=1T", "src"},
         "--max-size takes a number of bytes from 12 to 2147483647 (or with K, M or G, up to 2G), not `1T'"},
        {{"-o", "out", "--format=imd", "--fill=1", "src"},
         "--fill is for raw, HFE, D88 and EDSK targets; an ImageDisk file has no fill byte"},
        {{"-o", "out", "--skip-duplicates=yes", "src"}, "--skip-duplicates takes no value"},
        {{"-o", "out", "--bogus", "src"}, "unknown option `--bogus'; the options are " + options},
        {{"--report", "-o", "src"}, "missing option -o/--output-dir: -o OUTDIR SOURCE..."},
    };
    for (const auto &c : cases) {
        auto r = t.run(c.args);
        EXPECT_EQ(r.status, 2) << c.line;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "sectorexport: " + c.line + "\nTry 'sectorexport --help'.\n");
        EXPECT_FALSE(fs::exists(t / "out/A.img")) << c.line;
    }
}

// A target whose size follows from the geometry is measured against the
// limit before any losses are looked for, as a single export does: a disk
// of two sectors whose raw image would be 64 GiB fails at once, in little
// memory, where a losses pass would list millions of missing sectors.
TEST(Collection, TargetPastTheLimitFailsBeforeItsLosses) {
    tree t;
    td_test::write_file(t / "huge.td0", td_test::huge_geometry());
    td_test::run_options capped;
    if (td_test::address_space_limit_unusable() == nullptr)
        capped.address_space_limit = uint64_t{128} << 20;
    auto r = t.run({"-j", "1", "-v", "--report=r.jsonl", "-o", "out", "huge.td0"}, capped);
    EXPECT_EQ(masked(r.out), "huge.td0: failed: would make a raw disk of 68719476736 bytes, more than the "
                             "limit of 67108864\n"
                             "1 image: 0 exact, 0 lossy, 0 damaged, 1 failed, 0 duplicates skipped\n"
                             "32 bytes read, 0 bytes written\n"
                             "time: T s\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    std::string report = text_of(t / "r.jsonl");
    EXPECT_NE(report.find("\"verdict\":\"failed\",\"reason\":\"would make a raw disk of 68719476736 bytes"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"losses\":[],"), std::string::npos) << report;
}

bool has_jsonschema() {
    return td_test::run({python, "-c", "import jsonschema"}, not_wrapped()).status == 0;
}

// Checks every line of `report` against the schema.
void expect_valid(const fs::path &report) {
    // The first argument is the schema, the second the report. The schema is checked against its
    // own draft, then each line is parsed and validated by itself; the first bad one raises an
    // exception and so gives a status other than 0. The script prints how many lines it saw,
    // because an empty report would otherwise pass.
    const char *check = "import json, sys, jsonschema\n"
                        "schema = json.load(open(sys.argv[1]))\n"
                        "jsonschema.Draft202012Validator.check_schema(schema)\n"
                        "v = jsonschema.Draft202012Validator(schema)\n"
                        "n = 0\n"
                        "for line in open(sys.argv[2]):\n"
                        "    v.validate(json.loads(line)); n += 1\n"
                        "print(n)\n";
    auto r = td_test::run({python, "-c", check, schema, report.string()}, not_wrapped());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out, "0\n");
}

// A macro, because FAIL and GTEST_SKIP return from the function they stand in: in a helper
// function they would leave the helper, and the test would go on. The do-while makes it one
// statement that takes a semicolon.
#define REQUIRE_JSONSCHEMA()                                                                                 \
    do {                                                                                                     \
        if (!has_jsonschema()) {                                                                             \
            if (td_test::samples_required())                                                                 \
                FAIL() << "python3-jsonschema missing, and CI=true needs it";                                \
            GTEST_SKIP() << "python3-jsonschema not installed";                                              \
        }                                                                                                    \
    } while (0)

TEST(CollectionReport, ValidatesAgainstTheSchema) {
    REQUIRE_JSONSCHEMA();
    tree t;
    // The length of 11 is given because a plain literal would end at the NUL after "hello"; the
    // report shows that NUL as a line break. The year counts from 1900, so 108 is 2008.
    td_test::write_file(t / "src/dated.td0",
                        image_builder()
                            .comment(std::string_view("hello\0there", 11), {108, 3, 1, 12, 30, 5})
                            .track(1, 0, 0)
                            .raw_sector(0, 0, 1, 2)
                            .end()
                            .build());
    t.run({"--salvage", "--report=r.jsonl", "-o", "out", "src"});
    expect_valid(t / "r.jsonl");
    std::string report = text_of(t / "r.jsonl");
    // The stored month counts from 0: 108-3-1 is 1 April 2008.
    EXPECT_NE(
        report.find("\"comment\":{\"date\":\"2008-04-01\",\"time\":\"12:30:05\",\"text\":\"hello\\nthere\"}"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("{\"kind\":\"outside\",\"count\":2,\"positions\":[\"1/0/1\",\"1/0/2\"]}"),
              std::string::npos);
    EXPECT_NE(report.find("\"damage\":{\"offset\":303,\"track\":\"1/0\",\"reason\":\"" + cut_reason + "\"}"),
              std::string::npos);
}

// The report catalogues each disk's files (name, size, date, hash, the
// ranges bad sectors held), and the verdict line names the damaged files.
TEST(CollectionReport, ListsTheFilesAndNamesTheDamagedOnes) {
    REQUIRE_JSONSCHEMA();
    temp_dir dir;
    fs::create_directories(dir / "src");
    td_test::fat12_volume v;
    v.root_entry(0, "WS      COM", 0x20, 2, 1500);
    v.chain({2, 3});
    v.root_entry(1, "OK      TXT", 0x20, 4, 20);
    v.chain({4});
    td_test::write_file(dir / "src/intact.td0", v.td0());
    // The first sector of cluster 3 held bytes 1024-1499 of WS.COM.
    td_test::write_file(dir / "src/bad.td0", v.td0({{td_test::fat12_volume::cluster_sector(3),
                                                     td_test::sector_fate::read_error}}));
    const fs::path report = dir / "r.jsonl";
    auto r = td_test::run(
        {sectorexport, "--report=" + report.string(), "-o", (dir / "out").string(), (dir / "src").string()});
    EXPECT_NE(r.out.find("bad.td0: lossy: 1 data CRC error; damaged files: WS.COM (bytes 1024-1499)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("; damaged files: WS.COM (bytes 1024-1499)\n"), std::string::npos) << r.out;
    expect_valid(report);
    const std::string lines = text_of(report);
    EXPECT_NE(lines.find("\"filesystem\":{\"kind\":\"FAT12\",\"text\":\"FAT12, 512-byte sectors"),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("{\"name\":\"WS.COM\",\"size\":1500,\"date\":\"2024-09-02T18:30:10\",\"hash\":\""),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("\"damaged\":[{\"first\":1024,\"last\":1499,\"sector\":\"0/1/6\",\"reason\":\"data "
                         "error\"}]"),
              std::string::npos)
        << lines;
    // The same file in the intact image and in the damaged one: the same
    // name, size and date, the hash tells whether its bytes are the same
    // (here they are: the data error's sector was read as written).
    const std::regex ws_hash("\"name\":\"WS.COM\",[^}]*\"hash\":\"([0-9a-f]{32})\"");
    std::vector<std::string> hashes;
    for (std::sregex_iterator it(lines.begin(), lines.end(), ws_hash), end; it != end; ++it)
        hashes.push_back((*it)[1]);
    ASSERT_EQ(hashes.size(), 2u) << lines;
    EXPECT_EQ(hashes[0], hashes[1]);
}

// A field's value in a line of sectorlist's output ("Version: 21").
std::string listed(const std::string &list, const std::string &field) {
    // Takes what follows the field's first occurrence up to the end of the line: for "Version: 21"
    // the value starts 7 + 2 = 9 characters on. A last line without a line break is taken to its
    // end, and a missing field gives an empty string.
    size_t at = list.find(field + ": ");
    if (at == std::string::npos)
        return "";
    at += field.size() + 2;
    return list.substr(at, list.find('\n', at) - at);
}

TEST(CollectionReport, AgreesWithTheOtherProgramsOnTheSamples) {
    const fs::path samples = SHARED_IMAGES_DIR;
    TD_REQUIRE_SAMPLE(samples);
    temp_dir dir;
    std::vector<fs::path> images;
    for (const auto &e : fs::directory_iterator(samples))
        if (e.path().extension() == ".td0")
            images.push_back(e.path());
    // A directory is listed in no set order, while the report goes by path; sorting lets line n be
    // matched with images[n].
    std::sort(images.begin(), images.end());
    ASSERT_FALSE(images.empty());
    auto run = td_test::run({sectorexport, "-v", "--report=" + (dir / "r.jsonl").string(), "-o",
                             (dir / "out").string(), samples.string()});
    EXPECT_EQ(run.status, 0) << run.out;
    std::istringstream report(text_of(dir / "r.jsonl"));
    std::string line;
    size_t n = 0;
    for (; std::getline(report, line); ++n) {
        // Keeps images[n] in range when the report has too many lines; too few show in the count
        // after the loop.
        ASSERT_LT(n, images.size());
        const fs::path &image = images[n];
        SCOPED_TRACE(image.string());
        EXPECT_EQ(json_field(line, "source"), "\"" + image.string() + "\"");
        EXPECT_EQ(json_field(line, "size"), std::to_string(fs::file_size(image)));

        // sectorlist reads the normal image: the packed ones unpacked first.
        fs::path normal = dir / "normal.td0";
        // Starts without the file of the image before, so that what sectorlist and sectorverify
        // read belongs to this one.
        fs::remove(normal);
        ASSERT_EQ(td_test::run({sectorunpack, image.string(), normal.string()}).status, 0);
        auto list = td_test::run({sectorlist, normal.string()});
        ASSERT_EQ(list.status, 0);
        EXPECT_EQ(json_field(line, "version"), listed(list.out, "Version"));
        EXPECT_NE(line.find("\"data_rate\":{\"code\":"), std::string::npos);
        EXPECT_NE(line.find("\"text\":\"" + listed(list.out, "Data rate") + "\"}"), std::string::npos);
        EXPECT_NE(line.find("\"text\":\"" + listed(list.out, "Drive type") + "\"}"), std::string::npos);
        // Compares two truth values: null in the report has to go with "no" in the listing. A
        // comment that is there is an object, for which json_field gives an empty string and so
        // not null.
        EXPECT_EQ(json_field(line, "comment") == "null", listed(list.out, "Has comment") == "no");
        size_t tracks = 0, sectors = 0;
        std::istringstream listing(list.out);
        for (std::string l; std::getline(listing, l);) {
            // " Sectors: " marks a track header and " Sector: " a sector, so neither test matches
            // the other's lines. The header with 255 sectors ends the image and is no track.
            if (l.rfind("Track: ", 0) == 0 && l.find(" Sectors: ") != std::string::npos &&
                l.find(" Sectors: 255") == std::string::npos)
                ++tracks;
            if (l.rfind("Track: ", 0) == 0 && l.find(" Sector: ") != std::string::npos)
                ++sectors;
        }
        EXPECT_NE(line.find("\"tracks\":" + std::to_string(tracks) +
                            ",\"sectors\":" + std::to_string(sectors) + ","),
                  std::string::npos);

        // sectorverify checks the same CRCs, of the normal image.
        auto verify = td_test::run({sectorverify, normal.string()});
        // The line also has a verdict on the export; starting at "crc" makes json_field's first
        // match the one on the CRCs.
        std::string crc = line.substr(line.find("\"crc\":"));
        if (verify.status == 0)
            EXPECT_EQ(json_field(crc, "verdict"), "\"ok\"");
        else
            EXPECT_NE(json_field(crc, "verdict"), "\"ok\"");
        size_t mismatch_lines = 0, unexpanded_lines = 0;
        // Moves one character past each match, so that the same one is not found again.
        for (size_t at = 0; (at = verify.out.find("CRC mismatch", at)) != std::string::npos; ++at)
            ++mismatch_lines;
        for (size_t at = 0; (at = verify.out.find("cannot be expanded", at)) != std::string::npos; ++at)
            ++unexpanded_lines;
        EXPECT_EQ(json_field(crc, "mismatches"), std::to_string(mismatch_lines));
        EXPECT_EQ(json_field(crc, "unexpanded"), std::to_string(unexpanded_lines));

        // The single export's warnings are the verbose lines under the
        // verdict.
        fs::path single = dir / "single.img";
        fs::remove(single);
        auto one = td_test::run({sectorexport, image.string(), single.string()});
        std::string expected = image.string() + ": ";
        size_t at = run.out.find(expected);
        ASSERT_NE(at, std::string::npos);
        size_t end = run.out.find("\n", at);
        std::string under;
        // Gathers the lines indented by two spaces right under the verdict, without the indent but
        // with their line breaks, and stops at the first line that has none. For "  ab" at 10 with
        // its break at 14 the length is 14 + 1 - 10 - 2 = 3: "ab" and the break.
        for (size_t next = end + 1; run.out.compare(next, 2, "  ") == 0; next = run.out.find('\n', next) + 1)
            under += run.out.substr(next + 2, run.out.find('\n', next) + 1 - next - 2);
        EXPECT_EQ(under, one.err);
        EXPECT_EQ(text_of(dir / "out" / image.filename().replace_extension(".img")), text_of(single));
    }
    EXPECT_EQ(n, images.size());
}

// An image made in "allocated sectors only" mode (sectors without data
// have no data header): the report's CRC check walks it as sectorverify
// does, so both find every CRC matching.
TEST(CollectionReport, AllocatedSectorsOnlyImageAsSectorverifyReadsIt) {
    temp_dir dir;
    fs::create_directories(dir / "src");
    image_builder b;
    // Sector 2 is a header alone, so sector 3's header follows it directly. A walk that expects
    // data for sector 2 would read the track 0 and side 0 of that header as a data length of 0 and
    // fail there; the rule for images without data for some sectors goes on to sector 3.
    b.track(3, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x11)
        .no_data_sector(0, 0, 2, 0, TD_FLAG_SKIPPED)
        .raw_sector(0, 0, 3, 0, 0x13);
    td_test::write_file(dir / "src/alloc.td0", b.build());
    auto verify = td_test::run({sectorverify, (dir / "src/alloc.td0").string()});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    auto run = td_test::run({sectorexport, "--report=" + (dir / "r.jsonl").string(), "-o",
                             (dir / "out").string(), (dir / "src").string()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::string line = text_of(dir / "r.jsonl");
    // An assertion, because substr below throws when find has given no position.
    ASSERT_NE(line.find("\"crc\":"), std::string::npos) << line;
    std::string crc = line.substr(line.find("\"crc\":"));
    EXPECT_EQ(json_field(crc, "verdict"), "\"ok\"");
    EXPECT_EQ(json_field(crc, "mismatches"), "0");
    EXPECT_EQ(json_field(crc, "unexpanded"), "0");
}

// The progress line: on a terminal, for a run past about a second (a pipe
// named as a SOURCE holds it until a writer comes), and never elsewhere.
TEST(CollectionProgress, OnATerminalOnly) {
    tree t;
    // Opening a pipe to read blocks until a writer opens it, so the run waits at slow.td0 for as
    // long as the test wants.
    ASSERT_EQ(mkfifo((t / "slow.td0").c_str(), 0600), 0);
    // Runs the command with standard error on a pseudo-terminal and prints what arrived there. The
    // script closes its own copy of the slave end, so that reading the master comes to an end once
    // the child has exited, as an OSError or an empty read. After 2.5 s, time enough for the
    // progress line, it opens and closes the pipe, which gives the reader an empty file.
    const char *drive = "import os, pty, subprocess, sys, time\n"
                        "fifo, cmd = sys.argv[1], sys.argv[2:]\n"
                        "master, slave = pty.openpty()\n"
                        "p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=slave)\n"
                        "os.close(slave)\n"
                        "time.sleep(2.5)\n"
                        "os.close(os.open(fifo, os.O_WRONLY))\n"
                        "seen = b''\n"
                        "while True:\n"
                        "    try:\n"
                        "        chunk = os.read(master, 4096)\n"
                        "    except OSError:\n"
                        "        break\n"
                        "    if not chunk:\n"
                        "        break\n"
                        "    seen += chunk\n"
                        "p.wait()\n"
                        "sys.stdout.write(seen.decode())\n";
    // One job takes the sources in turn, so A.TD0 is done while slow.td0 still waits: 1 of 2. The
    // paths go through t because this command is not started by tree::run and its change of
    // folder.
    std::vector<std::string> cmd = {sectorexport,
                                    "-j",
                                    "1",
                                    "-o",
                                    (t / "out").string(),
                                    (t / "src/A.TD0").string(),
                                    (t / "slow.td0").string()};
    std::vector<std::string> args = {python, "-c", drive, (t / "slow.td0").string()};
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto on_tty = td_test::run(args, not_wrapped());
    EXPECT_NE(on_tty.out.find("1 of 2 images, "), std::string::npos) << on_tty.out << on_tty.err;
    EXPECT_NE(on_tty.out.find(" s left"), std::string::npos);
    EXPECT_NE(on_tty.out.find("\r\033[K"), std::string::npos) << "the line is cleared";

    // Standard error a file: nothing but what the run has to say.
    std::string fifo = (t / "slow.td0").string();
    // The writer needs a thread of its own, since the run below blocks the test until it ends. It
    // waits 1.5 s, past the second after which a terminal would show progress, then releases the
    // reader by opening and closing the pipe.
    std::thread writer([fifo] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
    });
    auto off_tty = td_test::run(cmd);
    writer.join();
    EXPECT_EQ(off_tty.err, "");
    EXPECT_NE(off_tty.out.find("slow.td0: failed: cannot be read"), std::string::npos) << off_tty.out;
}

// The content hash is what reports kept from earlier runs name a disk by:
// pinned for a track whose sectors take every state (a repeated number,
// another size, another ID, deleted data, no data), which the hash covers
// sector by sector.
TEST(CollectionReport, ContentHashIsStable) {
    temp_dir dir;
    // Six sectors, as the track header says: number 1 twice with different contents, number 2 with
    // 256 bytes among sectors of 512, an ID of 5/1/3 on track 0/0, a deleted sector and one
    // without data. The fills differ, so no stored sector can be taken for another.
    td_test::write_file(dir / "states.td0", image_builder()
                                                .track(6, 0, 0)
                                                .raw_sector(0, 0, 1, 2, 0x11)
                                                .raw_sector(0, 0, 1, 2, 0x12)
                                                .raw_sector(0, 0, 2, 1, 0x13)
                                                .raw_sector(5, 1, 3, 2, 0x14)
                                                .sector(0, 0, 4, 2, TD_FLAG_DELETED, 0, bytes(512, 0x15))
                                                .no_data_sector(0, 0, 5, 2)
                                                .end()
                                                .build());
    auto run = td_test::run({sectorexport, "-q", "--report=" + (dir / "r.jsonl").string(), "-o",
                             (dir / "out").string(), (dir / "states.td0").string()});
    EXPECT_EQ(run.status, 0) << run.out;
    // The value depends on the image above as much as on the hash, so a change to either one shows
    // here.
    EXPECT_EQ(json_field(text_of(dir / "r.jsonl"), "hash"), "\"1222b0a6b4cd5c10f2383ccfe20ce431\"");
}

} // namespace

namespace {

// What a dump of the patterned disk lacks or misreads in one sector.
enum class fate { intact, crc_error, no_data };

// A built disk of two tracks of four 128-byte sectors whose data differ
// from sector to sector (`seed` makes another disk of the same geometry),
// as a drive read it: sector `at` (track * 4 + sector - 1) with `f`, a
// data CRC error holding other bytes; intact, the disk itself.
bytes patterned_dump(uint8_t seed, unsigned at = 0, fate f = fate::intact) {
    image_builder b;
    for (uint8_t t = 0; t < 2; ++t) {
        b.track(4, t, 0);
        for (uint8_t s = 1; s <= 4; ++s) {
            bytes data(128);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(size_t{seed} + size_t{t} * 31 + size_t{s} * 7 + i);
            const bool this_one = unsigned{t} * 4u + s - 1u == at;
            if (this_one && f == fate::no_data) {
                b.no_data_sector(t, 0, s, 0);
                continue;
            }
            uint8_t flags = 0;
            if (this_one && f == fate::crc_error) {
                flags = TD_FLAG_CRC_ERROR;
                data[5] ^= 0xFF;
            }
            b.sector(t, 0, s, 0, flags, 0, data);
        }
    }
    return b.end().build();
}

bytes patterned_disk(uint8_t seed) {
    return patterned_dump(seed);
}

// The offset of the first raw payload of more than 100 bytes in a normal image.
size_t first_raw_payload(const bytes &image) {
    size_t off = TD_IMG_HDR_SIZE;
    if ((image[7] & 0x80) != 0)
        off += TD_COMMENT_HDR_SIZE + (size_t{image[off + 2]} | size_t{image[off + 3]} << 8);
    while (off + TD_TRACK_HDR_SIZE <= image.size() && image[off] != TD_END_OF_IMAGE) {
        unsigned n = image[off];
        off += TD_TRACK_HDR_SIZE;
        for (unsigned i = 0; i < n; ++i) {
            uint8_t code = image[off + 3], flags = image[off + 4];
            off += TD_SECTOR_HDR_SIZE;
            if ((flags & (TD_FLAG_SKIPPED | TD_FLAG_NO_DATA)) != 0 || code >= TD_NO_DATA_SIZE_CODE)
                continue;
            size_t len = size_t{image[off]} | size_t{image[off + 1]} << 8;
            if (image[off + 2] == TD_ENC_RAW && len > 100)
                return off + TD_SECTOR_DATA_HDR_SIZE;
            off += TD_SECTOR_DATA_HDR_SIZE + len - 1;
        }
    }
    return 0;
}

} // namespace

// A real image, a copy with one sector damaged and a copy with another
// comment are one disk: the comment copy is identical, the damaged one the
// same disk with one differing sector; the merge of the first two restores
// the original's sectors. Two other disks of one geometry stay apart.
TEST(Collection, SameDiskNotIdentical) {
    const fs::path sample = fs::path(SHARED_IMAGES_DIR) / "hp85-ss80.td0";
    TD_REQUIRE_SAMPLE(sample);
    std::string text = td_test::read_file(sample);
    const bytes original(text.begin(), text.end());
    ASSERT_EQ(original[0], 'T');
    bytes damaged = original, comment = original;
    size_t at = first_raw_payload(original);
    ASSERT_GT(at, 0u);
    damaged[at + 7] ^= 0x5A;
    ASSERT_NE(original[7] & 0x80, 0) << "the sample has a comment";
    comment[TD_IMG_HDR_SIZE + TD_COMMENT_HDR_SIZE] ^= 0x01;

    temp_dir dir;
    fs::create_directories(dir / "in");
    td_test::write_file(dir / "in/a_orig.td0", original);
    td_test::write_file(dir / "in/b_damaged.td0", damaged);
    td_test::write_file(dir / "in/c_comment.td0", comment);
    td_test::write_file(dir / "in/d_other.td0", patterned_disk(1));
    td_test::write_file(dir / "in/e_other.td0", patterned_disk(99));
    td_test::run_options options;
    const std::string where = dir.path().string();
    options.in_child = [where] {
        if (chdir(where.c_str()) != 0)
            std::_Exit(99);
    };
    auto r = td_test::run({sectorexport, "-q", "-o", "out", "in"}, options);
    EXPECT_NE(r.out.find("\nidentical: in/a_orig.td0 in/c_comment.td0\n"
                         "same disk: in/a_orig.td0 in/b_damaged.td0 in/c_comment.td0 (1 differing sector)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("d_other"), std::string::npos) << r.out;

    // --merge-same-disks: the group's best copy beside its first image's target.
    auto m = td_test::run({sectorexport, "-q", "--merge-same-disks", "-o", "out", "in"}, options);
    EXPECT_NE(m.out.find("\nmerged: out/a_orig.merged.img from 3 dumps: "), std::string::npos) << m.out;
    EXPECT_EQ(m.out.find("not merged"), std::string::npos) << m.out;

    const std::string merged = (dir / "merged.img").string(), want = (dir / "orig.img").string();
    ASSERT_EQ(td_test::run({SECTORMERGE_PATH, (dir / "in/a_orig.td0").string(),
                            (dir / "in/b_damaged.td0").string(), merged})
                  .status,
              0);
    ASSERT_EQ(td_test::run({sectorexport, (dir / "in/a_orig.td0").string(), want}).status, 0);
    EXPECT_TRUE(td_test::read_file(merged) == td_test::read_file(want));
    EXPECT_TRUE(td_test::read_file(dir / "out/a_orig.merged.img") == td_test::read_file(want));
}

namespace {

// The report's lines, each parsed.
std::vector<nlohmann::json> report_objects(const std::string &text) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// The lines of `text` that are group objects (those with "group").
std::string group_lines(const std::string &text) {
    std::string groups;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (nlohmann::json::parse(line).contains("group"))
            groups += line + "\n";
    return groups;
}

// Two dumps sets of one geometry (seed 1: four images, one an identical
// copy; seed 50: two) among an unrelated disk, in an interleaved order.
struct dump_sets {
    temp_dir dir;
    td_test::run_options in_dir;
    dump_sets() {
        fs::create_directories(dir / "in");
        td_test::write_file(dir / "in/a1.td0", patterned_dump(1));
        td_test::write_file(dir / "in/b50.td0", patterned_dump(50));
        td_test::write_file(dir / "in/c1_crc.td0", patterned_dump(1, 1, fate::crc_error));
        td_test::write_file(dir / "in/d99.td0", patterned_dump(99));
        td_test::write_file(dir / "in/e50_nodata.td0", patterned_dump(50, 6, fate::no_data));
        td_test::write_file(dir / "in/f1_nodata.td0", patterned_dump(1, 6, fate::no_data));
        td_test::write_file(dir / "in/g1_copy.td0", patterned_dump(1));
        const std::string where = dir.path().string();
        in_dir.in_child = [where] {
            if (chdir(where.c_str()) != 0)
                std::_Exit(99);
        };
    }
    td_test::run_result run(std::vector<std::string> args) const {
        args.insert(args.begin(), sectorexport);
        return td_test::run(args, in_dir);
    }
    fs::path operator/(const std::string &name) const { return dir / name; }
};

const std::vector<std::string> seed_1_group = {"in/a1.td0", "in/c1_crc.td0", "in/f1_nodata.td0",
                                               "in/g1_copy.td0"};
const std::vector<std::string> seed_50_group = {"in/b50.td0", "in/e50_nodata.td0"};

// Validates a report against the schema where python3-jsonschema is
// installed (CI=true needs it).
void expect_valid_if_possible(const fs::path &report) {
    if (has_jsonschema())
        expect_valid(report);
    else if (td_test::samples_required())
        ADD_FAILURE() << "python3-jsonschema missing, and CI=true needs it";
}

} // namespace

// After the image objects, one object per same disk: line, in the
// summary's order, with every member in the sources' order and the count
// the line gives; to a file and to standard output alike. A group object
// has neither "source" nor "verdict".
TEST(Collection, SameDiskGroupsInTheReport) {
    dump_sets d;
    auto r = d.run({"-q", "--report=r.jsonl", "-o", "out", "in"});
    EXPECT_NE(r.out.find("same disk: in/a1.td0 in/c1_crc.td0 in/f1_nodata.td0 and 1 more (2 differing "
                         "sectors)\nsame disk: in/b50.td0 in/e50_nodata.td0 (1 differing sector)\n"),
              std::string::npos)
        << r.out;
    const std::string text = text_of(d / "r.jsonl");
    const std::vector<nlohmann::json> objects = report_objects(text);
    ASSERT_EQ(objects.size(), 9u) << text;
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_TRUE(objects[i].contains("source") && objects[i].contains("verdict")) << objects[i];
        EXPECT_FALSE(objects[i].contains("group")) << objects[i];
    }
    const std::vector<std::pair<std::vector<std::string>, unsigned>> groups = {{seed_1_group, 2},
                                                                               {seed_50_group, 1}};
    for (size_t k = 0; k < groups.size(); ++k) {
        const nlohmann::json &g = objects[7 + k];
        EXPECT_EQ(g["group"], "same disk");
        EXPECT_EQ(g["sources"], groups[k].first) << g;
        EXPECT_EQ(g["differing_sectors"], groups[k].second) << g;
        EXPECT_FALSE(g.contains("source") || g.contains("verdict") || g.contains("merge")) << g;
        // Every member names an image object of the report.
        for (const std::string &source : groups[k].first)
            EXPECT_NE(text.find("{\"source\":\"" + source + "\","), std::string::npos) << source;
    }
    expect_valid_if_possible(d / "r.jsonl");

    // --report=-: the same objects on standard output, the summary on
    // standard error.
    auto out = d.run({"-q", "--report=-", "-o", "out2", "in"});
    EXPECT_EQ(out.out, std::regex_replace(text, std::regex("\"target\":\"out/"), "\"target\":\"out2/"));
    EXPECT_EQ(group_lines(out.out), group_lines(text));
    EXPECT_NE(out.err.find("same disk: in/b50.td0 in/e50_nodata.td0 (1 differing sector)\n"),
              std::string::npos)
        << out.err;
}

// No group object without a same disk: line: identical copies and other
// disks of one geometry make none.
TEST(Collection, NoGroupObjectWithoutAGroup) {
    dump_sets d;
    for (const char *file : {"in/c1_crc.td0", "in/e50_nodata.td0", "in/f1_nodata.td0"})
        fs::remove(d / file);
    for (const char *to : {"r.jsonl", "-"}) {
        auto r = d.run({"-q", std::string("--report=") + to, "-o", "out", "in"});
        const std::string text = std::string(to) == "-" ? r.out : text_of(d / "r.jsonl");
        const std::string summary = std::string(to) == "-" ? r.err : r.out;
        EXPECT_NE(summary.find("identical: in/a1.td0 in/g1_copy.td0\n"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("same disk:"), std::string::npos) << summary;
        const std::vector<nlohmann::json> objects = report_objects(text);
        EXPECT_EQ(objects.size(), 4u) << text;
        for (const nlohmann::json &o : objects)
            EXPECT_FALSE(o.contains("group")) << o;
    }
}

// --merge-same-disks: each group object names its merged target and the
// outcome, the account's counts as the merged: line gives them, or why it
// was not merged; the report still follows its schema.
TEST(Collection, SameDiskGroupObjectNamesTheMerge) {
    dump_sets d;
    auto r = d.run({"-q", "--merge-same-disks", "--report=r.jsonl", "-o", "out", "in"});
    EXPECT_NE(
        r.out.find("merged: out/a1.merged.img from 4 dumps: 8 confirmed, 0 still bad, 0 still missing\n"
                   "merged: out/b50.merged.img from 2 dumps: 7 confirmed, 0 still bad, 0 still missing\n"),
        std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(d / "out/a1.merged.img"));
    std::vector<nlohmann::json> objects = report_objects(text_of(d / "r.jsonl"));
    ASSERT_EQ(objects.size(), 9u);
    EXPECT_EQ(objects[7]["sources"], seed_1_group);
    EXPECT_EQ(objects[7]["merge"], nlohmann::json::parse(R"({"target":"out/a1.merged.img","outcome":"merged",
        "reason":null,"confirmed":8,"still_bad":0,"still_missing":0})"));
    EXPECT_EQ(objects[8]["merge"]["target"], "out/b50.merged.img");
    EXPECT_EQ(objects[8]["merge"]["confirmed"], 7);
    expect_valid_if_possible(d / "r.jsonl");

    // A merged target that cannot be written: its group says why, the
    // other group is merged, and the run fails.
    fs::remove_all(d / "out");
    fs::create_directories(d / "out/a1.merged.img");
    auto failed = d.run({"-q", "--merge-same-disks", "--report=-", "-o", "out", "in"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(
        failed.err.find("not merged: out/a1.merged.img: cannot write `out/a1.merged.img' (Is a directory)\n"),
        std::string::npos)
        << failed.err;
    objects = report_objects(failed.out);
    ASSERT_EQ(objects.size(), 9u) << failed.out;
    EXPECT_EQ(objects[7]["merge"], nlohmann::json::parse(R"js({"target":"out/a1.merged.img",
        "outcome":"not merged","reason":"cannot write `out/a1.merged.img' (Is a directory)","confirmed":null,
        "still_bad":null,"still_missing":null})js"));
    EXPECT_EQ(objects[8]["merge"]["outcome"], "merged");
    td_test::write_file(d / "failed.jsonl", bytes(failed.out.begin(), failed.out.end()));
    expect_valid_if_possible(d / "failed.jsonl");

    // A merged target that holds a TeleDisk image is refused, not
    // replaced: the refusal is the reason, on the merge's line only, and
    // standard output stays the report.
    fs::remove_all(d / "out");
    fs::create_directories(d / "out");
    const std::string image = td_test::read_file(d / "in/a1.td0");
    td_test::write_file(d / "out/a1.merged.img", bytes(image.begin(), image.end()));
    auto refused = d.run({"-q", "--merge-same-disks", "--report=-", "-o", "out", "in"});
    EXPECT_EQ(refused.status, 1);
    const std::string why = "`out/a1.merged.img' holds a TeleDisk image; not replaced (--force replaces it)";
    EXPECT_NE(refused.err.find("not merged: out/a1.merged.img: " + why + "\n"), std::string::npos)
        << refused.err;
    objects = report_objects(refused.out);
    ASSERT_EQ(objects.size(), 9u) << refused.out;
    EXPECT_EQ(objects[7]["merge"]["reason"], why);
    EXPECT_EQ(td_test::read_file(d / "out/a1.merged.img"), image);
}

// A member whose path is not UTF-8 is given in bytes too, at its place
// among the sources; the others' places are null.
TEST(Collection, SameDiskGroupObjectKeepsPathBytes) {
    dump_sets d;
    fs::rename(d / "in/c1_crc.td0", d / "in/c1\xff.td0");
    auto r = d.run({"-q", "--report=r.jsonl", "-o", "out", "in"});
    const std::vector<nlohmann::json> objects = report_objects(text_of(d / "r.jsonl"));
    ASSERT_EQ(objects.size(), 9u);
    const nlohmann::json &g = objects[7];
    ASSERT_EQ(g["sources"].size(), 4u) << g;
    EXPECT_EQ(g["sources"][1], "in/c1\xef\xbf\xbd.td0");
    EXPECT_EQ(g["sources_bytes"], nlohmann::json::parse(R"([null,"696e2f6331ff2e746430",null,null])"));
    EXPECT_FALSE(objects[8].contains("sources_bytes")) << objects[8];
    expect_valid_if_possible(d / "r.jsonl");
}
