// The target writer in process: which targets go through a temporary file,
// what a failure leaves, and the permissions of what it creates.
#include "image_builder.hpp"
#include "jobs/target_file.h"
#include "packed_image.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::read_file;
using td_test::temp_dir;

// A set compares equal whatever order the folder is read in, and a temporary file left behind
// shows up as one name too many.
std::set<std::string> entries(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void write_text(const fs::path &path, const std::string &text) {
    td_test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// True means only that stdio accepted every byte. A short text may still sit in the stream's
// buffer, so an error of the device can surface as late as the commit.
bool put(target_file &t, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), t.stream()) == text.size();
}

TEST(TargetFile, ReplaceCompleteCommitsOnlyWhenComplete) {
    temp_dir dir;
    auto path = dir / "out.ima";
    write_text(path, "old");
    {
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened);
        EXPECT_TRUE(t.through_temporary());
        ASSERT_TRUE(put(t, "new"));
        // Without the flush the three bytes could still be in the stdio buffer, and finding "old"
        // below would prove little. Flushed, they are in a file, and that file is not the target.
        std::fflush(t.stream());
        EXPECT_EQ(read_file(path), "old");
        // The second name is the temporary file, so it is made in the target's own folder.
        EXPECT_EQ(entries(dir.path()).size(), 2u);
        // Destroyed without a commit: abandoned.
    }
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.ima"});

    target_file t(target_policy::replace_complete);
    ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened);
    ASSERT_TRUE(put(t, "new"));
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.ima"});
}

TEST(TargetFile, ReplaceCompleteCreatesWithTheUmask) {
    temp_dir dir;
    mode_t old_mask = umask(027);
    auto path = dir / "new.ima";
    target_file t(target_policy::replace_complete);
    ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened);
    ASSERT_TRUE(put(t, "x"));
    ASSERT_TRUE(t.commit());
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // New files start from 0666; clearing the bits of 027 leaves 0640. A temporary file created
    // private as 0600 and put in place unchanged would fail here. The 0777 drops the file type
    // bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TargetFile, ReplaceCompleteRefusesTheSource) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    write_text(source, "image");
    // A hard link is a second name of the same file and the symbolic link leads to it, so
    // comparing path strings would miss both; the check has to identify the file itself.
    fs::create_hard_link(source, dir / "hard.td0");
    fs::create_symlink("disk.td0", dir / "soft.td0");
    for (const char *name : {"disk.td0", "hard.td0", "soft.td0"}) {
        target_file t(target_policy::replace_complete);
        EXPECT_EQ(t.open((dir / name).c_str(), source.c_str()), target_open::names_source) << name;
        EXPECT_EQ(t.stream(), nullptr);
    }
    EXPECT_EQ(read_file(source), "image");
    // Three names and no fourth: a refused open leaves no temporary file.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"disk.td0", "hard.td0", "soft.td0"}));
}

TEST(TargetFile, DevicesAreWrittenDirectly) {
    for (auto policy : {target_policy::keep_direct, target_policy::replace_complete}) {
        target_file t(policy);
        ASSERT_EQ(t.open("/dev/null", nullptr), target_open::opened);
        EXPECT_FALSE(t.through_temporary());
        ASSERT_TRUE(put(t, "gone"));
        EXPECT_TRUE(t.commit());
    }
    if (fs::exists("/dev/full")) {
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open("/dev/full", nullptr), target_open::opened);
        // The result is not checked because one byte normally just enters the buffer. The device
        // reports that it is full when the buffer is written out, which is why the commit has to
        // return false.
        put(t, "x");
        EXPECT_FALSE(t.commit());
    }
}

TEST(TargetFile, KeepDirectEmptiesADistinctTargetAtOnce) {
    temp_dir dir;
    auto path = dir / "out.ima";
    write_text(path, "old contents");
    target_file t(target_policy::keep_direct);
    // The source named here does not exist. Opening must still work, with the target treated as a
    // distinct file.
    ASSERT_EQ(t.open(path.c_str(), (dir / "other.td0").c_str()), target_open::opened);
    EXPECT_FALSE(t.through_temporary());
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(put(t, "part"));
    // The four bytes may not have left the stdio buffer yet. As the read below finds them,
    // abandoning a direct target has to write them out, not drop them.
    t.abandon();
    // What was written stays after a failure.
    EXPECT_EQ(read_file(path), "part");
}

