// The target writer's rules as the programs with options meet them: a
// source read from standard input is protected by its descriptor, a
// symlink to nothing is refused, a replaced file keeps its owner and mode,
// a standard output the program was started without is a failure, the
// temporary file a killed run left is named by the next run, and a
// file-size limit is a failed write, not the end of the run.
#include "image_builder.hpp"
#include "packed_image.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::temp_dir;

const std::string sectorexport = SECTOREXPORT_PATH;
const std::string sectormap = SECTORMAP_PATH;
const std::string sectorunpack = SECTORUNPACK_PATH;

bytes small_disk() {
    return image_builder()
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x21)
        .raw_sector(0, 0, 2, 0, 0x22)
        .end()
        .build();
}

// An LZW image cut in its last block: sectorunpack decodes part of it.
bytes cut_packed_disk() {
    image_builder b;
    b.track(16, 0, 0);
    for (uint8_t s = 1; s <= 16; ++s)
        b.sector(0, 0, s, 5, 0, 1, {1, 0, s, 0x5A});
    bytes packed = td_test::pack_image(b.end().build(), 64);
    packed.resize(packed.size() - 40);
    return packed;
}

// The options that make `path` the child's standard input.
td_test::run_options stdin_from(const fs::path &path) {
    td_test::run_options o;
    std::string p = path.string();
    o.in_child = [p] {
        int fd = open(p.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, STDIN_FILENO) < 0)
            std::_Exit(99);
    };
    return o;
}

std::vector<std::string> temporaries_in(const fs::path &folder) {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos)
            found.push_back(e.path().filename().string());
    return found;
}

// `-` as the source is standard input, whichever name the target gives
// the same file: refused by the programs that replace only complete
// targets, --force or not; sectorunpack, which converts in place, keeps
// the source when what it decoded is incomplete.
TEST(TargetRules, ASourceReadFromStandardInputIsProtected) {
    temp_dir dir;
    const fs::path image = dir / "x.td0";
    const std::string original = td_test::as_string(small_disk());
    for (const std::string &target :
         {image.string(), std::string("/dev/stdin"), std::string("/proc/self/fd/0")}) {
        const struct {
            std::vector<std::string> args;
        } cases[] = {
            {{sectorexport, "-f", "raw", "-", target}},
            {{sectorexport, "--force", "-f", "raw", "-", target}},
            {{sectormap, "--force", "-f", "svg", "-", target}},
        };
        for (const auto &c : cases) {
            td_test::write_file(image, small_disk());
            auto r = td_test::run(c.args, stdin_from(image));
            SCOPED_TRACE(c.args[1] + " " + target);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: `" + target + "' is the source image\n");
            EXPECT_EQ(td_test::read_file(image), original);
            EXPECT_TRUE(temporaries_in(dir.path()).empty());
        }
        const bytes cut = cut_packed_disk();
        td_test::write_file(image, cut);
        auto unpack = td_test::run({sectorunpack, "-", target}, stdin_from(image));
        SCOPED_TRACE("sectorunpack " + target);
        EXPECT_EQ(unpack.status, 1);
        EXPECT_NE(unpack.err.find("the source is left as it was"), std::string::npos) << unpack.err;
        EXPECT_EQ(td_test::read_file(image), td_test::as_string(cut));
    }
}

TEST(TargetRules, ASymlinkToNothingIsRefused) {
    temp_dir dir;
    td_test::write_file(dir / "x.td0", small_disk());
    fs::create_symlink(dir / "missing.img", dir / "link.img");
    auto r = td_test::run({sectorexport, (dir / "x.td0").string(), (dir / "link.img").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: `" + (dir / "link.img").string() +
                         "' is a symbolic link to a missing file; not followed\n");
    EXPECT_TRUE(fs::is_symlink(dir / "link.img"));
    EXPECT_FALSE(fs::exists(dir / "missing.img"));
}

// Run as root, the replacement of another user's file is that user's,
// with the old mode; as that user, the file stays the user's too.
TEST(TargetRules, AReplacedFileKeepsItsOwnerAndMode) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    temp_dir dir;
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    td_test::write_file(dir / "x.td0", small_disk());
    td_test::write_file(dir / "old.img", bytes(10, 1));
    ASSERT_EQ(chown((dir / "old.img").c_str(), nobody, nogroup), 0);
    ASSERT_EQ(chmod((dir / "old.img").c_str(), 0640), 0);
    auto r = td_test::run({sectorexport, (dir / "x.td0").string(), (dir / "old.img").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat((dir / "old.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::file_size(dir / "old.img"), 256u);
}

// A standard output the program was started without is no target: the
// names of the descriptor fail, where they would write into nothing.
TEST(TargetRules, AClosedStandardOutputIsAFailure) {
    temp_dir dir;
    td_test::write_file(dir / "x.td0", small_disk());
    for (const char *target : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        td_test::run_options closed;
        closed.in_child = [] { close(STDOUT_FILENO); };
        auto r = td_test::run({sectorexport, "-f", "raw", (dir / "x.td0").string(), target}, closed);
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, std::string("error: couldn't open file `") + target + "': Bad file descriptor\n");
    }
    // Open standard output still takes the image.
    auto open_out = td_test::run({sectorexport, "-f", "raw", (dir / "x.td0").string(), "/dev/stdout"});
    EXPECT_EQ(open_out.status, 0) << open_out.err;
    EXPECT_EQ(open_out.out.size(), 256u);
}

// The temporary file of a run killed where it could not clean up is named
// by the next run of the same target, and left in place.
TEST(TargetRules, ALeftoverTemporaryFileIsNamedNotRemoved) {
    temp_dir dir;
    td_test::write_file(dir / "x.td0", small_disk());
    const fs::path left = dir / ".disk.img.tmpAb12Cd";
    td_test::write_file(left, bytes(5, 0));
    td_test::write_file(dir / ".other.img.tmpAb12Cd", bytes(5, 0)); // another target's
    auto r = td_test::run({sectorexport, (dir / "x.td0").string(), (dir / "disk.img").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "warning: `" + left.string() +
                  "' is the temporary file of an interrupted run (or of one still going); not removed\n");
    EXPECT_TRUE(fs::exists(left));
    EXPECT_EQ(fs::file_size(dir / "disk.img"), 256u);
}

// Under a file-size limit with SIGXFSZ at its default, the write fails
// with EFBIG like a full disk: a line, status 1, no temporary file.
TEST(TargetRules, AFileSizeLimitIsAFailedWrite) {
    temp_dir dir;
    td_test::write_file(dir / "x.td0", small_disk());
    td_test::run_options limited;
    limited.in_child = [] {
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        signal(SIGXFSZ, SIG_DFL);
    };
    // Not inside valgrind (the leak check run), which itself writes files
    // past so small a limit and is killed by the signal.
    limited.wrap = false;
    auto r = td_test::run({sectorexport, (dir / "x.td0").string(), (dir / "big.img").string()}, limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: couldn't write file `" + (dir / "big.img").string() + "': File too large\n");
    EXPECT_FALSE(fs::exists(dir / "big.img"));
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

} // namespace
