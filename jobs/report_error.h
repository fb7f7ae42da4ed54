// The one line each program prints for a failed status. Every command
// module includes this file and gets its own file-local copy.
#ifndef SECTORTOOLS_REPORT_ERROR_H
#define SECTORTOOLS_REPORT_ERROR_H

#include "teledisk.h"

#include <cstdio>

namespace {

// Prints the line for `status` to `out` or `err`: the not-valid line and the
// I/O line name `path` on `out`; every other status (out of memory above
// all) goes to `err` without the path. The web page calls this one with
// streams of its own.
[[maybe_unused]] void report_error_to(std::FILE *out, std::FILE *err, const char *path, int status) {
    if (status == TD_ERR_INVALID)
        std::fprintf(out, "error: `%s' is not a valid Teledisk image\n", path);
    else if (status == TD_ERR_IO)
        std::fprintf(out, "error: couldn't open file `%s'\n", path);
    else
        std::fprintf(err, "error: %s\n", td_error_string(status));
}

// The programs' form: standard output and standard error.
[[maybe_unused]] void report_error(const char *path, int status) {
    report_error_to(stdout, stderr, path, status);
}

} // namespace

#endif
