// sectorexport [OPTIONS] SRCIMAGE.td0 TARGET: writes the disk of a TeleDisk
// image as a raw image in logical sector order, or as an ImageDisk file,
// in one step from normal and advanced-compression images alike.
#include "export_refusal.h"
#include "file_sink.h"
#include "report_error.h"
#include "size_limit.h"
#include "stdout_check.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr char usage[] = "usage: sectorexport [OPTIONS] SRCIMAGE.td0 TARGET\n";
constexpr char help[] =
    "Writes the disk of a TeleDisk image as a raw image (sectors in logical order) or,\n"
    "for a TARGET ending in .imd, as an ImageDisk file.\n"
    "  --format=raw|imd  the target's format, whatever its name\n"
    "  --fill=BYTE       raw: the byte of missing sectors (default 0x00; decimal or 0x hex)\n"
    "  --strict          fail on any loss: no target is written\n"
    "  --salvage         export what a damaged image holds before the damage\n"
    "  --quiet           no warning lines\n"
    "  --verbose         one warning line per sector instead of one per kind\n"
    "  --max-size=BYTES  the largest target and unpacked image (default 64M; K, M, G)\n"
    "  --help            this text\n"
    "  --version         the version\n";

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{256} << 10;
uint8_t output_buffer[output_buffer_size];

enum class format { by_name, raw, imd };

struct options {
    format as = format::by_name;
    uint8_t fill = 0;
    bool fill_given = false;
    bool strict = false, salvage = false, quiet = false, verbose = false;
    bool help = false, version = false;
    size_limit limit;
    const char *source = nullptr;
    const char *target = nullptr;
};

bool parse_byte(const char *text, uint8_t &value) {
    if (*text == '\0' || *text == '-' || *text == '+' || *text == ' ')
        return false;
    char *end = nullptr;
    bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long v = std::strtoul(hex ? text + 2 : text, &end, hex ? 16 : 10);
    if (end == (hex ? text + 2 : text) || *end != '\0' || v > 255)
        return false;
    value = static_cast<uint8_t>(v);
    return true;
}

bool starts_with(const char *text, const char *prefix, const char *&rest) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) != 0)
        return false;
    rest = text + n;
    return true;
}

// False on a usage error.
bool parse_options(int argc, char **argv, options &o) {
    const char *operands[2] = {nullptr, nullptr};
    int count = 0;
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value = nullptr;
        if (only_operands || arg[0] != '-' || arg[1] == '\0') {
            if (count == 2)
                return false;
            operands[count++] = arg;
        } else if (std::strcmp(arg, "--") == 0) {
            only_operands = true;
        } else if (starts_with(arg, "--format=", value)) {
            if (std::strcmp(value, "raw") == 0)
                o.as = format::raw;
            else if (std::strcmp(value, "imd") == 0)
                o.as = format::imd;
            else
                return false;
        } else if (starts_with(arg, "--fill=", value)) {
            if (!parse_byte(value, o.fill))
                return false;
            o.fill_given = true;
        } else if (std::strcmp(arg, "--strict") == 0) {
            o.strict = true;
        } else if (std::strcmp(arg, "--salvage") == 0) {
            o.salvage = true;
        } else if (std::strcmp(arg, "--quiet") == 0) {
            o.quiet = true;
        } else if (std::strcmp(arg, "--verbose") == 0) {
            o.verbose = true;
        } else if (read_max_size_option(arg, o.limit)) {
            // a bad value has its own line
        } else if (std::strcmp(arg, "--help") == 0) {
            o.help = true;
        } else if (std::strcmp(arg, "--version") == 0) {
            o.version = true;
        } else {
            return false;
        }
    }
    if (o.help || o.version)
        return true;
    if (count != 2)
        return false;
    o.source = operands[0];
    o.target = operands[1];
    if (o.as == format::by_name) {
        size_t len = std::strlen(o.target);
        o.as = len >= 4 && strcasecmp(o.target + len - 4, ".imd") == 0 ? format::imd : format::raw;
    }
    return !(o.fill_given && o.as == format::imd);
}

// The warning lines: one per event as they come (--verbose), or one per
// kind at the end.
struct warnings {
    const options &o;
    const td_disk &disk;
    td_loss_log log;
    uint8_t fill;

    void print(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed) const {
        char line[1024];
        size_t len = td_loss_line(kind, count, positions, listed, o.source, fill, &disk, line, sizeof line);
        if (len >= sizeof line) {
            auto *big = static_cast<char *>(std::malloc(len + 1));
            if (big == nullptr)
                return;
            td_loss_line(kind, count, positions, listed, o.source, fill, &disk, big, len + 1);
            std::fprintf(stderr, "%s\n", big);
            std::free(big);
            return;
        }
        std::fprintf(stderr, "%s\n", line);
    }

    static void on_loss(void *ctx, const td_loss *loss) {
        auto *self = static_cast<warnings *>(ctx);
        td_loss_log_add(&self->log, loss);
        if (self->o.verbose && !self->o.quiet)
            self->print(loss->kind, 1, loss, 1);
    }

    void print_grouped() const {
        if (o.verbose || o.quiet)
            return;
        for (int k = 0; k < TD_LOSS_KIND_COUNT; ++k) {
            auto kind = static_cast<td_loss_kind>(k);
            if (log.count[k] > 0)
                print(kind, log.count[k], log.first[k], TD_LOSS_POSITIONS);
        }
    }
};

int64_t modification_time(const char *path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
}

// Runs the writer of the chosen format into `out` (null: losses only).
td_status export_disk(const options &o, const td_disk &disk, int64_t mtime, const td_sink *out,
                      const td_loss_sink *losses) {
    if (o.as == format::imd)
        return td_write_imd(&disk, mtime, out, losses);
    return td_write_raw(&disk, nullptr, o.fill, out, losses);
}

