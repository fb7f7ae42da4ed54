/*
 * Turns argv into a command_line for one program, or into a message and an exit status. The table
 * option_rows describes the options once; option_tables cuts it down to those a program takes and
 * builds getopt_long's tables from them, and the error lines draw on the same rows.
 * read_command_line drives the path: read_options scans the options and hands values to
 * take_value, read_operands shares out what is left, and then the target format is settled. The
 * scans share getopt's globals (optind, opterr, optopt), so each one resets them before it starts
 * and they cannot be interleaved.
 */
#include "options.h"

#include "jobs/size_option.h"
#include "teledisk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <strings.h>

namespace {

// getopt_long's codes of the options without a short form.
enum long_only : int {
    // Starts above the range of a char, so a code below 256 is also the option's short letter and
    // one from 256 up has none. option_tables and the error lines of read_options rely on that
    // border.
    code_fill = 256,
    code_strict,
    code_salvage,
    code_max_size,
    code_size,
    code_force,
    code_report,
    code_skip_duplicates,
    code_json,
    code_cpm,
    code_diskdefs,
    code_help,
    code_version,
    code_force_merge,
    code_merge_same_disks,
};

// `flag` is the option's bit in program_info::options. `longopt.val` is the code that getopt_long
// returns and that the switches in take_value, value_hint and read_options select on.
struct option_row {
    unsigned flag; // 0: every program takes it
    option longopt;
    const char *shown; // as the list of options names it
};

// The order of the rows is the order in which option_list names them. --output and --output-dir
// share the code 'o', so a code alone does not pick out a row: a lookup must ask takes() as well.
// A new option needs its row here, a case in read_options or take_value, and a hint in value_hint
// if it takes a value that is not a path.
const option_row option_rows[] = {
    {opt_format, {"format", required_argument, nullptr, 'f'}, "-f/--format"},
    {opt_fill, {"fill", required_argument, nullptr, code_fill}, "--fill"},
    {opt_strict, {"strict", no_argument, nullptr, code_strict}, "--strict"},
    {opt_salvage, {"salvage", no_argument, nullptr, code_salvage}, "--salvage"},
    {opt_quiet, {"quiet", no_argument, nullptr, 'q'}, "-q/--quiet"},
    {opt_verbose, {"verbose", no_argument, nullptr, 'v'}, "-v/--verbose"},
    {opt_max_size, {"max-size", required_argument, nullptr, code_max_size}, "--max-size"},
    {opt_size, {"size", required_argument, nullptr, code_size}, "--size"},
    {opt_force, {"force", no_argument, nullptr, code_force}, "--force"},
    {opt_output, {"output", required_argument, nullptr, 'o'}, "-o/--output"},
    {opt_output_dir, {"output-dir", required_argument, nullptr, 'o'}, "-o/--output-dir"},
    {opt_jobs, {"jobs", required_argument, nullptr, 'j'}, "-j/--jobs"},
    {opt_report, {"report", required_argument, nullptr, code_report}, "--report"},
    {opt_skip_duplicates,
     {"skip-duplicates", no_argument, nullptr, code_skip_duplicates},
     "--skip-duplicates"},
    {opt_extract, {"extract", required_argument, nullptr, 'x'}, "-x/--extract"},
    {opt_json, {"json", no_argument, nullptr, code_json}, "--json"},
    {opt_deleted, {"deleted", no_argument, nullptr, 'd'}, "-d/--deleted"},
    {opt_type, {"type", required_argument, nullptr, 't'}, "-t/--type"},
    {opt_cpm, {"cpm", required_argument, nullptr, code_cpm}, "--cpm"},
    {opt_diskdefs, {"diskdefs", required_argument, nullptr, code_diskdefs}, "--diskdefs"},
    {opt_force_merge, {"force-merge", no_argument, nullptr, code_force_merge}, "--force-merge"},
    {opt_merge_same_disks,
     {"merge-same-disks", no_argument, nullptr, code_merge_same_disks},
     "--merge-same-disks"},
    {opt_null, {"null", no_argument, nullptr, '0'}, "-0/--null"},
    {0, {"help", no_argument, nullptr, 'h'}, "-h/--help"},
    {0, {"version", no_argument, nullptr, 'V'}, "-V/--version"},
};

// An option that fails this test is left out of getopt_long's tables, so for that program it is
// simply unknown, and the list of options does not offer it.
bool takes(const program_info &program, const option_row &row) {
    return row.flag == 0 || (program.options & row.flag) != 0;
}

// The most images a collection run exports at once.
constexpr uint32_t most_jobs = 1024;

// The end of a usage error: "Try 'NAME --help'." and the status.
int usage_error(const program_info &program) {
    std::fprintf(stderr, "Try '%s --help'.\n", program.name);
    return usage_status;
}

// The options of `program`, as a wrong option's line lists them.
std::string option_list(const program_info &program) {
    std::string list;
    for (const option_row &row : option_rows) {
        if (!takes(program, row))
            continue;
        if (!list.empty())
            list += ", ";
        list += row.shown;
    }
    return list;
}

// The names --format takes, as "raw or imd".
std::string format_names(const program_info &program) {
    std::string names;
    // The separator goes before each name but the first: " or " before the last, ", " before the
    // others. Three names give "a, b or c", two give "a or b".
    for (size_t i = 0; i < program.formats.size(); ++i) {
        if (i > 0)
            names += i + 1 == program.formats.size() ? " or " : ", ";
        names += program.formats[i].name;
    }
    return names;
}

// A byte in decimal (0-255) or hexadecimal (0x00-0xFF).
bool parse_byte(const char *text, uint8_t *value) {
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char *digits = hex ? text + 2 : text;
    // Refuses a bare "0x" and an empty text. Three digits at most keep `v` at 999 or 0xFFF, far
    // from overflow, so the range can be checked once after the loop. Leading zeros count as
    // digits: 0x0FF passes, 0100 does not.
    if (*digits == '\0' || std::strlen(digits) > 3)
        return false;
    unsigned v = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (hex && *p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else if (hex && *p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else
            return false;
        // For "0xE5" v goes 0, 14, then 14 * 16 + 5 = 229.
        v = v * (hex ? 16 : 10) + d;
    }
    if (v > 255)
        return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

// A whole decimal number from `low` to `high`, digits only.
bool parse_number(const char *text, uint32_t low, uint32_t high, uint32_t *value) {
    size_t len = std::strlen(text);
    // Nine digits make at most 999999999, which fits in 32 bits, so the sum below cannot wrap and
    // slip back into the range. Leading zeros count towards the nine.
    if (len == 0 || len > 9)
        return false;
    uint32_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    }
    // `*value` is written only after this check, so a refused text leaves the caller's default in
    // place.
    if (n < low || n > high)
        return false;
    *value = n;
    return true;
}

// What the option of getopt_long's code `code` takes, as its line says it.
std::string value_hint(const program_info &program, int code) {
    // Used both for a value that was refused and for one that is missing, so it must agree with
    // what take_value accepts. The default covers the options that take a path: 'o', 'x', --report
    // and --diskdefs.
    switch (code) {
    case 'f': return format_names(program);
    case code_fill: return "0-255 or 0x00-0xFF";
    case code_max_size:
        return "a number of bytes from " + std::to_string(smallest_max_size) + " to " +
               std::to_string(largest_max_size) + " (or with K, M or G, up to 2G)";
    case code_size:
        return std::to_string(TD_MAP_MIN_SIZE) + " to " + std::to_string(TD_MAP_MAX_SIZE) + " pixels";
    case 'j': return "a number from 1 to " + std::to_string(most_jobs);
    case 't': return "fat, cpm or lif";
    case code_cpm: return "a cpmtools diskdef name or parameters such as block=2K,dir=128,reserved=2";
    default: return "a path";
    }
}

// The option of getopt_long's code `code` among those of `program`, as the
// user may have spelt it.
const char *option_shown(const program_info &program, int code) {
    // getopt_long reports a faulty option by its code alone, so the name is looked up again. It
    // comes without dashes, which the callers add, and it is the long name even when the user
    // typed the letter: a bare -j is reported as --jobs.
    for (const option_row &row : option_rows)
        if (takes(program, row) && row.longopt.val == code)
            return row.longopt.name;
    return "?";
}

// The usage error line of a value that option `name` (getopt_long's code
// `code`) does not take; false.
bool refuse_value(const program_info &program, int code, const char *name, const char *value) {
    std::fprintf(stderr, "%s: %s takes %s, not `%s'\n", program.name, name, value_hint(program, code).c_str(),
                 value);
    return false;
}

// Reads one option's value into `line`; false after a usage error line.
bool take_value(const program_info &program, int code, const char *value, command_line *line) {
    switch (code) {
    case 'f':
        // Only the formats of this program are searched, without regard to case, so a format that
        // another program writes is refused here.
        for (const format_row &row : program.formats)
            if (strcasecmp(value, row.name) == 0) {
                line->format = row.format;
                return true;
            }
        return refuse_value(program, code, "--format", value);
    case code_fill:
        if (parse_byte(value, &line->fill)) {
            // Any byte is a valid fill, so the value cannot show whether the option was given.
            // read_command_line needs to know that to refuse --fill for an ImageDisk target.
            line->fill_given = true;
            return true;
        }
        return refuse_value(program, code, "--fill", value);
    case code_max_size:
        if (parse_size(value, smallest_max_size, largest_max_size_given, &line->max_size)) {
            // A size above largest_max_size but within largest_max_size_given is lowered, not
            // refused, so the rest of the program never sees more than largest_max_size from this
            // option.
            if (line->max_size > largest_max_size)
                line->max_size = largest_max_size;
            return true;
        }
        return refuse_value(program, code, "--max-size", value);
    case code_size:
        if (parse_number(value, TD_MAP_MIN_SIZE, TD_MAP_MAX_SIZE, &line->size))
            return true;
        return refuse_value(program, code, "--size", value);
    case 'j':
        if (parse_number(value, 1, most_jobs, &line->jobs))
            return true;
        return refuse_value(program, code, "--jobs", value);
    case 'o':
        // Both meanings of -o arrive as the code 'o', and the program's own options decide between
        // them. A target set here also makes read_operands ask for one operand fewer.
        if ((program.options & opt_output_dir) != 0)
            line->output_dir = value;
        else
            line->target = value;
        return true;
    case code_report: line->report = value; return true;
    case 'x': line->extract_dir = value; return true;
    case 't':
        if (strcasecmp(value, "fat") == 0 || strcasecmp(value, "cpm") == 0 || strcasecmp(value, "lif") == 0) {
            // Kept as the user spelt it, so "FAT" stays "FAT" and a later comparison has to ignore
            // case too.
            line->type = value;
            return true;
        }
        return refuse_value(program, code, "--type", value);
    case code_cpm:
        if (*value == '\0')
            return refuse_value(program, code, "--cpm", value);
        line->cpm = value;
        return true;
    case code_diskdefs: line->diskdefs = value; return true;
    // Each option of the table that requires a value has a case above. A new one without a case
    // would be accepted here and its value dropped without a word.
    default: return true;
    }
}

// The options that the abbreviation `arg` ("--fo") could stand for when it
// stands for more than one, as "--format, --force"; else empty.
std::string abbreviated(const std::vector<option> &longopts, const char *arg) {
    if (arg[0] != '-' || arg[1] != '-')
        return {};
    const char *name = arg + 2;
    // The name ends at "=", so "--fo=raw" is compared as "fo", with len 2.
    size_t len = std::strcspn(name, "=");
    std::string matches;
    int count = 0;
    for (const option &o : longopts) {
        if (o.name == nullptr || std::strncmp(o.name, name, len) != 0)
            continue;
        // Without this test "--force" would look like an abbreviation in a program that also has
        // --force-merge, since it is a prefix of both names.
        if (std::strlen(o.name) == len)
            return {}; // the whole name: not an abbreviation
        matches += (count++ > 0 ? ", --" : "--") + std::string(o.name);
    }
    // A single match is an abbreviation that getopt_long resolves by itself, so only two or more
    // are worth a line.
    return count > 1 ? matches : std::string();
}

// Reads the options; false after a usage error line. `*next` is the first
// operand's index.
// getopt_long's tables of the options of `program`.
void option_tables(const program_info &program, std::vector<option> &longopts, std::string &shortopts) {
    shortopts.assign(1, ':'); // a missing value is told apart from an unknown option
    for (const option_row &row : option_rows) {
        if (!takes(program, row))
            continue;
        longopts.push_back(row.longopt);
        // A program that takes only --format and --quiet gets ":f:qhV": a colon after a letter
        // means it needs a value, and the last two come from the rows with flag 0.
        if (row.longopt.val < 256) {
            shortopts += static_cast<char>(row.longopt.val);
            if (row.longopt.has_arg == required_argument)
                shortopts += ':';
        }
    }
    // getopt_long finds the end of the table by this entry of zeros. abbreviated skips it by its
    // null name.
    longopts.push_back(option{nullptr, 0, nullptr, 0});
}

// Scans all the options, setting the plain switches itself and leaving those with a value to
// take_value. It stops at the first error, so one usage error gives one line. getopt_long moves
// operands behind the options in argv (unless POSIXLY_CORRECT is set), so on success the operands
// run from `*next` to the end.
bool read_options(const program_info &program, int argc, char **argv, command_line *line, int *next) {
    std::vector<option> longopts;
    std::string shortopts;
    option_tables(program, longopts, shortopts);

    // Keeps getopt_long from printing its own messages; the lines below take their place.
    opterr = 0;
    // Zero rather than one: GNU getopt then also drops its internal state, such as its place
    // within a group of short options.
    optind = 0; // a fresh scan, also after gives_option
    for (;;) {
        int code = getopt_long(argc, argv, shortopts.c_str(), longopts.data(), nullptr);
        if (code == -1)
            break;
        const char *arg = argv[optind - 1];
        switch (code) {
        case '?':
            // getopt_long returns '?' for an ambiguous abbreviation as well as for an unknown
            // name, so the table is searched again to tell them apart and to list the candidates.
            if (std::string matches = abbreviated(longopts, arg); !matches.empty())
                std::fprintf(stderr, "%s: option `%s' is ambiguous; it could be %s\n", program.name, arg,
                             matches.c_str());
            else if (optopt >= 256 || (optopt != 0 && arg[0] == '-' && arg[1] == '-'))
                std::fprintf(stderr, "%s: --%s takes no value\n", program.name,
                             option_shown(program, optopt));
            else if (optopt != 0)
                std::fprintf(stderr, "%s: unknown option `-%c'; the options are %s\n", program.name, optopt,
                             option_list(program).c_str());
            else
                std::fprintf(stderr, "%s: unknown option `%s'; the options are %s\n", program.name, arg,
                             option_list(program).c_str());
            return false;
        case ':':
            // This case is reached only because shortopts begins with a colon. optopt then holds
            // the option's code, from which both the name and the hint are found.
            std::fprintf(stderr, "%s: --%s needs a value: %s\n", program.name, option_shown(program, optopt),
                         value_hint(program, optopt).c_str());
            return false;
        case 'h': line->help = true; break;
        case 'V': line->version = true; break;
        case code_strict: line->strict = true; break;
        case code_salvage: line->salvage = true; break;
        case 'q': line->quiet = true; break;
        case 'v': line->verbose = true; break;
        case code_force: line->force = true; break;
        case code_force_merge: line->force_merge = true; break;
        case code_merge_same_disks: line->merge_same_disks = true; break;
        case code_skip_duplicates: line->skip_duplicates = true; break;
        case '0': line->null_separated = true; break;
        case code_json: line->json = true; break;
        case 'd': line->deleted = true; break;
        default:
            if (!take_value(program, code, optarg, line))
                return false;
            break;
        }
    }
    *next = optind;
    return true;
}

// The operands: the source and, for a program that writes one, the target
// (unless -o gave it); false after a usage error line.
bool read_operands(const program_info &program, int count, char **operands, command_line *line) {
    // The three shapes of operands are tried in this order, so sources_then_target wins over
    // many_sources if a program sets both.
    if (program.sources_then_target) {
        if (count < 2) {
            if (count == 0)
                std::fprintf(stderr, "%s: missing operand: %s\n", program.name, program.operands);
            else
                std::fprintf(stderr, "%s: missing operand after `%s': %s\n", program.name,
                             operands[count - 1], program.operands);
            return false;
        }
        // The last operand is the target and all before it are sources: for "a b c" sources is a
        // and b, source is a and target is c. The check above guarantees at least one source.
        line->sources.assign(operands, operands + count - 1);
        line->source = operands[0];
        line->target = operands[count - 1];
        return true;
    }
    if (program.many_sources) {
        if (count == 0) {
            std::fprintf(stderr, "%s: missing operand: %s\n", program.name, program.operands);
            return false;
        }
        line->sources.assign(operands, operands + count);
        return true;
    }
    // Only a program with formats writes a target. "in out" needs two operands, "-o out in" needs
    // one, and a program without formats needs one.
    const bool wants_target = !program.formats.empty() && line->target == nullptr;
    const int wanted = wants_target ? 2 : 1;
    if (count < wanted) {
        if (count == 0)
            std::fprintf(stderr, "%s: missing operand: %s\n", program.name, program.operands);
        else
            std::fprintf(stderr, "%s: missing operand after `%s': %s\n", program.name, operands[count - 1],
                         program.operands);
        return false;
    }
    // What follows the wanted operands is either a list of names for the program or an error.
    // `wanted` is also the index of the first operand too many, which is the one the error line
    // shows.
    if (program.names_after_source)
        line->names.assign(operands + wanted, operands + count);
    else if (count > wanted) {
        std::fprintf(stderr, "%s: extra operand `%s'\n", program.name, operands[wanted]);
        return false;
    }
    line->source = operands[0];
    if (wants_target)
        line->target = operands[1];
    return true;
}

} // namespace

std::string unknown_format_line(const program_info &program, const char *path) {
    return std::string("error: `") + path + "': unknown target format; use " + program.format_hint +
           ", or --format";
}

// Looks ahead for any option whose bit is in `flags`, printing nothing: unknown options are passed
// over and left for read_command_line to report. --help and --version have no bit and so are never
// found.
bool gives_option(const program_info &program, int argc, char **argv, unsigned flags) {
    std::vector<option> longopts;
    std::string shortopts;
    option_tables(program, longopts, shortopts);
    // The test of takes() matters for the shared code 'o': without it, asking for opt_output would
    // also succeed in a program whose -o means --output-dir.
    auto wanted = [&](int code) {
        for (const option_row &row : option_rows)
            if (row.longopt.val == code && (row.flag & flags) != 0 && takes(program, row))
                return true;
        return false;
    };
    // getopt_long reorders what it scans: a copy, so the line stays as given.
    std::vector<char *> args(argv, argv + argc);
    // The copy ends in a null pointer, as argv itself does.
    args.push_back(nullptr);
    opterr = 0;
    optind = 0;
    bool given = false;
    // Stops at the first hit. An option that lacks its value comes back as ':' with its code in
    // optopt, and it still counts as given.
    for (int c;
         !given && (c = getopt_long(argc, args.data(), shortopts.c_str(), longopts.data(), nullptr)) != -1;)
        given = wanted(c) || (c == ':' && wanted(optopt));
    optind = 0;
    return given;
}

// A negative result means that `line` is filled in and the run goes on, which is what run_tool
// tests. Otherwise the message is already printed and the result is the exit status. Paths such as
// line->target point into argv, so argv must outlive `line`.
int read_command_line(const program_info &program, int argc, char **argv, command_line *line) {
    *line = command_line{};
    // Set before the scan, so that --max-size and --size overwrite them.
    line->max_size = TD_UNPACK_DEFAULT_MAX_SIZE;
    line->size = TD_MAP_DEFAULT_SIZE;
    int next = 1;
    if (!read_options(program, argc, argv, line, &next))
        return usage_error(program);
    // Asked before the operands are checked, so --help works alone. It still comes after the whole
    // scan, so a wrong option beside --help is a usage error. With --version also given, the help
    // wins.
    if (line->help) {
        std::printf("usage: %s [OPTIONS] %s\n%s", program.name, program.operands, program.help);
        return 0;
    }
    if (line->version) {
        std::printf("%s %s\n", program.name, td_version_string());
        return 0;
    }
    if ((program.options & opt_output_dir) != 0 && line->output_dir == nullptr) {
        std::fprintf(stderr, "%s: missing option -o/--output-dir: %s\n", program.name, program.operands);
        return usage_error(program);
    }
    if (!read_operands(program, argc - next, argv + next, line))
        return usage_error(program);
    // A program with many sources may have no target whose name could tell the format, so its
    // first format is the default. Settling it here also keeps the block below, which reads
    // line->target, from running without one.
    if (program.many_sources && line->format == target_format::none && !program.formats.empty())
        line->format = program.formats[0].format;
    if (!program.formats.empty() && line->format == target_format::none) {
        line->format = format_by_name(program.formats, line->target);
        // "-" says nothing about a format, but a program with a single format leaves no choice to
        // make.
        if (line->format == target_format::none && program.formats.size() == 1 &&
            std::strcmp(line->target, "-") == 0)
            line->format = program.formats[0].format;
        if (line->format == target_format::none) {
            std::fprintf(stderr, "%s\n", unknown_format_line(program, line->target).c_str());
            return 1;
        }
    }
    // Checked last because the format may have come from --format, from the target's name or from
    // a default.
    if (line->fill_given && line->format == target_format::imd) {
        std::fprintf(stderr,
                     "%s: --fill is for raw, HFE, D88 and EDSK targets; an ImageDisk file has no fill byte\n",
                     program.name);
        return usage_error(program);
    }
    return -1;
}
