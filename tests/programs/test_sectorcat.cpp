// sectorcat end to end: the built program on images from the builder,
// comparing standard output, standard error, exit status and the target.
#include "digest.hpp"
#include "image_builder.hpp"
#include "messages.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

// FNV-1a of the raw image of the real sample disk (a FAT12 disk holding
// NABU.DOC, DUMP.ASM and WSMSGS.OVR), checked with a FAT tool once.
constexpr uint64_t SAMPLE_RAW_DIGEST = 0x14c71cf85549a841;

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

const std::string sectorcat = SECTORCAT_PATH;

using td_test::cannot_open;
using td_test::not_valid_line;
using td_test::with_source;

// Two 128-byte raw sectors on track 0, as most cases start.
image_builder two_raw_sectors() {
    // The builder is returned without an end marker, just after a complete track, so a case can
    // close it with end() or add a further, damaged track. Whatever goes wrong later, these two
    // sectors have already been decoded, which lets a case tell a late failure from an early one.
    image_builder b;
    b.track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x11).raw_sector(0, 0, 2, 0, 0x22);
    return b;
}
// 256 bytes, sector 1 before sector 2. Failing cases expect it too: sectors converted before the
// error stay in the target. It must stay above cat_cases, which copies it while the file's
// constants are initialised in order of definition.
const std::string two_raw_output = std::string(128, '\x11') + std::string(128, '\x22');

// The table fills this struct by position, so a field added or moved here shifts the meaning of
// every row.
struct cat_case {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char *name;
    bytes image;
    int status;
    // Standard output, with @S standing for the source path.
    std::string out;
    // The target's expected content; none: the target is not created (the
    // source is no image, which is known before the target is touched).
    std::optional<std::string> target;
};

// Only the two signature bytes differ from the builder's defaults, so the refusal this image meets
// comes from the letter case and nothing else.
td_test::header_fields lower_case_signature() {
    td_test::header_fields h;
    h.signature[0] = 't';
    h.signature[1] = 'd';
    return h;
}

