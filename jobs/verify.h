// The walk of sectorverify: every CRC an image carries (image header,
// comment, track headers, sector contents) computed and compared with the
// stored one, one line per mismatch.
#ifndef SECTORTOOLS_VERIFY_H
#define SECTORTOOLS_VERIFY_H

#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct verify_result {
    // TD_OK when the walk reached the end of the buffer; TD_ERR_INVALID at
    // the first record that does not parse, with the lines before it printed.
    td_status status = TD_OK;
    uint32_t mismatches = 0; // CRC mismatch lines printed
    uint32_t unexpanded = 0; // "cannot be expanded" lines printed
    td_record failed{};      // TD_ERR_INVALID: what was expected where (kind, offset)
    // The bytes behind the end-of-image header, which are no records and
    // are not read, and whether they are all 0x1A or 0x00 (transfer padding).
    uint32_t trailing = 0;
    bool padding = false;
};

// Walks `image` under `rule` to its first end-of-image header (whose CRC
// is not checked) or the end of its buffer, and prints one line per
// failed check to `out` (null: counts them only), in image order.
verify_result verify_image(const td_file &image, std::FILE *out, td_walk_rule rule);

// The line of a walk that failed (`result.status` TD_ERR_INVALID) on the
// image named `source`, without its line feed: the not-valid line when the
// image header itself does not parse, else where reading stopped.
std::string verify_failure_line(const verify_result &result, const char *source);

#endif
