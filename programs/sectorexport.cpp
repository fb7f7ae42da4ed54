// sectorexport [OPTIONS] SRCIMAGE.td0 TARGET: writes the disk of a TeleDisk
// image as a raw image in logical sector order, an ImageDisk or an HFE file,
// in one step from normal and advanced-compression images alike.
#include "cli/command.h"
#include "jobs/collection.h"
#include "jobs/image_export.h"
#include "jobs/target_file.h"
#include "teledisk.h"

#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

const program_info program{
    "sectorexport",
    "SRCIMAGE.td0 TARGET",
    "Writes the disk of a TeleDisk image as a raw image (sectors in logical order), an\n"
    "ImageDisk, HFE, D88 or Extended DSK file, by TARGET's extension: .img .ima .raw .bin\n"
    ".vfd .flp raw, .imd ImageDisk, .hfe HFE, .d88 .d77 D88, .dsk EDSK. SRCIMAGE `-' is\n"
    "standard input, TARGET `-' standard output (with --format).\n"
    "  -f, --format=raw|imd|hfe|d88|edsk  the target's format, whatever its name\n"
    "      --fill=BYTE       raw: the byte of missing sectors, hfe, d88, edsk: of\n"
    "                        unallocated ones\n"
    "                        (0-255 or 0x00-0xFF, default 0x00)\n"
    "      --strict          fail on any loss: no target is written\n"
    "      --salvage         export a damaged image: what it holds before the damage,\n"
    "                        sectors corrupt in the file marked as data errors\n"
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
    ".img, .ima, .imd, .hfe, .d88 or .dsk",
};

// The target's output buffer; the stream itself is left unbuffered. Each
// page of it is a fresh page, faulted in and cleared at its first use, so a
// raw image, which comes sector by sector, uses the first 64 KiB only: its
// writes cost the kernel no more a byte. The other writers put whole
// tracks (an HFE track is 50 KB), which go out 256 KiB at a time: a write
// of one track each would cost more than the pages (docs/performance.md).
constexpr size_t output_buffer_size = size_t{256} << 10;
constexpr size_t raw_buffer_size = size_t{64} << 10;
uint8_t output_buffer[output_buffer_size];

// The lines of a single export after its losses-only pass, from its
// outcome: one warning line per kind of loss (none with --quiet or
// --verbose, which prints each event as it comes), then the error line.
void print_lines(const command_line &line, const image_outcome &o) {
    if (!line.quiet && !line.verbose)
        for (const std::string &warning : o.warnings)
            print_line(warning);
    if (!o.error.empty())
        print_line(o.error);
}

// Exports the loaded image: its disk, the losses and their lines, then the
// target.
int export_image(const command_line &line, const td_file &image) {
    if (line.format == target_format::gotek) {
        std::fprintf(stderr, "sectorexport: --format=gotek writes a whole stick: sectorexport -o STICK "
                             "--format=gotek SOURCE...\nTry 'sectorexport --help'.\n");
        return usage_status;
    }
    const export_settings settings{line.format, line.fill, line.strict, line.salvage, line.max_size};
    const int64_t mtime = line.format == target_format::imd ? modification_time(line.source) : 0;
    image_export run(settings, image, line.source, line.target, mtime, false);
    const image_outcome &o = run.outcome();
    bool loaded = run.load();
    if (!o.note.empty() && !line.quiet)
        print_line(o.note);
    if (!loaded) {
        if (o.load == load_failure::failed)
            report_source_failure(line.source, o.load_status, 0);
        else
            print_line(o.error);
        return 1;
    }
    bool checked = run.check([&](const td_loss &loss) {
        if (line.verbose && !line.quiet)
            print_line(run.event_line(loss));
    });
    print_lines(line, o);
    if (!checked)
        return 1;
    int status = 0;
    // write_target prints its own lines; the limit line is the outcome's.
    run.write([&](uint64_t reserve, const produce_target &produce) {
        target_request request = program_target(line, true);
        request.reserve = reserve;
        size_t capacity = line.format == target_format::raw ? raw_buffer_size : output_buffer_size;
        status = target_status(write_target(request, output_buffer, capacity, produce));
        return target_written{status == 0 ? TD_OK : TD_ERR_IO, false, {}, 0};
    });
    if (status != 0 && !o.error.empty())
        print_line(o.error);
    return status;
}

