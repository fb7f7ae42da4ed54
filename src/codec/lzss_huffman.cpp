// LZSS with adaptive Huffman coding, the stream of advanced-compression
// images of version 20 and up (docs/advanced-compression.md).
//
// The Huffman tree keeps its 627 slots in frequency order, so that a
// symbol's leaf can be moved up past every slot it now outweighs by one
// exchange; the two children of an internal node always sit side by side.
//
// Decoding is dominated by that model, which changes after every symbol,
// so it is kept for speed (the tree evolves exactly as the format fixes
// it): the walk down looks up the first levels by their bits and then
// takes two levels per step; the update finds the slot to exchange with
// from a note of where each weight ends, moves only weights and symbols
// when two leaves change places and stops below the root; the rebuild is
// one merging pass; the bits come from a 64-bit buffer, and the output
// itself serves as the window, so that a match is one bounded copy.
#include "lzss_huffman.h"

#include "decode_output.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t window_fill = 0x20;
constexpr unsigned longest_match = 60;
// Symbols 0-255 are literals, 256 and up matches of 3 to 60 bytes.
constexpr unsigned literal_count = 256;
constexpr unsigned shortest_match = 3;
constexpr unsigned symbol_count = literal_count + longest_match - shortest_match + 1; // 314
constexpr unsigned slot_count = 2 * symbol_count - 1;                                 // 627
constexpr unsigned root = slot_count - 1;
constexpr uint16_t rebuild_freq = 0x8000;
constexpr uint16_t sentinel_freq = 0xFFFF;
// How many bits of a code are looked up at once.
constexpr unsigned first_bits = 7;
// How many symbols are walked from the root, once the table of those bits
// no longer fits the tree, before it is made anew.
constexpr unsigned stale_walks = 64;
// How many slots above a heavier one the scan for the last of its old
// weight compares at once.
constexpr unsigned scan_width = 16;
// The last slot of each weight is noted by the weight's lowest 10 bits.
constexpr unsigned last_of_mask = 1023;
// A match copied at once, in the room behind the output, when its source
// lies at least so far back.
constexpr unsigned widest_copy = 64;
static_assert(widest_copy >= longest_match);
constexpr unsigned position_low_bits = 6;
constexpr unsigned position_low_mask = (1u << position_low_bits) - 1;

// Reads the input as one string of bits, each byte from its top bit down.
// The next bits wait at the top of a 64-bit buffer, refilled a word at a
// time; bits below the count are either zero or the very bits that the
// next refill puts there again.
class bit_reader {
  public:
    bit_reader(const uint8_t *in, size_t len) noexcept : next_(in), end_(in + len) {}

    // Whether `count` (at most 56) more bits are there, refilling first.
    bool has(unsigned count) noexcept {
        if (count_ < count)
            refill();
        return count_ >= count;
    }

    // The next `count` (1 to 8) bits, left in the input; has(count) must
    // hold.
    unsigned peek(unsigned count) const noexcept { return static_cast<unsigned>(buffer_ >> (64 - count)); }

    // Takes `count` bits that peek() showed.
    void skip(unsigned count) noexcept {
        buffer_ <<= count;
        count_ -= count;
    }

    // The next `count` (1 to 8) bits, the first read highest; has(count)
    // must hold.
    unsigned bits(unsigned count) noexcept {
        auto b = static_cast<unsigned>(buffer_ >> (64 - count));
        buffer_ <<= count;
        count_ -= count;
        return b;
    }

  private:
    // Tops the buffer up to at least 56 bits, or with what the input has left.
    void refill() noexcept {
        if (end_ - next_ >= 8) {
            uint64_t word = 0;
            for (unsigned i = 0; i < 8; ++i)
                word = word << 8 | next_[i];
            buffer_ |= word >> count_;
            unsigned whole = (63 - count_) / 8; // bytes of the word that fit whole
            next_ += whole;
            count_ += 8 * whole;
            return;
        }
        while (count_ <= 56 && next_ != end_) {
            buffer_ |= uint64_t{*next_++} << (56 - count_);
            count_ += 8;
        }
    }

