// sectorunpack [--max-size=BYTES] SRCIMAGE.td0 TGTIMAGE.td0: turns an image
// made with advanced compression into the equivalent normal image, which
// the other programs read; a normal image is copied unchanged.
#include "command.h"
#include "size_limit.h"
#include "size_option.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr char usage[] = "usage: sectorunpack SRCIMAGE.td0 TGTIMAGE.td0\n";

// Creates (or empties) `path` and writes `image` to it in one write. When
// `path` is the source, it is replaced only by a complete image of a
// successful run (`complete`), and left as it was otherwise.
bool write_image(const char *path, const char *source, const td_file &image, bool complete) {
    target_file out(target_policy::keep_direct);
    if (out.open(path, source) != target_open::opened)
        return false;
    if (out.through_temporary() && !complete) {
        // What was decoded would replace the source: keep the source.
        out.abandon();
        return true;
    }
    if (std::fwrite(image.data, 1, image.size, out.stream()) != image.size) {
        out.abandon();
        return false;
    }
    return out.commit();
}

// The command line: `--max-size=BYTES` anywhere; the other arguments, in
// their order, are what the command runner counts.
struct command_line {
    std::vector<char *> operands; // argv[0] and the paths
    uint64_t max_size = TD_UNPACK_DEFAULT_MAX_SIZE;
    const char *bad_size = nullptr; // a --max-size value that is no size
};

command_line read_command_line(int argc, char **argv) {
    command_line line;
    line.operands.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (const char *value = option_value(argv[i], "--max-size=")) {
            if (!parse_size(value, smallest_max_size, largest_max_size, &line.max_size))
                line.bad_size = value;
        } else {
            line.operands.push_back(argv[i]);
        }
    }
    return line;
}

// Decodes the loaded source, within `max_size`, and writes the normal image
// to the target.
run_outcome unpack_into_target(loaded_image &packed, const command_paths &paths, uint64_t max_size) {
    // Decoded completely before the target is opened, so both may be the
    // same file.
    loaded_image normal;
    int too_large = 0;
    td_status status =
        td_unpack_limited(&packed.file(), static_cast<uint32_t>(max_size), &normal.file(), &too_large);
    packed.release();
    if (too_large != 0) {
        print_line(unpack_limit_line(paths.image, max_size));
        return {TD_OK, nullptr, false};
    }
    if (normal.file().data == nullptr)
        return {status};
    // A damaged stream still leaves what it decoded in the target.
    if (!write_image(paths.target, paths.image, normal.file(), status == TD_OK))
        return {TD_ERR_IO, paths.target};
    return {status};
}

} // namespace

int main(int argc, char **argv) {
    // Check the arguments, load the source, decode it within the limit and
    // write the target, release both images, report a failure.
    command_line line = read_command_line(argc, argv);
    if (line.bad_size != nullptr) {
        print_line(bad_max_size_line(line.bad_size));
        return finish_standard_output(1);
    }
    return run_command(static_cast<int>(line.operands.size()), line.operands.data(), usage,
                       arguments::source_and_target, [&](loaded_image &packed, const command_paths &paths) {
                           return unpack_into_target(packed, paths, line.max_size);
                       });
}
