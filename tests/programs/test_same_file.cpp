// sectorcat and sectorunpack with a target that is the source itself (the
// same path, a hard link, a symlink, a path under /dev/shm, a path through
// /proc/self/cwd): a failed, interrupted or short run
// leaves the source byte for byte as it was, with the lines and statuses
// of the same failure on a distinct target, and leaves no temporary file.
#include "deferred.hpp"
#include "image_builder.hpp"
#include "lzw_encoder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "target_names.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::as_string;
using td_test::bytes;
using td_test::concat;
using td_test::image_builder;
using td_test::run;
using td_test::temp_dir;

const std::string sectorcat = SECTORCAT_PATH;
const std::string sectorunpack = SECTORUNPACK_PATH;

// 64 KiB of output from a few hundred bytes: sixteen 4 KiB pattern sectors.
image_builder pattern_disk(uint8_t version = 21) {
    td_test::header_fields h;
    h.version = version;
    image_builder b(h);
    b.comment("same file").track(16, 0, 0);
    for (uint8_t s = 1; s <= 16; ++s)
        b.sector(0, 0, s, 5, 0, 1, {1, 0, s, 0x5A});
    return b;
}

bytes raw_of_pattern_disk() {
    bytes raw;
    for (uint8_t s = 1; s <= 16; ++s)
        for (int i = 0; i < 2048; ++i)
            raw.insert(raw.end(), {s, 0x5A});
    return raw;
}

// A normal image of more than 4 KiB that packs into much less.
bytes large_normal_disk() {
    return pattern_disk().track(1, 1, 0).raw_sector(1, 0, 1, 6, 0).end().build();
}

// The LZW image whose first block starts with a code no block may start with.
bytes lzw_first_block_damaged() {
    bytes normal = pattern_disk(11).end().build();
    bytes packed = td_test::pack_image(normal, 64);
    packed[12 + 2] = 0x00;
    packed[12 + 3] = static_cast<uint8_t>(packed[12 + 3] | 0x0F); // first code 0xF00
    return packed;
}

// The LZW image cut in its third block.
bytes lzw_cut() {
    bytes packed = td_test::pack_image(pattern_disk(11).end().build(), 64);
    packed.resize(packed.size() - 40);
    return packed;
}

enum class fault { none, file_size_limit, signal };

struct same_file_case {
    const char *name;
    const std::string *program;
    td_test::deferred_bytes source; // made by the test that runs the case
    fault how = fault::none;
    int signal = 0; // for fault::signal
    int status;     // -1 when the run ends by the signal
    // Standard output; @S stands for the source path, @T for the target path.
    std::string out;
    std::optional<bytes> result; // the target after a successful run
};

const std::string not_valid = td_test::not_valid_line;
const std::string cannot_open_target = "error: couldn't open file `@T'\n";
// sectorunpack's lines, on standard error; @N stands for a number.
const std::string unpack_cut =
    "error: `@S' is damaged: compressed data damaged or cut short after @N bytes of the normal image; "
    "the source is left as it was\n";
const std::string unpack_full = "error: couldn't write file `@T': File too large\n";

const same_file_case cases[] = {
    // Successful runs replace the file with the complete result.
    {"sectorcat_converts", &sectorcat, [] { return pattern_disk().end().build(); }, fault::none, 0, 0, "",
     raw_of_pattern_disk()},
    {"sectorunpack_unpacks", &sectorunpack, [] { return td_test::pack_image(pattern_disk().end().build()); },
     fault::none, 0, 0, "", pattern_disk().end().build()},
    // Failures leave the source alone.
    {"sectorcat_image_damaged_after_its_start", &sectorcat,
     [] {
         return pattern_disk().track(2, 1, 0).raw_sector(1, 0, 1).append({1, 2, 3}).build();
     },
     fault::none, 0, 1, not_valid, std::nullopt},
    {"sectorcat_unknown_encoding", &sectorcat,
     [] {
         return pattern_disk().track(1, 1, 0).sector(1, 0, 1, 0, 0, 3, {1, 2}).end().build();
     },
     fault::none, 0, 1, "error: unknown sector encoding method (3)\n", std::nullopt},
    {"sectorcat_full_disk", &sectorcat, [] { return pattern_disk().end().build(); }, fault::file_size_limit,
     0, 1, cannot_open_target, std::nullopt},
    {"sectorcat_sigint", &sectorcat, [] { return pattern_disk().end().build(); }, fault::signal, SIGINT, -1,
     "", std::nullopt},
    {"sectorcat_sigterm", &sectorcat, [] { return pattern_disk().end().build(); }, fault::signal, SIGTERM, -1,
     "", std::nullopt},
    {"sectorcat_sighup", &sectorcat, [] { return pattern_disk().end().build(); }, fault::signal, SIGHUP, -1,
     "", std::nullopt},
    {"sectorunpack_stream_cut", &sectorunpack, [] { return td_test::pack_image(pattern_disk().build()); },
     fault::none, 0, 1, unpack_cut, std::nullopt},
    {"sectorunpack_lzw_stream_cut", &sectorunpack, [] { return lzw_cut(); }, fault::none, 0, 1, unpack_cut,
     std::nullopt},
    {"sectorunpack_first_lzw_block_damaged", &sectorunpack, [] { return lzw_first_block_damaged(); },
     fault::none, 0, 1, unpack_cut, std::nullopt},
    {"sectorunpack_full_disk", &sectorunpack, [] { return td_test::pack_image(large_normal_disk()); },
     fault::file_size_limit, 0, 1, unpack_full, std::nullopt},
    {"sectorunpack_sigint", &sectorunpack, [] { return td_test::pack_image(pattern_disk().end().build()); },
     fault::signal, SIGINT, -1, "", std::nullopt},
    {"sectorunpack_sigterm", &sectorunpack, [] { return td_test::pack_image(pattern_disk().end().build()); },
     fault::signal, SIGTERM, -1, "", std::nullopt},
    {"sectorunpack_sighup", &sectorunpack, [] { return td_test::pack_image(pattern_disk().end().build()); },
     fault::signal, SIGHUP, -1, "", std::nullopt},
};

