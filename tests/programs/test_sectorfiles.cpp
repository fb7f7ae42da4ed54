// sectorfiles end to end: the files of disks built by readers nobody here
// wrote (mtools' mformat/mcopy for FAT, cpmtools' mkfs.cpm/cpmcp for CP/M)
// and of the real images, listed and extracted byte for byte as those
// tools read them; bad sectors named as the byte ranges of the right file;
// an extraction that never writes outside its folder.
#include "fs_disks.hpp"
#include "image_builder.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::raw_layout;
using td_test::run;
using td_test::sector_fate;
using td_test::temp_dir;

const std::string sectorfiles = SECTORFILES_PATH;

// The real images: beside the project, or where TD_SHARED_IMAGES says.
fs::path shared_images() {
    const char *there = std::getenv("TD_SHARED_IMAGES");
    return there != nullptr ? fs::path(there) : fs::path(SHARED_IMAGES_DIR);
}

// The path of a tool on PATH, or empty.
std::string tool(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return {};
}

// Skips (or in CI fails) a test whose tool is missing.
#define TD_REQUIRE_TOOL(path, package)                                                                       \
    do {                                                                                                     \
        if ((path).empty()) {                                                                                \
            if (td_test::in_ci())                                                                            \
                FAIL() << package << " is missing, and CI=true needs it";                                    \
            GTEST_SKIP() << package << " is not installed";                                                  \
        }                                                                                                    \
    } while (0)

td_test::run_result not_ours(const std::vector<std::string> &argv) {
    td_test::run_options o;
    o.wrap = false;
    return run(argv, o);
}

bytes file_bytes(const fs::path &p) {
    const std::string s = td_test::read_file(p);
    return bytes(s.begin(), s.end());
}

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 31 + i / 509);
    return b;
}

// Where the names of the listing lines start (size, date, attributes and
// their blanks before them): FAT, CP/M.
constexpr size_t fat_names = 10 + 2 + 19 + 2 + 5 + 2, cpm_names = 10 + 2 + 19 + 2 + 7 + 2;

// The names of the listing lines, marks cut off.
std::set<std::string> listed_names(const std::string &out, size_t name_column) {
    std::set<std::string> names;
    std::stringstream lines(out);
    std::string line;
    std::getline(lines, line); // the file-system line
    while (std::getline(lines, line)) {
        if (line.rfind("damaged: ", 0) == 0 || line.rfind("  also", 0) == 0 || line.size() <= name_column)
            continue;
        std::string name = line.substr(name_column);
        const size_t mark = name.find("  [");
        if (mark != std::string::npos)
            name.resize(mark);
        names.insert(name);
    }
    return names;
}

// Every regular file below `dir`, by its path from there.
std::set<std::string> files_below(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            names.insert(fs::relative(e.path(), dir).string());
    return names;
}

