/*
 * Reads the --max-size option and words the error lines of a run that passes its limit. The line
 * builders only return text, without a line feed; print_line adds it and writes to standard
 * output.
 */
#include "size_limit.h"

#include "size_option.h"

#include <cstdio>

bool read_max_size_option(const char *arg, size_limit &limit) {
    const char *value = option_value(arg, "--max-size=");
    if (value == nullptr)
        return false;
    // A bad value still counts as taken: it is kept in bad_value for the caller to report, and the
    // result stays true.
    if (!parse_size(value, smallest_max_size, largest_max_size, &limit.max_size))
        limit.bad_value = value;
    return true;
}

namespace {

template <typename... Args> std::string format_line(const char *format, Args... args) {
    // The first call only measures. For a text of 10 characters n is 10, the string gets 11 bytes
    // for the closing NUL, and resize then drops it.
    int n = std::snprintf(nullptr, 0, format, args...);
    if (n <= 0)
        return {};
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, args...);
    line.resize(static_cast<size_t>(n));
    return line;
}

} // namespace

std::string bad_max_size_line(const char *value) {
    return format_line(
        "error: --max-size takes a number of bytes from %u to %u (or with K, M or G), not `%s'",
        unsigned{smallest_max_size}, unsigned{largest_max_size}, value);
}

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
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}