void PrintTo(const same_file_case &c, std::ostream *os) {
    *os << c.name;
}

using td_test::naming;
using td_test::naming_name;

class SameFile : public testing::TestWithParam<std::tuple<same_file_case, naming>> {};

TEST_P(SameFile, SourceSurvivesEveryFailure) {
    const auto &[c, how_named] = GetParam();
    td_test::scratch_dir dir(how_named);
    if (!dir.usable())
        GTEST_SKIP() << "no folder can be made under /dev/shm";
    auto source = dir / "disk.td0";
    td_test::write_file(source, c.source.get());
    fs::path target = td_test::target_naming(how_named, dir, source);
    std::set<std::string> before = td_test::folder_entries(dir.path());

    td_test::run_options options;
    if (how_named == naming::proc_self_cwd)
        td_test::run_in(options, dir.path());
    if (c.how == fault::file_size_limit) {
        // Both results are larger than this, both sources smaller.
        ASSERT_LT(c.source.get().size(), 4096u);
        options.file_size_limit = 4096;
    } else if (c.how == fault::signal) {
        // A run that a signal ends leaves its memory as it was, which the
        // leak check of the wrapper would report: run these unwrapped.
        options.wrap = false;
        options.env = {{"LD_PRELOAD", SIGNAL_ON_WRITE_PATH},
                       {"SECTORTOOLS_TEST_SIGNAL_ON_WRITE", std::to_string(c.signal)},
                       {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
    }
    auto r = run({*c.program, source, target}, options);
    // The name as this process reaches it (its folder is another).
    const fs::path written = how_named == naming::proc_self_cwd ? source : target;

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.how == fault::signal ? c.signal : 0);
    std::string expected = td_test::with_case_paths(c.out, source, target);
    if (c.program == &sectorunpack) {
        // Its lines go to standard error.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, td_test::with_number_of(expected, r.err));
    } else {
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "");
    }
    // No temporary file is left, and no name went missing.
    EXPECT_EQ(td_test::folder_entries(dir.path()), before);
    if (!c.result) {
        EXPECT_TRUE(td_test::read_file(source) == as_string(c.source.get()));
        EXPECT_TRUE(td_test::read_file(written) == as_string(c.source.get()));
        if (how_named == naming::hard_link) {
            EXPECT_TRUE(fs::equivalent(source, target));
        }
        return;
    }
    EXPECT_TRUE(td_test::read_file(written) == as_string(*c.result));
    switch (how_named) {
    case naming::same_path:
    case naming::dev_shm:
    case naming::proc_self_cwd: break;
    case naming::symlink:
        // The file the link points to is replaced; the link stays.
        EXPECT_TRUE(fs::is_symlink(target));
        EXPECT_TRUE(td_test::read_file(source) == as_string(*c.result));
        break;
    case naming::hard_link:
        // The name given as the target gets the new file; the source's name
        // keeps the image.
        EXPECT_FALSE(fs::equivalent(source, target));
        EXPECT_TRUE(td_test::read_file(source) == as_string(c.source.get()));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SameFile,
                         testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(td_test::every_naming)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    naming_name(std::get<1>(param_info.param));
                         });

TEST(SameFile, ReplacementKeepsThePermissions) {
    for (const std::string *program : {&sectorcat, &sectorunpack}) {
        temp_dir dir;
        auto path = dir / "disk.td0";
        td_test::write_file(path, program == &sectorcat ? pattern_disk().end().build()
                                                        : td_test::pack_image(pattern_disk().end().build()));
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        auto r = run({*program, path, path});
        EXPECT_EQ(r.status, 0) << *program;
        EXPECT_EQ(fs::status(path).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << *program;
    }
}

TEST(SameFile, ReadOnlyFolderRefusesTheReplacement) {
    // The temporary file cannot be created next to the source, so the run
    // fails before writing, with the line of a target that cannot be opened.
    if (geteuid() == 0)
        GTEST_SKIP() << "folder permissions do not stop root";
    temp_dir dir;
    fs::path folder = dir / "read-only";
    fs::create_directory(folder);
    auto path = folder / "disk.td0";
    bytes image = pattern_disk().end().build();
    td_test::write_file(path, image);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = run({sectorcat, path, path});
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, td_test::cannot_open(path));
    EXPECT_TRUE(td_test::read_file(path) == as_string(image));
    EXPECT_EQ(td_test::folder_entries(folder), std::set<std::string>{"disk.td0"});
}

TEST(SameFile, DistinctTargetIsStillWrittenDirectly) {
    // A failure on a distinct target leaves what was converted, as before;
    // only the source is protected.
    temp_dir dir;
    auto source = dir / "disk.td0";
    bytes image = pattern_disk().track(2, 1, 0).raw_sector(1, 0, 1).append({1, 2, 3}).build();
    td_test::write_file(source, image);
    auto r = run({sectorcat, source, dir / "disk.ima"});
    EXPECT_EQ(r.status, 1);
    bytes expected = concat({raw_of_pattern_disk(), bytes(512, 0xE5)});
    EXPECT_TRUE(td_test::read_file(dir / "disk.ima") == as_string(expected));
    EXPECT_TRUE(td_test::read_file(source) == as_string(image));
}

} // namespace
