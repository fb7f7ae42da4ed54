// The layout of the disk picture (layout.h).
#include "layout.h"

#include "format/facts.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>

namespace td_map {

// The length of a sector's arc: its size, or the track's usual size for
// the size codes that are no real size (512 bytes on a track without one).
uint64_t drawn_size(const td_disk_sector &s, unsigned usual_code) {
    unsigned code = s.size_code <= td_format::largest_real_size_code ? s.size_code
                    : usual_code != no_usual_size                    ? usual_code
                                                                     : 2;
    return uint64_t{128} << code;
}

uint64_t track_total(const td_disk &disk, const td_disk_track &track) {
    const td_disk_sector *sectors = disk.sectors + track.first;
    unsigned usual = usual_size_code(sectors, track.count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < track.count; ++i)
        total += drawn_size(sectors[i], usual);
    return total;
}

// Whether `s` is a sector of the raw geometry `g`: its size, its number in
// the range.
bool in_geometry(const td_disk_sector &s, const td_geometry &g) {
    return s.size_code == g.size_code && s.number >= g.first_sector && s.number - g.first_sector < g.sectors;
}

// Which heads are drawn as disks: heads 0 and 1 when they hold sectors,
// and those that hold a sector of the raw geometry (every head with a
// track, on a disk without one; head 0 on a disk without tracks), at most
// max_disks of them, those with the most such sectors first (ties: the
// lower head). The other heads with tracks are listed.
void choose_disks(const td_disk &disk, disk_facts &facts) {
    td_geometry g{};
    const bool has_geometry = td_disk_geometry(&disk, &g) == TD_OK;
    bool candidate[128] = {};
    uint64_t weight[128] = {};
    uint32_t tracks[128] = {}, sectors[128] = {};
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        unsigned head = track.head & 0x7F;
        ++tracks[head];
        sectors[head] += track.count;
        if (!has_geometry) {
            candidate[head] = true;
            weight[head] += track.count;
            continue;
        }
        // The two sides of a real floppy are drawn whatever their format
        // (a side 1 of another sector size is no stray).
        if (head <= 1 && track.count > 0)
            candidate[head] = true;
        for (uint32_t i = 0; i < track.count; ++i)
            if (in_geometry(disk.sectors[track.first + i], g)) {
                candidate[head] = true;
                ++weight[head];
            }
    }
    if (disk.track_count == 0)
        candidate[0] = true;
    bool chosen[128] = {};
    for (uint32_t n = 0; n < max_disks; ++n) {
        int best = -1;
        for (unsigned head = 0; head < 128; ++head)
            if (candidate[head] && !chosen[head] && (best < 0 || weight[head] > weight[best]))
                best = static_cast<int>(head);
        if (best < 0)
            break;
        chosen[best] = true;
    }
    for (unsigned head = 0; head < 128; ++head) {
        if (chosen[head]) {
            facts.disk_of_head[head] = static_cast<int>(facts.disks);
            facts.heads[facts.disks++] = static_cast<uint8_t>(head);
        } else if (tracks[head] > 0) {
            facts.listed[facts.listed_count++] = {static_cast<uint8_t>(head), tracks[head], sectors[head]};
        }
    }
}

// Fills `facts`; false when memory runs out.
bool gather_facts(const td_disk &disk, disk_facts &facts) {
    std::fill(std::begin(facts.disk_of_head), std::end(facts.disk_of_head), -1);
    choose_disks(disk, facts);
    uint32_t highest_cylinder = 0;
    std::vector<uint64_t> totals;
    try {
        totals.reserve(disk.track_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The ring's length counts the tracks drawn only.
    drawn_tracks drawn(facts);
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        int d = facts.disk_of_head[track.head & 0x7F];
        if (d >= 0) {
            highest_cylinder = std::max<uint32_t>(highest_cylinder, track.cylinder);
            if (++facts.copies[d][track.cylinder] == 2)
                ++facts.places_stored_again;
        }
        if (drawn.next(track) && track.count > 0)
            totals.push_back(track_total(disk, track));
    }
    facts.cylinders = highest_cylinder + 1;

    // The most common total (ties: the larger).
    std::sort(totals.begin(), totals.end());
    size_t best_run = 0;
    for (size_t i = 0; i < totals.size();) {
        size_t j = i;
        while (j < totals.size() && totals[j] == totals[i])
            ++j;
        if (j - i >= best_run) {
            best_run = j - i;
            facts.revolution = totals[i];
        }
        i = j;
    }
    td_disk_state_counts(&disk, facts.counts);
    return true;
}

// An estimate of a header text's width, for laying out the legend.
double text_width(double font, size_t characters) {
    return static_cast<double>(characters) * font * 0.6;
}

size_t digits(uint32_t value) {
    size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

ring_place place_of(const td_disk_track &track, const layout &at, const disk_facts &facts) {
    int disk_index = facts.disk_of_head[track.head & 0x7F];
    return {disk_index * static_cast<double>(at.size) + at.size / 2.0, at.header_height + at.size / 2.0,
            at.outer_radius - (track.cylinder + 0.5) * at.ring_width};
}

// The cylinder scale under each disk: a line along the disk's left
// radius, a tick at the middle of every tenth cylinder's ring, numbered
// where the numbers have room.
double scale_height(const layout &at) {
    return at.font * 2.6;
}

layout plan(const td_map_options &options, const disk_facts &facts) {
    layout at;
    at.size = options.size;
    at.disks = facts.disks;
    at.font = std::max(10.0, at.size / 50.0);
    at.line = at.font * 1.5;
    at.margin = at.font;
    at.outer_radius = at.size / 2.0 - at.size / 50.0;
    at.inner_radius = at.outer_radius * 0.18;
    at.cylinders = facts.cylinders;
    at.ring_width = (at.outer_radius - at.inner_radius) / at.cylinders;
    at.arc_width = at.ring_width * 0.82;
    at.label_font = at.ring_width * 0.6;
    return at;
}

} // namespace td_map
