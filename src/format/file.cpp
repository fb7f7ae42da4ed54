// Loading an image file into one heap block, the status messages and the
// little-endian reader.
#include "block.h"
#include "facts.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace {

// The status value is the index, so the order here has to follow the values of td_status.
constexpr const char *status_messages[] = {
    "ok", "I/O error", "invalid TeleDisk image", "out of memory", "larger than the size limit",
};

bool is_directory(std::FILE *stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

const char *td_error_string(int status) {
    // A negative status turns into a huge unsigned value, so one comparison rejects both ends.
    auto index = static_cast<unsigned>(status);
    if (index < sizeof status_messages / sizeof status_messages[0])
        return status_messages[index];
    return "unknown error";
}

uint16_t td_read_le16(const uint8_t *bytes) {
    return td_format::le16(bytes);
}

// `file` stays empty until every step has succeeded, so after a failure it holds null and 0. On
// success the caller owns the block and releases it with td_file_free.
td_status td_file_load(const char *path, td_file *file) {
    file->data = nullptr;
    file->size = 0;

    std::FILE *stream = std::fopen(path, "rb");
    if (stream == nullptr)
        return TD_ERR_IO;
    // A directory opens for reading on some systems; it holds no image.
    if (is_directory(stream) || fseeko(stream, 0, SEEK_END) != 0) {
        std::fclose(stream);
        return TD_ERR_IO;
    }
    off_t end = ftello(stream);
    // With the size capped at INT32_MAX, the cast to uint32_t below loses nothing.
    if (end < 0 || end > off_t{td_format::max_image_size} || fseeko(stream, 0, SEEK_SET) != 0) {
        std::fclose(stream);
        return TD_ERR_IO;
    }

    auto size = static_cast<uint32_t>(end);
    auto *data = static_cast<uint8_t *>(td_format::allocate_block(size));
    if (data == nullptr) {
        std::fclose(stream);
        return TD_ERR_NOMEM;
    }
    // An empty file skips the read and still loads, with a block and size 0; a short read is an
    // I/O error.
    if (size != 0 && std::fread(data, 1, size, stream) != size) {
        std::free(data);
        std::fclose(stream);
        return TD_ERR_IO;
    }
    if (std::fclose(stream) != 0) {
        std::free(data);
        return TD_ERR_IO;
    }

    file->data = data;
    file->size = size;
    return TD_OK;
}

// Clearing the fields makes a second call harmless, since std::free accepts null.
void td_file_free(td_file *file) {
    std::free(file->data);
    file->data = nullptr;
    file->size = 0;
}

} // extern "C"
