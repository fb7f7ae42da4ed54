// sectorunpack SRCIMAGE.td0 TGTIMAGE.td0: turns an image made with
// advanced compression into the equivalent normal image, which the other
// programs read; a normal image is copied unchanged.
#include "report_error.h"
#include "size_option.h"
#include "stdout_check.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>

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

// The command line: `--max-size=BYTES` anywhere, and two paths.
struct command_line {
    const char *paths[2] = {nullptr, nullptr};
    int path_count = 0;
    uint64_t max_size = TD_UNPACK_DEFAULT_MAX_SIZE;
    const char *bad_size = nullptr; // a --max-size value that is no size
};

command_line read_command_line(int argc, char **argv) {
    command_line line;
    for (int i = 1; i < argc; ++i) {
        if (const char *value = option_value(argv[i], "--max-size=")) {
            if (!parse_size(value, smallest_max_size, largest_max_size, &line.max_size))
                line.bad_size = value;
        } else if (line.path_count++ < 2) {
            line.paths[line.path_count - 1] = argv[i];
        }
    }
    return line;
}

} // namespace

namespace {

int unpack(int argc, char **argv) {
    command_line line = read_command_line(argc, argv);
    if (line.bad_size != nullptr) {
        std::printf("error: --max-size takes a number of bytes from %u to %u (or with K, M or G), not `%s'\n",
                    unsigned{smallest_max_size}, unsigned{largest_max_size}, line.bad_size);
        return 1;
    }
    if (line.path_count != 2) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    const char *source = line.paths[0];
    const char *target = line.paths[1];

    td_file packed{};
    td_status status = td_file_load(source, &packed);
    if (status != TD_OK) {
        report_error(source, status);
        return 1;
    }
    // Decoded completely before the target is opened, so both may be the
    // same file.
    td_file normal{};
    int too_large = 0;
    status = td_unpack_limited(&packed, static_cast<uint32_t>(line.max_size), &normal, &too_large);
    td_file_free(&packed);
    if (too_large != 0) {
        std::printf("error: `%s' unpacks to more than the limit of %u bytes (--max-size raises it)\n", source,
                    static_cast<unsigned>(line.max_size));
        return 1;
    }
    if (normal.data == nullptr) {
        report_error(source, status);
        return 1;
    }

    // A damaged stream still leaves what it decoded in the target.
    bool written = write_image(target, source, normal, status == TD_OK);
    td_file_free(&normal);
    if (!written) {
        report_error(target, TD_ERR_IO);
        return 1;
    }
    if (status != TD_OK) {
        report_error(source, status);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    reserve_standard_streams();
    return finish_standard_output(unpack(argc, argv));
}
