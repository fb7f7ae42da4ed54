// make_seeds DIR: writes the seed corpora of the fuzz targets into
// DIR/<target>/, small images and payloads made by the test image builder.
#include "fs_disks.hpp"
#include "image_builder.hpp"
#include "imd_file.hpp"
#include "packed_image.hpp"
#include "rich_image.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;

namespace {

bool write(const fs::path &dir, const std::string &name, const bytes &data) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

std::vector<std::pair<std::string, bytes>> images() {
    td_test::header_fields single;
    single.sides = 1;
    td_test::header_fields packed;
    packed.signature[0] = 't';
    packed.signature[1] = 'd';
    return {
        {"rich", td_test::make_rich_image().image},
        {"header_only", image_builder().build()},
        {"irregular", image_builder(single)
                          .track(2, 0, 0)
                          .sector(0, 0, 3, 2, 0, 1, {0, 1, 0xE5, 0xE5})
                          .sector(5, 1, 1, 3, 0x20, 1, {0, 2, 0xF6, 0xF6})
                          .track(255, 1, 0)
                          .track(1, 2, 0)
                          .sector(2, 0, 255, 24, 0, 0, {})
                          .end()
                          .build()},
        {"unknown_encoding",
         image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 7, {1, 2, 3}).end().build()},
        {"long_rle",
         image_builder()
             .track(1, 0, 0)
             .sector(0, 0, 1, 2, 0, 2, {0, 4, 'a', 'b', 'c', 'd', 127, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10})
             .end()
             .build()},
        {"advanced_signature", image_builder(packed).build()},
    };
}

