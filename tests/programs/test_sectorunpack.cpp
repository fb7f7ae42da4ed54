// sectorunpack end to end: the built program on packed and normal images,
// comparing standard output, standard error, exit status and the target.
#include "image_builder.hpp"
#include "lzw_encoder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using td_test::as_string;
using td_test::bytes;
using td_test::concat;
using td_test::image_builder;
using td_test::pack_image;
using td_test::run;
using td_test::temp_dir;

const std::string sectorunpack = SECTORUNPACK_PATH;
const std::string sectorcat = SECTORCAT_PATH;

using td_test::cannot_open;

// Returns the builder rather than bytes, so a caller can add the end marker or leave it out. The
// three sectors use three different encodings, each expanding to the 512 bytes of size code 2.
image_builder disk(uint8_t version) {
    td_test::header_fields h;
    h.version = version;
    image_builder b(h);
    b.comment("unpack me")
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 2, 0x41)
        .sector(0, 0, 2, 2, 0, 1, {0, 1, 0xE5, 0xE5})
        .track(1, 1, 0)
        .sector(1, 0, 1, 2, 0, 2, {0, 2, 'o', 'k', 1, 255, 0x0D, 0x0A});
    return b;
}
bytes image(uint8_t version) {
    return disk(version).end().build();
}
// Once packed, this stream runs dry before the decoder meets an end marker. That counts as damage
// although every byte in it decodes.
bytes image_without_end(uint8_t version) {
    return disk(version).build();
}

// The LZW image in blocks of 40 codes with its third block's first code
// spoilt, and the normal image up to the end of its second block.
struct lzw_fault {
    bytes packed, partial;
};

// The image must need more than two blocks of 40 codes, because the walk below steps over two
// blocks and then writes into the third.
lzw_fault lzw_fault_midway() {
    bytes img = image(11);
    // The 12-byte image header stays outside the compressed stream, so the encoder gets the bytes
    // behind it.
    bytes body(img.begin() + 12, img.end());
    td_test::lzw_encoded encoded = td_test::lzw_encode(body, 40);
    lzw_fault f{concat({td_test::packed_header(img), encoded.stream}), {}};
    // Starts at the first block, right behind the header. A block is a 16-bit length in nibbles
    // and then its codes, rounded up to whole bytes: 40 codes of 12 bits are 120 nibbles, so a
    // step is 2 + 60 = 62 bytes and the third block starts at 136.
    size_t third = 12;
    for (int block = 0; block < 2; ++block)
        third += 2 + (td_read_le16(&f.packed[third]) + 1u) / 2;
    // Behind the two length bytes, the first code takes one byte and the low nibble of the next.
    // Setting just that nibble leaves the second code, which shares the byte, as it was.
    f.packed[third + 3] = static_cast<uint8_t>(f.packed[third + 3] | 0x0F);
    // block_ends counts within the body, so the 12 header bytes are added back to get an offset in
    // the normal image.
    f.partial.assign(img.begin(), img.begin() + 12 + static_cast<long>(encoded.block_ends[1]));
    return f;
}

// Planted as the target before a run, so that a target left alone can be told from one that was
// never created.
const std::string old_target = "what the target held before";

struct unpack_case {
    const char *name;
    bytes source;
    int status;
    // A failure line on standard error: the not-valid line for what is no
    // image (no target), else the damaged line with the size decoded.
    bool failure_line;
    std::optional<bytes> target; // nullopt: the old target is left alone
};

// A normal image passes through with its trailing {7, 7}, while a packed one stops at its end
// marker and loses the junk behind it. A damaged source still yields a target once its header has
// been read; nullopt marks sources refused before that.
const unpack_case unpack_cases[] = {
    {"normal_image_copied_exactly", concat({image(21), {7, 7}}), 0, false, concat({image(21), {7, 7}})},
    {"lzss_huffman_image", pack_image(image(21)), 0, false, image(21)},
    {"lzw_image", pack_image(image(11)), 0, false, image(11)},
    {"junk_behind_end_cut", pack_image(concat({image(21), {0, 0, 0x44}})), 0, false, image(21)},
    {"stream_without_end_writes_what_decoded", pack_image(image_without_end(21)), 1, true,
     image_without_end(21)},
    {"lzw_fault_writes_what_decoded", lzw_fault_midway().packed, 1, true, lzw_fault_midway().partial},
    {"header_only_writes_the_header", td_test::packed_header(image(21)), 1, true,
     [] {
         // The header is written in its normal form, so the expected twelve bytes come from the
         // unpacked image and not from the packed source.
         bytes b = image(21);
         b.resize(12);
         return b;
     }()},
    {"empty_source_writes_nothing", {}, 1, true, std::nullopt},
    {"short_source_writes_nothing", {'t', 'd', 0, 0, 21}, 1, true, std::nullopt},
    {"other_signature_writes_nothing",
     [] {
         bytes b = pack_image(image(21));
         b[1] = 'x';
         return b;
     }(),
     1, true, std::nullopt},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const unpack_case &c, std::ostream *os) {
    *os << c.name;
}

