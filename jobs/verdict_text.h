// The texts of a verdict: the lossy verdict's account of what the target
// does not keep, and the whole verdict as its line prints it.
#ifndef SECTORTOOLS_VERDICT_TEXT_H
#define SECTORTOOLS_VERDICT_TEXT_H

#include "image_export.h"

#include <cstdint>
#include <string>
#include <vector>

// Counted with its noun, "1 sector", "2 sectors".
std::string count_of(size_t n, const char *one, const char *many);

// The lossy verdict's text: the share of the disk dropped (and what
// ImageDisk would keep of it, for another format), and what else the
// format does not keep; `events` are every loss of the export.
std::string lossy_text(const export_settings &s, const td_disk &disk, const image_outcome &o,
                       const std::vector<td_loss> &events, int64_t mtime);

#endif
