// No-crash sweep: every truncation of an image holding every record kind
// and encoding, and every single-byte change of it to a few values, run
// through each built program. Whatever the bytes, a program exits with 0 or
// 1, writes nothing to standard error (only running out of memory may), and
// prints only lines of its own documented kinds, a failure ending with
// exactly one of the documented failure lines. sectorunpack gets the same
// image packed with advanced compression, in both variants; sectorexport
// salvages what it can and may print its documented warning lines;
// sectormap draws the normal image and one of the packed ones, damaged
// ones too, after its one warning line.
#include "image_builder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "programs.hpp"
#include "rich_image.hpp"
#include "run.hpp"
#include "svg_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::run;
using td_test::temp_dir;

enum class input { normal, packed_lzw, packed_lzss_huffman };

// What the sweep expects of one program of the table, fed one kind of image.
struct program {
    const char *name;    // the case
    const char *program; // the program's name in the table
    // The shapes of the lines the program prints as findings: '#' stands
    // for a decimal number, and the shape "*" for any line (programs whose
    // output is free text).
    std::vector<std::string> finding_lines;
    // The failure lines besides the not-valid line.
    std::vector<std::string> other_failure_lines;
    input image = input::normal;
    bool exits_1_on_findings = false;
    std::vector<std::string> options = {}; // before the source
    // The shapes of the warning lines it prints on standard error; none
    // may be printed when empty. @S stands for the source.
    std::vector<std::string> warning_lines = {};
    // Writes a picture, drawn also for a damaged image (sectormap).
    bool draws_picture = false;
};

// sectormap's warnings: the image is damaged, what was read is drawn; a
// track header's CRC fails, the track is drawn where its sectors say.
const std::string map_damage_line = "warning: @S: damaged image, reading stopped *";
const std::string map_track_header_line = "warning: @S: # track header with a CRC error, *";
const std::string map_track_headers_line = "warning: @S: # track headers with a CRC error, *";
// The note on bytes behind the end-of-image header (no records, never damage).
const std::string trailing_note = "note: @S: # bytes behind the end of the image*";
const std::string trailing_note_one = "note: @S: 1 byte behind the end of the image*";
const std::string map_corrupt_line = "warning: @S: # sector corrupt in the image file *";
const std::string map_corrupt_lines = "warning: @S: # sectors corrupt in the image file *";

// sectorexport's warning lines: a count, one of the kinds, what was done
// and the positions ('*' at the end of a shape stands for any rest).
std::vector<std::string> export_warning_lines() {
    std::vector<std::string> shapes = {trailing_note,
                                       trailing_note_one,
                                       "warning: @S: damaged image, reading stopped *",
                                       "warning: @S: control characters dropped from the comment",
                                       map_track_header_line,
                                       map_track_headers_line};
    for (const char *kind : {"sector corrupt in the image file (stored CRC does not match)",
                             "sectors corrupt in the image file (stored CRC does not match)",
                             "sector corrupt in the image file (payload does not expand)",
                             "sectors corrupt in the image file (payload does not expand)",
                             "sector whose data expands to nothing",
                             "sectors whose data expands to nothing",
                             "sector missing",
                             "sectors missing",
                             "sector without data",
                             "sectors without data",
                             "sector with a data CRC error",
                             "sectors with a data CRC error",
                             "sector with deleted data",
                             "sectors with deleted data",
                             "duplicate sector",
                             "duplicate sectors",
                             "sector of another size or outside the geometry",
                             "sectors of another size or outside the geometry",
                             "sector whose ID names another cylinder or head",
                             "sectors whose ID names another cylinder or head",
                             "sector whose data expands to another length",
                             "sectors whose data expands to another length",
                             "sector larger than 8192 bytes",
                             "sectors larger than 8192 bytes",
                             "sector of another size than most on its track",
                             "sectors of another size than most on their track",
                             "track on a head above 1",
                             "tracks on a head above 1",
                             "second track of the same cylinder and head",
                             "second tracks of the same cylinder and head"})
        shapes.push_back(std::string("warning: @S: # ") + kind + ", *");
    return shapes;
}

