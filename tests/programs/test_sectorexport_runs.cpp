// sectorexport's command line and target: usage, help and version; a target
// that stays as it was after every failure, an interrupted run or a
// target that names the source; and the real sample images against
// sectorcat's output and the reference raw image of another library.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "messages.hpp"
#include "program_case.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::in_ci;
using td_test::run;
using td_test::temp_dir;
using td_test::two_sector_disk;

// Runs sectorexport as a separate program and checks its status, its messages and the files it
// leaves. Most tests fill a program_case and hand it to run_case, with @S standing for the source
// image, @T for the target and @D for their folder. Tests that need links, a device or other tools
// call run themselves in a temporary folder. For the real images the expected raw disk comes
// first, from sectorcat or a stored image; the raw export is compared with it directly, and the
// ImageDisk export after dsktrans has turned it back into raw.
const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectorcat = SECTORCAT_PATH;
const std::string dsktrans = DSKTRANS_PATH;
const std::string mdir = MDIR_PATH; // empty when mtools is missing
const std::string usage_line = "usage: sectorexport [OPTIONS] SRCIMAGE.td0 TARGET\n";
// The raw export of two_sector_disk().
const std::string small_raw = std::string(128, '\x11') + std::string(128, '\x12');

// Each usage error names what is wrong and what is allowed, then the
// --help hint, on standard error with status 2; nothing is created.
TEST(SectorexportCommandLine, UsageErrors) {
    // The image, the raw target and an ImageDisk target beside them.
    const std::string s = "@S", t = "@T", i = "@D/out.imd";
    // Both unknown-option rows end with this text and standard error is compared as a whole, so
    // the order and punctuation here must match the program's message exactly.
    const std::string options = "-f/--format, --fill, --strict, --salvage, -q/--quiet, -v/--verbose, "
                                "--max-size, --force, -h/--help, -V/--version";
    // `line` holds only the middle of the message: the loop adds the program name before it and
    // the --help hint after it.
    struct usage_case {
        std::vector<std::string> args;
        std::string line;
    };
    // Number rows sit just outside the limits (256 for 0-255, 11 for a minimum of 12) or are
    // malformed: `0x' has no digits, `12a' has a tail, `E5' is hexadecimal without its prefix. The
    // two ImageDisk rows reach the same refusal by different routes, one through the .imd ending
    // of the target and one through --format=imd.
    const usage_case cases[] = {
        {{}, "missing operand: SRCIMAGE.td0 TARGET"},
        {{s}, "missing operand after `@S': SRCIMAGE.td0 TARGET"},
        {{s, t, t}, "extra operand `@T'"},
        {{"--bogus", s, t}, "unknown option `--bogus'; the options are " + options},
        {{"-x", s, t}, "unknown option `-x'; the options are " + options},
        {{"--f=raw", s, t}, "option `--f=raw' is ambiguous; it could be --format, --fill, --force"},
        {{"--s", s, t}, "option `--s' is ambiguous; it could be --strict, --salvage"},
        {{"--format=adf", s, t}, "--format takes raw, imd, hfe, d88, edsk or gotek, not `adf'"},
        {{"-f", "hfe2", s, t}, "--format takes raw, imd, hfe, d88, edsk or gotek, not `hfe2'"},
        {{s, t, "--format"}, "--format needs a value: raw, imd, hfe, d88, edsk or gotek"},
        {{"--strict=yes", s, t}, "--strict takes no value"},
        {{"--fill=256", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `256'"},
        {{"--fill=-1", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `-1'"},
        {{"--fill=0x", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `0x'"},
        {{"--fill=0x1FF", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `0x1FF'"},
        {{"--fill=12a", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `12a'"},
        {{"--fill=", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `'"},
        {{"--fill", "E5", s, t}, "--fill takes 0-255 or 0x00-0xFF, not `E5'"},
        {{"--max-size=11", s, t},
         "--max-size takes a number of bytes from 12 to 2147483647 (or with K, M or G, up to 2G), not `11'"},
        {{"--fill=0", s, i},
         "--fill is for raw, HFE, D88 and EDSK targets; an ImageDisk file has no fill byte"},
        {{"--fill=7", "--format=imd", s, t},
         "--fill is for raw, HFE, D88 and EDSK targets; an ImageDisk file has no fill byte"},
    };
    for (const usage_case &c : cases) {
        // The joined arguments become the name of the case, so a failure shows which row it came
        // from.
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        td_test::program_case pc{
            .name = shown, .program = sectorexport, .args = c.args, .image = two_sector_disk()};
        pc.err = "sectorexport: " + c.line + "\nTry 'sectorexport --help'.\n";
        pc.status = 2;
        // Neither target is created.
        pc.target = td_test::no_target();
        pc.target_name = "out.img";
        // The row that writes to out.imd does not use the case's own target, out.img, so this
        // check is the one that would notice a stray out.imd.
        pc.leaves_no_other_file = true;
        td_test::run_case(pc);
    }
}

TEST(SectorexportCommandLine, HelpAndVersion) {
    auto help = run({sectorexport, "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with start position 0 can match only at the beginning, so this requires the help to
    // open with the usage line.
    EXPECT_EQ(help.out.rfind(usage_line, 0), 0u) << help.out;
    // These are searched for as substrings: `--format=raw|imd|hfe' still matches when more formats
    // follow it in the help.
    for (const char *option :
         {"--format=raw|imd|hfe", "--fill=BYTE", "--strict", "--salvage", "--quiet", "--verbose",
          "--max-size=BYTES", "--force", "--output-dir=DIR", "--help", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    auto version = run({sectorexport, "--version"});
    EXPECT_EQ(version.status, 0);
    // The whole output is compared, so an extra line after the version would fail here.
    EXPECT_EQ(version.out, std::string("sectorexport ") + TELEDISK_VERSION + "\n");
}

TEST(SectorexportCommandLine, DoubleDashEndsTheOptions) {
    // The image is named like a real option, --quiet. The run must still take it as the source and
    // write the complete raw export.
    td_test::run_case({.name = "double_dash",
                       .program = sectorexport,
                       .args = {"--", "@S", "@T"},
                       .image = two_sector_disk(),
                       .target = td_test::target_holds(small_raw),
                       .image_name = "--quiet",
                       .target_name = "out.img"});
}

// Every failure leaves an existing target byte for byte as it was, and no
// temporary file beside it.
TEST(SectorexportTarget, ExistingTargetSurvivesEveryFailure) {
    struct failure {
        const char *name;
        bytes image;
        std::vector<std::string> options;
        std::string err;
    };
    // A second copy of a sector: a loss in both formats.
    bytes with_loss =
        image_builder().track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x11).raw_sector(0, 0, 1, 0, 0x13).build();
    // Losing the last 20 bytes leaves the start of the image readable, so this run fails inside
    // track 0/0, later than the five-byte file of not_valid does.
    bytes cut = two_sector_disk();
    cut.resize(cut.size() - 20);
    // The rows fail at successive stages: recognising the image, reading its tracks, finding
    // sectors to export, and accepting a loss under --strict.
    const failure failures[] = {
        {"not_valid", bytes(5, 'T'), {}, td_test::not_valid_line},
        {"damaged_without_salvage",
         cut,
         {},
         "error: `@S' is damaged: reading stopped in track 0/0: sector payload not valid at offset 162; "
         "--salvage exports the track read before it\n"},
        {"nothing_to_export", image_builder().end().build(), {}, "error: `@S' holds no sectors to export\n"},
        {"strict_loss", with_loss, {"--strict", "--quiet"}, "error: `@S' cannot be exported without loss\n"},
    };
    for (const failure &f : failures) {
        // The ending of the target chooses the format, so each failure is tried once for a raw
        // target and once for an ImageDisk target.
        for (const char *name : {"old.img", "old.imd"}) {
            td_test::program_case pc{.name = std::string(f.name) + " " + name,
                                     .program = sectorexport,
                                     .args = f.options,
                                     .image = f.image,
                                     .err = f.err,
                                     .status = 1,
                                     .target = td_test::target_holds("old"),
                                     .target_name = name,
                                     .old_target = bytes{'o', 'l', 'd'},
                                     .leaves_no_other_file = true};
            // The operands go after the row's options in the case's own copy of the list;
            // f.options stays unchanged for the second target name.
            pc.args.insert(pc.args.end(), {"@S", "@T"});
            td_test::run_case(pc);
        }
    }
}

TEST(SectorexportTarget, ReplacedWhenComplete) {
    // The old target is 5000 bytes and the export only 256, so writing over the old file without
    // cutting it would leave a tail of x bytes and fail the comparison.
    td_test::run_case({.name = "replaced",
                       .program = sectorexport,
                       .args = {"@S", "@T"},
                       .image = two_sector_disk(),
                       .target = td_test::target_holds(small_raw),
                       .target_name = "disk.img",
                       .old_target = bytes(5000, 'x'),
                       .leaves_no_other_file = true});
}

TEST(SectorexportTarget, InterruptedRunLeavesTheOldTarget) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // A run ended by a signal has no exit status of its own, so the case expects -1 together
        // with the signal number.
        td_test::program_case pc{.name = "signal " + std::to_string(signal),
                                 .program = sectorexport,
                                 .args = {"@S", "@T"},
                                 .image = two_sector_disk(),
                                 .status = -1,
                                 .target = td_test::target_holds("old"),
                                 .target_name = "disk.img",
                                 .old_target = bytes{'o', 'l', 'd'},
                                 .signal = signal,
                                 .leaves_no_other_file = true};
        // The preloaded library learns from the environment which signal to use, so the test needs
        // no timing from outside. AddressSanitizer normally refuses to start when another library
        // is loaded ahead of its runtime; verify_asan_link_order=0 lifts that check, and
        // detect_leaks=0 turns off the leak report.
        pc.options.env = {{"LD_PRELOAD", SIGNAL_ON_WRITE_PATH},
                          {"SECTORTOOLS_TEST_SIGNAL_ON_WRITE", std::to_string(signal)},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
        td_test::run_case(pc);
    }
}

TEST(SectorexportTarget, TargetNamingTheSourceIsRefused) {
    // Three ways to reach one file: the same path, a second directory entry for it, and a symbolic
    // link. A hard link has a different path that resolves to itself, so comparing resolved paths
    // would not reveal it.
    for (const char *how : {"same", "hard", "sym"}) {
        temp_dir dir;
        auto source = dir / "disk.td0";
        td_test::write_file(source, two_sector_disk());
        // The source's own name is no raw name: the format is given.
        fs::path target = source;
        // The assignment inside the call sets `target' for the run below while passing the new
        // link's path.
        if (std::string(how) == "hard")
            fs::create_hard_link(source, target = dir / "link.img");
        // The link text is relative and is resolved from the link's own folder, so it finds the
        // source whatever the working directory is.
        if (std::string(how) == "sym")
            fs::create_symlink("disk.td0", target = dir / "link.img");
        auto r = run({sectorexport, "--format=raw", source, target});
        SCOPED_TRACE(how);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The message must name the target as it was given, so for a link it shows the link's path
        // and not the file behind it.
        EXPECT_EQ(r.err, "error: `" + target.string() + "' is the source image\n");
        bytes image = two_sector_disk();
        // The refusal must come before anything is written: the source is read again and compared
        // byte for byte.
        EXPECT_EQ(td_test::read_file(source), std::string(image.begin(), image.end()));
    }
}

TEST(SectorexportTarget, DeviceWrittenDirectly) {
    // /dev/null has no ending that tells a format, hence -f raw. A device has to be opened and
    // written in place, since renaming a finished file over it would replace the device itself.
    auto r = run({sectorexport, "-f", "raw", (fs::path(SOURCE_DIR) / "examples" / "sample.td0").string(),
                  "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
}

// The raw image of `image` as sectorcat writes it.
std::string sectorcat_raw(const fs::path &image, const temp_dir &dir) {
    auto out = dir / "sectorcat.img";
    auto r = run({sectorcat, image.string(), out.string()});
    // A fatal ASSERT works only in functions returning void, so this helper records the failure
    // and goes on; the caller checks that the result is not empty.
    EXPECT_EQ(r.status, 0) << image;
    return td_test::read_file(out);
}

// Reads `imd` back with dsktrans in the geometry of `image` and returns the raw disk.
std::string read_back(const fs::path &image, const fs::path &imd, const temp_dir &dir) {
    std::string text = td_test::read_file(image);
    auto loaded = td_test::load_disk(bytes(text.begin(), text.end()));
    // The geometry comes from the source image and not from the ImageDisk file, so an export with
    // the wrong layout cannot supply the values used to check it.
    td_geometry g{};
    EXPECT_EQ(td_disk_geometry(&loaded->disk, &g), TD_OK);
    static const char *const rates[] = {"SD", "DD", "HD"};
    fs::path home = dir / "home";
    fs::create_directories(home);
    // libdsk reads user-defined formats from .libdskrc in the home folder. The section name must
    // equal the -format argument below, and `sides = alt' puts both heads of a cylinder one after
    // the other. The unnamed stream closes at the end of this statement, so the file is complete
    // before dsktrans starts.
    std::ofstream(home / ".libdskrc")
        << "[sectortest]\ndescription = test\nsides = alt\ncylinders = " << g.cylinders
        << "\nheads = " << g.heads << "\nsectors = " << g.sectors << "\nsecbase = " << g.first_sector
        << "\nsecsize = " << g.sector_size << "\ndatarate = " << rates[loaded->disk.img.data_rate & 3]
        << "\n";
    td_test::run_options options;
    options.wrap = false;
    // HOME points into the temporary folder, so dsktrans finds the file just written and the
    // user's own settings stay out of the test.
    options.env = {{"HOME", home.string()}};
    auto back = dir / "back.img";
    auto r = run(
        {dsktrans, "-itype", "imd", "-otype", "raw", "-format", "sectortest", imd.string(), back.string()},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    return td_test::read_file(back);
}

TEST(SectorexportRealImages, RawLikeSectorcatAndTheReferenceImage) {
    const fs::path images = SHARED_IMAGES_DIR;
    // Missing images fail the test in CI but only skip it elsewhere, so a developer without them
    // can still run the suite.
    if (!fs::exists(images)) {
        if (in_ci())
            FAIL() << "the sample images are missing: " << images;
        GTEST_SKIP() << "sample images not present";
    }
    struct sample {
        fs::path image;
        fs::path reference; // what the raw export must equal, as a raw image
        bool by_sectorcat;  // the reference is sectorcat's output of this normal image
    };
    const fs::path bundled = fs::path(SOURCE_DIR) / "examples" / "sample.td0";
    // The .adv images are checked against sectorcat's output of the matching .norm image, so both
    // forms must give the same raw disk. Only sector-test-360k has a stored raw image as its
    // reference.
    const sample samples[] = {
        {images / "td105.norm.td0", images / "td105.norm.td0", true},
        {images / "td215.norm.td0", images / "td215.norm.td0", true},
        {images / "td105.adv.td0", images / "td105.norm.td0", true},
        {images / "td215.adv.td0", images / "td215.norm.td0", true},
        {images / "sector-test-360k.td0", images / "sector-test-360k.img", false},
        {bundled, bundled, true},
    };
    for (const sample &s : samples) {
        SCOPED_TRACE(s.image.string());
        temp_dir dir;
        std::string expected =
            s.by_sectorcat ? sectorcat_raw(s.reference, dir) : td_test::read_file(s.reference);
        // An empty reference would let an empty export pass as equal, so the test stops here.
        ASSERT_FALSE(expected.empty());
        auto raw = dir / "disk.img";
        auto r = run({sectorexport, s.image.string(), raw.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        // EXPECT_TRUE on the comparison keeps a mismatch from printing two whole disk images, as
        // EXPECT_EQ would.
        EXPECT_TRUE(td_test::read_file(raw) == expected);

        // A FAT tool reads the file system of the raw image (the td105/td215 disk).
        if (s.image.filename().string().rfind("td", 0) == 0 && !mdir.empty()) {
            td_test::run_options not_ours;
            not_ours.wrap = false;
            auto listing = run({mdir, "-i", raw.string(), "::"}, not_ours);
            EXPECT_EQ(listing.status, 0) << listing.err;
            for (const char *name : {"NABU", "DUMP", "WSMSGS"})
                EXPECT_NE(listing.out.find(name), std::string::npos) << listing.out;
        }

        // An ImageDisk file holds track headers and sector maps besides the data, so it cannot be
        // compared with the raw reference until it is converted back.
        auto imd = dir / "disk.imd";
        r = run({sectorexport, s.image.string(), imd.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, "");
        if (dsktrans.empty()) {
            // ADD_FAILURE records the error without leaving the test, unlike FAIL, so the
            // remaining samples still get their raw check and their ImageDisk export.
            if (in_ci())
                ADD_FAILURE() << "dsktrans (libdsk-utils) is missing";
            continue;
        }
        EXPECT_TRUE(read_back(s.image, imd, dir) == expected);
    }
}

} // namespace
