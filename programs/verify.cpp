#include "verify.h"

#include "content_crc.h"

namespace {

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

// The content's CRC is computed from the payload without expanding it, so
// no sector is ever held and the time does not grow with the sector size.
void check_sector(const td_track_hdr &track, const td_sector_hdr &sector, const td_sector_data_hdr &data,
                  const uint8_t *payload, uint32_t len, content_crc &crcs, std::FILE *out,
                  verify_result &result) {
    unsigned t = track.track;
    unsigned h = track.side;
    unsigned s = sector.sector;
    uint16_t crc = 0;
    if (crcs.sector(sector, data.enc, payload, len, &crc) != TD_OK) {
        std::fprintf(out, "Sector %u/%u/%u data cannot be expanded\n", t, h, s);
        ++result.unexpanded;
        return;
    }
    uint8_t computed = low_byte(crc);
    if (computed == sector.crc)
        return;
    std::fprintf(out, "Sector %u/%u/%u data CRC mismatch (stored %u, computed %u)\n", t, h, s,
                 unsigned{sector.crc}, unsigned{computed});
    ++result.mismatches;
}

} // namespace

verify_result verify_image(const td_file &image, std::FILE *out) {
    verify_result result;
    content_crc crcs;
    td_walk walk;
    td_record rec;
    td_walk_begin(&walk, &image);
    while ((result.status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        switch (rec.kind) {
        case TD_REC_IMG_HDR: check_img_hdr(image, rec.img, out, result); break;
        case TD_REC_COMMENT_HDR: check_comment(image, rec.offset, rec.comment, out, result); break;
        case TD_REC_TRACK_HDR: check_track_hdr(image, rec.offset, rec.track, out, result); break;
        case TD_REC_PAYLOAD:
            check_sector(rec.track, rec.sector, rec.data, rec.payload, rec.payload_len, crcs, out, result);
            break;
        default: break;
        }
    }
    return result;
}
