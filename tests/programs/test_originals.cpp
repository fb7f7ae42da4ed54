// No slip loses an original: every program that writes a target, run
// against a target that holds another TeleDisk image, against its own
// source under every name, and (sectorcat) with its arguments swapped.
#include "image_builder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "run.hpp"
#include "target_names.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::as_string;
using td_test::bytes;
using td_test::image_builder;
using td_test::naming;
using td_test::run;
using td_test::temp_dir;
using td_test::two_sector_disk;

// One row per program under test. The tests branch on these flags, never on the program's name, so
// a new program needs only a new row in `writers`.
struct writer {
    const char *name;
    std::string path;
    bool has_force;     // the program has --force
    bool in_place;      // a target that is the source is replaced when the run succeeds
    bool packed_source; // the source the cases give it: advanced compression (else normal)
    const char *target; // the target's name beside the source
    bool on_stderr;     // its error lines go to standard error (else standard output)
    // Null when no option is needed. Only SourceAsTarget passes it, because there the target is
    // another name of the source and so its ending cannot choose the format.
    const char *format; // the option that names its format where the name cannot (a .td0 target)
};

const writer writers[] = {
    {"sectorcat", SECTORCAT_PATH, false, true, false, "out.ima", false, nullptr},
    {"sectorunpack", SECTORUNPACK_PATH, true, true, true, "out.td0", true, nullptr},
    {"sectorexport", SECTOREXPORT_PATH, true, false, false, "out.img", true, "--format=raw"},
    {"sectormap", SECTORMAP_PATH, true, false, false, "out.svg", true, "--format=svg"},
};

// The stream that carries `w`'s error lines, and the other one.
const std::string &errors_of(const writer &w, const td_test::run_result &r) {
    return w.on_stderr ? r.err : r.out;
}
// The reference can be assigned through, so a test can set the expected error line on the right
// stream before it runs the case.
std::string &errors_of(const writer &w, td_test::program_case &c) {
    return w.on_stderr ? c.err : c.out;
}
const std::string &others_of(const writer &w, const td_test::run_result &r) {
    return w.on_stderr ? r.out : r.err;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `writer`. Without it a failure would print the parameter as raw bytes.
void PrintTo(const writer &w, std::ostream *os) {
    *os << w.name;
}

bytes source_for(const writer &w) {
    // The 0x11 arguments differ from the 0x22 used in `old_targets`, which keeps a program's
    // output distinct from what the target held before.
    bytes normal = two_sector_disk(0x11, 0x11);
    return w.packed_source ? td_test::pack_image(normal) : normal;
}

// What `w` writes from its source into a fresh target.
std::string fresh_output(const writer &w) {
    temp_dir dir;
    td_test::write_file(dir / "disk.td0", source_for(w));
    auto r = run({w.path, dir / "disk.td0", dir / w.target});
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that has a result.
    // After a failure here the caller still goes on with whatever was read.
    EXPECT_EQ(r.status, 0) << w.name << ": " << r.out << r.err;
    return td_test::read_file(dir / w.target);
}

// The path is quoted as the caller gives it: OtherImage passes the placeholder `@T`, the symlink
// test a real path. For sectorcat, which has no --force, the line ends right after "not replaced".
std::string holds_image_line(const writer &w, const fs::path &target) {
    return "error: `" + target.string() + "' holds a TeleDisk image; not replaced" +
           (w.has_force ? " (--force replaces it)" : "") + "\n";
}

// What the target holds before the run, and whether it is an image.
struct old_target {
    const char *name;
    bytes contents;
    bool is_image;
};

// Takes its own copy, so the caller's bytes stay as they were. `at` must be below the size, since
// operator[] does not check it.
bytes with_byte(bytes b, size_t at, uint8_t value) {
    b[at] = value;
    return b;
}

// `is_image` decides the outcome OtherImage expects. The near misses mark the edge of the test: a
// whole header with no tracks counts as an image, while eleven bytes, one short of the 12-byte
// header, do not.
const old_target old_targets[] = {
    {"normal_image", two_sector_disk(0x22, 0x22), true},
    {"advanced_image", td_test::pack_image(two_sector_disk(0x22, 0x22)), true},
    {"lzw_image",
     [] {
         // TeleDisk images from before version 2 use LZW for advanced compression, so the header
         // version has to be set before the image is built and packed.
         td_test::header_fields h;
         h.version = 10;
         return td_test::pack_image(
             image_builder(h).track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x22).end().build());
     }(),
     true},
    {"header_alone", image_builder().build(), true},
    // Not images: replaced as any other file.
    {"signature_with_a_wrong_crc", with_byte(two_sector_disk(0x22, 0x22), 10, 0), false},
    {"image_cut_in_its_header", bytes{'T', 'D', 0, 0, 21, 2, 4, 0, 0, 2, 0}, false},
    {"raw_disk", bytes(4096, 0xE5), false},
    {"text", bytes{'n', 'o', 't', 'e', 's', '\n'}, false},
};

