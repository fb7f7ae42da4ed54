// sectorexport's collection run: `sectorexport [OPTIONS] -o OUTDIR
// SOURCE...` exports every .td0 file of the sources into OUTDIR, in
// parallel, with one verdict line per image in the sources' order, a
// summary, an optional JSON Lines report (docs/report-schema.json) and a
// progress line on a terminal.
#ifndef SECTORTOOLS_COLLECTION_H
#define SECTORTOOLS_COLLECTION_H

#include "options.h"

// Whether the command line asks for a collection run (-o or --output-dir).
bool is_collection_run(int argc, char **argv);

// The collection run's command line, for read_command_line: its options
// and one or more SOURCE operands.
const program_info &collection_program();

// The whole collection run of a command line read with collection_program(),
// up to its exit status: 0 when every image was exported, 1 when any was not.
int collection_main(const command_line &line);

#endif