    const uint8_t *next_;
    const uint8_t *end_;
    uint64_t buffer_ = 0;
    unsigned count_ = 0; // bits in the buffer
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

constexpr std::array<position_prefix, 256> position_prefixes = make_position_prefixes();

// Reads a match position, 0 to 4095; false when the input ends inside it.
bool read_position(bit_reader &in, unsigned &position) noexcept {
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

// The tree. The weights lie in one array in slot order, for the scan past
// lighter slots; what a slot holds (its first child, or its leaf's symbol)
// sits beside what its two children hold, so that the walk down takes two
// levels, two bits, per load. A table of where the first bits of a code
// lead from the root is made anew when an exchange touches a node it
// passes through.
//
// Two children always sit in slots 2i and 2i + 1 (the tree is built so,
// and an exchange moves what a node holds, its first child's slot with
// it). The root never moves and holds slots root - 2 and root - 1, the
// two heaviest: neither can outweigh the root, so the climb stops below
// it, and the root's weight is their sum; its own entry is a sentinel.
class huffman_model {
  public:
    huffman_model() noexcept {
        for (unsigned s = 0; s < symbol_count; ++s) {
            freq_[s] = 1;
            holds_[s].child = leaf_of(s);
        }
        for (unsigned n = symbol_count, c = 0; n < slot_count; ++n, c += 2) {
            freq_[n] = static_cast<uint16_t>(freq_[c] + freq_[c + 1]);
            holds_[n].child = static_cast<uint16_t>(c);
        }
        for (unsigned n = slot_count; n < slot_count + scan_width; ++n)
            freq_[n] = sentinel_freq;
        relink_all();
        freq_[root] = sentinel_freq;
    }

    // Walks from the root to a leaf, giving its symbol and its slot; false
    // when the input ends on the way. The first levels are looked up by
    // their bits; the rest of the way takes two levels a step, without a
    // branch on whether the code ends after the first of them.
    bool decode(bit_reader &in, unsigned &symbol, unsigned &leaf) noexcept {
        if (!in.has(first_bits))
            return decode_bit_by_bit(in, root, symbol, leaf);
        unsigned slot = root;
        if (!first_levels_stale_ || ++stale_for_ > stale_walks) {
            if (first_levels_stale_)
                look_up_first_levels();
            first_level_entry first = first_levels_[in.peek(first_bits)];
            in.skip(first.bits);
            slot = first.reached;
        }
        // `held` is what `slot` holds: a leaf's symbol ends the walk.
        unsigned held = holds_[slot].child;
        while (!is_leaf(held)) {
            if (!in.has(2))
                return decode_bit_by_bit(in, slot, symbol, leaf);
            unsigned two = in.peek(2);
            unsigned first = held + (two >> 1);
            unsigned below = holds_[slot].below[two >> 1];
            // Either the first bit reaches a leaf, in slot `first`, or the
            // second a slot (when it is a leaf, `first` stands in for the
            // load).
            bool ends = is_leaf(below);
            slot = ends ? first : below + (two & 1u);
            unsigned next = holds_[slot].child;
            held = ends ? below : next;
            in.skip(ends ? 1 : 2);
        }
        symbol = held - slot_count;
        leaf = slot;
        return true;
    }

    // Counts one more use of `symbol`, whose leaf the walk found in slot
    // `leaf` (so that the climb need not look it up), from the leaf up to
    // the root's children.
    void update(unsigned symbol, unsigned leaf) noexcept {
        if (freq_[root - 2] + freq_[root - 1] == rebuild_freq) {
            rebuild();
            leaf = leaf_[symbol]; // the rebuild moved every leaf
        }
        // (Slots as size_t, so that both compilers address a slot's weight
        // and the next one's from the same register.)
        size_t c = count_leaf(leaf);
        while (c < root - 2)
            c = count(parent_[c]);
    }

  private:
    struct content {
        uint16_t child;    // first child's slot, or leaf_of(symbol)
        uint16_t below[2]; // of a node: what its first and second child hold
        uint16_t unused;
    };

    static uint16_t leaf_of(unsigned symbol) noexcept { return static_cast<uint16_t>(slot_count + symbol); }
    static bool is_leaf(unsigned child) noexcept { return child >= slot_count; }

    // Where each string of first_bits bits leads from the root: the slot
    // reached, a leaf within fewer bits or the slot after all of them.
    struct first_level_entry {
        uint16_t reached;
        uint16_t bits; // taken to reach it
    };

    // Fills the entries of the `bits`-bit code `code`, which leads to
    // `slot`, and marks the nodes passed on the way, whose contents they
    // rely on (what the slot reached holds is read at each walk).
    void look_up_first_levels(unsigned slot, unsigned code, unsigned bits) noexcept {
        unsigned child = holds_[slot].child;
        if (bits == first_bits || is_leaf(child)) {
            unsigned spread = first_bits - bits;
            for (unsigned i = code << spread; i < (code + 1) << spread; ++i)
                first_levels_[i] = {static_cast<uint16_t>(slot), static_cast<uint16_t>(bits)};
            return;
        }
        relied_on_[slot] = true;
        look_up_first_levels(child, code << 1, bits + 1);
        look_up_first_levels(child + 1, code << 1 | 1, bits + 1);
    }

    // While the top of the tree keeps changing (as it does early in a
    // stream), the table would be made anew for a few symbols each time:
    // the walk starts at the root until the tree has held still for a
    // while.
    void make_first_levels_stale() noexcept {
        first_levels_stale_ = true;
        stale_for_ = 0;
    }

    void look_up_first_levels() noexcept {
        std::memset(relied_on_, 0, sizeof relied_on_);
        look_up_first_levels(root, 0, 0);
        first_levels_stale_ = false;
    }

    // The walk from `slot` down one bit at a time, for the last bits of the
    // input; the same results as decode().
    bool decode_bit_by_bit(bit_reader &in, unsigned slot, unsigned &symbol, unsigned &leaf) const noexcept {
        while (!is_leaf(holds_[slot].child)) {
            if (!in.has(1))
                return false;
            slot = holds_[slot].child + in.bits(1);
        }
        symbol = holds_[slot].child - slot_count;
        leaf = slot;
        return true;
    }

    // Adds one to the weight of slot `c`; if it now outweighs the slot
    // above, moves it up past every slot lighter than it (the sentinel
    // stops the scan). Returns the slot it ends in.
    size_t count(size_t c) noexcept {
        auto k = static_cast<uint16_t>(freq_[c] + 1);
        freq_[c] = k;
        if (k <= freq_[c + 1])
            return c;
        return move_up(static_cast<unsigned>(c), k - 1u);
    }

    // count() for the leaf in slot `c`, where most exchanges happen. A
    // leaf that stays was the last of its old weight: the note of that
    // weight's last slot moves down to the slot below (0, which never
    // passes the check, for none).
    unsigned count_leaf(unsigned c) noexcept {
        auto k = static_cast<uint16_t>(freq_[c] + 1);
        freq_[c] = k;
        if (k <= freq_[c + 1]) {
            last_of_[(k - 1u) & last_of_mask] = static_cast<uint16_t>(c != 0 ? c - 1 : 0);
            return c;
        }
        return move_leaf_up(c, k - 1u);
    }

    // move_up() for a leaf, which usually changes places with another
    // leaf: then only the weights and symbols move, and no slot that the
    // table of the first levels relies on is touched (those hold nodes).
    [[gnu::noinline]] unsigned move_leaf_up(unsigned c, unsigned w) noexcept {
        unsigned l = last_of_weight(c, w);
        unsigned other = holds_[l].child;
        if (!is_leaf(other)) {
            exchange(c, l);
        } else {
            unsigned moved = holds_[c].child;
            freq_[c] = static_cast<uint16_t>(w);
            freq_[l] = static_cast<uint16_t>(w + 1);
            holds_[c].child = static_cast<uint16_t>(other);
            holds_[l].child = static_cast<uint16_t>(moved);
            leaf_[other - slot_count] = static_cast<uint16_t>(c);
            leaf_[moved - slot_count] = static_cast<uint16_t>(l);
            tell_parent(c, other);
            tell_parent(l, moved);
        }
        last_of_[w & last_of_mask] = static_cast<uint16_t>(l - 1);
        return l;
    }

    // Moves slot `c`, one heavier than its old weight `w`, past the slots
    // of that weight. Kept out of line, so that the climb in update()
    // keeps its values in registers with either compiler.
    [[gnu::noinline]] unsigned move_up(unsigned c, unsigned w) noexcept {
        unsigned l = last_of_weight(c, w);
        exchange(c, l);
        // Slot l - 1 (at least c) now ends the slots of weight w.
        last_of_[w & last_of_mask] = static_cast<uint16_t>(l - 1);
        return l;
    }

    // The last slot of weight `w`, which slot `c` + 1 has: usually the one
    // noted for that weight, else found by a scan.
    unsigned last_of_weight(unsigned c, unsigned w) const noexcept {
        unsigned l = last_of_[w & last_of_mask];
        if (l > c && freq_[l] == w && freq_[l + 1] > w)
            return l;
        return scan_for_last_of_weight(c, w);
    }

    // The same by a scan, out of line as it is rarely needed.
    [[gnu::noinline]] unsigned scan_for_last_of_weight(unsigned c, unsigned w) const noexcept {
        // The weights are in order: the slots of weight w are the next
        // `lighter`, counted without a branch over the usual distances.
        unsigned lighter = 0;
        for (unsigned i = 1; i <= scan_width; ++i)
            lighter += freq_[c + i] == w;
        unsigned l = c + lighter;
        while (freq_[l + 1] == w)
            ++l;
        return l;
    }

    // Exchanges what slots `c` and `l` hold, weights included; each slot
    // keeps its own parent, which is told what its child now holds. Out of
    // line: a leaf seldom changes places with a node.
    [[gnu::noinline]] void exchange(unsigned c, unsigned l) noexcept {
        uint16_t freq = freq_[c];
        freq_[c] = freq_[l];
        freq_[l] = freq;
        content moved = holds_[c];
        holds_[c] = holds_[l];
        holds_[l] = moved;
        relink(c);
        relink(l);
        tell_parent(c, holds_[c].child);
        tell_parent(l, holds_[l].child);
        if (relied_on_[c] || relied_on_[l])
            make_first_levels_stale();
    }

    // Points what `slot` holds back at it: a leaf's symbol at its slot, a
    // node's children at it as their parent.
    void relink(unsigned slot) noexcept {
        unsigned c = holds_[slot].child;
        if (is_leaf(c)) {
            leaf_[c - slot_count] = static_cast<uint16_t>(slot);
            return;
        }
        parent_[c] = static_cast<uint16_t>(slot);
        parent_[c + 1] = static_cast<uint16_t>(slot);
    }

    // Tells the parent of `slot` (not the root) that `slot` holds `held`,
    // as its first or second child by the slot's lowest bit.
    void tell_parent(unsigned slot, unsigned held) noexcept {
        holds_[parent_[slot]].below[slot & 1] = static_cast<uint16_t>(held);
    }

    // Every link anew; each slot's parent is linked before it is told.
    void relink_all() noexcept {
        for (unsigned slot = slot_count; slot-- > 0;)
            relink(slot);
        for (unsigned slot = 0; slot < root; ++slot)
            tell_parent(slot, holds_[slot].child);
    }

    // Halves every leaf's count and builds the tree anew from them, so the
    // counts stay within 16 bits and old statistics fade. Done in one pass,
    // without moving a slot twice.
    void rebuild() noexcept {
        // The leaves in slot order, so by weight, which halving keeps.
        uint16_t leaf_freq[symbol_count];
        uint16_t leaf_child[symbol_count];
        unsigned leaves = 0;
        for (unsigned n = 0; n < slot_count; ++n) {
            if (is_leaf(holds_[n].child)) {
                leaf_freq[leaves] = static_cast<uint16_t>((freq_[n] + 1) / 2);
                leaf_child[leaves] = holds_[n].child;
                ++leaves;
            }
        }
        // The tree pairs slots 0-1, 2-3, ... in turn, and each new node
        // goes in behind every slot of no greater weight. The nodes come
        // out in order of weight, so the slots are the leaves and the nodes
        // merged, a leaf first between equals; a node is made once its
        // second child has its slot.
        unsigned leaf = 0;
        unsigned node = 0; // the next node to place pairs slots 2 node and 2 node + 1
        for (unsigned n = 0; n < slot_count; ++n) {
            bool node_made = 2 * node + 1 < n;
            unsigned node_freq = node_made ? freq_[2 * node] + freq_[2 * node + 1] : 0;
            if (node_made && (leaf == symbol_count || node_freq < leaf_freq[leaf])) {
                freq_[n] = static_cast<uint16_t>(node_freq);
                holds_[n].child = static_cast<uint16_t>(2 * node);
                ++node;
            } else {
                freq_[n] = leaf_freq[leaf];
                holds_[n].child = leaf_child[leaf];
                ++leaf;
            }
        }
        relink_all();
        freq_[root] = sentinel_freq;
        make_first_levels_stale();
    }

    // The weights in ascending order but the root's, then sentinels for the
    // scan in count().
    uint16_t freq_[slot_count + scan_width] = {};
    // The last slot of each weight, as far as count() knows it, by the
    // weight's lowest bits; checked before it is used.
    uint16_t last_of_[last_of_mask + 1] = {};
    uint16_t parent_[slot_count] = {}; // unused for the root
    content holds_[slot_count] = {};
    uint16_t leaf_[symbol_count] = {}; // slot of each symbol's leaf
    first_level_entry first_levels_[1u << first_bits] = {};
    bool relied_on_[slot_count] = {}; // whose content an entry of first_levels_ was made from
    bool first_levels_stale_ = true;
    unsigned stale_for_ = 0; // symbols walked from the root since first_levels_ went stale
};

// The output, which is also the window: a match copies from the bytes
// decoded before it, and reaching back beyond the first of them finds the
// spaces the window starts with.
class window {
  public:
    explicit window(decode_output &out) noexcept : out_(out), start_(out.len()) {}

    bool literal(uint8_t byte) noexcept { return out_.put(byte); }

    // Copies `len` bytes from `position` + 1 bytes back; a source that
    // overlaps the destination repeats fresh output, as a byte-by-byte copy
    // would.
    bool match(unsigned position, unsigned len) noexcept {
        uint32_t fits = out_.reserve(len);
        uint8_t *to = out_.ahead();
        uint32_t distance = position + 1;
        uint32_t made = out_.len() - start_;
        if (to != nullptr && distance >= widest_copy && distance <= made && out_.spare() >= widest_copy) {
            // The usual case, a source well behind: a copy of fixed width
            // (what it writes past the match is output's spare room).
            std::memcpy(to, to - distance, widest_copy);
        } else if (to != nullptr) {
            uint32_t i = 0;
            if (distance > made) {
                i = distance - made < fits ? distance - made : fits;
                std::memset(to, window_fill, i);
            }
            if (i < fits) {
                // From here on the source lies within this stream's output.
                const uint8_t *from = to + i - distance;
                uint32_t rest = fits - i;
                if (rest <= distance)
                    std::memcpy(to + i, from, rest); // no overlap
                else
                    for (uint32_t j = 0; j < rest; ++j)
                        to[i + j] = from[j];
            }
        }
        out_.advance(fits);
        return fits == len;
    }

  private:
    decode_output &out_;
    uint32_t start_; // where this stream's output begins
};

} // namespace

td_status td_lzss_huffman_decode(const uint8_t *in, size_t len, uint8_t *out, uint32_t cap,
                                 uint32_t *out_len) noexcept {
    decode_output output(out, cap);
    td_status status = td_lzss_huffman_decode_into(in, len, output);
    *out_len = output.len();
    return status;
}

td_status td_lzss_huffman_decode_into(const uint8_t *in, size_t len, decode_output &output) noexcept {
    bit_reader bits(in, len);
    huffman_model model;
    window recent(output);
    td_status status = TD_OK;

    unsigned symbol = 0;
    unsigned leaf = 0;
    while (model.decode(bits, symbol, leaf)) {
        model.update(symbol, leaf);
        if (symbol < literal_count) {
            if (!recent.literal(static_cast<uint8_t>(symbol))) {
                status = TD_ERR_INVALID;
                break;
            }
            continue;
        }
        unsigned position = 0;
        if (!read_position(bits, position))
            break;
        if (!recent.match(position, symbol - literal_count + shortest_match)) {
            status = TD_ERR_INVALID;
            break;
        }
    }
    return status;
}
