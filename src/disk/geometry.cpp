// The geometry of a raw image, read from the disk: the most common sector
// size, first number and count over the tracks, so that stray sectors
// (another size, a number far outside) do not distort it.
#include "teledisk.h"

#include "sector_facts.h"

#include <cstdint>

namespace {

constexpr unsigned numbers = 256;
// The higher side of a floppy disk.
constexpr unsigned max_side = 1;

// The value with the highest count; ties go to the lower value, or the
// higher with `prefer_higher`.
unsigned most_common(const uint32_t *counts, unsigned n, bool prefer_higher) {
    unsigned best = 0;
    for (unsigned v = 1; v < n; ++v)
        if (counts[v] > counts[best] || (prefer_higher && counts[v] == counts[best] && counts[v] > 0))
            best = v;
    return best;
}

// The lowest and highest number of the sectors of `size_code` on `track`;
// false when it has none.
bool number_range(const td_disk &disk, const td_disk_track &track, uint8_t size_code, unsigned &low,
                  unsigned &high) {
    bool any = false;
    for (uint32_t i = 0; i < track.count; ++i) {
        const td_disk_sector &s = disk.sectors[track.first + i];
        if (s.size_code != size_code)
            continue;
        if (!any || s.number < low)
            low = s.number;
        if (!any || s.number > high)
            high = s.number;
        any = true;
    }
    return any;
}

} // namespace

extern "C" td_status td_disk_geometry(const td_disk *disk, td_geometry *geometry) {
    // The disk's usual size: that of its tracks, over all its sectors.
    unsigned usual = usual_size_code(disk->sectors, disk->sector_count);
    if (usual == no_usual_size)
        return TD_ERR_INVALID;
    auto size_code = static_cast<uint8_t>(usual);

    uint32_t first_counts[numbers] = {};
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        unsigned low = 0, high = 0;
        if (number_range(*disk, disk->tracks[t], size_code, low, high))
            ++first_counts[low];
    }
    unsigned first = most_common(first_counts, numbers, false);

    uint32_t count_counts[numbers + 1] = {};
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        unsigned low = 0, high = 0;
        if (number_range(*disk, disk->tracks[t], size_code, low, high) && high >= first)
            ++count_counts[high - first + 1];
    }
    unsigned sectors = most_common(count_counts, numbers + 1, true);

    // A floppy has two sides: a track on another head is a stray, which the
    // picture lists beside the disks and the raw image leaves out (it
    // would make a disk no drive has), unless no side holds the geometry.
    bool on_a_side = false;
    for (uint32_t t = 0; t < disk->track_count && !on_a_side; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.head > max_side)
            continue;
        for (uint32_t i = 0; i < track.count && !on_a_side; ++i) {
            const td_disk_sector &s = disk->sectors[track.first + i];
            on_a_side = s.size_code == size_code && s.number >= first && s.number - first < sectors;
        }
    }
    unsigned cylinders = 0, heads = 0;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (on_a_side && track.head > max_side)
            continue;
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk->sectors[track.first + i];
            if (s.size_code == size_code && s.number >= first && s.number - first < sectors) {
                if (track.cylinder + 1u > cylinders)
                    cylinders = track.cylinder + 1u;
                if (track.head + 1u > heads)
                    heads = track.head + 1u;
                break;
            }
        }
    }

    geometry->cylinders = cylinders;
    geometry->heads = heads;
    geometry->sectors = sectors;
    geometry->first_sector = first;
    geometry->size_code = size_code;
    geometry->sector_size = uint32_t{128} << size_code;
    return TD_OK;
}
