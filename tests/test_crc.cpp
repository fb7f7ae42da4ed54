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
