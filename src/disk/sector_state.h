// What the writers ask of a sector of the model, in one place.
#ifndef TELEDISK_DISK_SECTOR_STATE_H
#define TELEDISK_DISK_SECTOR_STATE_H

#include "teledisk.h"

// A data CRC error: flagged by the imaging program, or data whose CRC does
// not match the stored byte.
inline bool has_crc_error(const td_disk_sector &sector) {
    return (sector.flags & TD_FLAG_CRC_ERROR) != 0 || (sector.has_data != 0 && sector.crc_ok == 0);
}

inline bool is_deleted(const td_disk_sector &sector) {
    return (sector.flags & TD_FLAG_DELETED) != 0;
}

// The ID field names another cylinder or head than the track it stands on.
inline bool has_other_id(const td_disk_sector &sector, const td_disk_track &track) {
    return sector.cylinder != track.cylinder || sector.head != track.head;
}

#endif
