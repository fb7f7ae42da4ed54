// Writes COUNT distinct synthetic disks as DIR/NNNNN.td0 (00000.td0 on),
// the mix a collection of old floppies has: 160 KB, 360 KB and 720 KB PC
// disks and 8-inch FM disks of 128-byte sectors, mostly empty (formatted,
// stored as one pattern record a sector) with some sectors of data, and
// every fifth image with advanced compression (LZSS with Huffman coding).
// Each disk carries its own number in its first sector and its own data,
// so no two are the same disk: bench/run duplicates makes its copies.
//
//   make_collection DIR COUNT
#include "image_builder.hpp"
#include "image_file.hpp"
#include "packed_image.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct shape {
    uint8_t cylinders, heads, sectors, size_code;
};

constexpr shape shapes[] = {{40, 1, 8, 2}, {40, 2, 9, 2}, {80, 2, 9, 2}, {77, 1, 26, 0}};

td_test::bytes make_disk(unsigned number) {
    const shape &s = shapes[number % 4];
    const size_t size = size_t{128} << s.size_code;
    td_test::image_builder b;
    uint32_t seed = number * 2654435761u + 1;
    for (uint8_t c = 0; c < s.cylinders; ++c) {
        for (uint8_t h = 0; h < s.heads; ++h) {
            b.track(s.sectors, c, h);
            for (uint8_t n = 1; n <= s.sectors; ++n) {
                seed = seed * 1103515245u + 12345u;
                const bool first = c == 0 && h == 0 && n == 1;
                // About one sector in six holds data.
                if (!first && (seed >> 16) % 6 != 0) {
                    b.sector(c, h, n, s.size_code, 0, 1,
                             {static_cast<uint8_t>((size / 2) & 0xFF), static_cast<uint8_t>(size / 2 >> 8),
                              0xE5, 0xE5});
                    continue;
                }
                td_test::bytes data(size);
                for (uint8_t &byte : data) {
                    seed = seed * 1103515245u + 12345u;
                    byte = static_cast<uint8_t>(seed >> 16);
                }
                if (first)
                    for (int k = 0; k < 4; ++k)
                        data[static_cast<size_t>(k)] = static_cast<uint8_t>(number >> (8 * k));
                b.sector(c, h, n, s.size_code, 0, 0, data);
            }
        }
    }
    return b.end().build();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: make_collection DIR COUNT\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    for (unsigned long i = 0; i < count; ++i) {
        const auto number = static_cast<unsigned>(i);
        td_test::bytes image = make_disk(number);
        if (number % 5 == 4)
            image = td_test::pack_image(image);
        char name[32];
        std::snprintf(name, sizeof name, "/%05u.td0", number);
        if (!write_image_file(dir + name, image)) {
            std::fprintf(stderr, "make_collection: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
