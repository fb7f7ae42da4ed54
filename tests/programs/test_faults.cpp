// Fault injection for every program of the table: a wrong argument count,
// sources that cannot be loaded and targets that cannot be written. Each
// fault gives exactly one line on the documented stream and exit status 1;
// no target is created when the arguments or the source fail. The programs
// with options print their lines on standard error, with the system's
// reason, and end a usage error with status 2 (sectorverify any trouble).
#include "image_builder.hpp"
#include "messages.hpp"
#include "program_case.hpp"
#include "programs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::program_info;
using td_test::run;
using td_test::temp_dir;
using td_test::two_sector_disk;

std::string param_name(const testing::TestParamInfo<program_info> &info) {
    return info.param.name;
}

std::vector<program_info> programs_with_target() {
    std::vector<program_info> with_target;
    for (const program_info &p : td_test::programs())
        if (p.takes_target())
            with_target.push_back(p);
    return with_target;
}

// The options that name the target's format where a program's target
// name below has no extension of its own.
std::vector<std::string> format_options(const program_info &p) {
    if (std::string(p.name) == "sectorexport" || std::string(p.name) == "sectormerge")
        return {"--format=raw"};
    if (std::string(p.name) == "sectormap")
        return {"--format=svg"};
    return {};
}

// The source of most runs: two 512-byte sectors.
bytes small_image() {
    return two_sector_disk(0xE5, 0xE5, 2);
}

// The exit status of a source that cannot be read.
int trouble_status(const program_info &p) {
    return std::string(p.name) == "sectorverify" ? 2 : 1;
}

// No argument, one too few and one too many: only the usage line, and no
// file is created.
class UsageFaults : public testing::TestWithParam<program_info> {};

TEST_P(UsageFaults, WrongArgumentCountPrintsUsage) {
    const program_info &p = GetParam();
    temp_dir dir;
    const std::string image = (dir / "disk.td0").string();
    td_test::write_file(image, small_image());
    const std::string a = (dir / "a.out").string(), b = (dir / "b.out").string();
    const std::vector<std::vector<std::string>> arg_lists =
        p.takes_many_sources() ? std::vector<std::vector<std::string>>{{p.path}, {p.path, image}}
        : p.takes_target()
            ? std::vector<std::vector<std::string>>{{p.path}, {p.path, image}, {p.path, image, a, b}}
        : p.takes_names() ? std::vector<std::vector<std::string>>{{p.path}}
                          : std::vector<std::vector<std::string>>{{p.path}, {p.path, image, image}};
    for (const auto &args : arg_lists) {
        auto r = run(args);
        if (p.takes_options()) {
            EXPECT_EQ(r.out, "") << args.size() - 1 << " arguments";
            const std::string try_line = std::string("Try '") + p.name + " --help'.\n";
            EXPECT_EQ(r.err.rfind(std::string(p.name) + ": ", 0), 0u) << r.err;
            EXPECT_GE(r.err.size(), try_line.size());
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), try_line.size())), try_line)
                << r.err;
            EXPECT_EQ(r.status, 2);
        } else {
            EXPECT_EQ(r.out, p.usage_line()) << args.size() - 1 << " arguments";
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1);
        }
    }
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(fs::file_size(image), small_image().size());
}

INSTANTIATE_TEST_SUITE_P(Programs, UsageFaults, testing::ValuesIn(td_test::programs()), param_name);

class SourceFaults : public testing::TestWithParam<program_info> {
  protected:
    // The program run on `source` (the image of the case is @S, its folder
    // @D), with a target in the folder for a program that writes one, which
    // must not come to exist; it must print the I/O line of `source`, with
    // `reason`: the system's, which the programs with options give.
    static td_test::program_case unreadable(const std::string &source, const std::string &reason) {
        const program_info &p = GetParam();
        td_test::program_case c{
            .name = p.name, .program = p.path, .args = format_options(p), .image = small_image()};
        c.args.push_back(source);
        if (p.takes_target())
            c.args.push_back("@T");
        if (p.takes_options()) {
            c.err = td_test::cannot_open(source, reason);
            c.status = trouble_status(p);
        } else {
            c.out = td_test::cannot_open(source);
            c.status = 1;
        }
        c.target = td_test::no_target();
        c.target_name = "out.ima";
        return c;
    }
};

TEST_P(SourceFaults, PipeCannotBeMeasured) {
    if (GetParam().takes_options())
        GTEST_SKIP() << "read whole, up to --max-size (test_standard_streams.cpp)";
    auto c = unreadable("/dev/stdin", "");
    c.options.stdin_data = td_test::as_string(small_image());
    td_test::run_case(c);
}

TEST_P(SourceFaults, NamedPipeIsOpenedOnce) {
    // A named pipe whose writer leaves as soon as a reader has met it: the
    // program must find out what the source is from that one meeting. One
    // that opened the pipe again would wait for a writer for ever.
    if (GetParam().takes_options())
        GTEST_SKIP() << "read whole, up to --max-size (test_standard_streams.cpp)";
    temp_dir dir;
    const fs::path pipe = dir / "disk.td0";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&pipe] {
        const int fd = open(pipe.c_str(), O_WRONLY);
        if (fd >= 0)
            close(fd);
    });
    std::vector<std::string> args{GetParam().path, pipe.string()};
    if (GetParam().takes_target())
        args.push_back((dir / "out.ima").string());
    td_test::run_options options;
    options.env = {{"LD_PRELOAD", SHRINK_SOURCE_PATH},
                   {"SECTORTOOLS_TEST_SLOW_PIPE_CLOSE", "1"},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
    // A program left waiting ends by the alarm instead of holding the test.
    options.in_child = [] { alarm(15); };
    auto r = run(args, options);
    // Lets the writer go if the program never met it.
    const int meet = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    writer.join();
    if (meet >= 0)
        close(meet);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, td_test::cannot_open(pipe));
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir / "out.ima"));
}

