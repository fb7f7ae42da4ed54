// sectorexport [OPTIONS] SRCIMAGE.td0 TARGET: writes the disk of a TeleDisk
// image as a raw image in logical sector order, an ImageDisk or an HFE file,
// in one step from normal and advanced-compression images alike.
#include "collection.h"
#include "command.h"
#include "export_run.h"
#include "output_target.h"
#include "teledisk.h"

#include <cstdio>

#include <sys/stat.h>

namespace {

const program_info program{
    "sectorexport",
    "SRCIMAGE.td0 TARGET",
    "Writes the disk of a TeleDisk image as a raw image (sectors in logical order), an\n"
    "ImageDisk or an HFE file, by TARGET's extension: .img .ima .raw .bin .vfd .flp raw,\n"
    ".imd ImageDisk, .hfe HFE. SRCIMAGE `-' is standard input, TARGET `-' standard output\n"
    "(with --format).\n"
    "  -f, --format=raw|imd|hfe  the target's format, whatever its name\n"
    "      --fill=BYTE       raw: the byte of missing sectors, hfe: of unallocated ones\n"
    "                        (0-255 or 0x00-0xFF, default 0x00)\n"
    "      --strict          fail on any loss: no target is written\n"
    "      --salvage         export what a damaged image holds before the damage\n"
    "      --max-size=BYTES  the largest target, unpacked image and standard input\n"
    "                        (K, M, G; default 64M)\n"
    "      --force           replace a target that holds a TeleDisk image\n"
    "  -o, --output-dir=DIR  export a whole collection: see sectorexport -o DIR --help\n"
    "  -q, --quiet           no warning lines\n"
    "  -v, --verbose         one warning line per sector instead of one per kind\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n",
    opt_format | opt_fill | opt_strict | opt_salvage | opt_quiet | opt_verbose | opt_max_size | opt_force,
    export_formats(),
    ".img, .ima, .imd or .hfe",
};

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{256} << 10;
uint8_t output_buffer[output_buffer_size];

// Exports the loaded disk: the losses and their lines, then the target.
int export_disk(const command_line &line, const td_disk &disk) {
    export_settings settings{line.format, line.fill, line.strict, line.salvage, line.max_size};
    export_run run(disk, line.source, settings,
                   line.format == target_format::imd ? modification_time(line.source) : 0);
    const bool per_event = line.verbose && !line.quiet;
    export_check checked = run.check([&](const td_loss &loss) {
        if (per_event)
            std::fprintf(stderr, "%s\n", run.event_line(loss).c_str());
    });
    if (checked != export_check::refused && !line.quiet && !line.verbose)
        for (const std::string &warning : run.warning_lines())
            std::fprintf(stderr, "%s\n", warning.c_str());
    if (checked != export_check::ok) {
        std::fprintf(stderr, "%s\n", run.error().c_str());
        return 1;
    }
    // The losses were reported above.
    return write_output(
        line, true, output_buffer, output_buffer_size,
        [&](const td_sink *out) {
            td_status status = run.write(out);
            if (status == TD_ERR_TOO_LARGE)
                std::fprintf(stderr, "%s\n", run.error().c_str());
            return status;
        },
        run.known_size());
}

} // namespace

int main(int argc, char **argv) {
    // With an output folder (-o): a whole collection.
    if (is_collection_run(argc, argv)) {
        reserve_standard_streams();
        command_line line;
        int status = read_command_line(collection_program(), argc, argv, &line);
        return finish_standard_output(status < 0 ? collection_main(line) : status);
    }
    // Read the command line and the source, load its disk (which borrows
    // the image), export the disk.
    return run_tool(program, 1, argc, argv, [](loaded_image &image, const command_line &line) {
        loaded_disk disk;
        if (!load_disk(image, line, disk))
            return 1;
        return export_disk(line, disk.disk());
    });
}
