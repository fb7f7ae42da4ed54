// The volume a file system lives on: the sectors of the disk's raw
// geometry in raw order (cylinder by cylinder, head by head, sector number
// by number), each found once, read on demand, and judged good or bad by
// one rule for every file system.
#ifndef TELEDISK_FS_VOLUME_H
#define TELEDISK_FS_VOLUME_H

#include "teledisk.h"

#include <cstdint>
#include <vector>

namespace td_fs_detail {

class volume {
  public:
    // Indexes the sectors of `geometry` on `disk`: for each place the copy
    // td_disk_find_sector would pick (the first good one, else the first
    // with data, else the first without). Throws std::bad_alloc.
    volume(const td_disk &disk, const td_geometry &geometry);

    const td_disk &disk() const { return *disk_; }
    const td_geometry &geometry() const { return geometry_; }
    uint32_t sector_size() const { return geometry_.sector_size; }
    uint32_t sector_count() const { return static_cast<uint32_t>(places_.size()); }
    uint64_t byte_count() const { return uint64_t{sector_count()} * sector_size(); }

    // The sector at logical sector `lsn`, or null where the disk has none.
    const td_disk_sector *sector(uint32_t lsn) const { return lsn < places_.size() ? places_[lsn] : nullptr; }

    // Whether the sector at `lsn` is good; when not, `*reason` says why.
    bool good(uint32_t lsn, td_fs_bad *reason = nullptr) const;

    // The physical place of `lsn`: cylinder, head, sector number.
    void place(uint32_t lsn, uint8_t *cylinder, uint8_t *head, uint8_t *number) const;

    // Reads the sector at `lsn` into `buf` (sector_size() bytes): its data,
    // 0x00 where it holds none. Returns whether the sector is good.
    bool read(uint32_t lsn, uint8_t *buf) const;

    // Reads `len` bytes from byte `offset` of the volume into `buf`; bytes
    // past its end read as 0x00. Returns whether every sector read was good.
    bool read_bytes(uint64_t offset, uint8_t *buf, size_t len) const;

  private:
    const td_disk *disk_;
    td_geometry geometry_;
    std::vector<const td_disk_sector *> places_;
    mutable std::vector<uint8_t> scratch_;
};

// Big- and little-endian readers of the file systems' own numbers.
inline uint32_t le16(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}
inline uint32_t le32(const uint8_t *p) {
    return le16(p) | le16(p + 2) << 16;
}
inline uint32_t be16(const uint8_t *p) {
    return uint32_t{p[0]} << 8 | uint32_t{p[1]};
}
inline uint32_t be32(const uint8_t *p) {
    return be16(p) << 16 | be16(p + 2);
}

} // namespace td_fs_detail

#endif
