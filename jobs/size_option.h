// Options that take a size in bytes, such as --max-size.
#ifndef SECTORTOOLS_SIZE_OPTION_H
#define SECTORTOOLS_SIZE_OPTION_H

#include "format/facts.h"
#include "teledisk.h"

#include <cstdint>

// The sizes an option of this kind accepts.
inline constexpr uint64_t smallest_max_size = TD_IMG_HDR_SIZE;          // an image header
inline constexpr uint64_t largest_max_size = td_format::max_image_size; // the largest image that loads
// The largest value the option takes: 2G, which stands for the largest
// image (2^31 - 1 bytes), one byte less.
inline constexpr uint64_t largest_max_size_given = uint64_t{2} << 30;

// Reads `text`: decimal digits, optionally followed by K, M or G (KiB, MiB,
// GiB: times 1024, 1024^2, 1024^3). True with `*bytes` set when the value
// lies from `smallest` to `largest`; false otherwise, `*bytes` untouched.
bool parse_size(const char *text, uint64_t smallest, uint64_t largest, uint64_t *bytes);

#endif
