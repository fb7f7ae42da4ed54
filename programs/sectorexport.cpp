// sectorexport [OPTIONS] SRCIMAGE.td0 TARGET: writes the disk of a TeleDisk
// image as a raw image in logical sector order, or as an ImageDisk file,
// in one step from normal and advanced-compression images alike.
#include "collection.h"
#include "export_refusal.h"
#include "report_error.h"
#include "size_limit.h"
#include "stdout_check.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr char usage[] = "usage: sectorexport [OPTIONS] SRCIMAGE.td0 TARGET\n";
constexpr char help[] =
    "Writes the disk of a TeleDisk image as a raw image (sectors in logical order) or,\n"
    "for a TARGET ending in .imd, as an ImageDisk file, or ending in .hfe, as an HFE file.\n"
    "  --format=raw|imd|hfe  the target's format, whatever its name\n"
    "  --fill=BYTE       raw: the byte of missing sectors, hfe: of unallocated ones\n"
    "                    (default 0x00; decimal or 0x hex)\n"
    "  --strict          fail on any loss: no target is written\n"
    "  --salvage         export what a damaged image holds before the damage\n"
    "  --force           replace a target that holds another TeleDisk image\n"
    "  --quiet           no warning lines\n"
    "  --verbose         one warning line per sector instead of one per kind\n"
    "  --max-size=BYTES  the largest target and unpacked image (default 64M; K, M, G)\n"
    "  --help            this text\n"
    "  --version         the version\n";

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{256} << 10;
uint8_t output_buffer[output_buffer_size];

enum class format { by_name, raw, imd, hfe };

struct options {
    format as = format::by_name;
    uint8_t fill = 0;
    bool fill_given = false;
    bool strict = false, salvage = false, quiet = false, verbose = false, force = false;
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
            else if (std::strcmp(value, "hfe") == 0)
                o.as = format::hfe;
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
        } else if (std::strcmp(arg, "--force") == 0) {
            o.force = true;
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
        const char *extension = len >= 4 ? o.target + len - 4 : "";
        o.as = strcasecmp(extension, ".imd") == 0   ? format::imd
               : strcasecmp(extension, ".hfe") == 0 ? format::hfe
                                                    : format::raw;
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
    if (o.as == format::hfe) {
        td_hfe_options hfe{o.fill};
        return td_write_hfe(&disk, &hfe, out, losses);
    }
    return td_write_raw(&disk, nullptr, o.fill, out, losses);
}

int fail_with(const char *format_line, const char *path) {
    std::printf(format_line, path);
    return 1;
}

const char *format_name(const options &o) {
    return o.as == format::imd ? "an ImageDisk file" : o.as == format::hfe ? "an HFE file" : "a raw disk";
}

// The size of the target, when it follows from the model before anything is
// written (raw and HFE); 0 when it is known only as it is written (IMD).
uint64_t known_size(const options &o, const td_disk &disk) {
    td_geometry g{};
    uint64_t size = 0;
    if (o.as == format::raw && td_disk_geometry(&disk, &g) == TD_OK)
        return td_raw_size(&g);
    if (o.as == format::hfe && td_hfe_size(&disk, &size) == TD_OK)
        return size;
    return 0;
}

// Whether a target whose size is known beforehand stays within the limit;
// prints the limit line when it does not.
bool within_limit(const options &o, const td_disk &disk) {
    uint64_t size = known_size(o, disk);
    if (size <= o.limit.max_size)
        return true;
    print_line(output_limit_line(o.source, format_name(o), size, o.limit.max_size));
    return false;
}

// Writes the target; the losses were reported before. A target that would
// pass the limit is removed unfinished, with the limit line. The blocks of
// a target of known size are reserved in its temporary file first.
int write_export(const options &o, const td_disk &disk, int64_t mtime) {
    target_request request{o.target, o.source, target_policy::replace_complete, o.force, true};
    request.reserve = known_size(o, disk);
    uint64_t total = 0;
    target_result result = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        td_limit_sink limit;
        td_limit_begin(&limit, &out, o.limit.max_size);
        td_sink sink = td_limit_as_sink(&limit);
        td_status status = export_disk(o, disk, mtime, &sink, nullptr);
        total = limit.total;
        return status == TD_OK && td_limit_passed(&limit) != 0 ? TD_ERR_TOO_LARGE : status;
    });
    if (result.refused)
        return 1;
    if (result.status == TD_ERR_TOO_LARGE) {
        print_line(output_limit_line(o.source, format_name(o), total, o.limit.max_size));
        return 1;
    }
    if (result.status == TD_OK)
        return 0;
    report_error(result.status == TD_ERR_NOMEM ? o.source : o.target,
                 result.status == TD_ERR_NOMEM ? result.status : TD_ERR_IO);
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
    if (!within_limit(o, disk))
        return 1;

    int64_t mtime = o.as == format::imd ? modification_time(o.source) : 0;
    warnings w{o, disk, {}, o.as == format::imd ? uint8_t{0} : o.fill};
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
            exit_status = write_export(o, disk, mtime);
    }
    return exit_status;
}

} // namespace

int main(int argc, char **argv) {
    reserve_standard_streams();
    // With an output folder: a whole collection.
    if (is_collection_run(argc, argv))
        return collection_main(argc, argv);
    return finish_standard_output(run(argc, argv));
}
