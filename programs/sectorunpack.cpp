// sectorunpack [--max-size=BYTES] [--force] SRCIMAGE.td0 TGTIMAGE.td0: turns an image
// made with advanced compression into the equivalent normal image, which
// the other programs read; a normal image is copied unchanged.
#include "command.h"
#include "size_limit.h"
#include "size_option.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr char usage[] = "usage: sectorunpack SRCIMAGE.td0 TGTIMAGE.td0\n";

// A buffer for the file sink: the image goes out in one write past it.
uint8_t output_buffer[1];

// The command line: `--max-size=BYTES` and `--force` anywhere; the other
// arguments, in their order, are what the command runner counts.
struct command_line {
    std::vector<char *> operands; // argv[0] and the paths
    uint64_t max_size = TD_UNPACK_DEFAULT_MAX_SIZE;
    const char *bad_size = nullptr; // a --max-size value that is no size
    bool force = false;             // replace a target that holds another TeleDisk image
};

command_line read_command_line(int argc, char **argv) {
    command_line line;
    line.operands.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (const char *value = option_value(argv[i], "--max-size=")) {
            if (!parse_size(value, smallest_max_size, largest_max_size, &line.max_size))
                line.bad_size = value;
        } else if (std::strcmp(argv[i], "--force") == 0) {
            line.force = true;
        } else {
            line.operands.push_back(argv[i]);
        }
    }
    return line;
}

// Decodes the loaded source, within `max_size`, and writes the normal image
// to the target.
run_outcome unpack_into_target(loaded_image &packed, const command_paths &paths, const command_line &line) {
    // Decoded completely before the target is opened, so both may be the
    // same file.
    loaded_image normal;
    int too_large = 0;
    td_status status =
        td_unpack_limited(&packed.file(), static_cast<uint32_t>(line.max_size), &normal.file(), &too_large);
    packed.release();
    if (too_large != 0) {
        print_line(unpack_limit_line(paths.image, line.max_size));
        return {TD_OK, nullptr, false};
    }
    if (normal.file().data == nullptr)
        return {status};
    // A damaged stream still leaves what it decoded in a distinct target;
    // the source given as the target is replaced only by a complete image.
    const target_request request{paths.target, paths.image, target_policy::keep_direct, line.force, true};
    const td_file &image = normal.file();
    target_result result =
        write_target(request, output_buffer, sizeof output_buffer, [&](const td_sink &out) {
            return out.put(out.ctx, image.data, image.size, 1) != 0 ? status : TD_ERR_IO;
        });
    if (result.refused)
        return {TD_OK, nullptr, false};
    return {result.status, result.status == TD_ERR_IO ? paths.target : nullptr};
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
                           return unpack_into_target(packed, paths, line);
                       });
}
