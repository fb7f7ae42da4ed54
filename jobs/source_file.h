// How the programs that take options read their source: a file by its
// path, or standard input for `-`, read whole into one heap block. Unlike
// td_file_load it leaves errno telling why a file cannot be read, and
// it reads what cannot be measured (a pipe, a terminal) up to a limit.
#ifndef SECTORTOOLS_SOURCE_FILE_H
#define SECTORTOOLS_SOURCE_FILE_H

#include "teledisk.h"

#include <cstdint>

// The modification time of `path` in seconds since 1970 (what dates an
// ImageDisk file of a source without a comment); 0 for standard input or
// a file that cannot be measured.
int64_t modification_time(const char *path);

// Whether `path` names standard input.
bool is_standard_stream(const char *path);

// Reads `path` (`-`: standard input) into `file`, which td_file_free
// releases. A regular file is read whole, up to the largest image
// (2^31 - 1 bytes: larger is EFBIG); anything else up to `limit` bytes.
// Returns TD_OK; TD_ERR_IO with errno set (and `*too_large` 1 when a
// stream passed `limit`); TD_ERR_NOMEM. `file` is empty on failure.
td_status load_source(const char *path, uint64_t limit, td_file *file, bool *too_large);

#endif
