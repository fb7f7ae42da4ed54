// sectormap end to end: the built program on images from the builder and on
// the real samples. The picture must be well-formed XML (xmllint), the same
// bytes for the same input, with as many arcs of each state as the disk
// model counts; the bundled sample's picture must render (rsvg-convert).
#include "deferred.hpp"
#include "image_builder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "rich_image.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "svg_facts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

// These paths are macros that become part of the test program when it is compiled, so moving
// sectormap, the source tree or the shared images calls for a new build of the tests.
const std::string sectormap = SECTORMAP_PATH;
const fs::path source_dir = SOURCE_DIR;
const fs::path shared_images = SHARED_IMAGES_DIR;

using state_counts = std::map<std::string, unsigned>;

// The arcs per state that the disk model gives for `image`, by the classes
// the picture uses.
state_counts model_counts(const bytes &image, bool *damaged) {
    // Indexed by sector state, so the names must stand in the order of the state values. An entry
    // left out would be a null pointer, which must not reach the string key below.
    static const char *classes[TD_SECTOR_STATES] = {"good",      "no-data",  "crc-error",  "deleted",
                                                    "duplicate", "other-id", "other-size", "corrupt"};
    // td_file points straight into the vector, without a copy, so `image` has to outlive the disk.
    // The cast is there because the pointer member is not const.
    td_file file{const_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size())};
    td_disk disk{};
    td_status status = td_disk_load(&file, &disk);
    *damaged = disk.damaged != 0 || disk.corrupt_sectors > 0;
    // A load that fails is accepted as long as the disk is marked damaged: the sectors read up to
    // that point are still counted and compared with the picture.
    EXPECT_TRUE(status == TD_OK || disk.damaged != 0) << status;
    uint32_t counts[TD_SECTOR_STATES];
    td_disk_state_counts(&disk, counts);
    td_disk_free(&disk);
    state_counts by_class;
    // States without a sector stay out of the map. The expected maps list only the states that
    // occur, and an entry of 0 would make two maps unequal.
    for (int s = 0; s < TD_SECTOR_STATES; ++s)
        if (counts[s] != 0)
            by_class[classes[s]] = counts[s];
    return by_class;
}

// One 512-byte sector of data `fill` with `flags`.
image_builder &data_sector(image_builder &b, uint8_t c, uint8_t h, uint8_t n, uint8_t flags = 0,
                           uint8_t size_code = 2) {
    // The payload length follows from the size code: code 2 gives 128 << 2 = 512 bytes, code 1
    // gives 256. The record stores them in full, unlike the pattern records of plain_track.
    return b.sector(c, h, n, size_code, flags, 0, bytes(size_t{128} << size_code, 0x5A));
}

// `count` good sectors numbered from 1 on cylinder `c`, head `h`.
image_builder &plain_track(image_builder &b, uint8_t c, uint8_t h, uint8_t count, uint8_t size_code = 2) {
    b.track(count, c, h);
    // One pattern record repeated over the whole sector.
    size_t repeats = (size_t{128} << size_code) / 2;
    // The record is a repeat count, low byte first, and a two-byte pattern. For size code 2 the
    // count is 256, stored as 00 01, and 256 * 2 fills 512 bytes; for code 0 it is 64, which fills
    // 128. This keeps images with thousands of sectors small.
    for (uint8_t n = 1; n <= count; ++n)
        b.sector(c, h, n, size_code, 0, 1,
                 {static_cast<uint8_t>(repeats & 0xFF), static_cast<uint8_t>(repeats >> 8), 0xE5, 0xF6});
    return b;
}

