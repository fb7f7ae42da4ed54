#include "crc_sink.h"
#include "reference_crc.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Crc16, CheckValueAndContinuation) {
    const char *check = "123456789";
    auto bytes = reinterpret_cast<const uint8_t *>(check);
    EXPECT_EQ(td_crc16(bytes, 9, 0), 0x0FB3);
    EXPECT_EQ(td_crc16(bytes + 4, 5, td_crc16(bytes, 4, 0)), 0x0FB3);
    EXPECT_EQ(td_crc16(bytes, 0, 0x1234), 0x1234);
    EXPECT_EQ(td_test::reference_crc16(check), 0x0FB3);
}

TEST(Crc16, MatchesTheBitwiseDefinition) {
    uint8_t data[256];
    for (unsigned i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + 11);
    EXPECT_EQ(td_crc16(data, sizeof data, 0), td_test::reference_crc16(data, sizeof data));
}

// Every length and start value, so that the eight-byte groups and the
// bytes after them meet every register.
TEST(Crc16, EveryLengthAndStartAgainstTheDefinition) {
    uint8_t data[40];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i * 91 + 7);
    for (size_t len = 0; len <= sizeof data; ++len)
        for (uint16_t start : {uint16_t{0}, uint16_t{0x8001}, uint16_t{0xFFFF}, uint16_t{0x1234}})
            EXPECT_EQ(td_crc16(data, len, start), td_test::reference_crc16(data, len, start)) << len << " " << start;
}

// The CRC of a repeated unit, by squaring, against the CRC of the copies one
// after another.
TEST(Crc16, RepeatedUnitEqualsTheCopiesInTurn) {
    const uint8_t units[][7] = {{0xE5}, {'a', 'b'}, {0, 0}, {0xFF, 0x00, 0x5A, 1, 2, 3, 4}};
    const size_t lens[] = {1, 2, 2, 7};
    const size_t counts[] = {0, 1, 2, 31, 32, 33, 255, 256, 1000, 65535, 65537};
    for (size_t u = 0; u < 4; ++u) {
        for (size_t count : counts) {
            for (uint16_t start : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
                uint16_t one_by_one = start;
                for (size_t i = 0; i < count; ++i)
                    one_by_one = td_crc16(units[u], lens[u], one_by_one);
                EXPECT_EQ(crc16_repeated(units[u], lens[u], count, start), one_by_one)
                    << "unit " << u << ", count " << count << ", start " << start;
            }
        }
    }
}

TEST(Crc16, RepeatedUnitOfAGibibyte) {
    // 2^29 copies of "ab": the 1 GiB content of a pattern sector of size
    // code 23, whose CRC 28974 was computed once bit by bit.
    const uint8_t ab[] = {'a', 'b'};
    EXPECT_EQ(crc16_repeated(ab, 2, size_t{1} << 29, 0), 28974);
}
