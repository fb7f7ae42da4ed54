// The collection run as a careless or hostile user meets it: a report
// value that names a source, an image or a target; links to FIFOs; an
// unreadable folder; signals and a file-size limit in the middle of a
// run; names with newlines, escapes and bytes that are not UTF-8; two
// sources with one name; every spelling of the options. Each case shows
// the run doing the sound thing, and leaving no temporary file.
#include "image_builder.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::temp_dir;

const std::string sectorexport = SECTOREXPORT_PATH;

bytes small_disk(uint8_t fill) {
    return image_builder()
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 0, fill)
        .raw_sector(0, 0, 2, 0, static_cast<uint8_t>(fill + 1))
        .end()
        .build();
}

// 640 KiB of raw target from a few kilobytes: ten tracks of sixteen 4 KiB
// pattern sectors.
bytes large_disk(uint8_t fill) {
    image_builder b;
    for (uint8_t c = 0; c < 10; ++c) {
        b.track(16, c, 0);
        for (uint8_t s = 1; s <= 16; ++s)
            b.sector(c, 0, s, 5, 0, 1, {1, 0, fill, s});
    }
    return b.end().build();
}

std::string masked(const std::string &out) {
    return std::regex_replace(out, std::regex("time: [0-9.]+ s\n"), "time: T s\n");
}

// The temporary files below `folder`.
std::vector<std::string> temporaries_below(const fs::path &folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename().string().find(".tmp") != std::string::npos)
            found.push_back(it->path().string());
    return found;
}

struct collection {
    temp_dir dir;
    fs::path operator/(const std::string &name) const { return dir / name; }
    void image(const std::string &name, const bytes &data) const {
        fs::create_directories((dir / name).parent_path());
        td_test::write_file(dir / name, data);
    }
    td_test::run_result run(std::vector<std::string> args, td_test::run_options o = {}) const {
        args.insert(args.begin(), sectorexport);
        std::string where = dir.path().string();
        auto before = o.in_child;
        o.in_child = [where, before] {
            if (chdir(where.c_str()) != 0)
                std::_Exit(99);
            if (before)
                before();
        };
        return td_test::run(args, o);
    }
};

// The report is a target like the images': never a source, never a target
// of the run, never an image, with --force neither; refused before any work.
TEST(CollectionHostile, TheReportIsCheckedAgainstSourcesTargetsAndImages) {
    collection c;
    c.image("disks/a.td0", small_disk(0x10));
    c.image("disks/b.td0", small_disk(0x20));
    c.image("other.td0", small_disk(0x30));
    c.image("out/a.img", bytes(256, 7));
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--force", "--report=disks/a.td0", "-o", "out", "disks"},
         "`disks/a.td0' is a source of the run; the report is not written there"},
        {{"--report=other.td0", "-o", "out", "other.td0", "disks"},
         "`other.td0' is a source of the run; the report is not written there"},
        // `--report disks/*.td0`: the file name forgotten.
        {{"--force", "--report", "other.td0", "-o", "out", "disks/b.td0"},
         "`other.td0' holds a TeleDisk image; a report never replaces one"},
        {{"--report=out/a.img", "-o", "out", "disks"},
         "`out/a.img' is the target of `disks/a.td0'; the report is not written there"},
        {{"--report=out/./b.img", "-o", "out", "disks"},
         "`out/./b.img' is the target of `disks/b.td0'; the report is not written there"},
    };
    for (const auto &k : cases) {
        auto r = c.run(k.args);
        EXPECT_EQ(r.status, 1) << k.line;
        EXPECT_EQ(r.out, "") << k.line;
        EXPECT_EQ(r.err, "error: " + k.line + "\n");
        EXPECT_EQ(td_test::read_file(c / "disks/a.td0"), td_test::as_string(small_disk(0x10)));
        EXPECT_EQ(td_test::read_file(c / "other.td0"), td_test::as_string(small_disk(0x30)));
        EXPECT_EQ(td_test::read_file(c / "out/a.img"), std::string(256, '\7'));
        EXPECT_FALSE(fs::exists(c / "out/b.img")) << k.line;
    }
}

