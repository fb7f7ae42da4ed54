// A straightforward copy of the LZSS + adaptive Huffman decoder as it
// stood before it was made fast: a bit at a time, the tree in separate
// arrays, a ring window beside the output. The fuzz target for the decoders
// and the unit tests check the library's decoder against it, byte for byte
// and status for status (docs/advanced-compression.md).
#ifndef TELEDISK_TEST_LZSS_HUFFMAN_REFERENCE_HPP
#define TELEDISK_TEST_LZSS_HUFFMAN_REFERENCE_HPP

#include "teledisk.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace td_test {
namespace lzss_huffman_reference_detail {

// At most `cap` bytes into `data`, or only counted when `data` is null.
class reference_output {
  public:
    reference_output(uint8_t *data, uint32_t cap) noexcept : data_(data), cap_(cap) {}

    bool put(uint8_t byte) noexcept {
        if (len_ == cap_)
            return false;
        if (data_ != nullptr)
            data_[len_] = byte;
        ++len_;
        return true;
    }

    uint32_t len() const noexcept { return len_; }

  private:
    uint8_t *data_;
    uint32_t cap_;
    uint32_t len_ = 0;
};

constexpr unsigned window_size = 4096;
constexpr unsigned window_mask = window_size - 1;
constexpr uint8_t window_fill = 0x20;
constexpr unsigned longest_match = 60;
constexpr unsigned first_write = window_size - longest_match;
// Symbols 0-255 are literals, 256 and up matches of 3 to 60 bytes.
constexpr unsigned literal_count = 256;
constexpr unsigned shortest_match = 3;
constexpr unsigned symbol_count = literal_count + longest_match - shortest_match + 1; // 314
constexpr unsigned slot_count = 2 * symbol_count - 1;                                 // 627
constexpr unsigned root = slot_count - 1;
constexpr uint16_t rebuild_freq = 0x8000;
constexpr uint16_t sentinel_freq = 0xFFFF;
constexpr unsigned position_low_bits = 6;
constexpr unsigned position_low_mask = (1u << position_low_bits) - 1;

// Reads the input as one string of bits, each byte from its top bit down.
class bit_reader {
  public:
    bit_reader(const uint8_t *in, size_t len) noexcept : in_(in), bits_(static_cast<uint64_t>(len) * 8) {}

    bool has(unsigned count) const noexcept { return bits_ - pos_ >= count; }

    // The next bit; has(1) must hold.
    unsigned bit() noexcept {
        unsigned byte = in_[pos_ >> 3];
        auto shift = static_cast<unsigned>(7 - (pos_ & 7));
        ++pos_;
        return (byte >> shift) & 1u;
    }

    // The next `count` bits, the first read highest; has(count) must hold.
    unsigned bits(unsigned count) noexcept {
        unsigned value = 0;
        for (unsigned i = 0; i < count; ++i)
            value = value << 1 | bit();
        return value;
    }

  private:
    const uint8_t *in_;
    uint64_t bits_;
    uint64_t pos_ = 0;
};

// The upper 6 bits of a match position and the length of their prefix
// code, looked up by the first 8 bits read for the position.
struct position_prefix {
    uint8_t upper;
    uint8_t code_len;
};

constexpr std::array<position_prefix, 256> make_position_prefixes() {
    // Each row: the first byte of a range, the upper bits it starts with and
    // the code length; every code of length L covers 2^(8 - L) bytes.
    constexpr unsigned rows[][3] = {
        {0x00, 0, 3}, {0x20, 1, 4}, {0x50, 4, 5}, {0x90, 12, 6}, {0xC0, 24, 7}, {0xF0, 48, 8},
    };
    std::array<position_prefix, 256> table{};
    unsigned row = 0;
    for (unsigned b = 0; b < 256; ++b) {
        if (row + 1 < std::size(rows) && b >= rows[row + 1][0])
            ++row;
        unsigned upper = rows[row][1] + ((b - rows[row][0]) >> (8 - rows[row][2]));
        table[b] = {static_cast<uint8_t>(upper), static_cast<uint8_t>(rows[row][2])};
    }
    return table;
}

inline constexpr std::array<position_prefix, 256> position_prefixes = make_position_prefixes();

// Reads a match position, 0 to 4095; false when the input ends inside it.
inline bool read_position(bit_reader &in, unsigned &position) noexcept {
    if (!in.has(8))
        return false;
    unsigned first = in.bits(8);
    position_prefix prefix = position_prefixes[first];
    unsigned more = prefix.code_len - 2u;
    if (!in.has(more))
        return false;
    unsigned low = ((first << more) | in.bits(more)) & position_low_mask;
    position = unsigned{prefix.upper} << position_low_bits | low;
    return true;
}

class huffman_model {
  public:
    huffman_model() noexcept {
        for (unsigned s = 0; s < symbol_count; ++s) {
            freq_[s] = 1;
            child_[s] = leaf_of(s);
        }
        for (unsigned n = symbol_count, c = 0; n < slot_count; ++n, c += 2) {
            freq_[n] = static_cast<uint16_t>(freq_[c] + freq_[c + 1]);
            child_[n] = static_cast<uint16_t>(c);
        }
        freq_[slot_count] = sentinel_freq;
        relink_all();
    }

    // Walks from the root to a leaf; false when the input ends on the way.
    bool decode(bit_reader &in, unsigned &symbol) const noexcept {
        unsigned slot = root;
        while (!is_leaf(slot)) {
            if (!in.has(1))
                return false;
            slot = child_[slot] + in.bit();
        }
        symbol = child_[slot] - slot_count;
        return true;
    }

