// The record parsers: decoding, and every bounds test at its edge. Each
// buffer is a heap block of exactly its size, so the sanitizer build
// catches any read past its end.
#include "teledisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A td_file over a heap copy of exactly `bytes`.
struct buffer {
    // An empty vector still gets a one-byte block, but the recorded size stays 0, so a parser is
    // handed a real pointer with no byte it may read.
    explicit buffer(const std::vector<uint8_t> &bytes)
        : block(new uint8_t[bytes.empty() ? 1 : bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), block.get());
        file = td_file{block.get(), static_cast<uint32_t>(bytes.size())};
    }
    // Owns the bytes that `file` points into, so a copy of `file` must not outlive the buffer.
    // Writing through `block` changes what the parsers see.
    std::unique_ptr<uint8_t[]> block;
    td_file file{};
};

// Preset for output arguments. It is far above any offset or length the tables expect, so finding
// it afterwards shows that the call stored nothing.
constexpr uint32_t untouched = 0xDEADBEEF;

enum class record { img, comment, track, sector, data };

// Parses `kind` at `offset`; returns the status and stores the next offset
// (left at `untouched` on failure).
td_status parse(record kind, const td_file &f, uint32_t offset, uint32_t *next) {
    // The decoded records are dropped here, because the table tests check only status and next
    // offset. Field values are checked by the separate decoding tests below.
    td_img_hdr img{};
    td_comment_hdr comment{};
    td_track_hdr track{};
    td_sector_hdr sector{};
    td_sector_data_hdr data{};
    switch (kind) {
    case record::img: return td_parse_img_hdr(&f, offset, &img, next);
    case record::comment: return td_parse_comment_hdr(&f, offset, &comment, next);
    case record::track: return td_parse_track_hdr(&f, offset, &track, next);
    case record::sector: return td_parse_sector_hdr(&f, offset, &sector, next);
    case record::data: return td_parse_sector_data_hdr(&f, offset, &data, next);
    }
    // Reached only by a value outside the enumerators, since each of them returns from the switch.
    return TD_ERR_INVALID;
}

struct bounds_case {
    // Also becomes the test's name suffix, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    record kind;
    std::vector<uint8_t> bytes;
    uint32_t offset;
    td_status status;
    uint32_t next; // when TD_OK
};

// The bytes after the signature are zero. The size checks let a caller ask for 0 or 1 bytes
// without a write past the end.
std::vector<uint8_t> img_bytes(size_t size, uint8_t b0 = 'T', uint8_t b1 = 'D') {
    std::vector<uint8_t> b(size, 0);
    if (size > 0)
        b[0] = b0;
    if (size > 1)
        b[1] = b1;
    return b;
}

// Comment header at offset 2 with text length `len` and `text` bytes present.
std::vector<uint8_t> comment_bytes(uint16_t len, size_t text) {
    // The two 0xAA bytes push the header to offset 2, so a parser that ignored its offset would
    // read the wrong length. With the ten header bytes, the text starts at index 12. The length is
    // stored low byte first.
    std::vector<uint8_t> b = {
        0xAA, 0xAA, 0, 0, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), 1, 2, 3, 4, 5, 6};
    // `text` is independent of `len`, so a header can claim more than is there: comment_bytes(6,
    // 5) builds 17 bytes, while the record would need 2 + 10 + 6 = 18.
    b.resize(b.size() + text, 'x');
    return b;
}

