// The limit on the normal image: td_unpack_limited in process, and
// sectorunpack on expansion bombs and on a real image larger than the
// default limit, with --max-size.
#include "deferred.hpp"
#include "expansion_bombs.hpp"
#include "image_builder.hpp"
#include "lzss_huffman.h"
#include "messages.hpp"
#include "packed_image.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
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

// Keeps to one shape for both packed variants: only the version in the header fields differs, so
// the images have the same length. The second sector's payload is a repeat count, low byte first,
// and a two-byte pattern: {0, 1} is 256, and 256 times two bytes fill the 512 bytes of size code
// 2.
bytes small_image(uint8_t version) {
    td_test::header_fields h;
    h.version = version;
    return image_builder(h)
        .comment("limits")
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 2, 0x41)
        .sector(0, 0, 2, 2, 0, 1, {0, 1, 0xE5, 0xE5})
        .end()
        .build();
}

// The image cut before its end-of-image header.
bytes without_end(bytes image) {
    // Needs at least 4 bytes: on a shorter image the unsigned subtraction would wrap to a huge
    // size.
    image.resize(image.size() - 4);
    return image;
}

// What one call gave back, with the image copied out so that it outlives the td_file it came in.
struct limited {
    td_status status;
    int too_large;
    std::optional<bytes> normal;
};

limited unpack_limited(const bytes &packed, uint32_t max_size) {
    // In a block of its exact size, so the sanitizers see any read outside.
    std::unique_ptr<uint8_t[]> block(new uint8_t[packed.size() + 1]);
    std::copy(packed.begin(), packed.end(), block.get());
    td_file in{block.get(), static_cast<uint32_t>(packed.size())};
    td_file normal{};
    // The flag starts at -1, which no row expects, so a call that never writes it fails the
    // comparison with 0 or 1.
    limited result{TD_OK, -1, std::nullopt};
    result.status = td_unpack_limited(&in, max_size, &normal, &result.too_large);
    // Presence is judged by the pointer and not by the size. The copy has to be made before
    // td_file_free releases the buffer.
    if (normal.data != nullptr)
        result.normal.emplace(normal.data, normal.data + normal.size);
    td_file_free(&normal);
    return result;
}

// One call and its full outcome. `packed` accepts finished bytes or a callable that makes them,
// and the test reads either through get().
struct limit_case {
    const char *name;
    td_test::deferred_bytes packed;
    uint32_t max_size;
    td_status status;
    int too_large;
    std::optional<bytes> normal; // nullopt: the record stays empty
};

// Serves the version 11 rows too, as both images are equally long. It must stay above limit_cases:
// objects at namespace scope in one file are initialized in the order of their definitions, and
// the table reads it while it is built.
const uint32_t small_size = static_cast<uint32_t>(small_image(21).size());

// The status alone does not tell the failures apart: TD_ERR_INVALID comes with flag 1 and no image
// where the size is the reason, but with flag 0 and the decoded bytes where the stream is damaged.
// The limit is inclusive, so small_size passes and small_size - 1 does not; 11 cannot even hold
// the 12-byte header.
const limit_case limit_cases[] = {
    {"lzss_huffman_exactly_at_the_limit", pack_image(small_image(21)), small_size, TD_OK, 0, small_image(21)},
    {"lzw_exactly_at_the_limit", pack_image(small_image(11)), small_size, TD_OK, 0, small_image(11)},
    {"lzss_huffman_one_byte_over", pack_image(small_image(21)), small_size - 1, TD_ERR_INVALID, 1,
     std::nullopt},
    {"lzw_one_byte_over", pack_image(small_image(11)), small_size - 1, TD_ERR_INVALID, 1, std::nullopt},
    {"header_alone_over", pack_image(small_image(21)), 11, TD_ERR_INVALID, 1, std::nullopt},
    // Behind the end-of-image header the stream is cut off anyway, so a
    // stream that goes on past the limit there is no fault of the image.
    {"end_within_the_limit_junk_beyond", pack_image(concat({small_image(21), bytes(4000, 0x20)})), small_size,
     TD_OK, 0, small_image(21)},
    {"damage_within_the_limit_keeps_what_decoded", pack_image(without_end(small_image(21))), small_size,
     TD_ERR_INVALID, 0, without_end(small_image(21))},
    // A normal image is only copied: no expansion to bound.
    {"normal_image_copied_whatever_the_limit", small_image(21), 12, TD_OK, 0, small_image(21)},
    {"lzw_bomb", td_test::lzw_bomb(9), uint32_t{64} << 20, TD_ERR_INVALID, 1, std::nullopt},
    {"lzss_huffman_bomb", [] { return td_test::lzss_huffman_bomb(1200000); }, uint32_t{64} << 20,
     TD_ERR_INVALID, 1, std::nullopt},
    {"limit_above_what_loads_counts_as_that", pack_image(small_image(21)), UINT32_MAX, TD_OK, 0,
     small_image(21)},
};

