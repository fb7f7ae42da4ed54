// LZW in blocks, the stream of advanced-compression images of versions
// below 20 (docs/advanced-compression.md).
//
// A block is a 16-bit little-endian word, three times its code count, then
// the codes, 12 bits each, packed two to three bytes. Every block starts a
// new dictionary; no code is reserved.
#include "lzw.h"

#include "decode_output.h"

namespace {

constexpr size_t block_hdr_size = 2;
constexpr unsigned word_per_code = 3;
constexpr unsigned max_block_codes = 4096;
constexpr unsigned byte_codes = 256;
constexpr unsigned dictionary_size = 4096;
constexpr unsigned code_mask = 0xFFF;

// Every string of the dictionary, as its prefix (another entry) plus one
// last byte; entries below 256 are the single bytes.
class dictionary {
  public:
    dictionary() noexcept {
        for (unsigned b = 0; b < byte_codes; ++b) {
            prefix_[b] = 0;
            last_[b] = static_cast<uint8_t>(b);
            first_[b] = static_cast<uint8_t>(b);
            len_[b] = 1;
        }
    }

    unsigned next_free() const noexcept { return next_; }
    bool full() const noexcept { return next_ == dictionary_size; }
    uint8_t first_byte(unsigned code) const noexcept { return first_[code]; }

    // Adds the string `code` followed by `byte`; the dictionary is not full.
    void add(unsigned code, uint8_t byte) noexcept {
        prefix_[next_] = static_cast<uint16_t>(code);
        last_[next_] = byte;
        first_[next_] = first_[code];
        len_[next_] = static_cast<uint16_t>(len_[code] + 1);
        ++next_;
    }

    // Appends the string of `code`, cut short when the output fills up;
    // false then.
    bool write(unsigned code, decode_output &out) const noexcept {
        uint32_t len = len_[code];
        uint32_t fits = out.reserve(len);
        // The chain yields the string from its last byte back.
        for (uint32_t i = len; i-- > 0; code = prefix_[code]) {
            if (i < fits)
                out.store_ahead(i, last_[code]);
        }
        out.advance(fits);
        return fits == len;
    }

  private:
    uint16_t prefix_[dictionary_size];
    uint8_t last_[dictionary_size];
    uint8_t first_[dictionary_size];
    uint16_t len_[dictionary_size]; // at most 3841
    unsigned next_ = byte_codes;
};

// The `index`-th 12-bit code of a block whose codes start at `codes`.
unsigned code_at(const uint8_t *codes, unsigned index) noexcept {
    const uint8_t *pair = codes + (index / 2) * 3;
    if (index % 2 == 0)
        return (pair[0] | unsigned{pair[1]} << 8) & code_mask;
    return (pair[1] >> 4 | unsigned{pair[2]} << 4) & code_mask;
}

// Decodes the `count` codes of one block. Returns TD_OK or TD_ERR_INVALID.
td_status decode_block(const uint8_t *codes, unsigned count, decode_output &out) noexcept {
    dictionary dict;
    unsigned previous = code_at(codes, 0);
    if (previous >= byte_codes)
        return TD_ERR_INVALID;
    if (!dict.write(previous, out))
        return TD_ERR_INVALID;
    for (unsigned i = 1; i < count; ++i) {
        unsigned code = code_at(codes, i);
        // A full dictionary's next entry would be 4096, beyond any code.
        if (code > dict.next_free())
            return TD_ERR_INVALID;
        if (code == dict.next_free())
            dict.add(previous, dict.first_byte(previous)); // the string being defined, used at once
        else if (!dict.full())
            dict.add(previous, dict.first_byte(code));
        if (!dict.write(code, out))
            return TD_ERR_INVALID;
        previous = code;
    }
    return TD_OK;
}

} // namespace

td_status td_lzw_decode(const uint8_t *in, size_t len, uint8_t *out, uint32_t cap,
                        uint32_t *out_len) noexcept {
    decode_output output(out, cap);
    td_status status = td_lzw_decode_into(in, len, output);
    *out_len = output.len();
    return status;
}

td_status td_lzw_decode_into(const uint8_t *in, size_t len, decode_output &output) noexcept {
    td_status status = TD_OK;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < block_hdr_size) {
            status = TD_ERR_INVALID;
            break;
        }
        unsigned word = in[pos] | unsigned{in[pos + 1]} << 8;
        pos += block_hdr_size;
        unsigned count = word / word_per_code;
        size_t block_len = (size_t{word} + 1) / 2;
        if (word == 0 || word % word_per_code != 0 || count > max_block_codes || len - pos < block_len) {
            status = TD_ERR_INVALID;
            break;
        }
        if ((status = decode_block(in + pos, count, output)) != TD_OK)
            break;
        pos += block_len;
    }
    return status;
}
