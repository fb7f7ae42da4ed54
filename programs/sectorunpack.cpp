// sectorunpack [OPTIONS] SRCIMAGE.td0 TGTIMAGE.td0: turns an image made
// with advanced compression into the equivalent normal image, which the
// other programs read; a normal image is copied unchanged.
#include "command.h"
#include "output_target.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdint>
#include <cstdio>

namespace {

const program_info program{
    "sectorunpack",
    "SRCIMAGE.td0 TGTIMAGE.td0",
    "Turns an image made with advanced compression into the normal image the other\n"
    "programs read; a normal image is copied unchanged. SRCIMAGE `-' is standard input,\n"
    "TGTIMAGE `-' standard output. The same path may be given twice.\n"
    "      --max-size=BYTES  the largest normal image and standard input (K, M, G; default 64M)\n"
    "      --force           replace a target that holds a TeleDisk image\n"
    "  -o, --output=TARGET   the target, in place of the second operand\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n",
    opt_max_size | opt_force | opt_output,
    // Whatever the name, the target is a TeleDisk image.
    {{"td0", target_format::td0, {""}}},
    ".td0",
};

// How the target was written.
enum class written { complete, kept_source, failed };

// Writes `image` to the target: standard output, or a file created (or
// emptied) directly. When the target is the source, it is replaced only by
// a complete image (`complete`), and left as it was otherwise.
written write_image(const command_line &line, const td_file &image, bool complete) {
    if (is_standard_stream(line.target)) {
        output_target out;
        if (!out.open(line.target, line.source, line.force, true))
            return written::failed;
        bool ok = std::fwrite(image.data, 1, image.size, out.stream()) == image.size;
        return ok && out.commit() ? written::complete : written::failed;
    }
    target_file out(target_policy::keep_direct);
    target_open opened = open_target_file(out, line.target, line.source, line.force);
    if (opened == target_open::holds_image || opened == target_open::names_source) {
        report_refused_target(stderr, opened, line.target, true);
        return written::failed;
    }
    if (opened != target_open::opened) {
        report_target_failure(line.target, false, errno);
        return written::failed;
    }
    if (out.through_temporary() && !complete) {
        // What was decoded would replace the source: keep the source.
        out.abandon();
        return written::kept_source;
    }
    if (std::fwrite(image.data, 1, image.size, out.stream()) == image.size && out.commit())
        return written::complete;
    int reason = errno;
    out.abandon();
    report_target_failure(line.target, true, reason);
    return written::failed;
}

// Decodes the loaded source within --max-size and writes the normal image
// to the target.
int unpack_into_target(loaded_image &packed, const command_line &line) {
    // Decoded completely before the target is opened, so both may be the
    // same file.
    loaded_image normal;
    td_status status = TD_OK;
    if (!unpack_source(packed, line, normal, &status))
        return 1;
    // A damaged stream still leaves what it decoded in the target.
    written result = write_image(line, normal.file(), status == TD_OK);
    if (result == written::failed)
        return 1;
    if (status == TD_OK)
        return 0;
    std::fprintf(stderr,
                 "error: `%s' is damaged: compressed data damaged or cut short after %u bytes of the normal "
                 "image; %s\n",
                 line.source, static_cast<unsigned>(normal.file().size),
                 result == written::kept_source ? "the source is left as it was"
                                                : "the target holds what was decoded before it");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the source, decode it within the limit and
    // write the target.
    return run_tool(program, 1, argc, argv, unpack_into_target);
}
