// Loading an image file into one heap block, the status messages and the
// little-endian reader.
#include "facts.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/mman.h>
#include <sys/stat.h>

namespace {

constexpr const char *status_messages[] = {
    "ok", "I/O error", "invalid TeleDisk image", "out of memory", "larger than the size limit",
};

// Below this size the block is not worth a system call.
constexpr uint32_t huge_page_min_image = uint32_t{4} << 20;

// Asks for transparent huge pages over the whole 2 MiB pages inside the
// block, so filling a large image faults in 2 MiB at a time instead of
// 4 KiB. Where the system has none, or refuses, nothing changes.
void advise_huge_pages(uint8_t *block, uint32_t size) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t huge_page = uintptr_t{2} << 20;
    if (size < huge_page_min_image)
        return;
    auto start = reinterpret_cast<uintptr_t>(block);
    uintptr_t first = (start + huge_page - 1) & ~(huge_page - 1);
    uintptr_t last = (start + size) & ~(huge_page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)size;
#endif
}

bool is_directory(std::FILE *stream) {
    struct stat st {};
    return fstat(fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

extern "C" {

const char *td_error_string(int status) {
    auto index = static_cast<unsigned>(status);
    if (index < sizeof status_messages / sizeof status_messages[0])
        return status_messages[index];
    return "unknown error";
}

uint16_t td_read_le16(const uint8_t *bytes) {
    return td_format::le16(bytes);
}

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
    if (end < 0 || end > off_t{td_format::max_image_size} || fseeko(stream, 0, SEEK_SET) != 0) {
        std::fclose(stream);
        return TD_ERR_IO;
    }

    auto size = static_cast<uint32_t>(end);
    auto *data = static_cast<uint8_t *>(std::malloc(size != 0 ? size : 1));
    if (data == nullptr) {
        std::fclose(stream);
        return TD_ERR_NOMEM;
    }
    advise_huge_pages(data, size);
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

void td_file_free(td_file *file) {
    std::free(file->data);
    file->data = nullptr;
    file->size = 0;
}

} // extern "C"
