// The command line of the programs with options (sectorexport, sectormap,
// sectorunpack, sectorverify): both spellings of a value, the short forms,
// options anywhere and `--`, --help and --version, `-` for standard input
// and output, the target's format by its extension in any case, and the
// exit statuses.
#include "image_builder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "programs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::program_info;
using td_test::run;
using td_test::temp_dir;
using td_test::two_sector_disk;

// The program paths come from macros fixed at compile time, so the tests do not search PATH for a
// program to run.
const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectormap = SECTORMAP_PATH;
const std::string sectorunpack = SECTORUNPACK_PATH;
const std::string sectorverify = SECTORVERIFY_PATH;

// What a raw export of two_sector_disk() must give: sector 1 as 128 bytes of 0x11, then sector 2
// as 128 bytes of 0x12, 256 bytes with no header. The tests of standard input, of --format and of
// standard output all compare with this one string, so it has to change together with that disk.
const std::string small_raw = std::string(128, '\x11') + std::string(128, '\x12');

// Selects the parameters for the suite below. A program whose entry answers takes_options() is put
// through every TEST_P here without further changes, and the tests branch on its name or on
// takes_target() where the programs differ.
std::vector<program_info> programs_with_options() {
    std::vector<program_info> with;
    for (const program_info &p : td_test::programs())
        if (p.takes_options())
            with.push_back(p);
    return with;
}

// Holds no state of its own: each test gets its program from GetParam() and makes what files it
// needs itself.
class EveryProgramWithOptions : public testing::TestWithParam<program_info> {};