TEST(TargetFile, KeepDirectReplacesTheSourceThroughATemporaryFile) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    write_text(source, "image");
    {
        // Source and target are one file here. Opened directly it would be emptied before its data
        // had been read, so even keep_direct has to take the temporary file.
        target_file t(target_policy::keep_direct);
        ASSERT_EQ(t.open(source.c_str(), source.c_str()), target_open::opened);
        EXPECT_TRUE(t.through_temporary());
        ASSERT_TRUE(put(t, "partial"));
        t.abandon();
    }
    EXPECT_EQ(read_file(source), "image");
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"disk.td0"});
    target_file t(target_policy::keep_direct);
    ASSERT_EQ(t.open(source.c_str(), source.c_str()), target_open::opened);
    ASSERT_TRUE(put(t, "raw"));
    ASSERT_TRUE(t.commit());
    EXPECT_EQ(read_file(source), "raw");
}

TEST(TargetFile, FailedOpenCreatesNothing) {
    temp_dir dir;
    for (auto policy : {target_policy::keep_direct, target_policy::replace_complete}) {
        target_file t(policy);
        EXPECT_EQ(t.open((dir / "missing" / "out.ima").c_str(), nullptr), target_open::failed);
        // errno belongs to the result of a failed open: any cleaning up inside open must leave
        // ENOENT standing.
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(t.stream(), nullptr);
        // With no stream to finish, commit returns false, so a caller that skips the check of open
        // still learns that nothing was written.
        EXPECT_FALSE(t.commit());
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

// The first bytes of images and of files that only look like them.
struct header_case {
    const char *name;
    td_test::bytes contents;
    // The answer holds_teledisk_image should give; it also decides whether an open without force
    // is refused.
    bool image;
};

// The bytes are taken by value, so the shared header stays as it was. The position is not checked:
// it must lie inside the bytes.
td_test::bytes with_byte(td_test::bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

// This has to stay above header_cases. Objects at this level are initialized in the order they are
// defined, and the table copies and indexes this header while it is being built.
const td_test::bytes normal_header = td_test::image_builder().build();

// The header with another signature and the CRC that matches it.
td_test::bytes signed_header(uint8_t first, uint8_t second) {
    td_test::bytes b = td_test::packed_header(normal_header);
    b[0] = first;
    b[1] = second;
    // The CRC runs from byte 0, so it is computed after the signature has been changed. It is
    // stored low byte first: 0x1234 would put 0x34 at 10 and 0x12 at 11. With the CRC correct, the
    // signature is the only thing left to reject.
    uint16_t crc = td_crc16(b.data(), TD_IMG_HDR_CRC_COVERED, 0);
    b[10] = static_cast<uint8_t>(crc & 0xFF);
    b[11] = static_cast<uint8_t>(crc >> 8);
    return b;
}

// Each CRC byte is spoiled in a case of its own, so a comparison of just one of them would be
// caught. Eleven bytes stop one short of the CRC's high byte at index 11, so the header cannot be
// checked in full.
const header_case header_cases[] = {
    {"normal", normal_header, true},
    {"advanced", td_test::packed_header(normal_header), true},
    {"normal_with_sectors", td_test::image_builder().track(1, 0, 0).raw_sector(0, 0, 1).end().build(), true},
    {"crc_low_byte_wrong", with_byte(normal_header, 10, static_cast<uint8_t>(normal_header[10] ^ 1)), false},
    {"crc_high_byte_wrong", with_byte(normal_header, 11, static_cast<uint8_t>(normal_header[11] ^ 1)), false},
    {"mixed_case_signature", signed_header('T', 'd'), false},
    {"other_signature", signed_header('I', 'M'), false},
    {"eleven_bytes", td_test::bytes(normal_header.begin(), normal_header.begin() + 11), false},
    {"empty", {}, false},
};

TEST(TargetFile, ATargetHoldingAnImageIsRefusedUnlessForced) {
    for (const header_case &c : header_cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        auto path = dir / "old.td0";
        td_test::write_file(path, c.contents);
        EXPECT_EQ(holds_teledisk_image(path.c_str()), c.image);
        for (auto policy : {target_policy::keep_direct, target_policy::replace_complete}) {
            target_file t(policy);
            if (c.image) {
                // The source given is another path, so the refusal can come only from what the
                // target holds.
                EXPECT_EQ(t.open(path.c_str(), (dir / "disk.td0").c_str()), target_open::holds_image);
                EXPECT_EQ(t.stream(), nullptr);
                EXPECT_TRUE(read_file(path) == td_test::as_string(c.contents));
            } else {
                // A successful keep_direct open empties the file, so the old contents can be
                // compared only in the refused branch above.
                EXPECT_EQ(t.open(path.c_str(), (dir / "disk.td0").c_str()), target_open::opened);
            }
        }
        target_file forced(target_policy::replace_complete);
        // The third argument lifts the refusal of a target holding an image. The next test shows
        // that it does not lift the one for the source.
        ASSERT_EQ(forced.open(path.c_str(), nullptr, true), target_open::opened);
        ASSERT_TRUE(put(forced, "raw"));
        ASSERT_TRUE(forced.commit());
        EXPECT_EQ(read_file(path), "raw");
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"old.td0"});
    }
}

TEST(TargetFile, TheSourceComesBeforeTheImageTest) {
    // The source is an image; as the target it is the source, not "another image".
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, normal_header);
    target_file in_place(target_policy::keep_direct);
    ASSERT_EQ(in_place.open(source.c_str(), source.c_str()), target_open::opened);
    EXPECT_TRUE(in_place.through_temporary());
    in_place.abandon();
    target_file refused(target_policy::replace_complete);
    // Force is set and the file does hold an image, yet the answer is names_source: being the
    // source is decided first, and force has no say in it.
    EXPECT_EQ(refused.open(source.c_str(), source.c_str(), true), target_open::names_source);
    EXPECT_TRUE(read_file(source) == td_test::as_string(normal_header));
}

