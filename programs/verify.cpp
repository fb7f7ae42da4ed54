#include "verify.h"

namespace {

// The line of a record whose stored CRC differs from the computed one.
void print_mismatch(std::FILE *out, const td_record &rec, const td_crc_check &check) {
    unsigned stored = check.stored;
    unsigned computed = check.computed;
    switch (rec.kind) {
    case TD_REC_IMG_HDR:
        std::fprintf(out, "Image header CRC mismatch (stored %u, computed %u)\n", stored, computed);
        break;
    case TD_REC_COMMENT_HDR:
        std::fprintf(out, "Comment CRC mismatch (stored %u, computed %u)\n", stored, computed);
        break;
    case TD_REC_TRACK_HDR:
        std::fprintf(out, "Track %u/%u header CRC mismatch (stored %u, computed %u)\n",
                     unsigned{rec.track.track}, unsigned{rec.track.side}, stored, computed);
        break;
    // Payload records land here, the one other kind td_check_crc gives a CRC. Only the low byte is
    // compared, so a computed 0x1234 prints as 52.
    default:
        std::fprintf(out, "Sector %u/%u/%u data CRC mismatch (stored %u, computed %u)\n",
                     unsigned{rec.track.track}, unsigned{rec.track.side}, unsigned{rec.sector.sector}, stored,
                     computed);
        break;
    }
}

} // namespace

verify_result verify_image(const td_file &image, std::FILE *out) {
    verify_result result;
    td_walk walk;
    td_record rec;
    // Every sector header is followed by a data header, whatever its flags,
    // as sectorverify has always read images, whatever rule the image
    // itself walks under (td_file_walk_rule).
    td_walk_begin_rule(&walk, &image, TD_WALK_DATA_ALWAYS);
    while ((result.status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        td_crc_check check;
        if (td_check_crc(&image, &rec, &check) != TD_OK) {
            std::fprintf(out, "Sector %u/%u/%u data cannot be expanded\n", unsigned{rec.track.track},
                         unsigned{rec.track.side}, unsigned{rec.sector.sector});
            ++result.unexpanded;
        } else if (check.has_crc != 0 && check.stored != check.computed) {
            print_mismatch(out, rec, check);
            ++result.mismatches;
        }
    }
    return result;
}
