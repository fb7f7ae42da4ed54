// What the picture, the writers, the geometry and the model ask of a sector
// of the disk model, each rule in one place: the data CRC error, the
// deleted mark, another ID, a track's usual size (one tie-break for all)
// and the states that combine them (td_sector_state).
#ifndef TELEDISK_DISK_SECTOR_FACTS_H
#define TELEDISK_DISK_SECTOR_FACTS_H

#include "format/facts.h"
#include "teledisk.h"

#include <cstdint>

// The two kinds of bad sector (docs/format.md, "Bad sectors"): a data CRC
// error that the imaging program flagged, which the original disk gave
// and an ImageDisk data record can mark, and data corrupt in the image
// file (a stored CRC that does not match, a payload that does not expand),
// which makes the image damaged.
inline bool has_flagged_crc_error(const td_disk_sector &sector) {
    return (sector.flags & TD_FLAG_CRC_ERROR) != 0;
}

inline bool is_corrupt(const td_disk_sector &sector) {
    return sector.has_data != 0 && sector.crc_ok == 0;
}

// Either kind: data that is not sound, which a writer choosing among the
// copies of a sector takes last and marks as a data error where it can.
inline bool has_crc_error(const td_disk_sector &sector) {
    return has_flagged_crc_error(sector) || is_corrupt(sector);
}

inline bool is_deleted(const td_disk_sector &sector) {
    return (sector.flags & TD_FLAG_DELETED) != 0;
}

// The ID field names another cylinder or head than that of the physical
// track it stands on.
inline bool has_other_id(const td_disk_sector &sector, unsigned cylinder, unsigned head) {
    return sector.cylinder != cylinder || sector.head != head;
}
inline bool has_other_id(const td_disk_sector &sector, const td_disk_track &track) {
    return has_other_id(sector, track.cylinder, track.head);
}

// What usual_size_code gives for sectors none of which has a real size.
inline constexpr unsigned no_usual_size = 256;

// The usual size code of the `count` sectors at `sectors` (a track's, or
// the whole disk's): the most common of their real size codes, 0 to
// td_format::largest_real_size_code, ties to the smaller; no_usual_size
// when none has one. Size codes above it (16 KiB, and those that store no
// data) never count. The IMD writer keeps a track's sectors of this size,
// the picture calls the others "other size", and the raw geometry takes it
// over the disk.
unsigned usual_size_code(const td_disk_sector *sectors, uint32_t count);

// Another size than the usual one of its track (every size, where the
// track has none).
inline bool has_other_size(const td_disk_sector &sector, unsigned usual_code) {
    return sector.size_code != usual_code;
}

// The states of the sectors of one track (bit (1u << state) for each
// td_sector_state that applies), in stored order, in one pass.
class track_states {
  public:
    track_states(const td_disk &disk, const td_disk_track &track);

    unsigned usual_code() const { return usual_; }

    // The states of the next sector; call once per sector, in order.
    unsigned next(uint32_t index);

  private:
    const td_disk_track &track_;
    const td_disk_sector *sectors_;
    unsigned usual_;
    bool seen_[256] = {};
};

// The main state of a sector with the states `all`: the first that applies.
td_sector_state main_state(unsigned all);

#endif
