// An encoder for the LZSS + adaptive Huffman stream of advanced-compression
// images, for round trips through the library's decoder. Its tree model is
// written apart from the decoder's and finds its slots by binary search over
// the ordered weights, so the two agree only if both keep the model as
// docs/advanced-compression.md describes it.
#ifndef TELEDISK_TEST_LZSS_HUFFMAN_ENCODER_HPP
#define TELEDISK_TEST_LZSS_HUFFMAN_ENCODER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace td_test {

struct lzss_huffman_encoded {
    std::vector<uint8_t> stream;
    size_t symbols = 0;           // literals and matches
    size_t matches = 0;           // of them, matches
    size_t rebuilds = 0;          // times the tree was rebuilt at a root weight of 0x8000
    uint64_t upper_positions = 0; // bit U set once a position with upper 6 bits U was written
};

class lzss_huffman_encoder {
  public:
    // Encodes `data` with greedy matching; the last byte is padded with the
    // start of a code that the padding cannot complete, so the stream
    // decodes to exactly `data`.
    static lzss_huffman_encoded encode(const std::vector<uint8_t> &data) {
        lzss_huffman_encoder e;
        e.run(data);
        return e.out_;
    }

    // `matches` matches of the longest length, 60 bytes, one byte back:
    // since the window starts full of spaces, the stream decodes to
    // 60 x `matches` spaces, about 10 bits per match (an expansion bomb).
    static lzss_huffman_encoded encode_spaces(uint64_t matches) {
        lzss_huffman_encoder e;
        for (uint64_t i = 0; i < matches; ++i) {
            e.put_symbol(256 + max_match - min_match);
            e.put_position(0);
            ++e.out_.matches;
        }
        e.pad();
        return e.out_;
    }

  private:
    static constexpr size_t symbols = 314;
    static constexpr size_t slots = 2 * symbols - 1;
    static constexpr size_t root = slots - 1;
    static constexpr size_t window = 4096;
    static constexpr size_t max_match = 60;
    static constexpr size_t min_match = 3;

    struct slot {
        uint32_t weight;
        bool leaf;
        uint16_t value; // the symbol of a leaf, else the slot of the first child
    };

    lzss_huffman_encoder() {
        for (size_t s = 0; s < symbols; ++s)
            tree_[s] = {1, true, static_cast<uint16_t>(s)};
        for (size_t n = symbols; n < slots; ++n) {
            size_t first = 2 * (n - symbols);
            tree_[n] = {tree_[first].weight + tree_[first + 1].weight, false, static_cast<uint16_t>(first)};
        }
        link();
    }

    void link_slot(size_t n) {
        if (tree_[n].leaf) {
            where_[tree_[n].value] = n;
        } else {
            up_[tree_[n].value] = n;
            up_[tree_[n].value + 1u] = n;
        }
    }

    void link() {
        for (size_t n = 0; n < slots; ++n)
            link_slot(n);
    }

    void rebuild() {
        ++out_.rebuilds;
        std::vector<slot> fresh;
        for (const slot &s : tree_)
            if (s.leaf)
                fresh.push_back({(s.weight + 1) / 2, true, s.value});
        for (size_t first = 0; fresh.size() < slots; first += 2) {
            slot node{fresh[first].weight + fresh[first + 1].weight, false, static_cast<uint16_t>(first)};
            auto at = std::upper_bound(fresh.begin(), fresh.end(), node.weight,
                                       [](uint32_t w, const slot &s) { return w < s.weight; });
            fresh.insert(at, node);
        }
        std::copy(fresh.begin(), fresh.end(), tree_);
        link();
    }