// The arcs expected in picture_cases come from these 12 sectors: good are 0/0/1 and 0/1/1,
// duplicate are the second 0/0/1 and the flagged 0/1/2, no-data are the two headers with flags
// 0x20 and 0x10 and the one with size code 8, and the other five states have one sector each.
// Adding a sector here changes those numbers and the "3 tracks, 12 sectors" text.
bytes every_state_two_heads() {
    image_builder b;
    b.comment("every state");
    // The count given to track() has to equal the sectors that follow, with or without data: six
    // data_sector calls and two bare headers make 8.
    b.track(8, 0, 0);
    data_sector(b, 0, 0, 1);
    data_sector(b, 0, 0, 2, 0x02);  // CRC error flagged
    data_sector(b, 0, 0, 3, 0x04);  // deleted data
    // The number is taken already by the first sector of the track, so this one counts as
    // duplicate without any flag, while the first stays good.
    data_sector(b, 0, 0, 1);        // a repeated number
    data_sector(b, 5, 1, 4);        // the ID names another cylinder and head
    // Only a minority size stands out: the other data sectors of this track have 512 bytes, so the
    // one of 256 is the odd one.
    data_sector(b, 0, 0, 5, 0, 1);  // 256 bytes among 512
    b.sector_hdr(0, 0, 6, 2, 0x20); // an ID without data: no data block
    b.sector_hdr(0, 0, 7, 2, 0x10); // not allocated: no data block
    b.track(3, 0, 1);
    data_sector(b, 0, 1, 1);
    data_sector(b, 0, 1, 2, 0x01); // flagged duplicate
    b.sector_hdr(0, 1, 3, 8, 0);   // size code 8: no data block
    // A sector whose stored CRC does not match its data.
    b.track(1, 1, 0).sector_hdr(1, 0, 1, 0, 0, 0x77).data_hdr(129, 0).append(bytes(128, 1));
    return b.end().build();
}

// The data rate is a parameter for the sake of the 8" image, which passes 0x80 and whose picture
// must say FM.
td_test::header_fields one_sided(uint8_t data_rate = 2) {
    td_test::header_fields h;
    h.sides = 1;
    h.data_rate = data_rate;
    return h;
}

// Three cylinders of nine sectors on one head: the 27 good arcs and the raw geometry line of the
// case. The command line and target tests use it too, as an image that draws without --salvage.
bytes one_head() {
    image_builder b(one_sided());
    for (uint8_t c = 0; c < 3; ++c)
        plain_track(b, c, 0, 9);
    return b.end().build();
}

// An 8" disk: 77 cylinders of 26 FM sectors of 128 bytes.
bytes eight_inch_77_cylinders() {
    td_test::header_fields h = one_sided(0x80);
    h.drv_type = 5;
    image_builder b(h);
    // Size code 0 makes 128-byte sectors, and 77 * 26 gives 2002 arcs.
    for (uint8_t c = 0; c < 77; ++c)
        plain_track(b, c, 0, 26, 0);
    return b.end().build();
}

// With 18 sectors this gives 80 * 2 * 18 = 2880 arcs, with 36 it gives 5760.
bytes cylinders_80_two_heads(uint8_t sectors) {
    image_builder b;
    for (uint8_t c = 0; c < 80; ++c)
        for (uint8_t h = 0; h < 2; ++h)
            plain_track(b, c, h, sectors);
    return b.end().build();
}

// A track record without sectors still counts as a track, a missing cylinder does not: cylinders
// 0, 1 and 3 make the 3 tracks of the expected text, and 9 + 0 + 9 its 18 sectors.
bytes empty_and_missing_tracks() {
    image_builder b(one_sided());
    plain_track(b, 0, 0, 9);
    b.track(0, 1, 0);        // formatted, no sector found
    plain_track(b, 3, 0, 9); // cylinder 2 is missing
    return b.end().build();
}

// Cut inside the sector data of the third track.
bytes damaged_stream() {
    image_builder b(one_sided());
    for (uint8_t c = 0; c < 3; ++c)
        plain_track(b, c, 0, 9);
    // Built without end(), so that the last bytes of the image belong to the last sector and not
    // to an end mark.
    bytes image = b.build();
    // The two bytes lost are the pattern of sector 2/0/9, which leaves 9 + 9 + 8 = 26 good
    // sectors. The offset in the expected message is where that payload starts: 12 bytes of
    // header, two tracks of 4 + 9 * 13 = 121, the third track's 4, eight sectors of 13 and 9 bytes
    // before the payload, together 371. A change to plain_track or to the header moves it.
    image.erase(image.end() - 2, image.end());
    return image;
}

