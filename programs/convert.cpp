/*
 * Expands an image's sector payloads into a sink, record by record, until the end header, the end
 * of the buffer, a failure or an unknown encoding stops the walk.
 */
#include "convert.h"

convert_result convert_image(const td_file &image, const td_sink &sink) {
    convert_result result;
    td_walk walk;
    td_record rec;
    td_walk_begin(&walk, &image);
    while ((result.status = td_walk_next(&walk, &rec)) == TD_OK) {
        if (rec.kind == TD_REC_END_HDR || rec.kind == TD_REC_DONE)
            break;
        if (rec.kind != TD_REC_PAYLOAD)
            continue;
        int unknown = 0;
        result.status =
            td_expand_sector(&rec.sector, rec.data.enc, rec.payload, rec.payload_len, &sink, &unknown);
        // Tested before the status: an unknown encoding ends the walk as TD_OK plus the flag, not
        // as a failure.
        if (unknown != 0) {
            result.status = TD_OK;
            result.unknown_encoding = true;
            result.enc = rec.data.enc;
            break;
        }
        if (result.status != TD_OK)
            break;
    }
    return result;
}
