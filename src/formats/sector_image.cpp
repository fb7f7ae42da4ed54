// The rules the D88 and EDSK writers share (sector_image.h).
#include "sector_image.h"

#include "disk/sector_facts.h"
#include "writer_output.h"

#include <cstring>

namespace sector_image {

// Settles where each track goes in the file and what each sector's record holds. place_tracks runs
// over the tracks twice, because the cylinder limit the second pass applies depends on whether the
// first finds a usable track on head 1. record_of then classifies a sector, and both the loss
// report and the reading of its data field go by that classification.
bool place_tracks(const td_disk &disk, unsigned max_cylinders_one_head, unsigned max_cylinders_two_heads,
                  track_places &places, const td_loss_sink *losses) {
    for (auto &place : places.track)
        place[0] = place[1] = -1;
    places.cylinders = 0;
    places.heads = 0;
    bool two_heads = false;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        // A head 1 track counts only if it would itself be placed; one past the two-head limit
        // must not switch head 0 to that limit.
        two_heads =
            two_heads || (track.count > 0 && track.head == 1 && track.cylinder < max_cylinders_two_heads);
    }
    const unsigned max_cylinders = two_heads ? max_cylinders_two_heads : max_cylinders_one_head;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        if (track.count == 0)
            continue;
        if (track.head > 1) {
            report_loss(losses, TD_LOSS_HIGH_HEAD, track.cylinder, track.head, 0);
            continue;
        }
        if (track.cylinder >= max_cylinders) {
            report_loss(losses, TD_LOSS_CYLINDER_RANGE, track.cylinder, track.head, 0);
            continue;
        }
        int32_t &place = places.track[track.cylinder][track.head];
        if (place >= 0) {
            report_loss(losses, TD_LOSS_REPEATED_TRACK, track.cylinder, track.head, 0);
            continue;
        }
        place = static_cast<int32_t>(t);
        if (track.cylinder + 1u > places.cylinders)
            places.cylinders = track.cylinder + 1u;
    }
    if (places.cylinders == 0)
        return false;
    places.heads = two_heads ? 2 : 1;
    return true;
}

sector_record record_of(const td_disk_sector &s) {
    sector_record r;
    // The shift that gives the length below relies on this bound on the size code.
    if (s.size_code > largest_data_code || (s.flags & TD_FLAG_NO_DATA) != 0)
        return r; // an ID field alone
    if (s.has_data == 0 && (s.flags & TD_FLAG_SKIPPED) == 0)
        return r;
    r.data_field = true;
    r.filled = s.has_data == 0;
    r.length = uint32_t{128} << s.size_code;
    r.deleted = is_deleted(s);
    r.data_error = !r.filled && has_crc_error(s);
    return r;
}

void report_sector_losses(const td_disk_sector &s, const td_disk_track &track, const td_loss_sink *losses) {
    const sector_record r = record_of(s);
    if (!r.data_field || r.filled)
        return;
    // Both formats mark data corrupt in the image file as a data error.
    report_corruption(losses, s, track.cylinder, track.head, true);
    // A payload that did not expand is left out here, so its length is not reported as a separate
    // loss.
    if (s.length_differs != 0 && s.unexpanded == 0)
        report_loss(losses, TD_LOSS_LENGTH, track.cylinder, track.head, s.number);
}

void read_data_field(const td_disk &disk, const td_disk_sector &s, const sector_record &r, uint8_t fill,
                     uint8_t *buf) {
    if (r.filled) {
        std::memset(buf, fill, r.length);
        return;
    }
    td_disk_sector_read(&disk, &s, buf);
    // With 200 bytes expanded for a 256-byte field, 56 fill bytes go in from offset 200.
    if (s.expanded_len < r.length)
        std::memset(buf + s.expanded_len, fill, r.length - s.expanded_len);
}

} // namespace sector_image