bytes interleaved_advanced_lzss_huffman() {
    image_builder b;
    // The sectors lie on the track in this order, not by number, so the picture has to take each
    // ID from its record and not from its position.
    const uint8_t order[9] = {1, 3, 5, 7, 9, 2, 4, 6, 8};
    for (uint8_t c = 0; c < 2; ++c) {
        b.track(9, c, 0);
        for (uint8_t n : order)
            data_sector(b, c, 0, n);
    }
    // One sector with data and one without: with the 18 of the first two cylinders this makes the
    // 19 good arcs and the single no-data arc.
    b.track(2, 2, 0);
    data_sector(b, 2, 0, 1);
    b.sector_hdr(2, 0, 2, 2, 0x20);
    return td_test::pack_image(b.end().build());
}

// The rich image of the sweep as format version 1.1 packs it: old LZW.
bytes advanced_lzw() {
    bytes image = td_test::make_rich_image().image;
    // Byte 4 of the header is the version, 11 for 1.1. It must be set before packing, since
    // pack_image is given nothing but the image to choose the compression by.
    image[4] = 11;
    return td_test::pack_image(image);
}

struct picture_case {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    td_test::deferred_bytes image;  // made by the test that runs the case
    state_counts arcs;              // expected arcs per state
    std::vector<std::string> texts; // in the picture
    // The members from here on have defaults, so a row for an undamaged image can end after its
    // texts. A row that sets this to true needs both messages below, as the test compares them
    // with what the program prints.
    bool damaged = false;
    // For a damaged image: the refusal without --salvage, and the warning
    // with it (@S: the image).
    std::string refusal = {};
    std::string warning = {};
};

// Rows that call their builder make the image while the table is filled. Rows that give a function
// or a lambda, as the two with thousands of sectors do, leave that to get() in the test. Each
// image is made by hand-countable steps, so its arcs are written out here and not taken from the
// model.
const std::vector<picture_case> &picture_cases() {
    static const std::vector<picture_case> cases = {
        {"every_state_two_heads",
         every_state_two_heads(),
         {{"good", 2},
          {"crc-error", 1},
          {"corrupt", 1},
          {"deleted", 1},
          {"duplicate", 2},
          {"other-id", 1},
          {"other-size", 1},
          {"no-data", 3}},
         {">head 0</text>", ">head 1</text>", ">every state</text>", "3 tracks, 12 sectors",
          ">corrupt in the image file 1</text>"},
         // The sector whose stored CRC does not match is corrupt in the
         // image file: the image is damaged, though every record reads.
         true,
         "error: `@S' is damaged: 1 sector corrupt in the image file (stored CRC does not match): 1/0/1; "
         "--salvage exports the disk with it marked as a data error in IMD, HFE, D88 and EDSK\n",
         "warning: @S: 1 sector corrupt in the image file (stored CRC does not match): 1/0/1\n"},
        {"one_head",
         one_head(),
         {{"good", 27}},
         {">head 0</text>", "raw geometry: 3 cylinders, 1 head, 9 sectors"}},
        {"eight_inch_77_cylinders",
         eight_inch_77_cylinders,
         {{"good", 77 * 26}},
         {"77 cylinders, 1 head, 26 sectors of 128 bytes", "/0/1, 128 bytes, flags 0x00, FM, "}},
        {"cylinders_80_two_heads",
         [] { return cylinders_80_two_heads(18); },
         {{"good", 2880}},
         {"160 tracks, 2880 sectors"}},
        {"empty_and_missing_tracks", empty_and_missing_tracks(), {{"good", 18}}, {"3 tracks, 18 sectors"}},
        {"damaged_stream",
         damaged_stream(),
         {{"good", 26}},
         {"damaged after track 2/0", "3 tracks, 26 sectors"},
         true,
         "error: `@S' is damaged: reading stopped in track 2/0: sector payload not valid at offset 371; "
         "--salvage exports the 3 tracks read before it\n",
         "warning: @S: damaged image, reading stopped in track 2/0: sector payload not valid at offset "
         "371\n"},
        {"interleaved_advanced_lzss_huffman",
         interleaved_advanced_lzss_huffman(),
         {{"good", 19}, {"no-data", 1}},
         {"<title>0/0/1,", "<title>0/0/3,"}},
        {"rich_image_advanced_lzw", advanced_lzw(), {{"good", 3}, {"crc-error", 1}}, {">line one</text>"}},
    };
    return cases;
}

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of picture_case.
// Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const picture_case &c, std::ostream *os) {
    *os << c.name;
}

