/*
 * Reads a whole source into one heap block and keeps errno as the reason for a failure.
 * load_source opens the path or takes standard input, then lets fstat choose: a regular file goes
 * to read_regular, which knows its size beforehand, and a pipe or terminal to read_stream, which
 * finds it by reading. Both use read_all, and fill the td_file only on success.
 */
#include "source_file.h"

#include "format/block.h"
#include "size_option.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace {

// Reads up to `size` bytes into `data`; the count read, short at the end
// of the file; -1 on a read error (errno set).
long long read_all(std::FILE *stream, uint8_t *data, size_t size) {
    // Cleared so that a value left by an earlier call is not taken for the reason of this read;
    // EIO stands in when the stream fails without giving one.
    errno = 0;
    size_t done = std::fread(data, 1, size, stream);
    if (done < size && std::ferror(stream) != 0) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return static_cast<long long>(done);
}

// A regular file of `size` bytes: one block, one read.
td_status read_regular(std::FILE *stream, uint64_t size, td_file *file) {
    // The caller's limit plays no part for a regular file; only this fixed bound does.
    if (size > largest_max_size) {
        errno = EFBIG;
        return TD_ERR_IO;
    }
    const auto bytes = static_cast<size_t>(size); // within the largest image, so it fits
    auto *data = static_cast<uint8_t *>(td_format::allocate_block(bytes));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    // An empty file skips the read and counts as complete with 0 bytes.
    long long got = bytes != 0 ? read_all(stream, data, bytes) : 0;
    if (got != static_cast<long long>(size)) {
        if (got >= 0)
            errno = EIO; // the file changed while it was read
        std::free(data);
        return TD_ERR_IO;
    }
    file->data = data;
    file->size = static_cast<uint32_t>(size);
    return TD_OK;
}

// A stream of unknown length: a block that grows, up to `limit` bytes.
td_status read_stream(std::FILE *stream, uint64_t limit, td_file *file, bool *too_large) {
    size_t capacity = size_t{64} << 10, size = 0;
    auto *data = static_cast<uint8_t *>(std::malloc(capacity));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    for (;;) {
        if (size == capacity) {
            // Checked only when the block is full, so by then more than the limit has been read.
            // With a limit of 100000 the block grows from 65536 to 131072 and stops there; a
            // stream that ends at 120000 is caught after the loop.
            if (capacity > limit) {
                std::free(data);
                *too_large = true;
                errno = EFBIG;
                return TD_ERR_IO;
            }
            auto *grown = static_cast<uint8_t *>(std::realloc(data, capacity * 2));
            if (grown == nullptr) {
                std::free(data);
                return TD_ERR_NOMEM;
            }
            data = grown;
            capacity *= 2;
        }
        long long got = read_all(stream, data + size, capacity - size);
        if (got < 0) {
            std::free(data);
            return TD_ERR_IO;
        }
        size += static_cast<size_t>(got);
        // A short read without an error means the end of the stream; a full block may have more
        // behind it, so the loop goes on.
        if (size < capacity)
            break;
    }
    if (size > limit) {
        std::free(data);
        *too_large = true;
        errno = EFBIG;
        return TD_ERR_IO;
    }
    file->data = data;
    file->size = static_cast<uint32_t>(size);
    return TD_OK;
}

} // namespace

int64_t modification_time(const char *path) {
    struct stat st {};
    return !is_standard_stream(path) && stat(path, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

bool is_standard_stream(const char *path) {
    return std::strcmp(path, "-") == 0;
}

td_status load_source(const char *path, uint64_t limit, td_file *file, bool *too_large) {
    file->data = nullptr;
    file->size = 0;
    *too_large = false;
    const bool standard = is_standard_stream(path);
    std::FILE *stream = standard ? stdin : std::fopen(path, "rb");
    if (stream == nullptr)
        return TD_ERR_IO;
    struct stat st {};
    // The directory branch sets only errno and relies on this starting value.
    td_status status = TD_ERR_IO;
    if (fstat(fileno(stream), &st) != 0)
        status = TD_ERR_IO;
    else if (S_ISDIR(st.st_mode))
        errno = EISDIR;
    else if (S_ISREG(st.st_mode))
        status = read_regular(stream, static_cast<uint64_t>(st.st_size), file);
    else
        status = read_stream(stream, limit, file, too_large);
    // fclose may change errno, so the reason is held across it. Standard input was not opened here
    // and stays open.
    int reason = errno;
    if (!standard)
        std::fclose(stream);
    errno = reason;
    return status;
}
