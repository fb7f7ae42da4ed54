/*
 * Writes one output to a file or standard output and turns the result into exit status 0 or 1. The
 * target is opened first, the caller's function then writes through a buffering sink, and the
 * target is committed only if both that function and the final flush succeed. Otherwise it is
 * abandoned.
 */
#include "output_target.h"

#include "diagnostics.h"
#include "file_sink.h"
#include "source_file.h"

#include <cerrno>

#include <unistd.h>

target_open open_target_file(target_file &file, const char *path, const char *source, bool force) {
    return file.open(path, source, force);
}

bool output_target::open(const char *path, const char *source, bool force, bool binary) {
    path_ = path;
    target_open opened;
    if (is_standard_stream(path)) {
        // Tested before anything is opened; output that isn't binary may go to a terminal.
        if (binary && isatty(STDOUT_FILENO) == 1) {
            std::fprintf(stderr, "error: standard output is a terminal; a disk image is not written there\n");
            return false;
        }
        standard_ = true;
        opened = file_.open_standard_output(source, force);
    } else {
        opened = open_target_file(file_, path, source, force);
    }
    switch (opened) {
    case target_open::opened: stream_ = file_.stream(); return true;
    case target_open::names_source:
    case target_open::holds_image: report_refused_target(stderr, opened, path, true); return false;
    case target_open::failed: break;
    }
    // Only a failed open gets here, with errno still as open left it.
    report_target_failure(path, false, errno);
    return false;
}

void output_target::reserve(uint64_t bytes) {
    target_detail::reserve(file_, bytes);
}

bool output_target::commit() {
    // Cleared so that a commit failing without setting errno isn't reported with a stale reason.
    errno = 0;
    if (file_.commit())
        return true;
    report_target_failure(path_, true, errno);
    return false;
}

void output_target::abandon() {
    file_.abandon();
}

int write_output(const command_line &line, bool binary, uint8_t *buffer, size_t size,
                 const std::function<td_status(const td_sink *)> &produce, uint64_t reserve) {
    output_target out;
    if (!out.open(line.target, line.source, line.force, binary))
        return 1;
    if (reserve != 0)
        out.reserve(reserve);
    // The sink is the stream's buffer.
    std::setvbuf(out.stream(), nullptr, _IONBF, 0);
    file_sink sink(out.stream(), buffer, size);
    td_sink as_sink = sink.as_sink();
    td_status status = produce(&as_sink);
    // If flush fails, status is still TD_OK, so the failure is reported below as the target's.
    if (status == TD_OK && sink.flush())
        return out.commit() ? 0 : 1;
    // Saved before abandon, whose own calls may overwrite errno.
    int reason = errno;
    out.abandon();
    if (status == TD_ERR_TOO_LARGE)
        return 1; // the producer printed the limit line
    if (status == TD_ERR_NOMEM)
        report_source_failure(line.source, status, 0);
    else
        report_target_failure(line.target, true, reason);
    return 1;
}
