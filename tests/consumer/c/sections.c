/* sections.c: calls one function of each section of the library's header
 * from C, on one image, and prints what each gives. A C program links all
 * of them with nothing but the library's own link line. */
#include <stdio.h>
#include <string.h>
#include <teledisk.h>

/* Counts the bytes put into it and keeps the last few. */
typedef struct counter {
    unsigned long bytes;
    char tail[8];
} counter;

static int count_put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    counter *c = (counter *)ctx;
    size_t i, j;
    for (i = 0; i < count; ++i)
        for (j = 0; j < len; ++j) {
            memmove(c->tail, c->tail + 1, sizeof c->tail - 1);
            c->tail[sizeof c->tail - 1] = (char)unit[j];
            c->bytes++;
        }
    return 1;
}

static td_status disk_sections(const td_file *file) {
    td_disk disk;
    td_geometry geometry;
    td_loss damage;
    counter raw = {0, {0}}, svg = {0, {0}};
    td_sink raw_sink, svg_sink;
    td_map_options options;
    uint32_t counts[TD_SECTOR_STATES];
    td_loss_log log;
    td_loss_sink losses;
    td_status status;

    memset(&disk, 0, sizeof disk);
    status = td_disk_load(file, &disk); /* Disk model */
    if (status == TD_OK)
        status = td_disk_geometry(&disk, &geometry);
    if (status == TD_OK) {
        printf("disk: %u tracks, %u sectors, raw %u/%u/%u of %u bytes\n", (unsigned)disk.track_count,
               (unsigned)disk.sector_count, (unsigned)geometry.cylinders, (unsigned)geometry.heads,
               (unsigned)geometry.sectors, (unsigned)geometry.sector_size);
        printf("damage: %s\n", td_disk_damage(&disk, &damage) ? "yes" : "none");
        /* Loss reports, writers: what the raw image cannot keep, counted. */
        td_loss_log_init(&log);
        losses = td_loss_log_sink(&log);
        raw_sink.put = count_put;
        raw_sink.ctx = &raw;
        status = td_write_raw(&disk, NULL, 0, &raw_sink, &losses);
    }
    if (status == TD_OK) {
        printf("raw image: %lu bytes, %u losses\n", raw.bytes, (unsigned)log.total);
        /* Disk picture */
        td_disk_state_counts(&disk, counts);
        printf("good sectors: %u (%s)\n", (unsigned)counts[TD_STATE_GOOD],
               td_sector_state_str(TD_STATE_GOOD));
        options.size = 0;
        options.name = "image.td0";
        svg_sink.put = count_put;
        svg_sink.ctx = &svg;
        status = td_disk_svg(&disk, &options, &svg_sink);
    }
    if (status == TD_OK)
        printf("picture ends with: %.7s\n", svg.tail + 1);
    td_disk_free(&disk);
    return status;
}

int main(int argc, char **argv) {
    td_file file, unpacked;
    td_walk walk;
    td_record rec;
    td_img_hdr hdr;
    td_crc_check check;
    counter converted = {0, {0}};
    td_sink sink;
    uint32_t next = 0;
    td_status status;

    if (argc != 2)
        return 1;
    /* Version, status codes */
    printf("version: %s\n", td_version() == TD_VERSION_NUMBER ? "as built" : "another");
    printf("invalid: %s\n", td_error_string(TD_ERR_INVALID));
    /* Image buffer */
    status = td_file_load(argv[1], &file);
    if (status != TD_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], td_error_string(status));
        return 1;
    }
    printf("crc of \"123456789\": 0x%04X\n", (unsigned)td_crc16((const uint8_t *)"123456789", 9, 0));
    /* Advanced compression: a normal image comes back as it is. */
    status = td_unpack(&file, &unpacked);
    if (status == TD_OK)
        printf("unpacked: %s\n", unpacked.size == file.size ? "the same size" : "another size");
    td_file_free(&unpacked);
    /* Parsers, field texts, printers */
    if (status == TD_OK)
        status = td_parse_img_hdr(&file, 0, &hdr, &next);
    if (status == TD_OK) {
        printf("data rate: %s\n", td_data_rate_str(hdr.data_rate));
        td_print_img_hdr(stdout, &hdr);
    }
    /* Walking an image, the CRC check */
    if (status == TD_OK) {
        td_walk_begin(&walk, &file);
        status = td_walk_next(&walk, &rec);
    }
    if (status == TD_OK)
        status = td_check_crc(&file, &rec, &check);
    if (status == TD_OK)
        printf("header crc: %s\n", check.stored == check.computed ? "matches" : "differs");
    /* Whole operations */
    if (status == TD_OK) {
        sink.put = count_put;
        sink.ctx = &converted;
        status = td_convert_image(&file, &sink, NULL, NULL);
    }
    if (status == TD_OK)
        printf("converted: %lu bytes\n", converted.bytes);
    if (status == TD_OK)
        status = disk_sections(&file);
    td_file_free(&file);
    if (status != TD_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], td_error_string(status));
        return 1;
    }
    return 0;
}
