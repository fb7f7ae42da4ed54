// No-crash sweep: every truncation of an image holding every record kind
// and encoding, and every single-byte change of it to a few values, run
// through each built program. Whatever the bytes, a program exits with 0 or
// 1, writes nothing to standard error (only running out of memory may), and
// a failure ends with exactly one of the documented lines.
#include "image_builder.hpp"
#include "messages.hpp"
#include "rich_image.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::run;
using td_test::temp_dir;

// writes_target decides both the command line, where the target is one more argument, and the
// checks: such a program must create its target and print nothing unless it fails.
struct program {
    const char *name;
    std::string path;
    bool writes_target;
};

const program programs[] = {
    {"sectorcat", SECTORCAT_PATH, true},
    {"sectorlint", SECTORLINT_PATH, false},
    {"sectorlist", SECTORLIST_PATH, false},
};

enum class damage { truncate, change_byte };

struct sweep_case {
    program prog;
    damage kind;
};

void PrintTo(const sweep_case &c, std::ostream *os) { *os << c.prog.name; }

// Every image the sweep feeds in.
std::vector<bytes> variants(damage kind) {
    const bytes image = td_test::make_rich_image().image;
    std::vector<bytes> out;
    if (kind == damage::truncate) {
        // The bound is inclusive, so the list runs from the empty file to the whole undamaged
        // image: n bytes give n + 1 variants.
        for (size_t len = 0; len <= image.size(); ++len)
            out.emplace_back(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(len));
        return out;
    }
    for (size_t at = 0; at < image.size(); ++at) {
        const uint8_t b = image[at];
        // The candidates can coincide with the byte or with each other. For b = 0x00 they are 00,
        // FF, 01, 80, FF, which leaves three changes; for b = 0x41 they are 00, FF, 40, C1, BE,
        // and all five are kept.
        std::vector<uint8_t> values = {0x00, 0xFF, static_cast<uint8_t>(b ^ 0x01), static_cast<uint8_t>(b ^ 0x80),
                                       static_cast<uint8_t>(~b)};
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

// The newline stays part of the result, so a message that lacks it does not compare equal to a
// documented line.
std::string last_line(const std::string &out) {
    if (out.empty() || out.back() != '\n')
        return out.substr(out.rfind('\n') + 1);
    // The search starts before the final newline. With "a", newline, "b", newline it starts at
    // index 2, finds the newline at 1 and returns "b" and its newline.
    size_t start = out.rfind('\n', out.size() - 2);
    return out.substr(start == std::string::npos ? 0 : start + 1);
}

class Sweep : public testing::TestWithParam<sweep_case> {};

TEST_P(Sweep, EveryDamagedImageEndsWithADocumentedLine) {
    const sweep_case &c = GetParam();
    temp_dir dir;
    const fs::path source = dir / "disk.td0";
    const fs::path target = dir / "disk.ima";
    const std::string not_valid = td_test::with_source(td_test::not_valid_line, source);
    static const std::regex unknown_encoding("error: unknown sector encoding method \\(([0-9]+)\\)\n");

    const std::vector<bytes> images = variants(c.kind);
    unsigned failures = 0;
    for (size_t i = 0; i < images.size(); ++i) {
        td_test::write_file(source, images[i]);
        // The target of the previous variant must go, or the check that it exists would pass
        // without this run creating anything.
        fs::remove(target);
        std::vector<std::string> args = {c.prog.path, source};
        if (c.prog.writes_target)
            args.push_back(target);
        auto r = run(args);
        SCOPED_TRACE(testing::Message() << c.prog.name << ", variant " << i << " of " << images.size());
        // Any other status ends the sweep at this variant, since ASSERT leaves the test, while the
        // EXPECT checks below let it go on to the next one.
        ASSERT_TRUE(r.status == 0 || r.status == 1) << "exit status " << r.status << "\n" << r.err;
        EXPECT_EQ(r.err, "");
        // The target has to exist after a failed run too, so this stands ahead of the split by
        // status.
        if (c.prog.writes_target) {
            EXPECT_TRUE(fs::exists(target));
        }
        const std::string last = last_line(r.out);
        if (r.status == 0) {
            EXPECT_NE(last, not_valid);
            if (c.prog.writes_target) {
                EXPECT_EQ(r.out, "");
            }
            continue;
        }
        ++failures;
        std::smatch m;
        bool documented = last == not_valid;
        if (c.prog.writes_target && std::regex_match(last, m, unknown_encoding)) {
            // Encodings 0 to 2 are known and the field is one byte, so only 3 to 255 may be
            // reported; a line naming method 2 counts as undocumented.
            unsigned enc = static_cast<unsigned>(std::stoul(m[1].str()));
            documented = enc >= 3 && enc <= 255 && r.out == last;
        }
        EXPECT_TRUE(documented) << "last line: " << last;
        if (c.prog.writes_target) {
            EXPECT_EQ(r.out, last); // sectorcat prints nothing but its failure
        }
    }
    // The sweep is only worth something if the damage makes programs fail.
    EXPECT_GT(failures, 0u);
    std::printf("%s: %zu images, %u failed as documented\n", c.prog.name, images.size(), failures);
}

std::vector<sweep_case> sweep_cases() {
    std::vector<sweep_case> cases;
    for (const auto &p : programs)
        for (damage d : {damage::truncate, damage::change_byte})
            cases.push_back({p, d});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, Sweep, testing::ValuesIn(sweep_cases()), [](const auto &param_info) {
    // Each program occurs once per kind of damage, so the suffix is what keeps the test names
    // unique.
    return std::string(param_info.param.prog.name) + (param_info.param.kind == damage::truncate ? "_truncated" : "_byte_changed");
});

} // namespace
