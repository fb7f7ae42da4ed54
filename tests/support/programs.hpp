// The programs under test, from the one table of them in CMakeLists.txt:
// each with its arguments as its usage line names them and its built path.
#ifndef TELEDISK_TEST_PROGRAMS_HPP
#define TELEDISK_TEST_PROGRAMS_HPP

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace td_test {

struct program_info {
    const char *name;
    const char *args; // "IMAGE.td0", or a source and a target: "SRCIMAGE.td0 TGTIMAGE.ima"
    const char *path;

    // Whether the program takes options (and speaks the usual command-line
    // language: diagnostics on standard error, usage errors with status 2).
    bool takes_options() const { return std::strncmp(args, "[OPTIONS] ", 10) == 0; }
    // Whether the program takes a target behind its source (optional
    // operands in brackets, sectorfiles' names, are none).
    bool takes_target() const {
        const char *blank = std::strchr(args + (takes_options() ? 10 : 0), ' ');
        return blank != nullptr && blank[1] != '[';
    }
    // Whether one or more sources come before the target (sectormerge's dumps).
    bool takes_many_sources() const { return std::strstr(args, "...") != nullptr && !takes_names(); }
    // Whether names may follow the source (sectorfiles').
    bool takes_names() const { return std::strstr(args, "[NAME...]") != nullptr; }
    std::string usage_line() const { return std::string("usage: ") + name + " " + args + "\n"; }
};

inline const std::vector<program_info> &programs() {
    static const std::vector<program_info> table = {
#include "programs_table.inc"
    };
    return table;
}

inline void PrintTo(const program_info &p, std::ostream *os) {
    *os << p.name;
}

// The program of that name; aborts for a name the table lacks.
inline const program_info &program(std::string_view name) {
    for (const program_info &p : programs())
        if (name == p.name)
            return p;
    std::abort();
}

} // namespace td_test

#endif
