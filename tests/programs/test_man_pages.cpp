// The man pages: they render without a warning, show the project's version,
// and give every line that the programs print exactly as the programs print
// it. A line is checked by running the program on a case that prints it and
// filling the page's placeholders (PATH, N, T/H/S ...) with that case's values.
#include "image_builder.hpp"
#include "packed_image.hpp"
#include "programs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

// The tests that render a page skip themselves when this is empty.
// EveryProgramHasItsPageAndUsageLine looks at file names and at the table of lines alone, so it
// runs without groff as well.
const std::string groff = GROFF_PATH; // empty when groff is not installed
const fs::path man_dir = MAN_DIR;

// Gives full paths, while page_text() wants a bare file name and puts man_dir before it itself, so
// a caller that goes on to page_text() passes filename().
std::vector<fs::path> pages() {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(man_dir)) {
        auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".1" || ext == ".3"))
            found.push_back(entry.path());
    }
    // A directory iterator has no specified order; sorting makes the tests go through the pages,
    // and report on them, in the same order on each machine.
    std::sort(found.begin(), found.end());
    return found;
}

// Runs of white space as one blank, so that a text matches however the page
// is filled and adjusted.
std::string squeeze(const std::string &text) {
    // A blank is added only after a character that is not one, so leading white space vanishes and
    // a trailing run leaves one blank: "  a\n\t b\n" becomes "a b ". A text to be searched for
    // should therefore not end in white space, or it has to be followed by some in the page too.
    std::string out;
    for (char c : text) {
        bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

// The page as plain ASCII text: wide lines, no hyphenation, no bold or underline.
std::string page_text(const std::string &page) {
    // The output options matter for the search: bold or underline made with escapes or
    // overstriking would put extra characters between the letters, and a word hyphenated at a
    // line's end would stay split, as squeeze() joins lines but not halves of words.
    td_test::run_options not_ours;
    not_ours.wrap = false;
    auto r = run({groff, "-man", "-Tascii", "-P-cbou", "-rLL=250n", "-rHY=0", (man_dir / page).string()},
                 not_ours);
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    // After a failure the caller searches whatever text came out, and its own checks fail as well.
    EXPECT_EQ(r.status, 0) << page << ": " << r.err;
    return squeeze(r.out);
}

// The parameter page_text is the rendered text and hides the function of that name here; `page`
// serves the failure message alone. The text must already be squeezed, as page_text() returns it,
// while the line is squeezed here, so a line that the page breaks in two is still found.
void expect_in_page(const std::string &page_text, const std::string &page, const std::string &line) {
    EXPECT_NE(page_text.find(squeeze(line)), std::string::npos) << page << " lacks the line: " << line;
}

TEST(ManPages, RenderWithoutWarnings) {
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    auto list = pages();
    // Without this, a wrong MAN_DIR would leave the loop with nothing to check and the test would
    // pass.
    ASSERT_GE(list.size(), 4u) << "no man pages in " << man_dir;
    for (const auto &page : list) {
        td_test::run_options not_ours;
        not_ours.wrap = false;
        // -ww turns on groff's full set of warnings and -z drops the formatted page, so what is
        // left on standard error is complaints.
        auto r = run({groff, "-man", "-ww", "-z", page.string()}, not_ours);
        EXPECT_EQ(r.status, 0) << page;
        // groff can warn and still exit with 0, so the status alone would not show a warning.
        EXPECT_EQ(r.err, "") << page;
    }
}

TEST(ManPages, ShowTheProjectVersion) {
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    // An empty directory passes here; RenderWithoutWarnings is the test that demands pages.
    for (const auto &page : pages())
        expect_in_page(page_text(page.filename().string()), page.filename().string(),
                       std::string("teledisk ") + TELEDISK_VERSION);
}

using values_t = std::vector<std::pair<std::string, std::string>>;

// Each declaration in the synopsis of teledisk(3) stands so in teledisk.h.
TEST(ManPages, LibraryPageDeclaresWhatTheHeaderDeclares) {
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    const std::string include = "#include <teledisk.h>";
    std::string text = page_text("teledisk.3");
    // The blanks around DESCRIPTION make it match the heading as a word of its own; squeeze() has
    // turned the line breaks beside the heading into those blanks. What lies between the include
    // line and this heading is taken as the synopsis.
    size_t from = text.find(include), to = text.find(" DESCRIPTION ");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string synopsis = text.substr(from + include.size(), to - from - include.size());
    // The header goes through the same squeeze() as the page, so a declaration that is broken over
    // several lines in either of them still compares equal.
    std::string header = squeeze(td_test::read_file(fs::path(SOURCE_DIR) / "include" / "teledisk.h"));
    size_t declarations = 0;
    // Each piece runs up to and including its semicolon, so " int f(void); int g(void);" gives
    // "int f(void);" and "int g(void);". Text after the last semicolon is not looked at. With the
    // semicolon kept, a declaration that the header continues with further parameters does not
    // match.
    for (size_t start = 0, end; (end = synopsis.find(';', start)) != std::string::npos; start = end + 1) {
        std::string declaration = synopsis.substr(start, end + 1 - start);
        // The piece starts with the blank that followed the previous semicolon; the header may
        // have something else in that place, such as the start of the file, so the blank is not
        // part of the comparison.
        declaration.erase(0, declaration.find_first_not_of(' '));
        ++declarations;
        EXPECT_NE(header.find(declaration), std::string::npos) << "not in teledisk.h: " << declaration;
    }
    // Guards the loop above: a synopsis without semicolons would otherwise pass with nothing
    // compared.
    EXPECT_GT(declarations, 0u);
}

// One line that a program prints. `line` is the page's text with each
// placeholder in braces; `make` prepares the case in a scratch directory,
// sets the placeholders' values and returns the program's arguments.
struct program_line {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char *name;
    // Path of the program to run; its file name with ".1" added is also the page in which the line
    // is sought.
    const char *program;
    // One text serves both checks: filled() turns it into the program's output, page_form() into
    // the page's wording. It has no newline at the end; the test adds that for the output.
    std::string line;
    // Called inside the test, not while the table is built, since the scratch directory exists
    // only then. The program itself is not among the returned arguments; the test puts it in
    // front.
    std::function<std::vector<std::string>(const temp_dir &, values_t &)> make;
    int status;
    // The table sets this flag and the three below by position, so a row ending in "1, false,
    // true" means status 1, the line alone, under the memory limit. Adding or moving a field here
    // shifts the meaning of those rows.
    bool one_of_several = false; // else the line is all the program prints
    bool out_of_memory = false;  // the line goes to standard error, under a memory limit
    bool lost_output = false;    // the line goes to standard error, standard output is /dev/full
    bool on_stderr = false;      // the line goes to standard error
};

// The braces mark placeholders for filled() and are not in the page: "Track: {T} Side: {H}" is
// sought as "Track: T Side: H". A line that really prints a brace could not be written in this
// notation.
std::string page_form(std::string line) {
    line.erase(std::remove(line.begin(), line.end(), '{'), line.end());
    line.erase(std::remove(line.begin(), line.end(), '}'), line.end());
    return line;
}

// Replaces each occurrence of a name, in the order of the pairs: "Sector {T}/{H}/{S}" with T 0, H
// 1 and S 3 gives "Sector 0/1/3". Names are case-sensitive, which the date line needs for {M} and
// {m}. A name without a value stays in braces and makes the comparison fail, while a value whose
// name is not in the line does no harm.
std::string filled(std::string line, const values_t &values) {
    for (const auto &[name, value] : values) {
        std::string key = "{" + name + "}";
        // The search starts from the beginning after each replacement, so a value must not contain
        // its own key in braces, or the loop would not end.
        for (size_t at; (at = line.find(key)) != std::string::npos;)
            line.replace(at, key.size(), value);
    }
    return line;
}

// The name is fixed, so a second call in the same directory replaces the first image. Empty
// `image` gives a file of zero bytes, which the "not valid" cases rely on.
std::string write_image(const temp_dir &dir, const bytes &image) {
    auto path = dir / "image.td0";
    td_test::write_file(path, image);
    return path.string();
}

// The target behind the image, if the program takes one (sectorcat does);
// sectormap's is a picture.
constexpr const char *with_target = "out.ima", *image_only = nullptr, *map_target = "map.svg";

// Names the target without creating it; a null `target` leaves the image as the one argument.
std::vector<std::string> image_args(const temp_dir &dir, const std::string &image, const char *target) {
    std::vector<std::string> argv{image};
    if (target != nullptr)
        argv.push_back((dir / target).string());
    return argv;
}

// The kinds fail at successive stages of reading an image (opening, parsing, finding memory), and
// each leads to a different error line.
enum class bad_image {
    missing, // does not load: no such file
    empty,   // loads but does not parse
    huge,    // a 1 GiB sparse file, more than the memory limit of the run lets load
};

// An image that fails; PATH is the image.
auto failing_image(bad_image kind, const char *target, values_t more = {}) {
    // Captures by copy, as the helper's arguments are gone by the time the test calls the lambda.
    // The other helpers that return a case do the same. For bad_image::missing neither branch
    // below applies, and PATH names a file that was not made.
    return [kind, target, more](const temp_dir &dir, values_t &values) {
        std::string path = (dir / "image.td0").string();
        if (kind == bad_image::empty)
            write_image(dir, {});
        // Starts as a well-formed image and is then lengthened. The added gigabyte reads as zeros
        // and takes next to no disk space where the file system has sparse files, yet it is four
        // times the 256 MiB that the test lets the program have.
        if (kind == bad_image::huge) {
            write_image(dir, image_builder().end().build());
            fs::resize_file(path, uint64_t{1} << 30);
        }
        // `more` carries what the line needs besides PATH, such as REASON. The assignment has to
        // come before the push_back, which it would otherwise wipe out.
        values = more;
        values.push_back({"PATH", path});
        return image_args(dir, path, target);
    };
}

// Leads to the usage line as the whole output with status 1, in the programs that take no options;
// the lost-output cases of those programs also start them without arguments.
auto no_arguments() {
    return [](const temp_dir &, values_t &) { return std::vector<std::string>{}; };
}

// The programs with options print their usage line at the top of --help.
auto help_option() {
    // The usage line is followed by the rest of the help text here, so the rows that use this set
    // one_of_several, and they expect status 0.
    return [](const temp_dir &, values_t &) { return std::vector<std::string>{"--help"}; };
}

// The system's own text for ENOENT, for the programs whose "couldn't open" line gives a reason;
// sectorcat, sectorlint and sectorlist print that line without one.
const values_t no_such_file = {{"REASON", "No such file or directory"}};

// A sectorlint case: one image, one finding.
auto lint_image(bytes image, values_t finding) {
    // The finding must be the program's whole output, so the image passed in has to be faultless
    // except for the one thing that its row is about.
    return [image, finding](const temp_dir &dir, values_t &values) {
        values = finding;
        return std::vector<std::string>{write_image(dir, image)};
    };
}

// For the sectorlint images, whose tracks are on head 0 alone. Their rows compare the complete
// output, so a further finding about another side would fail them.
td_test::header_fields single_sided() {
    td_test::header_fields h;
    h.sides = 1;
    return h;
}

// Opens track 0 on head 0 with a count of one sector, which the caller adds; adding none or two
// would make the count in the track header wrong.
image_builder one_track() {
    image_builder b(single_sided());
    b.track(1, 0, 0);
    return b;
}

// A sectorlist case: every kind of line in one listing.
auto list_image(values_t line) {
    // The rows for sectorlist's listing share this one image and differ in the line they look for,
    // hence their one_of_several. A changed value here has to be changed in the rows too.
    return [line](const temp_dir &dir, values_t &values) {
        td_test::header_fields h;
        h.data_rate = 0;
        h.drv_type = 5;
        h.stepping = 1;
        h.dos_alloc_flag = 1;
        image_builder b(h);
        // The values come back in the rows: the date 97, 3, 5, 9, 4, 0 prints as 1997-3-5 9:4:0
        // without padding, and the sector as track 3, side 1, sector 4, flags 6. Size code 2 is
        // 128 << 2 = 512 bytes. The data length is 3 for two payload bytes, because the encoding
        // byte counts too, and encoding 7 is one that the program calls unknown.
        b.comment("hello", {97, 3, 5, 9, 4, 0}).track(1, 3, 1).sector(3, 1, 4, 2, 6, 7, {1, 2});
        values = line;
        return std::vector<std::string>{write_image(dir, b.build())};
    };
}

// These pointers stand above program_lines because objects in one source file are initialised in
// the order of their definitions, and the table copies them.
const char *const sectorcat = td_test::program("sectorcat").path;
const char *const sectorlint = td_test::program("sectorlint").path;
const char *const sectorlist = td_test::program("sectorlist").path;
const char *const sectorverify = td_test::program("sectorverify").path;
const char *const sectorunpack = td_test::program("sectorunpack").path;
const char *const sectorexport = td_test::program("sectorexport").path;

// A sectorexport run on `image` with `options`, to a raw target unless
// `imd`; SRCIMAGE and PATH are the image, TARGET the target.
auto export_image(bytes image, std::vector<std::string> options, bool imd = false, values_t more = {}) {
    // The target's extension picks the format, so `imd` changes the file name and adds no option.
    // Options come before the two paths. The image's path is stored under two names because
    // warnings call it SRCIMAGE and errors PATH.
    return [=](const temp_dir &dir, values_t &values) {
        std::string path = write_image(dir, image);
        std::string target = (dir / (imd ? "out.imd" : "out.img")).string();
        values = more;
        values.push_back({"SRCIMAGE", path});
        values.push_back({"PATH", path});
        values.push_back({"TARGET", target});
        std::vector<std::string> argv = options;
        argv.push_back(path);
        argv.push_back(target);
        return argv;
    };
}

// Cylinder 0 has sectors 1 and 2, cylinder 1 has 1 to 3, so a raw disk of three sectors per track
// lacks 0/0/3, which is the loss that --strict refuses. The damage rows cut this same image short,
// and their offsets depend on its exact layout: a changed sector here moves them.
bytes sector_3_missing() {
    image_builder b;
    b.track(2, 0, 0).raw_sector(0, 0, 1, 0).raw_sector(0, 0, 2, 0);
    return b.track(3, 1, 0)
        .raw_sector(1, 0, 1, 0)
        .raw_sector(1, 0, 2, 0)
        .raw_sector(1, 0, 3, 0)
        .end()
        .build();
}
const char sectormap[] = SECTORMAP_PATH;
const char sectorfiles[] = SECTORFILES_PATH;
const char sectormerge[] = SECTORMERGE_PATH;

// A sectorverify case: an image with one byte changed at `at`, whose line
// gives the stored value `stored` and the CRC computed over `crc_bytes` of it
// (the low byte of that CRC where `low_byte`).
auto verify_image(bytes image, size_t at, uint8_t stored, size_t crc_from, size_t crc_len, bool low_byte,
                  values_t position) {
    // For one-byte CRC fields. In the track row the 12-byte image header is followed by count,
    // cylinder and head at 12 to 14, which the CRC covers, and by the CRC byte at 15. In the
    // sector row the CRC byte is at 21, the last of the six sector header bytes from 16 on; three
    // bytes of data header follow, and the 128 data bytes start at 25.
    return [=](const temp_dir &dir, values_t &values) {
        bytes changed = image;
        uint16_t computed = td_crc16(changed.data() + crc_from, crc_len, 0);
        // `stored` must differ from the right value, or the image would be intact and no mismatch
        // printed. It is reported in decimal: 0x5A appears as 90.
        changed[at] = stored;
        if (low_byte)
            computed &= 0xFF;
        values = position;
        values.push_back({"STORED", std::to_string(stored)});
        values.push_back({"COMPUTED", std::to_string(computed)});
        return std::vector<std::string>{write_image(dir, changed)};
    };
}

// A run whose target `name` already holds another TeleDisk image.
auto target_holds_image(const char *name) {
    // The name matters to the programs that choose a format by extension, so sectorexport gets
    // .img and sectormap .svg; with another ending they would complain about the format instead.
    return [name](const temp_dir &dir, values_t &values) {
        std::string target = (dir / name).string();
        // An image without tracks is enough for the target to count as a TeleDisk image.
        td_test::write_file(target, image_builder().end().build());
        values = {{"TARGET", target}};
        // The source has a sector, since sectorexport has a different error for an image that
        // holds none.
        bytes image = image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).end().build();
        return std::vector<std::string>{write_image(dir, image), target};
    };
}

// A row gives the test's name, the program, its line, the case that prints it and the exit status,
// then the flags that differ from false. Statuses belong to the program: sectorverify gives 2 for
// a file it cannot read at all and 1 for damage found in it, where sectorexport gives 1 for both.
// A new program needs at least a usage row, which EveryProgramHasItsPageAndUsageLine looks for.
const program_line program_lines[] = {
    {"sectorcat_usage", sectorcat, "usage: sectorcat SRCIMAGE.td0 TGTIMAGE.ima", no_arguments(), 1},
    {"sectorcat_cannot_open", sectorcat, "error: couldn't open file `{PATH}'",
     failing_image(bad_image::missing, with_target), 1},
    {"sectorcat_cannot_create", sectorcat, "error: couldn't open file `{PATH}'",
     [](const temp_dir &dir, values_t &values) {
         // The directory "no" does not exist, so creating the target fails although the source is
         // good. PATH is the target in this row, unlike in the row above.
         std::string target = (dir / "no" / "out.ima").string();
         values = {{"PATH", target}};
         return std::vector<std::string>{write_image(dir, image_builder().end().build()), target};
     },
     1},
    {"sectorcat_not_valid", sectorcat, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, with_target), 1},
    {"sectorcat_holds_image", sectorcat, "error: `{TARGET}' holds a TeleDisk image; not replaced",
     target_holds_image("other.td0"), 1},
    {"sectorcat_unknown_encoding", sectorcat, "error: unknown sector encoding method ({N})",
     [](const temp_dir &dir, values_t &values) {
         // The number printed is the encoding given to sector() below, its argument before the
         // payload; the two must change together.
         values = {{"N", "3"}};
         auto image = image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 3, {1, 2, 3}).end().build();
         return image_args(dir, write_image(dir, image), with_target);
     },
     1},
    {"sectorcat_out_of_memory", sectorcat, "error: out of memory",
     failing_image(bad_image::huge, with_target), 1, false, true},
    {"sectorcat_lost_output", sectorcat, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         // Writing to /dev/full fails with ENOSPC. Without arguments the program has its usage
         // line to print, and that is the output which gets lost.
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{};
     },
     1, false, false, true},

    {"sectorlint_usage", sectorlint, "usage: sectorlint IMAGE.td0", no_arguments(), 1},
    {"sectorlint_cannot_open", sectorlint, "error: couldn't open file `{PATH}'",
     failing_image(bad_image::missing, image_only), 1},
    {"sectorlint_not_valid", sectorlint, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, image_only), 1},
    {"sectorlint_out_of_memory", sectorlint, "error: out of memory",
     failing_image(bad_image::huge, image_only), 1, false, true},
    {"sectorlint_lost_output", sectorlint, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{};
     },
     1, false, false, true},
    {"sectorlint_track_gap", sectorlint, "Gap in track numbers (expected {E}, actual {A})",
     lint_image(image_builder(single_sided()).track(1, 1, 0).raw_sector(1, 0, 1, 0).build(),
                {{"E", "0"}, {"A", "1"}}),
     0},
    {"sectorlint_sector_count", sectorlint, "Number of sectors changed on track {T} from {P} to {N}",
     lint_image(one_track()
                    .raw_sector(0, 0, 1, 0)
                    .track(2, 1, 0)
                    .raw_sector(1, 0, 1, 0)
                    .raw_sector(1, 0, 2, 0)
                    .build(),
                {{"T", "1"}, {"P", "1"}, {"N", "2"}}),
     0},
    {"sectorlint_sector_gap", sectorlint,
     "Sector {T}/{H}/{S} has gap in numbering (expected {E}, actual {A})",
     lint_image(one_track().raw_sector(0, 0, 2, 0).build(),
                {{"T", "0"}, {"H", "0"}, {"S", "2"}, {"E", "1"}, {"A", "2"}}),
     0},
    {"sectorlint_custom_track", sectorlint, "Sector {T}/{H}/{S} has custom track number {N}",
     lint_image(one_track().raw_sector(5, 0, 1, 0).build(), {{"T", "0"}, {"H", "0"}, {"S", "1"}, {"N", "5"}}),
     0},
    {"sectorlint_custom_side", sectorlint, "Sector {T}/{H}/{S} has custom side number {N}",
     lint_image(one_track().raw_sector(0, 1, 1, 0).build(), {{"T", "0"}, {"H", "0"}, {"S", "1"}, {"N", "1"}}),
     0},
    {"sectorlint_flags", sectorlint, "Sector {T}/{H}/{S} has flags {F}",
     lint_image(one_track().sector(0, 0, 1, 0, 2, 0, bytes(128, 0)).build(),
                {{"T", "0"}, {"H", "0"}, {"S", "1"}, {"F", "2"}}),
     0},
    {"sectorlint_sector_size", sectorlint, "Size of sector changed on sector {T}/{H}/{S} from {P} to {N}",
     lint_image(
         image_builder(single_sided()).track(2, 0, 0).raw_sector(0, 0, 1, 0).raw_sector(0, 0, 2, 1).build(),
         {{"T", "0"}, {"H", "0"}, {"S", "2"}, {"P", "128"}, {"N", "256"}}),
     0},

    {"sectorverify_usage", sectorverify, "usage: sectorverify [OPTIONS] IMAGE.td0", help_option(), 0, true},
    {"sectorverify_cannot_open", sectorverify, "error: couldn't open file `{IMAGE}': {REASON}",
     [](const temp_dir &dir, values_t &values) {
         // Written out instead of using failing_image(), because the line in sectorverify's page
         // calls the file IMAGE, and failing_image() sets PATH.
         std::string path = (dir / "missing.td0").string();
         values = {{"IMAGE", path}, {"REASON", "No such file or directory"}};
         return std::vector<std::string>{path};
     },
     2, false, false, false, true},
    {"sectorverify_not_valid", sectorverify, "error: `{IMAGE}' is not a valid Teledisk image",
     [](const temp_dir &dir, values_t &values) {
         std::string path = write_image(dir, {});
         values = {{"IMAGE", path}};
         return std::vector<std::string>{path};
     },
     2, false, false, false, true},
    {"sectorverify_damaged", sectorverify,
     "error: `{IMAGE}' is damaged: reading stopped at offset {OFFSET} ({RECORD} not valid)",
     [](const temp_dir &dir, values_t &values) {
         bytes image = image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).build();
         // The image is 153 bytes: 12 of header, 4 of track header and 137 for the sector (6 + 3 +
         // 128). Cutting 10 leaves the payload with 118 of its 128 bytes. The reported offset is
         // where that payload starts, 12 + 4 + 6 + 3 = 25, not where the file ends.
         image.resize(image.size() - 10);
         std::string path = write_image(dir, image);
         values = {{"IMAGE", path}, {"OFFSET", "25"}, {"RECORD", "sector payload"}};
         return std::vector<std::string>{path};
     },
     1, false, false, false, true},
    {"sectorverify_compressed_damaged", sectorverify,
     "error: `{IMAGE}' is damaged: compressed data damaged or cut short after {N} bytes",
     [](const temp_dir &dir, values_t &values) {
         // Packed without end(), so the decoded data stops before the image is complete. N is the
         // size of the normal image that was packed: 12 + 4 + 137 = 153 bytes.
         bytes image = td_test::pack_image(image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).build());
         std::string path = write_image(dir, image);
         values = {{"IMAGE", path}, {"N", "153"}};
         return std::vector<std::string>{path};
     },
     1, false, false, false, true},
    {"sectorverify_form_lzw", sectorverify, "Form: advanced compression (LZW), unpacked in memory",
     [](const temp_dir &dir, values_t &) {
         td_test::header_fields h;
         // This version makes the packed image one of the LZW form that the line names. The image
         // is finished with end(), unlike the damaged one above, so the form line is the whole
         // output and the status is 0.
         h.version = 11;
         return std::vector<std::string>{
             write_image(dir, td_test::pack_image(image_builder(h).track(0, 0, 0).end().build()))};
     },
     0},
    {"sectorverify_form_allocated", sectorverify, "Form: sectors without data (allocated sectors only)",
     [](const temp_dir &dir, values_t &) {
         // The sector is flagged as skipped and has no data, which is what brings out this form
         // line.
         return std::vector<std::string>{write_image(
             dir, image_builder().track(1, 0, 0).no_data_sector(0, 0, 1, 0, TD_FLAG_SKIPPED).build())};
     },
     0},
    // The header CRC's low byte is stored at 10; the CRC covers bytes 0 to 9
    // and the image has one more byte than the header there.
    {"sectorverify_image_header", sectorverify,
     "Image header CRC mismatch (stored {STORED}, computed {COMPUTED})",
     [](const temp_dir &dir, values_t &values) {
         // verify_image() does not fit here: it reports the one changed byte as the stored value,
         // while this CRC is two bytes wide and printed whole. Flipping the lowest bit makes the
         // stored value differ from the computed one by exactly 1.
         bytes image = image_builder().build();
         uint16_t computed = td_crc16(image.data(), 10, 0);
         image[10] = static_cast<uint8_t>(image[10] ^ 1);
         values = {{"STORED", std::to_string(td_read_le16(image.data() + 10))},
                   {"COMPUTED", std::to_string(computed)}};
         return std::vector<std::string>{write_image(dir, image)};
     },
     1},
    {"sectorverify_comment", sectorverify, "Comment CRC mismatch (stored {STORED}, computed {COMPUTED})",
     [](const temp_dir &dir, values_t &values) {
         bytes image = image_builder().comment("hello").build();
         // The comment's CRC is at 12 and 13, right after the image header, and covers what
         // follows it up to the comment's end. No track is added, so that end is the image's end;
         // with a track, the length would have to be worked out differently.
         uint16_t computed = td_crc16(image.data() + 14, image.size() - 14, 0);
         image[12] = static_cast<uint8_t>(image[12] ^ 1);
         values = {{"STORED", std::to_string(td_read_le16(image.data() + 12))},
                   {"COMPUTED", std::to_string(computed)}};
         return std::vector<std::string>{write_image(dir, image)};
     },
     1},
    {"sectorverify_track", sectorverify,
     "Track {T}/{H} header CRC mismatch (stored {STORED}, computed {COMPUTED})",
     verify_image(image_builder().track(0, 2, 1).build(), 15, 0x5A, 12, 3, true, {{"T", "2"}, {"H", "1"}}),
     1},
    {"sectorverify_sector", sectorverify,
     "Sector {T}/{H}/{S} corrupt in the image file: data CRC mismatch (stored {STORED}, computed {COMPUTED})",
     verify_image(image_builder().track(1, 0, 1).sector(0, 1, 3, 0, 0, 0, bytes(128, 7)).build(), 21, 0x5A,
                  25, 128, true, {{"T", "0"}, {"H", "1"}, {"S", "3"}}),
     1},
    {"sectorverify_cannot_expand", sectorverify,
     "Sector {T}/{H}/{S} corrupt in the image file: data cannot be expanded",
     [](const temp_dir &dir, values_t &values) {
         values = {{"T", "0"}, {"H", "0"}, {"S", "1"}};
         // Three payload bytes under encoding 3, the value that sectorcat reports as unknown. The
         // sector counts as corrupt because its data cannot be expanded, and no CRC line is
         // expected beside it.
         auto image = image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 3, {1, 2, 3}).end().build();
         return std::vector<std::string>{write_image(dir, image)};
     },
     1},
    {"sectorverify_out_of_memory", sectorverify, "error: out of memory",
     failing_image(bad_image::huge, image_only), 2, false, true},
    {"sectorverify_lost_output", sectorverify, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{"--help"}; // its text goes to standard output
     },
     1, false, false, true},

    {"sectorunpack_usage", sectorunpack, "usage: sectorunpack [OPTIONS] SRCIMAGE.td0 TGTIMAGE.td0",
     help_option(), 0, true},
    {"sectorunpack_cannot_open", sectorunpack, "error: couldn't open file `{PATH}': {REASON}",
     failing_image(bad_image::missing, with_target, no_such_file), 1, false, false, false, true},
    {"sectorunpack_not_valid", sectorunpack, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, with_target), 1, false, false, false, true},
    {"sectorunpack_damaged", sectorunpack,
     "error: `{PATH}' is damaged: compressed data damaged or cut short after {N} bytes of the normal image; "
     "the target holds what was decoded before it",
     [](const temp_dir &dir, values_t &values) {
         // The same unfinished image as in sectorverify_compressed_damaged, hence the same 153
         // bytes. Here a target is named as well, and it keeps what was decoded.
         bytes image = td_test::pack_image(image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).build());
         std::string path = write_image(dir, image);
         values = {{"PATH", path}, {"N", "153"}};
         return std::vector<std::string>{path, (dir / "out.td0").string()};
     },
     1, false, false, false, true},
    {"sectorunpack_out_of_memory", sectorunpack, "error: out of memory",
     failing_image(bad_image::huge, with_target), 1, false, true},
    {"sectorunpack_lost_output", sectorunpack, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{"--help"}; // its text goes to standard output
     },
     1, false, false, true},
    {"sectorunpack_over_the_limit", sectorunpack,
     "error: `{PATH}' unpacks to more than the limit of {N} bytes (--max-size raises it)",
     [](const temp_dir &dir, values_t &values) {
         std::string path =
             write_image(dir, td_test::pack_image(image_builder().track(0, 0, 0).end().build()));
         values = {{"PATH", path}, {"N", "19"}};
         // 19 is within the range that the option takes (12 and up) but below the unpacked size,
         // as the image has 12 bytes of header, 4 of track header and an end marker.
         return std::vector<std::string>{"--max-size=19", path, (dir / "out.td0").string()};
     },
     1, false, false, false, true},
    {"sectorunpack_holds_image", sectorunpack,
     "error: `{TARGET}' holds a TeleDisk image; not replaced (--force replaces it)",
     target_holds_image("other.td0"), 1, false, false, false, true},
    {"sectorunpack_bad_max_size", sectorunpack,
     "sectorunpack: --max-size takes a number of bytes from 12 to 2147483647 (or with K, M or G, up to 2G), "
     "not "
     "`{VALUE}'",
     [](const temp_dir &dir, values_t &values) {
         // The value is refused while the options are read, with status 2, so the empty image does
         // not come into play. A hint to use --help follows the line, which is why the row sets
         // one_of_several.
         values = {{"VALUE", "lots"}};
         return std::vector<std::string>{"--max-size=lots", write_image(dir, {}), (dir / "out.td0").string()};
     },
     2, true, false, false, true},

    {"sectorexport_usage", sectorexport, "usage: sectorexport [OPTIONS] SRCIMAGE.td0 TARGET", help_option(),
     0, true},
    {"sectorexport_bad_fill", sectorexport, "sectorexport: --fill takes 0-255 or 0x00-0xFF, not `{VALUE}'",
     [](const temp_dir &dir, values_t &values) {
         // Hexadecimal needs its 0x in front: E5 is refused, 0xe5 is taken in the row
         // sectorexport_missing.
         values = {{"VALUE", "E5"}};
         return std::vector<std::string>{"--fill=E5", write_image(dir, {}), (dir / "out.img").string()};
     },
     2, true, false, false, true},
    {"sectorexport_try_help", sectorexport, "Try 'sectorexport --help'.",
     [](const temp_dir &dir, values_t &) {
         // Checks the second line of an option error; the unknown format is just a way to get one.
         // The values stay unset because the line has no placeholder.
         return std::vector<std::string>{"--format=adf", write_image(dir, {}), (dir / "out.img").string()};
     },
     2, true, false, false, true},
    {"sectorexport_unknown_format", sectorexport,
     "error: `{TARGET}': unknown target format; use .img, .ima, .imd, .hfe, .d88 or .dsk, or --format",
     [](const temp_dir &dir, values_t &values) {
         // The source is an empty file, which would be "not valid" if it were read first. That the
         // format error is the whole output shows that the target's name is judged before the
         // source.
         std::string target = (dir / "out.adf").string();
         values = {{"TARGET", target}};
         return std::vector<std::string>{write_image(dir, {}), target};
     },
     1, false, false, false, true},
    {"sectorexport_cannot_open", sectorexport, "error: couldn't open file `{PATH}': {REASON}",
     failing_image(bad_image::missing, with_target, no_such_file), 1, false, false, false, true},
    {"sectorexport_not_valid", sectorexport, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, with_target), 1, false, false, false, true},
    {"sectorexport_damaged", sectorexport,
     "error: `{PATH}' is damaged: reading stopped in track {C/H}: {RECORD} not valid at offset {OFFSET}; "
     "--salvage exports the {N} tracks read before it",
     export_image(
         [] {
             // Payload offset 577: cylinder 0 ends at 12 + 4 + 2 * 137 = 290, the next track
             // header at 294, and two more sectors bring the third to 568, whose payload starts 9
             // bytes later. The 2 tracks in the message include the one in which reading stopped.
             // The lambda is called on the spot, since export_image() takes finished bytes.
             bytes b = sector_3_missing();
             b.resize(b.size() - 10);
             return b;
         }(),
         {}, false, {{"C/H", "1/0"}, {"RECORD", "sector payload"}, {"OFFSET", "577"}, {"N", "2"}}),
     1, false, false, false, true},
    {"sectorexport_out_of_memory", sectorexport, "error: out of memory",
     failing_image(bad_image::huge, with_target), 1, false, true},
    {"sectorexport_lost_output", sectorexport, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{"--help"}; // its text goes to standard output
     },
     1, false, false, true},
    {"sectorexport_nothing", sectorexport, "error: `{PATH}' holds no sectors to export",
     export_image(image_builder().end().build(), {}), 1, false, false, false, true},
    {"sectorexport_unknown_rate", sectorexport,
     "error: `{PATH}' has an unknown data rate, which IMD cannot hold",
     export_image(
         [] {
             td_test::header_fields h;
             // A value for which the program knows no rate. The row exports to IMD, whose file has
             // to state one.
             h.data_rate = 3;
             return image_builder(h).track(1, 0, 0).raw_sector(0, 0, 1, 0).end().build();
         }(),
         {}, true),
     1, false, false, false, true},
    {"sectorexport_strict", sectorexport, "error: `{PATH}' cannot be exported without loss",
     export_image(sector_3_missing(), {"--strict", "--quiet"}), 1, false, false, false, true},
    {"sectorexport_source", sectorexport, "error: `{TARGET}' is the source image",
     [](const temp_dir &dir, values_t &values) {
         std::string path =
             write_image(dir, image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0).end().build());
         values = {{"TARGET", path}};
         // --format=raw is needed because the target's name ends in .td0, which tells no target
         // format; without it the run would stop at the unknown format.
         return std::vector<std::string>{"--format=raw", path, path};
     },
     1, false, false, false, true},
    {"sectorexport_holds_image", sectorexport,
     "error: `{TARGET}' holds a TeleDisk image; not replaced (--force replaces it)",
     target_holds_image("other.img"), 1, false, false, false, true},
    {"sectorexport_missing", sectorexport,
     "warning: {SRCIMAGE}: {N} sectors missing, filled with {FILL}: {POSITIONS}",
     export_image(
         [] {
             // Cylinder 0 has sector 1 alone and the other two have 1 to 3, so the disk gets three
             // sectors per track and lacks 0/0/2 and 0/0/3. Two missing sectors show how the list
             // of positions is separated. The fill value is given as 0xe5 and printed as 0xE5.
             image_builder b;
             b.track(1, 0, 0).raw_sector(0, 0, 1, 0);
             b.track(3, 1, 0).raw_sector(1, 0, 1, 0).raw_sector(1, 0, 2, 0).raw_sector(1, 0, 3, 0);
             return b.track(3, 2, 0)
                 .raw_sector(2, 0, 1, 0)
                 .raw_sector(2, 0, 2, 0)
                 .raw_sector(2, 0, 3, 0)
                 .build();
         }(),
         {"--fill=0xe5"}, false, {{"N", "2"}, {"FILL", "0xE5"}, {"POSITIONS", "0/0/2 0/0/3"}}),
     0, false, false, false, true},
    {"sectorexport_damage", sectorexport,
     "warning: {SRCIMAGE}: damaged image, reading stopped in track {C/H}: {RECORD} not valid at offset "
     "{OFFSET}",
     export_image(
         [] {
             // Cut like the image in sectorexport_damaged, with the same offset of 577, but
             // --salvage turns the error into a warning and the status into 0. Sectors are missing
             // from the export too, and their warning makes this line one of several.
             bytes b = sector_3_missing();
             b.resize(b.size() - 10);
             return b;
         }(),
         {"--salvage"}, false, {{"C/H", "1/0"}, {"RECORD", "sector payload"}, {"OFFSET", "577"}}),
     0, true, false, false, true},
    {"sectorfiles_usage", sectorfiles, "usage: sectorfiles [OPTIONS] IMAGE.td0 [NAME...]", help_option(), 0,
     true},
    {"sectormerge_usage", sectormerge, "usage: sectormerge [OPTIONS] DUMP... TARGET", help_option(), 0, true},
    {"sectormap_usage", sectormap, "usage: sectormap [OPTIONS] IMAGE.td0 MAP.svg", help_option(), 0, true},
    {"sectormap_cannot_open", sectormap, "error: couldn't open file `{PATH}': {REASON}",
     failing_image(bad_image::missing, map_target, no_such_file), 1, false, false, false, true},
    {"sectormap_cannot_create", sectormap, "error: couldn't open file `{PATH}': {REASON}",
     [](const temp_dir &dir, values_t &values) {
         // As in sectorcat_cannot_create, the missing directory "no" makes the target fail, but
         // sectormap adds the reason to its line.
         std::string target = (dir / "no" / "map.svg").string();
         values = {{"PATH", target}, {"REASON", "No such file or directory"}};
         return std::vector<std::string>{write_image(dir, image_builder().end().build()), target};
     },
     1, false, false, false, true},
    {"sectormap_unknown_format", sectormap, "error: `{TARGET}': unknown target format; use .svg, or --format",
     [](const temp_dir &dir, values_t &values) {
         std::string target = (dir / "map.png").string();
         values = {{"TARGET", target}};
         return std::vector<std::string>{write_image(dir, {}), target};
     },
     1, false, false, false, true},
    {"sectormap_not_valid", sectormap, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, map_target), 1, false, false, false, true},
    {"sectormap_names_source", sectormap, "error: `{TARGET}' is the source image",
     [](const temp_dir &dir, values_t &values) {
         std::string image = write_image(dir, image_builder().end().build());
         values = {{"TARGET", image}};
         // As for sectorexport, the format has to be given, because the .td0 ending of the target
         // names none.
         return std::vector<std::string>{"--format=svg", image, image};
     },
     1, false, false, false, true},
    {"sectormap_damaged", sectormap,
     "error: `{IMAGE}' is damaged: reading stopped in track {C/H}: {RECORD} not valid at offset {OFFSET}; "
     "--salvage exports the {N} tracks read before it",
     [](const temp_dir &dir, values_t &values) {
         // The page of sectormap calls the file IMAGE in this line, so export_image() with its
         // PATH does not serve. The numbers are those of sectorexport_damaged, as the image and
         // the cut are the same.
         bytes image = sector_3_missing();
         image.erase(image.end() - 10, image.end());
         std::string path = write_image(dir, image);
         values = {
             {"IMAGE", path}, {"C/H", "1/0"}, {"RECORD", "sector payload"}, {"OFFSET", "577"}, {"N", "2"}};
         return std::vector<std::string>{path, (dir / "map.svg").string()};
     },
     1, false, false, false, true},
    {"sectormap_holds_image", sectormap,
     "error: `{TARGET}' holds a TeleDisk image; not replaced (--force replaces it)",
     target_holds_image("other.svg"), 1, false, false, false, true},
    {"sectormap_damage", sectormap,
     "warning: {IMAGE}: damaged image, reading stopped in track {C/H}: {RECORD} not valid at offset {OFFSET}",
     [](const temp_dir &dir, values_t &values) {
         // The damage warning is the whole output here, unlike in sectorexport_damage, as the row
         // expects no warning about missing sectors from a picture.
         bytes image = sector_3_missing();
         image.erase(image.end() - 10, image.end());
         std::string path = write_image(dir, image);
         values = {{"IMAGE", path}, {"C/H", "1/0"}, {"RECORD", "sector payload"}, {"OFFSET", "577"}};
         return std::vector<std::string>{"--salvage", path, (dir / "map.svg").string()};
     },
     0, false, false, false, true},
    {"sectormap_out_of_memory", sectormap, "error: out of memory", failing_image(bad_image::huge, map_target),
     1, false, true},

    {"sectorlist_usage", sectorlist, "usage: sectorlist IMAGE.td0", no_arguments(), 1},
    {"sectorlist_cannot_open", sectorlist, "error: couldn't open file `{PATH}'",
     failing_image(bad_image::missing, image_only), 1},
    {"sectorlist_not_valid", sectorlist, "error: `{PATH}' is not a valid Teledisk image",
     failing_image(bad_image::empty, image_only), 1},
    {"sectorlist_out_of_memory", sectorlist, "error: out of memory",
     failing_image(bad_image::huge, image_only), 1, false, true},
    {"sectorlist_lost_output", sectorlist, "error: standard output: {REASON}",
     [](const temp_dir &, values_t &values) {
         values = {{"REASON", std::strerror(ENOSPC)}};
         return std::vector<std::string>{};
     },
     1, false, false, true},
    {"sectorlist_version", sectorlist, "Version: {N}", list_image({{"N", "21"}}), 0, true},
    {"sectorlist_data_rate", sectorlist, "Data rate: {RATE}", list_image({{"RATE", "250kbps"}}), 0, true},
    {"sectorlist_drive_type", sectorlist, "Drive type: {TYPE}", list_image({{"TYPE", "[5] 8-inch"}}), 0,
     true},
    {"sectorlist_has_comment", sectorlist, "Has comment: {YESNO}", list_image({{"YESNO", "yes"}}), 0, true},
    {"sectorlist_stepping", sectorlist, "Stepping: {STEPPING}", list_image({{"STEPPING", "Double-step"}}), 0,
     true},
    {"sectorlist_fat_table", sectorlist, "FAT table: {USE}", list_image({{"USE", "Used"}}), 0, true},
    {"sectorlist_sides", sectorlist, "Sides: {N}", list_image({{"N", "2"}}), 0, true},
    {"sectorlist_date", sectorlist, "Date: {Y}-{M}-{D} {h}:{m}:{s}",
     list_image({{"Y", "1997"}, {"M", "3"}, {"D", "5"}, {"h", "9"}, {"m", "4"}, {"s", "0"}}), 0, true},
    {"sectorlist_comment", sectorlist, "Comment: {TEXT}", list_image({{"TEXT", "hello"}}), 0, true},
    {"sectorlist_track", sectorlist, "Track: {T} Side: {H} Sectors: {N}",
     list_image({{"T", "3"}, {"H", "1"}, {"N", "1"}}), 0, true},
    {"sectorlist_sector", sectorlist, "Track: {T} Side: {H} Sector: {S} Size: {SIZE} bytes Flags: {F}",
     list_image({{"T", "3"}, {"H", "1"}, {"S", "4"}, {"SIZE", "512"}, {"F", "6"}}), 0, true},
    {"sectorlist_data", sectorlist, "Len: {LEN} Enc: {ENCODING}",
     list_image({{"LEN", "3"}, {"ENCODING", "7 (unknown)"}}), 0, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// program_line. Without it a failing test would show the parameter as a dump of raw bytes.
void PrintTo(const program_line &c, std::ostream *os) {
    *os << c.name;
}

class ProgramLines : public testing::TestWithParam<program_line> {};

// Checks both halves against one text: the program prints the line as filled in, and its page has
// the line with the bare placeholders. The checks do not stop the test, so a line that is wrong in
// the output is still looked up in the page.
TEST_P(ProgramLines, AreInThePageAsPrinted) {
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    const program_line &c = GetParam();
    // Asked for the memory cases alone. Null means that the limit can be used, otherwise the text
    // says why the test is skipped.
    const char *why = c.out_of_memory ? td_test::address_space_limit_unusable() : nullptr;
    if (why != nullptr)
        GTEST_SKIP() << why;
    temp_dir dir;
    values_t values;
    // Has to come before the run and before filled(): it writes the files and sets the values.
    // `dir` must live until the program has finished.
    std::vector<std::string> argv = c.make(dir, values);
    argv.insert(argv.begin(), c.program);
    td_test::run_options options;
    // 256 MiB is room for the program itself but not for the 1 GiB image of bad_image::huge, so
    // the allocation for that file fails.
    if (c.out_of_memory)
        options.address_space_limit = uint64_t{256} << 20;
    if (c.lost_output) {
        if (!fs::exists("/dev/full"))
            GTEST_SKIP() << "no /dev/full";
        options.in_child = [] {
            int fd = open("/dev/full", O_WRONLY);
            // Puts /dev/full in the place of standard output. Descriptor 1 keeps it open after the
            // original descriptor is closed on the next line.
            dup2(fd, 1);
            close(fd);
        };
    }
    auto r = run(argv, options);
    EXPECT_EQ(r.status, c.status);
    std::string line = filled(c.line, values) + "\n";
    // The three flags have this in common; the first two change the conditions of the run as well.
    const std::string &stream = c.out_of_memory || c.lost_output || c.on_stderr ? r.err : r.out;
    if (c.one_of_several)
        EXPECT_NE(("\n" + stream).find("\n" + line), std::string::npos) << stream;
    else
        EXPECT_EQ(stream, line);

    std::string page = fs::path(c.program).filename().string() + ".1";
    expect_in_page(page_text(page), page, page_form(c.line));
}

// Every program of the table has its page, and its usage line is among
// the lines checked above.
TEST(ManPages, EveryProgramHasItsPageAndUsageLine) {
    for (const td_test::program_info &p : td_test::programs()) {
        EXPECT_TRUE(fs::exists(man_dir / (std::string(p.name) + ".1"))) << p.name;
        std::string usage = p.usage_line();
        // usage_line() ends in a newline, and the lines of the table do not.
        usage.pop_back();
        bool checked =
            std::any_of(std::begin(program_lines), std::end(program_lines), [&](const program_line &c) {
                // The path is compared as a string, because the table's pointer need not be the
                // same one as in td_test::programs(). The usage rows have no placeholders, so
                // their text equals the printed line as it stands.
                return c.line == usage && c.program == std::string(p.path);
            });
        EXPECT_TRUE(checked) << "no usage case for " << p.name;
    }
}

// The texts of the coded header fields, as the library gives them, in the
// page of the program that prints them.
TEST(ManPages, SectorlistGivesEveryFieldText) {
    if (groff.empty())
        GTEST_SKIP() << "groff is not installed";
    std::string text = page_text("sectorlist.1");
    // The texts come from the library for each value, so changing one there without changing the
    // page fails this test.
    for (unsigned v = 0; v <= 4; ++v) {
        expect_in_page(text, "sectorlist.1", td_data_rate_str(static_cast<uint8_t>(v)));
        expect_in_page(text, "sectorlist.1", td_stepping_str(static_cast<uint8_t>(v)));
    }
    for (unsigned v = 0; v <= 7; ++v)
        expect_in_page(text, "sectorlist.1", td_drv_type_str(static_cast<uint8_t>(v)));
    for (unsigned v = 0; v <= 1; ++v)
        expect_in_page(text, "sectorlist.1", td_dos_alloc_flag_str(static_cast<uint8_t>(v)));
    // td_enc_str() takes a buffer because its text for an unknown encoding holds the number, as in
    // "7 (unknown)". Each text is looked up before the next call can write to the buffer again.
    char buf[32];
    for (unsigned v = 0; v <= 2; ++v)
        expect_in_page(text, "sectorlist.1", td_enc_str(static_cast<uint8_t>(v), buf, sizeof buf));
    // Stands for the encodings past 2, which the page cannot list one by one; N is the page's
    // placeholder for the number.
    expect_in_page(text, "sectorlist.1", "N (unknown)");
}

INSTANTIATE_TEST_SUITE_P(ManPages, ProgramLines, testing::ValuesIn(program_lines),
                         [](const testing::TestParamInfo<program_line> &p) {
                             // Names the tests after their rows, as in
                             // ManPages/ProgramLines.AreInThePageAsPrinted/sectorcat_usage, where
                             // the default would be a bare index that shifts when a row is added.
                             return std::string(p.param.name);
                         });

} // namespace
