// Small or hostile images that make much of little: a huge raw geometry,
// sectors that expand far beyond their stored bytes, many tracks, a track
// header whose CRC fails. The size and memory limit tests of the programs
// and of the web page's API share them.
#ifndef TELEDISK_TEST_HOSTILE_IMAGES_HPP
#define TELEDISK_TEST_HOSTILE_IMAGES_HPP

#include "image_builder.hpp"

#include <cstddef>
#include <cstdint>

namespace td_test {

// One track at cylinder 255, head 127 with two sectors without data
// numbered 0 and 255, size code 6: a raw geometry of 64 GiB from 32 bytes.
inline bytes huge_geometry() {
    return image_builder()
        .track(2, 255, 127)
        .no_data_sector(255, 127, 0, 6, TD_FLAG_NO_DATA)
        .no_data_sector(255, 127, 255, 6, TD_FLAG_NO_DATA)
        .end()
        .build();
}

// About `size` bytes of tracks of 254 sectors of size code 7, each stored
// as one 13-byte pattern record that expands to 16 KiB.
inline bytes size_code_7(size_t size) {
    image_builder one;
    one.sector(0, 0, 1, 7, 0, TD_ENC_PATTERN, {0x00, 0x20, 'a', 'b'});
    const bytes built = one.build();
    const bytes sector(built.begin() + TD_IMG_HDR_SIZE, built.end());
    image_builder b;
    for (unsigned t = 0; b.build().size() < size; ++t) {
        auto cylinder = static_cast<uint8_t>(t % 256), head = static_cast<uint8_t>(t / 256 % 2);
        b.track(254, cylinder, head);
        for (unsigned n = 0; n < 254; ++n) {
            bytes record = sector;
            record[0] = cylinder;
            record[1] = head;
            record[2] = static_cast<uint8_t>(n);
            b.append(record);
        }
    }
    return b.end().build();
}

// About 15 MB of tracks of one raw 128-byte sector each, spread over every
// cylinder and head, three or four copies of each.
inline bytes many_tracks() {
    image_builder one;
    one.raw_sector(0, 0, 1, 0, 0xE5);
    const bytes built = one.build();
    const bytes sector(built.begin() + TD_IMG_HDR_SIZE, built.end());
    image_builder b;
    for (unsigned t = 0; t < 15u * 1000 * 1000 / (TD_TRACK_HDR_SIZE + sector.size()); ++t) {
        auto cylinder = static_cast<uint8_t>(t % 256), head = static_cast<uint8_t>(t / 256 % 128);
        b.track(1, cylinder, head);
        bytes record = sector;
        record[0] = cylinder;
        record[1] = head;
        b.append(record);
    }
    return b.end().build();
}

// A 9-sector, 20-cylinder single-sided disk; with `flip`, the cylinder byte
// of track 12's header says 151, so its CRC fails.
inline bytes small_disk(bool flip) {
    image_builder b;
    size_t track_12 = 0;
    for (uint8_t c = 0; c < 20; ++c) {
        if (c == 12)
            track_12 = b.build().size();
        b.track(9, c, 0);
        for (uint8_t n = 1; n <= 9; ++n)
            b.sector(c, 0, n, 2, 0, TD_ENC_PATTERN, {0x00, 0x01, c, n});
    }
    bytes image = b.end().build();
    if (flip)
        image[track_12 + 1] = 151;
    return image;
}

} // namespace td_test

#endif