TEST(TargetFile, SpecialFoldersAreNoExceptions) {
    // A regular file under /dev/shm goes through a temporary file; the
    // source named through /proc is still the source.
    temp_dir dir;
    auto source = dir / "disk.td0";
    write_text(source, "image");
    target_file via_proc(target_policy::replace_complete);
    // /proc/self/root leads to the root folder of the process, so the longer name reaches the same
    // file. Joining the strings needs a source path that begins with a slash.
    std::string proc_name = "/proc/self/root" + source.string();
    EXPECT_EQ(via_proc.open(proc_name.c_str(), source.c_str()), target_open::names_source);
    EXPECT_EQ(read_file(source), "image");

    // mkdtemp writes the final name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char shm[] = "/dev/shm/td_test_target_XXXXXX";
    if (mkdtemp(shm) == nullptr)
        GTEST_SKIP() << "no folder can be made under /dev/shm";
    fs::path folder = shm;
    write_text(folder / "out.img", "old");
    {
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open((folder / "out.img").c_str(), source.c_str()), target_open::opened);
        EXPECT_TRUE(t.through_temporary());
        ASSERT_TRUE(put(t, "new"));
        t.abandon();
    }
    EXPECT_EQ(read_file(folder / "out.img"), "old");
    EXPECT_EQ(entries(folder), std::set<std::string>{"out.img"});
    // This folder lies outside the temp_dir, whose cleanup does not reach it, so it is removed by
    // hand.
    fs::remove_all(folder);
}

