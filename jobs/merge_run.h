// The merge of several dumps of one disk, as sectormerge (and the page)
// make it: each dump loaded as the disk model of its format (TeleDisk,
// either advanced variant, or ImageDisk), the merge, its refusal line, its
// account lines and its JSON report.
#ifndef SECTORTOOLS_MERGE_RUN_H
#define SECTORTOOLS_MERGE_RUN_H

#include "teledisk.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One dump: its bytes (released once the disk owns what it needs) and its disk.
class loaded_dump {
  public:
    loaded_dump() = default;
    ~loaded_dump();
    loaded_dump(const loaded_dump &) = delete;
    loaded_dump &operator=(const loaded_dump &) = delete;

    // Reads the disk of the loaded `file`, which the dump takes over: an
    // ImageDisk file by its first bytes, else a TeleDisk image, within
    // `max_size`. Returns the load's status (TD_ERR_INVALID with a damaged
    // disk: what was read before the damage is there).
    td_status load(td_file &file, uint64_t max_size);
    const td_disk &disk() const { return disk_; }

  private:
    td_file file_{};
    td_disk disk_{};
};

// The line of a merge refused as dumps of different disks, without its
// line feed: which dump and the measure that decided.
std::string merge_refusal_line(const td_merge &merge, const std::vector<const char *> &paths);

// The line of a merge that td_merge_dumps did not make (`status`
// TD_ERR_INVALID or TD_ERR_TOO_LARGE under `max_size`), without its line
// feed: the refusal line, or what else stopped it.
std::string merge_failure_line(const td_merge &merge, td_status status,
                               const std::vector<const char *> &paths, uint64_t max_size);

// The warning of a forced merge of dumps the checks call different disks.
std::string forced_merge_line(const td_merge &merge, const std::vector<const char *> &paths);

// The account, a line per kind: the sectors merged, those from each dump,
// confirmed, conflicts, still bad, still missing, what each dump lacked.
std::vector<std::string> merge_account_lines(const td_merge &merge, const std::vector<const char *> &paths,
                                             const char *target);

// The JSON report of the merge: the dumps, the counts and every sector's
// provenance (docs/merge.md).
std::string merge_report(const td_merge &merge, const std::vector<const char *> &paths, const char *target);

#endif