// `next` is a position in the buffer, not a record size: a comment at offset 2 with 5 text bytes
// ends at 2 + 10 + 5 = 17. Failing rows hold a 0 there that is not compared. The UINT32_MAX row
// matters because adding 12 to it in 32 bits wraps to 11, which would look as if it fitted in 12
// bytes.
const bounds_case bounds_cases[] = {
    {"img_11_bytes", record::img, img_bytes(11), 0, TD_ERR_INVALID, 0},
    {"img_12_bytes", record::img, img_bytes(12), 0, TD_OK, 12},
    {"img_at_1_of_13", record::img,
     [] {
         // The 13 bytes become 14 with the leading zero and 13 again after the pop. The signature
         // now sits at index 1, and the 12-byte header ends exactly at the end of the buffer.
         auto b = img_bytes(13);
         b.insert(b.begin(), 0);
         b.pop_back();
         return b;
     }(),
     1, TD_OK, 13},
    {"img_wrong_first_byte", record::img, img_bytes(12, 'X', 'D'), 0, TD_ERR_INVALID, 0},
    {"img_wrong_second_byte", record::img, img_bytes(12, 'T', 'd'), 0, TD_ERR_INVALID, 0},
    {"img_lower_case_signature", record::img, img_bytes(12, 't', 'd'), 0, TD_ERR_INVALID, 0},
    {"img_empty_buffer", record::img, {}, 0, TD_ERR_INVALID, 0},
    {"img_offset_beyond_size", record::img, img_bytes(12), 13, TD_ERR_INVALID, 0},
    {"img_offset_max", record::img, img_bytes(12), UINT32_MAX, TD_ERR_INVALID, 0},
    {"comment_text_fills_buffer", record::comment, comment_bytes(5, 5), 2, TD_OK, 17},
    {"comment_text_one_byte_short", record::comment, comment_bytes(6, 5), 2, TD_ERR_INVALID, 0},
    {"comment_len_0", record::comment, comment_bytes(0, 0), 2, TD_OK, 12},
    {"comment_len_ffff", record::comment, comment_bytes(0xFFFF, 3), 2, TD_ERR_INVALID, 0},
    {"comment_header_9_bytes", record::comment, std::vector<uint8_t>(11, 0), 2, TD_ERR_INVALID, 0},
    {"comment_offset_beyond_size", record::comment, comment_bytes(0, 0), 13, TD_ERR_INVALID, 0},
    {"track_4_bytes", record::track, {9, 0, 0, 0}, 0, TD_OK, 4},
    {"track_at_end", record::track, {1, 1, 1, 1, 9, 0, 0, 0}, 4, TD_OK, 8},
    {"track_3_bytes_left", record::track, {255, 0, 0}, 0, TD_ERR_INVALID, 0},
    {"track_lone_end_marker", record::track, {255}, 0, TD_ERR_INVALID, 0},
    {"track_offset_at_size", record::track, {1, 2, 3, 4}, 4, TD_ERR_INVALID, 0},
    {"track_offset_beyond_size", record::track, {1, 2, 3, 4}, 5, TD_ERR_INVALID, 0},
    {"sector_6_bytes", record::sector, {0, 0, 1, 2, 0, 0}, 0, TD_OK, 6},
    {"sector_5_bytes", record::sector, {0, 0, 1, 2, 0}, 0, TD_ERR_INVALID, 0},
    {"sector_offset_beyond_size", record::sector, {0, 0, 1, 2, 0, 0}, 7, TD_ERR_INVALID, 0},
    {"data_3_bytes", record::data, {1, 2, 0}, 0, TD_OK, 3},
    {"data_2_bytes", record::data, {1, 2}, 0, TD_ERR_INVALID, 0},
    {"data_len_0", record::data, {0, 0, 1}, 0, TD_ERR_INVALID, 0},
    {"data_len_1", record::data, {1, 0, 0}, 0, TD_OK, 3},
    {"data_offset_beyond_size", record::data, {1, 0, 0}, 4, TD_ERR_INVALID, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// bounds_case. Without it a failure would show the struct as raw bytes.
void PrintTo(const bounds_case &c, std::ostream *os) {
    *os << c.name;
}

class Bounds : public testing::TestWithParam<bounds_case> {};

TEST_P(Bounds, StatusAndNextOffset) {
    const bounds_case &c = GetParam();
    buffer b(c.bytes);
    uint32_t next = untouched;
    EXPECT_EQ(parse(c.kind, b.file, c.offset, &next), c.status);
    // A failed parse must leave the offset alone, so the sentinel is expected in place of the
    // row's `next`.
    EXPECT_EQ(next, c.status == TD_OK ? c.next : untouched);
}

INSTANTIATE_TEST_SUITE_P(Parsers, Bounds, testing::ValuesIn(bounds_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(ParseImgHdr, DecodesEveryField) {
    // The values differ where a mix-up of neighbouring fields would otherwise go unseen. Byte 7
    // holds two fields: 0x81 has the top bit set for has_comment and a low part of 1 for stepping.
    // The last two bytes, 0x34 0x12, are read low byte first as 0x1234.
    buffer b({'T', 'D', 7, 8, 21, 2, 4, 0x81, 1, 2, 0x34, 0x12});
    td_img_hdr h{};
    uint32_t next = 0;
    ASSERT_EQ(td_parse_img_hdr(&b.file, 0, &h, &next), TD_OK);
    EXPECT_EQ(h.sequence, 7);
    EXPECT_EQ(h.check_sig, 8);
    EXPECT_EQ(h.version, 21);
    EXPECT_EQ(h.data_rate, 2);
    EXPECT_EQ(h.drv_type, 4);
    EXPECT_EQ(h.has_comment, 1);
    EXPECT_EQ(h.stepping, 1);
    EXPECT_EQ(h.dos_alloc_flag, 1);
    EXPECT_EQ(h.sides, 2);
    EXPECT_EQ(h.crc, 0x1234);

    // 0x7C sets bits 2 to 6 only, so neither field may pick them up. `h` still holds 1 in both
    // from the first parse, which means the second one has to overwrite them.
    b.block[7] = 0x7C;
    ASSERT_EQ(td_parse_img_hdr(&b.file, 0, &h, &next), TD_OK);
    EXPECT_EQ(h.has_comment, 0);
    EXPECT_EQ(h.stepping, 0);
}

// What a file is, by its first 12 bytes: only the signature and, for
// advanced compression, the version byte matter.
TEST(FileForm, SignatureAndVersion) {
    // Only the signature and index 4, the version, are filled in. The size checks keep short
    // headers within their vector.
    auto header = [](uint8_t s0, uint8_t s1, uint8_t version, size_t size = 12) {
        std::vector<uint8_t> bytes(size, 0);
        if (size > 0)
            bytes[0] = s0;
        if (size > 1)
            bytes[1] = s1;
        if (size > 4)
            bytes[4] = version;
        return bytes;
    };
    struct form_case {
        const char *name;
        std::vector<uint8_t> bytes;
        td_image_form form;
    } cases[] = {
        {"empty", {}, TD_FORM_NONE},
        {"eleven_bytes", header('T', 'D', 21, 11), TD_FORM_NONE},
        {"normal", header('T', 'D', 21), TD_FORM_NORMAL},
        {"normal_of_an_lzw_version", header('T', 'D', 10), TD_FORM_NORMAL},
        {"lzw_version_0", header('t', 'd', 0), TD_FORM_LZW},
        {"lzw_version_19", header('t', 'd', 19), TD_FORM_LZW},
        {"lzss_huffman_version_20", header('t', 'd', 20), TD_FORM_LZSS_HUFFMAN},
        {"lzss_huffman_version_255", header('t', 'd', 255, 40), TD_FORM_LZSS_HUFFMAN},
        {"eleven_bytes_packed", header('t', 'd', 21, 11), TD_FORM_NONE},
        {"mixed_case", header('t', 'D', 21), TD_FORM_NONE},
        {"other_signature", header('X', 'Y', 21), TD_FORM_NONE},
    };
    for (const form_case &c : cases) {
        buffer b(c.bytes);
        EXPECT_EQ(td_file_form(&b.file), c.form) << c.name;
        // The header parser reads exactly the normal ones.
        td_img_hdr hdr{};
        uint32_t next = 0;
        // Compares two truth values, so it fails both when the parser accepts a form that is not
        // normal and when it rejects a normal one.
        EXPECT_EQ(td_parse_img_hdr(&b.file, 0, &hdr, &next) == TD_OK, c.form == TD_FORM_NORMAL) << c.name;
    }
}

TEST(ParseCommentHdr, DecodesFieldsAndPointsAtText) {
    buffer b({0x34, 0x12, 3, 0, 97, 3, 5, 9, 4, 1, 'a', 'b', 'c'});
    td_comment_hdr h{};
    uint32_t next = 0;
    ASSERT_EQ(td_parse_comment_hdr(&b.file, 0, &h, &next), TD_OK);
    EXPECT_EQ(h.crc, 0x1234);
    EXPECT_EQ(h.len, 3);
    EXPECT_EQ(h.year, 97);
    EXPECT_EQ(h.month, 3);
    EXPECT_EQ(h.day, 5);
    EXPECT_EQ(h.hour, 9);
    EXPECT_EQ(h.minute, 4);
    EXPECT_EQ(h.second, 1);
    // The text is not copied: the pointer leads into the file's own bytes, just past the ten-byte
    // header, and is valid only as long as they are.
    EXPECT_EQ(h.text, b.file.data + 10);
    EXPECT_EQ(next, 13u);
}

TEST(ParseTrackAndSectorHdr, DecodeEveryField) {
    buffer b({9, 3, 1, 0xAB, 3, 1, 7, 2, 0x40, 0xCD});
    td_track_hdr t{};
    td_sector_hdr s{};
    // The same variable is passed by value as the start and by address as the next offset, which
    // chains the records: 0, then 4 after the track header, then 10 after the sector header.
    uint32_t offset = 0;
    ASSERT_EQ(td_parse_track_hdr(&b.file, offset, &t, &offset), TD_OK);
    EXPECT_EQ(t.sectors, 9);
    EXPECT_EQ(t.track, 3);
    EXPECT_EQ(t.side, 1);
    EXPECT_EQ(t.crc, 0xAB);
    ASSERT_EQ(td_parse_sector_hdr(&b.file, offset, &s, &offset), TD_OK);
    EXPECT_EQ(s.track, 3);
    EXPECT_EQ(s.side, 1);
    EXPECT_EQ(s.sector, 7);
    EXPECT_EQ(s.size_code, 2);
    EXPECT_EQ(s.flags, 0x40);
    EXPECT_EQ(s.crc, 0xCD);
    EXPECT_EQ(offset, 10u);
}

TEST(ParseSectorDataHdr, ZeroLengthFillsRecordButNotOffset) {
    buffer b({0, 0, 7});
    // Starts with all bits set, so the 0 and 7 checked below can only come from the parse. A zero
    // length is refused after the fields are filled, unlike a header that is cut short.
    td_sector_data_hdr h{0xFFFF, 0xFF};
    uint32_t offset = 0;
    EXPECT_EQ(td_parse_sector_data_hdr(&b.file, offset, &h, &offset), TD_ERR_INVALID);
    EXPECT_EQ(h.len, 0);
    EXPECT_EQ(h.enc, 7);
    EXPECT_EQ(offset, 0u);
}

TEST(ParseFailure, LeavesRecordUntouched) {
    buffer b({1, 2, 3});
    // The buffer is one byte short of the four a track header needs, so these starting values must
    // survive.
    td_track_hdr t{11, 22, 33, 44};
    uint32_t next = untouched;
    EXPECT_EQ(td_parse_track_hdr(&b.file, 0, &t, &next), TD_ERR_INVALID);
    EXPECT_EQ(t.sectors, 11);
    EXPECT_EQ(t.crc, 44);
    EXPECT_EQ(next, untouched);
}

// `offset` is where the payload starts, and `len` counts one byte more than the payload itself.
struct payload_case {
    const char *name;
    size_t buffer_size;
    uint32_t offset;
    uint16_t len;
    td_status status;
    uint32_t payload_len;
};

// From offset 3, a length of 8 means 7 payload bytes ending at 10, the buffer's size, while 9
// would end at 11. A length of 1 is an empty payload, which is valid even at offset 10 but not at
// 11. In the last row UINT32_MAX plus one payload byte would wrap to 0 in 32 bits.
const payload_case payload_cases[] = {
    {"len_0", 10, 0, 0, TD_ERR_INVALID, 0},
    {"len_1_at_end", 10, 10, 1, TD_OK, 0},
    {"len_1_beyond_end", 10, 11, 1, TD_ERR_INVALID, 0},
    {"fills_buffer", 10, 3, 8, TD_OK, 7},
    {"one_byte_past_end", 10, 3, 9, TD_ERR_INVALID, 0},
    {"len_ffff", 10, 0, 0xFFFF, TD_ERR_INVALID, 0},
    {"offset_max", 10, UINT32_MAX, 2, TD_ERR_INVALID, 0},
};

void PrintTo(const payload_case &c, std::ostream *os) {
    *os << c.name;
}

class PayloadBounds : public testing::TestWithParam<payload_case> {};

TEST_P(PayloadBounds, StatusAndLength) {
    const payload_case &c = GetParam();
    // The expected results depend on sizes and offsets alone, so zero bytes will do.
    buffer b(std::vector<uint8_t>(c.buffer_size, 0));
    td_sector_data_hdr h{c.len, 0};
    uint32_t len = untouched;
    EXPECT_EQ(td_payload_bounds(&b.file, c.offset, &h, &len), c.status);
    EXPECT_EQ(len, c.status == TD_OK ? c.payload_len : untouched);
}

INSTANTIATE_TEST_SUITE_P(Parsers, PayloadBounds, testing::ValuesIn(payload_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(SectorSize, CodesUpTo23) {
    // The size is 128 shifted left by the code, so 23 gives 2 to the power 30. From 24 on the
    // result is 0, which callers must treat as no usable size.
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 128},   {1, 256},       {2, 512}, {6, 8192},
                                                  {8, 32768}, {23, 1u << 30}, {24, 0},  {255, 0}};
    for (auto [code, size] : cases) {
        td_sector_hdr h{0, 0, 0, code, 0, 0};
        // Widened because a uint8_t would be streamed as a character.
        EXPECT_EQ(td_sector_size(&h), size) << unsigned{code};
    }
}

TEST(Enc2Header, LiteralAndPatternBlocks) {
    const struct {
        uint8_t b0, b1;
        // A first byte of 0 marks a literal block: the second byte is its length and the count is
        // 1. Otherwise the pattern is twice the first byte long and the second byte is the repeat
        // count, so {2, 3} gives 4 bytes three times. The 510 row needs a result wider than a
        // byte, and a count of 0 is passed through.
        unsigned len, count;
    } cases[] = {{0, 0, 0, 1}, {0, 255, 255, 1}, {255, 0, 510, 0}, {2, 3, 4, 3}, {1, 255, 2, 255}};
    for (const auto &c : cases) {
        uint8_t block[2] = {c.b0, c.b1};
        EXPECT_EQ(td_enc2_len(block), c.len) << unsigned{c.b0} << "," << unsigned{c.b1};
        EXPECT_EQ(td_enc2_count(block), c.count) << unsigned{c.b0} << "," << unsigned{c.b1};
    }
}

} // namespace
