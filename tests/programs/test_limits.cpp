// What a small or hostile file can make of sectorexport and sectormap: a
// huge geometry, sectors that expand far beyond their stored bytes, many
// tracks, a track header whose CRC fails, a stream past the unpack limit.
// Each run stays within the image, its unpacked copy, the model's fixed
// records and 8 MiB (an address-space cap on the child), and either makes
// its target or prints the limit line (or its own line) and makes none.
#include "disk_text.hpp"
#include "expansion_bombs.hpp"
#include "hostile_images.hpp"
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "svg_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::huge_geometry;
using td_test::image_builder;
using td_test::many_tracks;
using td_test::run;
using td_test::size_code_7;
using td_test::small_disk;
using td_test::temp_dir;

const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectormap = SECTORMAP_PATH;

// The memory a run of `image` may take: the image, its unpacked copy,
// twice the disk's fixed records (room to grow them as the walk finds
// them) and 9 MiB for the program itself (its code and the C and C++
// libraries' mappings, which grow with the program: the debug build's
// sectorexport, collection run and all, had come within 40 KiB of 8 MiB).
uint64_t memory_cap(const bytes &image, uint64_t unpacked = 0) {
    auto loaded = td_test::load_disk(image);
    uint64_t records = uint64_t{loaded->disk.sector_count} * sizeof(td_disk_sector) +
                       uint64_t{loaded->disk.track_count} * sizeof(td_disk_track);
    return image.size() + unpacked + 2 * records + (uint64_t{9} << 20);
}

td_test::run_options capped(uint64_t cap) {
    td_test::run_options options;
    if (td_test::address_space_limit_unusable() == nullptr)
        options.address_space_limit = cap;
    return options;
}

std::string limit_line(const fs::path &image, const char *what, uint64_t size, uint64_t limit = 67108864) {
    return "error: `" + image.string() + "' would make " + what + " of " + std::to_string(size) +
           " bytes, more than the limit of " + std::to_string(limit) + " (--max-size raises it)\n";
}

struct hostile_case {
    const char *name;
    bytes (*make)();
    std::vector<std::string> options; // before the paths
    const char *target;               // its name picks the format
    int status;
    std::string err; // @S stands for the source's path, @N for the picture's size
    bool makes_target;
};

const hostile_case hostile_cases[] = {
    {"huge_geometry_raw",
     huge_geometry,
     {},
     "disk.img",
     1,
     "error: `@S' would make a raw disk of 68719476736 bytes, more than the limit of 67108864 (--max-size "
     "raises it)\n",
     false},
    {"huge_geometry_raw_limit_raised_still_short",
     huge_geometry,
     {"--max-size=1G"},
     "disk.img",
     1,
     "error: `@S' would make a raw disk of 68719476736 bytes, more than the limit of 1073741824 (--max-size "
     "raises it)\n",
     false},
    {"huge_geometry_imd",
     huge_geometry,
     {},
     "disk.imd",
     1,
     "error: `@S' holds no sectors to export\n",
     false},
    {"huge_geometry_map", huge_geometry, {}, "map.svg", 0, "", true},
    {"size_code_7_1mb_raw",
     [] { return size_code_7(1 << 20); },
     {},
     "disk.img",
     1,
     "error: `@S' holds no sectors to export\n",
     false},
    {"size_code_7_1mb_imd",
     [] { return size_code_7(1 << 20); },
     {},
     "disk.imd",
     1,
     "error: `@S' holds no sectors to export\n",
     false},
    {"size_code_7_1mb_map", [] { return size_code_7(1 << 20); }, {}, "map.svg", 0, "", true},
    {"size_code_7_4mb_raw",
     [] { return size_code_7(4 << 20); },
     {},
     "disk.img",
     1,
     "error: `@S' holds no sectors to export\n",
     false},
    {"size_code_7_4mb_imd",
     [] { return size_code_7(4 << 20); },
     {},
     "disk.imd",
     1,
     "error: `@S' holds no sectors to export\n",
     false},
    {"size_code_7_4mb_map", [] { return size_code_7(4 << 20); }, {}, "map.svg", 0, "", true},
    {"size_code_7_4mb_map_limit_lowered",
     [] { return size_code_7(4 << 20); },
     {"--max-size=16M"},
     "map.svg",
     1,
     "error: `@S' would make an SVG picture of @N bytes, more than the limit of 16777216 (--max-size raises "
     "it)\n",
     false},
    {"many_tracks_raw", many_tracks, {"--quiet"}, "disk.img", 0, "", true},
    {"many_tracks_imd", many_tracks, {"--quiet"}, "disk.imd", 0, "", true},
    {"many_tracks_map", many_tracks, {}, "map.svg", 0, "", true},
    {"many_tracks_map_limit_lowered",
     many_tracks,
     {"--max-size=64K"},
     "map.svg",
     1,
     "error: `@S' would make an SVG picture of @N bytes, more than the limit of 65536 (--max-size raises "
     "it)\n",
     false},
};

