#include "list.h"

td_status list_image(const td_file &image, std::FILE *out) {
    td_walk walk;
    td_record rec;
    td_status status;
    // Every sector header is followed by a data header, whatever its flags,
    // as sectorlist has always read images, whatever rule the image itself
    // walks under (td_file_walk_rule).
    td_walk_begin_rule(&walk, &image, TD_WALK_DATA_ALWAYS);
    while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        switch (rec.kind) {
        case TD_REC_IMG_HDR:
            td_print_img_hdr(out, &rec.img);
            if (rec.img.has_comment == 0)
                std::fputc('\n', out);
            break;
        case TD_REC_COMMENT_HDR:
            td_print_comment_hdr(out, &rec.comment);
            std::fputc('\n', out);
            break;
        case TD_REC_TRACK_HDR:
            td_print_track_hdr(out, &rec.track);
            std::fputc('\n', out);
            break;
        case TD_REC_SECTOR_HDR: td_print_sector_hdr(out, &rec.sector); break;
        case TD_REC_SECTOR_DATA_HDR: td_print_sector_data_hdr(out, &rec.data); break;
        case TD_REC_TRACK_END: std::fputc('\n', out); break;
        default: break;
        }
    }
    return status;
}
