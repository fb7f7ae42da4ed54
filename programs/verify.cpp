#include "verify.h"

#include "crc_sink.h"
#include "sector_content.h"

namespace {

constexpr uint8_t end_of_image = 255;

// What each CRC covers (docs/format.md): the image header's first bytes,
// the comment header from its length field on plus the text, the track
// header's first bytes.
constexpr uint32_t img_hdr_crc_covered = 10;
constexpr uint32_t comment_crc_start = 2;
constexpr uint32_t comment_hdr_size = 10;
constexpr uint32_t track_hdr_crc_covered = 3;

uint8_t low_byte(uint16_t crc) {
    return static_cast<uint8_t>(crc & 0xFF);
}

void check_img_hdr(const td_file &image, const td_img_hdr &img, std::FILE *out, verify_result &result) {
    uint16_t computed = td_crc16(image.data, img_hdr_crc_covered, 0);
    if (computed == img.crc)
        return;
    std::fprintf(out, "Image header CRC mismatch (stored %u, computed %u)\n", unsigned{img.crc},
                 unsigned{computed});
    ++result.mismatches;
}

void check_comment(const td_file &image, uint32_t offset, const td_comment_hdr &comment, std::FILE *out,
                   verify_result &result) {
    const uint8_t *hdr = image.data + offset;
    uint16_t computed = td_crc16(hdr + comment_crc_start, comment_hdr_size - comment_crc_start, 0);
    computed = td_crc16(comment.text, comment.len, computed);
    if (computed == comment.crc)
        return;
    std::fprintf(out, "Comment CRC mismatch (stored %u, computed %u)\n", unsigned{comment.crc},
                 unsigned{computed});
    ++result.mismatches;
}

void check_track_hdr(const td_file &image, uint32_t offset, const td_track_hdr &track, std::FILE *out,
                     verify_result &result) {
    uint8_t computed = low_byte(td_crc16(image.data + offset, track_hdr_crc_covered, 0));
    if (computed == track.crc)
        return;
    std::fprintf(out, "Track %u/%u header CRC mismatch (stored %u, computed %u)\n", unsigned{track.track},
                 unsigned{track.side}, unsigned{track.crc}, unsigned{computed});
    ++result.mismatches;
}

// The content's CRC is taken while it expands, so no sector is ever held.
void check_sector(const td_track_hdr &track, const td_sector_hdr &sector, const td_sector_data_hdr &data,
                  const uint8_t *payload, uint32_t len, std::FILE *out, verify_result &result) {
    unsigned t = track.track;
    unsigned h = track.side;
    unsigned s = sector.sector;
    crc_sink crc;
    if (!known_encoding(data.enc) ||
        put_sector_content(sector, data.enc, payload, len, crc.as_sink()) != TD_OK) {
        std::fprintf(out, "Sector %u/%u/%u data cannot be expanded\n", t, h, s);
        ++result.unexpanded;
        return;
    }
    uint8_t computed = low_byte(crc.value());
    if (computed == sector.crc)
        return;
    std::fprintf(out, "Sector %u/%u/%u data CRC mismatch (stored %u, computed %u)\n", t, h, s,
                 unsigned{sector.crc}, unsigned{computed});
    ++result.mismatches;
}

} // namespace

verify_result verify_image(const td_file &image, std::FILE *out) {
    verify_result result;
    uint32_t offset = 0;
    td_img_hdr img{};
    if ((result.status = td_parse_img_hdr(&image, offset, &img, &offset)) != TD_OK)
        return result;
    check_img_hdr(image, img, out, result);
    if (img.has_comment != 0) {
        td_comment_hdr comment{};
        uint32_t comment_offset = offset;
        if ((result.status = td_parse_comment_hdr(&image, offset, &comment, &offset)) != TD_OK)
            return result;
        check_comment(image, comment_offset, comment, out, result);
    }

    while (offset < image.size) {
        td_track_hdr track{};
        uint32_t track_offset = offset;
        if ((result.status = td_parse_track_hdr(&image, offset, &track, &offset)) != TD_OK)
            return result;
        if (track.sectors == end_of_image)
            continue;
        check_track_hdr(image, track_offset, track, out, result);
        for (unsigned i = 0; i < track.sectors; ++i) {
            td_sector_hdr sector{};
            td_sector_data_hdr data{};
            uint32_t len = 0;
            if ((result.status = td_parse_sector_hdr(&image, offset, &sector, &offset)) != TD_OK ||
                (result.status = td_parse_sector_data_hdr(&image, offset, &data, &offset)) != TD_OK ||
                (result.status = td_payload_bounds(&image, offset, &data, &len)) != TD_OK)
                return result;
            check_sector(track, sector, data, image.data + offset, len, out, result);
            offset += len;
        }
    }
    return result;
}
