// The target formats of the programs: one row each, with the name
// --format takes and the extensions that pick it. A new format is one row.
#ifndef SECTORTOOLS_FORMATS_H
#define SECTORTOOLS_FORMATS_H

#include <vector>

// gotek: a raw image with its IMG.CFG section, or an HFE file, as fits each
// disk, under the numbered names of FlashFloppy's indexed mode (the
// collection run only).
enum class target_format { none, raw, imd, hfe, d88, edsk, gotek, svg, td0 };

struct format_row {
    const char *name;
    target_format format;
    std::vector<const char *> extensions;
};

// The formats sectorexport writes.
const std::vector<format_row> &export_formats();

// The formats of one target file: sectorexport's but gotek, which makes a
// whole stick (sectormerge's).
const std::vector<format_row> &file_formats();

// The target format that `path` names by its extension among `formats`,
// in any case; target_format::none when none matches.
target_format format_by_name(const std::vector<format_row> &formats, const char *path);

#endif
