/*
 * Builds JSON text by appending to one string, with no stack of open containers. Each value, key
 * and opening bracket first goes through separate(), which decides on the comma from two flags;
 * closing brackets skip it. Callers must pair brackets and follow each key with its value, since
 * nothing here checks the nesting.
 */
#include "json_writer.h"

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_escape(std::string &out, unsigned code) {
    out += "\\u00";
    out += hex_digits[(code >> 4) & 0xF];
    out += hex_digits[code & 0xF];
}

// The length of the well-formed UTF-8 sequence at `bytes[at]`, 0 when
// there is none (overlong forms, surrogates and codes past U+10FFFF
// included).
size_t utf8_sequence_length(std::string_view bytes, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned lead = byte(at);
    size_t length;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range narrows here: E0 80 80 would be overlong, and ED A0 80 would be
        // the surrogate U+D800.
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Must precede the reads below, which would otherwise run past the end of a truncated
    // sequence.
    if (bytes.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

void append_json_string(std::string &out, std::string_view bytes) {
    out += '"';
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
        } else if (c >= 0x80) {
            size_t length = utf8_sequence_length(bytes, i);
            if (length == 0) {
                append_escape(out, c);
            } else {
                out.append(bytes.substr(i, length));
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

void json_writer::separate() {
    // The key already placed the comma and cleared first_, so its value only uses up the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_)
        out_ += ',';
    first_ = false;
}

json_writer &json_writer::open(char bracket) {
    separate();
    out_ += bracket;
    first_ = true;
    return *this;
}

json_writer &json_writer::close(char bracket) {
    out_ += bracket;
    // The closed container is itself an element of its parent, so in [[],1] the 1 gets its comma
    // even though the inner array was empty.
    first_ = false;
    return *this;
}

json_writer &json_writer::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

json_writer &json_writer::string(std::string_view bytes) {
    separate();
    append_json_string(out_, bytes);
    return *this;
}

json_writer &json_writer::number(uint64_t value) {
    separate();
    out_ += std::to_string(value);
    return *this;
}

json_writer &json_writer::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
    return *this;
}

json_writer &json_writer::null() {
    separate();
    out_ += "null";
    return *this;
}
