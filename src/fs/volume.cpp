// The volume of a file system: one index of the disk's sectors in raw
// order, built in one pass over the model.
#include "volume.h"

#include "disk/sector_facts.h"

#include <algorithm>
#include <cstring>

namespace td_fs_detail {

namespace {

// How much a copy of a sector is worth, as td_disk_find_sector chooses:
// good data first, then any data, then a sector without data.
int worth(const td_disk_sector &s) {
    // A sector without data ranks lowest but still fills an empty slot, so it can be told from a
    // missing one.
    if (s.has_data == 0)
        return 1;
    if (has_crc_error(s) || s.length_differs != 0)
        return 2;
    return 3;
}

} // namespace

volume::volume(const td_disk &disk, const td_geometry &geometry) : disk_(&disk), geometry_(geometry) {
    const uint64_t count = uint64_t{geometry.cylinders} * geometry.heads * geometry.sectors;
    places_.assign(static_cast<size_t>(count), nullptr);
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        if (track.cylinder >= geometry.cylinders || track.head >= geometry.heads)
            continue;
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            if (s.size_code != geometry.size_code || s.number < geometry.first_sector ||
                s.number - geometry.first_sector >= geometry.sectors)
                continue;
            // With 2 heads, 9 sectors and first sector 1, cylinder 3, head 1, number 5 gives (3 *
            // 2 + 1) * 9 + 4 = 67. The filters above keep each part in range, so the index stays
            // inside places_.
            const uint64_t lsn = (uint64_t{track.cylinder} * geometry.heads + track.head) * geometry.sectors +
                                 (s.number - geometry.first_sector);
            const td_disk_sector *&slot = places_[static_cast<size_t>(lsn)];
            // The strict comparison leaves the first of equally worthy copies in place.
            if (slot == nullptr || worth(s) > worth(*slot))
                slot = &s;
        }
    }
    scratch_.resize(geometry.sector_size);
}

// The order of the tests decides the reason: a sector of differing length whose read error is
// flagged ends as TD_FS_BAD_READ_ERROR unless td_sector_corrupt objects. `*reason` is left
// untouched for a good sector.
bool volume::good(uint32_t lsn, td_fs_bad *reason) const {
    const td_disk_sector *s = sector(lsn);
    td_fs_bad why;
    if (s == nullptr)
        why = TD_FS_BAD_MISSING;
    else if (s->has_data == 0)
        why = TD_FS_BAD_NO_DATA;
    else if (td_sector_corrupt(s) != TD_CORRUPT_NONE ||
             (!has_flagged_crc_error(*s) && s->length_differs != 0))
        why = TD_FS_BAD_CORRUPT; // the image file's own rule; data that falls short of the sector too
    else if (has_flagged_crc_error(*s))
        why = TD_FS_BAD_READ_ERROR;
    else
        return true;
    if (reason != nullptr)
        *reason = why;
    return false;
}

void volume::place(uint32_t lsn, uint8_t *cylinder, uint8_t *head, uint8_t *number) const {
    // Undoes the constructor's numbering: with 18 sectors per cylinder, 67 gives 67 / 18 = 3, 67 %
    // 18 / 9 = 1 and 67 % 9 + 1 = 5.
    const uint32_t per_cylinder = geometry_.heads * geometry_.sectors;
    *cylinder = static_cast<uint8_t>(lsn / per_cylinder);
    *head = static_cast<uint8_t>(lsn % per_cylinder / geometry_.sectors);
    *number = static_cast<uint8_t>(lsn % geometry_.sectors + geometry_.first_sector);
}

bool volume::read(uint32_t lsn, uint8_t *buf) const {
    const td_disk_sector *s = sector(lsn);
    if (s == nullptr || td_disk_sector_read(disk_, s, buf) != TD_OK)
        std::memset(buf, 0, sector_size());
    // The verdict comes from good(), not from the read: a corrupt sector can fill `buf` and still
    // return false.
    return good(lsn);
}

bool volume::read_bytes(uint64_t offset, uint8_t *buf, size_t len) const {
    bool all_good = true;
    const uint32_t size = sector_size();
    while (len > 0) {
        const uint64_t lsn = offset / size;
        const auto within = static_cast<size_t>(offset % size);
        // With 512-byte sectors, offset 1000 and length 100 take 24 bytes from sector 1, then 76
        // from sector 2.
        const size_t take = std::min(len, size_t{size} - within);
        if (lsn >= sector_count()) {
            std::memset(buf, 0, take);
            all_good = false;
        } else {
            // read() stands before the && so that it runs even after a bad sector; otherwise stale
            // scratch_ bytes would be copied.
            all_good = read(static_cast<uint32_t>(lsn), scratch_.data()) && all_good;
            std::memcpy(buf, scratch_.data() + within, take);
        }
        buf += take;
        offset += take;
        len -= take;
    }
    return all_good;
}

} // namespace td_fs_detail
