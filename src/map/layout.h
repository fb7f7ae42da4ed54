// Where the disk picture puts everything: which heads are drawn as disks,
// the rings of the cylinders and the arcs of the sectors, and the sizes of
// the header's text, all in pixels.
#ifndef TELEDISK_MAP_LAYOUT_H
#define TELEDISK_MAP_LAYOUT_H

#include "teledisk.h"

#include "disk/sector_facts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace td_map {

inline constexpr double pi = 3.14159265358979323846;

// Where everything stands, in pixels.
struct layout {
    uint32_t size = 0;        // of each disk
    uint32_t disks = 0;       // heads drawn
    double font = 0;          // header text size
    double line = 0;          // header line height
    double margin = 0;        // around the header
    double header_height = 0; // above the disks
    double outer_radius = 0;  // of cylinder 0's ring, outer edge
    double inner_radius = 0;  // of the hub
    uint32_t cylinders = 0;   // rings
    double ring_width = 0;    // radial pitch of the rings
    double arc_width = 0;     // stroke of an arc: the ring less a gap
    double label_font = 0;    // of the sector numbers on the arcs
};

// At most this many heads are drawn as whole disks: the two sides of a
// floppy. Other heads with tracks are listed in the header.
inline constexpr uint32_t max_disks = 2;

// A head with tracks that is not drawn as a disk.
struct listed_head {
    uint8_t head;
    uint32_t tracks;
    uint32_t sectors;
};

// What the picture shows of the disk as a whole.
struct disk_facts {
    int disk_of_head[128];    // index of the disk drawn for a head, -1 for none
    uint8_t heads[max_disks]; // the heads drawn, ascending
    uint32_t disks = 0;
    uint32_t cylinders = 1;  // highest cylinder of a drawn track + 1
    uint64_t revolution = 0; // the size of a full ring
    uint32_t counts[TD_SECTOR_STATES] = {};
    listed_head listed[128]; // the heads with tracks not drawn, ascending
    uint32_t listed_count = 0;
    uint32_t copies[max_disks][256] = {}; // tracks stored on each cylinder of a drawn head
    uint32_t places_stored_again = 0;     // cylinders and heads with more than one track
};

// The tracks that are drawn, met in stored order: those on the heads drawn
// as disks, each cylinder and head once (its first copy).
class drawn_tracks {
  public:
    explicit drawn_tracks(const disk_facts &facts) : facts_(facts) {}

    bool next(const td_disk_track &track) {
        int d = facts_.disk_of_head[track.head & 0x7F];
        if (d < 0 || seen_[d][track.cylinder])
            return false;
        seen_[d][track.cylinder] = true;
        return true;
    }

  private:
    const disk_facts &facts_;
    bool seen_[max_disks][256] = {};
};

struct ring_place {
    double cx, cy, radius;
};

// The length of a sector's arc: its size, or the track's usual size for
// the size codes that are no real size (512 bytes on a track without one).
uint64_t drawn_size(const td_disk_sector &s, unsigned usual_code);

uint64_t track_total(const td_disk &disk, const td_disk_track &track);

// Whether `s` is a sector of the raw geometry `g`: its size, its number in
// the range.
bool in_geometry(const td_disk_sector &s, const td_geometry &g);

// Which heads are drawn as disks: heads 0 and 1 when they hold sectors,
// and those that hold a sector of the raw geometry (every head with a
// track, on a disk without one; head 0 on a disk without tracks), at most
// max_disks of them, those with the most such sectors first (ties: the
// lower head). The other heads with tracks are listed.
void choose_disks(const td_disk &disk, disk_facts &facts);

// Fills `facts`; false when memory runs out.
bool gather_facts(const td_disk &disk, disk_facts &facts);

// An estimate of a header text's width, for laying out the legend.
double text_width(double font, size_t characters);

size_t digits(uint32_t value);

ring_place place_of(const td_disk_track &track, const layout &at, const disk_facts &facts);

// The cylinder scale under each disk: a line along the disk's left
// radius, a tick at the middle of every tenth cylinder's ring, numbered
// where the numbers have room.
double scale_height(const layout &at);

layout plan(const td_map_options &options, const disk_facts &facts);

// Walks the sectors of `track` with the angles of their arcs: calls
// `each(sector, all_states, from, to)` in stored order.
template <typename Each>
void for_each_arc(const td_disk &disk, const td_disk_track &track, const disk_facts &facts, Each each) {
    const td_disk_sector *sectors = disk.sectors + track.first;
    track_states states(disk, track);
    unsigned usual = states.usual_code();
    uint64_t total = 0;
    for (uint32_t i = 0; i < track.count; ++i)
        total += drawn_size(sectors[i], usual);
    double full_ring = static_cast<double>(std::max(total, facts.revolution));
    uint64_t done = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        uint64_t length = drawn_size(sectors[i], usual);
        double from = 2 * pi * static_cast<double>(done) / full_ring;
        double to = 2 * pi * static_cast<double>(done + length) / full_ring;
        done += length;
        each(sectors[i], states.next(i), from, to);
    }
}

} // namespace td_map

#endif
