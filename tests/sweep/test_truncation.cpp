// Every truncation of an image holding every record kind and encoding,
// walked by each program's logic in process. Each prefix lives in a heap
// block of exactly its length, so the sanitizer build reports any read
// past the end.
#include "image_builder.hpp"
#include "jobs/lint.h"
#include "jobs/list.h"
#include "jobs/verify.h"
#include "memory_sink.hpp"
#include "rich_image.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace {

using td_test::bytes;
using td_test::make_rich_image;
using td_test::rich_image;

// A prefix that cuts a record fails as an invalid image; none reads outside
// its buffer.
TEST(Truncation, EveryPrefixWalksSafely) {
    const rich_image rich = make_rich_image();
    const bytes &image = rich.image;
    std::FILE *null_out = std::fopen("/dev/null", "w");
    ASSERT_NE(null_out, nullptr);
    for (size_t len = 0; len <= image.size(); ++len) {
        std::unique_ptr<uint8_t[]> block(new uint8_t[len == 0 ? 1 : len]);
        std::memcpy(block.get(), image.data(), len);
        td_file file{block.get(), static_cast<uint32_t>(len)};

        td_test::memory_sink out;
        td_sink sink = out.sink();
        int unknown_enc = 0;
        td_status cat = td_convert_image(&file, &sink, nullptr, &unknown_enc);
        td_status lint = lint_image(file, null_out);
        td_status list = list_image(file, null_out);
        verify_result verify = verify_image(file, null_out, TD_WALK_DATA_ALWAYS);

        bool complete = rich.clean_ends.count(len) != 0;
        EXPECT_EQ(unknown_enc, 0) << len;
        EXPECT_EQ(cat, complete ? TD_OK : TD_ERR_INVALID) << len;
        EXPECT_EQ(lint, complete ? TD_OK : TD_ERR_INVALID) << len;
        EXPECT_EQ(list, complete ? TD_OK : TD_ERR_INVALID) << len;
        EXPECT_EQ(verify.status, complete ? TD_OK : TD_ERR_INVALID) << len;
    }
    std::fclose(null_out);
}

} // namespace
