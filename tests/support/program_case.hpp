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
#include <string>
#include <vector>

namespace td_test {

// What a case expects of its target file.
struct expected_target {
    bool exists = false;
    std::string content; // the whole file, when it exists
};

// The target must hold exactly `content`.
inline expected_target target_holds(std::string content) {
    return {true, std::move(content)};
}

// The target must not have been created.
inline expected_target no_target() {
    return {false, {}};
}

// In the arguments and the outputs, @S stands for the image's path and @T
// for the target's; the target's content is compared as it is.
struct program_case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    bytes image;
    std::string out;
    std::string err;
    int status = 0;
    std::optional<expected_target> target = {}; // unset: not looked at
    std::string image_name = "disk.td0";
    std::string target_name = "disk.ima";
    // Runs on the image's path once it is written, before the program.
    std::function<void(const std::filesystem::path &)> before_run = {};
};

inline std::string with_case_paths(std::string text, const std::filesystem::path &image,
                                   const std::filesystem::path &target) {
    for (size_t at; (at = text.find("@S")) != std::string::npos;)
        text.replace(at, 2, image.string());
    for (size_t at; (at = text.find("@T")) != std::string::npos;)
        text.replace(at, 2, target.string());
    return text;
}

// Writes the case's image into `dir`, runs the program on it, and expects
// the case's output, error, status and target; returns what the run
// printed, for checks of a test's own beside these.
inline run_result run_case(const program_case &c, const temp_dir &dir) {
    SCOPED_TRACE(c.name);
    const auto image = dir / c.image_name;
    const auto target = dir / c.target_name;
    write_file(image, c.image);
    if (c.before_run)
        c.before_run(image);
    std::vector<std::string> argv = {c.program};
    for (const auto &a : c.args)
        argv.push_back(with_case_paths(a, image, target));
    auto r = run(argv);
    EXPECT_EQ(r.out, with_case_paths(c.out, image, target));
    EXPECT_EQ(r.err, with_case_paths(c.err, image, target));
    EXPECT_EQ(r.status, c.status);
    if (c.target) {
        EXPECT_EQ(std::filesystem::exists(target), c.target->exists);
        if (c.target->exists) {
            EXPECT_EQ(read_file(target), c.target->content);
        }
    }
    return r;
}

inline run_result run_case(const program_case &c) {
    temp_dir dir;
    return run_case(c, dir);
}

} // namespace td_test

#endif
