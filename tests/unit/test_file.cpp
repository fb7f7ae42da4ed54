// Loading, releasing, status messages, the 16-bit reader and the version.
#include "run.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// C linkage makes the linker look for the unmangled name, which a C++ definition without it would
// not provide.
extern "C" int teledisk_c_header_check(void);

namespace {

using td_test::temp_dir;

TEST(CHeader, CompilesAndLinksAsC) {
    EXPECT_EQ(teledisk_c_header_check(), 1);
}

// The header's version is the project's, and so is the linked library's.
TEST(Version, IsTheProjectVersion) {
    EXPECT_STREQ(TD_VERSION_STRING, TELEDISK_VERSION);
    EXPECT_EQ(std::to_string(TD_VERSION_MAJOR) + "." + std::to_string(TD_VERSION_MINOR) + "." +
                  std::to_string(TD_VERSION_RELEASE),
              TELEDISK_VERSION);
    // Minor and release get two decimal digits each, so 1.2.3 would be 10203.
    EXPECT_EQ(TD_VERSION_NUMBER, TD_VERSION_MAJOR * 10000 + TD_VERSION_MINOR * 100 + TD_VERSION_RELEASE);
    // The braces reject a narrowing conversion, so a negative version number would not compile.
    EXPECT_EQ(td_version(), unsigned{TD_VERSION_NUMBER});
    EXPECT_STREQ(td_version_string(), TD_VERSION_STRING);
}

// The numbers are written out to pin the value of each status. 5 is the first one past the table,
// and the negative ones must not be used as an index.
TEST(ErrorString, TableAndFallback) {
    EXPECT_STREQ(td_error_string(0), "ok");
    EXPECT_STREQ(td_error_string(1), "I/O error");
    EXPECT_STREQ(td_error_string(2), "invalid TeleDisk image");
    EXPECT_STREQ(td_error_string(3), "out of memory");
    EXPECT_STREQ(td_error_string(4), "larger than the size limit");
    for (int other : {5, 255, -1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(td_error_string(other), "unknown error") << other;
}

// The bytes 1, 2 read as 1 + 2 * 256 = 513. The alignment makes bytes + 1 an odd address for
// certain, where the bytes 2, 1 give 258.
TEST(ReadLe16, LowByteFirstAtAnyAlignment) {
    alignas(4) uint8_t bytes[] = {1, 2, 1, 2, 0xFF, 0xFF};
    EXPECT_EQ(td_read_le16(bytes), 513);
    EXPECT_EQ(td_read_le16(bytes + 1), 0x0102);
    EXPECT_EQ(td_read_le16(bytes + 2), 513);
    EXPECT_EQ(td_read_le16(bytes + 4), 0xFFFF);
}

TEST(FileLoad, ReadsTheWholeFile) {
    temp_dir dir;
    // 70000 is more than 65535, so a size kept in 16 bits would show.
    std::vector<uint8_t> content(70000);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i * 7);
    td_test::write_file(dir / "image.td0", content);

    td_file file{reinterpret_cast<uint8_t *>(&content), 99}; // garbage is overwritten
    ASSERT_EQ(td_file_load((dir / "image.td0").c_str(), &file), TD_OK);
    ASSERT_EQ(file.size, content.size());
    EXPECT_TRUE(std::equal(content.begin(), content.end(), file.data));
    td_file_free(&file);
    EXPECT_EQ(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    td_file_free(&file); // a second time does nothing
    EXPECT_EQ(file.data, nullptr);
}

TEST(FileLoad, ZeroLengthFileHasABlock) {
    temp_dir dir;
    td_test::write_file(dir / "empty", {});
    td_file file{};
    ASSERT_EQ(td_file_load((dir / "empty").c_str(), &file), TD_OK);
    // The block is what tells an empty file that loaded from a failed load, which leaves a null
    // pointer.
    EXPECT_NE(file.data, nullptr);
    EXPECT_EQ(file.size, 0u);
    td_file_free(&file);
}

TEST(FileLoad, FailuresLeaveAnEmptyRecord) {
    temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    for (std::string path : {(dir / "missing").string(), (dir / "folder").string()}) {
        uint8_t dummy = 0;
        // Starting from a non-null pointer and a size of 1 proves that the failed load clears
        // both. The pointer is to a local variable, so the load must not free what it finds there.
        td_file file{&dummy, 1};
        EXPECT_EQ(td_file_load(path.c_str(), &file), TD_ERR_IO) << path;
        EXPECT_EQ(file.data, nullptr);
        EXPECT_EQ(file.size, 0u);
    }
}

// 1 << 31 is one more than the largest signed 32-bit value.
TEST(FileLoad, FileOf2GiBCannotBeMeasured) {
    temp_dir dir;
    auto path = dir / "huge.td0";
    { std::ofstream out(path, std::ios::binary); }
    // With an error code the resize reports failure instead of throwing, so a file system that
    // refuses the size skips the test.
    std::error_code ec;
    std::filesystem::resize_file(path, uint64_t{1} << 31, ec); // sparse: no disk space used
    if (ec)
        GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
    td_file file{};
    EXPECT_EQ(td_file_load(path.c_str(), &file), TD_ERR_IO);
    EXPECT_EQ(file.data, nullptr);
}

TEST(FileLoad, PipeCannotBeMeasured) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string path = "/dev/fd/" + std::to_string(fds[0]);
    // Two bytes fit the pipe's buffer, so the write does not block, and there is data to read: the
    // error has to come from measuring a stream that cannot seek, not from an empty one.
    ASSERT_EQ(write(fds[1], "TD", 2), 2);
    td_file file{};
    EXPECT_EQ(td_file_load(path.c_str(), &file), TD_ERR_IO);
    EXPECT_EQ(file.data, nullptr);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