// --help and -h, --version and -V, anywhere on the line; nothing is read.
TEST_P(EveryProgramWithOptions, HelpAndVersionInBothForms) {
    const program_info &p = GetParam();
    const std::string usage = std::string("usage: ") + p.name + " " + p.args + "\n";
    // Only the first list spells out its type; the braced lists after it take theirs from it. The
    // third puts a source name before --help: status 0 and an empty stderr show that the help is
    // given without a complaint about that file.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"missing.td0", "--help"}}) {
        auto r = run([&] {
            std::vector<std::string> argv = {p.path};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
        }());
        EXPECT_EQ(r.status, 0) << args.back();
        // rfind with position 0 can match only at the start, so this is a prefix test: the usage
        // line must come first, whatever text follows it.
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("-V, --version"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    for (const char *option : {"--version", "-V"}) {
        auto r = run({p.path, option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(p.name) + " " + TELEDISK_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// A wrong option names itself and the options there are; status 2.
TEST_P(EveryProgramWithOptions, UnknownOptionsAreUsageErrors) {
    const program_info &p = GetParam();
    // `--Help' is here because the names of long options are case-sensitive, unlike the values of
    // --format, which are taken in any case.
    for (const char *option : {"--colour", "-Z", "--Help"}) {
        auto r = run({p.path, option, "a.td0", "b.img"});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_EQ(r.out, "");
        // The message is checked in two pieces, its start here and its end below. The list of
        // options between them differs from program to program and is left open.
        EXPECT_EQ(r.err.rfind(std::string(p.name) + ": unknown option `" + option + "'; the options are ", 0),
                  0u)
            << r.err;
        EXPECT_NE(r.err.find("-h/--help, -V/--version\nTry '" + std::string(p.name) + " --help'.\n"),
                  std::string::npos)
            << r.err;
    }
}

// Standard input as the source: a normal and an advanced image, read whole.
TEST_P(EveryProgramWithOptions, StandardInputAsTheSource) {
    const program_info &p = GetParam();
    temp_dir dir;
    // Both rounds expect the same results, since the packed image holds the same disk as the plain
    // one. For sectorunpack this means that a plain image comes out unchanged and a packed one
    // comes out as the plain one.
    for (const bytes &image : {two_sector_disk(), td_test::pack_image(two_sector_disk())}) {
        std::vector<std::string> argv = {p.path, "-"};
        const std::string name = p.name;
        // The extension matters for the programs that choose or check their format by it. The path
        // is worked out for every program but passed on only to one that takes a target.
        fs::path target = dir / (name == "sectormap"      ? "out.svg"
                                 : name == "sectorunpack" ? "out.td0"
                                                          : "out.img");
        if (p.takes_target())
            argv.push_back(target.string());
        // The target of the last round holds an image (sectorunpack's).
        fs::remove(target);
        td_test::run_options options;
        options.stdin_data = td_test::as_string(image);
        auto r = run(argv, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The raw and unpacked targets are compared byte for byte, the map only by its XML
        // opening. A program with no branch here is held to its status and silent stderr alone.
        if (name == "sectorexport") {
            EXPECT_EQ(td_test::read_file(target), small_raw);
        } else if (name == "sectorunpack") {
            EXPECT_EQ(td_test::read_file(target), td_test::as_string(two_sector_disk()));
        } else if (name == "sectormap") {
            EXPECT_EQ(td_test::read_file(target).rfind("<?xml", 0), 0u);
        }
    }
    // Over the limit: a stream is read no further.
    td_test::run_options options;
    // 200 bytes against a limit of 100, and not an image either: the message expected below is the
    // one about the limit, so the size has to be refused before the content is judged.
    options.stdin_data = std::string(200, 'x');
    std::vector<std::string> argv = {p.path, "--max-size=100", "-"};
    const fs::path over = dir / (p.name == std::string("sectormap") ? "over.svg" : "over.img");
    if (p.takes_target())
        argv.push_back(over.string());
    auto r = run(argv, options);
    // sectorverify reports this failure with status 2, where the programs that write a target use
    // 1.
    EXPECT_EQ(r.status, p.name == std::string("sectorverify") ? 2 : 1);
    EXPECT_EQ(r.err, "error: `-' holds more than the limit of 100 bytes (--max-size raises it)\n");
    EXPECT_FALSE(fs::exists(over));
}

// The last argument names each instance after its program, giving for example
// Programs/EveryProgramWithOptions.UnknownOptionsAreUsageErrors/sectormap. GoogleTest requires
// these names to be unique and made of letters, digits and underscores, so a program name with a
// hyphen would need converting here.
INSTANTIATE_TEST_SUITE_P(Programs, EveryProgramWithOptions, testing::ValuesIn(programs_with_options()),
                         [](const testing::TestParamInfo<program_info> &param_info) {
                             return std::string(param_info.param.name);
                         });

// The target's format by its extension, in any case; every other name is
// refused before anything is read or created, unless --format names one.
TEST(TargetFormat, ByExtensionInAnyCase) {
    // The first letter of the name tells the loop what to expect: `a' names must give the raw
    // bytes, `b' names an ImageDisk file. A new name has to follow this.
    for (const char *name : {"a.img", "a.IMA", "a.Raw", "a.bin", "a.VFD", "a.flp", "b.imd", "b.IMD"}) {
        td_test::expected_target target = td_test::target_holds(small_raw);
        if (name[0] == 'b')
            target = td_test::target_made([](const std::string &written, const fs::path &) {
                // Only the signature at the start is checked; the rest of the ImageDisk file is
                // not compared.
                EXPECT_EQ(written.rfind("IMD ", 0), 0u);
            });
        // @S and @T stand for the paths of the source and the target, which are not known when the
        // case is written; they may appear in the expected messages as well as in the arguments.
        td_test::run_case({.name = name,
                           .program = sectorexport,
                           .args = {"@S", "@T"},
                           .image = two_sector_disk(),
                           .target = target,
                           .target_name = name});
    }
    // Names of no format, a second image above all: refused, untouched.
    const bytes other = td_test::pack_image(two_sector_disk());
    // `x.img.bak' shows that only the last extension counts, and `-' that standard output, having
    // no extension, needs --format.
    for (const char *name : {"x.adf", "x.td0", "x.TD0", "x", "x.img.bak", "-"}) {
        const bool dash = std::string(name) == "-";
        td_test::program_case c{
            .name = name,
            .program = sectorexport,
            .args = {"@S", dash ? "-" : "@T"},
            .image = two_sector_disk(),
            .err = std::string("error: `") + (dash ? "-" : "@T") +
                   "': unknown target format; use .img, .ima, .imd, .hfe, .d88 or .dsk, or --format\n",
            .status = 1,
            .target_name = name};
        // With a real path the target already exists and must keep its bytes through the refusal.
        // It holds the packed form while the source is the plain one, so a copy of the source
        // would show. For `-' there is no file to prepare or compare.
        if (!dash) {
            c.old_target = other;
            c.target = td_test::target_holds(td_test::as_string(other));
        }
        td_test::run_case(c);
    }
    // --format names it, in any case and both spellings, short and long.
    for (const std::vector<std::string> &option :
         {std::vector<std::string>{"--format=RAW"}, {"--format", "raw"}, {"-f", "Raw"}, {"-fraw"}}) {
        td_test::program_case c{.name = option.front(),
                                .program = sectorexport,
                                .args = option,
                                .image = two_sector_disk(),
                                .target = td_test::target_holds(small_raw),
                                .target_name = "y.adf"};
        c.args.insert(c.args.end(), {"@S", "@T"});
        td_test::run_case(c);
    }
}

// `sectorexport *.td0` in a folder of two images: the second is no target.
TEST(TargetFormat, SecondImageIsNeverReplaced) {
    temp_dir dir;
    // The two files hold the same disk in different bytes, so that b.td0 overwritten with a copy
    // of a.td0 would be noticed.
    const bytes a = two_sector_disk(), b = td_test::pack_image(two_sector_disk());
    td_test::write_file(dir / "a.td0", a);
    td_test::write_file(dir / "b.td0", b);
    for (const std::string &program : {sectorexport, sectormap}) {
        auto r = run({program, dir / "a.td0", dir / "b.td0"});
        EXPECT_EQ(r.status, 1) << program;
        EXPECT_NE(r.err.find("unknown target format"), std::string::npos) << r.err;
        EXPECT_EQ(td_test::read_file(dir / "b.td0"), td_test::as_string(b)) << program;
    }
}

// Options anywhere, values in both spellings, `--`.
TEST(CommandLine, OptionsAnywhereInBothSpellings) {
    const bytes image = image_builder()
                            .track(2, 0, 0)
                            .raw_sector(0, 0, 1, 0, 0x11)
                            .raw_sector(0, 0, 3, 0, 0x13)
                            .end()
                            .build();
    // 0xE5, 0xe5 and 229 are one value (14 * 16 + 5), so every line must give the same target. In
    // the last one `--' ends the options and both paths follow it.
    const std::vector<std::vector<std::string>> lines = {
        {"--fill=0xE5", "@S", "@T"},       {"--fill", "229", "@S", "@T"},
        {"@S", "--fill", "0xe5", "@T"},    {"@S", "@T", "--fill=229"},
        {"@S", "-q", "@T", "--fill=0xE5"}, {"--fill=229", "@S", "--quiet", "@T"},
        {"-q", "--fill=229", "@S", "@T"},  {"--fill=229", "--", "@S", "@T"},
    };
    // Sectors 1 to 3 of 128 bytes: number 2 is missing and filled.
    const std::string expected =
        std::string(128, '\x11') + std::string(128, '\xE5') + std::string(128, '\x13');
    // Each line runs as a case of its own, named by its arguments joined with spaces.
    for (const auto &line : lines) {
        std::string shown;
        for (const std::string &a : line)
            shown += a + " ";
        // Either spelling of quiet removes the warning about the filled sector, but the target
        // must be the same with or without it.
        const bool quiet =
            std::count(line.begin(), line.end(), "-q") + std::count(line.begin(), line.end(), "--quiet") != 0;
        td_test::run_case({.name = shown,
                           .program = sectorexport,
                           .args = line,
                           .image = image,
                           .err = quiet ? "" : "warning: @S: 1 sector missing, filled with 0xE5: 0/0/2\n",
                           .target = td_test::target_holds(expected),
                           .target_name = "out.img"});
    }
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, image);
    // --force is taken by every program that writes a target.
    for (const std::string &program : {sectorexport, sectormap, sectorunpack}) {
        // Each program gets an extension that suits its output. No target exists yet, so this
        // shows that the option is accepted, not that it replaces anything. Only the status is
        // checked, as the source has a missing sector to warn about.
        auto out = dir / (program == sectormap ? "f.svg" : program == sectorunpack ? "f.td0" : "f.img");
        auto r = run({program, "--force", source, out});
        EXPECT_EQ(r.status, 0) << program << r.err;
    }
}

// The short forms print what the long ones do.
TEST(CommandLine, ShortFormsAreTheLongOnes) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    // Sectors 2 and 3 missing: one grouped line, or one line each.
    td_test::write_file(source, image_builder()
                                    .track(1, 0, 0)
                                    .raw_sector(0, 0, 1, 0, 0x11)
                                    .track(3, 1, 0)
                                    .raw_sector(1, 0, 1, 0)
                                    .raw_sector(1, 0, 2, 0)
                                    .raw_sector(1, 0, 3, 0)
                                    .end()
                                    .build());
    auto target = (dir / "out.img").string();
    const std::pair<std::string, std::string> pairs[] = {{"-q", "--quiet"}, {"-v", "--verbose"}};
    for (const auto &[short_form, long_form] : pairs) {
        // Every run writes the same target without --force. That works because the file left by
        // the run before is a raw export, not a TeleDisk image.
        auto a = run({sectorexport, short_form, source, target});
        auto b = run({sectorexport, long_form, source, target});
        EXPECT_EQ(a.status, 0) << short_form;
        EXPECT_EQ(a.err, b.err) << short_form;
        EXPECT_EQ(a.out, "");
    }
    auto verbose = run({sectorexport, "-v", source, target});
    // Equal output above would also come from two forms that both did nothing. These checks rule
    // that out: verbose must print two lines, one for each missing sector, and quiet none.
    EXPECT_EQ(std::count(verbose.err.begin(), verbose.err.end(), '\n'), 2) << verbose.err;
    EXPECT_EQ(run({sectorexport, "-q", source, target}).err, "");
}

// Standard output as the target: the bytes of the file, nothing else.
TEST(CommandLine, StandardOutputAsTheTarget) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, two_sector_disk());
    // The format has to be given, as `-' has no extension to take it from. sectorunpack below
    // needs no such option for the same target.
    auto r = run({sectorexport, "-f", "raw", source, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_raw);
    EXPECT_EQ(r.err, "");
    // A program that took `-' for an ordinary name would have created such a file in the working
    // directory.
    EXPECT_FALSE(fs::exists("-"));
    td_test::write_file(source, td_test::pack_image(two_sector_disk()));
    r = run({sectorunpack, source, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, td_test::as_string(two_sector_disk()));
    // Both at once: a filter.
    td_test::run_options options;
    // The input is packed, so the filter has to unpack the stream and export it in one run, with
    // no file name on either side to go by.
    options.stdin_data = td_test::as_string(td_test::pack_image(two_sector_disk()));
    r = run({sectorexport, "--format=raw", "-", "-"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_raw);
}

} // namespace
