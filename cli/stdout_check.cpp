#include "stdout_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

void reserve_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free descriptor, which is `fd` itself.
        int opened = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (opened != fd && opened >= 0)
            close(opened);
    }
}

int finish_standard_output(int status) {
    errno = 0;
    bool had_error = std::ferror(stdout) != 0;
    bool flushed = std::fflush(stdout) == 0;
    int reason = errno;
    errno = 0;
    bool closed = std::fclose(stdout) == 0;
    // A descriptor that was closed from the start loses nothing when
    // nothing was written to it: only the close can tell, with EBADF.
    if (!closed && flushed && !had_error && errno == EBADF)
        closed = true;
    if (flushed && !had_error && closed)
        return status;
    if (flushed && !had_error)
        reason = errno;
    std::fprintf(stderr, "error: standard output: %s\n", std::strerror(reason != 0 ? reason : EIO));
    return 1;
}