// GoogleTest finds this through the parameter's namespace and prints the name in place of a dump
// of the object's bytes.
void PrintTo(const limit_case &c, std::ostream *os) {
    *os << c.name;
}

class UnpackLimit : public testing::TestWithParam<limit_case> {};

TEST_P(UnpackLimit, StatusFlagAndNormalImage) {
    const limit_case &c = GetParam();
    limited r = unpack_limited(c.packed.get(), c.max_size);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.too_large, c.too_large);
    // Stops the test on a mismatch, since the comparison below dereferences both optionals.
    ASSERT_EQ(r.normal.has_value(), c.normal.has_value());
    if (c.normal) {
        // Compared inside EXPECT_TRUE, so a failure does not print two whole images.
        EXPECT_TRUE(*r.normal == *c.normal);
    }
}

// The prefix makes this suite Unpack/UnpackLimit, apart from the plain UnpackLimit tests below.
// The row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Unpack, UnpackLimit, testing::ValuesIn(limit_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(UnpackLimit, DefaultIs64MiB) {
    // Nine of the largest LZW blocks make 75 MB; eight, 67 MB, still under
    // 64 MiB (67,108,864 bytes).
    td_file packed{};
    for (unsigned copies : {8u, 9u}) {
        bytes bomb = td_test::lzw_bomb(copies);
        // Only borrows the bytes of `bomb`, which must stay alive until td_unpack returns.
        packed = td_file{bomb.data(), static_cast<uint32_t>(bomb.size())};
        td_file normal{};
        td_status status = td_unpack(&packed, &normal);
        // Neither stream walks to an end, so both fail; only the larger
        // one for its size, with nothing handed back.
        EXPECT_EQ(status, TD_ERR_INVALID) << copies;
        // Eight blocks and the header come to 8 * 8,358,016 + 12 = 66,864,140 bytes, 244,724 under
        // the limit, so the decoded bytes are kept. Nine come to 75,222,156 and are dropped.
        EXPECT_EQ(normal.data == nullptr, copies == 9) << copies;
        if (normal.data != nullptr) {
            EXPECT_EQ(normal.size, 12u + copies * 8358016u);
        }
        td_file_free(&normal);
    }
}

TEST(UnpackLimit, SpacesBombDecodesToSpaces) {
    // The test encoder's bomb is what it says, so the cases above test the
    // limit and not a broken stream.
    bytes stream = td_test::lzss_huffman_encoder::encode_spaces(1000).stream;
    // Leaves 10,000 bytes more than the 60,000 expected (60 for each of the 1000 encoded steps),
    // so a stream that decoded too far would show in `len` and not be hidden by the buffer's end.
    std::vector<uint8_t> out(70000);
    uint32_t len = 0;
    EXPECT_EQ(td_lzss_huffman_decode(stream.data(), stream.size(), out.data(), 70000, &len), TD_OK);
    ASSERT_EQ(len, 60000u);
    EXPECT_EQ(std::count(out.begin(), out.begin() + 60000, 0x20), 60000);
}

// ----- sectorunpack -----

std::string limit_line(const fs::path &source, uint64_t limit) {
    // The complete error output for an image over the limit, compared for equality, so an extra
    // warning fails the tests too. The limit is given in plain bytes.
    return "error: `" + source.string() + "' unpacks to more than the limit of " + std::to_string(limit) +
           " bytes (--max-size raises it)\n";
}

// Reads a file of many MiB in one go (read_file takes a byte at a time).
bytes read_large_file(const fs::path &path) {
    // A missing file makes file_size throw, which fails the test.
    bytes data(fs::file_size(path));
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return {};
    // Shrinks to what was really read, so a short read shows up as a wrong image and not as
    // trailing zeros.
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    return data;
}

// Holds a plain function pointer, so a bomb is built only when its own test runs; the lambdas in
// the table must capture nothing.
struct bomb_case {
    const char *name;
    bytes (*make)();
};

// 257 blocks of 8,358,016 bytes make 2,148,010,112, just past 2^31 (2,147,483,648); 256 would stay
// below it.
const bomb_case bomb_cases[] = {
    {"lzw_257_largest_blocks", [] { return td_test::lzw_bomb(257); }},
    {"lzss_huffman_44_mb_of_spaces", [] { return td_test::lzss_huffman_bomb(35791395); }},
};

void PrintTo(const bomb_case &c, std::ostream *os) {
    *os << c.name;
}

class SectorunpackBombs : public testing::TestWithParam<bomb_case> {};

TEST_P(SectorunpackBombs, FailFastWithTheLimitLineAndNoTarget) {
    temp_dir dir;
    auto source = dir / "bomb.td0";
    td_test::write_file(source, GetParam().make());
    // Where the address space cannot be limited, the run goes on without the cap and the other
    // checks still apply.
    td_test::run_options options;
    // Input, output at the limit and the program in well under 256 MiB.
    if (td_test::address_space_limit_unusable() == nullptr)
        options.address_space_limit = uint64_t{256} << 20;
    auto r = run({sectorunpack, source, dir / "out.td0"}, options);
    // Status 1 stands for an image that could not be unpacked; the usage errors further down give
    // 2.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, limit_line(source, 67108864));
    EXPECT_FALSE(fs::exists(dir / "out.td0"));
}

