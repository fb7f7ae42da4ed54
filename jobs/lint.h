// The walk of sectorlint: one finding line for every irregularity of track
// and sector numbering, sector counts, flags and sizes that a raw sector
// image does not keep.
#ifndef SECTORTOOLS_LINT_H
#define SECTORTOOLS_LINT_H

#include "teledisk.h"

#include <cstdio>

// Walks `image` to the end of its buffer, as sectorlint does, or with
// `to_end_record` only to its first end-of-image header (where the image
// ends, as the page reads it: what follows is no record), printing
// findings to `out`. Returns TD_OK, or TD_ERR_INVALID at the first record
// that does not parse, with the findings before it printed.
td_status lint_image(const td_file &image, std::FILE *out, bool to_end_record = false);

#endif