void PrintTo(const hostile_case &c, std::ostream *os) {
    *os << c.name;
}

class HostileImages : public testing::TestWithParam<hostile_case> {};

TEST_P(HostileImages, StayWithinMemoryAndTheLimit) {
    const hostile_case &c = GetParam();
    td_test::program_case pc;
    pc.name = c.name;
    pc.program = fs::path(c.target).extension() == ".svg" ? sectormap : sectorexport;
    pc.args = c.options;
    pc.args.insert(pc.args.end(), {"@S", "@T"});
    pc.image = c.make();
    pc.err = c.err;
    pc.status = c.status;
    pc.target = c.makes_target ? td_test::target_made() : td_test::no_target();
    pc.image_name = "x.td0";
    pc.target_name = c.target;
    pc.options = capped(memory_cap(pc.image));
    pc.leaves_no_other_file = true;
    auto r = td_test::run_case(pc);
    EXPECT_EQ(r.err.find("error: out of memory"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileImages, testing::ValuesIn(hostile_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The warning for small_disk(true), whose track 12 says it is track 151.
const std::string flipped_track_warning =
    "warning: @S: 1 track header with a CRC error, placed by its sector IDs: 151/0 -> 12/0\n";

// The picture of each hostile image: at most two disks wide, the other
// heads listed, each cylinder and head drawn once, well within the limit,
// and read by an XML parser and a renderer nobody here wrote.
struct picture_case {
    const char *name;
    bytes (*make)();
    double width;
    double max_height;
    size_t arcs;
    std::vector<std::string> texts; // in the picture
    std::string err = {};           // sectormap's warnings (@S: the source)
};

const picture_case picture_cases[] = {
    {"huge_geometry", huge_geometry, 800, 1000, 2, {">head 127</text>", "256 cylinders, 128 heads"}},
    {"size_code_7_1mb", [] { return size_code_7(1 << 20); }, 1600, 1000, 318 * 254, {">head 1</text>"}},
    {"size_code_7_4mb",
     [] { return size_code_7(4 << 20); },
     1600,
     1000,
     512 * 254,
     {">512 cylinders/heads hold more than one track, each drawn once: 0/0 \xC3\x97"
      "3, 1/0 \xC3\x97"
      "3, "}},
    {"many_tracks",
     many_tracks,
     1600,
     2000,
     512,
     {">512 cylinders/heads hold more than one track", ">not drawn as disks:</text>",
      ">head 2: 1024 tracks, 1024 sectors</text>", ">head 127: 768 tracks, 768 sectors</text>",
      ">good 106382</text>"}},
    {"flipped_track_header",
     [] { return small_disk(true); },
     800,
     1000,
     180,
     {">head 0</text>"},
     flipped_track_warning},
};

void PrintTo(const picture_case &c, std::ostream *os) {
    *os << c.name;
}

class HostilePictures : public testing::TestWithParam<picture_case> {};

TEST_P(HostilePictures, BoundedAndReadable) {
    const picture_case &c = GetParam();
    td_test::program_case pc{c.name, sectormap, {"@S", "@T"}, c.make(), "", c.err};
    pc.image_name = "x.td0";
    pc.target_name = "map.svg";
    pc.target = td_test::target_made([&c](const std::string &svg, const fs::path &target) {
        EXPECT_LE(svg.size(), size_t{32} << 20);
        td_test::svg_size size = td_test::svg_size_of(svg);
        EXPECT_EQ(size.width, c.width);
        EXPECT_LE(size.height, c.max_height);
        EXPECT_EQ(td_test::svg_arcs(svg).size(), c.arcs);
        for (const std::string &text : c.texts)
            EXPECT_NE(svg.find(text), std::string::npos) << text;
        td_test::expect_well_formed(target);
        td_test::expect_renders(target);
    });
    td_test::run_case(pc);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostilePictures, testing::ValuesIn(picture_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The many-tracks picture, drawn whole under a raised limit, is exactly as
// large as the limit line said.
TEST(Limits, PictureSizeInTheLimitLineIsTheWholePicture) {
    temp_dir dir;
    const fs::path source = dir / "x.td0";
    td_test::write_file(source, size_code_7(1 << 20));
    auto whole = run({sectormap, source.string(), (dir / "whole.svg").string()});
    ASSERT_EQ(whole.status, 0) << whole.out;
    uint64_t size = fs::file_size(dir / "whole.svg");
    auto r = run(
        {sectormap, "--max-size=" + std::to_string(size - 1), source.string(), (dir / "short.svg").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit_line(source, "an SVG picture", size, size - 1));
    EXPECT_FALSE(fs::exists(dir / "short.svg"));
    r = run({sectormap, "--max-size=" + std::to_string(size), source.string(), (dir / "exact.svg").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(td_test::read_file(dir / "exact.svg"), td_test::read_file(dir / "whole.svg"));
}

// The raw limit is the target's size: one byte less refuses it, its size
// lets it through (HFE alike); an IMD file is measured as it is written.
TEST(Limits, ExportAtTheLimit) {
    temp_dir dir;
    const fs::path source = dir / "x.td0";
    td_test::write_file(source, small_disk(false));
    const uint64_t raw = 20 * 9 * 512;
    auto r = run(
        {sectorexport, "--max-size=" + std::to_string(raw - 1), source.string(), (dir / "a.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit_line(source, "a raw disk", raw, raw - 1));
    EXPECT_FALSE(fs::exists(dir / "a.img"));
    r = run({sectorexport, "--max-size=" + std::to_string(raw), source.string(), (dir / "a.img").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir / "a.img"), raw);

    r = run({sectorexport, source.string(), (dir / "whole.imd").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    uint64_t imd = fs::file_size(dir / "whole.imd");
    r = run(
        {sectorexport, "--max-size=" + std::to_string(imd - 1), source.string(), (dir / "a.imd").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit_line(source, "an ImageDisk file", imd, imd - 1));
    EXPECT_FALSE(fs::exists(dir / "a.imd"));

    // An HFE file's size follows from the model: measured before writing.
    r = run({sectorexport, source.string(), (dir / "whole.hfe").string()});
    ASSERT_EQ(r.status, 0) << r.out;
    uint64_t hfe = fs::file_size(dir / "whole.hfe");
    r = run(
        {sectorexport, "--max-size=" + std::to_string(hfe - 1), source.string(), (dir / "a.hfe").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit_line(source, "an HFE file", hfe, hfe - 1));
    EXPECT_FALSE(fs::exists(dir / "a.hfe"));
    r = run({sectorexport, "--max-size=" + std::to_string(hfe), source.string(), (dir / "a.hfe").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fs::file_size(dir / "a.hfe"), hfe);

    r = run({sectorexport, "--max-size=64X", source.string(), (dir / "b.img").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "sectorexport: --max-size takes a number of bytes from 12 to 2147483647 (or with K, M or "
              "G, up to 2G), not `64X'\nTry 'sectorexport --help'.\n");
    EXPECT_FALSE(fs::exists(dir / "b.img"));
}

// Two flipped bits in a track header's cylinder byte: the track is placed
// by its sectors' IDs, the export is that of the undamaged disk, and the
// warning says so; --strict counts it as a loss.
TEST(Limits, FlippedTrackHeaderIsPlacedBySectorIds) {
    const bytes image = small_disk(true);
    for (const char *name : {"disk.img", "disk.imd"}) {
        SCOPED_TRACE(name);
        temp_dir dir;
        const fs::path good = dir / "good.td0";
        td_test::write_file(good, small_disk(false));
        auto expected = run({sectorexport, good.string(), (dir / name).string()});
        ASSERT_EQ(expected.status, 0);
        td_test::program_case pc{"placed", sectorexport, {"@S", "@T"}, image, "", flipped_track_warning};
        pc.image_name = "x.td0";
        pc.target_name = name;
        pc.target = td_test::target_holds(td_test::read_file(dir / name));
        pc.options = capped(memory_cap(image));
        // An ImageDisk header is dated by its source's modification time.
        pc.before_run = [good](const fs::path &source) {
            fs::last_write_time(source, fs::last_write_time(good));
        };
        td_test::run_case(pc);
        td_test::run_case({.name = "strict",
                           .program = sectorexport,
                           .args = {"--strict", "@S", "@T"},
                           .image = image,
                           // What --strict found, without what a writer would have done.
                           .err = "warning: @S: 1 track header with a CRC error: 151/0 -> 12/0\n"
                                  "error: `@S' cannot be exported without loss\n",
                           .status = 1,
                           .target = td_test::no_target(),
                           .image_name = "x.td0",
                           .target_name = "strict.img"});
    }
    td_test::run_case({.name = "picture",
                       .program = sectormap,
                       .args = {"@S", "@T"},
                       .image = image,
                       .err = flipped_track_warning,
                       .target = td_test::target_made(),
                       .image_name = "x.td0",
                       .target_name = "map.svg"});
}

// A stream that unpacks past the limit is the unpack limit line, not "not
// valid"; a raised limit lets it through.
TEST(Limits, StreamPastTheUnpackLimit) {
    td_test::packed_and_normal image = td_test::large_lzw_image(5, 220);
    ASSERT_GT(image.normal.size(), size_t{64} << 20);
    temp_dir dir;
    const fs::path source = dir / "x.td0";
    td_test::write_file(source, image.packed);
    const std::string line =
        "error: `@S' unpacks to more than the limit of 67108864 bytes (--max-size raises it)\n";
    for (const char *name : {"disk.img", "disk.imd", "map.svg"}) {
        td_test::program_case pc{name,
                                 fs::path(name).extension() == ".svg" ? sectormap : sectorexport,
                                 {"@S", "@T"},
                                 image.packed,
                                 "",
                                 line,
                                 1,
                                 td_test::no_target(),
                                 "x.td0",
                                 name};
        // The limit, the program and the slack of two blocks placed on
        // huge-page bounds (the source and the decoded stream).
        pc.options = capped(image.packed.size() + (uint64_t{76} << 20));
        td_test::run_case(pc, dir);
    }
    // Unpacking grows its block by doubling: up to twice the normal image.
    auto r = run({sectorexport, "--quiet", "--max-size=100M", source.string(), (dir / "disk.imd").string()},
                 capped(image.packed.size() + 2 * image.normal.size() + (uint64_t{8} << 20)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir / "disk.imd"));
}

// The model holds a fixed record per sector, whatever its payload expands
// to, and reads its data on demand.
TEST(Limits, ModelOfHugeSectorsHoldsNoData) {
    const uint8_t xy[2] = {'x', 'y'};
    auto xy_crc = static_cast<uint8_t>(td_crc16_repeat(xy, 2, (size_t{16} << 10) / 2, 0) & 0xFF);
    bytes image = image_builder()
                      .track(1, 0, 0)
                      .sector_hdr(0, 0, 1, 7)
                      .data_hdr(5, TD_ENC_PATTERN)
                      .append({0x00, 0x00, 'a', 'b'}) // repeats nothing
                      .track(1, 1, 0)
                      .sector_hdr(1, 0, 1, 7, 0, xy_crc)
                      .data_hdr(5, TD_ENC_PATTERN)
                      .append({0xFF, 0xFF, 'x', 'y'})
                      .end()
                      .build();
    auto loaded = td_test::load_disk(image);
    ASSERT_EQ(loaded->status, TD_OK);
    ASSERT_EQ(loaded->disk.sector_count, 2u);
    const td_disk_sector &empty = loaded->disk.sectors[0];
    EXPECT_EQ(empty.size, 16384u);
    EXPECT_EQ(empty.expanded_len, 0u);
    EXPECT_EQ(empty.crc_ok, 0);
    const td_disk_sector &big = loaded->disk.sectors[1];
    EXPECT_EQ(big.size, 16384u);
    EXPECT_EQ(big.expanded_len, 16384u);
    EXPECT_EQ(big.payload_len, 4u);
    EXPECT_EQ(big.length_differs, 0);
    EXPECT_EQ(big.crc_ok, 1);
    // Read on demand: a payload that does not expand gives nothing, or
    // zeros to the sector size; the other its 16 KiB.
    td_test::memory_sink out;
    td_sink sink = out.sink();
    EXPECT_EQ(td_disk_sector_put(&loaded->disk, &empty, &sink), TD_OK);
    EXPECT_TRUE(out.data.empty());
    std::vector<uint8_t> data(16384, 0x55);
    EXPECT_EQ(td_disk_sector_read(&loaded->disk, &empty, data.data()), TD_OK);
    EXPECT_EQ(td_test::runs(data.data(), data.size()), "00*16384");
    EXPECT_EQ(td_disk_sector_put(&loaded->disk, &big, &sink), TD_OK);
    ASSERT_EQ(out.data.size(), 16384u);
    EXPECT_EQ(out.data[16382], 'x');
    EXPECT_EQ(out.data[16383], 'y');
}

} // namespace
