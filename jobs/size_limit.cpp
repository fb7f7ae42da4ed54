/*
 * Builds the error lines for exceeded size limits as strings, apart from printing them, so a
 * caller can also use the text elsewhere.
 */
#include "size_limit.h"

#include <cstdio>

namespace {

template <typename... Args> std::string format_line(const char *format, Args... args) {
    // The first call only measures, so an image path of any usual length fits without a fixed
    // buffer.
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return {};
    // One byte more for the terminating null that snprintf writes; the resize below drops it
    // again.
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, args...);
    line.resize(static_cast<size_t>(n));
    return line;
}

} // namespace

std::string unpack_limit_line(const char *image, uint64_t max_size) {
    return format_line("error: `%s' unpacks to more than the limit of %llu bytes (--max-size raises it)",
                       image, static_cast<unsigned long long>(max_size));
}

std::string output_limit_line(const char *image, const char *what, uint64_t size, uint64_t max_size) {
    return format_line(
        "error: `%s' would make %s of %llu bytes, more than the limit of %llu (--max-size raises it)", image,
        what, static_cast<unsigned long long>(size), static_cast<unsigned long long>(max_size));
}

void print_line(const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}
