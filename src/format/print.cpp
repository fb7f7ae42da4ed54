// Field texts and header printers.
#include "teledisk.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr const char *invalid_text = "invalid";

constexpr const char *data_rate_texts[] = {"250kbps", "300kbps", "500kbps"};

constexpr const char *drv_type_texts[] = {
    "[0] 5.25 96 tpi disk in 48 tpi drive",
    "[1] 5.25",
    "[2] 5.25 48-tpi",
    "[3] 3.5",
    "[4] 3.5",
    "[5] 8-inch",
    "[6] 3.5",
};

constexpr const char *stepping_texts[] = {
    "Single-step",
    "Double-step",
    "Even-only step (96 tpi disk in 48 tpi drive)",
};

constexpr const char *enc_texts[] = {
    "0 (raw sector data)",
    "1 (repeated 2-byte pattern)",
    "2 (RLE data)",
};

// N comes from the table itself, so the bound follows its length: with the three data rates, 2
// gives "500kbps" and 3 gives "invalid".
template <size_t N> const char *lookup(const char *const (&table)[N], uint8_t value) {
    return value < N ? table[value] : invalid_text;
}

// Room for the longest text td_enc_str formats, "255 (unknown)", which takes 14 bytes with its
// terminator.
constexpr size_t enc_text_buffer_size = 32;
constexpr unsigned year_base = 1900;

// One line assembled in a buffer and handed to the stream as one block
// write. The track and sector printers run once per sector, a million times
// on a large image, where formatted output would cost most of the dump.
class line_writer {
  public:
    // The stream is borrowed: it must stay open until the destructor has written the line, and is
    // not closed here.
    explicit line_writer(FILE *out) : out_(out) {}
    // A copy would write the same buffered bytes again from its own destructor.
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;
    // The printers build the line on a temporary, which dies at the end of the full expression, so
    // the whole line goes out at the semicolon.
    ~line_writer() { std::fwrite(buf_, 1, len_, out_); }

    // N counts the terminating null of the literal, which must not reach the output.
    template <size_t N> line_writer &literal(const char (&s)[N]) { return bytes(s, N - 1); }
    line_writer &text(const char *s) { return bytes(s, std::strlen(s)); }

    // `value` in unsigned decimal without leading zeros.
    line_writer &number(unsigned value) {
        // digits10 is one less than the digits of the largest value: with 32 bits it is 9, while
        // 4294967295 needs 10.
        char digits[std::numeric_limits<unsigned>::digits10 + 1];
        char *first = digits + sizeof digits;
        // Digits are filled in from the right, so 305 stores 5, 0, 3 and `first` ends on the 3.
        // Testing after the step lets 0 print as "0".
        do {
            *--first = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return bytes(first, static_cast<size_t>(digits + sizeof digits - first));
    }

  private:
    line_writer &bytes(const char *s, size_t n) {
        // len_ never exceeds the buffer size, so this subtraction cannot wrap. On overflow the
        // buffered bytes go out before the new ones, which keeps their order.
        if (n > sizeof buf_ - len_) {
            // Longer than any line these printers make; kept correct anyway.
            std::fwrite(buf_, 1, len_, out_);
            std::fwrite(s, 1, n, out_);
            len_ = 0;
            return *this;
        }
        std::memcpy(buf_ + len_, s, n);
        len_ += n;
        return *this;
    }

    FILE *out_;
    char buf_[128];
    size_t len_ = 0;
};

} // namespace

extern "C" {

const char *td_data_rate_str(uint8_t data_rate) {
    return lookup(data_rate_texts, data_rate);
}

const char *td_drv_type_str(uint8_t drv_type) {
    return lookup(drv_type_texts, drv_type);
}

const char *td_dos_alloc_flag_str(uint8_t dos_alloc_flag) {
    return dos_alloc_flag != 0 ? "Used" : "Not used";
}

const char *td_stepping_str(uint8_t stepping) {
    return lookup(stepping_texts, stepping);
}

// A known encoding returns a static text and leaves `buf` alone; any other is formatted into
// `buf`, truncated to `size`, so the result lives only as long as `buf`. With size 0 nothing is
// written and `buf` is returned as it came.
const char *td_enc_str(uint8_t enc, char *buf, size_t size) {
    if (enc < sizeof enc_texts / sizeof enc_texts[0])
        return enc_texts[enc];
    if (size != 0)
        std::snprintf(buf, size, "%u (unknown)", unsigned{enc});
    return buf;
}

void td_print_img_hdr(FILE *out, const td_img_hdr *hdr) {
    std::fprintf(out,
                 "Version: %u\nData rate: %s\nDrive type: %s\nHas comment: %s\n"
                 "Stepping: %s\nFAT table: %s\nSides: %u\n",
                 unsigned{hdr->version}, td_data_rate_str(hdr->data_rate), td_drv_type_str(hdr->drv_type),
                 hdr->has_comment != 0 ? "yes" : "no", td_stepping_str(hdr->stepping),
                 td_dos_alloc_flag_str(hdr->dos_alloc_flag), unsigned{hdr->sides});
}

void td_print_comment_hdr(FILE *out, const td_comment_hdr *hdr) {
    // The year byte counts from 1900, so 95 prints as 1995.
    std::fprintf(out, "Date: %u-%u-%u %u:%u:%u\nComment: ", year_base + hdr->year, unsigned{hdr->month},
                 unsigned{hdr->day}, unsigned{hdr->hour}, unsigned{hdr->minute}, unsigned{hdr->second});
    // `len` alone ends the text, because zero bytes inside it separate lines: "AB", 0, "CD" prints
    // as two lines. The parser points `text` into the loaded image, which must therefore still be
    // in memory.
    for (unsigned i = 0; i < hdr->len; ++i)
        std::fputc(hdr->text[i] == 0 ? '\n' : hdr->text[i], out);
    std::fputc('\n', out);
}

void td_print_track_hdr(FILE *out, const td_track_hdr *hdr) {
    line_writer(out)
        .literal("Track: ")
        .number(hdr->track)
        .literal(" Side: ")
        .number(hdr->side)
        .literal(" Sectors: ")
        .number(hdr->sectors)
        .literal("\n");
}

// The size is worked out from the size code by td_sector_size: code 2 prints 512, and a code above
// 23 prints 0.
void td_print_sector_hdr(FILE *out, const td_sector_hdr *hdr) {
    line_writer(out)
        .literal("Track: ")
        .number(hdr->track)
        .literal(" Side: ")
        .number(hdr->side)
        .literal(" Sector: ")
        .number(hdr->sector)
        .literal(" Size: ")
        .number(td_sector_size(hdr))
        .literal(" bytes Flags: ")
        .number(hdr->flags)
        .literal("\n");
}

void td_print_sector_data_hdr(FILE *out, const td_sector_data_hdr *hdr) {
    // Has to outlive the chain below, as td_enc_str may return a pointer into it; text() then
    // copies or writes the characters at once.
    char buf[enc_text_buffer_size];
    line_writer(out)
        .literal("Len: ")
        .number(hdr->len)
        .literal(" Enc: ")
        .text(td_enc_str(hdr->enc, buf, sizeof buf))
        .literal("\n");
}

} // extern "C"
