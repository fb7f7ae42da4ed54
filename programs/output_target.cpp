#include "output_target.h"

#include "diagnostics.h"
#include "source_file.h"

#include <cerrno>

#include <unistd.h>

target_open open_target_file(target_file &file, const char *path, const char *source, bool force) {
    // The writer refuses no target that --force would let through yet.
    (void)force;
    return file.open(path, source);
}

bool output_target::open(const char *path, const char *source, bool force, bool binary) {
    path_ = path;
    if (is_standard_stream(path)) {
        if (binary && isatty(STDOUT_FILENO) == 1) {
            std::fprintf(stderr, "error: standard output is a terminal; a disk image is not written there\n");
            return false;
        }
        standard_ = true;
        stream_ = stdout;
        return true;
    }
    switch (open_target_file(file_, path, source, force)) {
    case target_open::opened: stream_ = file_.stream(); return true;
    case target_open::names_source:
        std::fprintf(stderr, "error: `%s' is the source image\n", path);
        return false;
    case target_open::failed: break;
    }
    report_target_failure(path, false, errno);
    return false;
}

bool output_target::commit() {
    errno = 0;
    if (standard_ ? std::fflush(stdout) == 0 && std::ferror(stdout) == 0 : file_.commit())
        return true;
    report_target_failure(standard_ ? "-" : path_, true, errno);
    return false;
}

void output_target::abandon() {
    if (!standard_)
        file_.abandon();
}
