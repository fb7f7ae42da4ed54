// make_fs_disk RAW TARGET.td0 SECTOR_SIZE SECTORS HEADS: the TeleDisk image
// of a raw disk image (cylinder by cylinder, head by head, sectors numbered
// from 1), every sector stored raw, for the file-system figures of
// bench/run: mtools and cpmtools make the raw disks, this makes the images.
#include "fs_disks.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: make_fs_disk RAW TARGET.td0 SECTOR_SIZE SECTORS HEADS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const td_test::bytes raw{std::istreambuf_iterator<char>(in), {}};
    td_test::raw_layout layout;
    layout.sector_size = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    layout.sectors = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    layout.heads = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    const td_test::bytes image = td_test::td0_from_raw(raw, layout);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    return out ? 0 : 1;
}