TEST(TargetFile, DescriptorNamesAreWrittenDirectly) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    temp_dir dir;
    // The name stands for the pipe's open write end. Putting a finished file in its place would
    // leave the reader of the pipe with nothing, so the bytes have to go straight through, also
    // when a symbolic link leads there.
    std::string name = "/dev/fd/" + std::to_string(fds[1]);
    fs::create_symlink(name, dir / "link");
    for (const std::string &path : {name, (dir / "link").string()}) {
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened) << path;
        EXPECT_FALSE(t.through_temporary()) << path;
        ASSERT_TRUE(put(t, "ab"));
        // Two bytes fit in the pipe's own buffer, so the commit does not wait for a reader and one
        // thread can serve both ends.
        ASSERT_TRUE(t.commit());
        char got[2] = {};
        ASSERT_EQ(read(fds[0], got, 2), 2);
        EXPECT_EQ(std::string(got, 2), "ab");
    }
    close(fds[0]);
    close(fds[1]);
    // A FIFO is written directly and never read to see what it holds.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits until someone opens it for writing, which nobody
    // does here. A change that breaks this rule may therefore show as a hanging test, not as a
    // failed expectation.
    EXPECT_FALSE(holds_teledisk_image((dir / "fifo").c_str()));
    EXPECT_FALSE(holds_teledisk_image("/dev/null"));
}

// Runs open_standard_output in a child whose standard output is `path`,
// opened with `flags`; returns what it gave, as a number, or -1.
int standard_output_in_child(const fs::path &path, int flags, const char *source) {
    // The child swaps its own descriptor 1, so the test program's standard output is untouched.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0 || dup2(fd, 1) < 0)
            _exit(100);
        target_file t(target_policy::replace_complete);
        target_open opened = t.open_standard_output(source);
        // _exit does not flush stdio, so "out" reaches the file only if the commit has written it.
        // 101 marks a failed write and 100 a failed setup, to tell them from the numbers of
        // target_open.
        if (opened == target_open::opened && (std::fputs("out", t.stream()) < 0 || !t.commit()))
            _exit(101);
        _exit(static_cast<int>(opened));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TargetFile, StandardOutputIsCheckedLikeAPath) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, normal_header);
    auto other = dir / "other.td0";
    td_test::write_file(other, normal_header);
    // Appended to the source, or to another image: refused, untouched.
    EXPECT_EQ(standard_output_in_child(source, O_WRONLY | O_APPEND, source.c_str()),
              static_cast<int>(target_open::names_source));
    // Opened for appending, the file keeps its image until the check can see it. With O_TRUNC it
    // would already be empty and would pass as any other file.
    EXPECT_EQ(standard_output_in_child(other, O_WRONLY | O_APPEND, source.c_str()),
              static_cast<int>(target_open::holds_image));
    EXPECT_TRUE(read_file(source) == td_test::as_string(normal_header));
    EXPECT_TRUE(read_file(other) == td_test::as_string(normal_header));
    // Any other file takes the output, and stays open for the program.
    auto out = dir / "out.img";
    EXPECT_EQ(standard_output_in_child(out, O_WRONLY | O_CREAT | O_TRUNC, source.c_str()),
              static_cast<int>(target_open::opened));
    EXPECT_EQ(read_file(out), "out");
}