class Pictures : public testing::TestWithParam<picture_case> {};

// Three counts have to agree: the table's, the model's and the picture's. The model is compared
// with the table first, so a failure shows whether the loader or the drawing is off.
TEST_P(Pictures, WellFormedWithTheModelsArcsPerState) {
    const picture_case &c = GetParam();
    bool damaged = false;
    state_counts model = model_counts(c.image.get(), &damaged);
    EXPECT_EQ(damaged, c.damaged);
    EXPECT_EQ(model, c.arcs);
    td_test::program_case pc{
        .name = c.name, .program = sectormap, .args = {"@S", "@T"}, .image = c.image.get()};
    // The name is fixed because the picture's title is checked against it further down.
    pc.image_name = "image.td0";
    pc.target_name = "map.svg";
    // A damaged image is run twice. The copy is taken before --salvage and the picture checks are
    // added to `pc`, so the refused run has the plain arguments and must leave no target behind.
    if (c.damaged) {
        // Without --salvage a damaged image is refused, with where it stopped.
        td_test::program_case refused = pc;
        refused.err = c.refusal;
        refused.status = 1;
        refused.target = td_test::no_target();
        td_test::run_case(refused);
        pc.args.push_back("--salvage");
        pc.err = c.warning;
    }
    // The capture by reference is sound because the parameter lives as long as the test and
    // run_case is called before the test returns.
    pc.target = td_test::target_made([&c](const std::string &svg, const fs::path &target) {
        td_test::expect_well_formed(target);
        EXPECT_EQ(td_test::arcs_per_class(svg), c.arcs);
        for (const std::string &text : c.texts)
            EXPECT_NE(svg.find(text), std::string::npos) << text;
        // The title is the bare file name: a folder in it would make the picture depend on where
        // the image lies.
        EXPECT_NE(svg.find("<title>image.td0</title>"), std::string::npos);
        // This and the next three checks keep the picture self-contained: no script, and no link,
        // style or font fetched from elsewhere.
        EXPECT_EQ(svg.find("<script"), std::string::npos);
        EXPECT_EQ(svg.find("href"), std::string::npos);
        EXPECT_EQ(svg.find("url("), std::string::npos);
        EXPECT_EQ(svg.find("@import"), std::string::npos);
    });
    td_test::run_case(pc);
}

INSTANTIATE_TEST_SUITE_P(Table, Pictures, testing::ValuesIn(picture_cases()),
                         [](const testing::TestParamInfo<picture_case> &p) {
                             // Without this function the cases would be numbered, and a test
                             // filter would shift whenever a row is inserted.
                             return std::string(p.param.name);
                         });

// The two targets have different names, so a target name, a time or an unstable order in the
// output would show as a difference.
TEST(Sectormap, SameInputSameBytes) {
    temp_dir dir;
    td_test::write_file(dir / "image.td0", every_state_two_heads());
    for (const char *target : {"a.svg", "b.svg"})
        ASSERT_EQ(run({sectormap, "--salvage", (dir / "image.td0").string(), (dir / target).string()}).status,
                  0);
    std::string a = td_test::read_file(dir / "a.svg");
    // Two empty files would also be equal, so one is checked for content first.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, td_test::read_file(dir / "b.svg"));
}

