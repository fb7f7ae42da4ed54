// Where the records of an image end under each walk rule, and which rule
// the image walks under: the one place that chooses it (td_file_walk_rule).
// Internal to the library: td_unpack asks it where a decoded stream ends.
#ifndef TELEDISK_FORMAT_WALK_END_H
#define TELEDISK_FORMAT_WALK_END_H

#include "teledisk.h"

#include <cstdint>

namespace td_format {

// What a walk of the records under one rule tells of the image's end.
struct walk_end {
    bool found = false; // an end-of-image header; `end` is the offset behind the first
    bool open = false;  // no end-of-image header, and the walk ran out of bytes: more could still end it
    uint32_t end = 0;
    // How far the walk reads the whole buffer, passing over end-of-image
    // headers: the offset of the record that fails, or UINT32_MAX when it
    // reaches the end of the buffer.
    uint32_t reach = UINT32_MAX;
};

// The image's end as both walks see it, and the rule it walks under.
struct image_end {
    td_walk_rule rule = TD_WALK_DATA_ALWAYS; // the rule the image walks under (td_file_walk_rule)
    bool found = false; // either walk reaches an end-of-image header; `end` is the later (behind it)
    uint32_t end = 0;
    bool open = false; // either walk ran out of bytes before any end-of-image header
};

// Whether the `count` bytes at `bytes` are what file transfers pad the end
// of a file with: 0x1A (XMODEM, CP/M) or 0x00, in any mix.
bool is_transfer_padding(const uint8_t *bytes, uint32_t count);

// The walk of `image` under `rule` to the end of the buffer.
walk_end find_walk_end(const td_file &image, td_walk_rule rule);

// The walks of `image` under both rules: where the image ends, and the
// rule it walks under.
image_end find_image_end(const td_file &image);

} // namespace td_format

#endif
