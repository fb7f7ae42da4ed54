// The walk of sectorcat: every sector's expanded payload, in image order,
// into a sink, up to the end-of-image header or the end of the buffer.
#ifndef SECTORTOOLS_CONVERT_H
#define SECTORTOOLS_CONVERT_H

#include "teledisk.h"

#include <cstdint>

struct convert_result {
    // TD_OK when the walk reached its end; TD_ERR_INVALID for a record or
    // payload that does not parse; TD_ERR_IO when the sink fell short.
    td_status status = TD_OK;
    // The walk stopped at a sector whose encoding it does not know; nothing
    // was written for that sector. `status` is TD_OK then.
    bool unknown_encoding = false;
    uint8_t enc = 0;
};

convert_result convert_image(const td_file &image, const td_sink &sink);

#endif