// A target of nullopt means the source was refused before the target was opened; an empty string
// means the target was created and nothing was written. The data length counts the encoding byte:
// data_hdr(6, 0) promises 5 payload bytes, and the 4 appended leave it one short, while a length
// of 1 is a valid empty payload. A payload past the end is reported as not valid even when its
// encoding is unknown too. In the last row the good block {0, 1, 0x51} is written before the stray
// 7 fails the sector.
const cat_case cat_cases[] = {
    {"empty_source", {}, 1, not_valid_line, std::nullopt},
    {"eleven_bytes", bytes(11, 'T'), 1, not_valid_line, std::nullopt},
    {"lower_case_signature", image_builder(lower_case_signature()).build(), 1, not_valid_line, std::nullopt},
    {"header_only", image_builder().build(), 0, "", ""},
    {"header_and_comment_only", image_builder().comment("hello").build(), 0, "", ""},
    {"truncated_comment",
     [] {
         // build() has already turned the builder into bytes here, so pop_back() cuts the last
         // byte of the comment. The header is still whole, so the target is created and stays
         // empty.
         auto b = image_builder().comment("hello").build();
         b.pop_back();
         return b;
     }(),
     1, not_valid_line, ""},
    {"end_marker_then_garbage", image_builder().end().append({1, 2, 3}).build(), 0, "", ""},
    {"two_raw_sectors_with_end", two_raw_sectors().end().build(), 0, "", two_raw_output},
    {"two_raw_sectors_no_end", two_raw_sectors().build(), 0, "", two_raw_output},
    {"comment_then_sectors",
     image_builder().comment("note").track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x33).end().build(), 0, "",
     std::string(128, '\x33')},
    {"lone_end_byte", two_raw_sectors().append({255}).build(), 1, not_valid_line, two_raw_output},
    {"empty_track_contributes_nothing",
     image_builder().track(0, 0, 0).track(1, 1, 0).raw_sector(1, 0, 1, 0, 0x44).end().build(), 0, "",
     std::string(128, '\x44')},
    {"raw_payload_shorter_than_sector",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 0, {1, 2, 3, 4, 5}).end().build(), 0, "",
     "\x01\x02\x03\x04\x05"},
    {"raw_len_1_writes_nothing",
     image_builder().track(2, 0, 0).sector(0, 0, 1, 2, 0, 0, {}).raw_sector(0, 0, 2, 0, 0x55).end().build(),
     0, "", std::string(128, '\x55')},
    {"flags_do_not_change_the_walk",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0x20, 0, bytes(128, 0x66)).end().build(), 0, "",
     std::string(128, '\x66')},
    {"duplicate_sector_written_twice",
     image_builder().track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x77).raw_sector(0, 0, 1, 0, 0x77).end().build(),
     0, "", std::string(256, '\x77')},
    {"pattern_and_rle_sectors",
     image_builder()
         .track(2, 0, 0)
         .sector(0, 0, 1, 0, 0, 1, {0x40, 0, 'a', 'b'})
         .sector(0, 0, 2, 0, 0, 2, {0, 3, 'x', 'y', 'z', 1, 2, 'c', 'd'})
         .end()
         .build(),
     0, "",
     [] {
         // The pattern sector's count is 0x40, 0, low byte first: 64 times the pair "ab" makes 128
         // bytes.
         std::string s;
         for (int i = 0; i < 64; ++i)
             s += "ab";
         // The second sector holds two blocks: {0, 3, x, y, z} copies three bytes and {1, 2, c, d}
         // repeats "cd" twice. That is 7 bytes for a 128-byte sector, and no padding is expected.
         return s + "xyzcdcd";
     }()},
    {"unknown_encoding_in_third_sector",
     two_raw_sectors().track(1, 1, 0).sector(1, 0, 1, 0, 0, 3, bytes(128, 0)).end().build(), 1,
     "error: unknown sector encoding method (3)\n", two_raw_output},
    {"unknown_encoding_255", image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 255, {1, 2}).end().build(),
     1, "error: unknown sector encoding method (255)\n", ""},
    {"unknown_encoding_with_payload_past_end",
     image_builder().track(1, 0, 0).sector_hdr(0, 0, 1, 0).data_hdr(200, 7).append({1, 2, 3}).build(), 1,
     not_valid_line, ""},
    {"payload_one_byte_past_end",
     two_raw_sectors().track(1, 1, 0).sector_hdr(1, 0, 1, 0).data_hdr(6, 0).append({1, 2, 3, 4}).build(), 1,
     not_valid_line, two_raw_output},
    {"data_len_0", two_raw_sectors().track(1, 1, 0).sector_hdr(1, 0, 1, 0).data_hdr(0, 0).end().build(), 1,
     not_valid_line, two_raw_output},
    {"track_short_of_sectors", two_raw_sectors().track(3, 1, 0).raw_sector(1, 0, 1, 0, 0x12).build(), 1,
     not_valid_line, two_raw_output + std::string(128, '\x12')},
    {"bad_pattern_payload",
     two_raw_sectors().track(1, 1, 0).sector(1, 0, 1, 0, 0, 1, {0, 0, 1, 2}).end().build(), 1, not_valid_line,
     two_raw_output},
    {"bad_rle_after_good_block",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 2, {0, 1, 0x51, 7}).end().build(), 1,
     not_valid_line, "\x51"},
};

// GoogleTest finds this by argument lookup and prints the case's name in a failure; without it the
// whole struct would be dumped as raw bytes.
void PrintTo(const cat_case &c, std::ostream *os) {
    *os << c.name;
}

class SectorcatImages : public testing::TestWithParam<cat_case> {};

TEST_P(SectorcatImages, OutputStatusAndTarget) {
    const cat_case &c = GetParam();
    // The fields go in by position. The empty string after c.out is the expected standard error:
    // sectorcat reports its failures on standard output.
    td_test::run_case({c.name,
                       sectorcat,
                       {"@S", "@T"},
                       c.image,
                       c.out,
                       "",
                       c.status,
                       c.target ? td_test::target_holds(*c.target) : td_test::no_target()});
}

