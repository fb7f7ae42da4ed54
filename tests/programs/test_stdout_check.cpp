// Lost output is a failure: every program whose standard output is a full
// device, a closed descriptor or a pipe whose reader has gone (with SIGPIPE
// ignored) ends with "error: standard output: REASON" on standard error and
// exit status 1; with SIGPIPE at its default it ends by the signal.
#include "image_builder.hpp"
#include "program_case.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

// An image that gives each program lines to print: lint findings, a CRC
// mismatch, a long listing.
bytes talkative_image() {
    image_builder b;
    b.comment("stdout");
    for (uint8_t t = 0; t < 40; ++t) {
        b.track(9, t, 0);
        for (uint8_t s = 1; s <= 9; ++s)
            b.sector_hdr(t, 0, s, 2, 0x02, 0).data_hdr(5, 1).append({0, 1, 0xE5, 0xE5});
    }
    return b.end().build();
}

enum class output { full_device, closed, reader_gone, reader_gone_default_sigpipe };

const char *output_name(output o) {
    switch (o) {
    case output::full_device: return "full_device";
    case output::closed: return "closed";
    case output::reader_gone: return "reader_gone";
    case output::reader_gone_default_sigpipe: return "reader_gone_default_sigpipe";
    }
    return "";
}

// Standard output of the child as `o` says.
std::function<void()> set_up(output o) {
    return [o] {
        if (o == output::full_device) {
            int fd = open("/dev/full", O_WRONLY);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        } else if (o == output::closed) {
            close(STDOUT_FILENO);
        } else {
            int ends[2];
            if (pipe(ends) != 0)
                _exit(126);
            close(ends[0]); // the reader has gone before the first write
            dup2(ends[1], STDOUT_FILENO);
            close(ends[1]);
            std::signal(SIGPIPE, o == output::reader_gone ? SIG_IGN : SIG_DFL);
        }
    };
}

std::string reason_of(output o) {
    switch (o) {
    case output::full_device: return std::strerror(ENOSPC);
    case output::closed: return std::strerror(EBADF);
    default: return std::strerror(EPIPE);
    }
}

// A program and its arguments (@D: the folder of the talkative image disk.td0).
struct printer {
    const char *name;
    std::string path;
    std::vector<std::string> args;
};

const std::vector<printer> printers = {
    {"sectorlint", SECTORLINT_PATH, {"@D/disk.td0"}},
    {"sectorlist", SECTORLIST_PATH, {"@D/disk.td0"}},
    {"sectorverify", SECTORVERIFY_PATH, {"@D/disk.td0"}},
    // An error line is output too.
    {"sectorcat_error_line", SECTORCAT_PATH, {"@D/missing.td0", "@D/out.ima"}},
    // The programs with options print their errors on standard error,
    // their help on standard output.
    {"sectorunpack_help", SECTORUNPACK_PATH, {"--help"}},
    {"sectorlint_usage_line", SECTORLINT_PATH, {}},
};

void PrintTo(const printer &c, std::ostream *os) {
    *os << c.name;
}
void PrintTo(output o, std::ostream *os) {
    *os << output_name(o);
}

class LostOutput : public testing::TestWithParam<std::tuple<printer, output>> {};

TEST_P(LostOutput, IsAFailureWithItsLine) {
    const auto &[p, o] = GetParam();
    if (o == output::full_device && !fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    td_test::program_case c{.name = p.name, .program = p.path, .args = p.args, .image = talkative_image()};
    c.options.in_child = set_up(o);
    if (o == output::reader_gone_default_sigpipe) {
        c.status = -1;
        c.signal = SIGPIPE;
        // A run that a signal ends leaves its memory as it was, which the
        // leak check of the wrapper would report: run it unwrapped.
        c.options.wrap = false;
    } else {
        c.status = 1;
        c.err = "error: standard output: " + reason_of(o) + "\n";
    }
    td_test::run_case(c);
}

INSTANTIATE_TEST_SUITE_P(Programs, LostOutput,
                         testing::Combine(testing::ValuesIn(printers),
                                          testing::Values(output::full_device, output::closed,
                                                          output::reader_gone,
                                                          output::reader_gone_default_sigpipe)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    output_name(std::get<1>(param_info.param));
                         });

TEST(LostOutput, NothingToPrintLosesNothing) {
    // A clean image: sectorverify and sectorcat print nothing, so a closed
    // or full standard output takes nothing from them.
    const bytes image = image_builder().track(1, 0, 0).raw_sector(0, 0, 1).end().build();
    for (output o : {output::full_device, output::closed, output::reader_gone}) {
        if (o == output::full_device && !fs::exists("/dev/full"))
            continue;
        for (td_test::program_case c :
             {td_test::program_case{.name = "sectorverify", .program = SECTORVERIFY_PATH, .args = {"@S"}},
              {.name = "sectorcat", .program = SECTORCAT_PATH, .args = {"@S", "@T"}}}) {
            c.name += std::string(" ") + output_name(o);
            c.image = image;
            c.options.in_child = set_up(o);
            td_test::run_case(c);
        }
    }
}

TEST(LostOutput, ClosedOutputTakesNoFileOfTheRun) {
    // Started without standard output, sectorcat opens the source and the
    // target on other descriptors, so its error line cannot land in the
    // target.
    temp_dir dir;
    bytes image = image_builder().track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x11).append({1, 2}).build();
    td_test::write_file(dir / "disk.td0", image);
    td_test::run_options options;
    options.in_child = set_up(output::closed);
    auto r = run({SECTORCAT_PATH, (dir / "disk.td0").string(), (dir / "out.ima").string()}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: standard output: " + std::string(std::strerror(EBADF)) + "\n");
    EXPECT_EQ(td_test::read_file(dir / "out.ima"), std::string(128, '\x11'));
}

} // namespace