int fail_with(const char *format_line, const char *path) {
    std::printf(format_line, path);
    return 1;
}

const char *format_name(const options &o) {
    return o.as == format::imd ? "an ImageDisk file" : "a raw disk";
}

// Whether the raw image of `disk` stays within the limit; prints the limit
// line when it does not. An IMD file's size is known only as it is written.
bool raw_within_limit(const options &o, const td_disk &disk) {
    td_geometry g{};
    if (o.as != format::raw || td_disk_geometry(&disk, &g) != TD_OK || td_raw_size(&g) <= o.limit.max_size)
        return true;
    print_line(output_limit_line(o.source, format_name(o), td_raw_size(&g), o.limit.max_size));
    return false;
}

// Reserves the blocks of a raw image in its temporary file before it is
// written: a file system that allocates blocks late (ext4) then has none to
// allocate when the file is renamed over the old target, which would
// otherwise start writing it out there and then. Where the file system
// cannot, nothing changes.
void reserve_raw_blocks(const options &o, const td_disk &disk, const target_file &out_file) {
    td_geometry g{};
    if (o.as != format::raw || !out_file.through_temporary() || td_disk_geometry(&disk, &g) != TD_OK)
        return;
    (void)fallocate(fileno(out_file.stream()), 0, 0, static_cast<off_t>(td_raw_size(&g)));
}

// Writes the target; the losses were reported before. A target that would
// pass the limit is removed unfinished, with the limit line.
int write_target(const options &o, const td_disk &disk, int64_t mtime) {
    target_file out_file(target_policy::replace_complete);
    target_open opened = out_file.open(o.target, o.source);
    if (opened == target_open::names_source)
        return fail_with("error: `%s' is the source image\n", o.target);
    if (opened != target_open::opened) {
        report_error(o.target, TD_ERR_IO);
        return 1;
    }
    std::FILE *out = out_file.stream();
    std::setvbuf(out, nullptr, _IONBF, 0);
    reserve_raw_blocks(o, disk, out_file);
    file_sink sink(out, output_buffer, output_buffer_size);
    td_sink file = sink.as_sink();
    td_limit_sink limit;
    td_limit_begin(&limit, &file, o.limit.max_size);
    td_sink as_sink = td_limit_as_sink(&limit);
    td_status status = export_disk(o, disk, mtime, &as_sink, nullptr);
    if (status == TD_OK && td_limit_passed(&limit) != 0) {
        out_file.abandon();
        print_line(output_limit_line(o.source, format_name(o), limit.total, o.limit.max_size));
        return 1;
    }
    if (status == TD_OK && sink.flush() && out_file.commit())
        return 0;
    out_file.abandon();
    report_error(status == TD_ERR_NOMEM ? o.source : o.target, status == TD_ERR_NOMEM ? status : TD_ERR_IO);
    return 1;
}

int export_loaded(const options &o, const td_disk &disk);

// The run up to its exit status, before standard output is checked.
int run(int argc, char **argv) {
    options o;
    if (!parse_options(argc, argv, o)) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    if (o.limit.bad_value != nullptr) {
        print_line(bad_max_size_line(o.limit.bad_value));
        return 1;
    }
    if (o.help) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        std::fwrite(help, 1, sizeof help - 1, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("sectorexport %s\n", td_version_string());
        return 0;
    }

    td_file image{};
    td_status status = td_file_load(o.source, &image);
    if (status != TD_OK) {
        report_error(o.source, status);
        return 1;
    }
    // The disk borrows the image: both stay until the end of the run.
    td_disk disk{};
    status = td_disk_load_limited(&image, static_cast<uint32_t>(o.limit.max_size), &disk);
    if (status == TD_ERR_TOO_LARGE) {
        td_file_free(&image);
        print_line(unpack_limit_line(o.source, o.limit.max_size));
        return 1;
    }
    if (status == TD_ERR_NOMEM || (status != TD_OK && !(disk.damaged != 0 && o.salvage))) {
        td_disk_free(&disk);
        td_file_free(&image);
        report_error(o.source, status);
        return 1;
    }
    int exit_status = export_loaded(o, disk);
    td_disk_free(&disk);
    td_file_free(&image);
    return exit_status;
}

// The export of a loaded disk, up to its exit status.
int export_loaded(const options &o, const td_disk &disk) {
    if (!raw_within_limit(o, disk))
        return 1;

    int64_t mtime = o.as == format::imd ? modification_time(o.source) : 0;
    warnings w{o, disk, {}, o.as == format::raw ? o.fill : uint8_t{0}};
    td_loss_log_init(&w.log);
    td_loss damage{};
    if (td_disk_damage(&disk, &damage) != 0)
        warnings::on_loss(&w, &damage);
    td_loss_sink losses{&warnings::on_loss, &w};
    td_status status = export_disk(o, disk, mtime, nullptr, &losses);
    int exit_status = 0;
    if (status == TD_ERR_INVALID) {
        exit_status = fail_with(export_refusal_format(disk, o.as == format::imd), o.source);
    } else if (status != TD_OK) {
        report_error(o.source, status);
        exit_status = 1;
    } else {
        w.print_grouped();
        if (o.strict && w.log.total > 0)
            exit_status = fail_with("error: `%s' cannot be exported without loss\n", o.source);
        else
            exit_status = write_target(o, disk, mtime);
    }
    return exit_status;
}

} // namespace

int main(int argc, char **argv) {
    reserve_standard_streams();
    return finish_standard_output(run(argc, argv));
}