TEST(Sectormap, LargestDisksStayUnderOneMegabyte) {
    // 80 cylinders, two heads, up to the 36 sectors of a 2.88 MB disk.
    for (uint8_t sectors : {uint8_t{18}, uint8_t{36}}) {
        temp_dir dir;
        // The larger count gives 5760 arcs, which leaves about 173 bytes of the limit for each arc
        // with its title.
        td_test::write_file(dir / "image.td0", cylinders_80_two_heads(sectors));
        ASSERT_EQ(run({sectormap, (dir / "image.td0").string(), (dir / "map.svg").string()}).status, 0);
        EXPECT_LT(fs::file_size(dir / "map.svg"), 1000000u) << int{sectors} << " sectors";
    }
}

// The bundled sample, as the README shows it, through a renderer nobody
// here wrote.
TEST(Sectormap, SamplePictureRenders) {
    temp_dir dir;
    auto r =
        run({sectormap, (source_dir / "examples" / "sample.td0").string(), (dir / "sample.svg").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Checked before the renderer is looked for, so this part runs on machines without
    // rsvg-convert too.
    EXPECT_EQ(td_test::arcs_per_class(td_test::read_file(dir / "sample.svg")), (state_counts{{"good", 720}}));
    auto renderer = td_test::find_tool("rsvg-convert");
    if (!renderer) {
        // In CI a missing renderer is a failure, since a skipped test there could go unnoticed;
        // elsewhere the rest of the test is skipped.
        if (td_test::in_ci())
            FAIL() << "rsvg-convert (Debian package librsvg2-bin) is missing";
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    td_test::run_options not_ours;
    not_ours.wrap = false;
    auto png =
        run({*renderer, "--format=png", "-o", (dir / "sample.png").string(), (dir / "sample.svg").string()},
            not_ours);
    EXPECT_EQ(png.status, 0) << png.err;
    EXPECT_EQ(png.err, "");
    std::string image = td_test::read_file(dir / "sample.png");
    // Has to stop the test when it fails: the reads below go up to byte 23.
    ASSERT_GT(image.size(), 24u);
    EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // IHDR: two disks of 800 pixels side by side.
    auto be32 = [&](size_t at) {
        // PNG stores numbers with the high byte first: 1600 is 00 00 06 40, or 6 * 256 + 64. The
        // cast to uint8_t comes first because char may be signed, and a byte from 0x80 up would
        // otherwise spread ones over the higher bits.
        return uint32_t{static_cast<uint8_t>(image[at])} << 24 |
               uint32_t{static_cast<uint8_t>(image[at + 1])} << 16 |
               uint32_t{static_cast<uint8_t>(image[at + 2])} << 8 |
               uint32_t{static_cast<uint8_t>(image[at + 3])};
    };
    // Width and height follow the 8-byte signature and the chunk's 4-byte length and 4-byte type,
    // so they start at 16 and 20.
    EXPECT_EQ(be32(16), 1600u);
    // Only a lower bound, as the text around the disks adds to the height.
    EXPECT_GT(be32(20), 800u);
    // The README's picture is there.
    EXPECT_TRUE(fs::is_regular_file(source_dir / "docs" / "sectormap-sample.png"));
}

TEST(Sectormap, RealImages) {
    TD_REQUIRE_SAMPLE(shared_images);
    for (const char *name :
         {"td105.norm.td0", "td215.norm.td0", "td105.adv.td0", "td215.adv.td0", "sector-test-360k.td0"}) {
        SCOPED_TRACE(name);
        temp_dir dir;
        auto r = run({sectormap, (shared_images / name).string(), (dir / "map.svg").string()});
        EXPECT_EQ(r.status, 0);
        // Both streams are joined so that one check covers them: an undamaged image is drawn
        // without a word.
        EXPECT_EQ(r.out + r.err, "");
        bool damaged = false;
        // No table of counts exists for these images, so the model's count is the reference. The
        // call to model_counts also sets `damaged`, which is why that is checked after it.
        bytes image;
        std::string text = td_test::read_file(shared_images / name);
        image.assign(text.begin(), text.end());
        EXPECT_EQ(td_test::arcs_per_class(td_test::read_file(dir / "map.svg")),
                  model_counts(image, &damaged));
        EXPECT_FALSE(damaged);
        td_test::expect_well_formed(dir / "map.svg");
    }
}

// ---- Command line ----------------------------------------------------

const std::string usage_line = "usage: sectormap [OPTIONS] IMAGE.td0 MAP.svg\n";

// The bytes of the picture sectormap draws of `image` with its defaults.
size_t picture_size(const std::string &image) {
    // A folder of its own keeps this picture apart from the caller's target, which the caller
    // expects to be absent.
    temp_dir dir;
    auto r = run({sectormap, image, (dir / "whole.svg").string()});
    EXPECT_EQ(r.status, 0);
    return static_cast<size_t>(fs::file_size(dir / "whole.svg"));
}

TEST(Sectormap, CommandLine) {
    temp_dir dir;
    std::string image = (dir / "image.td0").string();
    td_test::write_file(image, one_head());
    std::string target = (dir / "map.svg").string();
    // One row is one run. `out` is compared whole, and `writes_target` says whether a picture must
    // exist afterwards or must not.
    struct line_case {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out;
        bool writes_target;
        std::string err = ""; // usage errors: the line before the --help hint
    };
    const std::string help =
        usage_line + "Draws the disk of a TeleDisk image as an SVG picture. IMAGE `-' is standard input,\n"
                     "MAP `-' standard output.\n"
                     "\n"
                     "      --size=PIXELS     width and height of each disk (100 to 10000, default 800)\n"
                     "      --salvage         draw what a damaged image holds before the damage\n"
                     "      --max-size=BYTES  the largest picture, unpacked image and standard input\n"
                     "                        (K, M, G; default 64M)\n"
                     "      --force           replace a target that holds a TeleDisk image\n"
                     "  -f, --format=svg      the target's format, whatever its name\n"
                     "  -o, --output=MAP      the target, in place of the second operand\n"
                     "  -h, --help            print this help and exit\n"
                     "  -V, --version         print the version and exit\n";
    // The message for an unknown option lists every option, so a new one has to be added here as
    // well as to the help text.
    const std::string options =
        "-f/--format, --salvage, --max-size, --size, --force, -o/--output, -h/--help, "
        "-V/--version";
    const std::string version = std::string("sectormap ") + TELEDISK_VERSION + "\n";
    // The rows pair each limit with its neighbour: 99 and 10001 are refused, 100 and 10000
    // accepted. Usage errors end with status 2, and --help succeeds even with an operand too many.
    const line_case cases[] = {
        {"no_arguments", {}, 2, "", false, "missing operand: IMAGE.td0 MAP.svg"},
        {"image_only", {"@S"}, 2, "", false, "missing operand after `@S': IMAGE.td0 MAP.svg"},
        {"three_paths", {"@S", "@T", "@T"}, 2, "", false, "extra operand `@T'"},
        {"unknown_option",
         {"--colour", "@S", "@T"},
         2,
         "",
         false,
         "unknown option `--colour'; the options are " + options},
        {"size_too_small",
         {"--size=99", "@S", "@T"},
         2,
         "",
         false,
         "--size takes 100 to 10000 pixels, not `99'"},
        {"size_too_large",
         {"--size=10001", "@S", "@T"},
         2,
         "",
         false,
         "--size takes 100 to 10000 pixels, not `10001'"},
        {"size_not_a_number",
         {"--size=8x", "@S", "@T"},
         2,
         "",
         false,
         "--size takes 100 to 10000 pixels, not `8x'"},
        {"size_empty", {"--size=", "@S", "@T"}, 2, "", false, "--size takes 100 to 10000 pixels, not `'"},
        {"size_without_value",
         {"@S", "@T", "--size"},
         2,
         "",
         false,
         "--size needs a value: 100 to 10000 pixels"},
        {"format_other", {"--format=png", "@S", "@T"}, 2, "", false, "--format takes svg, not `png'"},
        {"option_after_the_paths", {"@S", "@T", "--size=200"}, 0, "", true},
        {"option_between_the_paths", {"@S", "--size=200", "@T"}, 0, "", true},
        {"size_as_next_argument", {"--size", "200", "@S", "@T"}, 0, "", true},
        {"format_in_capitals", {"-f", "SVG", "@S", "@T"}, 0, "", true},
        {"output_option", {"-o", "@T", "@S"}, 0, "", true},
        {"help_with_three_paths", {"--help", "@S", "@T", "@T"}, 0, help, false},
        {"help", {"--help"}, 0, help, false},
        {"short_help", {"-h"}, 0, help, false},
        {"help_with_paths", {"--help", "@S", "@T"}, 0, help, false},
        {"version", {"--version"}, 0, version, false},
        {"short_version", {"-V"}, 0, version, false},
        {"smallest_size", {"--size=100", "@S", "@T"}, 0, "", true},
        {"largest_size", {"--size=10000", "@S", "@T"}, 0, "", true},
        {"paths_after_double_dash", {"--", "@S", "@T"}, 0, "", true},
        {"max_size", {"--max-size=1M", "@S", "@T"}, 0, "", true},
        {"max_size_not_a_size",
         {"--max-size=1T", "@S", "@T"},
         2,
         "",
         false,
         "--max-size takes a number of bytes from 12 to 2147483647 (or with K, M or G, up to 2G), not `1T'"},
    };
    for (const line_case &c : cases) {
        td_test::program_case pc{.name = c.name, .program = sectormap, .args = c.args, .image = one_head()};
        pc.out = c.out;
        // Adds what all usage errors share, so a row holds only its own words: "extra operand
        // `@T'" becomes "sectormap: extra operand `@T'" and the hint on a second line.
        pc.err = c.err.empty() ? "" : "sectormap: " + c.err + "\nTry 'sectormap --help'.\n";
        pc.status = c.status;
        pc.target = c.writes_target ? td_test::target_made() : td_test::no_target();
        pc.image_name = "image.td0";
        pc.target_name = "map.svg";
        td_test::run_case(pc);
    }
    // A picture past the limit is not kept, with the limit line.
    fs::remove(target);
    // Status 1, not 2: the command line is valid and the failure comes from the picture's size.
    // The size in the message is taken from a run without the limit, so a change in the drawing
    // does not break this test.
    auto limited = run({sectormap, "--max-size=100", image, target});
    EXPECT_EQ(limited.status, 1);
    EXPECT_EQ(limited.out, "");
    EXPECT_EQ(limited.err, "error: `" + image + "' would make an SVG picture of " +
                               std::to_string(picture_size(image)) +
                               " bytes, more than the limit of 100 (--max-size raises it)\n");
    EXPECT_FALSE(fs::exists(target));
    // Help and version that cannot be written are a failure.
    td_test::run_options through_shell;
    through_shell.wrap = false; // the wrapper is for our programs, not the shell
    for (const char *option : {"--help", "--version"}) {
        // sh takes the words after the script as $0 and $1, so the program's path and the option
        // need no quoting. exec puts the program in the shell's place, and its status is the one
        // seen. Writes to /dev/full fail for lack of space.
        auto full = run({"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", sectormap, option}, through_shell);
        EXPECT_EQ(full.status, 1) << option;
        EXPECT_EQ(full.err, "error: standard output: No space left on device\n") << option;
    }
    // The size is that of each disk.
    ASSERT_EQ(run({sectormap, "--size=1234", image, target}).status, 0);
    // The image has one head, so the width of the whole picture is that of one disk; a second head
    // would double it.
    EXPECT_NE(td_test::read_file(target).find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1234\""),
              std::string::npos);
}

// ---- Failures and the target -------------------------------------------

TEST(Sectormap, FailuresLeaveTheTargetAsItWas) {
    struct failure_case {
        const char *name;
        // An empty vector stands for a missing file, so an empty source file cannot be a row of
        // this table.
        bytes source; // empty: no source file at all
        std::string err;
    };
    // The failures come at different depths: the file does not open, its content is something
    // else, or it starts with the right letters but ends after 3 bytes, before the 12-byte header
    // is complete.
    const failure_case cases[] = {
        {"missing_source", {}, td_test::cannot_open("@S", "No such file or directory")},
        {"not_an_image",
         {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e', '!'},
         td_test::not_valid_line},
        {"short_header", {'T', 'D', 0}, td_test::not_valid_line},
    };
    for (const failure_case &c : cases) {
        td_test::program_case pc{
            .name = c.name, .program = sectormap, .args = {"@S", "@T"}, .image = c.source};
        pc.err = c.err;
        pc.status = 1;
        pc.target = td_test::target_holds("old");
        pc.image_name = "image.td0";
        pc.target_name = "map.svg";
        if (c.source.empty())
            pc.before_run = [](const fs::path &image) { fs::remove(image); };
        // Must be the same bytes as in target_holds above, since the old content has to survive
        // the failed run.
        pc.old_target = bytes{'o', 'l', 'd'};
        // Nothing else is left in the folder: no temporary file.
        pc.leaves_no_other_file = true;
        td_test::run_case(pc);
    }
}

TEST(Sectormap, TargetThatNamesTheSourceIsRefused) {
    temp_dir dir;
    fs::path image = dir / "image.td0";
    bytes content = one_head();
    td_test::write_file(image, content);
    fs::create_symlink(image, dir / "link.svg");
    fs::create_hard_link(image, dir / "hard.svg");
    // Four ways to name one file: the same path, a symbolic link, a hard link and a path with a
    // dot in it. Comparing the paths as text would catch only the first.
    for (const fs::path &target : {image, dir / "link.svg", dir / "hard.svg", dir / "." / "image.td0"}) {
        SCOPED_TRACE(target);
        // The format is given because a target named image.td0 would otherwise be refused for its
        // extension, with another message.
        auto r = run({sectormap, "--format=svg", image.string(), target.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: `" + target.string() + "' is the source image\n");
        // Reading the source is enough for all four targets, as each leads to this same file.
        std::string now = td_test::read_file(image);
        EXPECT_EQ(bytes(now.begin(), now.end()), content);
    }
}

TEST(Sectormap, Targets) {
    temp_dir dir;
    std::string image = (dir / "image.td0").string();
    td_test::write_file(image, one_head());

    // An existing target is replaced, keeping its permission bits.
    fs::path target = dir / "map.svg";
    td_test::write_file(target, {'o', 'l', 'd'});
    // Mode 0640, set explicitly so that the result does not rest on the umask.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(run({sectormap, image, target.string()}).status, 0);
    // rfind from position 0 can match only at the start, so this asks whether the file begins with
    // the XML declaration.
    EXPECT_EQ(td_test::read_file(target).rfind("<?xml", 0), 0u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Targets that cannot be written; another extension is refused before
    // anything is read.
    const td_test::program_case failures[] = {
        {.name = "folder_does_not_exist",
         .args = {"@S", "@T"},
         .err = td_test::cannot_open("@T", "No such file or directory"),
         .target_name = "no/map.svg"},
        {.name = "full_device_written_directly",
         .args = {"-f", "svg", "@S", "/dev/full"},
         .err = td_test::cannot_write("/dev/full", "No space left on device")},
        {.name = "other_extension",
         .args = {"@S", "@T"},
         .err = "error: `@T': unknown target format; use .svg, or --format\n",
         .target = td_test::no_target(),
         .target_name = "map.png"},
    };
    // Copied by value, because the rows are const and hold only what differs; program, image and
    // status are the same for all three. The row for /dev/full names the format since that path
    // has no extension to tell it.
    for (td_test::program_case c : failures) {
        c.program = sectormap;
        c.image = one_head();
        c.status = 1;
        td_test::run_case(c);
    }

    // Standard output as the target, by its name and as `-'.
    auto r = run({sectormap, image, "-"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg", 0), 0u);
    r = run({sectormap, "--format=svg", image, "/dev/stdout"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg", 0), 0u);
    // The last 7 characters are the closing tag and its newline, so the picture was written to its
    // end and nothing else follows it on standard output.
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "</svg>\n");
}

} // namespace
