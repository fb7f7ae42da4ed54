// The text of the disk picture: an SVG document made in a buffer that goes
// to the caller's sink when full, with the numbers formatted here, without
// the C library's locale, and text escaped for XML.
#ifndef TELEDISK_MAP_SVG_WRITER_H
#define TELEDISK_MAP_SVG_WRITER_H

#include "teledisk.h"

#include "format/cp437.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace td_map {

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
        const size_t n = td_format::utf8_encode(code, utf8);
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
            character(text[i] < 0x80 ? text[i] : td_format::cp437_upper[text[i] - 0x80]);
    }

  private:
    td_sink sink_;
    uint8_t buffer_[16384];
    size_t used_ = 0;
    bool failed_ = false;
};

} // namespace td_map

#endif
