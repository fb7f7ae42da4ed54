// The conversion of an image into a sink: what every sector expands to, in
// image order, up to the end-of-image header; and where and why it stops.
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace {

using td_test::bytes;
using td_test::image_builder;

struct convert_case {
    const char *name;
    bytes image;
    td_status status;
    // Expected flag: 1 when an unknown encoding stopped the conversion, 0 otherwise. The encoding
    // number itself is found in the record.
    int unknown_enc;
    td_record_kind last_kind; // of the record it stopped at
    uint32_t last_offset;
    std::string output;
    // Stands last and has a default, so rows whose sink needs no limit leave it out.
    size_t sink_capacity = SIZE_MAX;
};

void PrintTo(const convert_case &c, std::ostream *os) {
    *os << c.name;
}

// Two 128-byte raw sectors on track 0: the track header at 12, the
// sectors' payloads at 25 and 162, the next record at 290.
image_builder two_sectors() {
    // The image header takes 12 bytes, the track header 4 and the two headers of a sector 9, so
    // the payloads start at 12 + 4 + 9 = 25 and 25 + 128 + 9 = 162, and the next record at 162 +
    // 128 = 290.
    image_builder b;
    b.track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x11).raw_sector(0, 0, 2, 0, 0x22);
    return b;
}
// Defined ahead of the table, whose rows copy it while they are initialized in order of
// definition.
const std::string two_sectors_output = std::string(128, '\x11') + std::string(128, '\x22');

// Rows that add a track and a sector after offset 290 stop at the payload at 290 + 4 + 9 = 303. A
// failure keeps what was already put: the sink of 200 bytes holds the first sector and 72 bytes of
// the second.
const convert_case convert_cases[] = {
    {"header_only", image_builder().build(), TD_OK, 0, TD_REC_DONE, 12, ""},
    {"stops_at_the_end_of_image_header", two_sectors().end().append({9, 9, 9}).build(), TD_OK, 0,
     TD_REC_END_HDR, 290, two_sectors_output},
    {"no_end_of_image_header", two_sectors().build(), TD_OK, 0, TD_REC_DONE, 290, two_sectors_output},
    {"every_encoding_in_image_order",
     image_builder()
         .comment("c")
         .track(3, 0, 0)
         .sector(0, 0, 2, 0, 0, 1, {0x40, 0, 'a', 'b'})
         .sector(0, 0, 1, 0, 0, 2, {0, 3, 'x', 'y', 'z', 1, 2, 'c', 'd'})
         .sector(0, 0, 1, 0, 0, 0, {5})
         .end()
         .build(),
     TD_OK, 0, TD_REC_END_HDR, 68,
     [] {
         // 0x40 repetitions of "ab" fill the 128 bytes of the first sector. The run-length payload
         // gives the literal "xyz" and "cd" twice, the raw one a single byte, and neither is
         // padded to the sector size.
         std::string s;
         for (int i = 0; i < 64; ++i)
             s += "ab";
         return s + "xyzcdcd\x05";
     }()},
    {"unknown_encoding_puts_nothing_of_its_sector",
     two_sectors().track(1, 1, 0).sector(1, 0, 1, 0, 0, 3, {1}).build(), TD_ERR_INVALID, 1, TD_REC_PAYLOAD,
     303, two_sectors_output},
    {"payload_that_does_not_expand",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 2, {0, 1, 'q', 7}).build(), TD_ERR_INVALID, 0,
     TD_REC_PAYLOAD, 25, "q"},
    {"record_that_does_not_parse", two_sectors().append({255}).build(), TD_ERR_INVALID, 0, TD_REC_TRACK_HDR,
     290, two_sectors_output},
    {"payload_past_the_end", two_sectors().track(1, 1, 0).sector_hdr(1, 0, 1, 0).data_hdr(9, 0).build(),
     TD_ERR_INVALID, 0, TD_REC_PAYLOAD, 303, two_sectors_output},
    {"sink_falls_short", two_sectors().end().build(), TD_ERR_IO, 0, TD_REC_PAYLOAD, 162,
     two_sectors_output.substr(0, 200), 200},
};

class Convert : public testing::TestWithParam<convert_case> {};

TEST_P(Convert, OutputAndWhereItStops) {
    const convert_case &c = GetParam();
    // The block is exactly as long as the image, so a read past the last byte leaves the
    // allocation, where a memory checker can notice it. An empty image still gets one byte, with a
    // length of 0 in `file`.
    std::unique_ptr<uint8_t[]> block(new uint8_t[c.image.empty() ? 1 : c.image.size()]);
    std::copy(c.image.begin(), c.image.end(), block.get());
    td_file file{block.get(), static_cast<uint32_t>(c.image.size())};
    td_test::memory_sink out;
    out.capacity = c.sink_capacity;
    td_sink sink = out.sink();
    td_record last{};
    // -1 is neither expected value, so a match shows that the conversion set the flag, on success
    // as well.
    int unknown_enc = -1;
    EXPECT_EQ(td_convert_image(&file, &sink, &last, &unknown_enc), c.status);
    EXPECT_EQ(unknown_enc, c.unknown_enc);
    EXPECT_EQ(last.kind, c.last_kind);
    EXPECT_EQ(last.offset, c.last_offset);
    // Compared for failing images too: the bytes put before the stop are part of the expected
    // result.
    EXPECT_EQ(std::string(out.data.begin(), out.data.end()), c.output);

    // `last` and `unknown_enc` are optional.
    td_test::memory_sink again;
    again.capacity = c.sink_capacity;
    td_sink again_sink = again.sink();
    EXPECT_EQ(td_convert_image(&file, &again_sink, nullptr, nullptr), c.status);
    EXPECT_EQ(again.data, out.data);
}

INSTANTIATE_TEST_SUITE_P(Images, Convert, testing::ValuesIn(convert_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(Convert, UnknownEncodingIsTold) {
    bytes image = image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 200, {1, 2}).build();
    td_file file{image.data(), static_cast<uint32_t>(image.size())};
    td_test::memory_sink out;
    td_sink sink = out.sink();
    td_record last{};
    int unknown_enc = 0;
    EXPECT_EQ(td_convert_image(&file, &sink, &last, &unknown_enc), TD_ERR_INVALID);
    EXPECT_EQ(unknown_enc, 1);
    EXPECT_EQ(last.data.enc, 200);
    // Counts calls, not bytes: even an empty write for the sector with the unknown encoding would
    // fail here.
    EXPECT_EQ(out.calls, 0u);
}

} // namespace
