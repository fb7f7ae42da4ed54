// The command line shared by the programs that walk one image,
// `NAME IMAGE.td0`: the usage line for any other argument count, the load,
// the walk, the release of the buffer, then the report of a failure.
#ifndef SECTORTOOLS_WALK_COMMAND_H
#define SECTORTOOLS_WALK_COMMAND_H

#include "report_error.h"
#include "stdout_check.h"
#include "teledisk.h"

#include <cstddef>
#include <cstdio>

// What a walk tells its command: its status, and whether the image passed
// (a walk may find what makes the exit status 1 without failing).
struct walk_outcome {
    td_status status = TD_OK;
    bool passed = true;
};

// The run up to the release of the image; its exit status.
template <std::size_t N, typename Walk>
int walk_command_status(int argc, char **argv, const char (&usage)[N], Walk walk) {
    if (argc != 2) {
        std::fwrite(usage, 1, N - 1, stdout);
        return 1;
    }
    const char *path = argv[1];

    td_file image{};
    td_status status = td_file_load(path, &image);
    if (status != TD_OK) {
        report_error(path, status);
        return 1;
    }
    walk_outcome outcome = walk(image);
    td_file_free(&image);
    if (outcome.status != TD_OK) {
        report_error(path, outcome.status);
        return 1;
    }
    return outcome.passed ? 0 : 1;
}

// `walk` is called with the loaded image and returns a walk_outcome. The
// exit status is 0 when the walk succeeded, the image passed and everything
// printed reached standard output, else 1.
template <std::size_t N, typename Walk>
int run_walk_command(int argc, char **argv, const char (&usage)[N], Walk walk) {
    reserve_standard_streams();
    return finish_standard_output(walk_command_status(argc, argv, usage, walk));
}

#endif
