// The buffered stream sink of sectorcat: whatever the unit, count and
// buffer size, the bytes reaching the stream are the repeated units.
#include "file_sink.h"
#include "run.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string expected_bytes(const std::vector<std::pair<std::string, size_t>> &puts) {
    std::string out;
    for (const auto &[unit, count] : puts)
        for (size_t i = 0; i < count; ++i)
            out += unit;
    return out;
}

TEST(FileSink, RepeatsAcrossBufferBoundaries) {
    const std::vector<std::pair<std::string, size_t>> puts = {
        {"ab", 1},    {"xyz", 100}, {"0123456789", 7}, {"q", 1}, {std::string(40, 'L'), 1},
        {"ab", 4000}, {"cdefg", 3}, {std::string(510, 'u'), 3}};
    for (size_t capacity : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096}}) {
        td_test::temp_dir dir;
        auto path = dir / "out";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::vector<uint8_t> buffer(capacity);
        file_sink sink(f, buffer.data(), capacity);
        for (const auto &[unit, count] : puts)
            ASSERT_TRUE(sink.put(reinterpret_cast<const uint8_t *>(unit.data()), unit.size(), count));
        ASSERT_TRUE(sink.flush());
        ASSERT_EQ(std::fclose(f), 0);
        EXPECT_EQ(td_test::read_file(path), expected_bytes(puts)) << "capacity " << capacity;
    }
}

// Runs of 2- and 4-byte units that fit the buffer are laid 8 bytes at a
// time; every remainder of a run (0, 2, 4 or 6 bytes past a whole word)
// must come out, at any offset in the buffer.
TEST(FileSink, ShortRunsOfEveryLength) {
    std::vector<std::pair<std::string, size_t>> puts;
    for (size_t count = 1; count <= 9; ++count) {
        puts.push_back({"ab", count});
        puts.push_back({"wxyz", count});
        puts.push_back({"q", 1}); // shifts the next run off word alignment
    }
    puts.push_back({"cd", 300});
    puts.push_back({"1234", 300});
    for (size_t capacity : {size_t{5}, size_t{64}, size_t{1} << 20}) {
        td_test::temp_dir dir;
        auto path = dir / "out";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::setvbuf(f, nullptr, _IONBF, 0);
        std::vector<uint8_t> buffer(capacity);
        file_sink sink(f, buffer.data(), capacity);
        for (const auto &[unit, count] : puts)
            ASSERT_TRUE(sink.put(reinterpret_cast<const uint8_t *>(unit.data()), unit.size(), count));
        ASSERT_TRUE(sink.flush());
        ASSERT_EQ(std::fclose(f), 0);
        EXPECT_EQ(td_test::read_file(path), expected_bytes(puts)) << "capacity " << capacity;
    }
}

TEST(FileSink, FullDeviceFails) {
    std::FILE *f = std::fopen("/dev/full", "wb");
    if (f == nullptr)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(f, nullptr, _IONBF, 0);
    uint8_t buffer[16];
    file_sink sink(f, buffer, sizeof buffer);
    const uint8_t unit[2] = {1, 2};
    EXPECT_FALSE(sink.put(unit, 2, 100)); // overflows the buffer, so it writes
    std::fclose(f);
}

} // namespace
