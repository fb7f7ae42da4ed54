#include "mapped_image.h"

#include "format/facts.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && defined(MAP_POPULATE)
#define MAPS_IMAGES 1
#endif

namespace {

#if MAPS_IMAGES
// The one mapping, as the handler sees it.
struct mapping {
    uintptr_t begin = 0;
    uintptr_t end = 0; // past the last byte of the last page
    volatile sig_atomic_t cut = 0;
    // The file, open while it is mapped, and its size when it was mapped:
    // a file cut within its last page reads as zeros there without a fault,
    // which only its size tells.
    int fd = -1;
    off_t size = 0;
};
mapping current;
struct sigaction previous {};

// mmap is not on POSIX's list of async-signal-safe calls, but on Linux it
// is one system call, which is all the handler makes.
void on_bus_error(int signal, siginfo_t *info, void *) {
    auto at = reinterpret_cast<uintptr_t>(info->si_addr);
    if (current.begin != 0 && at >= current.begin && at < current.end) {
        const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        uintptr_t from = at / page * page;
        void *zeros = mmap(reinterpret_cast<void *>(from), current.end - from, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            current.cut = 1;
            return; // the read is made again, of a zero page
        }
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void forget_mapping() {
    current.begin = 0;
    current.end = 0;
    current.cut = 0;
    current.fd = -1;
    current.size = 0;
}
#endif

} // namespace

td_status map_image(const char *path, td_file *file, bool *mapped) {
    file->data = nullptr;
    file->size = 0;
    *mapped = false;
#if MAPS_IMAGES
    // Only a regular file is opened here: anything else is opened once, by
    // td_file_load. A named pipe opened twice would wait for a second
    // writer that may never come; not waiting for a first one
    // (O_NONBLOCK) covers a file replaced by a pipe after this look.
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return td_file_load(path, file);
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return TD_ERR_IO;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > off_t{td_format::max_image_size} || current.begin != 0) {
        close(fd);
        return td_file_load(path, file);
    }
    const auto size = static_cast<size_t>(st.st_size);
    // Populated: the pages are entered at once, not faulted in one by one.
    void *data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return td_file_load(path, file);
    }
    // A file cut between being measured and being mapped has fewer bytes
    // than the mapping: it is one that changed while it was read.
    struct stat mapped_st {};
    const bool whole = fstat(fd, &mapped_st) == 0 && mapped_st.st_size >= st.st_size;
    if (!whole) {
        close(fd);
        munmap(data, size);
        errno = EIO;
        return TD_ERR_IO;
    }
    struct sigaction on_bus {};
    on_bus.sa_sigaction = on_bus_error;
    on_bus.sa_flags = SA_SIGINFO;
    sigemptyset(&on_bus.sa_mask);
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    current.begin = reinterpret_cast<uintptr_t>(data);
    current.end = current.begin + (size + page - 1) / page * page;
    current.fd = fd;
    current.size = st.st_size;
    if (sigaction(SIGBUS, &on_bus, &previous) != 0) {
        close(fd);
        munmap(data, size);
        forget_mapping();
        return td_file_load(path, file);
    }
    file->data = static_cast<uint8_t *>(data);
    file->size = static_cast<uint32_t>(size);
    *mapped = true;
    return TD_OK;
#else
    return td_file_load(path, file);
#endif
}

void unmap_image(td_file *file) {
#if MAPS_IMAGES
    if (file->data != nullptr) {
        sigaction(SIGBUS, &previous, nullptr);
        munmap(file->data, current.end - current.begin);
        close(current.fd);
        forget_mapping();
    }
#endif
    file->data = nullptr;
    file->size = 0;
}

bool mapped_image_cut() {
#if MAPS_IMAGES
    if (current.cut != 0)
        return true;
    struct stat st {};
    return current.fd >= 0 && fstat(current.fd, &st) == 0 && st.st_size < current.size;
#else
    return false;
#endif
}