TEST(TargetFile, WriteTargetKeepsWhatAFailedRunWroteOnlyWhereThePolicySays) {
    temp_dir dir;
    // Smaller than the ten bytes of the complete run below, so that output cannot fit in the
    // buffer in one go.
    uint8_t buffer[4];
    auto fail_after_some = [](const td_sink &out) {
        const uint8_t part[] = {'p', 'a', 'r', 't'};
        // The last two arguments of put are the length of the unit and how often it is repeated: 1
        // and 1 give "p", 3 and 1 give "art". Further down, 2 and 5 turn "ab" into ten bytes.
        out.put(out.ctx, part, 1, 1);
        out.put(out.ctx, part + 1, 3, 1);
        return TD_ERR_INVALID;
    };
    write_text(dir / "keep.ima", "old");
    // The path built in this expression lives until the call has returned, which is long enough
    // for the pointer. A request kept for several calls needs a named path, as in the test of
    // incomplete output.
    target_result kept = write_target({(dir / "keep.ima").c_str(), nullptr, target_policy::keep_direct},
                                      buffer, sizeof buffer, fail_after_some);
    EXPECT_EQ(kept.status, TD_ERR_INVALID);
    // A writer that failed is not a refusal: here the target was opened and written, and the
    // writer's own status comes back.
    EXPECT_FALSE(kept.refused);
    EXPECT_EQ(read_file(dir / "keep.ima"), "part");

    write_text(dir / "whole.img", "old");
    target_result whole =
        write_target({(dir / "whole.img").c_str(), nullptr, target_policy::replace_complete}, buffer,
                     sizeof buffer, fail_after_some);
    EXPECT_EQ(whole.status, TD_ERR_INVALID);
    EXPECT_EQ(read_file(dir / "whole.img"), "old");

    target_result done = write_target({(dir / "whole.img").c_str(), nullptr, target_policy::replace_complete},
                                      buffer, sizeof buffer, [](const td_sink &out) {
                                          const uint8_t unit[] = {'a', 'b'};
                                          return out.put(out.ctx, unit, 2, 5) != 0 ? TD_OK : TD_ERR_IO;
                                      });
    EXPECT_EQ(done.status, TD_OK);
    EXPECT_EQ(read_file(dir / "whole.img"), "ababababab");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"keep.ima", "whole.img"}));

    if (fs::exists("/dev/full")) {
        // The failure may show in a put or only when the last bytes are flushed. In both cases
        // TD_ERR_IO has to come back, even if the writer itself ended with TD_OK.
        target_result full = write_target({"/dev/full", nullptr, target_policy::replace_complete}, buffer,
                                          sizeof buffer, [](const td_sink &out) {
                                              const uint8_t unit[] = {'x'};
                                              return out.put(out.ctx, unit, 1, 100) != 0 ? TD_OK : TD_ERR_IO;
                                          });
        EXPECT_EQ(full.status, TD_ERR_IO);
    }
}

TEST(TargetFile, RefusalLines) {
    char text[256] = {};
    std::FILE *out = fmemopen(text, sizeof text, "w");
    ASSERT_NE(out, nullptr);
    // The hint about --force is asked for here too but must not appear in the line, since force
    // does not let the source be replaced.
    report_refused_target(out, target_open::names_source, "a.td0", true);
    report_refused_target(out, target_open::holds_image, "b.td0", true);
    report_refused_target(out, target_open::holds_image, "c.td0", false);
    // Closing flushes the stream into the array, so the comparison has to come after it.
    std::fclose(out);
    EXPECT_STREQ(text, "error: `a.td0' is the source image\n"
                       "error: `b.td0' holds a TeleDisk image; not replaced (--force replaces it)\n"
                       "error: `c.td0' holds a TeleDisk image; not replaced\n");
}

// ---- The lines of a program with options ------------------------------

// What a run of write_target in a child printed on standard error, and its
// result as the child's exit status (status * 4 + refused * 2 + kept_source).
struct child_run {
    // Stays -1 when the child did not end by itself, for instance when a signal stopped it; no
    // encoded result is negative.
    int exit = -1;
    std::string err;
};

// Runs `body` (returning a target_result) in a child whose standard error
// goes to `err_path` and, when `out_fd` is not -1, whose standard output is
// `out_fd`.
template <typename Body> child_run in_child(const fs::path &err_path, Body body, int out_fd = -1) {
    // The child inherits a copy of whatever the parent has buffered and flushes its streams before
    // it ends. Pending test output would then be printed a second time, or land in the files being
    // compared.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0 || (out_fd >= 0 && dup2(out_fd, STDOUT_FILENO) < 0))
            _exit(100);
        target_result r = body();
        // _exit skips the usual flushing, so the lines would be lost without these two calls.
        std::fflush(stdout);
        std::fflush(stderr);
        // The two flags fill the low bits and the status starts at bit 2. An exit status keeps
        // eight bits, so the status has to stay below 64 to come through whole.
        _exit(static_cast<int>(r.status) * 4 + (r.refused ? 2 : 0) + (r.kept_source ? 1 : 0));
    }
    int status = 0;
    // Waiting comes before reading the file, so the child's lines are complete by then.
    waitpid(pid, &status, 0);
    child_run run;
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = read_file(err_path);
    return run;
}

constexpr int io_failure = TD_ERR_IO * 4, nomem_failure = TD_ERR_NOMEM * 4, refused = 2, kept_source = 1;

