// expand.cpp: prints every track header of an image and, for each of its
// sectors, its place, its encoding and its contents as expanded.
#include <teledisk.h>

#include <cstdio>
#include <string>

namespace {

// A sink is handed a unit of bytes and how often it repeats, not the finished run: the unit "-="
// with a count of 64 makes 128 characters here.
int append(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *out = static_cast<std::string *>(ctx);
    for (size_t i = 0; i < count; ++i)
        out->append(reinterpret_cast<const char *>(unit), len);
    return 1;
}

// Walks the image up to its end-of-image header.
td_status walk(const td_file &file) {
    td_walk walk;
    td_record rec;
    td_status status;
    td_walk_begin(&walk, &file);
    while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE &&
           rec.kind != TD_REC_END_HDR) {
        if (rec.kind == TD_REC_TRACK_HDR)
            td_print_track_hdr(stdout, &rec.track);
        if (rec.kind != TD_REC_PAYLOAD)
            continue;
        std::string contents;
        // The sink holds the address of contents, which is new for each sector, so the string has
        // to outlive the expansion below.
        const td_sink sink{append, &contents};
        // The status is looked at after the print, so a sector that fails still shows its place
        // and what was expanded before the loop ends.
        status = td_expand_sector(&rec.sector, rec.data.enc, rec.payload, rec.payload_len, &sink, nullptr);
        char enc_text[32];
        std::printf("%u/%u/%u %s: %s\n", unsigned{rec.sector.track}, unsigned{rec.sector.side},
                    unsigned{rec.sector.sector}, td_enc_str(rec.data.enc, enc_text, sizeof enc_text),
                    contents.c_str());
        if (status != TD_OK)
            break;
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2)
        return 1;
    td_file file{};
    td_status status = td_file_load(argv[1], &file);
    if (status == TD_OK)
        status = walk(file);
    // Runs whether the load, the walk or neither failed; status keeps the first error for the
    // message.
    td_file_free(&file);
    if (status != TD_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], td_error_string(status));
        return 1;
    }
    return 0;
}