const std::vector<std::string> export_failure_lines = {
    "error: `@S' holds no sectors to export", "error: `@S' has an unknown data rate, which IMD cannot hold",
    "error: `@S' would make *"};

// The line of a damaged image, in the programs with options.
const std::string damaged_line = "error: `@S' is damaged: *";

const std::vector<program> &programs() {
    static const std::vector<program> list = {
        {"sectorcat", "sectorcat", {}, {"error: unknown sector encoding method (#)"}},
        {"sectorlint",
         "sectorlint",
         {"Gap in track numbers (expected #, actual #)", "Number of sectors changed on track # from # to #",
          "Sector #/#/# has gap in numbering (expected #, actual #)",
          "Sector #/#/# has custom track number #", "Sector #/#/# has custom side number #",
          "Sector #/#/# has flags #", "Size of sector changed on sector #/#/# from # to #"},
         {}},
        {"sectorlist", "sectorlist", {"*"}, {}},
        {"sectorverify",
         "sectorverify",
         {"Image header CRC mismatch (stored #, computed #)", "Comment CRC mismatch (stored #, computed #)",
          "Track #/# header CRC mismatch (stored #, computed #)",
          "Sector #/#/# corrupt in the image file: data CRC mismatch (stored #, computed #)",
          "Sector #/#/# corrupt in the image file: data cannot be expanded", "Form: *"},
         {damaged_line},
         input::normal,
         true,
         {},
         {trailing_note, trailing_note_one}},
        {"sectorunpack_lzw", "sectorunpack", {}, {damaged_line}, input::packed_lzw},
        {"sectorunpack_lzss_huffman", "sectorunpack", {}, {damaged_line}, input::packed_lzss_huffman},
        {"sectorexport_raw_salvage",
         "sectorexport",
         {},
         export_failure_lines,
         input::normal,
         false,
         {"--salvage", "--format=raw"},
         export_warning_lines()},
        {"sectorexport_imd_salvage_lzss_huffman",
         "sectorexport",
         {},
         export_failure_lines,
         input::packed_lzss_huffman,
         false,
         {"--salvage", "--format=imd"},
         export_warning_lines()},
        {"sectormap",
         "sectormap",
         {},
         {"error: `@S' would make *"},
         input::normal,
         false,
         {"--salvage", "--format=svg"},
         {map_damage_line, map_track_header_line, map_track_headers_line, map_corrupt_line, map_corrupt_lines,
          trailing_note, trailing_note_one},
         true},
        {"sectorfiles",
         "sectorfiles",
         {"*"},
         {map_damage_line},
         input::normal,
         false,
         {},
         {"warning: @S: *"}},
        // One dump merged: its account on standard output, the damage and
        // the target format's losses (named after the target) as warnings.
        {"sectormerge",
         "sectormerge",
         {"merged # dumps into `*", "from `*", "confirmed by more than one good copy: *",
          "conflicts, good copies that disagree: *", "still bad, a data error in every dump: *",
          "still missing, data in no dump: *", "files still damaged (*", "lacking: *"},
         {"error: the dumps hold no sector", "error: `@T' holds no sectors to export",
          "error: `@T' would make *"},
         input::normal,
         false,
         {"--format=raw"},
         {"warning: @S: damaged image, reading stopped *", "warning: @T: *"}},
        {"sectormap_lzss_huffman",
         "sectormap",
         {},
         {},
         input::packed_lzss_huffman,
         false,
         {"--salvage", "--format=svg"},
         {map_damage_line, map_track_header_line, map_track_headers_line, map_corrupt_line, map_corrupt_lines,
          trailing_note, trailing_note_one},
         true},
    };
    return list;
}

