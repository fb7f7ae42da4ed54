// cli/: the command line that only the programs use: the option reader
// (options.h), the run of a program (this header) and the check of
// standard output. It uses jobs/ and the library, never programs/.
//
// The run of every program: the command line, the load of the image, the
// program's own run, the release of the image, the report of a failure and
// the exit status. run_command is the run of the programs without options
// (sectorcat, sectorlint, sectorlist), whose lines go to standard output;
// run_tool that of the programs with options, whose diagnostics go to
// standard error.
#ifndef SECTORTOOLS_COMMAND_H
#define SECTORTOOLS_COMMAND_H

#include "jobs/diagnostics.h"
#include "jobs/report_error.h"
#include "jobs/size_limit.h"
#include "jobs/source_file.h"
#include "jobs/target_file.h"
#include "mapped_image.h"
#include "options.h"
#include "stdout_check.h"
#include "teledisk.h"

#include <cerrno>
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

    // The programs without options map their image (mapped_image.h).
    td_status load(const char *path) { return map_image(path, &file_, &mapped_); }
    // load_source (source_file.h): `-` is standard input.
    td_status load_source(const char *path, uint64_t limit, bool *too_large) {
        return ::load_source(path, limit, &file_, too_large);
    }
    td_file &file() { return file_; }
    // Whether the file of a mapped image was cut while it was read: what
    // was read is then not the image.
    bool cut() const { return mapped_ && mapped_image_cut(); }
    void release() {
        if (mapped_)
            unmap_image(&file_);
        else
            td_file_free(&file_);
        mapped_ = false;
    }

  private:
    td_file file_{};
    bool mapped_ = false;
};

// The disk model of an image, released on every path when the guard goes.
class loaded_disk {
  public:
    loaded_disk() = default;
    ~loaded_disk() { td_disk_free(&disk_); }
    loaded_disk(const loaded_disk &) = delete;
    loaded_disk &operator=(const loaded_disk &) = delete;

    // The disk borrows `image`, which stays loaded until the disk goes.
    td_status load(const td_file &image, uint64_t max_size = TD_DEFAULT_MAX_SIZE) {
        return td_disk_load_limited(&image, static_cast<uint32_t>(max_size), &disk_);
    }
    const td_disk &disk() const { return disk_; }

  private:
    td_disk disk_{};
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
        // A source cut while it was read is the source's failure, whatever
        // the run made of it.
        if (image.cut())
            outcome = {TD_ERR_IO, paths.image, false};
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
    file_size_limit_fails_writes();
    return finish_standard_output(run_command_status(argc, argv, usage, shape, run));
}

// Loads the disk of the loaded `image` into `disk`, which borrows the image:
// `image` stays loaded while `disk` is used. False, having printed the
// line, when no disk came of it (out of memory, not an image, an unpacked
// image past --max-size); a damaged disk is loaded as far as it was read.
inline bool load_disk(loaded_image &image, const command_line &line, loaded_disk &disk) {
    td_status status = disk.load(image.file(), line.max_size);
    if (status == TD_ERR_TOO_LARGE) {
        print_line(unpack_limit_line(line.source, line.max_size));
        return false;
    }
    if (status == TD_ERR_NOMEM || (status != TD_OK && disk.disk().damaged == 0)) {
        report_source_failure(line.source, status, 0);
        return false;
    }
    return true;
}

// Unpacks the loaded `packed` within --max-size into `normal` and releases
// `packed`. Returns false, having printed the line, when the normal image
// would pass the limit or nothing could be decoded; true otherwise, with
// `*status` the unpacking's (TD_ERR_INVALID: a damaged stream, what was
// decoded in `normal`).
inline bool unpack_source(loaded_image &packed, const command_line &line, loaded_image &normal,
                          td_status *status) {
    int too_large = 0;
    *status =
        td_unpack_limited(&packed.file(), static_cast<uint32_t>(line.max_size), &normal.file(), &too_large);
    packed.release();
    if (too_large != 0) {
        print_line(unpack_limit_line(line.source, line.max_size));
        return false;
    }
    if (normal.file().data == nullptr) {
        report_source_failure(line.source, *status, 0);
        return false;
    }
    return true;
}

// The target of a program with options for write_target: `line.target`
// (`-': standard output, refused on a terminal when `binary`), replaced
// only when complete unless `policy` says otherwise, --force as given and
// named in the refusal line; every line of it on standard error, the
// failure lines printed by write_target.
inline target_request program_target(const command_line &line, bool binary,
                                     target_policy policy = target_policy::replace_complete) {
    target_request request{is_standard_stream(line.target) ? nullptr : line.target,
                           line.source,
                           policy,
                           line.force,
                           true,
                           stderr};
    request.binary = binary;
    request.reports_failures = true;
    return request;
}

// The exit status of a run whose result is the target's: 0 when it is
// complete in place, else 1 (its line printed).
inline int target_status(const target_result &result) {
    return result.status == TD_OK && !result.refused && !result.kept_source ? 0 : 1;
}

// Runs a program with options: reads the command line of `program`, loads the
// source (`-`: standard input, within --max-size) and calls
// `run(image, line)`, which returns the exit status. A source that cannot
// be read gets its line on standard error and `trouble_status`. Standard
// output is checked before the status is returned.
template <typename Run>
int run_tool(const program_info &program, int trouble_status, int argc, char **argv, Run run) {
    reserve_standard_streams();
    file_size_limit_fails_writes();
    command_line line;
    int status = read_command_line(program, argc, argv, &line);
    if (status < 0) {
        loaded_image image;
        bool too_large = false;
        td_status loaded = image.load_source(line.source, line.max_size, &too_large);
        if (too_large) {
            report_input_limit(line.source, line.max_size);
            status = trouble_status;
        } else if (loaded != TD_OK) {
            report_source_failure(line.source, loaded, errno);
            status = trouble_status;
        } else {
            status = run(image, line);
        }
    }
    return finish_standard_output(status);
}

#endif