    // Counts one more use of `symbol`, from its leaf up to the root.
    void update(unsigned symbol) noexcept {
        if (freq_[root] == rebuild_freq)
            rebuild();
        unsigned c = leaf_[symbol];
        for (;;) {
            auto k = static_cast<uint16_t>(freq_[c] + 1);
            freq_[c] = k;
            if (k > freq_[c + 1]) {
                // Move up past every slot now lighter than this one; the
                // sentinel stops the scan.
                unsigned l = c + 1;
                while (k > freq_[l + 1])
                    ++l;
                freq_[c] = freq_[l];
                freq_[l] = k;
                uint16_t moved = child_[c];
                child_[c] = child_[l];
                child_[l] = moved;
                relink(c);
                relink(l);
                c = l;
            }
            if (c == root)
                return;
            c = parent_[c];
        }
    }

  private:
    static uint16_t leaf_of(unsigned symbol) noexcept { return static_cast<uint16_t>(slot_count + symbol); }
    bool is_leaf(unsigned slot) const noexcept { return child_[slot] >= slot_count; }

    // Points what `slot` holds back at it.
    void relink(unsigned slot) noexcept {
        unsigned c = child_[slot];
        if (c >= slot_count) {
            leaf_[c - slot_count] = static_cast<uint16_t>(slot);
        } else {
            parent_[c] = static_cast<uint16_t>(slot);
            parent_[c + 1] = static_cast<uint16_t>(slot);
        }
    }

    void relink_all() noexcept {
        for (unsigned slot = 0; slot < slot_count; ++slot)
            relink(slot);
    }

    // Halves every leaf's count and builds the tree anew from them, so the
    // counts stay within 16 bits and old statistics fade.
    void rebuild() noexcept {
        unsigned leaves = 0;
        for (unsigned slot = 0; slot < slot_count; ++slot) {
            if (is_leaf(slot)) {
                freq_[leaves] = static_cast<uint16_t>((freq_[slot] + 1) / 2);
                child_[leaves] = child_[slot];
                ++leaves;
            }
        }
        // Pair slots 0-1, 2-3, ... in turn; each new node goes in behind
        // every slot of no greater weight, keeping the order. Its children
        // sit below where it lands, so none of them moves.
        for (unsigned node = symbol_count, c = 0; node < slot_count; ++node, c += 2) {
            auto f = static_cast<uint16_t>(freq_[c] + freq_[c + 1]);
            unsigned p = node;
            while (freq_[p - 1] > f)
                --p;
            std::memmove(&freq_[p + 1], &freq_[p], (node - p) * sizeof freq_[0]);
            std::memmove(&child_[p + 1], &child_[p], (node - p) * sizeof child_[0]);
            freq_[p] = f;
            child_[p] = static_cast<uint16_t>(c);
        }
        relink_all();
    }

    uint16_t freq_[slot_count + 1]; // weights in ascending order, then the sentinel
    uint16_t child_[slot_count];    // first child's slot, or leaf_of(symbol)
    uint16_t parent_[slot_count];   // unused for the root
    uint16_t leaf_[symbol_count];   // slot of each symbol's leaf
};

// The 4 KiB window of recent output, filled with spaces at the start, so
// a match may reach back before the first byte.
class window {
  public:
    window() noexcept { std::memset(bytes_, window_fill, sizeof bytes_); }

    bool literal(reference_output &out, uint8_t byte) noexcept {
        if (!out.put(byte))
            return false;
        bytes_[write_] = byte;
        write_ = (write_ + 1) & window_mask;
        return true;
    }

    // Copies `len` bytes from `position` + 1 bytes back, one at a time, so
    // that a source overlapping the destination repeats fresh output.
    bool match(reference_output &out, unsigned position, unsigned len) noexcept {
        unsigned from = (write_ - position - 1) & window_mask;
        for (unsigned i = 0; i < len; ++i) {
            if (!literal(out, bytes_[from]))
                return false;
            from = (from + 1) & window_mask;
        }
        return true;
    }

  private:
    uint8_t bytes_[window_size];
    unsigned write_ = first_write;
};

} // namespace lzss_huffman_reference_detail

// Decodes as td_lzss_huffman_decode does: at most `cap` bytes into `out`
// (or only counted when `out` is null); TD_ERR_INVALID when the stream
// decodes to more than `cap` bytes.
inline td_status lzss_huffman_reference_decode(const uint8_t *in, size_t len, uint8_t *out, uint32_t cap,
                                               uint32_t *out_len) noexcept {
    using namespace lzss_huffman_reference_detail;
    reference_output output(out, cap);
    bit_reader bits(in, len);
    huffman_model model;
    window recent;
    td_status status = TD_OK;

    unsigned symbol = 0;
    while (model.decode(bits, symbol)) {
        model.update(symbol);
        if (symbol < literal_count) {
            if (!recent.literal(output, static_cast<uint8_t>(symbol))) {
                status = TD_ERR_INVALID;
                break;
            }
            continue;
        }
        unsigned position = 0;
        if (!read_position(bits, position))
            break;
        if (!recent.match(output, position, symbol - literal_count + shortest_match)) {
            status = TD_ERR_INVALID;
            break;
        }
    }
    *out_len = output.len();
    return status;
}

} // namespace td_test

#endif