// The collection run (-o OUTDIR SOURCE...): its command line.
const program_info collection_program{
    "sectorexport",
    "-o OUTDIR SOURCE...",
    "Exports every .td0 file of the SOURCE files and folders (searched recursively,\n"
    "any case) into OUTDIR, keeping their relative paths (below a folder named after\n"
    "each SOURCE when there are several), one verdict line per image. SOURCE `-' reads\n"
    "a list of SOURCEs from standard input, one per line.\n"
    "  -o, --output-dir=DIR  the folder of the targets (created as needed)\n"
    "  -f, --format=raw|imd|hfe|d88|edsk|gotek  the targets' format (default raw, .img);\n"
    "                        gotek: a USB stick for FlashFloppy's indexed mode, each disk\n"
    "                        as a raw image (with its IMG.CFG section) or an HFE file,\n"
    "                        named DSKA0000..., listed in INDEX.TXT\n"
    "  --fill=BYTE           raw: the byte of missing sectors, hfe, d88, edsk: of\n"
    "                        unallocated ones\n"
    "  --strict              fail every image with any loss: no target is written\n"
    "  --salvage             export what a damaged image holds before the damage\n"
    "  --force               replace targets that hold a TeleDisk image\n"
    "  --skip-duplicates     write each disk once; the other copies are named duplicates\n"
    "  --merge-same-disks    also write the best copy of each group of dumps of one disk\n"
    "  -j, --jobs=N          images exported at once (default: the processors)\n"
    "  --report=FILE         JSON Lines, one object per image (- for standard output)\n"
    "  --max-size=BYTES      the largest target and unpacked image (default 64M; K, M, G)\n"
    "  -0, --null            the list on standard input ends each SOURCE with a NUL\n"
    "                        byte, as find -print0 writes it\n"
    "  -q, --quiet           the summary only\n"
    "  -v, --verbose         warnings under each verdict, every copy in the summary\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n",
    opt_output_dir | opt_format | opt_fill | opt_strict | opt_salvage | opt_force | opt_skip_duplicates |
        opt_merge_same_disks | opt_jobs | opt_report | opt_max_size | opt_quiet | opt_verbose | opt_null,
    export_formats(),
    ".img, .ima, .imd, .hfe, .d88 or .dsk",
    true,
};

// The collection run's options as the command line gives them.
collection_options collection_options_of(const command_line &line) {
    collection_options o;
    o.settings = {{line.format, line.fill, line.strict, line.salvage, line.max_size}, line.force};
    o.output_dir = line.output_dir;
    o.report = line.report != nullptr ? line.report : "";
    o.jobs = line.jobs;
    o.quiet = line.quiet;
    o.verbose = line.verbose;
    o.skip_duplicates = line.skip_duplicates;
    o.merge_same_disks = line.merge_same_disks;
    o.null_separated = line.null_separated;
    o.sources.assign(line.sources.begin(), line.sources.end());
    return o;
}

} // namespace

int main(int argc, char **argv) {
    // With an output folder (-o): a whole collection.
    // With an option only the collection run takes (-o, -j, --report,
    // --skip-duplicates, -0) the line is the collection run's: its reader
    // then says what is missing.
    if (gives_option(collection_program, argc, argv,
                     opt_output_dir | opt_jobs | opt_report | opt_skip_duplicates | opt_merge_same_disks |
                         opt_null)) {
        reserve_standard_streams();
        file_size_limit_fails_writes();
        command_line line;
        int status = read_command_line(collection_program, argc, argv, &line);
        return finish_standard_output(status < 0 ? collection_main(collection_options_of(line)) : status);
    }
    // Read the command line and the source, export the image.
    return run_tool(program, 1, argc, argv, [](loaded_image &image, const command_line &line) {
        return export_image(line, image.file());
    });
}
