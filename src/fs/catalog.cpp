// The catalog the file system readers fill in.
#include "catalog.h"

#include <algorithm>
#include <cstdio>

namespace td_fs_detail {

// Records which area or file holds each sector, next to each file's list of byte runs. A sector
// claimed as file or slack keeps that claim against later calls of mark, while add_piece and
// mark_outside_from overwrite what they find. Problem lines stop at a fixed number, and the excess
// is counted.
void catalog::add_piece(uint32_t index, uint64_t offset, uint64_t length) {
    listed_file &f = files_[index];
    const uint64_t at = f.length;
    f.length += length;
    // 512 bytes at 1024 followed by 512 at 1536 become one piece of 1024 bytes.
    if (!f.pieces.empty() && f.pieces.back().offset + f.pieces.back().length == offset)
        f.pieces.back().length += length;
    else
        f.pieces.push_back(piece{offset, length});
    const uint32_t size = vol_.sector_size();
    for (uint64_t lsn = offset / size; lsn * size < offset + length && lsn < owners_.size(); ++lsn) {
        owner &o = owners_[static_cast<size_t>(lsn)];
        o.area = TD_FS_AREA_FILE;
        o.file = index;
        // With 512-byte sectors, a file's first piece at 700 gives sector 1 the offset 0 + 512 -
        // 700 = -188.
        o.file_offset =
            static_cast<int64_t>(at) + static_cast<int64_t>(lsn * size) - static_cast<int64_t>(offset);
    }
}

void catalog::mark(uint64_t offset, uint64_t length, td_fs_area area, uint32_t file) {
    const uint32_t size = vol_.sector_size();
    for (uint64_t lsn = offset / size; lsn * size < offset + length && lsn < owners_.size(); ++lsn) {
        owner &o = owners_[static_cast<size_t>(lsn)];
        if (o.area == TD_FS_AREA_FILE || o.area == TD_FS_AREA_SLACK)
            continue;
        o.area = static_cast<uint8_t>(area);
        o.file = file;
    }
}

void catalog::mark_outside_from(uint64_t offset) {
    const uint32_t size = vol_.sector_size();
    // Rounds up, so a sector that `offset` cuts keeps its owner.
    for (uint64_t lsn = (offset + size - 1) / size; lsn < owners_.size(); ++lsn)
        owners_[static_cast<size_t>(lsn)] = owner{TD_FS_AREA_OUTSIDE, no_file, 0};
}

void catalog::problem(const char *format, ...) {
    if (problems_.size() >= TD_FS_MAX_PROBLEMS) {
        if (dropped_ < UINT32_MAX)
            ++dropped_;
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    problems_.emplace_back(line);
}

} // namespace td_fs_detail