target_request with_lines(const char *path, const char *source,
                          target_policy policy = target_policy::replace_complete) {
    // The stream is passed on as it is: in_child has already put its file under the descriptor of
    // stderr, so the lines end up there.
    target_request request{path, source, policy, false, true, stderr};
    request.binary = true;
    request.reports_failures = true;
    return request;
}

TEST(TargetFile, WriteTargetPrintsTheFailureLinesOfAProgramWithOptions) {
    temp_dir dir;
    const fs::path err = dir / "err.txt", target = dir / "out.img", missing = dir / "no" / "out.img";
    write_text(target, "old");
    // Makes a writer that puts out ten bytes and then ends with the given status, so the failing
    // cases fail after output has begun. The status is captured by copy because the inner function
    // outlives this call.
    auto writes = [](td_status status) {
        return [status](const td_sink &out) {
            const uint8_t unit[] = {'x'};
            return out.put(out.ctx, unit, 1, 10) != 0 ? status : TD_ERR_IO;
        };
    };
    struct line_case {
        const char *name;
        fs::path path;
        td_status writer;
        int exit;
        std::string err;
    };
    const std::vector<line_case> cases = {
        {"cannot_be_created", missing, TD_OK, io_failure,
         "error: couldn't open file `" + missing.string() + "': No such file or directory\n"},
        {"out_of_memory", target, TD_ERR_NOMEM, nomem_failure, "error: out of memory\n"},
        // The writer printed the limit line.
        {"past_the_limit", target, TD_ERR_TOO_LARGE, TD_ERR_TOO_LARGE * 4, ""},
        {"full_device", "/dev/full", TD_OK, io_failure,
         "error: couldn't write file `/dev/full': No space left on device\n"},
    };
    uint8_t buffer[4];
    for (const line_case &c : cases) {
        if (c.path == "/dev/full" && !fs::exists("/dev/full"))
            continue;
        // Each run empties err.txt first, so the text compared is that of this case alone.
        child_run r = in_child(err, [&] {
            return write_target(with_lines(c.path.c_str(), nullptr), buffer, sizeof buffer, writes(c.writer));
        });
        EXPECT_EQ(r.exit, c.exit) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(read_file(target), "old") << c.name;
    }
    EXPECT_FALSE(fs::exists(missing));
    // The children end with _exit, which runs no exit handlers or destructors of the test's
    // objects. Temporary files of failed runs must therefore be gone by the time write_target
    // returns.
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"err.txt", "out.img"}));
    // Without reports_failures the caller reports: no line.
    child_run quiet = in_child(err, [&] {
        return write_target({missing.c_str(), nullptr, target_policy::replace_complete}, buffer,
                            sizeof buffer, writes(TD_OK));
    });
    EXPECT_EQ(quiet.exit, io_failure);
    EXPECT_EQ(quiet.err, "");
}

TEST(TargetFile, BinaryTargetIsNotWrittenToATerminal) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program. The other end can be opened only after grantpt and unlockpt.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    temp_dir dir;
    uint8_t buffer[4];
    auto text = [](const td_sink &out) {
        const uint8_t line[] = {'o', 'k', '\n'};
        return out.put(out.ctx, line, sizeof line, 1) != 0 ? TD_OK : TD_ERR_IO;
    };
    child_run binary = in_child(
        dir / "err.txt",
        [&] { return write_target(with_lines(nullptr, nullptr), buffer, sizeof buffer, text); }, terminal);
    // Without a path the output goes to standard output. The value 2 means that refused is set
    // while the status is 0, so a refusal is told by its flag and not by an error status.
    EXPECT_EQ(binary.exit, refused);
    EXPECT_EQ(binary.err, "error: standard output is a terminal; a disk image is not written there\n");
    // A picture is text: it goes to the terminal.
    child_run picture = in_child(
        dir / "err.txt",
        [&] {
            target_request request = with_lines(nullptr, nullptr);
            request.binary = false;
            return write_target(request, buffer, sizeof buffer, text);
        },
        terminal);
    EXPECT_EQ(picture.exit, 0);
    EXPECT_EQ(picture.err, "");
    char shown[16] = {};
    // One byte less than the array is read, so the text stays terminated. A terminal usually turns
    // the newline into carriage return and newline, hence only the first two characters are
    // compared.
    EXPECT_GT(read(master, shown, sizeof shown - 1), 0);
    EXPECT_EQ(std::string(shown).substr(0, 2), "ok");
    close(terminal);
    close(master);
}

