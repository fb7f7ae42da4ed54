// The limit on what a run makes from an image (the unpacked image, a raw
// or ImageDisk export, a picture): the --max-size option and the lines of a
// run that would pass it.
#ifndef SECTORTOOLS_SIZE_LIMIT_H
#define SECTORTOOLS_SIZE_LIMIT_H

#include "teledisk.h"

#include <cstdint>
#include <string>

// The limit of a run, as its command line sets it.
struct size_limit {
    uint64_t max_size = TD_DEFAULT_MAX_SIZE;
    const char *bad_value = nullptr; // a --max-size value that is no size
};

// Takes `arg` when it is `--max-size=VALUE`: true then, with the limit or
// its bad value set; false for any other argument.
bool read_max_size_option(const char *arg, size_limit &limit);

// The line for a --max-size value that is no size, without a line feed.
std::string bad_max_size_line(const char *value);

// The line for an image whose stream unpacks past `max_size`.
std::string unpack_limit_line(const char *image, uint64_t max_size);

// The line for a run whose output (`what`: "a raw disk", "an ImageDisk
// file", "an SVG picture") would be `size` bytes, more than `max_size`.
std::string output_limit_line(const char *image, const char *what, uint64_t size, uint64_t max_size);

// Prints `line` and a line feed to standard output, as every error line.
void print_line(const std::string &line);

#endif
