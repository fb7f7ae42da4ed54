// sectorunpack [OPTIONS] SRCIMAGE.td0 TGTIMAGE.td0: turns an image made
// with advanced compression into the equivalent normal image, which the
// other programs read; a normal image is copied unchanged.
#include "cli/command.h"
#include "jobs/target_file.h"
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

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{1} << 16;
uint8_t output_buffer[output_buffer_size];

// Decodes the loaded source within --max-size and writes the normal image
// to the target.
int unpack_into_target(loaded_image &packed, const command_line &line) {
    // Decoded completely before the target is opened, so both may be the
    // same file.
    loaded_image normal;
    td_status status = TD_OK;
    if (!unpack_source(packed, line, normal, &status))
        return 1;
    // The target is standard output, or a file created (or emptied)
    // directly. When it is the source, it is replaced only by a complete
    // image; a damaged stream leaves what it decoded in any other target.
    target_request request = program_target(line, true, target_policy::keep_direct);
    request.incomplete = status != TD_OK;
    const td_file &image = normal.file();
    target_result written = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        return out.put(out.ctx, image.data, image.size, 1) != 0 ? TD_OK : TD_ERR_IO;
    });
    if (written.refused || written.status != TD_OK)
        return 1;
    if (status == TD_OK)
        return 0;
    std::fprintf(stderr,
                 "error: `%s' is damaged: compressed data damaged or cut short after %u bytes of the normal "
                 "image; %s\n",
                 line.source, static_cast<unsigned>(normal.file().size),
                 written.kept_source ? "the source is left as it was"
                                     : "the target holds what was decoded before it");
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the source, decode it within the limit and
    // write the target.
    return run_tool(program, 1, argc, argv, unpack_into_target);
}
