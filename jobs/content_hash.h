// The content hash of a disk: 128 bits (XXH3-128) of what a raw copy of
// the disk holds, whatever image file it came from: the tracks as placed
// (cylinder, head, recording, data rate), every sector's ID field, flags,
// states and data. Two images with the same hash hold the same disk; the
// comment, the image's version and its compression do not count.
#ifndef SECTORTOOLS_CONTENT_HASH_H
#define SECTORTOOLS_CONTENT_HASH_H

#include "teledisk.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using content_hash = std::array<uint8_t, 16>;

// What the collection run compares to find dumps of one disk that are not
// identical: the raw geometry and, per sector (by its track's cylinder and
// head, number and size code, as the merge matches them, sorted), its
// state and a hash of its data, 8 bytes a sector.
struct sector_print {
    uint32_t key;   // cylinder << 24 | head << 16 | number << 8 | size code
    uint32_t print; // the state (td_copy_state) in bits 30-31, bit 29 set when every byte of the
                    // data is the same, the low 29 bits of the data's XXH3-128 (0 without data)
};
struct disk_print {
    bool has_geometry = false;
    uint8_t size_code = 0;
    uint32_t sectors = 0, first_sector = 0;
    std::vector<sector_print> sectors_by_key;
};

// The hash of a loaded (or damaged) disk and, when `print` is not null,
// its print (in the same pass over the data; one copy per key, the best
// one as td_disk_find_sector picks). Allocates nothing beyond the hash
// state and the print.
content_hash disk_content_hash(const td_disk &disk, disk_print *print = nullptr);

// How two prints compare: the sectors of either (the union of the keys),
// those held good and alike by both, and those that differ in state or
// data; `same_disk` when they share a geometry, at least half of the union
// is alike and good in both, and no sector is good in both with other data.
struct print_comparison {
    uint32_t keys = 0, alike = 0, differing = 0;
    bool same_disk = false;
};
print_comparison compare_prints(const disk_print &a, const disk_print &b);

inline constexpr unsigned print_state_shift = 30;
inline constexpr uint32_t print_uniform_bit = 1u << 29;
inline uint32_t print_state(uint32_t print) {
    return print >> print_state_shift;
}

// The XXH3-128 of a file's bytes, most significant byte first: what finds
// byte-identical copies of an image before their disks are loaded.
content_hash bytes_hash(const uint8_t *data, size_t size);

// The hash as 32 lower-case hexadecimal digits, most significant first.
std::string content_hash_text(const content_hash &hash);

#endif
