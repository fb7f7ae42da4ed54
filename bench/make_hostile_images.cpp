// Writes the hostile inputs of the benchmarks into a directory: small files
// whose expansion is enormous, which the programs must refuse or measure
// without doing the work of the expansion.
//
//   lzw_bomb.td0           257 of the largest LZW blocks: 1.58 MB, 2.15 GB decoded
//   lzss_huffman_bomb.td0  LZSS-Huffman runs of spaces: 44.7 MB, 2 GiB decoded
//   large_sectors.td0      254 sectors of 1 GiB, each one record of "ab"
//                          repeated once, with the right CRCs
//
//   make_hostile_images DIR
#include "expansion_bombs.hpp"
#include "image_file.hpp"

#include <cstdio>
#include <string>

namespace {

td_test::bytes large_sectors() {
    td_test::image_builder b;
    b.track(254, 0, 0);
    for (unsigned s = 1; s <= 254; ++s)
        b.sector_hdr(0, 0, static_cast<uint8_t>(s), 23, 0, 46).data_hdr(5, 1).append({1, 0, 'a', 'b'});
    return b.end().build();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_hostile_images DIR\n", stderr);
        return 1;
    }
    const std::string dir = argv[1];
    if (!write_image_file(dir + "/lzw_bomb.td0", td_test::lzw_bomb(257)) ||
        !write_image_file(dir + "/lzss_huffman_bomb.td0", td_test::lzss_huffman_bomb(35791395)) ||
        !write_image_file(dir + "/large_sectors.td0", large_sectors())) {
        std::fprintf(stderr, "make_hostile_images: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
