// sectormap [OPTIONS] IMAGE.td0 MAP.svg: draws the disk of a TeleDisk
// image as one SVG picture, every sector in its place and state. The
// picture is the library's (td_disk_svg); this program reads the command
// line, loads the disk and writes the target.
#include "file_sink.h"
#include "report_error.h"
#include "target_file.h"
#include "teledisk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char usage[] = "usage: sectormap [OPTIONS] IMAGE.td0 MAP.svg\n";
constexpr char help[] = "Draws the disk of a TeleDisk image as an SVG picture.\n"
                        "\n"
                        "  --size=PIXELS  width and height of each disk (100 to 10000, default 800)\n"
                        "  --help         print this help and exit\n"
                        "  --version      print the version and exit\n";

constexpr size_t output_buffer_size = size_t{1} << 16;
uint8_t output_buffer[output_buffer_size];

struct command_line {
    bool valid = false;
    bool help = false;
    bool version = false;
    uint32_t size = TD_MAP_DEFAULT_SIZE;
    const char *source = nullptr;
    const char *target = nullptr;
};

// A whole decimal number from `low` to `high`, digits only.
bool parse_number(const char *text, uint32_t low, uint32_t high, uint32_t *value) {
    if (*text == '\0' || std::strlen(text) > 9)
        return false;
    uint32_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (n < low || n > high)
        return false;
    *value = n;
    return true;
}

// Options come before the two operands; "--" ends them.
command_line parse_command_line(int argc, char **argv) {
    command_line cl;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(arg, "--help") == 0)
            cl.help = true;
        else if (std::strcmp(arg, "--version") == 0)
            cl.version = true;
        else if (std::strncmp(arg, "--size=", 7) == 0) {
            if (!parse_number(arg + 7, TD_MAP_MIN_SIZE, TD_MAP_MAX_SIZE, &cl.size))
                return cl;
        } else
            return cl;
    }
    if (cl.help || cl.version) {
        cl.valid = true;
        return cl;
    }
    if (argc - i != 2)
        return cl;
    cl.source = argv[i];
    cl.target = argv[i + 1];
    cl.valid = true;
    return cl;
}

// Whether what went to standard output got there; else its line.
bool standard_output_written() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return true;
    std::fprintf(stderr, "error: standard output: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return false;
}

// The file name of `path`, for the picture's header.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// The warning for a damaged image: what was read is drawn.
void warn_damage(const td_disk &disk, const char *source) {
    td_loss damage{};
    if (td_disk_damage(&disk, &damage) == 0)
        return;
    std::string line(std::strlen(source) + 256, '\0');
    size_t len = td_loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, source, 0, &disk, line.data(), line.size());
    line.resize(len < line.size() ? len : line.size() - 1);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Writes the picture of `disk` to `target`; false (after its line) on failure.
bool write_picture(const td_disk &disk, const command_line &cl) {
    target_file out_file(target_policy::replace_complete);
    switch (out_file.open(cl.target, cl.source)) {
    case target_open::opened: break;
    case target_open::names_source: std::printf("error: `%s' is the source image\n", cl.target); return false;
    case target_open::failed: report_error(cl.target, TD_ERR_IO); return false;
    }
    std::setvbuf(out_file.stream(), nullptr, _IONBF, 0);
    file_sink file(out_file.stream(), output_buffer, output_buffer_size);
    td_sink sink = file.as_sink();
    td_map_options options{cl.size, base_name(cl.source)};
    td_status status = td_disk_svg(&disk, &options, &sink);
    if (status == TD_OK && file.flush() && out_file.commit())
        return true;
    out_file.abandon();
    report_error(cl.target, status == TD_OK ? TD_ERR_IO : status);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    command_line cl = parse_command_line(argc, argv);
    if (!cl.valid) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    if (cl.help) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        std::fwrite(help, 1, sizeof help - 1, stdout);
        return standard_output_written() ? 0 : 1;
    }
    if (cl.version) {
        std::printf("sectormap %s\n", td_version_string());
        return standard_output_written() ? 0 : 1;
    }

    td_file image{};
    td_status status = td_file_load(cl.source, &image);
    if (status != TD_OK) {
        report_error(cl.source, status);
        return 1;
    }
    td_disk disk{};
    status = td_disk_load(&image, &disk);
    td_file_free(&image);
    if (status != TD_OK && disk.damaged == 0) {
        td_disk_free(&disk);
        report_error(cl.source, status);
        return 1;
    }
    if (disk.damaged != 0)
        warn_damage(disk, cl.source);

    bool written = write_picture(disk, cl);
    td_disk_free(&disk);
    return written ? 0 : 1;
}
