// sectormap [OPTIONS] IMAGE.td0 MAP.svg: draws the disk of a TeleDisk
// image as one SVG picture, every sector in its place and state. The
// picture is the library's (td_disk_svg); this program reads the command
// line, loads the disk and writes the target.
#include "command.h"
#include "size_limit.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char usage[] = "usage: sectormap [OPTIONS] IMAGE.td0 MAP.svg\n";
constexpr char help[] = "Draws the disk of a TeleDisk image as an SVG picture.\n"
                        "\n"
                        "  --size=PIXELS     width and height of each disk (100 to 10000, default 800)\n"
                        "  --max-size=BYTES  the largest picture and unpacked image (default 64M; K, M, G)\n"
                        "  --force           replace a target that holds a TeleDisk image\n"
                        "  --help            print this help and exit\n"
                        "  --version         print the version and exit\n";

constexpr size_t output_buffer_size = size_t{1} << 16;
uint8_t output_buffer[output_buffer_size];

// The command line: the options anywhere ("--" ends them); the other
// arguments, in their order, are what the command runner counts.
struct command_line {
    std::vector<char *> operands; // argv[0] and the paths
    bool usage_error = false;
    bool help = false;
    bool version = false;
    bool force = false; // replace a target that holds a TeleDisk image
    uint32_t size = TD_MAP_DEFAULT_SIZE;
    size_limit limit;
};

// A whole decimal number from `low` to `high`, digits only.
bool parse_number(const char *text, uint32_t low, uint32_t high, uint32_t *value) {
    size_t len = std::strlen(text);
    if (len == 0 || len > 9)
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

command_line read_command_line(int argc, char **argv) {
    command_line line;
    line.operands.push_back(argv[0]);
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        char *arg = argv[i];
        if (only_operands || arg[0] != '-' || arg[1] == '\0')
            line.operands.push_back(arg);
        else if (std::strcmp(arg, "--") == 0)
            only_operands = true;
        else if (std::strcmp(arg, "--help") == 0)
            line.help = true;
        else if (std::strcmp(arg, "--version") == 0)
            line.version = true;
        else if (std::strcmp(arg, "--force") == 0)
            line.force = true;
        else if (read_max_size_option(arg, line.limit))
            continue; // a bad value has its own line
        else if (std::strncmp(arg, "--size=", 7) != 0 ||
                 !parse_number(arg + 7, TD_MAP_MIN_SIZE, TD_MAP_MAX_SIZE, &line.size))
            line.usage_error = true;
    }
    return line;
}

// The file name of `path`, for the picture's header.
const char *base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// The warnings of what the picture shows otherwise than stored, as
// sectorexport prints them: a damaged image, track headers with a CRC error.
void warn(const td_disk &disk, const char *image) {
    td_loss_log log;
    td_loss_log_init(&log);
    td_loss damage{};
    if (td_disk_damage(&disk, &damage) != 0)
        td_loss_log_add(&log, &damage);
    td_loss_sink losses = td_loss_log_sink(&log);
    td_disk_header_losses(&disk, &losses);
    for (td_loss_kind kind : {TD_LOSS_DAMAGE, TD_LOSS_TRACK_HEADER}) {
        if (log.count[kind] == 0)
            continue;
        std::string line(std::strlen(image) + 256, '\0');
        size_t len = td_loss_log_line(&log, kind, image, 0, &disk, line.data(), line.size());
        line.resize(len < line.size() ? len : line.size() - 1);
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The disk model of `image`, released on every path.
class loaded_disk {
  public:
    loaded_disk() = default;
    ~loaded_disk() { td_disk_free(&disk_); }
    loaded_disk(const loaded_disk &) = delete;
    loaded_disk &operator=(const loaded_disk &) = delete;

    td_status load(const td_file &image, uint64_t max_size) {
        return td_disk_load_limited(&image, static_cast<uint32_t>(max_size), &disk_);
    }
    const td_disk &disk() const { return disk_; }

  private:
    td_disk disk_{};
};

// Writes the picture of `disk` to the target; one that would pass the
// limit is removed unfinished, with the limit line.
run_outcome write_picture(const td_disk &disk, const command_paths &paths, const command_line &line) {
    const target_request request{paths.target, paths.image, target_policy::replace_complete, line.force,
                                 true};
    td_map_options options{line.size, base_name(paths.image)};
    const uint64_t max_size = line.limit.max_size;
    uint64_t total = 0;
    target_result result = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        td_limit_sink limit;
        td_limit_begin(&limit, &out, max_size);
        td_sink sink = td_limit_as_sink(&limit);
        td_status status = td_disk_svg(&disk, &options, &sink);
        total = limit.total;
        return status == TD_OK && td_limit_passed(&limit) != 0 ? TD_ERR_TOO_LARGE : status;
    });
    if (result.refused)
        return {TD_OK, nullptr, false};
    if (result.status == TD_ERR_TOO_LARGE) {
        print_line(output_limit_line(paths.image, "an SVG picture", total, max_size));
        return {TD_OK, nullptr, false};
    }
    return {result.status, result.status == TD_OK ? nullptr : paths.target};
}

// Loads the disk of the loaded image, which it borrows, and draws it; a
// damaged image is drawn as far as it was read, after its warning.
run_outcome draw(loaded_image &image, const command_paths &paths, const command_line &line) {
    const uint64_t max_size = line.limit.max_size;
    loaded_disk disk;
    td_status status = disk.load(image.file(), max_size);
    if (status == TD_ERR_TOO_LARGE) {
        print_line(unpack_limit_line(paths.image, max_size));
        return {TD_OK, nullptr, false};
    }
    if (status != TD_OK && disk.disk().damaged == 0)
        return {status};
    warn(disk.disk(), paths.image);
    return write_picture(disk.disk(), paths, line);
}

} // namespace

int main(int argc, char **argv) {
    // Check the arguments, load the image and its disk, draw the picture
    // into the target, release both, report a failure.
    command_line line = read_command_line(argc, argv);
    if (line.limit.bad_value != nullptr) {
        reserve_standard_streams();
        print_line(bad_max_size_line(line.limit.bad_value));
        return finish_standard_output(1);
    }
    if (line.usage_error || ((line.help || line.version) && line.operands.size() > 3)) {
        reserve_standard_streams();
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return finish_standard_output(1);
    }
    if (line.help || line.version) {
        reserve_standard_streams();
        if (line.help) {
            std::fwrite(usage, 1, sizeof usage - 1, stdout);
            std::fwrite(help, 1, sizeof help - 1, stdout);
        } else {
            std::printf("sectormap %s\n", td_version_string());
        }
        return finish_standard_output(0);
    }
    return run_command(
        static_cast<int>(line.operands.size()), line.operands.data(), usage, arguments::source_and_target,
        [&](loaded_image &image, const command_paths &paths) { return draw(image, paths, line); });
}
