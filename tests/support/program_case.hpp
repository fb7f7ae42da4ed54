// One end-to-end case of a program: its arguments, the image it reads, and
// the exact standard output, standard error, exit status and target it
// must leave; and the one function that runs a case and compares them all.
#ifndef TELEDISK_TEST_PROGRAM_CASE_HPP
#define TELEDISK_TEST_PROGRAM_CASE_HPP

#include "image_builder.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace td_test {

// Checks of a case's own on the target it made: its whole content, and its path.
using target_check = std::function<void(const std::string &content, const std::filesystem::path &path)>;

// What a case expects of its target file.
struct expected_target {
    bool exists = false;
    std::optional<std::string> content = {}; // the whole file; unset: not compared
    target_check check = {};                 // run on the target when it exists
};

// The target must hold exactly `content`.
inline expected_target target_holds(std::string content) {
    return {true, std::move(content)};
}

// The target must not have been created.
inline expected_target no_target() {
    return {false};
}

// The target must have been made; `check`, if given, judges its content.
inline expected_target target_made(target_check check = {}) {
    return {true, std::nullopt, std::move(check)};
}

// In the arguments and the outputs, @S stands for the image's path, @T
// for the target's and @D for the folder that holds them; in the outputs
// each @N stands for a number the case cannot know beforehand (a size the
// program measures), which must be there. The target's content is
// compared as it is.
struct program_case {
    std::string name = {};
    std::string program = {};
    std::vector<std::string> args = {};
    bytes image = {};
    std::string out = {};
    std::string err = {};
    int status = 0;
    std::optional<expected_target> target = {}; // unset: not looked at
    std::string image_name = "disk.td0";
    std::string target_name = "disk.ima";
    // Runs on the image's path once it is written, before the program.
    std::function<void(const std::filesystem::path &)> before_run = {};
    // How the program runs: its environment, resource caps, standard input.
    run_options options = {};
    // Written to the target before the run, as a target that was there.
    std::optional<bytes> old_target = {};
    // The signal that must end the run (the status is then -1); 0 for none.
    // Under TD_TEST_WRAPPER such a run's standard error is not compared.
    int signal = 0;
    // After the run the folder holds the image (if it was there before the
    // run) and the target (if it is there) and nothing else: no temporary file.
    bool leaves_no_other_file = false;
};

inline std::string with_case_paths(std::string text, const std::filesystem::path &image,
                                   const std::filesystem::path &target) {
    for (size_t at; (at = text.find("@S")) != std::string::npos;)
        text.replace(at, 2, image.string());
    for (size_t at; (at = text.find("@T")) != std::string::npos;)
        text.replace(at, 2, target.string());
    for (size_t at; (at = text.find("@D")) != std::string::npos;)
        text.replace(at, 2, image.parent_path().string());
    return text;
}

// `expected` with each @N replaced by the digits `actual` has in that
// place, which must be at least one.
inline std::string with_number_of(std::string expected, const std::string &actual) {
    size_t at = 0;    // in `expected`
    size_t there = 0; // the same place in `actual`, while the text before is alike
    for (size_t hole; (hole = expected.find("@N", at)) != std::string::npos;) {
        there += hole - at;
        std::string digits;
        if (there < actual.size())
            digits = actual.substr(there, actual.find_first_not_of("0123456789", there) - there);
        EXPECT_FALSE(digits.empty()) << "no number where @N stands: " << actual;
        expected.replace(hole, 2, digits);
        at = hole + digits.size();
        there += digits.size();
    }
    return expected;
}

inline std::set<std::string> folder_entries(const std::filesystem::path &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Writes the case's image into `dir`, runs the program on it, and expects
// the case's output, error, status and target; returns what the run
// printed, for checks of a test's own beside these.
inline run_result run_case(const program_case &c, const temp_dir &dir) {
    SCOPED_TRACE(c.name);
    const auto image = dir / c.image_name;
    const auto target = dir / c.target_name;
    write_file(image, c.image);
    if (c.old_target)
        write_file(target, *c.old_target);
    if (c.before_run)
        c.before_run(image);
    const bool image_there = std::filesystem::exists(image);
    std::vector<std::string> argv = {c.program};
    for (const auto &a : c.args)
        argv.push_back(with_case_paths(a, image, target));
    auto r = run(argv, c.options);
    EXPECT_EQ(r.out, with_number_of(with_case_paths(c.out, image, target), r.out));
    // A wrapper reports the memory of a program that a signal ended on
    // standard error.
    if (c.signal == 0 || !c.options.wrap || !wrapped()) {
        EXPECT_EQ(r.err, with_number_of(with_case_paths(c.err, image, target), r.err));
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    if (c.target) {
        EXPECT_EQ(std::filesystem::exists(target), c.target->exists);
        if (c.target->exists && std::filesystem::exists(target)) {
            const std::string content = read_file(target);
            if (c.target->content) {
                EXPECT_EQ(content, *c.target->content);
            }
            if (c.target->check)
                c.target->check(content, target);
        }
    }
    if (c.leaves_no_other_file) {
        std::set<std::string> expected;
        if (image_there)
            expected.insert(c.image_name);
        if (std::filesystem::exists(target))
            expected.insert(target.filename().string());
        EXPECT_EQ(folder_entries(dir.path()), expected);
    }
    return r;
}

inline run_result run_case(const program_case &c) {
    temp_dir dir;
    return run_case(c, dir);
}

// A case of a program that reads an image and reports on standard output
// alone (sectorlint, sectorlist, sectorverify): the image, the whole
// output and the status; standard error stays empty.
struct output_case {
    const char *name;
    bytes image;
    std::string out; // @S stands for the image path
    int status = 0;
};

inline void PrintTo(const output_case &c, std::ostream *os) {
    *os << c.name;
}

inline run_result run_case(const std::string &program, const output_case &c) {
    return run_case({c.name, program, {"@S"}, c.image, c.out, "", c.status});
}

// The name of a table's case as the test's name: INSTANTIATE_TEST_SUITE_P's last argument.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info) {
    return std::string(info.param.name);
}

} // namespace td_test

#endif