INSTANTIATE_TEST_SUITE_P(Sectorcat, SectorcatImages, testing::ValuesIn(cat_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// /dev/full fails each write with ENOSPC, so status 0 shows that an image without sectors leads to
// no failed write, not even when the target is closed.
TEST(Sectorcat, ImageWithoutSectorsOnFullDeviceSucceeds) {
    // Nothing is written, so nothing can fall short.
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    temp_dir dir;
    td_test::write_file(dir / "disk.td0", image_builder().end().build());
    auto r = run({sectorcat, dir / "disk.td0", "/dev/full"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// The image holds the same 256 data bytes plus its headers, so it is longer than the result.
// Comparing the whole file also shows that no tail of the old image is left.
TEST(Sectorcat, SamePathForSourceAndTarget) {
    temp_dir dir;
    auto path = dir / "disk";
    td_test::write_file(path, two_raw_sectors().end().build());
    auto r = run({sectorcat, path, path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(td_test::read_file(path), two_raw_output);
}

// The old target has 5000 bytes and the result 256; without truncation 4744 bytes of 0xAA would
// follow the sectors.
TEST(Sectorcat, TargetIsTruncated) {
    temp_dir dir;
    td_test::write_file(dir / "disk.td0", two_raw_sectors().end().build());
    td_test::write_file(dir / "out.ima", bytes(5000, 0xAA));
    auto r = run({sectorcat, dir / "disk.td0", dir / "out.ima"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(td_test::read_file(dir / "out.ima"), two_raw_output);
}

TEST(Sectorcat, SourceCutWhileConvertingIsTheSourcesFailure) {
    // 2 MiB of raw sectors: the first write to the target comes after the
    // first MiB, and the preloaded library cuts the source then, so the
    // rest of the image is gone while it is being read: to one page, or by
    // a few bytes of its last page, which then reads as zeros without a
    // fault. The program neither dies of it nor takes what it read for the
    // image.
    image_builder b;
    for (uint8_t t = 0; t < 64; ++t) {
        b.track(16, t, 0);
        for (uint8_t s = 1; s <= 16; ++s)
            b.raw_sector(t, 0, s, 4, static_cast<uint8_t>(t + s));
    }
    const bytes image = b.end().build();
    for (const size_t cut : {size_t{4096}, image.size() - 16}) {
        SCOPED_TRACE("cut to " + std::to_string(cut));
        temp_dir dir;
        const fs::path source = dir / "disk.td0";
        td_test::write_file(source, image);
        td_test::run_options options;
        options.env = {{"LD_PRELOAD", SHRINK_SOURCE_PATH},
                       {"SECTORTOOLS_TEST_SHRINK_ON_WRITE", source.string()},
                       {"SECTORTOOLS_TEST_SHRINK_TO", std::to_string(cut)},
                       // The sanitizer runtime need not come first when a
                       // test library is preloaded.
                       {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1"}};
        auto r = run({sectorcat, source, dir / "disk.ima"}, options);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, cannot_open(source));
        EXPECT_EQ(r.err, "");
        // The preloaded library did cut the source.
        EXPECT_EQ(fs::file_size(source), cut);
    }
}

TEST(Sectorcat, BundledSampleConverts) {
    temp_dir dir;
    auto r = run({sectorcat, fs::path(SOURCE_DIR) / "examples" / "sample.td0", dir / "sample.ima"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    std::string raw = td_test::read_file(dir / "sample.ima");
    // 720 sectors of 512 bytes. This has to be an ASSERT: substr(510, 2) below throws when the
    // string is shorter than 510 bytes.
    ASSERT_EQ(raw.size(), 368640u);
    // 0x55 0xAA are the last two bytes of the first 512-byte sector, the usual boot sector mark.
    EXPECT_EQ(raw.substr(510, 2), "\x55\xAA");
    EXPECT_NE(raw.find("SECTORTOOLS SAMPLE DISK"), std::string::npos);
}

// Ties the stored sample to the generator: a change in what the generator writes fails here until
// the file under examples is made again.
TEST(Sectorcat, BundledSampleIsWhatTheGeneratorMakes) {
    temp_dir dir;
    auto r = run({MAKE_SAMPLE_PATH, dir / "sample.td0"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(td_test::read_file(dir / "sample.td0"),
              td_test::read_file(fs::path(SOURCE_DIR) / "examples" / "sample.td0"));
}

TEST(Sectorcat, RealSamplesConvertToTheFatDisk) {
    fs::path images = SHARED_IMAGES_DIR;
    // Both images must convert to the very same raw disk, so one size and one digest serve for the
    // two.
    for (const char *name : {"td215.norm.td0", "td105.norm.td0"}) {
        TD_REQUIRE_SAMPLE(images / name);
        temp_dir dir;
        auto r = run({sectorcat, images / name, dir / "disk.ima"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, "") << name;
        std::string raw = td_test::read_file(dir / "disk.ima");
        // 738 sectors of 512 bytes. Checked apart from the digest so that a short or long result
        // shows as such.
        EXPECT_EQ(raw.size(), 377856u) << name;
        EXPECT_EQ(td_test::fnv1a64(raw), SAMPLE_RAW_DIGEST) << name;
    }
}

// ---- A disk large enough to be written behind the conversion ----------

// 80 tracks of 32 sectors of 8 KiB, each sector a 2-byte pattern of its
// own (20 MiB of output, past write_behind_after), with sector `bad` (if
// any) replaced by one the conversion stops at.
enum class bad_sector { none, unknown_encoding, invalid_pattern };
constexpr size_t large_sector = 8192, large_sectors = 80 * 32;

bytes large_image(size_t bad_at, bad_sector bad) {
    image_builder b;
    for (size_t i = 0; i < large_sectors; ++i) {
        auto t = static_cast<uint8_t>(i / 32), s = static_cast<uint8_t>(i % 32 + 1);
        if (i % 32 == 0)
            b.track(32, t, 0);
        if (i == bad_at && bad == bad_sector::unknown_encoding)
            b.sector(t, 0, s, 6, 0, 3, bytes(16, 0));
        else if (i == bad_at && bad == bad_sector::invalid_pattern)
            b.sector(t, 0, s, 6, 0, 1, {0, 0, 1, 2});
        else
            b.sector(t, 0, s, 6, 0, 1, {0x00, 0x10, t, s});
    }
    return b.end().build();
}

// What the first `sectors` sectors of large_image expand to.
std::string large_output(size_t sectors) {
    std::string out;
    out.reserve(sectors * large_sector);
    for (size_t i = 0; i < sectors; ++i)
        for (size_t k = 0; k < large_sector / 2; ++k) {
            out += static_cast<char>(i / 32);
            out += static_cast<char>(i % 32 + 1);
        }
    return out;
}

// Written behind or not, the target, the lines and the status are those of
// a conversion that writes as it goes: a write that falls short stops it
// there (a record after it that the conversion would stop at is not
// reached), and a conversion that stops keeps what came before.
TEST(Sectorcat, LargeTargetKeepsWhatAWriteAsItGoesWould) {
    constexpr uint64_t mib = uint64_t{1} << 20;
    struct large_case {
        const char *name;
        size_t bad_at;
        bad_sector bad;
        uint64_t file_size_limit; // 0: none
        int status;
        std::string out; // @S: the source, @T: the target
        size_t kept;     // bytes the target keeps
    };
    const std::string unknown_line = "error: unknown sector encoding method (3)\n";
    const large_case cases[] = {
        {"whole", 0, bad_sector::none, 0, 0, "", large_sectors * large_sector},
        {"unknown_encoding_past_12_mib", 1600, bad_sector::unknown_encoding, 0, 1, unknown_line,
         1600 * large_sector},
        {"invalid_record_past_12_mib", 1600, bad_sector::invalid_pattern, 0, 1, not_valid_line,
         1600 * large_sector},
        {"write_short_past_13_mib", 0, bad_sector::none, 13 * mib + 5, 1, cannot_open("@T"), 13 * mib + 5},
        // The write of the 11th MiB, which comes once it is filled, falls
        // short; written behind, the conversion goes on to fill the 12th,
        // where the record is.
        {"write_short_before_unknown_encoding", 1472, bad_sector::unknown_encoding, 10 * mib + 5, 1,
         cannot_open("@T"), 10 * mib + 5},
        {"write_short_before_invalid_record", 1472, bad_sector::invalid_pattern, 10 * mib + 5, 1,
         cannot_open("@T"), 10 * mib + 5},
        {"write_short_at_the_last_buffer", 0, bad_sector::none, 20 * mib - 3, 1, cannot_open("@T"),
         20 * mib - 3},
    };
    const std::string whole = large_output(large_sectors);
    for (const large_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const fs::path source = dir / "disk.td0", target = dir / "disk.ima";
        td_test::write_file(source, large_image(c.bad_at, c.bad));
        td_test::run_options options;
        options.file_size_limit = c.file_size_limit;
        auto r = run({sectorcat, source, target}, options);
        std::string out = with_source(c.out, source);
        if (size_t at = out.find("@T"); at != std::string::npos)
            out.replace(at, 2, target.string());
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, "");
        const std::string kept = td_test::read_file(target);
        EXPECT_EQ(kept.size(), c.kept);
        EXPECT_TRUE(kept == whole.substr(0, c.kept)) << "the target is no prefix of the disk";
    }
}

} // namespace
