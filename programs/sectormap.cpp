// sectormap [OPTIONS] IMAGE.td0 MAP.svg: draws the disk of a TeleDisk
// image as one SVG picture, every sector in its place and state. The
// picture is the library's (td_disk_svg); this program reads the command
// line, loads the disk and writes the target.
#include "command.h"
#include "export_run.h"
#include "output_target.h"
#include "teledisk.h"

#include <cstdio>
#include <cstring>

namespace {

const program_spec spec{
    "sectormap",
    "IMAGE.td0 MAP.svg",
    "Draws the disk of a TeleDisk image as an SVG picture. IMAGE `-' is standard input,\n"
    "MAP `-' standard output.\n"
    "\n"
    "      --size=PIXELS     width and height of each disk (100 to 10000, default 800)\n"
    "      --salvage         draw what a damaged image holds before the damage\n"
    "      --max-size=BYTES  the largest standard input (K, M, G; default 64M)\n"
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

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the image, load its disk, release the
    // image; a damaged disk is drawn as far as it was read with --salvage.
    return run_tool(spec, 1, argc, argv, [](loaded_image &image, const command_line &line) {
        loaded_disk disk;
        if (!load_disk(image, line, disk))
            return 1;
        if (disk.disk().damaged != 0 && !line.salvage) {
            std::fprintf(stderr, "%s\n", damaged_line(disk.disk(), line.source).c_str());
            return 1;
        }
        if (disk.disk().damaged != 0) {
            td_loss damage{};
            td_disk_damage(&disk.disk(), &damage);
            std::fprintf(stderr, "%s\n",
                         loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, line.source, 0, &disk.disk()).c_str());
        }
        td_map_options options{line.size, base_name(line.source)};
        return write_output(line, false, output_buffer, output_buffer_size,
                            [&](const td_sink *out) { return td_disk_svg(&disk.disk(), &options, out); });
    });
}