// Images as the imaging program writes them: sectors that store no data
// (flags 0x10 or 0x20, size code 8 and up) have no data header, for the
// walk's second rule.
std::vector<std::pair<std::string, bytes>> no_data_images() {
    return {
        {"no_data_flags", image_builder()
                              .track(4, 0, 0)
                              .raw_sector(0, 0, 1, 0)
                              .sector_hdr(0, 0, 2, 2, 0x20)
                              .sector_hdr(0, 0, 3, 2, 0x10)
                              .sector(0, 0, 4, 1, 0x05, 1, {2, 0, 'n', 'd'})
                              .end()
                              .build()},
        {"no_data_size_code", image_builder()
                                  .comment("x")
                                  .track(2, 1, 1)
                                  .sector_hdr(1, 1, 1, 8)
                                  .sector(1, 1, 2, 7, 0, 0, {7})
                                  .build()},
    };
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_seeds DIR\n", stderr);
        return 1;
    }
    fs::path root = argv[1];
    bool ok = true;
    for (const auto &[name, image] : no_data_images())
        ok = write(root / "walker", name, image) && ok;
    for (const auto &[name, image] : images()) {
        ok = write(root / "program_walks", name, image) && ok;
        ok = write(root / "walker", name, image) && ok;
        // The parsers' input: a 4-byte offset, then the buffer.
        for (uint8_t offset : {uint8_t{0}, uint8_t{12}, uint8_t{22}}) {
            bytes input = {offset, 0, 0, 0};
            input.insert(input.end(), image.begin(), image.end());
            ok = write(root / "parsers", name + "_at_" + std::to_string(offset), input) && ok;
        }
    }
    // The expansions' input: a control byte (bit 7 run length, bits 0-4 the
    // size code), then the payload.
    const std::vector<std::pair<std::string, bytes>> payloads = {
        {"pattern_one_record", {0x02, 0, 1, 0xE5, 0xE5}},
        {"pattern_records", {0x01, 3, 0, 'a', 'b', 1, 0, 'c', 'd', 0, 0, 'x', 'x', 9}},
        {"pattern_sink_fails", {0x23, 1, 0, 'a', 'b'}},
        {"rle_blocks", {0x80, 0, 3, 'x', 'y', 'z', 2, 4, 1, 2, 3, 4, 0, 0, 255, 0}},
        {"rle_truncated", {0x80, 3, 9, 1, 2}},
    };
    for (const auto &[name, payload] : payloads)
        ok = write(root / "expand", name, payload) && ok;

    // Advanced-compression images of both variants, and the decoders'
    // input: a control byte (bit 7 LZW, the rest picks the output cap),
    // then the stream.
    for (const auto &[name, image] : images()) {
        if (image.size() < td_test::packed_hdr_size || image[0] != 'T')
            continue;
        for (uint8_t version : {uint8_t{10}, uint8_t{21}}) {
            bytes normal = image;
            normal[4] = version;
            std::string variant = name + (version < 20 ? "_lzw" : "_lzss_huffman");
            ok = write(root / "unpack", variant, td_test::pack_image(normal, 64)) && ok;
            bytes input = {static_cast<uint8_t>(version < 20 ? 0x84 : 0x04)};
            bytes stream = td_test::packed_stream(normal, 64);
            input.insert(input.end(), stream.begin(), stream.end());
            ok = write(root / "decoders", variant, input) && ok;
        }
    }
    // An LZSS stream long enough for the tree to be rebuilt (at 0x8000
    // counted symbols): 40000 literals of a simple random sequence.
    bytes literals(40000);
    uint32_t seed = 26;
    for (uint8_t &b : literals) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    bytes rebuilds = {0x04};
    bytes rebuilds_stream = td_test::lzss_huffman_encoder::encode(literals).stream;
    rebuilds.insert(rebuilds.end(), rebuilds_stream.begin(), rebuilds_stream.end());
    ok = write(root / "decoders", "lzss_huffman_rebuilds", rebuilds) && ok;
    ok = write(root / "unpack", "normal_image", td_test::make_rich_image().image) && ok;

    // The disk model and its writers: the images above, packed ones, and
    // disks with sectors stored without data, interleave, strays and copies.
    for (const auto &[name, image] : images())
        ok = write(root / "disk", name, image) && ok;
    image_builder no_data;
    no_data.comment(std::string("made\0for\x01tests\0", 16)).track(4, 0, 0);
    no_data.raw_sector(0, 0, 1, 1, 0x11).no_data_sector(0, 0, 3, 1, TD_FLAG_SKIPPED);
    no_data.no_data_sector(0, 0, 2, 8, 0)
        .sector(0, 0, 2, 1, TD_FLAG_CRC_ERROR | TD_FLAG_DELETED, 0, bytes(256, 7));
    no_data.track(3, 1, 0x81)
        .raw_sector(5, 1, 9, 1, 0x22)
        .raw_sector(1, 0, 100, 0, 0x33)
        .raw_sector(1, 0, 9, 1, 0x44);
    no_data.track(1, 2, 2).raw_sector(2, 2, 1, 1, 0x55).track(0, 3, 0).end();
    for (uint8_t version : {uint8_t{10}, uint8_t{21}}) {
        bytes normal = no_data.build();
        normal[4] = version;
        ok = write(root / "disk", std::string("no_data_") + (version < 20 ? "lzw" : "lzss_huffman"),
                   td_test::pack_image(normal, 64)) &&
             ok;
    }
    ok = write(root / "disk", "no_data", no_data.build()) && ok;

    // The ImageDisk reader's input: every record type, ID maps, a size
    // table, several modes, a comment, a cut file.
    {
        using td_test::compressed;
        using td_test::imd_file;
        const bytes full(128, 0x5A);
        bytes every = imd_file("07/03/2001 09:05:00", "a comment\r\nof two lines\r\n",
                               {{3,
                                 0,
                                 0,
                                 0,
                                 {2, 1, 3, 4, 5, 6, 7, 8, 9},
                                 {{1, full},
                                  compressed(0xE5),
                                  td_test::unavailable(),
                                  {3, full},
                                  compressed(1, 4),
                                  {5, full},
                                  compressed(2, 6),
                                  {7, full},
                                  compressed(3, 8)}},
                                {0, 1, 1, 1, {1, 2}, {compressed(0), compressed(1)}, {1, 7}, {1, 0}},
                                {4, 2, 0, 0, {}, {}}});
        ok = write(root / "imd_read", "every_type", every) && ok;
        bytes table = imd_file(" 7/03/2001  9:05:00", "", {});
        const bytes table_track = {5, 0, 0, 2, 0xFF, 1, 2, 0x80, 0, 0x00, 0x02, 2, 0xAA, 2, 0xBB};
        table.insert(table.end(), table_track.begin(), table_track.end());
        ok = write(root / "imd_read", "size_table", table) && ok;
        every.resize(every.size() - 100);
        ok = write(root / "imd_read", "cut", every) && ok;
    }

    // The picture's input: images of every kind, packed ones, and sectors
    // stored without data (flags 0x10, 0x20, size code 8).
    for (const auto &[name, image] : images())
        ok = write(root / "map", name, image) && ok;
    for (uint8_t version : {uint8_t{10}, uint8_t{21}}) {
        bytes normal = td_test::make_rich_image().image;
        normal[4] = version;
        ok = write(root / "map", version < 20 ? "rich_lzw" : "rich_lzss_huffman",
                   td_test::pack_image(normal, 64)) &&
             ok;
    }
    td_test::header_fields single;
    single.sides = 1;
    ok = write(root / "map", "no_data_sectors",
               image_builder(single)
                   .comment("no data\r\nsecond line")
                   .track(4, 0, 0)
                   .sector(0, 0, 1, 2, 0, 1, {0, 1, 0xE5, 0xE5})
                   .sector_hdr(0, 0, 2, 2, 0x10)
                   .sector_hdr(0, 0, 3, 2, 0x20)
                   .sector_hdr(0, 0, 4, 8, 0)
                   .track(1, 1, 0)
                   .sector(1, 0, 1, 2, 0x06, 1, {0, 1, 0xF6, 0xF6})
                   .end()
                   .build()) &&
         ok;
    // The file-system target: a selector byte, then the first sectors of a
    // volume (the directories and allocation tables and a few files).
    {
        td_test::fat12_volume fat;
        fat.root_entry(0, "DATA    BIN", 0x20, 2, 3000);
        fat.chain({2, 3, 4});
        fat.root_entry(1, "SUB        ", 0x10, 5, 0);
        fat.chain({5});
        fat.dir_entry(5, 0, "INNER   TXT", 0x20, 6, 100);
        fat.chain({6});
        bytes input{0};
        input.insert(input.end(), fat.raw().begin(), fat.raw().begin() + 24 * 512);
        ok = write(root / "fs", "fat", input) && ok;
        input[0] = 4; // deleted files too
        ok = write(root / "fs", "fat_deleted", input) && ok;

        td_test::lif_volume lif;
        lif.entry(0, "PROG1     ", 0xE020, 10, 3);
        lif.entry(1, "PURGED    ", 0, 13, 2);
        bytes lif_input{1 | 4};
        lif_input.insert(lif_input.end(), lif.raw().begin(), lif.raw().begin() + 20 * 256);
        ok = write(root / "fs", "lif", lif_input) && ok;

        td_test::cpm_volume cpm;
        cpm.entry(0, 0, "STAT    COM", 0, 41, {2, 3, 4, 5, 6, 7});
        cpm.entry(1, 3, "GAME    BAS", 0, 128,
                  {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
        cpm.entry(2, 3, "GAME    BAS", 1, 3, {25});
        bytes cpm_input{2};
        cpm_input.insert(cpm_input.end(), cpm.raw().begin(), cpm.raw().begin() + 4 * 5120);
        ok = write(root / "fs", "cpm", cpm_input) && ok;
    }
    return ok ? 0 : 1;
}
