/* The public header must compile as C: this file is built by a C compiler
 * into the test binary and uses a few declarations. */
#include "teledisk.h"

int teledisk_c_header_check(void);

int teledisk_c_header_check(void) {
    td_file file = {0, 0};
    td_track_hdr track = {0, 0, 0, 0};
    uint8_t bytes[2] = {1, 2};
    td_walk walk;
    td_record rec;
    td_crc_check check;
    int walked;
    td_walk_begin_rule(&walk, &file, TD_WALK_NO_DATA_SECTORS);
    walked = td_walk_next(&walk, &rec) == TD_ERR_INVALID && rec.kind == TD_REC_IMG_HDR && rec.offset == 0;
    check.has_crc = 0;
    td_file_free(&file);
    return td_read_le16(bytes) == 513 && track.sectors == 0 && td_error_string(TD_OK)[0] == 'o' && walked &&
           check.has_crc == 0 && td_version() == TD_VERSION_NUMBER;
}
