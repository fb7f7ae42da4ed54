#include "lint.h"

#include <cstdint>

namespace {

// What the walk expects of the next track and sector. The expectations are
// a byte plus one and are not wrapped: after number 255 comes 256.
struct lint_state {
    uint32_t expected_track = 0;
    unsigned prev_sectors = 0; // 0: nothing to compare with
    uint32_t expected_sector = 1;
    uint32_t prev_size = 0; // 0: nothing to compare with
};

void check_track(std::FILE *out, const td_img_hdr &img, const td_track_hdr &track, lint_state &state) {
    if (track.track != state.expected_track)
        std::fprintf(out, "Gap in track numbers (expected %u, actual %u)\n", unsigned{state.expected_track},
                     unsigned{track.track});
    if (state.prev_sectors != 0 && state.prev_sectors != track.sectors)
        std::fprintf(out, "Number of sectors changed on track %u from %u to %u\n", unsigned{track.track},
                     state.prev_sectors, unsigned{track.sectors});
    // Both sides of a cylinder carry the same number; the expectation moves
    // on after side 1, or after every track of a single-sided image.
    if (img.sides == 1 || track.side == 1)
        state.expected_track = track.track + 1u;
}

void check_sector(std::FILE *out, const td_track_hdr &track, const td_sector_hdr &sector,
                  const lint_state &state) {
    unsigned t = track.track;
    unsigned h = track.side;
    unsigned s = sector.sector;
    if (sector.sector != state.expected_sector)
        std::fprintf(out, "Sector %u/%u/%u has gap in numbering (expected %u, actual %u)\n", t, h, s,
                     unsigned{state.expected_sector}, s);
    if (sector.track != track.track)
        std::fprintf(out, "Sector %u/%u/%u has custom track number %u\n", t, h, s, unsigned{sector.track});
    if (sector.side != track.side)
        std::fprintf(out, "Sector %u/%u/%u has custom side number %u\n", t, h, s, unsigned{sector.side});
    if (sector.flags != 0)
        std::fprintf(out, "Sector %u/%u/%u has flags %u\n", t, h, s, unsigned{sector.flags});
    uint32_t size = td_sector_size(&sector);
    if (state.prev_size != 0 && size != state.prev_size)
        std::fprintf(out, "Size of sector changed on sector %u/%u/%u from %u to %u\n", t, h, s,
                     unsigned{state.prev_size}, unsigned{size});
}

} // namespace

td_status lint_image(const td_file &image, std::FILE *out, bool to_end_record) {
    td_walk walk;
    td_record rec;
    td_status status;
    lint_state state;
    // Every sector header is followed by a data header, whatever its flags,
    // as sectorlint has always read images, whatever rule the image itself
    // walks under (td_file_walk_rule).
    td_walk_begin_rule(&walk, &image, TD_WALK_DATA_ALWAYS);
    while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        switch (rec.kind) {
        case TD_REC_TRACK_HDR:
            check_track(out, rec.img, rec.track, state);
            state.expected_sector = 1;
            break;
        case TD_REC_SECTOR_HDR: check_sector(out, rec.track, rec.sector, state); break;
        case TD_REC_PAYLOAD:
            state.expected_sector = rec.sector.sector + 1u;
            state.prev_size = td_sector_size(&rec.sector);
            break;
        case TD_REC_TRACK_END: state.prev_sectors = rec.track.sectors; break;
        case TD_REC_END_HDR:
            if (to_end_record)
                return TD_OK;
            break;
        default: break;
        }
    }
    return status;
}