    // The first slot from `from` on whose weight is at least `k` (slots
    // when there is none); the weights are in ascending order.
    size_t first_at_least(size_t from, uint32_t k) const {
        size_t lo = from, hi = slots;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (tree_[mid].weight < k)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    void update(size_t symbol) {
        if (tree_[root].weight == 0x8000)
            rebuild();
        size_t c = where_[symbol];
        for (;;) {
            uint32_t k = ++tree_[c].weight;
            // The highest slot that weighs less than k.
            size_t l = first_at_least(c + 1, k) - 1;
            if (l != c) {
                // Slot l takes c's content at weight k, slot c l's content.
                std::swap(tree_[c], tree_[l]);
                link_slot(c);
                link_slot(l);
                c = l;
            }
            if (c == root)
                return;
            c = up_[c];
        }
    }

    // The code of `symbol`, root first, into `bits`; returns its length.
    size_t code_of(size_t symbol, bool (&bits)[slots]) const {
        size_t len = 0;
        for (size_t n = where_[symbol]; n != root; n = up_[n])
            bits[len++] = n != tree_[up_[n]].value;
        std::reverse(bits, bits + len);
        return len;
    }

    void put_bit(bool bit) {
        if (bit_count_ % 8 == 0)
            out_.stream.push_back(0);
        if (bit)
            out_.stream.back() = static_cast<uint8_t>(out_.stream.back() | (0x80 >> (bit_count_ % 8)));
        ++bit_count_;
    }

    void put_bits(unsigned value, unsigned count) {
        while (count-- > 0)
            put_bit(((value >> count) & 1u) != 0);
    }

    void put_symbol(size_t symbol) {
        bool code[slots];
        size_t len = code_of(symbol, code);
        for (size_t i = 0; i < len; ++i)
            put_bit(code[i]);
        update(symbol);
        ++out_.symbols;
    }

    // Positions: a prefix code for the upper 6 bits, then the lower 6.
    void put_position(unsigned position) {
        struct range {
            unsigned first_upper, code_len, first_code;
        };
        // first_code: the first byte of the range, shifted down to code_len bits.
        const range ranges[] = {{0, 3, 0x00 >> 5},  {1, 4, 0x20 >> 4},  {4, 5, 0x50 >> 3},
                                {12, 6, 0x90 >> 2}, {24, 7, 0xC0 >> 1}, {48, 8, 0xF0}};
        const unsigned bounds[] = {1, 4, 12, 24, 48, 64};
        unsigned upper = position >> 6;
        out_.upper_positions |= uint64_t{1} << upper;
        size_t r = 0;
        while (upper >= bounds[r])
            ++r;
        put_bits(ranges[r].first_code + (upper - ranges[r].first_upper), ranges[r].code_len);
        put_bits(position & 63, 6);
    }

    void run(const std::vector<uint8_t> &data) {
        // The window starts full of spaces: model it as 4096 spaces before the data.
        std::vector<uint8_t> text(window, 0x20);
        text.insert(text.end(), data.begin(), data.end());
        std::vector<int64_t> head(1 << 16, -1), prev(text.size(), -1);
        auto hash = [&](size_t at) {
            return static_cast<size_t>(((text[at] << 8) ^ (text[at + 1] << 4) ^ text[at + 2]) & 0xFFFF);
        };
        auto insert = [&](size_t at) {
            if (at + 2 < text.size()) {
                prev[at] = head[hash(at)];
                head[hash(at)] = static_cast<int64_t>(at);
            }
        };
        for (size_t at = 0; at < window; ++at)
            insert(at);

        size_t cur = window;
        while (cur < text.size()) {
            size_t best_len = 0, best_dist = 0;
            size_t limit = std::min(max_match, text.size() - cur);
            if (limit >= min_match) {
                int chain = 0;
                for (int64_t cand = head[hash(cur)]; cand >= 0 && chain < 64;
                     cand = prev[static_cast<size_t>(cand)], ++chain) {
                    size_t dist = cur - static_cast<size_t>(cand);
                    if (dist > window)
                        break;
                    size_t len = 0;
                    while (len < limit && text[static_cast<size_t>(cand) + len] == text[cur + len])
                        ++len;
                    if (len > best_len) {
                        best_len = len;
                        best_dist = dist;
                    }
                    if (best_len == limit)
                        break;
                }
            }
            size_t step = 1;
            if (best_len >= min_match) {
                put_symbol(256 + best_len - min_match);
                put_position(static_cast<unsigned>(best_dist - 1));
                ++out_.matches;
                step = best_len;
            } else {
                put_symbol(text[cur]);
            }
            for (size_t i = 0; i < step; ++i)
                insert(cur + i);
            cur += step;
        }

        pad();
    }

    // Pads with the start of a code longer than the padding.
    void pad() {
        unsigned spare = (8 - bit_count_ % 8) % 8;
        for (size_t s = 0; spare > 0 && s < symbols; ++s) {
            bool code[slots];
            if (code_of(s, code) > spare) {
                for (unsigned i = 0; i < spare; ++i)
                    put_bit(code[i]);
                break;
            }
        }
    }

    slot tree_[slots];
    size_t up_[slots] = {};      // parent slot of each slot
    size_t where_[symbols] = {}; // leaf slot of each symbol
    lzss_huffman_encoded out_;
    size_t bit_count_ = 0;
};

} // namespace td_test

#endif
