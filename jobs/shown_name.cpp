/*
 * Decides byte by byte what of a name may stand on an output line, and rewrites the rest.
 * plain_length is the shared test: it gives the length of a showable UTF-8 sequence, or 0 for a
 * byte to escape. The two rewriting functions return a plain copy when no byte gives 0; otherwise
 * they walk the text and hand each run of such bytes to escape_run. is_utf8 uses the same test but
 * lets control characters through, while hex_bytes works without it.
 */
#include "shown_name.h"

#include <cstdint>

namespace {

// The length of the UTF-8 sequence at `at` that a line may show as it is
// (not a control character, C0 or C1), or 0 for a byte to quote.
size_t plain_length(std::string_view s, size_t at) {
    const auto b = static_cast<uint8_t>(s[at]);
    if (b < 0x20 || b == 0x7F)
        return 0;
    if (b < 0x80)
        return 1;
    // 0x80-0xBF are continuation bytes and 0xC0 and 0xC1 could only begin overlong forms, so they
    // get 0. Bytes from 0xF5 up come out as 3 here and are refused by the next test.
    size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 0;
    if (b >= 0xF5 || len == 0 || at + len > s.size())
        return 0;
    // Keeps the 5, 4 or 3 payload bits of the lead byte; each continuation byte adds 6 more. E2 82
    // AC goes 0x2, 0x82, 0x20AC.
    uint32_t cp = b & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<uint8_t>(s[at + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (c & 0x3Fu);
    }
    // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
        return 0;
    return len;
}

// One byte inside $'...'.
void escape_byte(std::string &out, uint8_t b) {
    switch (b) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    // Three octal digits, from the top two bits down: 0x1B becomes \033, 0xFF becomes \377.
    out += '\\';
    out += static_cast<char>('0' + (b >> 6));
    out += static_cast<char>('0' + ((b >> 3) & 7));
    out += static_cast<char>('0' + (b & 7));
}

bool needs_quoting(std::string_view s) {
    for (size_t at = 0; at < s.size();) {
        size_t len = plain_length(s, at);
        if (len == 0)
            return true;
        at += len;
    }
    return false;
}

// The run of bytes to quote at `at`, as $'...'; returns where it ends.
size_t escape_run(std::string &out, std::string_view s, size_t at) {
    out += "$'";
    while (at < s.size() && plain_length(s, at) == 0)
        escape_byte(out, static_cast<uint8_t>(s[at++]));
    out += '\'';
    return at;
}

} // namespace

std::string shown_name(std::string_view name) {
    if (!needs_quoting(name))
        return std::string(name);
    std::string out;
    bool open = false;
    for (size_t at = 0; at < name.size();) {
        size_t len = plain_length(name, at);
        // A shell has no escape inside single quotes, so the open part is closed before either
        // special form. The name it's followed by a newline becomes 'it'\''s'$'\n'.
        if (len == 0 || name[at] == '\'') {
            if (open)
                out += '\'';
            open = false;
            if (len == 0) {
                at = escape_run(out, name, at);
            } else {
                out += "\\'";
                ++at;
            }
            continue;
        }
        if (!open)
            out += '\'';
        open = true;
        out.append(name.substr(at, len));
        at += len;
    }
    if (open)
        out += '\'';
    return out;
}

std::string shown_text(std::string_view text) {
    if (!needs_quoting(text))
        return std::string(text);
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t len = plain_length(text, at);
        if (len == 0) {
            at = escape_run(out, text, at);
        } else {
            out.append(text.substr(at, len));
            at += len;
        }
    }
    return out;
}

bool is_utf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto b = static_cast<uint8_t>(text[at]);
        size_t len = plain_length(text, at);
        // Control characters are UTF-8 all the same.
        if (len == 0 && b >= 0x80) {
            // A C1 control (U+0080-U+009F) is UTF-8 too.
            if (b == 0xC2 && at + 1 < text.size() && (static_cast<uint8_t>(text[at + 1]) & 0xE0) == 0x80) {
                // Both bytes are passed together; the second, taken alone, would be refused as a
                // stray continuation byte.
                at += 2;
                continue;
            }
            return false;
        }
        at += len == 0 ? 1 : len;
    }
    return true;
}

std::string hex_bytes(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        const auto b = static_cast<uint8_t>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
