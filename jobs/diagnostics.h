// The failure lines of the programs that take options: on standard error,
// with the system's reason where there is one, so that standard output
// carries only results.
#ifndef SECTORTOOLS_DIAGNOSTICS_H
#define SECTORTOOLS_DIAGNOSTICS_H

#include "teledisk.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The line for a source that failed with `status`; `reason` is the errno
// of an I/O failure.
[[maybe_unused]] void report_source_failure(const char *path, td_status status, int reason) {
    if (status == TD_ERR_IO)
        std::fprintf(stderr, "error: couldn't open file `%s': %s\n", path, std::strerror(reason));
    else if (status == TD_ERR_INVALID)
        std::fprintf(stderr, "error: `%s' is not a valid Teledisk image\n", path);
    else
        std::fprintf(stderr, "error: %s\n", td_error_string(status));
}

// The line for standard input that holds more than `limit` bytes.
[[maybe_unused]] void report_input_limit(const char *path, uint64_t limit) {
    std::fprintf(stderr, "error: `%s' holds more than the limit of %llu bytes (--max-size raises it)\n", path,
                 static_cast<unsigned long long>(limit));
}

// The line for a target that cannot be created (`created` false) or
// written, flushed or closed.
[[maybe_unused]] void report_target_failure(const char *path, bool created, int reason) {
    std::fprintf(stderr, "error: couldn't %s file `%s': %s\n", created ? "write" : "open", path,
                 std::strerror(reason != 0 ? reason : EIO));
}

} // namespace

#endif
