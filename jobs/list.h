// The walk of sectorlist: every header of an image as text.
#ifndef SECTORTOOLS_LIST_H
#define SECTORTOOLS_LIST_H

#include "teledisk.h"

#include <cstdio>

// Prints the headers of `image` to `out` up to the end of its buffer.
// Returns TD_OK, or TD_ERR_INVALID at the first record that does not parse,
// with everything before it printed.
td_status list_image(const td_file &image, std::FILE *out);

#endif
