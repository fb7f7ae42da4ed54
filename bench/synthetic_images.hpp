// Large synthetic images for the benchmarks, one kind per payload shape
// that the converter handles differently. Every kind expands to the same
// number of bytes, so their conversions can be compared with a plain copy
// of that many bytes.
#ifndef TELEDISK_BENCH_SYNTHETIC_IMAGES_HPP
#define TELEDISK_BENCH_SYNTHETIC_IMAGES_HPP

#include "image_builder.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace td_bench {

using td_test::bytes;

// Each sector is 512 bytes. The "tiny" kinds are the worst case, a record
// or block for every 8 bytes of output.
enum class image_kind {
    raw,          // stored as it is
    pattern_one,  // one 2-byte pattern record
    pattern_many, // 16 pattern records of 16 repetitions
    pattern_tiny, // 64 pattern records of 4 repetitions
    rle_short,    // 16 run-length blocks of a 2-byte unit 16 times
    rle_tiny,     // 64 run-length blocks: a 2-byte unit 4 times, a 4-byte unit twice
    mix,          // raw, pattern_one, pattern_many and rle_short in turn
};

struct image_kind_name {
    image_kind kind;
    const char *name;
};

inline constexpr image_kind_name image_kinds[] = {
    {image_kind::raw, "raw"},
    {image_kind::pattern_one, "pattern_one"},
    {image_kind::pattern_many, "pattern_many"},
    {image_kind::pattern_tiny, "pattern_tiny"},
    {image_kind::rle_short, "rle_short"},
    {image_kind::rle_tiny, "rle_tiny"},
    {image_kind::mix, "mix"},
};

inline constexpr uint8_t size_code = 2; // 512-byte sectors
inline constexpr uint32_t sector_size = 128u << size_code;
inline constexpr unsigned sectors_per_track = 16;
inline constexpr unsigned sides = 2;
// The output size of an image is a whole number of tracks.
inline constexpr uint64_t track_output_size = uint64_t{sector_size} * sectors_per_track;

// The encoding and payload of the `index`th sector of an image of `kind`;
// each expands to exactly `sector_size` bytes.
inline void sector_payload(image_kind kind, uint64_t index, uint8_t &enc, bytes &payload) {
    auto byte = [](uint64_t v) { return static_cast<uint8_t>(v & 0xFF); };
    if (kind == image_kind::mix) {
        constexpr image_kind turns[] = {image_kind::raw, image_kind::pattern_one, image_kind::pattern_many,
                                        image_kind::rle_short};
        kind = turns[index % 4];
    }
    payload.clear();
    switch (kind) {
    case image_kind::raw:
        enc = 0;
        for (uint32_t i = 0; i < sector_size; ++i)
            payload.push_back(byte(index * 131 + i * 7));
        break;
    case image_kind::pattern_one:
        enc = 1;
        payload = {byte(sector_size / 2), byte(sector_size / 2 >> 8), 0xF6, byte(index)};
        break;
    case image_kind::pattern_many:
        enc = 1;
        for (uint32_t r = 0; r < sector_size / 32; ++r)
            payload.insert(payload.end(), {16, 0, byte(r), byte(index)});
        break;
    case image_kind::pattern_tiny:
        enc = 1;
        for (uint32_t r = 0; r < sector_size / 8; ++r)
            payload.insert(payload.end(), {4, 0, byte(r), byte(index)});
        break;
    case image_kind::rle_short:
        enc = 2;
        for (uint32_t b = 0; b < sector_size / 32; ++b)
            payload.insert(payload.end(), {1, 16, byte(b), byte(index)});
        break;
    case image_kind::rle_tiny:
    case image_kind::mix: // not reached: a mix sector is one of the others
        enc = 2;
        for (uint32_t b = 0; b < sector_size / 16; ++b)
            payload.insert(payload.end(),
                           {1, 4, byte(b), byte(index), 2, 2, 0xE5, byte(b), 0x00, byte(index)});
        break;
    }
}

// Hands the bytes of an image of `kind` whose sectors expand to
// `output_size` bytes (a multiple of `track_output_size`) to
// `emit(const uint8_t *, size_t)`, track by track, ending with the
// end-of-image header. Track numbers wrap at 256.
template <class Emit> void write_image(image_kind kind, uint64_t output_size, Emit emit) {
    // Every builder begins with the 12-byte image header; the tracks are
    // built one at a time and passed on without it.
    constexpr size_t img_hdr_size = 12;
    td_test::image_builder head;
    head.comment("synthetic benchmark image");
    emit(head.build().data(), head.build().size());

    uint64_t tracks = output_size / track_output_size;
    uint64_t index = 0;
    bytes payload;
    uint8_t enc = 0;
    for (uint64_t t = 0; t < tracks; ++t) {
        auto cylinder = static_cast<uint8_t>(t / sides & 0xFF);
        auto side = static_cast<uint8_t>(t % sides);
        td_test::image_builder track;
        track.track(sectors_per_track, cylinder, side);
        for (unsigned s = 0; s < sectors_per_track; ++s, ++index) {
            sector_payload(kind, index, enc, payload);
            track.sector(cylinder, side, static_cast<uint8_t>(s + 1), size_code, 0, enc, payload);
        }
        const bytes &built = track.build();
        emit(built.data() + img_hdr_size, built.size() - img_hdr_size);
    }
    td_test::image_builder end;
    end.end();
    emit(end.build().data() + img_hdr_size, end.build().size() - img_hdr_size);
}

} // namespace td_bench

#endif
