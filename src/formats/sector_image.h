// What the sector-image writers (D88, EDSK) share: which stored track
// stands at each cylinder and head of the file, and what each sector's
// record says of its data field. Both keep every track as stored, its
// sectors in stored order with their ID fields, sizes and marks.
#ifndef TELEDISK_FORMATS_SECTOR_IMAGE_H
#define TELEDISK_FORMATS_SECTOR_IMAGE_H

#include "teledisk.h"

#include <cstdint>

namespace sector_image {

// The largest size code a sector stores data for; bigger ones are ID
// fields alone in the image and in these files.
inline constexpr uint8_t largest_data_code = TD_NO_DATA_SIZE_CODE - 1;
inline constexpr uint32_t largest_data_size = uint32_t{128} << largest_data_code;

// The track placed at each cylinder and head: an index of
// `td_disk.tracks`, or -1.
struct track_places {
    int32_t track[256][2];
    unsigned cylinders = 0; // the highest cylinder placed + 1
    unsigned heads = 0;     // 2 when a track is placed on head 1, else 1 (0: none placed)
};

// Places the tracks of `disk`: at each cylinder and head the first track
// with sectors, on heads 0 and 1 and below `max_cylinders(heads)`
// cylinders. The rest is reported to `losses` (may be null) in stored
// order: tracks on a head above 1, second tracks of a place, tracks past
// the last cylinder. Returns false when no track is placed.
bool place_tracks(const td_disk &disk, unsigned max_cylinders_one_head, unsigned max_cylinders_two_heads,
                  track_places &places, const td_loss_sink *losses);

// What a sector's record holds.
struct sector_record {
    bool data_field = false; // a data field is stored: the sector's data, or the fill byte
    bool filled = false;     // left out as unallocated: `length` fill bytes with a good CRC
    bool deleted = false;    // the data field has the deleted mark
    bool data_error = false; // a data CRC error of the original disk, or data corrupt in the image file
    uint32_t length = 0;     // the bytes of the data field: 128 << size code; 0 without one
};

sector_record record_of(const td_disk_sector &sector);

// Reports what writing `sector` as its record loses: data corrupt in the
// image file (marked as a data error), data that expands to another length
// than the sector's size.
void report_sector_losses(const td_disk_sector &sector, const td_disk_track &track,
                          const td_loss_sink *losses);

// The data field of `sector` (`record` its record) into `buf`, which holds
// largest_data_size bytes: the data, padded with `fill` where it expands
// short, or `fill` alone for an unallocated sector.
void read_data_field(const td_disk &disk, const td_disk_sector &sector, const sector_record &record,
                     uint8_t fill, uint8_t *buf);

} // namespace sector_image

#endif