// A symlink named *.td0 to a FIFO (and a FIFO itself) is skipped and named,
// for any number of jobs: the run neither blocks nor goes silent.
TEST(CollectionHostile, LinksToFifosAreSkippedNotOpened) {
    collection c;
    c.image("disks/a.td0", small_disk(0x10));
    ASSERT_EQ(mkfifo((c / "pipe").c_str(), 0600), 0);
    fs::create_symlink("../pipe", c / "disks/link.td0");
    ASSERT_EQ(mkfifo((c / "disks/fifo.td0").c_str(), 0600), 0);
    fs::create_symlink("a.td0", c / "disks/to-a.td0");
    for (const char *jobs : {"1", "4"}) {
        td_test::run_options bounded;
        bounded.in_child = [] { alarm(20); }; // a hang ends by SIGALRM
        auto r = c.run({"-j", jobs, "-o", "out", "disks"}, bounded);
        EXPECT_EQ(r.signal, 0) << jobs;
        EXPECT_EQ(r.status, 0) << jobs << r.out << r.err;
        EXPECT_EQ(r.err,
                  "warning: `disks/fifo.td0' skipped: a FIFO, not a regular file\n"
                  "warning: `disks/link.td0' skipped: a symbolic link to a FIFO, not a regular file\n");
        EXPECT_EQ(masked(r.out), "disks/a.td0: exact\n"
                                 "disks/to-a.td0: exact\n"
                                 "2 images: 2 exact, 0 lossy, 0 damaged, 0 failed, 0 duplicates skipped\n"
                                 "identical: disks/a.td0 disks/to-a.td0\n"
                                 "588 bytes read, 512 bytes written\n"
                                 "time: T s\n");
    }
}

// Run as an ordinary user: an unreadable folder is named with its own
// path, and every readable image of the tree is still exported, in the
// sorted order.
TEST(CollectionHostile, AnUnreadableFolderIsNamedAndTheRestSearched) {
    collection c;
    uint8_t fill = 0x10;
    for (const char *name : {"tree/a/1.td0", "tree/b/locked/x.td0", "tree/b/2.td0", "tree/c/3.td0",
                             "tree/c/deep/4.td0", "tree/z.td0"})
        c.image(name, small_disk(fill += 0x10));
    fs::create_directories(c / "out");
    std::vector<std::string> args = {sectorexport, "-o", "out", "tree"};
    td_test::run_options o;
    std::string where = c.dir.path().string();
    if (geteuid() == 0) {
        // As nobody, who may read all but the locked folder.
        for (const auto &e : fs::recursive_directory_iterator(c.dir.path()))
            fs::permissions(e.path(), fs::perms::all, fs::perm_options::add);
        fs::permissions(c.dir.path(), fs::perms::all, fs::perm_options::add);
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        if (!fs::exists(args[0]))
            GTEST_SKIP() << "setpriv is needed to run as an ordinary user";
    }
    fs::permissions(c / "tree/b/locked", fs::perms::none);
    o.in_child = [where] {
        if (chdir(where.c_str()) != 0)
            std::_Exit(99);
    };
    auto r = td_test::run(args, o);
    fs::permissions(c / "tree/b/locked", fs::perms::owner_all);
    EXPECT_EQ(r.err, "error: cannot search `tree/b/locked' (Permission denied)\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked(r.out), "tree/a/1.td0: exact\n"
                             "tree/b/2.td0: exact\n"
                             "tree/c/3.td0: exact\n"
                             "tree/c/deep/4.td0: exact\n"
                             "tree/z.td0: exact\n"
                             "5 images: 5 exact, 0 lossy, 0 damaged, 0 failed, 0 duplicates skipped\n"
                             "1470 bytes read, 1280 bytes written\n"
                             "time: T s\n");
    for (const char *target : {"out/a/1.img", "out/b/2.img", "out/c/3.img", "out/c/deep/4.img", "out/z.img"})
        EXPECT_TRUE(fs::exists(c / target)) << target;
}

