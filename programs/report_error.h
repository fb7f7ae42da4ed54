// The one line each program prints for a failed status. Every command
// module includes this file and gets its own file-local copy.
#ifndef SECTORTOOLS_REPORT_ERROR_H
#define SECTORTOOLS_REPORT_ERROR_H

#include "teledisk.h"

#include <cstdio>

namespace {

// Prints the line for `status`: the not-valid line and the I/O line name
// `path` on standard output; every other status (out of memory above all)
// goes to standard error without the path.
[[maybe_unused]] void report_error(const char *path, int status) {
    if (status == TD_ERR_INVALID)
        std::printf("error: `%s' is not a valid Teledisk image\n", path);
    else if (status == TD_ERR_IO)
        std::printf("error: couldn't open file `%s'\n", path);
    else
        std::fprintf(stderr, "error: %s\n", td_error_string(status));
}

} // namespace

#endif
