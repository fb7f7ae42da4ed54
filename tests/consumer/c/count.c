/* count.c: counts the sectors of an image and the bytes they hold. */
#include <stdio.h>
#include <teledisk.h>

int main(int argc, char **argv) {
    td_file file;
    td_img_hdr img;
    td_comment_hdr comment;
    td_track_hdr track;
    td_sector_hdr sector;
    td_sector_data_hdr data;
    uint32_t offset = 0, len;
    unsigned long sectors = 0, bytes = 0;
    td_status status;

    if (argc != 2)
        return 1;
    status = td_file_load(argv[1], &file);
    if (status == TD_OK)
        status = td_parse_img_hdr(&file, offset, &img, &offset);
    if (status == TD_OK && img.has_comment)
        status = td_parse_comment_hdr(&file, offset, &comment, &offset);
    while (status == TD_OK && offset < file.size) {
        status = td_parse_track_hdr(&file, offset, &track, &offset);
        if (status != TD_OK || track.sectors == 255)
            break;
        for (unsigned i = 0; status == TD_OK && i < track.sectors; i++) {
            status = td_parse_sector_hdr(&file, offset, &sector, &offset);
            if (status == TD_OK)
                status = td_parse_sector_data_hdr(&file, offset, &data, &offset);
            if (status == TD_OK)
                status = td_payload_bounds(&file, offset, &data, &len);
            if (status == TD_OK) {
                offset += len;
                sectors++;
                bytes += td_sector_size(&sector);
            }
        }
    }
    td_file_free(&file);
    if (status != TD_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], td_error_string(status));
        return 1;
    }
    printf("%lu sectors, %lu bytes\n", sectors, bytes);
    return 0;
}