TEST_P(SourceFaults, Directory) {
    td_test::run_case(unreadable("@D", "Is a directory"));
}

TEST_P(SourceFaults, MissingFile) {
    td_test::run_case(unreadable("@D/missing.td0", "No such file or directory"));
}

TEST_P(SourceFaults, UnreadableFile) {
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not stop root";
    auto c = unreadable("@S", "Permission denied");
    c.before_run = [](const fs::path &source) { fs::permissions(source, fs::perms::none); };
    td_test::run_case(c);
}

TEST_P(SourceFaults, FileOf2GiB) {
    temp_dir dir;
    {
        std::error_code ec;
        td_test::write_file(dir / "sparse", {});
        fs::resize_file(dir / "sparse", uint64_t{1} << 31, ec);
        fs::remove(dir / "sparse");
        if (ec)
            GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    }
    auto c = unreadable("@S", "File too large");
    c.before_run = [](const fs::path &source) { fs::resize_file(source, uint64_t{1} << 31); };
    td_test::run_case(c, dir);
}

TEST_P(SourceFaults, FileShrinksBetweenMeasuringAndReading) {
    auto c = unreadable("@S", "Input/output error");
    // Larger than a stream buffer, so that the read goes to the file, not to
    // what measuring the file already buffered.
    image_builder b;
    b.track(40, 0, 0);
    for (uint8_t s = 1; s <= 40; ++s)
        b.raw_sector(0, 0, s, 4);
    c.image = b.end().build();
    c.options.env = {{"LD_PRELOAD", SHRINK_SOURCE_PATH},
                     {"SECTORTOOLS_TEST_SHRINK_TO", "100"},
                     // The sanitizer runtime need not come first when a test
                     // library is preloaded.
                     {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
    temp_dir dir;
    td_test::run_case(c, dir);
    // The preloaded library did cut the file, so the read did fall short.
    EXPECT_EQ(fs::file_size(dir / c.image_name), 100u);
}

TEST_P(SourceFaults, OutOfMemoryWhileLoading) {
    if (const char *why = td_test::address_space_limit_unusable())
        GTEST_SKIP() << why;
    auto c = unreadable("@S", "");
    c.out = "";
    c.err = "error: out of memory\n";
    c.status = trouble_status(GetParam());
    // Sparse, 1 GiB.
    c.before_run = [](const fs::path &source) { fs::resize_file(source, uint64_t{1} << 30); };
    c.options.address_space_limit = uint64_t{256} << 20;
    td_test::run_case(c);
}

INSTANTIATE_TEST_SUITE_P(Programs, SourceFaults, testing::ValuesIn(td_test::programs()), param_name);

// Targets that cannot be created, for the programs that write one: the
// source is left as it was and the I/O line names the target.
class TargetFaults : public testing::TestWithParam<program_info> {
  protected:
    std::vector<std::string> arguments(const fs::path &source, const fs::path &target) {
        std::vector<std::string> args = format_options(GetParam());
        args.insert(args.begin(), GetParam().path);
        args.push_back(source);
        args.push_back(target);
        return args;
    }
    void expect_unwritable(const fs::path &target) {
        auto source = dir / "disk.td0";
        bytes image = small_image();
        td_test::write_file(source, image);
        auto r = run(arguments(source, target));
        if (GetParam().takes_options()) {
            // The reason depends on the fault.
            std::string line = td_test::cannot_open(target, "");
            line.pop_back();
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_GT(r.err.size(), line.size() + 1) << r.err;
        } else {
            EXPECT_EQ(r.out, td_test::cannot_open(target));
            EXPECT_EQ(r.err, "");
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(td_test::read_file(source), std::string(image.begin(), image.end()));
    }
    temp_dir dir;
};

TEST_P(TargetFaults, FullDevice) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const program_info &p = GetParam();
    // Raw, pattern and run-length sectors each meet the full device, each
    // filling its sector exactly (sectorexport warns of any other length).
    const bytes images[] = {
        small_image(),
        image_builder().track(1, 0, 0).sector(0, 0, 1, 2, 0, 1, {0, 1, 1, 2}).end().build(),
        image_builder().track(1, 0, 0).sector(0, 0, 1, 2, 0, 2, {1, 200, 1, 2, 1, 56, 1, 2}).end().build(),
    };
    for (const auto &image : images) {
        td_test::program_case c{.name = p.name, .program = p.path, .args = format_options(p), .image = image};
        c.args.insert(c.args.end(), {"@S", "/dev/full"});
        if (p.takes_options())
            c.err = td_test::cannot_write("/dev/full", "No space left on device");
        else
            c.out = td_test::cannot_open("/dev/full");
        c.status = 1;
        td_test::run_case(c);
    }
}

TEST_P(TargetFaults, FolderDoesNotExist) {
    expect_unwritable(dir / "no such folder" / "out.ima");
}

TEST_P(TargetFaults, FolderOfAReadOnlyFileSystem) {
    // Nobody, root included, creates files in /proc.
    if (!fs::is_directory("/proc/self"))
        GTEST_SKIP() << "no /proc here";
    expect_unwritable("/proc/sectortools-test.out");
}

TEST_P(TargetFaults, ReadOnlyFolder) {
    if (geteuid() == 0)
        GTEST_SKIP() << "folder permissions do not stop root (see FolderOfAReadOnlyFileSystem)";
    fs::path folder = dir / "read-only";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    expect_unwritable(folder / "out.ima");
    fs::permissions(folder, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Programs, TargetFaults, testing::ValuesIn(programs_with_target()), param_name);

} // namespace