TEST(TargetFile, IncompleteOutputLeavesTheSourceAsItWas) {
    temp_dir dir;
    const fs::path source = dir / "disk.td0", other = dir / "other.td0";
    td_test::write_file(source, td_test::image_builder().track(1, 0, 0).raw_sector(0, 0, 1).end().build());
    const std::string original = read_file(source);
    uint8_t buffer[4];
    bool called = false;
    auto partial = [&](const td_sink &out) {
        called = true;
        const uint8_t unit[] = {'p'};
        return out.put(out.ctx, unit, 1, 3) != 0 ? TD_OK : TD_ERR_IO;
    };
    target_request request{source.c_str(), source.c_str(), target_policy::keep_direct};
    // Tells write_target beforehand that the output will lack something. Written over the source,
    // it would destroy the only full data, so that combination ends without calling the writer and
    // reports kept_source.
    request.incomplete = true;
    target_result same = write_target(request, buffer, sizeof buffer, partial);
    EXPECT_EQ(same.status, TD_OK);
    EXPECT_TRUE(same.kept_source);
    EXPECT_FALSE(called);
    EXPECT_EQ(read_file(source), original);
    // A distinct target takes what there is.
    request.path = other.c_str();
    target_result distinct = write_target(request, buffer, sizeof buffer, partial);
    EXPECT_EQ(distinct.status, TD_OK);
    EXPECT_FALSE(distinct.kept_source);
    EXPECT_EQ(read_file(other), "ppp");
    // Replaced only when complete, through a temporary file: the writer's
    // TD_OK is what counts.
    const fs::path picture = dir / "map.svg";
    // Assigning from the braces replaces the whole request, so incomplete falls back to its
    // default and has to be set again.
    request = {picture.c_str(), source.c_str(), target_policy::replace_complete};
    request.incomplete = true;
    target_result replaced = write_target(request, buffer, sizeof buffer, partial);
    EXPECT_EQ(replaced.status, TD_OK);
    EXPECT_FALSE(replaced.kept_source);
    EXPECT_EQ(read_file(picture), "ppp");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"disk.td0", "map.svg", "other.td0"}));
}

// A collection run writes one target per job at once, from several threads:
// every temporary file is tracked (removed on a signal) and none is refused.
TEST(TargetFile, ManyTemporaryFilesOpenAtOnceFromThreads) {
    temp_dir dir;
    // Each thread holds its eight files open until its own loop is done, so up to 16 * 8 = 128
    // temporary files can exist together.
    constexpr int threads = 16, per_thread = 8;
    std::vector<std::thread> workers;
    std::atomic<int> opened{0};
    // The worker's number is captured by copy because it changes while threads are starting. The
    // rest is shared by reference, which holds because the threads are joined before those
    // variables go away.
    for (int w = 0; w < threads; ++w)
        workers.emplace_back([&, w] {
            std::vector<std::unique_ptr<target_file>> files;
            for (int i = 0; i < per_thread; ++i) {
                // Worker and index together make each name unique, so no two threads compete for
                // one target.
                auto path = dir / ("t" + std::to_string(w) + "_" + std::to_string(i) + ".img");
                files.push_back(std::make_unique<target_file>(target_policy::replace_complete));
                if (files.back()->open(path.c_str(), nullptr) == target_open::opened)
                    ++opened;
            }
            for (auto &f : files)
                if (f->stream() != nullptr)
                    f->commit();
        });
    for (auto &t : workers)
        t.join();
    EXPECT_EQ(opened.load(), threads * per_thread);
    // The counter above covers only the opens. The folder was empty at the start, so counting the
    // .img files shows whether the commits, whose results are not checked in the threads, put
    // their targets in place.
    size_t made = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        made += e.path().extension() == ".img" ? 1u : 0u;
    EXPECT_EQ(made, static_cast<size_t>(threads * per_thread));
}

} // namespace
