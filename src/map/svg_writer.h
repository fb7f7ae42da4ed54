// The text of the disk picture: an SVG document made in a buffer that goes
// to the caller's sink when full, with the numbers formatted here, without
// the C library's locale, and text escaped for XML.
#ifndef TELEDISK_MAP_SVG_WRITER_H
#define TELEDISK_MAP_SVG_WRITER_H

#include "teledisk.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace td_map {

// Code page 437, the upper half: what the DOS imaging program showed for
// the comment's bytes 0x80 to 0xFF.
inline constexpr uint16_t cp437_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

inline constexpr uint32_t replacement_character = 0xFFFD;

// The document as it is made: bytes gather in a buffer that goes to the
// sink when full. After the first short put nothing more is put.
class svg_writer {
  public:
    explicit svg_writer(const td_sink &sink) : sink_(sink) {}

    bool flush() {
        if (!failed_ && used_ > 0 && sink_.put(sink_.ctx, buffer_, used_, 1) == 0)
            failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

    svg_writer &operator<<(std::string_view text) {
        while (!text.empty()) {
            if (used_ == sizeof buffer_)
                flush();
            size_t n = std::min(text.size(), sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
        return *this;
    }
    svg_writer &operator<<(char c) { return *this << std::string_view(&c, 1); }

    svg_writer &operator<<(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return *this << std::string_view(digits + sizeof digits - n, n);
    }
    svg_writer &operator<<(uint32_t value) { return *this << uint64_t{value}; }
    svg_writer &operator<<(unsigned char value) { return *this << uint64_t{value}; }

    // A length or coordinate to one decimal place, without a trailing ".0".
    void fixed(double value) {
        auto tenths = static_cast<long long>(std::llround(value * 10));
        if (tenths < 0) {
            *this << '-';
            tenths = -tenths;
        }
        *this << static_cast<uint64_t>(tenths / 10);
        if (tenths % 10 != 0)
            *this << '.' << static_cast<char>('0' + tenths % 10);
    }

    // Two hexadecimal digits.
    void hex2(uint8_t value) {
        constexpr char digits[] = "0123456789abcdef";
        *this << digits[value >> 4] << digits[value & 0x0F];
    }

    // One character of text, escaped for XML; the characters XML 1.0 does
    // not allow (most controls) become U+FFFD.
    void character(uint32_t code) {
        switch (code) {
        case '&': *this << "&amp;"; return;
        case '<': *this << "&lt;"; return;
        case '>': *this << "&gt;"; return;
        case '"': *this << "&quot;"; return;
        case '\'': *this << "&apos;"; return;
        default: break;
        }
        if (code == '\t')
            code = ' ';
        if (code < 0x20 || code == 0x7F || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
            code == 0xFFFF || code > 0x10FFFF)
            code = replacement_character;
        char utf8[4];
        size_t n;
        if (code < 0x80) {
            utf8[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            utf8[0] = static_cast<char>(0xC0 | (code >> 6));
            utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            utf8[0] = static_cast<char>(0xE0 | (code >> 12));
            utf8[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            utf8[0] = static_cast<char>(0xF0 | (code >> 18));
            utf8[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8[3] = static_cast<char>(0x80 | (code & 0x3F));
            n = 4;
        }
        *this << std::string_view(utf8, n);
    }

    // NUL-terminated UTF-8 text; each byte, or cut or overlong sequence,
    // that does not form a character becomes U+FFFD.
    void utf8_text(const char *text) {
        auto *p = reinterpret_cast<const uint8_t *>(text);
        while (*p != 0) {
            uint32_t code = *p;
            size_t extra = code >= 0xF0 && code <= 0xF4 ? 3 : code >= 0xE0 ? 2 : code >= 0xC2 ? 1 : 0;
            if (code >= 0x80 && extra == 0) {
                character(replacement_character);
                ++p;
                continue;
            }
            if (extra > 0) {
                code &= 0x3Fu >> extra;
                size_t i = 1;
                for (; i <= extra && (p[i] & 0xC0) == 0x80; ++i)
                    code = (code << 6) | (p[i] & 0x3Fu);
                constexpr uint32_t shortest[4] = {0, 0x80, 0x800, 0x10000};
                if (i <= extra || code < shortest[extra]) {
                    // One U+FFFD for the lead byte and the continuation
                    // bytes that followed it.
                    character(replacement_character);
                    p += i;
                    continue;
                }
            }
            character(code);
            p += extra + 1;
        }
    }

    // `len` bytes of code page 437.
    void cp437_text(const uint8_t *text, size_t len) {
        for (size_t i = 0; i < len; ++i)
            character(text[i] < 0x80 ? text[i] : cp437_upper[text[i] - 0x80]);
    }

  private:
    td_sink sink_;
    uint8_t buffer_[16384];
    size_t used_ = 0;
    bool failed_ = false;
};

} // namespace td_map

#endif
