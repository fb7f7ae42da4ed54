/*
 * Walks an image record by record, recomputes the CRCs and turns the outcome into text.
 * verify_image drives the walk and keeps the counts, handing each differing CRC to print_mismatch
 * when there is an output stream. A bad CRC or an unexpandable payload is counted and the walk
 * goes on; only a record that cannot be read ends it with a failure. verify_failure_line then
 * words that failure from the record saved in the result.
 */
#include "verify.h"

#include "format/walk_end.h"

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
    // The other kinds are named here as sector data, by track, side and sector.
    default:
        std::fprintf(
            out, "Sector %u/%u/%u corrupt in the image file: data CRC mismatch (stored %u, computed %u)\n",
            unsigned{rec.track.track}, unsigned{rec.track.side}, unsigned{rec.sector.sector}, stored,
            computed);
        break;
    }
}

const char *record_name(int kind) {
    switch (kind) {
    case TD_REC_IMG_HDR: return "image header";
    case TD_REC_COMMENT_HDR: return "comment";
    case TD_REC_TRACK_HDR:
    // An end header takes the place of a track header, so a failure at either reads the same.
    case TD_REC_END_HDR: return "track header";
    case TD_REC_SECTOR_HDR: return "sector header";
    case TD_REC_SECTOR_DATA_HDR: return "sector data header";
    default: return "sector payload";
    }
}

} // namespace

// Reads only `failed`, which verify_image fills when its status is not TD_OK; call it for such a
// result.
std::string verify_failure_line(const verify_result &result, const char *source) {
    if (result.failed.kind == TD_REC_IMG_HDR)
        return std::string("error: `") + source + "' is not a valid Teledisk image";
    return std::string("error: `") + source + "' is damaged: reading stopped at offset " +
           std::to_string(result.failed.offset) + " (" + record_name(result.failed.kind) + " not valid)";
}

verify_result verify_image(const td_file &image, std::FILE *out, td_walk_rule rule) {
    verify_result result;
    td_walk walk;
    td_record rec;
    td_walk_begin_rule(&walk, &image, rule);
    while ((result.status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        // Leaving before the check keeps this header out of both counts. With 1000 bytes and a
        // header ending at 990, `trailing` is 10.
        if (rec.kind == TD_REC_END_HDR) {
            // The image ends here: what follows is no record.
            result.trailing = image.size - rec.next;
            result.padding = td_format::is_transfer_padding(image.data + rec.next, result.trailing);
            break;
        }
        td_crc_check check;
        // The outcome stays out of `result.status`, which belongs to the walk alone.
        if (td_check_crc(&image, &rec, &check) != TD_OK) {
            if (out != nullptr)
                std::fprintf(out, "Sector %u/%u/%u corrupt in the image file: data cannot be expanded\n",
                             unsigned{rec.track.track}, unsigned{rec.track.side},
                             unsigned{rec.sector.sector});
            ++result.unexpanded;
        } else if (check.has_crc != 0 && check.stored != check.computed) {
            if (out != nullptr)
                print_mismatch(out, rec, check);
            ++result.mismatches;
        }
    }
    if (result.status != TD_OK)
        result.failed = rec;
    return result;
}
