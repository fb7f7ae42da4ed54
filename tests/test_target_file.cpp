// The target writer in process: which targets go through a temporary file,
// what a failure leaves, and the permissions of what it creates.
#include "run.hpp"
#include "target_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using td_test::read_file;
using td_test::temp_dir;

// A set makes the comparison independent of the order in which the folder is listed, and a
// temporary file left behind shows up as an extra name.
std::set<std::string> entries(const fs::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void write_text(const fs::path &path, const std::string &text) {
    td_test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// True means only that stdio took the bytes; they may still sit in its buffer, so a device error
// can first show at commit().
bool put(target_file &t, const std::string &text) {
    return std::fwrite(text.data(), 1, text.size(), t.stream()) == text.size();
}

TEST(TargetFile, ReplaceCompleteCommitsOnlyWhenComplete) {
    temp_dir dir;
    auto path = dir / "out.ima";
    write_text(path, "old");
    {
        // The inner scope makes the destructor run before the folder is looked at again.
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened);
        EXPECT_TRUE(t.through_temporary());
        ASSERT_TRUE(put(t, "new"));
        // The flush moves the bytes out of the stdio buffer, so the old contents read next show
        // that they went to another file and are not merely waiting in memory.
        std::fflush(t.stream());
        EXPECT_EQ(read_file(path), "old");
        // The second entry is the temporary file, which lives in the target's own folder.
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
    // The mask belongs to the whole process, so it is kept here and put back after the commit.
    // With 027 a mode of 0666 becomes 0640, the value checked below.
    mode_t old_mask = umask(027);
    auto path = dir / "new.ima";
    target_file t(target_policy::replace_complete);
    ASSERT_EQ(t.open(path.c_str(), nullptr), target_open::opened);
    ASSERT_TRUE(put(t, "x"));
    ASSERT_TRUE(t.commit());
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TargetFile, ReplaceCompleteRefusesTheSource) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    write_text(source, "image");
    // Both links have names that differ from the source path yet lead to the same file, so
    // comparing path strings would not catch them.
    fs::create_hard_link(source, dir / "hard.td0");
    fs::create_symlink("disk.td0", dir / "soft.td0");
    for (const char *name : {"disk.td0", "hard.td0", "soft.td0"}) {
        target_file t(target_policy::replace_complete);
        EXPECT_EQ(t.open((dir / name).c_str(), source.c_str()), target_open::names_source) << name;
        EXPECT_EQ(t.stream(), nullptr);
    }
    EXPECT_EQ(read_file(source), "image");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"disk.td0", "hard.td0", "soft.td0"}));
}

TEST(TargetFile, DevicesAreWrittenDirectly) {
    for (auto policy : {target_policy::keep_direct, target_policy::replace_complete}) {
        // Under either policy a device gets the bytes itself; renaming a temporary file onto
        // /dev/null would put a regular file in place of the device.
        target_file t(policy);
        ASSERT_EQ(t.open("/dev/null", nullptr), target_open::opened);
        EXPECT_FALSE(t.through_temporary());
        ASSERT_TRUE(put(t, "gone"));
        EXPECT_TRUE(t.commit());
    }
    if (fs::exists("/dev/full")) {
        target_file t(target_policy::replace_complete);
        ASSERT_EQ(t.open("/dev/full", nullptr), target_open::opened);
        // /dev/full fails writes for lack of space. One byte fits the stdio buffer, so put() can
        // still succeed and its result is not checked; the error has to surface in commit().
        put(t, "x");
        EXPECT_FALSE(t.commit());
    }
}

TEST(TargetFile, KeepDirectEmptiesADistinctTargetAtOnce) {
    temp_dir dir;
    auto path = dir / "out.ima";
    write_text(path, "old contents");
    target_file t(target_policy::keep_direct);
    // other.td0 is never created: a source that does not exist counts as distinct from the target.
    ASSERT_EQ(t.open(path.c_str(), (dir / "other.td0").c_str()), target_open::opened);
    EXPECT_FALSE(t.through_temporary());
    EXPECT_EQ(read_file(path), "");
    ASSERT_TRUE(put(t, "part"));
    t.abandon();
    // What was written stays after a failure.
    EXPECT_EQ(read_file(path), "part");
}

TEST(TargetFile, KeepDirectReplacesTheSourceThroughATemporaryFile) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    write_text(source, "image");
    {
        target_file t(target_policy::keep_direct);
        // Emptying the target at once would destroy the input here, so keep_direct turns to a
        // temporary file when target and source are the same.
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
        // errno is compared before any further call on t, which could change it.
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(t.stream(), nullptr);
        EXPECT_FALSE(t.commit());
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

} // namespace
