// The lines of a run that would pass the limit on what it makes from an
// image (--max-size: the unpacked image, a raw, ImageDisk or HFE export, a
// picture).
#ifndef SECTORTOOLS_SIZE_LIMIT_H
#define SECTORTOOLS_SIZE_LIMIT_H

#include "teledisk.h"

#include <cstdint>
#include <string>

// The line for an image whose stream unpacks past `max_size`.
std::string unpack_limit_line(const char *image, uint64_t max_size);

// The line for a run whose output (`what`: "a raw disk", "an ImageDisk
// file", "an HFE file", "an SVG picture") would be `size` bytes, more than
// `max_size`.
std::string output_limit_line(const char *image, const char *what, uint64_t size, uint64_t max_size);

// Prints `line` and a line feed to standard error, as every error line of
// the programs with options.
void print_line(const std::string &line);

#endif
