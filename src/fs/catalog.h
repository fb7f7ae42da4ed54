// What each file system reader fills in: the files, where their bytes lie
// on the volume, which area each sector belongs to, and the problem lines.
// fs.cpp turns it into the td_fs record and maps the bad sectors.
#ifndef TELEDISK_FS_CATALOG_H
#define TELEDISK_FS_CATALOG_H

#include "teledisk.h"
#include "volume.h"

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace td_fs_detail {

inline constexpr uint32_t no_file = UINT32_MAX;

// A run of a file's bytes on the volume: `length` bytes from byte `offset`.
struct piece {
    uint64_t offset;
    uint64_t length;
};

// What a sector of the volume holds.
struct owner {
    uint8_t area = TD_FS_AREA_FREE;
    uint32_t file = no_file;
    int64_t file_offset = 0; // AREA_FILE, AREA_SLACK: the file's byte at the sector's first byte; negative
                             // when the file's piece starts inside the sector
};

struct listed_file {
    std::string name, short_name;
    td_fs_file record{};
    std::vector<piece> pieces; // the readable bytes, in file order
    uint64_t length = 0;       // their sum
};

class catalog {
  public:
    explicit catalog(const volume &vol) : vol_(vol), owners_(vol.sector_count()) {}

    const volume &vol() const { return vol_; }

    // Adds a file; returns its index.
    uint32_t add_file(std::string name, std::string short_name) {
        listed_file f;
        f.name = std::move(name);
        f.short_name = std::move(short_name);
        files_.push_back(std::move(f));
        return static_cast<uint32_t>(files_.size() - 1);
    }
    listed_file &file(uint32_t index) { return files_[index]; }
    std::vector<listed_file> &files() { return files_; }

    // Appends `length` bytes at volume byte `offset` to file `index`, and
    // marks the sectors they cover as the file's (as slack past `size`).
    void add_piece(uint32_t index, uint64_t offset, uint64_t length);

    // Marks the sectors covering bytes [offset, offset + length) as `area`
    // (of `file`), unless they already belong to a file.
    void mark(uint64_t offset, uint64_t length, td_fs_area area, uint32_t file = no_file);
    void mark_sectors(uint32_t first, uint32_t count, td_fs_area area, uint32_t file = no_file) {
        mark(uint64_t{first} * vol_.sector_size(), uint64_t{count} * vol_.sector_size(), area, file);
    }
    // Marks every sector from byte `offset` on as outside the file system.
    void mark_outside_from(uint64_t offset);

    const std::vector<owner> &owners() const { return owners_; }

    // A problem line (printf-style).
    void problem(const char *format, ...) __attribute__((format(printf, 2, 3)));
    const std::vector<std::string> &problems() const { return problems_; }
    uint32_t problems_dropped() const { return dropped_; }

    std::string description, label;

  private:
    const volume &vol_;
    std::vector<listed_file> files_;
    std::vector<owner> owners_;
    std::vector<std::string> problems_;
    uint32_t dropped_ = 0;
};

// The readers. Each returns true when it recognised its file system (and
// filled `out`), false with `*why` the reason when not. They throw
// std::bad_alloc when memory runs out.
bool read_fat(const volume &vol, bool deleted, catalog &out, std::string *why, bool *fat16);
bool read_lif(const volume &vol, bool deleted, catalog &out, std::string *why);

struct cpm_result {
    td_cpm_params params{};
    std::vector<td_cpm_params> candidates; // equally good sets that give other files
    bool ambiguous = false;
};
// Detects (or, with `forced`, uses) the CP/M parameters of `vol` and reads
// its directory. `diskdefs` may be null.
bool read_cpm(const volume &vol, const td_cpm_params *forced, const char *diskdefs, const char *diskdef,
              bool deleted, catalog &out, cpm_result &result, std::string *why);

// Parses the diskdefs text; fills `defs` with the definitions it can read
// (those with an offset or boot sectors left out).
void parse_diskdefs(const char *text, std::vector<td_cpm_params> &defs);

// "2K" style sizes and the parameters' text.
std::string cpm_params_text(const td_cpm_params &p);

} // namespace td_fs_detail

#endif
