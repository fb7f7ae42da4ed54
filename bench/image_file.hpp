// Writes a generated image where a generator of bench/ puts it.
#ifndef BENCH_IMAGE_FILE_HPP
#define BENCH_IMAGE_FILE_HPP

#include "image_builder.hpp"

#include <cstdio>
#include <string>

// Writes `data` to `path`, replacing it; false when it could not be
// written whole.
inline bool write_image_file(const std::string &path, const td_test::bytes &data) {
    std::FILE *out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool written = std::fwrite(data.data(), 1, data.size(), out) == data.size();
    return std::fclose(out) == 0 && written;
}

#endif
