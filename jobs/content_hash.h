// The content hash of a disk: 128 bits (XXH3-128) of what a raw copy of
// the disk holds, whatever image file it came from: the tracks as placed
// (cylinder, head, recording, data rate), every sector's ID field, flags,
// states and data. Two images with the same hash hold the same disk; the
// comment, the image's version and its compression do not count.
#ifndef SECTORTOOLS_CONTENT_HASH_H
#define SECTORTOOLS_CONTENT_HASH_H

#include "teledisk.h"

#include <array>
#include <cstdint>
#include <string>

using content_hash = std::array<uint8_t, 16>;

// The hash of a loaded (or damaged) disk. Allocates nothing beyond the
// hash state.
content_hash disk_content_hash(const td_disk &disk);

// The hash as 32 lower-case hexadecimal digits, most significant first.
std::string content_hash_text(const content_hash &hash);

#endif
