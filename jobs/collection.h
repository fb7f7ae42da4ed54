// The collection run: every .td0 file of the sources exported into one
// folder, in parallel, with one verdict line per image in the sources'
// order, a summary, an optional JSON Lines report (docs/report.schema.json)
// and a progress line on a terminal. sectorexport makes it for `-o OUTDIR
// SOURCE...`.
#ifndef SECTORTOOLS_COLLECTION_H
#define SECTORTOOLS_COLLECTION_H

#include "image_export.h"

#include <string>
#include <vector>

// The run as the command line asks for it.
struct collection_options {
    file_export_settings settings;
    std::string output_dir;
    std::string report; // empty: none; "-": standard output
    unsigned jobs = 0;  // 0: as many as there are processors
    bool quiet = false, verbose = false, skip_duplicates = false;
    // After the summary, each group of dumps of one disk (its `same disk:`
    // line) merged into one more target beside its first image's.
    bool merge_same_disks = false;
    // The sources; `-` is a list of them on standard input, one per line,
    // or ended by NUL bytes with `null_separated`.
    std::vector<std::string> sources;
    bool null_separated = false;
};

// The whole collection run, up to its exit status: 0 when every image was
// exported, 1 when any was not.
int collection_main(const collection_options &options);

#endif