class SectorunpackImages : public testing::TestWithParam<unpack_case> {};

TEST_P(SectorunpackImages, OutputStatusAndTarget) {
    const unpack_case &c = GetParam();
    std::string line;
    // The size in the damaged line counts the image header too: the header-only case expects
    // "after 12 bytes".
    if (c.failure_line && !c.target)
        line = td_test::not_valid_line;
    else if (c.failure_line)
        line = "error: `@S' is damaged: compressed data damaged or cut short after " +
               std::to_string(c.target->size()) +
               " bytes of the normal image; the target holds what was decoded before it\n";
    td_test::program_case pc{
        c.name,       sectorunpack,
        {"@S", "@T"}, c.source,
        "",           line,
        c.status,     td_test::target_holds(c.target ? as_string(*c.target) : old_target)};
    pc.target_name = "normal.td0";
    // The old text is 27 bytes, longer than the 12 bytes of the header-only case, so a target has
    // to be replaced and not merely overwritten from its start.
    pc.old_target = bytes(old_target.begin(), old_target.end());
    td_test::run_case(pc);
}

INSTANTIATE_TEST_SUITE_P(Sectorunpack, SectorunpackImages, testing::ValuesIn(unpack_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The source has to be read to its end before the target is opened for writing, since truncating
// the shared file first would destroy the input.
TEST(Sectorunpack, SamePathForSourceAndTarget) {
    temp_dir dir;
    auto path = dir / "disk.td0";
    td_test::write_file(path, pack_image(image(11)));
    auto r = run({sectorunpack, path, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(td_test::read_file(path), as_string(image(11)));
}

TEST(Sectorunpack, UnopenableTargetIsAnIoError) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    bytes packed = pack_image(image(21));
    td_test::write_file(source, packed);
    auto target = dir / "no such folder" / "out.td0";
    auto r = run({sectorunpack, source, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cannot_open(target, "No such file or directory"));
    EXPECT_EQ(td_test::read_file(source), as_string(packed));
}

// On /dev/full opening succeeds and writing fails with ENOSPC, so this reaches the error path
// behind the open.
TEST(Sectorunpack, FullDeviceTargetIsAnIoError) {
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    temp_dir dir;
    auto source = dir / "disk.td0";
    // A failed write is reported for the target, also when the stream was
    // damaged too.
    for (const bytes &packed : {pack_image(image(21)), pack_image(image_without_end(21))}) {
        td_test::write_file(source, packed);
        auto r = run({sectorunpack, source, "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, td_test::cannot_write("/dev/full", "No space left on device"));
    }
}

TEST(Sectorunpack, OutOfMemoryWritesNoTarget) {
    if (const char *why = td_test::address_space_limit_unusable())
        GTEST_SKIP() << why;
    // Four of the largest LZW blocks: 24 KiB that decode to 33 MB.
    std::vector<unsigned> codes = {'a'};
    // Every code here is the one about to be defined, so it stands for the previous string plus
    // one more 'a': 256 is "aa", 257 is "aaa", and 4095 is 3841 bytes long.
    for (unsigned code = 256; code < 4096; ++code)
        codes.push_back(code);
    // The table is full now, so the longest string is repeated. That makes 4096 codes, or 6146
    // bytes with the length, which decode to 8,358,016 bytes.
    codes.insert(codes.end(), 255, 4095);
    bytes block = td_test::lzw_block(codes);
    bytes packed = td_test::packed_header(image(11));
    for (int i = 0; i < 4; ++i)
        packed.insert(packed.end(), block.begin(), block.end());
    temp_dir dir;
    td_test::write_file(dir / "big.td0", packed);
    td_test::run_options options;
    // 16 MiB holds the packed file but not the 33 MB it decodes to.
    options.address_space_limit = uint64_t{16} << 20;
    auto r = run({sectorunpack, dir / "big.td0", dir / "out.td0"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: out of memory\n");
    EXPECT_FALSE(fs::exists(dir / "out.td0"));
}

TEST(Sectorunpack, RealSamplesGiveTheSameRawDisk) {
    const fs::path images = SHARED_IMAGES_DIR;
    const char *names[] = {"td215.adv.td0", "td105.adv.td0", "td215.norm.td0", "td105.norm.td0"};
    temp_dir dir;
    std::optional<std::string> first_raw;
    for (const char *name : names) {
        TD_REQUIRE_SAMPLE(images / name);
        fs::remove(dir / "normal.td0"); // the image of the sample before would be refused
        auto r = run({sectorunpack, images / name, dir / "normal.td0"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        r = run({sectorcat, dir / "normal.td0", dir / "disk.ima"});
        EXPECT_EQ(r.status, 0) << name;
        std::string raw = td_test::read_file(dir / "disk.ima");
        EXPECT_EQ(raw.size(), 377856u) << name;
        // The first sample's raw disk becomes the reference that the later ones are compared with.
        if (!first_raw)
            first_raw = raw;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole disks.
        EXPECT_TRUE(raw == *first_raw) << name;
    }
}

} // namespace