// FAT disks that mtools formats and fills; sectorfiles lists what mdir
// lists and extracts what mcopy and floptool read, subdirectories and long
// names included, in several geometries and on a DOS 1.x disk without a
// parameter block.
TEST(SectorfilesFat, AgreesWithMtools) {
    const std::string mformat = tool("mformat"), mcopy = tool("mcopy"), mmd = tool("mmd"),
                      mdir = tool("mdir");
    TD_REQUIRE_TOOL(mformat, "mtools");
    const std::string floptool = tool("floptool"); // mame-tools, which CI installs
    if (floptool.empty() && td_test::in_ci())
        FAIL() << "floptool (mame-tools) is missing, and CI=true needs it";
    struct geometry_case {
        const char *format; // mformat -f
        raw_layout layout;
        bool dos1;          // the parameter block wiped after formatting
        bool fat16 = false; // one sector a cluster on 2.88 MB: more clusters than FAT12 holds
    };
    const geometry_case cases[] = {
        {"360", {512, 9, 2, 1}, false},   {"720", {512, 9, 2, 1}, false},
        {"1440", {512, 18, 2, 1}, false}, {"160", {512, 8, 1, 1}, false},
        {"360", {512, 9, 2, 1}, true},    {"2880", {512, 36, 2, 1}, false, true},
    };
    for (const geometry_case &c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.dos1 ? " DOS 1.x" : ""));
        temp_dir dir;
        const fs::path raw = dir / "disk.img";
        std::vector<std::string> format_args = {mformat, "-C", "-i", raw.string(), "-f", c.format};
        if (c.fat16)
            format_args.insert(format_args.end(), {"-c", "1"});
        format_args.push_back("::");
        ASSERT_EQ(not_ours(format_args).status, 0);
        td_test::write_file(dir / "Long File Name.txt", pattern(5000, 1));
        td_test::write_file(dir / "readme.txt", pattern(10, 2));
        td_test::write_file(dir / "DATA.BIN", pattern(c.dos1 ? 20000 : 40000, 3));
        td_test::write_file(dir / "empty", {});
        ASSERT_EQ(not_ours({mmd, "-i", raw.string(), "::GAMES"}).status, 0);
        for (const char *name : {"Long File Name.txt", "readme.txt", "empty"})
            ASSERT_EQ(not_ours({mcopy, "-i", raw.string(), (dir / name).string(), "::"}).status, 0);
        ASSERT_EQ(not_ours({mcopy, "-i", raw.string(), (dir / "DATA.BIN").string(), "::GAMES/"}).status, 0);
        // What mtools lists, before the parameter block goes.
        auto listing = not_ours({mdir, "-/", "-b", "-i", raw.string(), "::"});
        ASSERT_EQ(listing.status, 0) << listing.err;
        std::set<std::string> theirs;
        std::stringstream lines(listing.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("::/", 0) != 0)
                continue;
            line = line.substr(3);
            if (!line.empty() && line.back() == '/')
                line.pop_back();
            theirs.insert(line);
        }
        bytes image = file_bytes(raw);
        if (c.dos1)
            std::fill(image.begin() + 11, image.begin() + 62, 0);
        td_test::write_file(dir / "disk.td0", td_test::td0_from_raw(image, c.layout));

        auto r = run({sectorfiles, (dir / "disk.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(std::string(c.fat16 ? "FAT16" : "FAT12") + ", 512-byte sectors, ", 0), 0u)
            << r.out;
        if (c.dos1) {
            EXPECT_NE(r.out.find("(DOS 1.x, no parameter block)"), std::string::npos) << r.out;
        }
        std::set<std::string> ours = listed_names(r.out, fat_names);
        for (std::string name : ours)
            if (!name.empty() && name.back() == '/')
                ours.erase(name), ours.insert(name.substr(0, name.size() - 1));
        EXPECT_EQ(ours, theirs) << r.out;

        const fs::path out = dir / "out";
        r = run({sectorfiles, "-x", out.string(), (dir / "disk.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files_below(out),
                  (std::set<std::string>{"Long File Name.txt", "readme.txt", "empty", "GAMES/DATA.BIN"}));
        for (const char *name : {"Long File Name.txt", "readme.txt", "empty", "GAMES/DATA.BIN"}) {
            const fs::path theirs_copy = dir / "mcopy.out";
            fs::remove(theirs_copy);
            ASSERT_EQ(
                not_ours({mcopy, "-n", "-i", raw.string(), std::string("::") + name, theirs_copy.string()})
                    .status,
                0);
            EXPECT_EQ(td_test::read_file(out / name), td_test::read_file(theirs_copy)) << name;
        }
        EXPECT_EQ(td_test::read_file(out / "GAMES/DATA.BIN"), td_test::read_file(dir / "DATA.BIN"));

        // MAME's floptool reads the same bytes from the raw disk, by the
        // short names (it reads the PC formats of 360 KB to 1.44 MB with a
        // parameter block).
        if (floptool.empty() || c.dos1 || c.fat16 || std::string(c.format) == "160")
            continue;
        struct short_path {
            const char *theirs, *ours;
        };
        for (const short_path &f :
             {short_path{"LONGFI~1.TXT", "Long File Name.txt"}, short_path{"README.TXT", "readme.txt"},
              short_path{"EMPTY", "empty"}, short_path{"GAMES\\DATA.BIN", "GAMES/DATA.BIN"}}) {
            const fs::path read = dir / "floptool.out";
            fs::remove(read);
            auto flop =
                not_ours({floptool, "flopread", "pc", "pc_fat", raw.string(), f.theirs, read.string()});
            EXPECT_EQ(flop.status, 0) << f.theirs << ": " << flop.err;
            EXPECT_EQ(td_test::read_file(out / f.ours), td_test::read_file(read)) << f.theirs;
        }
    }
}

// CP/M disks that cpmtools makes in several of its formats: sectorfiles
// finds each format by itself, names its diskdef, lists what cpmls lists
// and extracts what cpmcp reads.
TEST(SectorfilesCpm, FindsEveryFormatAndAgreesWithCpmtools) {
    const std::string mkfs = tool("mkfs.cpm"), cpmcp = tool("cpmcp"), cpmls = tool("cpmls");
    TD_REQUIRE_TOOL(mkfs, "cpmtools");
    struct format_case {
        const char *diskdef;
        raw_layout layout;
        uint32_t tracks;    // of the format, as its diskdef has them
        const char *params; // what the file-system line says of them
    };
    const format_case cases[] = {
        {"ibm-3740",
         {128, 26, 1, 1},
         77,
         "128-byte sectors, 26 a track, 77 tracks (2 reserved), 1K blocks, 64 directory entries, skew 6, "
         "8-bit block numbers"},
        {"kpii",
         {512, 10, 1, 1},
         40,
         "512-byte sectors, 10 a track, 40 tracks (1 reserved), 1K blocks, 64 directory entries, skew 1, "
         "8-bit block numbers"},
        {"osborne1",
         {1024, 5, 1, 1},
         40,
         "1024-byte sectors, 5 a track, 40 tracks (3 reserved), 1K blocks, 64 directory entries, skew 1, "
         "8-bit block numbers"},
        {"ibmpc-514ds",
         {512, 8, 2, 1},
         80,
         "512-byte sectors, 8 a track, 80 tracks (2 reserved), 2K blocks, 64 directory entries, skew 1, "
         "8-bit block numbers"},
        {"p112",
         {512, 18, 2, 1},
         160,
         "512-byte sectors, 18 a track, 160 tracks (2 reserved), 2K blocks, 256 directory entries, skew 1, "
         "16-bit block numbers"},
    };
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.diskdef);
        temp_dir dir;
        const fs::path raw = dir / "disk.img";
        ASSERT_EQ(not_ours({mkfs, "-f", c.diskdef, raw.string()}).status, 0);
        fs::resize_file(raw, uint64_t{c.tracks} * c.layout.sectors * c.layout.sector_size);
        td_test::write_file(dir / "big.bin", pattern(30000, 5));
        td_test::write_file(dir / "notes.txt", pattern(1000, 6));
        td_test::write_file(dir / "tiny.com", pattern(3, 7));
        td_test::write_file(dir / "huge.dat", pattern(70000, 8));
        for (const char *name : {"big.bin", "notes.txt", "tiny.com"})
            ASSERT_EQ(not_ours({cpmcp, "-f", c.diskdef, raw.string(), (dir / name).string(), "0:"}).status,
                      0);
        ASSERT_EQ(not_ours({cpmcp, "-f", c.diskdef, raw.string(), (dir / "huge.dat").string(), "3:"}).status,
                  0);
        td_test::write_file(dir / "disk.td0", td_test::td0_from_raw(file_bytes(raw), c.layout));

        auto r = run({sectorfiles, (dir / "disk.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string first = r.out.substr(0, r.out.find('\n'));
        EXPECT_NE(first.find(c.params), std::string::npos) << first;
        const bool named = first.find(std::string("diskdef ") + c.diskdef) != std::string::npos ||
                           first.find(std::string(", ") + c.diskdef + ")") != std::string::npos ||
                           first.find(std::string("also ") + c.diskdef) != std::string::npos;
        EXPECT_TRUE(named) << first;

        // cpmls: "U:" heads, then the names in lower case.
        auto ls = not_ours({cpmls, "-f", c.diskdef, raw.string()});
        ASSERT_EQ(ls.status, 0) << ls.err;
        std::set<std::string> theirs;
        std::string user = "0";
        std::stringstream lines(ls.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty())
                continue;
            if (line.back() == ':') {
                user = line.substr(0, line.size() - 1);
                continue;
            }
            std::transform(line.begin(), line.end(), line.begin(), ::toupper);
            theirs.insert(user + "/" + line);
        }
        const fs::path out = dir / "out";
        r = run({sectorfiles, "-x", out.string(), (dir / "disk.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(files_below(out), theirs);
        for (const std::string &name : theirs) {
            const fs::path copy = dir / "cpmcp.out";
            fs::remove(copy);
            std::string lower = name.substr(name.find('/') + 1);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            ASSERT_EQ(not_ours({cpmcp, "-f", c.diskdef, raw.string(),
                                name.substr(0, name.find('/')) + ":" + lower, copy.string()})
                          .status,
                      0);
            EXPECT_EQ(td_test::read_file(out / name), td_test::read_file(copy)) << name;
        }
    }
}

// A sector made unreadable is named as the bytes of the file it held, in
// the listing and in the extraction's warning; --strict leaves it out.
TEST(SectorfilesDamage, NamesTheBytesOfTheFile) {
    td_test::fat12_volume v;
    v.root_entry(0, "DATA    BIN", 0x20, 2, 1500);
    v.chain({2, 3});
    v.write({2, 3}, pattern(1500, 1));
    v.root_entry(1, "OK      TXT", 0x20, 4, 20);
    v.chain({4});
    v.write({4}, pattern(20, 2));
    temp_dir dir;
    const fs::path image = dir / "disk.td0";
    // The second sector of cluster 3: bytes 1536 on, past the size: slack;
    // the first: bytes 1024-1499.
    td_test::write_file(image, v.td0({{td_test::fat12_volume::cluster_sector(3), sector_fate::read_error}}));
    auto r = run({sectorfiles, image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("DATA.BIN  [damaged: bytes 1024-1499 (0/1/6 data error)]\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  OK.TXT\n"), std::string::npos) << r.out;

    const fs::path out = dir / "out";
    r = run({sectorfiles, "-x", out.string(), image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "warning: " + image.string() +
                  ": DATA.BIN: written with the bytes of bad sectors (not the disk's data): bytes 1024-1499 "
                  "(0/1/6 data error)\n");
    EXPECT_EQ(file_bytes(out / "DATA.BIN"), pattern(1500, 1));

    const fs::path strict = dir / "strict";
    r = run({sectorfiles, "--strict", "-x", strict.string(), image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "warning: " + image.string() +
                         ": DATA.BIN: left out (--strict): bytes 1024-1499 (0/1/6 data error)\n");
    EXPECT_EQ(files_below(strict), (std::set<std::string>{"OK.TXT"}));

    // --json: the file's ranges.
    r = run({sectorfiles, "--json", image.string()});
    EXPECT_NE(
        r.out.find(
            "\"damaged\":[{\"first\":1024,\"last\":1499,\"reason\":\"data error\",\"sector\":\"0/1/6\"}]"),
        std::string::npos)
        << r.out;
}

// Names that would leave the folder are made safe, nothing is replaced
// without --force, and a symbolic link in the folder is not followed.
TEST(SectorfilesExtract, NeverWritesOutsideItsFolder) {
    td_test::lif_volume v;
    v.entry(0, "../EVIL   ", 0xE020, 10, 1);
    v.entry(1, "a/b       ", 0xE020, 11, 1);
    v.entry(2, "..        ", 0xE020, 12, 1);
    v.fill(10, 3, 9);
    temp_dir dir;
    const fs::path image = dir / "disk.td0";
    td_test::write_file(image, v.td0());
    const fs::path out = dir / "out";
    auto r = run({sectorfiles, "-x", out.string(), image.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files_below(out), (std::set<std::string>{".._EVIL", "a_b", "___"}));
    EXPECT_FALSE(fs::exists(dir / "EVIL"));
    EXPECT_NE(r.err.find("the name `../EVIL' is written as `.._EVIL'"), std::string::npos) << r.err;

    // Again: nothing replaced.
    r = run({sectorfiles, "-x", out.string(), image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("exists; not replaced (--force replaces it)"), std::string::npos) << r.err;
    r = run({sectorfiles, "--force", "-x", out.string(), image.string()});
    EXPECT_EQ(r.status, 0) << r.err;

    // A symbolic link where a file goes is not followed.
    const fs::path victim = dir / "victim";
    td_test::write_file(victim, {'k', 'e', 'e', 'p'});
    fs::remove(out / "a_b");
    fs::create_symlink(victim, out / "a_b");
    r = run({sectorfiles, "--force", "-x", out.string(), image.string(), "a/b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a symbolic link; not followed"), std::string::npos) << r.err;
    EXPECT_EQ(td_test::read_file(victim), "keep");

    // A name that is not on the disk.
    r = run({sectorfiles, "-x", out.string(), image.string(), "NOSUCH"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no file `NOSUCH' on the disk"), std::string::npos) << r.err;
}

TEST(SectorfilesCommandLine, UsageErrors) {
    temp_dir dir;
    const fs::path image = dir / "disk.td0";
    td_test::write_file(image, td_test::two_sector_disk());
    struct usage_case {
        std::vector<std::string> args;
        std::string line;
    };
    const usage_case cases[] = {
        {{"--type=ntfs", image.string()}, "sectorfiles: --type takes fat, cpm or lif, not `ntfs'\n"},
        {{"-x"}, "sectorfiles: --extract needs a value: a path\n"},
    };
    for (const usage_case &c : cases) {
        std::vector<std::string> argv = {sectorfiles};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.line + "Try 'sectorfiles --help'.\n");
    }
    // A disk with no file system: said, with status 0.
    auto r = run({sectorfiles, image.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("unknown file system: ", 0), 0u) << r.out;
    // Parameters that are no set.
    r = run({sectorfiles, "--cpm=block=3K,dir=64", image.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: --cpm takes NAME=VALUE"), std::string::npos) << r.err;
}

// The real images: the DOS disk, the CP/M system disk of the Decision
// Mate, the HP-85 LIF disk.
TEST(SectorfilesRealImages, ListTheirFiles) {
    const fs::path images = shared_images();
    TD_REQUIRE_SAMPLE(images);
    {
        auto r = run({sectorfiles, (images / "td215.norm.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listed_names(r.out, fat_names),
                  (std::set<std::string>{"NABU.DOC", "DUMP.ASM", "WSMSGS.OVR"}));
        EXPECT_NE(r.out.find("     10128  2024-09-02 18:30:10  ----A  NABU.DOC\n"), std::string::npos)
            << r.out;
    }
    {
        auto r = run({sectorfiles, (images / "dmv-580sys.td0").string()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("CP/M 2.2, 512-byte sectors, 8 a track, 80 tracks (3 reserved), 2K blocks", 0),
                  0u)
            << r.out;
        const std::set<std::string> names = listed_names(r.out, cpm_names);
        for (const char *name : {"ASM.COM", "DDT.COM", "STAT.COM", "SUBMIT.COM", "XSUB.COM", "SYSGEN.COM"})
            EXPECT_EQ(names.count(name), 1u) << name << "\n" << r.out;
        temp_dir dir;
        r = run(
            {sectorfiles, "-x", (dir / "out").string(), (images / "dmv-580sys.td0").string(), "STAT.COM"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string stat = td_test::read_file(dir / "out/0/STAT.COM");
        EXPECT_EQ(stat.size(), 5248u);
        EXPECT_NE(stat.find("Copyright (c) 1979, Digital Research"), std::string::npos);
    }
    {
        auto r = run({sectorfiles, (images / "hp85-ss80.td0").string()});
        EXPECT_EQ(r.status, 1) << r.err; // two files hold sectors the disk lacks
        EXPECT_EQ(r.out.rfind("LIF version 0, ", 0), 0u) << r.out;
        struct lif_file {
            const char *name;
            unsigned blocks;
        };
        temp_dir dir;
        run({sectorfiles, "-x", (dir / "out").string(), (images / "hp85-ss80.td0").string()});
        for (const lif_file &f : {lif_file{"MANUAL", 105}, lif_file{"RW-TES", 108}, lif_file{"OPER", 112},
                                  lif_file{"REVID", 106}, lif_file{"Autost", 27}}) {
            char size[16];
            std::snprintf(size, sizeof size, "%10u", f.blocks * 256);
            EXPECT_NE(r.out.find(std::string(size) + "  -                    type 0xE020  " + f.name),
                      std::string::npos)
                << f.name << "\n"
                << r.out;
            EXPECT_EQ(td_test::read_file(dir / "out" / f.name).substr(0, 4), "MAIN") << f.name;
        }
    }
}

} // namespace