// Starts the run, sends `sig` after `delay`, and waits for it.
int interrupted_run(const collection &c, const std::vector<std::string> &args, int sig,
                    std::chrono::microseconds delay, const fs::path &out_file) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(c.dir.path().c_str()) != 0)
            std::_Exit(99);
        int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        signal(sig, SIG_DFL);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(sectorexport.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::_Exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// SIGINT, SIGTERM and SIGHUP at any moment of a run of six jobs: no
// temporary file is left, and what was printed is whole lines. A FIFO
// named last keeps every run going until the signal comes.
TEST(CollectionHostile, SignalsLeaveNoTemporaryFile) {
    collection c;
    for (int i = 0; i < 60; ++i)
        c.image("disks/d" + std::to_string(100 + i) + ".td0", large_disk(static_cast<uint8_t>(i)));
    ASSERT_EQ(mkfifo((c / "slow.td0").c_str(), 0600), 0);
    int ended_by_signal = 0;
    int round = 0;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (int delay_ms : {5, 15, 30, 60, 100, 150}) {
            fs::remove_all(c / "out");
            int status = interrupted_run(c, {"-j", "6", "-o", "out", "disks", "slow.td0"}, sig,
                                         std::chrono::milliseconds(delay_ms), c / "verdicts.txt");
            SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
            if (WIFSIGNALED(status)) {
                EXPECT_EQ(WTERMSIG(status), sig);
                ++ended_by_signal;
            }
            EXPECT_EQ(temporaries_below(c / "out"), std::vector<std::string>{});
            std::string printed = td_test::read_file(c / "verdicts.txt");
            EXPECT_TRUE(printed.empty() || printed.back() == '\n') << printed;
            ++round;
        }
    }
    EXPECT_EQ(ended_by_signal, round) << "every run is interrupted";
}

