// The command line of the programs that take options (sectorexport and its
// collection run, sectormap, sectorunpack, sectorverify): one reader on the C library's
// getopt_long, so that every program takes `--opt=VALUE` and `--opt VALUE`,
// the short forms, options anywhere among the operands and `--` to end
// them, and says the same kind of line for a wrong option or value.
#ifndef SECTORTOOLS_OPTIONS_H
#define SECTORTOOLS_OPTIONS_H

#include "jobs/formats.h"

#include <cstdint>
#include <string>
#include <vector>

// The options a program may take; a program names the ones it takes.
enum option_flag : unsigned {
    opt_format = 1u << 0,   // -f, --format=NAME
    opt_fill = 1u << 1,     // --fill=BYTE
    opt_strict = 1u << 2,   // --strict
    opt_salvage = 1u << 3,  // --salvage
    opt_quiet = 1u << 4,    // -q, --quiet
    opt_verbose = 1u << 5,  // -v, --verbose
    opt_max_size = 1u << 6, // --max-size=BYTES
    opt_size = 1u << 7,     // --size=PIXELS
    opt_force = 1u << 8,    // --force
    opt_output = 1u << 9,   // -o, --output=TARGET
    // The collection run's (sectorexport -o OUTDIR SOURCE...).
    opt_output_dir = 1u << 10,      // -o, --output-dir=DIR
    opt_jobs = 1u << 11,            // -j, --jobs=N
    opt_report = 1u << 12,          // --report=FILE
    opt_skip_duplicates = 1u << 13, // --skip-duplicates
    // sectorfiles'.
    opt_extract = 1u << 14,  // -x, --extract=DIR
    opt_json = 1u << 15,     // --json
    opt_deleted = 1u << 16,  // -d, --deleted
    opt_type = 1u << 17,     // -t, --type=KIND
    opt_cpm = 1u << 18,      // --cpm=PARAMS|DISKDEF
    opt_diskdefs = 1u << 19, // --diskdefs=FILE
    opt_null = 1u << 20,     // -0, --null (the collection run's)
    // sectormerge's.
    opt_force_merge = 1u << 21,      // --force-merge
    opt_merge_same_disks = 1u << 22, // --merge-same-disks (the collection run's)
};

// What a program is: its name, its operands as the usage line names them,
// its help text, the options it takes and the target formats it writes.
struct program_info {
    const char *name;
    const char *operands;              // "SRCIMAGE.td0 TARGET", or "IMAGE.td0" for a program without a target
    const char *help;                  // the lines after the usage line of --help
    unsigned options;                  // option_flag bits
    std::vector<format_row> formats;   // empty: the program writes no target
    const char *format_hint = nullptr; // the names an unknown target format is told to use
    // True: the operands are one or more sources (the collection run, whose
    // targets are named after them), the format raw unless --format names
    // one; false: the source and, for a program with formats, the target.
    bool many_sources = false;
    // True: the source may be followed by names (sectorfiles' files).
    bool names_after_source = false;
    // True: one or more sources, then the target (sectormerge's dumps).
    bool sources_then_target = false;
};

// What the command line asks for.
struct command_line {
    bool help = false, version = false;
    target_format format = target_format::none; // given by --format; none: by the target's name
    uint8_t fill = 0;
    bool fill_given = false;
    bool strict = false, salvage = false, quiet = false, verbose = false, force = false;
    uint64_t max_size = 0; // set to the default by read_command_line
    uint32_t size = 0;     // sectormap's --size; set to the default by read_command_line
    const char *source = nullptr;
    const char *target = nullptr; // null for a program without a target
    // The collection run's: --output-dir, --jobs (0: not given), --report
    // (null: none), --skip-duplicates and the sources, in the order given.
    const char *output_dir = nullptr;
    uint32_t jobs = 0;
    const char *report = nullptr;
    bool skip_duplicates = false;
    bool null_separated = false; // -0: a `-` source lists paths ended by NUL bytes
    std::vector<const char *> sources;
    // sectorfiles': --extract (null: list), --json, --deleted, --type
    // (null: identify), --cpm, --diskdefs (null: the installed file) and the
    // names after the source.
    const char *extract_dir = nullptr;
    bool json = false, deleted = false;
    const char *type = nullptr;
    const char *cpm = nullptr;
    const char *diskdefs = nullptr;
    std::vector<const char *> names;
    // sectormerge's: --force-merge (the dumps are in `sources`).
    bool force_merge = false;
    // The collection run's --merge-same-disks.
    bool merge_same_disks = false;
};

// The exit status of a usage error, as grep, cmp and diff have it.
inline constexpr int usage_status = 2;

// Reads the command line of `program`. Returns -1 when the program is to run
// with `*line`; otherwise the exit status, having printed --help or
// --version to standard output, or a usage error to standard error (the
// wrong option or value and what is allowed, then "Try 'NAME --help'.").
int read_command_line(const program_info &program, int argc, char **argv, command_line *line);

// Whether the command line gives any of the options `flags` (option_flag
// bits) among the options of `program`, in any spelling getopt_long takes
// (-qo DIR, --out DIR, --output-d=DIR), one without its value included.
// Prints nothing and leaves `argv` as it is.
bool gives_option(const program_info &program, int argc, char **argv, unsigned flags);

// The line for a target whose extension names no format of `program`,
// without its line feed.
std::string unknown_format_line(const program_info &program, const char *path);

#endif
