// The bounds tests and the decoding of the records that repeat through an
// image (track headers, sector headers, sector data headers, payloads),
// shared by their public parsers and by the walk, which inlines them on its
// hot path (docs/format.md). Internal to the library.
//
// Each test compares the offset with the size first and only then forms the
// remaining length, so that nothing wraps; nothing of a record is read
// before it has passed.
#ifndef TELEDISK_FORMAT_RECORDS_H
#define TELEDISK_FORMAT_RECORDS_H

#include "facts.h"
#include "teledisk.h"

#include <cstdint>

namespace td_format {

// The image header's stepping byte: the stepping code in its low bits,
// bit 7 set when a comment header follows.
inline constexpr uint8_t comment_bit = 0x80;
inline constexpr uint8_t stepping_mask = 0x03;

// Comment header field offsets.
inline constexpr uint32_t comment_crc = 0;
inline constexpr uint32_t comment_len = 2;
inline constexpr uint32_t comment_year = 4;
inline constexpr uint32_t comment_month = 5;
inline constexpr uint32_t comment_day = 6;
inline constexpr uint32_t comment_hour = 7;
inline constexpr uint32_t comment_minute = 8;
inline constexpr uint32_t comment_second = 9;

// Track header field offsets.
inline constexpr uint32_t track_sectors = 0;
inline constexpr uint32_t track_track = 1;
inline constexpr uint32_t track_side = 2;
inline constexpr uint32_t track_crc = 3;

// Sector header field offsets.
inline constexpr uint32_t sector_track = 0;
inline constexpr uint32_t sector_side = 1;
inline constexpr uint32_t sector_sector = 2;
inline constexpr uint32_t sector_size_code = 3;
inline constexpr uint32_t sector_flags = 4;
inline constexpr uint32_t sector_crc = 5;

// Sector data header field offsets.
inline constexpr uint32_t data_len = 0;
inline constexpr uint32_t data_enc = 2;

// The first byte of the `record_size` bytes at `offset`, or null when they
// do not fit in the buffer.
inline const uint8_t *record_at(const td_file *file, uint32_t offset, uint32_t record_size) {
    if (offset > file->size || file->size - offset < record_size)
        return nullptr;
    return file->data + offset;
}

inline bool parse_track_hdr(const td_file *file, uint32_t offset, td_track_hdr &hdr) {
    const uint8_t *b = record_at(file, offset, TD_TRACK_HDR_SIZE);
    if (b == nullptr)
        return false;
    hdr = td_track_hdr{b[track_sectors], b[track_track], b[track_side], b[track_crc]};
    return true;
}

inline bool parse_sector_hdr(const td_file *file, uint32_t offset, td_sector_hdr &hdr) {
    const uint8_t *b = record_at(file, offset, TD_SECTOR_HDR_SIZE);
    if (b == nullptr)
        return false;
    hdr = td_sector_hdr{b[sector_track],     b[sector_side],  b[sector_sector],
                        b[sector_size_code], b[sector_flags], b[sector_crc]};
    return true;
}

// Fills `hdr` before `len` is tested, so a caller can see a rejected zero
// length and its encoding byte.
inline bool parse_sector_data_hdr(const td_file *file, uint32_t offset, td_sector_data_hdr &hdr) {
    const uint8_t *b = record_at(file, offset, TD_SECTOR_DATA_HDR_SIZE);
    if (b == nullptr)
        return false;
    hdr = td_sector_data_hdr{le16(b + data_len), b[data_enc]};
    return hdr.len != 0;
}

// The payload's length, `hdr.len` - 1, when it lies inside the buffer from
// `offset` on.
inline bool payload_bounds(const td_file *file, uint32_t offset, const td_sector_data_hdr &hdr,
                           uint32_t &len) {
    if (hdr.len == 0 || offset > file->size)
        return false;
    uint32_t payload_len = hdr.len - 1u;
    if (file->size - offset < payload_len)
        return false;
    len = payload_len;
    return true;
}

} // namespace td_format

#endif