// A run killed outright keeps the verdict lines of the images it finished
// (they are written as each image is), and the next run into the folder
// names the temporary file it left.
TEST(CollectionHostile, AKilledRunKeepsItsLinesAndItsLeftoversAreNamed) {
    collection c;
    c.image("a.td0", small_disk(0x10));
    ASSERT_EQ(mkfifo((c / "slow.td0").c_str(), 0600), 0);
    int status = interrupted_run(c, {"-j", "1", "-o", "out", "a.td0", "slow.td0"}, SIGKILL,
                                 std::chrono::milliseconds(1500), c / "verdicts.txt");
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(td_test::read_file(c / "verdicts.txt"), "a.td0: exact\n");

    td_test::write_file(c / "out/.a.img.tmpQ1w2E3", bytes(3, 0));
    auto r = c.run({"-o", "out", "a.td0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: `out/.a.img.tmpQ1w2E3' is the temporary file of an interrupted run (or of one "
                     "still going); not removed\n");
    EXPECT_TRUE(fs::exists(c / "out/.a.img.tmpQ1w2E3"));
}

// Past a file-size limit (ulimit -f, SIGXFSZ at its default) an image
// fails as on a full disk, and the run goes on with the others.
TEST(CollectionHostile, AFileSizeLimitFailsOneImageNotTheRun) {
    collection c;
    c.image("disks/a.td0", small_disk(0x10));
    c.image("disks/b.td0", large_disk(1));
    c.image("disks/c.td0", small_disk(0x30));
    td_test::run_options limited;
    limited.in_child = [] {
        rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_DFL);
    };
    auto r = c.run({"-j", "2", "--report=r.jsonl", "-o", "out", "disks"}, limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("disks/a.td0: exact\n"
                         "disks/b.td0: failed: cannot write `out/b.img' (File too large)\n"
                         "disks/c.td0: exact\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::exists(c / "r.jsonl"));
    EXPECT_FALSE(fs::exists(c / "out/b.img"));
    EXPECT_EQ(temporaries_below(c.dir.path()), std::vector<std::string>{});
}

// Names with a newline, an escape sequence and a byte that is not UTF-8:
// each verdict line stays one line and quotes the name as ls does; the
// report keeps every byte beside a readable form; the targets keep the
// names' bytes.
TEST(CollectionHostile, NamesAreQuotedInLinesAndKeptWholeInTheReport) {
    collection c;
    c.image("disks/new\nline.td0", small_disk(0x10));
    c.image("disks/esc\033[31m.td0", small_disk(0x20));
    c.image("disks/bad\xff.td0", small_disk(0x30));
    c.image("disks/it's.td0", small_disk(0x40));
    auto r = c.run({"--report=r.jsonl", "-o", "out", "disks"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(masked(r.out), "'disks/bad'$'\\377''.td0': exact\n"
                             "'disks/esc'$'\\033''[31m.td0': exact\n"
                             "disks/it's.td0: exact\n"
                             "'disks/new'$'\\n''line.td0': exact\n"
                             "4 images: 4 exact, 0 lossy, 0 damaged, 0 failed, 0 duplicates skipped\n"
                             "1176 bytes read, 1024 bytes written\n"
                             "time: T s\n");
    const std::string report = td_test::read_file(c / "r.jsonl");
    // disks/bad\xff.td0 and out/bad\xff.img.
    EXPECT_NE(
        report.find(
            "\"source\":\"disks/bad\xef\xbf\xbd.td0\",\"source_bytes\":\"6469736b732f626164ff2e746430\""),
        std::string::npos)
        << report;
    EXPECT_NE(
        report.find("\"target\":\"out/bad\xef\xbf\xbd.img\",\"target_bytes\":\"6f75742f626164ff2e696d67\""),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("\"source\":\"disks/new\\nline.td0\","), std::string::npos);
    EXPECT_TRUE(fs::exists(c / "out/bad\xff.img"));
    EXPECT_TRUE(fs::exists(c / "out/new\nline.img"));
    // The quoted form, given back to a shell, names the file.
    auto shell = td_test::run(
        {"/bin/bash", "-c", "cd " + c.dir.path().string() + " && cat 'disks/new'$'\\n''line.td0' | wc -c"});
    EXPECT_EQ(shell.out, "294\n");
}

// Several sources keep their files below a folder of each source's name;
// names that differ only in case (or sources of one name) get ~2.
TEST(CollectionHostile, SeveralSourcesAndNamesOfOneSpellingAllGetTargets) {
    collection c;
    c.image("a/DISK1.TD0", small_disk(0x10));
    c.image("b/DISK1.TD0", small_disk(0x20));
    c.image("x/disks/d.td0", small_disk(0x30));
    c.image("y/disks/d.td0", small_disk(0x40));
    c.image("one/disk.TD0", small_disk(0x50));
    c.image("one/disk.td0", small_disk(0x60));
    auto r = c.run({"-q", "--report=r.jsonl", "-o", "out", "a", "b/", "x/disks", "y/disks"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto &[target, fill] :
         std::vector<std::pair<std::string, uint8_t>>{{"out/a/DISK1.img", 0x10},
                                                      {"out/b/DISK1.img", 0x20},
                                                      {"out/disks/d.img", 0x30},
                                                      {"out/disks~2/d.img", 0x40}}) {
        EXPECT_EQ(td_test::read_file(c / target).substr(0, 1), std::string(1, static_cast<char>(fill)))
            << target;
    }
    const std::string report = td_test::read_file(c / "r.jsonl");
    EXPECT_NE(report.find("\"source\":\"y/disks/d.td0\",\"size\":294,\"verdict\":\"exact\",\"reason\":\"\","
                          "\"target\":\"out/disks~2/d.img\""),
              std::string::npos)
        << report;
    auto one = c.run({"-o", "out1", "one"});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(td_test::read_file(c / "out1/disk.img").substr(0, 1), "\x50");
    EXPECT_EQ(td_test::read_file(c / "out1/disk~2.img").substr(0, 1), "\x60");
}

// Every spelling getopt_long takes, a list of sources on standard input
// (lines, or NUL-separated with -0), and 2G in every suffix.
TEST(CollectionHostile, OptionsAsGetoptReadsThem) {
    collection c;
    c.image("disks/a.td0", small_disk(0x10));
    c.image("disks/sub/b.td0", small_disk(0x20));
    const std::vector<std::vector<std::string>> spellings = {
        {"-qo", "out", "disks"},
        {"-q", "--out", "out", "disks"},
        {"-q", "--output-d=out", "disks"},
        {"-qoout", "disks"},
        {"disks", "-q", "-o", "out"},
        {"-q", "--max-size=2G", "-o", "out", "disks"},
        {"-q", "--max-size=2048M", "-o", "out", "disks"},
    };
    for (const auto &args : spellings) {
        fs::remove_all(c / "out");
        auto r = c.run(args);
        EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << r.err;
        EXPECT_TRUE(fs::exists(c / "out/sub/b.img")) << args[0] << " " << args[1];
    }
    td_test::run_options lines;
    lines.stdin_data = "disks/a.td0\ndisks/sub\n";
    auto listed = c.run({"-o", "listed", "-"}, lines);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("disks/a.td0: exact\ndisks/sub/b.td0: exact\n2 images:"), std::string::npos)
        << listed.out;
    EXPECT_TRUE(fs::exists(c / "listed/a.img"));
    EXPECT_TRUE(fs::exists(c / "listed/sub/b.img"));
    td_test::run_options nul;
    nul.stdin_data = std::string("disks/sub/b.td0\0disks/a.td0\0", 28);
    auto zero = c.run({"-0", "-o", "zero", "-"}, nul);
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_NE(zero.out.find("disks/sub/b.td0: exact\ndisks/a.td0: exact\n2 images:"), std::string::npos)
        << zero.out;
}

} // namespace

namespace {

// --skip-duplicates writes each disk once: the first copy whose target is
// written. When the first copy's target is refused, the next copy is
// written, and the later ones are its duplicates; the same for any -j.
TEST(CollectionHostile, SkipDuplicatesWritesTheNextCopyWhenTheFirstFails) {
    collection c;
    c.image("src/a/1.td0", small_disk(0x10));
    c.image("src/b/2.td0", small_disk(0x10));
    c.image("src/c/3.td0", small_disk(0x10));
    c.image("src/d/4.td0", small_disk(0x20));
    std::string first_out;
    for (const char *jobs : {"1", "2", "8"}) {
        fs::remove_all(c / "out");
        c.image("out/a/1.img", small_disk(0x70)); // holds an image: refused
        auto r = c.run({"-j", jobs, "--skip-duplicates", "-o", "out", "src"});
        SCOPED_TRACE(jobs);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            masked(r.out),
            "src/a/1.td0: failed: `out/a/1.img' holds a TeleDisk image; not replaced (--force replaces it)\n"
            "src/b/2.td0: exact\n"
            "src/c/3.td0: duplicate of src/b/2.td0\n"
            "src/d/4.td0: exact\n"
            "4 images: 2 exact, 0 lossy, 0 damaged, 1 failed, 1 duplicates skipped\n"
            "identical: src/a/1.td0 src/b/2.td0 src/c/3.td0\n"
            "1176 bytes read, 512 bytes written\n"
            "time: T s\n");
        EXPECT_EQ(td_test::read_file(c / "out/b/2.img").size(), 256u);
        EXPECT_FALSE(fs::exists(c / "out/c/3.img"));
        EXPECT_EQ(temporaries_below(c / "out"), std::vector<std::string>{});
    }
}

// The first line where `a` and `b` part, for a failure's message.
std::string first_difference(const std::string &a, const std::string &b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    size_t start = a.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return ": `" + a.substr(start, a.find('\n', at) - start) + "' against `" +
           b.substr(start, b.find('\n', at) - start) + "'";
}

// Many images, a third of them copies, some first copies refused, others
// of the images large: the verdict lines and the report are byte for byte
// the same for every -j, with and without --skip-duplicates, and every
// disk is written once.
TEST(CollectionHostile, VerdictsAndReportTheSameForEveryJobCount) {
    if (td_test::wrapped())
        GTEST_SKIP() << "thousands of runs of the program under the wrapper take too long";
    collection c;
    const int count = 10000;
    for (int i = 0; i < count; ++i) {
        // Every third image a copy of an earlier one; every 50th a large disk.
        int disk = i % 3 == 2 ? i / 7 : i;
        std::string name = "src/f" + std::to_string(i / 100) + "/i" + std::to_string(10000 + i) + ".td0";
        c.image(name, disk % 50 == 0 ? large_disk(static_cast<uint8_t>(disk))
                                     : small_disk(static_cast<uint8_t>(disk)));
    }
    for (bool skip : {false, true}) {
        std::string reference, reference_report;
        for (const char *jobs :
             skip ? std::vector<const char *>{"1", "3", "12", "80"} : std::vector<const char *>{"1", "12"}) {
            fs::remove_all(c / "out");
            // Some first copies fail: their targets hold an image.
            for (int i = 0; i < count; i += 97)
                c.image("out/f" + std::to_string(i / 100) + "/i" + std::to_string(10000 + i) + ".img",
                        small_disk(0x70));
            std::vector<std::string> args = {"-j", jobs, "--report=r.jsonl", "-o", "out", "src"};
            if (skip)
                args.insert(args.begin(), "--skip-duplicates");
            auto r = c.run(args);
            SCOPED_TRACE(std::string(skip ? "--skip-duplicates " : "") + "-j " + jobs);
            EXPECT_EQ(r.status, 1);
            std::string out = masked(r.out);
            std::string rep = td_test::read_file(c / "r.jsonl");
            if (reference.empty()) {
                reference = out;
                reference_report = rep;
                EXPECT_NE(out.find("10000 images: "), std::string::npos);
            } else {
                EXPECT_TRUE(out == reference)
                    << "the verdict lines differ" << first_difference(out, reference);
                EXPECT_TRUE(rep == reference_report) << "the report differs";
            }
            EXPECT_EQ(temporaries_below(c / "out"), std::vector<std::string>{});
        }
    }
}

// The files below `folder` with their bytes, by path below it.
std::map<std::string, std::string> files_below(const fs::path &folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            found[it->path().lexically_relative(folder).string()] = td_test::read_file(it->path());
    return found;
}

// A disk of 80 tracks of 18 sectors whose load takes a while: its copies
// behind it are read before it is loaded.
bytes slow_disk() {
    image_builder b;
    for (uint8_t c = 0; c < 80; ++c) {
        b.track(18, c, 0);
        for (uint8_t s = 1; s <= 18; ++s) {
            bytes data(512);
            for (size_t k = 0; k < data.size(); ++k)
                data[k] = static_cast<uint8_t>(k * 7 + c * 3 + s);
            b.sector(c, 0, s, 2, 0, 0, data);
        }
    }
    return b.end().build();
}

// With --skip-duplicates a byte-identical copy of an earlier image is not
// loaded but takes the facts of that image's load. Everything the run
// shows is what loading every copy shows: the verdict lines (with
// --verbose, the note on the bytes behind the image's end names the copy),
// the summary, the report, the targets and the exit status, at -j 1 and
// -j 8. A damaged image's copy keeps its own verdict; the copy of an image
// whose target cannot be written (or is past the size limit) is exported in
// full; copies that differ
// in their bytes are loaded as before.
TEST(CollectionHostile, ByteIdenticalCopiesShowWhatLoadingThemShows) {
    const bytes a = small_disk(0x10), b = small_disk(0x20);
    bytes commented = image_builder()
                          .comment("another dump")
                          .track(2, 0, 0)
                          .raw_sector(0, 0, 1, 0, 0x10)
                          .raw_sector(0, 0, 2, 0, 0x11)
                          .end()
                          .build();
    bytes damaged = large_disk(0x30);
    damaged.resize(damaged.size() / 2);
    bytes trailing = small_disk(0x40);
    trailing.insert(trailing.end(), {0x12, 0x34, 0x56});
    const bytes slow = slow_disk();
    const bytes big = large_disk(0x50);
    struct image {
        std::string name;
        const bytes &data;
    };
    std::vector<image> twin_first = {{"src/a.td0", slow}};
    for (int k = 1; k <= 24; ++k)
        twin_first.push_back({"src/c" + std::to_string(k / 10) + "/" + std::to_string(k) + ".td0", slow});
    twin_first.push_back({"src/z.td0", a});
    const struct {
        const char *what;
        std::vector<image> images;
        std::vector<std::string> refused; // targets that hold an image
        std::vector<std::string> args;
        size_t by_bytes; // copies decided by their bytes with one job
        std::string line;
    } cases[] = {
        {"byte-identical copies",
         {{"src/a/1.td0", a}, {"src/a/2.td0", b}, {"src/b/3.td0", a}, {"src/c/4.td0", a}, {"src/c/5.td0", b}},
         {},
         {},
         3,
         "src/c/4.td0: duplicate of src/a/1.td0\n"},
        {"copies with another comment",
         {{"src/1.td0", a}, {"src/2.td0", commented}, {"src/3.td0", commented}},
         {},
         {},
         1,
         "src/2.td0: duplicate of src/1.td0\nsrc/3.td0: duplicate of src/1.td0\n"},
        {"a damaged original and its copies",
         {{"src/1.td0", damaged}, {"src/2.td0", damaged}, {"src/3.td0", a}, {"src/4.td0", damaged}},
         {},
         {},
         0,
         "src/2.td0: damaged: not exported"},
        {"a damaged original salvaged and its copies",
         {{"src/1.td0", damaged}, {"src/2.td0", damaged}, {"src/3.td0", damaged}},
         {},
         {"--salvage"},
         2,
         "src/3.td0: duplicate of src/1.td0\n"},
        {"an original that cannot be written",
         {{"src/1.td0", a}, {"src/2.td0", a}, {"src/3.td0", a}, {"src/4.td0", b}},
         {"out/1.img"},
         {},
         2,
         "src/2.td0: exact\nsrc/3.td0: duplicate of src/2.td0\n"},
        {"bytes behind the end",
         {{"src/1.td0", trailing}, {"src/2.td0", trailing}},
         {},
         {},
         1,
         "src/2.td0: duplicate of src/1.td0\n  note: src/2.td0: "},
        {"copies read before their image is loaded",
         twin_first,
         {},
         {},
         24,
         "src/c2/24.td0: duplicate of src/a.td0\n"},
        {"a Gotek stick",
         {{"src/1.td0", b}, {"src/2.td0", a}, {"src/3.td0", b}},
         {},
         {"--format=gotek"},
         1,
         "src/3.td0: duplicate of src/1.td0\n"},
        {"an original past the size limit",
         {{"src/1.td0", big}, {"src/2.td0", big}, {"src/3.td0", a}, {"src/4.td0", big}},
         {},
         {"--max-size=64K"},
         2,
         "src/4.td0: failed: "},
        {"an ImageDisk target",
         {{"src/1.td0", a}, {"src/2.td0", a}},
         {"out/1.imd"},
         {"--format=imd"},
         1,
         "src/2.td0: exact\n"},
    };
    for (const auto &k : cases) {
        collection c;
        for (const image &i : k.images)
            c.image(i.name, i.data);
        for (const char *jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(k.what) + ", -j " + jobs);
            struct shown {
                int status;
                std::string out, err, report;
                std::map<std::string, std::string> targets;
            };
            auto run = [&](const char *copies) {
                fs::remove_all(c / "out");
                for (const std::string &t : k.refused)
                    c.image(t, small_disk(0x70));
                std::vector<std::string> args = {"-j", jobs,  "-v", "--skip-duplicates", "--report=r.jsonl",
                                                 "-o", "out", "src"};
                args.insert(args.begin(), k.args.begin(), k.args.end());
                td_test::run_options o;
                o.env = {{"SECTORTOOLS_TEST_COPIES", copies}};
                auto r = c.run(args, o);
                return shown{r.status, masked(r.out), r.err, td_test::read_file(c / "r.jsonl"),
                             files_below(c / "out")};
            };
            const shown full = run("load");
            const shown fast = run("count");
            const std::string counted = "copies decided by their bytes: ";
            const size_t at = fast.err.rfind(counted);
            ASSERT_NE(at, std::string::npos) << fast.err;
            if (std::string(jobs) == "1") {
                EXPECT_EQ(fast.err.substr(at), counted + std::to_string(k.by_bytes) + "\n");
            }
            EXPECT_EQ(fast.status, full.status);
            EXPECT_EQ(fast.out, full.out);
            EXPECT_EQ(fast.err.substr(0, at), full.err);
            EXPECT_EQ(fast.report, full.report);
            EXPECT_TRUE(fast.targets == full.targets) << "the targets differ";
            EXPECT_NE(fast.out.find(k.line), std::string::npos) << fast.out;
            EXPECT_EQ(temporaries_below(c / "out"), std::vector<std::string>{});
        }
    }
}

} // namespace
