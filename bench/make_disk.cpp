// Writes a 1.44 MB disk (80 cylinders, 2 heads, 18 sectors of 512 bytes,
// stored interleaved 2:1, a mix of raw, pattern and run-length sectors) as
// DIR/disk.td0 and, with advanced compression (LZSS with Huffman coding),
// as DIR/packed.td0, and a 2.88 MB disk (36 sectors a track, the same mix)
// as DIR/disk2880.td0: the images sectorexport is timed on.
//
//   make_disk DIR
#include "image_builder.hpp"
#include "image_file.hpp"
#include "packed_image.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// 80 cylinders, 2 heads, `sectors` (even) sectors of 512 bytes a track,
// stored interleaved 2:1.
td_test::bytes make_disk(uint8_t sectors) {
    td_test::image_builder b;
    uint32_t seed = 1;
    std::vector<uint8_t> order;
    for (uint8_t i = 1; i <= sectors / 2; ++i) {
        order.push_back(i);
        order.push_back(static_cast<uint8_t>(i + sectors / 2));
    }
    for (uint8_t c = 0; c < 80; ++c) {
        for (uint8_t h = 0; h < 2; ++h) {
            b.track(sectors, c, h);
            for (uint8_t n : order) {
                switch ((c + h + n) % 4) {
                case 0: b.sector(c, h, n, 2, 0, 1, {0, 1, 0xF6, 0xF6}); break;
                case 1: b.sector(c, h, n, 2, 0, 2, {0, 4, 'd', 'a', 't', 'a', 2, 127, 1, 2, 3, 4}); break;
                default: {
                    td_test::bytes data(512);
                    for (uint8_t &byte : data) {
                        seed = seed * 1103515245u + 12345u;
                        byte = static_cast<uint8_t>(seed >> 16);
                    }
                    b.sector(c, h, n, 2, 0, 0, data);
                }
                }
            }
        }
    }
    return b.end().build();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_disk DIR\n", stderr);
        return 1;
    }
    td_test::bytes image = make_disk(18);
    std::string dir = argv[1];
    if (!write_image_file(dir + "/disk.td0", image) ||
        !write_image_file(dir + "/packed.td0", td_test::pack_image(image)) ||
        !write_image_file(dir + "/disk2880.td0", make_disk(36))) {
        std::fprintf(stderr, "make_disk: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
