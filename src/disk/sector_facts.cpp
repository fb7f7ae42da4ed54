// The rules of sector_facts.h, and the sector states of the public header.
#include "sector_facts.h"

#include "teledisk.h"

#include <algorithm>
#include <cstdint>

namespace {

// Works out which states apply to a sector as a set of bits, then picks one main state from that
// set. Two paths lead to the same per-sector rules: track_states walks a track once and remembers
// the sector numbers it has met, while td_disk_sector_state answers for a single sector by
// rescanning those before it. Both first need the track's usual size code, counted over all its
// sectors. The disk-wide counts take the walking path.
constexpr unsigned state_bit(td_sector_state state) {
    return 1u << static_cast<unsigned>(state);
}

// The states of sector `s` of `track`, whether its number stands earlier on
// the track and the track's usual size code known.
unsigned sector_states(const td_disk_track &track, const td_disk_sector &s, bool repeated,
                       unsigned usual_code) {
    unsigned all = 0;
    if (s.has_data == 0)
        all |= state_bit(TD_STATE_NO_DATA);
    if (is_corrupt(s))
        all |= state_bit(TD_STATE_CORRUPT);
    if (has_flagged_crc_error(s))
        all |= state_bit(TD_STATE_CRC_ERROR);
    if (is_deleted(s))
        all |= state_bit(TD_STATE_DELETED);
    // Either source is enough: the flag stored in the image, or a number already met on this
    // track.
    if ((s.flags & TD_FLAG_DUPLICATE) != 0 || repeated)
        all |= state_bit(TD_STATE_DUPLICATE);
    if (has_other_id(s, track))
        all |= state_bit(TD_STATE_OTHER_ID);
    if (has_other_size(s, usual_code))
        all |= state_bit(TD_STATE_OTHER_SIZE);
    return all;
}

} // namespace

unsigned usual_size_code(const td_disk_sector *sectors, uint32_t count) {
    uint32_t seen[td_format::largest_real_size_code + 1] = {};
    for (uint32_t i = 0; i < count; ++i)
        if (sectors[i].size_code <= td_format::largest_real_size_code)
            ++seen[sectors[i].size_code];
    unsigned best = 0;
    // The strict comparison leaves a tie with the smaller code: two sectors each of codes 2 and 3
    // give 2.
    for (unsigned code = 1; code <= td_format::largest_real_size_code; ++code)
        if (seen[code] > seen[best])
            best = code;
    return seen[best] != 0 ? best : no_usual_size;
}

// usual_ is computed from sectors_, so sectors_ must stay declared before it in the class. The
// track is held by reference and has to outlive this object.
track_states::track_states(const td_disk &disk, const td_disk_track &track)
    : track_(track), sectors_(disk.sectors + track.first), usual_(usual_size_code(sectors_, track.count)) {}

unsigned track_states::next(uint32_t index) {
    const td_disk_sector &s = sectors_[index];
    // Read before it is set, so the first sector with a number is not a repeat: numbers 1, 2, 1
    // give false, false, true.
    bool repeated = seen_[s.number];
    seen_[s.number] = true;
    return sector_states(track_, s, repeated, usual_);
}

td_sector_state main_state(unsigned all) {
    // Corruption in the file comes before everything the disk itself holds.
    static constexpr td_sector_state order[] = {TD_STATE_NO_DATA,   TD_STATE_CORRUPT,   TD_STATE_CRC_ERROR,
                                                TD_STATE_DELETED,   TD_STATE_DUPLICATE, TD_STATE_OTHER_ID,
                                                TD_STATE_OTHER_SIZE};
    for (td_sector_state state : order)
        if ((all & state_bit(state)) != 0)
            return state;
    return TD_STATE_GOOD;
}

extern "C" {

td_sector_state td_disk_sector_state(const td_disk *disk, const td_disk_track *track, uint32_t index,
                                     unsigned *all) {
    const td_disk_sector *sectors = disk->sectors + track->first;
    bool repeated = false;
    // Keeps no memory between calls, so sectors may be asked about in any order, at the cost of a
    // rescan each time.
    for (uint32_t i = 0; i < index && !repeated; ++i)
        repeated = sectors[i].number == sectors[index].number;
    unsigned states = sector_states(*track, sectors[index], repeated, usual_size_code(sectors, track->count));
    if (all != nullptr)
        *all = states;
    return main_state(states);
}

const char *td_sector_state_str(td_sector_state state) {
    switch (state) {
    case TD_STATE_GOOD: return "good";
    case TD_STATE_NO_DATA: return "no data";
    case TD_STATE_CRC_ERROR: return "data CRC error";
    case TD_STATE_DELETED: return "deleted data";
    case TD_STATE_DUPLICATE: return "duplicate";
    case TD_STATE_OTHER_ID: return "other cylinder/head";
    case TD_STATE_OTHER_SIZE: return "other size";
    case TD_STATE_CORRUPT: return "corrupt in the image file";
    }
    return "unknown";
}

void td_disk_state_counts(const td_disk *disk, uint32_t counts[TD_SECTOR_STATES]) {
    std::fill(counts, counts + TD_SECTOR_STATES, 0u);
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        // A fresh object per track, since a number seen on one track must not mark a sector of the
        // next as repeated.
        track_states states(*disk, disk->tracks[t]);
        for (uint32_t i = 0; i < disk->tracks[t].count; ++i)
            ++counts[main_state(states.next(i))];
    }
}

} // extern "C"
