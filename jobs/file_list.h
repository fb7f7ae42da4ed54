// The lines of a disk's file list (td_fs), for every front end that shows
// it: the file-system line, one line per file with its damaged ranges, the
// damaged areas that are no file's, and the JSON Lines of sectorfiles
// --json (docs/file-list.md gives the schema).
#ifndef SECTORTOOLS_FILE_LIST_H
#define SECTORTOOLS_FILE_LIST_H

#include "teledisk.h"

#include <string>

// "FAT12, 512-byte sectors, ...", with `, label "NAME"` where one is kept;
// for an unknown file system "unknown file system: REASON".
std::string file_system_text(const td_fs &fs);

// The other parameter sets of an ambiguous CP/M disk, one line each:
// "  also possible: 512-byte sectors, ...".
std::string candidate_lines(const td_fs &fs);

// "YYYY-MM-DD hh:mm:ss", or "-" where the file system keeps no date.
std::string date_text(const td_fs_date &date);

// The listing line of file `index`, without its line feed:
//   "     10128  2024-09-02 18:30:00  ----A  NABU.DOC"
// then "  [deleted]", "  [damaged: bytes 4096-4607 (1/0/3 data error), ...]"
// and "  [broken: 2048 of 4096 bytes readable]" where they apply.
std::string file_line(const td_fs &fs, uint32_t index);

// The damaged ranges of file `index`: "bytes 4096-4607 (1/0/3 data error), ...".
std::string damage_ranges(const td_fs &fs, uint32_t index);

// One line per bad sector that held no file's bytes:
//   "damaged: 0/0/3 (data error): FAT"
//   "damaged: 5/1/2 (missing): directory of GAMES"
std::string area_lines(const td_fs &fs);

// The JSON Lines of --json: the file system's object, then one per file,
// each on a line of its own with its line feed.
std::string file_system_json(const td_fs &fs, const char *source);
std::string file_json(const td_fs &fs, uint32_t index);

// The XXH3-128 hash of the readable bytes of file `index`, as 32 hex
// digits (the content hash's form); empty when it cannot be read.
std::string file_hash(const td_fs &fs, uint32_t index);

// "NAME (bytes A-B, C-D), NAME2 (...)" of the damaged files of `fs`, at
// most `most` of them (then ", and N more"); empty when none is damaged.
std::string damaged_files_text(const td_fs &fs, size_t most);

#endif
