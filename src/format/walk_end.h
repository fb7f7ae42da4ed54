// Where the records of an image end under each walk rule, and so which rule
// the image walks under (td_file_walk_rule). Internal to the library:
// td_unpack asks it where a decoded stream ends.
#ifndef TELEDISK_FORMAT_WALK_END_H
#define TELEDISK_FORMAT_WALK_END_H

#include "teledisk.h"

#include <cstdint>

namespace td_format {

// What a walk of the records under one rule tells of the image's end.
struct walk_end {
    bool found = false; // an end-of-image header; `end` is the offset behind it
    bool open = false;  // the walk ran out of bytes: more bytes could still end it
    uint32_t end = 0;
};

// The image's end as both walks see it.
struct image_end {
    td_walk_rule rule = TD_WALK_NO_DATA_SECTORS; // the rule the image walks under
    walk_end under_rule;                         // the end of the walk under `rule`
    bool open = false;                           // either walk ran out of bytes
};

// The first end-of-image header that a walk of `image` under `rule` reaches.
walk_end find_walk_end(const td_file &image, td_walk_rule rule);

// The walks of `image` under both rules, and the rule the image walks under.
image_end find_image_end(const td_file &image);

} // namespace td_format

#endif
