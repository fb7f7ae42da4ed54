// Field texts and header printers, printing into a memory stream.
#include "teledisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Everything `print` writes to a stream.
template <typename Print> std::string capture(Print print) {
    // open_memstream keeps the addresses of both variables and updates them on flush or close, so
    // they must outlive the stream.
    char *data = nullptr;
    size_t size = 0;
    std::FILE *out = open_memstream(&data, &size);
    if (out == nullptr)
        return "<open_memstream failed>";
    print(out);
    // Closing comes before the string is built, because `data` and `size` are only up to date
    // after a flush or close.
    std::fclose(out);
    // Built from the size rather than up to a terminator, so a NUL byte in the output would show
    // up in the comparison.
    std::string text(data, size);
    // The stream's buffer is allocated with malloc and belongs to the caller, even after fclose.
    std::free(data);
    return text;
}

struct text_case {
    const char *(*describe)(uint8_t);
    // Wider than the functions' parameter so that a failure message prints a number, not a
    // character. It is narrowed at the call.
    unsigned value;
    const char *text;
};

TEST(FieldTexts, TablesAndFallbacks) {
    // The rows cover each table entry and the first value past each table. The allocation flag has
    // no invalid value: 0 is "Not used" and the non-zero rows all give "Used". Drive types 3, 4
    // and 6 share a text apart from the number in brackets.
    const text_case cases[] = {
        {td_data_rate_str, 0, "250kbps"},
        {td_data_rate_str, 1, "300kbps"},
        {td_data_rate_str, 2, "500kbps"},
        {td_data_rate_str, 3, "invalid"},
        {td_data_rate_str, 255, "invalid"},
        {td_drv_type_str, 0, "[0] 5.25 96 tpi disk in 48 tpi drive"},
        {td_drv_type_str, 1, "[1] 5.25"},
        {td_drv_type_str, 2, "[2] 5.25 48-tpi"},
        {td_drv_type_str, 3, "[3] 3.5"},
        {td_drv_type_str, 4, "[4] 3.5"},
        {td_drv_type_str, 5, "[5] 8-inch"},
        {td_drv_type_str, 6, "[6] 3.5"},
        {td_drv_type_str, 7, "invalid"},
        {td_drv_type_str, 255, "invalid"},
        {td_stepping_str, 0, "Single-step"},
        {td_stepping_str, 1, "Double-step"},
        {td_stepping_str, 2, "Even-only step (96 tpi disk in 48 tpi drive)"},
        {td_stepping_str, 3, "invalid"},
        {td_stepping_str, 255, "invalid"},
        {td_dos_alloc_flag_str, 0, "Not used"},
        {td_dos_alloc_flag_str, 1, "Used"},
        {td_dos_alloc_flag_str, 128, "Used"},
        {td_dos_alloc_flag_str, 255, "Used"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.describe(static_cast<uint8_t>(c.value)), c.text) << "value " << c.value;
}

TEST(FieldTexts, EveryValuePastATableIsInvalid) {
    // The counter is unsigned rather than uint8_t, which would wrap from 255 to 0 and never end
    // the loop.
    for (unsigned v = 3; v <= 255; ++v) {
        auto value = static_cast<uint8_t>(v);
        EXPECT_STREQ(td_data_rate_str(value), "invalid") << v;
        EXPECT_STREQ(td_stepping_str(value), "invalid") << v;
        // The drive type table runs to 6, so values 3 to 6 still have a text of their own.
        if (v >= 7) {
            EXPECT_STREQ(td_drv_type_str(value), "invalid") << v;
        }
    }
}

TEST(FieldTexts, KnownEncodingsLeaveTheBufferAlone) {
    const char *texts[] = {"0 (raw sector data)", "1 (repeated 2-byte pattern)", "2 (RLE data)"};
    for (uint8_t enc = 0; enc <= 2; ++enc) {
        char buf[32];
        // Filling the buffer first lets the check below notice a write to any of its 32 bytes.
        std::memset(buf, '#', sizeof buf);
        EXPECT_STREQ(td_enc_str(enc, buf, sizeof buf), texts[enc]);
        EXPECT_EQ(std::string_view(buf, sizeof buf), std::string(sizeof buf, '#')) << unsigned{enc};
        // A known code returns a fixed text, so no buffer at all has to be acceptable.
        EXPECT_STREQ(td_enc_str(enc, nullptr, 0), texts[enc]);
    }
}

TEST(FieldTexts, UnknownEncodingIsFormedInTheBuffer) {
    struct {
        unsigned enc;
        size_t size;
        std::string_view buffer; // what the buffer holds after the call
    } cases[] = {
        {3, 32, std::string_view("3 (unknown)\0#", 13)},
        {255, 14, std::string_view("255 (unknown)\0#", 15)},
        {255, 13, std::string_view("255 (unknown\0#", 14)}, // cut, still terminated
        {255, 4, std::string_view("255\0##", 6)},
        {255, 1, std::string_view("\0##", 3)},
        {255, 0, "###"},
    };
    for (const auto &c : cases) {
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        const char *text = td_enc_str(static_cast<uint8_t>(c.enc), buf, c.size);
        // Compares pointers, not text: the result has to be the caller's buffer, even when its
        // size is 0.
        EXPECT_EQ(text, buf) << c.enc << " size " << c.size;
        EXPECT_EQ(std::string_view(buf, c.buffer.size()), c.buffer) << c.enc << " size " << c.size;
    }
}

// The headers of the documented example, printed in order.
TEST(Printers, DocumentedExample) {
    td_img_hdr img{};
    img.version = 21;
    img.data_rate = 0;
    img.drv_type = 1;
    img.has_comment = 1;
    img.stepping = 0;
    img.dos_alloc_flag = 1;
    img.sides = 2;
    static const uint8_t text[] = "first line\0second line"; // with its own NUL: 23 bytes
    td_comment_hdr comment{};
    // sizeof counts the inner NUL and the final one: 10 + 1 + 11 + 1 = 23. Each NUL is printed as
    // a newline, so the final one, followed by the printer's own newline, leaves the blank line in
    // the expected output.
    comment.len = sizeof text;
    // Years are stored as an offset from 1900, so 97 prints as 1997.
    comment.year = 97;
    comment.month = 3;
    comment.day = 5;
    comment.hour = 9;
    comment.minute = 4;
    comment.second = 0;
    comment.text = text;
    td_track_hdr track{};
    track.sectors = 9;
    track.track = 0;
    track.side = 1;
    td_sector_hdr sector{};
    sector.track = 0;
    sector.side = 1;
    sector.sector = 1;
    sector.size_code = 2;
    sector.flags = 0;
    td_sector_data_hdr raw{};
    // One more than the 512 bytes that size code 2 stands for, since the length also counts a byte
    // besides the payload.
    raw.len = 513;
    raw.enc = 0;
    td_sector_data_hdr unknown{};
    unknown.len = 5;
    unknown.enc = 7;

    ASSERT_EQ(sizeof text, 23u);
    // All the printers share one stream, so the comparison covers their order and the line breaks
    // between them as well as each text.
    std::string out = capture([&](std::FILE *f) {
        td_print_img_hdr(f, &img);
        td_print_comment_hdr(f, &comment);
        td_print_track_hdr(f, &track);
        td_print_sector_hdr(f, &sector);
        td_print_sector_data_hdr(f, &raw);
        td_print_sector_data_hdr(f, &unknown);
    });
    EXPECT_EQ(out, "Version: 21\n"
                   "Data rate: 250kbps\n"
                   "Drive type: [1] 5.25\n"
                   "Has comment: yes\n"
                   "Stepping: Single-step\n"
                   "FAT table: Used\n"
                   "Sides: 2\n"
                   "Date: 1997-3-5 9:4:0\n"
                   "Comment: first line\n"
                   "second line\n"
                   "\n"
                   "Track: 0 Side: 1 Sectors: 9\n"
                   "Track: 0 Side: 1 Sector: 1 Size: 512 bytes Flags: 0\n"
                   "Len: 513 Enc: 0 (raw sector data)\n"
                   "Len: 5 Enc: 7 (unknown)\n");
}

TEST(Printers, ImageHeaderFallbacksAndFlags) {
    td_img_hdr img{};
    img.version = 255;
    img.data_rate = 3;
    img.drv_type = 7;
    // Any non-zero value must print as "yes", not just the 1 that the header parser stores.
    img.has_comment = 0x80;
    img.stepping = 3;
    img.dos_alloc_flag = 128;
    img.sides = 0;
    // These three fields have no line in the expected output. Non-zero values make it visible if
    // one were printed.
    img.sequence = 9;
    img.check_sig = 9;
    img.crc = 0xFFFF;
    EXPECT_EQ(capture([&](std::FILE *f) { td_print_img_hdr(f, &img); }),
              "Version: 255\nData rate: invalid\nDrive type: invalid\nHas comment: yes\n"
              "Stepping: invalid\nFAT table: Used\nSides: 0\n");
    // The second pass turns both flags off and uses the last valid drive type and stepping, while
    // version and data rate keep their earlier values.
    img.has_comment = 0;
    img.dos_alloc_flag = 0;
    img.drv_type = 6;
    img.stepping = 2;
    EXPECT_EQ(capture([&](std::FILE *f) { td_print_img_hdr(f, &img); }),
              "Version: 255\nData rate: invalid\nDrive type: [6] 3.5\nHas comment: no\n"
              "Stepping: Even-only step (96 tpi disk in 48 tpi drive)\nFAT table: Not used\nSides: 0\n");
}

TEST(Printers, CommentBytesAsStored) {
    struct {
        const char *name;
        // A string_view carries its own length, so text with NUL bytes inside reaches the printer
        // whole.
        std::string_view text;
        uint8_t year, month;
        std::string out;
    } cases[] = {
        {"empty", "", 0, 0, "Date: 1900-0-5 9:4:0\nComment: \n"},
        {"year_255", "x", 255, 12, "Date: 2155-12-5 9:4:0\nComment: x\n"},
        {"two_nuls_in_a_row", std::string_view("a\0\0b", 4), 80, 1,
         "Date: 1980-1-5 9:4:0\nComment: a\n\nb\n"},
        {"control_and_high_bytes", "cr\r tab\t esc\x1b hi\xff\x80 %s", 80, 1,
         "Date: 1980-1-5 9:4:0\nComment: cr\r tab\t esc\x1b hi\xff\x80 %s\n"},
    };
    for (const auto &c : cases) {
        td_comment_hdr comment{};
        // The length comes from the view, not from a terminator, so the empty row passes 0 and
        // prints only the label and the newline.
        comment.len = static_cast<uint16_t>(c.text.size());
        comment.year = c.year;
        comment.month = c.month;
        comment.day = 5;
        comment.hour = 9;
        comment.minute = 4;
        comment.text = reinterpret_cast<const uint8_t *>(c.text.data());
        EXPECT_EQ(capture([&](std::FILE *f) { td_print_comment_hdr(f, &comment); }), c.out) << c.name;
    }
}

// The one-line printers: exact lines for ordinary and extreme field values,
// numbers without padding, sizes from every kind of size code.
TEST(Printers, TrackHeaderLines) {
    // The initialisers follow the order sectors, track, side, crc, while the line prints track and
    // side first. The crc is not printed, as the rows with 7 and 255 show.
    const struct {
        td_track_hdr hdr;
        const char *line;
    } rows[] = {
        {{9, 0, 1, 0}, "Track: 0 Side: 1 Sectors: 9\n"},
        {{10, 99, 100, 7}, "Track: 99 Side: 100 Sectors: 10\n"},
        {{255, 1, 0, 0}, "Track: 1 Side: 0 Sectors: 255\n"},
        {{255, 255, 255, 255}, "Track: 255 Side: 255 Sectors: 255\n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(capture([&](std::FILE *f) { td_print_track_hdr(f, &r.hdr); }), r.line);
}

TEST(Printers, SectorHeaderLines) {
    // The initialisers are track, side, sector, size code, flags and crc. Flags print in decimal,
    // so 0x20 becomes 32. Size codes from 24 on print a size of 0 bytes rather than an error text.
    const struct {
        td_sector_hdr hdr;
        const char *line;
    } rows[] = {
        {{0, 0, 1, 0, 0, 0}, "Track: 0 Side: 0 Sector: 1 Size: 128 bytes Flags: 0\n"},
        {{39, 1, 9, 2, 0x20, 0}, "Track: 39 Side: 1 Sector: 9 Size: 512 bytes Flags: 32\n"},
        {{255, 7, 0, 0, 255, 0}, "Track: 255 Side: 7 Sector: 0 Size: 128 bytes Flags: 255\n"},
        {{255, 7, 0, 6, 255, 0}, "Track: 255 Side: 7 Sector: 0 Size: 8192 bytes Flags: 255\n"},
        {{255, 7, 0, 23, 255, 0}, "Track: 255 Side: 7 Sector: 0 Size: 1073741824 bytes Flags: 255\n"},
        {{255, 255, 255, 23, 255, 255},
         "Track: 255 Side: 255 Sector: 255 Size: 1073741824 bytes Flags: 255\n"},
        {{1, 0, 0, 24, 0, 0}, "Track: 1 Side: 0 Sector: 0 Size: 0 bytes Flags: 0\n"},
        {{255, 7, 0, 24, 255, 0}, "Track: 255 Side: 7 Sector: 0 Size: 0 bytes Flags: 255\n"},
        {{255, 7, 0, 255, 255, 0}, "Track: 255 Side: 7 Sector: 0 Size: 0 bytes Flags: 255\n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(capture([&](std::FILE *f) { td_print_sector_hdr(f, &r.hdr); }), r.line);
}

TEST(Printers, SectorDataHeaderLines) {
    // The printer does not validate: a length of 0, which the parser rejects, still gives an
    // ordinary line.
    const struct {
        td_sector_data_hdr hdr;
        const char *line;
    } rows[] = {
        {{0, 1}, "Len: 0 Enc: 1 (repeated 2-byte pattern)\n"},
        {{1, 0}, "Len: 1 Enc: 0 (raw sector data)\n"},
        {{5, 1}, "Len: 5 Enc: 1 (repeated 2-byte pattern)\n"},
        {{65535, 2}, "Len: 65535 Enc: 2 (RLE data)\n"},
        {{513, 3}, "Len: 513 Enc: 3 (unknown)\n"},
        {{10000, 255}, "Len: 10000 Enc: 255 (unknown)\n"},
        {{65535, 255}, "Len: 65535 Enc: 255 (unknown)\n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(capture([&](std::FILE *f) { td_print_sector_data_hdr(f, &r.hdr); }), r.line);
}

TEST(Printers, LinesFollowEachOtherInOrder) {
    const td_track_hdr track{2, 3, 0, 0};
    const td_sector_hdr sector{3, 0, 1, 1, 0, 0};
    const td_sector_data_hdr data{257, 0};
    EXPECT_EQ(capture([&](std::FILE *f) {
                  td_print_track_hdr(f, &track);
                  // The blank line in the expected text comes from this call. Each printer ends
                  // its own line with a single newline, and direct writes to the stream keep their
                  // place between them.
                  std::fputc('\n', f);
                  td_print_sector_hdr(f, &sector);
                  td_print_sector_data_hdr(f, &data);
              }),
              "Track: 3 Side: 0 Sectors: 2\n\nTrack: 3 Side: 0 Sector: 1 Size: 256 bytes Flags: 0\n"
              "Len: 257 Enc: 0 (raw sector data)\n");
}

} // namespace
