// The conversion of an image into a raw sector image: every sector's
// content in image order, up to the end-of-image header.
#include "teledisk.h"

extern "C" td_status td_convert_image(const td_file *file, const td_sink *sink, td_record *last,
                                      int *unknown_enc) {
    if (unknown_enc != nullptr)
        *unknown_enc = 0;
    td_walk walk;
    td_record rec{};
    // sectorcat's walk: every sector header is followed by a data header,
    // whatever its flags, as sectorcat has always read images; the rule
    // the image itself walks under (td_file_walk_rule) is not asked.
    td_walk_begin_rule(&walk, file, TD_WALK_DATA_ALWAYS);
    td_status status;
    while ((status = td_walk_next(&walk, &rec)) == TD_OK) {
        if (rec.kind == TD_REC_END_HDR || rec.kind == TD_REC_DONE)
            break;
        if (rec.kind != TD_REC_PAYLOAD)
            continue;
        status = td_expand_sector(&rec.sector, rec.data.enc, rec.payload, rec.payload_len, sink, unknown_enc);
        if (status != TD_OK)
            break;
    }
    if (last != nullptr)
        *last = rec;
    return status;
}