INSTANTIATE_TEST_SUITE_P(Sectorunpack, SectorunpackBombs, testing::ValuesIn(bomb_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(SectorunpackMaxSize, RaisedLimitLetsALargeImageThrough) {
    td_test::packed_and_normal image = td_test::large_lzw_image(5, 220);
    // Guards the premise: an image within 64 MiB would pass by default and prove nothing about the
    // option.
    ASSERT_GT(image.normal.size(), size_t{64} << 20);
    temp_dir dir;
    auto source = dir / "large.td0";
    auto target = dir / "normal.td0";
    td_test::write_file(source, image.packed);

    auto r = run({sectorunpack, source, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, limit_line(source, 67108864));
    EXPECT_FALSE(fs::exists(target));

    for (const char *option : {"--max-size=100000000", "--max-size=96M"}) {
        r = run({sectorunpack, option, source, target});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.out, "") << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_TRUE(read_large_file(target) == image.normal) << option;
        // An existing target is refused, so the second spelling needs it gone.
        fs::remove(target);
    }
}

TEST(SectorunpackMaxSize, LimitIsTheNormalImageSize) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    auto target = dir / "normal.td0";
    // The limit counts unpacked bytes: the exact size must pass and one byte less must fail,
    // whatever the packed file's length.
    bytes normal = small_image(21);
    td_test::write_file(source, pack_image(normal));
    std::string size = std::to_string(normal.size());
    std::string under = std::to_string(normal.size() - 1);

    // The option may stand anywhere; the last one counts.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{sectorunpack, "--max-size=" + size, source, target},
          {sectorunpack, source, target, "--max-size=" + size},
          {sectorunpack, "--max-size=12", source, "--max-size=" + size, target}}) {
        fs::remove(target); // the image of the run before would be refused
        auto r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(td_test::read_file(target) == as_string(normal));
    }

    // Clears the last good output, so that the check for no target below speaks for the failing
    // run alone.
    fs::remove(target);
    auto r = run({sectorunpack, "--max-size=" + under, source, target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, limit_line(source, normal.size() - 1));
    EXPECT_FALSE(fs::exists(target));
}

TEST(SectorunpackMaxSize, BadValuesAreRefusedBeforeAnythingIsRead) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, pack_image(small_image(21)));
    for (const char *value : {"", "11", "2147483649", "2049M", "2097153K", "3G", "99999999999999999999999",
                              "64MiB", "-5", "1e6", "12 "}) {
        auto r = run({sectorunpack, std::string("--max-size=") + value, source, dir / "out.td0"});
        EXPECT_EQ(r.status, 2) << value;
        EXPECT_EQ(r.out, "") << value;
        EXPECT_EQ(r.err,
                  "sectorunpack: --max-size takes a number of bytes from 12 to 2147483647 (or with K, M "
                  "or G, up to 2G), not `" +
                      std::string(value) + "'\nTry 'sectorunpack --help'.\n")
            << value;
        EXPECT_FALSE(fs::exists(dir / "out.td0")) << value;
    }
    // Sizes it takes; 12 bytes hold no more than the header. 2G (in each
    // suffix the help offers) stands for the largest image.
    for (const char *value : {"2147483647", "1K", "2047M", "1G", "2G", "2048M", "2097152K"}) {
        fs::remove(dir / "out.td0");
        auto r = run({sectorunpack, std::string("--max-size=") + value, source, dir / "out.td0"});
        EXPECT_EQ(r.status, 0) << value;
    }
    fs::remove(dir / "out.td0");
    // Both spellings.
    auto r = run({sectorunpack, "--max-size=12", source, dir / "out.td0"});
    EXPECT_EQ(r.err, limit_line(source, 12));
    r = run({sectorunpack, "--max-size", "12", source, dir / "out.td0"});
    EXPECT_EQ(r.err, limit_line(source, 12));
}

TEST(SectorunpackMaxSize, OtherArgumentCountsAreUsageErrors) {
    temp_dir dir;
    auto source = dir / "disk.td0";
    td_test::write_file(source, pack_image(small_image(21)));
    // Too few operands twice, then one too many with the option in between, which must not be
    // counted as an operand itself.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{sectorunpack, "--max-size=1M"},
          {sectorunpack, "--max-size=1M", source},
          {sectorunpack, source, dir / "a.td0", "--max-size=1M", dir / "b.td0"}}) {
        auto r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Looks only for the word shared by the messages, as missing and extra operands need not
        // be worded alike.
        EXPECT_NE(r.err.find(" operand"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\nTry 'sectorunpack --help'.\n"), std::string::npos) << r.err;
    }
    // In the third run a.td0 stands where the target belongs; the surplus operand must be noticed
    // before it is written.
    EXPECT_FALSE(fs::exists(dir / "a.td0"));
}

} // namespace
