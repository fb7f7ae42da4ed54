// The line for a disk that the chosen writer refuses to export
// (TD_ERR_INVALID from td_write_raw or td_write_imd), shared by sectorexport
// and the web page so that both say the same.
#ifndef SECTORTOOLS_EXPORT_REFUSAL_H
#define SECTORTOOLS_EXPORT_REFUSAL_H

#include "format/facts.h"
#include "teledisk.h"

// A printf format with one %s, the source's name, ending in a line feed.
inline const char *export_refusal_format(const td_disk &disk, bool imd) {
    // IMD has modes for the three named data rates only.
    if (imd && td_format::data_rate_code(disk.img.data_rate) == td_format::unknown_data_rate)
        return "error: `%s' has an unknown data rate, which IMD cannot hold\n";
    return "error: `%s' holds no sectors to export\n";
}

#endif
