/* count.c: counts the sectors of an image and the bytes they hold. */
#include <stdio.h>
#include <teledisk.h>

/* Adds up both totals in one pass over the records; they are printed after the walk has ended
   without an error, so a damaged image gives an error line and status 1 instead of partial counts. */
int main(int argc, char **argv) {
    td_file file;
    td_walk walk;
    td_record rec;
    unsigned long sectors = 0, bytes = 0;
    td_status status;

    if (argc != 2)
        return 1;
    status = td_file_load(argv[1], &file);
    if (status == TD_OK) {
        td_walk_begin(&walk, &file);
        while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE &&
               rec.kind != TD_REC_END_HDR) {
            if (rec.kind == TD_REC_PAYLOAD) {
                sectors++;
                /* Takes the size from the sector header, not the length of the stored payload, so
                   packed contents count in full. */
                bytes += td_sector_size(&rec.sector);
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
