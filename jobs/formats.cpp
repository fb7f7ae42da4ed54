/*
 * Keeps the table of target formats and matches a path's extension against it, row by row and
 * ignoring case. Both tables are function-local statics built on first call, so the references
 * handed out stay valid while the program runs.
 */
#include "formats.h"

#include <cstring>
#include <strings.h>
#include <vector>

const std::vector<format_row> &export_formats() {
    static const std::vector<format_row> rows = {
        {"raw", target_format::raw, {".img", ".ima", ".raw", ".bin", ".vfd", ".flp"}},
        {"imd", target_format::imd, {".imd"}},
        {"hfe", target_format::hfe, {".hfe"}},
        {"d88", target_format::d88, {".d88", ".d77"}},
        {"edsk", target_format::edsk, {".dsk"}},
        {"gotek", target_format::gotek, {}},
    };
    return rows;
}

const std::vector<format_row> &file_formats() {
    static const std::vector<format_row> rows = [] {
        std::vector<format_row> all = export_formats();
        std::erase_if(all, [](const format_row &row) { return row.format == target_format::gotek; });
        return all;
    }();
    return rows;
}

target_format format_by_name(const std::vector<format_row> &formats, const char *path) {
    size_t len = std::strlen(path);
    for (const format_row &row : formats)
        for (const char *extension : row.extensions) {
            size_t n = std::strlen(extension);
            // `len > n` keeps the pointer inside `path` and leaves a path that is only ".img"
            // unmatched.
            if (len > n && strcasecmp(path + len - n, extension) == 0)
                return row.format;
        }
    return target_format::none;
}
