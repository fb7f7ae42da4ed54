// expand.cpp: prints every track header of an image and, for each of its
// sectors, its place, its encoding and its contents as expanded.
#include <teledisk.h>

#include <cstdio>
#include <string>

namespace {

int append(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *out = static_cast<std::string *>(ctx);
    for (size_t i = 0; i < count; ++i)
        out->append(reinterpret_cast<const char *>(unit), len);
    return 1;
}

td_status expand(const uint8_t *payload, uint32_t len, const td_sector_hdr &sector, uint8_t enc,
                 std::string &out) {
    const td_sink sink{append, &out};
    switch (enc) {
    case 0: out.assign(reinterpret_cast<const char *>(payload), len); return TD_OK;
    case 1: return td_expand_pattern(payload, len, &sector, &sink);
    case 2: return td_expand_rle(payload, len, &sink);
    default: return TD_ERR_INVALID;
    }
}

td_status walk(const td_file &file) {
    td_img_hdr img{};
    uint32_t offset = 0;
    td_status status = td_parse_img_hdr(&file, offset, &img, &offset);
    if (status == TD_OK && img.has_comment) {
        td_comment_hdr comment{};
        status = td_parse_comment_hdr(&file, offset, &comment, &offset);
    }
    while (status == TD_OK && offset < file.size) {
        td_track_hdr track{};
        status = td_parse_track_hdr(&file, offset, &track, &offset);
        if (status != TD_OK || track.sectors == 255)
            break;
        td_print_track_hdr(stdout, &track);
        for (unsigned i = 0; status == TD_OK && i < track.sectors; ++i) {
            td_sector_hdr sector{};
            td_sector_data_hdr data{};
            uint32_t len = 0;
            if ((status = td_parse_sector_hdr(&file, offset, &sector, &offset)) != TD_OK ||
                (status = td_parse_sector_data_hdr(&file, offset, &data, &offset)) != TD_OK ||
                (status = td_payload_bounds(&file, offset, &data, &len)) != TD_OK)
                break;
            std::string contents;
            status = expand(file.data + offset, len, sector, data.enc, contents);
            offset += len;
            char enc_text[32];
            std::printf("%u/%u/%u %s: %s\n", unsigned{sector.track}, unsigned{sector.side},
                        unsigned{sector.sector}, td_enc_str(data.enc, enc_text, sizeof enc_text),
                        contents.c_str());
        }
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
    td_file_free(&file);
    if (status != TD_OK) {
        std::fprintf(stderr, "%s: %s\n", argv[1], td_error_string(status));
        return 1;
    }
    return 0;
}
