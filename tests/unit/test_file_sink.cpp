// The buffered stream sink of sectorcat: whatever the unit, count and
// buffer size, the bytes reaching the stream are the repeated units.
#include "jobs/file_sink.h"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <ostream>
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

using puts_t = std::vector<std::pair<std::string, size_t>>;

struct sink_case {
    const char *name;
    puts_t puts;                    // units and their counts, in order
    std::vector<size_t> capacities; // of the sink's buffer, each tried
};

void PrintTo(const sink_case &c, std::ostream *os) {
    *os << c.name;
}

puts_t short_runs() {
    puts_t puts;
    for (size_t count = 1; count <= 9; ++count) {
        puts.push_back({"ab", count});
        puts.push_back({"wxyz", count});
        puts.push_back({"q", 1}); // shifts the next run off word alignment
    }
    puts.push_back({"cd", 300});
    puts.push_back({"1234", 300});
    return puts;
}

const sink_case sink_cases[] = {
    {"repeats_across_buffer_boundaries",
     {{"ab", 1},
      {"xyz", 100},
      {"0123456789", 7},
      {"q", 1},
      {std::string(40, 'L'), 1},
      {"ab", 4000},
      {"cdefg", 3},
      {std::string(510, 'u'), 3}},
     {1, 2, 3, 7, 64, 4096}},
    // Runs of 2- and 4-byte units that fit the buffer are laid 8 bytes at a
    // time; every remainder of a run (0, 2, 4 or 6 bytes past a whole word)
    // must come out, at any offset in the buffer.
    {"short_runs_of_every_length", short_runs(), {5, 64, size_t{1} << 20}},
};

class FileSinkPuts : public testing::TestWithParam<sink_case> {};

TEST_P(FileSinkPuts, ReachTheStreamAsTheRepeatedUnits) {
    const sink_case &c = GetParam();
    // Written as they fill, and behind from the first byte: a raw payload
    // larger than the buffer, which bypasses it, keeps its place.
    for (bool behind : {false, true})
        for (size_t capacity : c.capacities) {
            td_test::temp_dir dir;
            auto path = dir / "out";
            std::FILE *f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::setvbuf(f, nullptr, _IONBF, 0);
            std::vector<uint8_t> buffer(capacity);
            file_sink sink(f, buffer.data(), capacity);
            if (behind)
                sink.write_behind(0);
            for (const auto &[unit, count] : c.puts)
                ASSERT_TRUE(sink.put(reinterpret_cast<const uint8_t *>(unit.data()), unit.size(), count));
            ASSERT_TRUE(sink.flush());
            ASSERT_EQ(std::fclose(f), 0);
            EXPECT_EQ(td_test::read_file(path), expected_bytes(c.puts))
                << "capacity " << capacity << (behind ? ", written behind" : "");
        }
}

INSTANTIATE_TEST_SUITE_P(FileSink, FileSinkPuts, testing::ValuesIn(sink_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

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

// Written behind, the failed write is told by the next put that writes,
// and every later put, flush and settle fails with its reason; the sink
// then ends without writing again.
TEST(FileSink, WrittenBehindAFailedWriteIsToldAndNothingMoreIsWritten) {
    std::FILE *f = std::fopen("/dev/full", "wb");
    if (f == nullptr)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(f, nullptr, _IONBF, 0);
    uint8_t buffer[16];
    {
        file_sink sink(f, buffer, sizeof buffer);
        sink.write_behind(0);
        const uint8_t unit[2] = {1, 2};
        bool failed = false;
        for (int i = 0; i < 4 && !failed; ++i)
            failed = !sink.put(unit, 2, 8);
        EXPECT_TRUE(failed) << "no put told of the failed write";
        errno = 0;
        EXPECT_FALSE(sink.put(unit, 2, 20));
        EXPECT_EQ(errno, ENOSPC);
        errno = 0;
        EXPECT_FALSE(sink.flush());
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_FALSE(sink.settle());
        EXPECT_FALSE(file_sink::settle(sink.as_sink()));
    }
    std::fclose(f);
}

// A sink that writes as it fills has nothing under way: settle() holds.
TEST(FileSink, SettleOfASinkWrittenAsItFillsHolds) {
    std::FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    uint8_t buffer[4];
    file_sink sink(f, buffer, sizeof buffer);
    EXPECT_TRUE(sink.settle());
    const td_sink other{[](void *, const uint8_t *, size_t, size_t) { return 0; }, nullptr};
    EXPECT_TRUE(file_sink::settle(other));
    std::fclose(f);
}

} // namespace
