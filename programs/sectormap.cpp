// sectormap [OPTIONS] IMAGE.td0 MAP.svg: draws the disk of a TeleDisk
// image as one SVG picture, every sector in its place and state. The
// picture is the library's (td_disk_svg); this program reads the command
// line, loads the disk and writes the target.
#include "cli/command.h"
#include "jobs/export_run.h"
#include "jobs/size_limit.h"
#include "teledisk.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const program_info program{
    "sectormap",
    "IMAGE.td0 MAP.svg",
    "Draws the disk of a TeleDisk image as an SVG picture. IMAGE `-' is standard input,\n"
    "MAP `-' standard output.\n"
    "\n"
    "      --size=PIXELS     width and height of each disk (100 to 10000, default 800)\n"
    "      --salvage         draw what a damaged image holds before the damage\n"
    "      --max-size=BYTES  the largest picture, unpacked image and standard input\n"
    "                        (K, M, G; default 64M)\n"
    "      --force           replace a target that holds a TeleDisk image\n"
    "  -f, --format=svg      the target's format, whatever its name\n"
    "  -o, --output=MAP      the target, in place of the second operand\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n",
    opt_format | opt_size | opt_salvage | opt_max_size | opt_force | opt_output,
    {{"svg", target_format::svg, {".svg"}}},
    ".svg",
};

constexpr size_t output_buffer_size = size_t{1} << 16;
uint8_t output_buffer[output_buffer_size];

// The file name of `path`, for the picture's header.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// The warning lines of what the picture shows otherwise than stored: the
// damage, then the track headers whose CRC fails.
void warn(const td_disk &disk, const char *source) {
    if (disk.trailing_bytes > 0)
        std::fprintf(stderr, "%s\n",
                     trailing_line(disk.trailing_bytes, disk.trailing_padding != 0, source).c_str());
    td_loss damage{};
    if (td_disk_damage(&disk, &damage) != 0)
        std::fprintf(stderr, "%s\n", loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, source, 0, &disk).c_str());
    // The sectors corrupt in the image file, drawn as such.
    for (const std::string &corrupt : corruption_lines(disk, source))
        std::fprintf(stderr, "%s\n", corrupt.c_str());
    td_loss_log log;
    td_loss_log_init(&log);
    td_loss_sink losses = td_loss_log_sink(&log);
    td_disk_header_losses(&disk, &losses);
    if (log.count[TD_LOSS_TRACK_HEADER] > 0)
        std::fprintf(stderr, "%s\n",
                     loss_line(TD_LOSS_TRACK_HEADER, log.count[TD_LOSS_TRACK_HEADER],
                               log.first[TD_LOSS_TRACK_HEADER], TD_LOSS_POSITIONS, source, 0, &disk)
                         .c_str());
}

// Draws the picture into the target; one that would pass --max-size is
// removed unfinished, with the limit line.
int draw(const td_disk &disk, const command_line &line) {
    td_map_options options{line.size, base_name(line.source)};
    const target_request request = program_target(line, false);
    return target_status(write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        td_limit_sink limit;
        td_limit_begin(&limit, &out, line.max_size);
        const td_sink bounded = td_limit_as_sink(&limit);
        td_status status = td_disk_svg(&disk, &options, &bounded);
        if (status != TD_OK || td_limit_passed(&limit) == 0)
            return status;
        print_line(output_limit_line(line.source, "an SVG picture", limit.total, line.max_size));
        return TD_ERR_TOO_LARGE;
    }));
}

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the image, load its disk (which borrows
    // the image); a damaged disk is drawn as far as it was read with
    // --salvage.
    return run_tool(program, 1, argc, argv, [](loaded_image &image, const command_line &line) {
        loaded_disk disk;
        if (!load_disk(image, line, disk))
            return 1;
        if (image_damaged(disk.disk()) && !line.salvage) {
            std::fprintf(stderr, "%s\n", damaged_line(disk.disk(), line.source).c_str());
            return 1;
        }
        warn(disk.disk(), line.source);
        return draw(disk.disk(), line);
    });
}