// Whether `line` has `shape`: the same text, with each '#' of the shape
// standing for one or more decimal digits, and a '*' at its end for any rest.
bool has_shape(const std::string &line, const std::string &shape) {
    if (shape == "*")
        return true;
    size_t i = 0;
    for (size_t at = 0; at < shape.size(); ++at) {
        char c = shape[at];
        if (c == '*' && at + 1 == shape.size())
            return true;
        if (c == '#') {
            size_t digits = 0;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9')
                ++i, ++digits;
            if (digits == 0)
                return false;
        } else if (i < line.size() && line[i] == c) {
            ++i;
        } else {
            return false;
        }
    }
    return i == line.size();
}

enum class damage { truncate, change_byte };

struct sweep_case {
    const program *prog;
    damage kind;
};

void PrintTo(const sweep_case &c, std::ostream *os) {
    *os << c.prog->name;
}

bytes source_image(input kind) {
    bytes image = td_test::make_rich_image().image;
    if (kind == input::normal)
        return image;
    image[4] = kind == input::packed_lzw ? 10 : 21; // the version picks the variant
    return td_test::pack_image(image, 64);
}

// Every image the sweep feeds in.
std::vector<bytes> variants(const bytes &image, damage kind) {
    std::vector<bytes> out;
    if (kind == damage::truncate) {
        for (size_t len = 0; len <= image.size(); ++len)
            out.emplace_back(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(len));
        return out;
    }
    for (size_t at = 0; at < image.size(); ++at) {
        const uint8_t b = image[at];
        std::vector<uint8_t> values = {0x00, 0xFF, static_cast<uint8_t>(b ^ 0x01),
                                       static_cast<uint8_t>(b ^ 0x80), static_cast<uint8_t>(~b)};
        std::vector<uint8_t> seen;
        for (uint8_t v : values) {
            if (v == b || std::find(seen.begin(), seen.end(), v) != seen.end())
                continue;
            seen.push_back(v);
            bytes changed = image;
            changed[at] = v;
            out.push_back(std::move(changed));
        }
    }
    return out;
}

std::vector<std::string> lines_of(const std::string &out) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    if (start < out.size())
        lines.push_back(out.substr(start)); // unterminated: never documented
    return lines;
}

bool matches_any(const std::string &line, const std::vector<std::string> &shapes) {
    return std::any_of(shapes.begin(), shapes.end(),
                       [&](const std::string &shape) { return has_shape(line, shape); });
}

// sectormap: a damaged image is drawn (exit 0) after its warning lines on
// standard error (trailing bytes, the damage, the sectors corrupt in the image file of
// each kind, track headers with a CRC error); a picture is always
// well-formed; a failure leaves no target and no temporary file.
void check_picture(const td_test::run_result &r, const fs::path &target) {
    EXPECT_LE(lines_of(r.err).size(), 5u) << r.err;
    if (r.status != 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(target));
    } else if (!td_test::expect_well_formed(target)) {
        EXPECT_EQ(td_test::read_file(target).substr(0, 5), "<?xml");
    }
    for (const auto &entry : fs::directory_iterator(target.parent_path()))
        EXPECT_TRUE(entry.path() == target || entry.path().extension() == ".td0") << entry.path();
}

class Sweep : public testing::TestWithParam<sweep_case> {};

