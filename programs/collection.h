// sectorexport's collection run: `sectorexport [OPTIONS] -o OUTDIR
// SOURCE...` exports every .td0 file of the sources into OUTDIR, in
// parallel, with one verdict line per image in the sources' order, a
// summary, an optional JSON Lines report (docs/report-schema.json) and a
// progress line on a terminal.
#ifndef SECTORTOOLS_COLLECTION_H
#define SECTORTOOLS_COLLECTION_H

// Whether the command line asks for a collection run (-o or --output-dir).
bool is_collection_run(int argc, char **argv);

// The whole collection run, up to its exit status: 0 when every image was
// exported, 1 when any was not, 2 for a usage error.
int collection_main(int argc, char **argv);

#endif