void PrintTo(const old_target &t, std::ostream *os) {
    *os << t.name;
}

// Four programs by eight old targets give 32 cases, each run once plain and once more with --force
// where the program has it.
class OtherImage : public testing::TestWithParam<std::tuple<writer, old_target>> {};

TEST_P(OtherImage, IsRefusedUnlessForced) {
    const auto &[w, old] = GetParam();
    const std::string made = fresh_output(w);
    // If the new output equalled the old contents, a replaced target could not be told from one
    // left alone, so the case stops here.
    ASSERT_NE(made, as_string(old.contents));
    for (bool force : {false, true}) {
        if (force && !w.has_force)
            continue;
        td_test::program_case c{.name = force ? "--force" : "no --force",
                                .program = w.path,
                                .args = {"@S", "@T"},
                                .image = source_for(w),
                                .target_name = w.target,
                                .old_target = old.contents,
                                .leaves_no_other_file = true};
        // These arguments do not include the program's path, so the option goes at the very front.
        // SourceAsTarget builds a full command line and inserts one place later.
        if (force)
            c.args.insert(c.args.begin(), "--force");
        if (old.is_image && !force) {
            c.status = 1;
            errors_of(w, c) = holds_image_line(w, "@T");
            c.target = td_test::target_holds(as_string(old.contents));
        } else {
            // Expected status and error text keep their defaults here. The whole file is compared
            // with a fresh run's output, so a tail left over from longer old contents, such as the
            // 4096-byte raw disk, would fail.
            c.target = td_test::target_holds(made);
        }
        td_test::run_case(c);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OtherImage,
                         testing::Combine(testing::ValuesIn(writers), testing::ValuesIn(old_targets)),
                         [](const auto &param_info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them unique, which is why the names in both tables
                             // use no spaces or hyphens.
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    std::get<1>(param_info.param).name;
                         });

TEST(OtherImage, SymlinkToAnImageIsRefused) {
    // The file the link points to is what would be replaced.
    for (const writer &w : writers) {
        temp_dir dir;
        td_test::write_file(dir / "disk.td0", source_for(w));
        td_test::write_file(dir / "other.td0", two_sector_disk(0x22, 0x22));
        // A relative link resolves from the folder that holds it, so this reaches the `other.td0`
        // written just above.
        fs::create_symlink("other.td0", dir / w.target);
        auto r = run({w.path, dir / "disk.td0", dir / w.target});
        EXPECT_EQ(r.status, 1) << w.name;
        // The message names the link as it was given on the command line, not the file it leads
        // to.
        EXPECT_EQ(errors_of(w, r), holds_image_line(w, dir / w.target)) << w.name;
        EXPECT_TRUE(td_test::read_file(dir / "other.td0") == as_string(two_sector_disk(0x22, 0x22)))
            << w.name;
    }
}

class SourceAsTarget : public testing::TestWithParam<std::tuple<writer, naming>> {};

TEST_P(SourceAsTarget, IsRefusedOrReplacedWhole) {
    const auto &[w, how_named] = GetParam();
    const std::string made = fresh_output(w);
    for (bool force : {false, true}) {
        if (force && !w.has_force)
            continue;
        SCOPED_TRACE(force ? "--force" : "no --force");
        // A new folder for each pass, because an in-place run rewrites the source and the forced
        // pass must start from the original.
        td_test::scratch_dir dir(how_named);
        if (!dir.usable())
            GTEST_SKIP() << "no folder can be made under /dev/shm";
        auto source = dir / "disk.td0";
        const bytes original = source_for(w);
        td_test::write_file(source, original);
        fs::path target = td_test::target_naming(how_named, dir, source);
        // Listed after target_naming, so a name added by that call counts as already there, and
        // any difference later comes from the run, such as a temporary file left behind.
        std::set<std::string> before = td_test::folder_entries(dir.path());
        td_test::run_options options;
        // /proc/self/cwd means the working folder of whichever process opens it, so the program
        // must be started inside the scratch folder for the name to reach the source.
        if (how_named == naming::proc_self_cwd)
            td_test::run_in(options, dir.path());
        std::vector<std::string> args{w.path, source, target};
        if (force)
            args.insert(args.begin() + 1, "--force");
        // Inserted at the same place as --force, so it lands before it: path, --format=svg,
        // --force, source, target.
        if (w.format != nullptr)
            args.insert(args.begin() + 1, w.format);
        auto r = run(args, options);

        EXPECT_EQ(others_of(w, r), "");
        EXPECT_EQ(td_test::folder_entries(dir.path()), before);
        // The file the target names, as this process reaches it.
        const fs::path written = how_named == naming::proc_self_cwd ? source : target;
        // Success is expected even without --force, although the target holds a TeleDisk image:
        // the refusal tested in OtherImage does not apply when that image is the source itself.
        if (w.in_place) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(errors_of(w, r), "");
            EXPECT_TRUE(td_test::read_file(written) == made);
        } else {
            // Reached with --force as well: the option does not let these programs write over
            // their own source.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(errors_of(w, r), "error: `" + target.string() + "' is the source image\n");
            EXPECT_TRUE(td_test::read_file(source) == as_string(original));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, SourceAsTarget,
                         testing::Combine(testing::ValuesIn(writers),
                                          testing::ValuesIn(td_test::every_naming)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) + "_" +
                                    td_test::naming_name(std::get<1>(param_info.param));
                         });

TEST(SectorcatSwapped, ASourceThatIsNoImageLeavesTheTarget) {
    // `sectorcat disk.img disk.td0`: the image header is tested before the
    // target is touched.
    const bytes image = two_sector_disk(0x33, 0x33);
    // The last entry is cut from a valid image one byte before its header is complete, so it
    // starts like an image yet must be rejected.
    const std::vector<std::pair<const char *, bytes>> sources = {
        {"raw disk", bytes(368640, 0xF6)},
        {"text", bytes{'r', 'e', 'a', 'd', ' ', 'm', 'e', '\n'}},
        {"empty", {}},
        {"eleven bytes of a header", bytes(image.begin(), image.begin() + 11)},
    };
    for (const auto &[what, contents] : sources) {
        // Made here and handed to run_case so that the folder is still there afterwards, when the
        // source is read back to check that it is unchanged too.
        temp_dir dir;
        td_test::run_case({.name = what,
                           .program = SECTORCAT_PATH,
                           .args = {"@S", "@T"},
                           .image = contents,
                           .out = td_test::not_valid_line,
                           .status = 1,
                           .target = td_test::target_holds(as_string(image)),
                           .image_name = "disk.img",
                           .target_name = "disk.td0",
                           .old_target = image},
                          dir);
        EXPECT_TRUE(td_test::read_file(dir / "disk.img") == as_string(contents)) << what;
    }
    // A source that is no image does not create a target either.
    temp_dir dir;
    td_test::write_file(dir / "notes.txt", bytes{'x', '\n'});
    auto r = run({SECTORCAT_PATH, dir / "notes.txt", dir / "new.ima"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "new.ima"));
}

} // namespace
