// Writes the synthetic benchmark images into a directory, one file per
// kind (raw.td0, pattern_one.td0, ...), each expanding to SIZE_MIB MiB.
// The images are streamed out track by track, never held whole.
//
//   make_images DIR SIZE_MIB
#include "synthetic_images.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: make_images DIR SIZE_MIB\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    char *end = nullptr;
    unsigned long long size_mib = std::strtoull(argv[2], &end, 10);
    if (*end != '\0' || size_mib == 0) {
        std::fprintf(stderr, "make_images: not a size in MiB: %s\n", argv[2]);
        return 1;
    }
    uint64_t output_size = uint64_t{size_mib} << 20;

    for (const auto &[kind, name] : td_bench::image_kinds) {
        std::string path = dir + "/" + name + ".td0";
        std::FILE *out = std::fopen(path.c_str(), "wb");
        if (out == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        bool written = true;
        td_bench::write_image(kind, output_size, [&](const uint8_t *bytes, size_t len) {
            written = written && std::fwrite(bytes, 1, len, out) == len;
        });
        if (std::fclose(out) != 0 || !written) {
            std::fprintf(stderr, "make_images: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
