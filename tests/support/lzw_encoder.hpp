// An encoder for the LZW block stream of advanced-compression images, for
// round trips through the library's decoder, with block-building helpers
// for hand-made (and malformed) streams.
#ifndef TELEDISK_TEST_LZW_ENCODER_HPP
#define TELEDISK_TEST_LZW_ENCODER_HPP

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace td_test {

// One block: the word 3 x count, then the codes packed two to three bytes,
// an odd last code alone in two. `word` overrides the stored word.
inline std::vector<uint8_t> lzw_block(const std::vector<unsigned> &codes, long word = -1) {
    auto w = static_cast<unsigned>(word >= 0 ? word : static_cast<long>(codes.size() * 3));
    std::vector<uint8_t> out = {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
    for (size_t i = 0; i < codes.size(); i += 2) {
        unsigned v = codes[i] & 0xFFF;
        if (i + 1 < codes.size()) {
            v |= (codes[i + 1] & 0xFFF) << 12;
            out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                   static_cast<uint8_t>(v >> 16)});
        } else {
            out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
        }
    }
    return out;
}

struct lzw_encoded {
    std::vector<uint8_t> stream;
    size_t blocks = 0;
    size_t full_blocks = 0;         // blocks whose dictionary filled up (3840 entries added)
    size_t codes_after_full = 0;    // codes decoded while the dictionary was full
    size_t fresh_entry_uses = 0;    // codes naming the entry their own decoding adds
    std::vector<size_t> block_ends; // bytes of data encoded up to the end of each block
};

// Greedy LZW, at most `block_codes` codes per block.
inline lzw_encoded lzw_encode(const std::vector<uint8_t> &data, size_t block_codes = 4096) {
    lzw_encoded result;
    size_t i = 0;
    while (i < data.size()) {
        std::unordered_map<uint32_t, unsigned> dict; // (prefix code << 8 | byte) -> code
        unsigned next = 256;
        long last_added = -1;
        unsigned decoder_next = 256;
        std::vector<unsigned> codes;
        while (codes.size() < block_codes && i < data.size()) {
            unsigned code = data[i];
            size_t j = i + 1;
            for (; j < data.size(); ++j) {
                auto it = dict.find(code << 8 | data[j]);
                if (it == dict.end())
                    break;
                code = it->second;
            }
            if (static_cast<long>(code) == last_added)
                ++result.fresh_entry_uses;
            // The decoder adds an entry for every code but the first of a
            // block, until the dictionary is full.
            if (!codes.empty() && decoder_next++ >= 4096)
                ++result.codes_after_full;
            codes.push_back(code);
            last_added = -1;
            // The decoder adds this entry when it reads the next code of
            // the block, so only while one follows.
            if (j < data.size() && codes.size() < block_codes && next < 4096) {
                dict[code << 8 | data[j]] = next;
                last_added = next++;
            }
            i = j;
        }
        if (next == 4096)
            ++result.full_blocks;
        ++result.blocks;
        result.block_ends.push_back(i);
        std::vector<uint8_t> block = lzw_block(codes);
        result.stream.insert(result.stream.end(), block.begin(), block.end());
    }
    return result;
}

} // namespace td_test

#endif
