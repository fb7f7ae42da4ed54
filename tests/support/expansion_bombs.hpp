// Small files that expand enormously: what sectorunpack and sectorverify
// must refuse or measure without doing the work of the whole expansion.
#ifndef TELEDISK_TEST_EXPANSION_BOMBS_HPP
#define TELEDISK_TEST_EXPANSION_BOMBS_HPP

#include "image_builder.hpp"
#include "lzss_huffman_encoder.hpp"
#include "lzw_encoder.hpp"
#include "packed_image.hpp"

#include <cstdint>
#include <vector>

namespace td_test {

inline bytes packed_header_of_version(uint8_t version) {
    header_fields h;
    h.version = version;
    return packed_header(image_builder(h).build());
}

// The LZW block that decodes to the most: 'a', then codes 256 to 4095, each
// the string before it and one more 'a' (3840 entries, the last 3841
// bytes long), then 255 times that longest string: 8,358,016 bytes of 'a'
// from 6,146 stored bytes.
inline bytes largest_lzw_block() {
    std::vector<unsigned> codes = {'a'};
    for (unsigned code = 256; code < 4096; ++code)
        codes.push_back(code);
    codes.insert(codes.end(), 255, 4095);
    return lzw_block(codes);
}

// An LZW image of `copies` such blocks; 257 copies are 1.58 MB that decode
// to 2.15 GB.
inline bytes lzw_bomb(unsigned copies) {
    bytes packed = packed_header_of_version(11);
    bytes block = largest_lzw_block();
    for (unsigned i = 0; i < copies; ++i)
        packed.insert(packed.end(), block.begin(), block.end());
    return packed;
}

// An LZSS-Huffman image of `matches` longest matches of spaces;
// 35,791,395 matches are 44.7 MB that decode to 2 GiB.
inline bytes lzss_huffman_bomb(uint64_t matches) {
    bytes packed = packed_header_of_version(21);
    bytes stream = lzss_huffman_encoder::encode_spaces(matches).stream;
    packed.insert(packed.end(), stream.begin(), stream.end());
    return packed;
}

struct packed_and_normal {
    bytes packed, normal;
};

// A real image of `tracks` tracks of `sectors` raw sectors holding 65,534
// bytes each (the longest payload), packed with LZW, one block per record:
// 5 tracks of 220 sectors make a normal image of 72 MB.
inline packed_and_normal large_lzw_image(unsigned tracks, uint8_t sectors) {
    header_fields h;
    h.version = 11;
    packed_and_normal result{packed_header(image_builder(h).build()), image_builder(h).build()};
    auto add = [&](const bytes &record, const bytes &stream) {
        result.packed.insert(result.packed.end(), stream.begin(), stream.end());
        result.normal.insert(result.normal.end(), record.begin(), record.end());
    };
    auto add_encoded = [&](const bytes &record) { add(record, lzw_encode(record).stream); };
    auto records_of = [](const image_builder &b) { return bytes(b.build().begin() + 12, b.build().end()); };
    image_builder sector_record;
    sector_record.sector(0, 0, 1, 6, 0, 0, bytes(65534, 0xE5));
    bytes record = records_of(sector_record);
    bytes record_stream = lzw_encode(record).stream; // every sector the same
    for (unsigned t = 0; t < tracks; ++t) {
        image_builder track;
        track.track(sectors, static_cast<uint8_t>(t), 0);
        add_encoded(records_of(track));
        for (unsigned s = 0; s < sectors; ++s)
            add(record, record_stream);
    }
    image_builder end;
    end.end();
    add_encoded(records_of(end));
    return result;
}

} // namespace td_test

#endif
