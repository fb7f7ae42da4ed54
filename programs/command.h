// The run of every program, whichever arguments it takes: the usage line
// for a wrong argument count, the load of the image, the program's own run,
// the release of the image, the report of a failure and the exit status.
#ifndef SECTORTOOLS_COMMAND_H
#define SECTORTOOLS_COMMAND_H

#include "report_error.h"
#include "stdout_check.h"
#include "teledisk.h"

#include <cstddef>
#include <cstdio>

// The arguments a program takes.
enum class arguments {
    image,             // NAME IMAGE.td0
    source_and_target, // NAME SOURCE TARGET
};

// The paths of the command line.
struct command_paths {
    const char *image;  // the image, or the source
    const char *target; // the target; null when the program takes none
};

// What a program's run tells its command.
struct run_outcome {
    td_status status = TD_OK;   // a failure, reported once the image is released
    const char *path = nullptr; // the path the report names; null for the image
    bool passed = true;         // false: exit status 1 with nothing more to report
};

// The loaded image, released on every path when the guard goes, or before
// by release().
class loaded_image {
  public:
    loaded_image() = default;
    ~loaded_image() { release(); }
    loaded_image(const loaded_image &) = delete;
    loaded_image &operator=(const loaded_image &) = delete;

    td_status load(const char *path) { return td_file_load(path, &file_); }
    td_file &file() { return file_; }
    void release() { td_file_free(&file_); }

  private:
    td_file file_{};
};

// The run of run_command below, up to the exit status it would have before
// standard output is checked.
template <std::size_t N, typename Run>
int run_command_status(int argc, char **argv, const char (&usage)[N], arguments shape, Run run) {
    const int wanted = shape == arguments::image ? 2 : 3;
    if (argc != wanted) {
        std::fwrite(usage, 1, N - 1, stdout);
        return 1;
    }
    const command_paths paths{argv[1], shape == arguments::source_and_target ? argv[2] : nullptr};

    run_outcome outcome;
    {
        loaded_image image;
        td_status status = image.load(paths.image);
        if (status != TD_OK) {
            report_error(paths.image, status);
            return 1;
        }
        outcome = run(image, paths);
    } // The image is released before the report.
    if (outcome.status != TD_OK) {
        report_error(outcome.path != nullptr ? outcome.path : paths.image, outcome.status);
        return 1;
    }
    return outcome.passed ? 0 : 1;
}

// Runs a program: `usage` (its usage line) on a wrong argument count, else
// `run(image, paths)` on the loaded image. The exit status is 0 when the
// run succeeded and passed and standard output took every line, else 1.
template <std::size_t N, typename Run>
int run_command(int argc, char **argv, const char (&usage)[N], arguments shape, Run run) {
    reserve_standard_streams();
    return finish_standard_output(run_command_status(argc, argv, usage, shape, run));
}

#endif