TEST_P(Sweep, EveryDamagedImageEndsWithADocumentedLine) {
    const program &prog = *GetParam().prog;
    temp_dir dir;
    const fs::path source = dir / "disk.td0";
    const fs::path target = dir / "disk.out";
    std::string not_valid = td_test::with_source(td_test::not_valid_line, source);
    not_valid.pop_back();
    const std::vector<std::string> &findings = prog.finding_lines;
    std::vector<std::string> failures, warnings;
    // @T in a shape stands for the target.
    auto with_paths = [&](const std::string &line) {
        std::string out = td_test::with_source(line, source);
        for (size_t at; (at = out.find("@T")) != std::string::npos;)
            out.replace(at, 2, target.string());
        return out;
    };
    for (const auto &line : prog.other_failure_lines)
        failures.push_back(with_paths(line));
    for (const auto &line : prog.warning_lines)
        warnings.push_back(with_paths(line));

    const bytes original = source_image(prog.image);
    const std::vector<bytes> images = variants(original, GetParam().kind);
    unsigned failed = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        td_test::write_file(source, images[i]);
        fs::remove(target);
        const td_test::program_info &info = td_test::program(prog.program);
        std::vector<std::string> args = {info.path};
        args.insert(args.end(), prog.options.begin(), prog.options.end());
        args.push_back(source);
        if (info.takes_target())
            args.push_back(target);
        auto r = run(args);
        SCOPED_TRACE(testing::Message() << prog.name << ", variant " << i << " of " << images.size());
        // sectorverify: 2 for a file that is no image at all.
        const bool verify_trouble = prog.program == std::string("sectorverify") && r.status == 2;
        ASSERT_TRUE(r.status == 0 || r.status == 1 || verify_trouble) << "exit status " << r.status << "\n"
                                                                      << r.err;
        std::string failure_line; // the programs with options: the last line on standard error
        if (info.takes_options() && r.status != 0 && !(prog.exits_1_on_findings && r.err.empty())) {
            std::vector<std::string> err_lines = lines_of(r.err);
            ASSERT_FALSE(err_lines.empty());
            failure_line = err_lines.back();
            r.err.resize(r.err.size() - failure_line.size() - 1);
            EXPECT_TRUE(failure_line == not_valid || matches_any(failure_line, failures))
                << "undocumented failure: " << failure_line;
            if (verify_trouble) {
                EXPECT_EQ(failure_line, not_valid);
            }
        }
        if (prog.warning_lines.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            for (const auto &line : lines_of(r.err))
                EXPECT_TRUE(matches_any(line, warnings)) << "undocumented warning: " << line;
        }
        if (prog.draws_picture)
            check_picture(r, target);
        if (!r.out.empty()) {
            EXPECT_EQ(r.out.back(), '\n') << "unterminated output";
        }
        // sectorcat creates its target once the source has loaded and its
        // image header is one.
        if (prog.program == std::string("sectorcat")) {
            bool header = images[i].size() >= TD_IMG_HDR_SIZE && images[i][0] == 'T' && images[i][1] == 'D';
            EXPECT_EQ(fs::exists(target), header);
        }

        std::vector<std::string> lines = lines_of(r.out);
        bool ends_in_failure =
            !lines.empty() && (lines.back() == not_valid || matches_any(lines.back(), failures));
        if (ends_in_failure)
            lines.pop_back();
        for (const auto &line : lines)
            EXPECT_TRUE(matches_any(line, findings)) << "undocumented line: " << line;
        if (r.status == 0) {
            EXPECT_FALSE(ends_in_failure) << r.out;
            continue;
        }
        ++failed;
        if (!failure_line.empty())
            continue;
        EXPECT_TRUE(ends_in_failure || (prog.exits_1_on_findings && !lines.empty())) << r.out;
    }
    // The sweep is only worth something if the damage makes programs fail.
    EXPECT_GT(failed, 0u);
    std::printf("%s: %zu images, %u with exit status 1\n", prog.name, images.size(), failed);
}

// Every program of the table is swept.
TEST(Sweep, CoversEveryProgram) {
    for (const td_test::program_info &p : td_test::programs()) {
        bool swept = std::any_of(programs().begin(), programs().end(),
                                 [&](const program &s) { return s.program == std::string(p.name); });
        EXPECT_TRUE(swept) << p.name;
    }
}

std::vector<sweep_case> sweep_cases() {
    std::vector<sweep_case> cases;
    for (const auto &p : programs())
        for (damage d : {damage::truncate, damage::change_byte})
            cases.push_back({&p, d});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, Sweep, testing::ValuesIn(sweep_cases()), [](const auto &param_info) {
    return std::string(param_info.param.prog->name) +
           (param_info.param.kind == damage::truncate ? "_truncated" : "_byte_changed");
});

} // namespace
