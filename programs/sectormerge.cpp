// sectormerge [OPTIONS] DUMP... TARGET: makes the best copy of a disk from
// several dumps of it (TeleDisk images, ImageDisk files) and writes it in
// any format sectorexport writes, with an account of where each sector
// came from.
#include "cli/command.h"
#include "jobs/export_run.h"
#include "jobs/merge_run.h"
#include "jobs/target_file.h"
#include "teledisk.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

// The help text and the option mask are kept in step by hand: each option described has its bit
// below, save --help and --version, which have none.
const program_info program{
    "sectormerge",
    "DUMP... TARGET",
    "Makes the best copy of one disk from several dumps of it (TeleDisk images, both\n"
    "advanced variants, and ImageDisk files) and writes it as TARGET: a raw image, an\n"
    "ImageDisk, HFE, D88 or Extended DSK file, by TARGET's extension (.img .ima .raw .bin\n"
    ".vfd .flp, .imd, .hfe, .d88 .d77, .dsk). Each sector is taken from a dump that read\n"
    "it well; where good copies disagree, from most of them; where every dump misread\n"
    "it, each byte as most of them read it, marked as a data error. Prints an account.\n"
    "  -f, --format=raw|imd|hfe|d88|edsk  the target's format, whatever its name\n"
    "      --fill=BYTE       raw: the byte of missing sectors, hfe, d88, edsk: of\n"
    "                        unallocated ones (0-255 or 0x00-0xFF, default 0x00)\n"
    "      --strict          fail on any loss of the target format: no target is written\n"
    "      --force-merge     merge dumps that look like dumps of different disks\n"
    "      --report=FILE     every sector's provenance as JSON (- for standard output)\n"
    "      --max-size=BYTES  the largest target, dump and merged disk (K, M, G; default 64M)\n"
    "      --force           replace a target that holds a TeleDisk image\n"
    "  -q, --quiet           no warning lines\n"
    "  -v, --verbose         one warning line per sector instead of one per kind\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n",
    opt_format | opt_fill | opt_strict | opt_quiet | opt_verbose | opt_max_size | opt_force | opt_report |
        opt_force_merge,
    file_formats(),
    ".img, .ima, .imd, .hfe, .d88 or .dsk",
    false,
    false,
    true,
};

// One buffer serves both writes, the target's and then the report's; the first write is finished
// before the second begins, so they never share it at the same moment.
constexpr size_t output_buffer_size = size_t{256} << 10;
uint8_t output_buffer[output_buffer_size];

// Loads every dump; false, its line printed, when one cannot be read.
bool load_dumps(const command_line &line, std::vector<std::unique_ptr<loaded_dump>> &dumps) {
    // Dumps are appended in the order of line.sources, so dump i was read from sources[i]; the
    // merge's lines, which get the paths separately, can be matched by index. The first dump that
    // fails ends the loop and the run.
    for (const char *path : line.sources) {
        td_file file{};
        bool too_large = false;
        td_status read = load_source(path, line.max_size, &file, &too_large);
        if (too_large) {
            report_input_limit(path, line.max_size);
            return false;
        }
        // errno is handed over at once, before another library call can change it.
        if (read != TD_OK) {
            report_source_failure(path, read, errno);
            return false;
        }
        // Asked before load() is given the file, because the choice of error line below depends on
        // it.
        const bool imd = td_file_is_imd(&file) != 0;
        auto dump = std::make_unique<loaded_dump>();
        td_status status = dump->load(file, line.max_size);
        if (status == TD_ERR_TOO_LARGE) {
            print_line(unpack_limit_line(path, line.max_size));
            return false;
        }
        if (status == TD_ERR_INVALID && dump->disk().damaged == 0 && imd) {
            print_line(std::string("error: `") + path + "' is not a valid ImageDisk file");
            return false;
        }
        // Damage alone does not stop the run: TD_ERR_INVALID with `damaged` set passes this test,
        // and the dump joins the merge with what was read of it. Running out of memory ends the
        // run even then, since the cause is not in the dump.
        if (status == TD_ERR_NOMEM || (status != TD_OK && dump->disk().damaged == 0)) {
            report_source_failure(path, status, 0);
            return false;
        }
        if (dump->disk().damaged != 0 && !line.quiet) {
            td_loss damage{};
            td_disk_damage(&dump->disk(), &damage);
            print_line(loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, path, 0, &dump->disk()));
        }
        // Held by pointer, so a growing vector moves pointers only and each loaded_dump stays at
        // its address.
        dumps.push_back(std::move(dump));
    }
    return true;
}

// Whether `path` (the target or the report) is one of the dumps, its line
// printed (the target writer guards the first again as it opens the
// target): nothing replaces a dump, TeleDisk or ImageDisk.
bool names_a_dump(const command_line &line, const char *path) {
    struct stat target {};
    // No --report gives a null path, and a path that stat cannot find names no existing file, so
    // neither can be a dump.
    if (path == nullptr || is_standard_stream(path) || stat(path, &target) != 0)
        return false;
    for (const char *source : line.sources) {
        struct stat dump {};
        // Device and inode are compared, not the names, so a dump reached through a symlink, a
        // hard link or another spelling of its path is still recognised. A source that cannot be
        // examined is passed over here; load_dumps comes to it later.
        if (stat(source, &dump) == 0 && dump.st_dev == target.st_dev && dump.st_ino == target.st_ino) {
            report_refused_target(stderr, target_open::names_source, path, true);
            return true;
        }
    }
    return false;
}

// Writes the JSON report to --report's file (`-': standard output).
bool write_report(const command_line &line, const std::string &report) {
    target_request request{is_standard_stream(line.report) ? nullptr : line.report,
                           line.source,
                           target_policy::replace_complete,
                           line.force,
                           true,
                           stderr};
    request.reports_failures = true;
    target_result result = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        // The whole text goes out in one call; the sink answers non-zero for success, which is
        // turned into a td_status here.
        return out.put(out.ctx, reinterpret_cast<const uint8_t *>(report.data()), report.size(), 1) != 0
                   ? TD_OK
                   : TD_ERR_IO;
    });
    return target_status(result) == 0;
}

// Works from the cheapest refusal to the first write: paths, loading, merge, export check, then
// target, account and report. Every return before write_target leaves an existing target
// untouched.
int merge_main(const command_line &line) {
    if (line.report != nullptr && is_standard_stream(line.report) && is_standard_stream(line.target)) {
        print_line("error: the target and the report cannot both go to standard output");
        return 1;
    }
    // The `||` stops at the first match, so one refusal line is printed even when both paths name
    // dumps.
    if (names_a_dump(line, line.target) || names_a_dump(line, line.report))
        return 1;
    std::vector<std::unique_ptr<loaded_dump>> dumps;
    if (!load_dumps(line, dumps))
        return 1;
    std::vector<const td_disk *> disks;
    // These pointers borrow from `dumps`, which is declared before the merge and so destroyed
    // after it.
    for (const auto &dump : dumps)
        disks.push_back(&dump->disk());

    const td_merge_options options{line.force_merge ? 1 : 0, line.max_size};
    td_merge merge;
    td_status merged = td_merge_dumps(disks.data(), static_cast<uint32_t>(disks.size()), &options, &merge);
    // Frees the merge on every return below, the failures included. It is declared after the call,
    // so td_merge_dumps must leave `merge` fit to be freed whatever it returns; `run`, declared
    // later still, is gone before merge.disk is.
    struct merge_guard {
        td_merge &m;
        ~merge_guard() { td_merge_free(&m); }
    } guard{merge};
    // These two statuses get a line built from the merge itself, so it must still be readable
    // after the failure.
    if (merged == TD_ERR_INVALID || merged == TD_ERR_TOO_LARGE) {
        print_line(merge_failure_line(merge, merged, line.sources, line.max_size));
        return 1;
    }
    if (merged != TD_OK) {
        report_source_failure(line.source, merged, 0);
        return 1;
    }
    // The merge succeeded, yet `refusal` still records why the dumps looked unlike one disk; this
    // warns of what --force-merge overrode.
    if (merge.refusal != TD_MERGE_SAME_DISK && !line.quiet)
        print_line(forced_merge_line(merge, line.sources));

    // The merged disk exported as sectorexport exports an image; its
    // warning lines name the target.
    const export_settings settings{line.format, line.fill, line.strict, false, line.max_size};
    // Only an ImageDisk target takes the source's modification time; the other formats get 0.
    const int64_t mtime = line.format == target_format::imd ? modification_time(line.source) : 0;
    export_run run(merge.disk, line.target, settings, mtime);
    // With --verbose each loss is printed as the check meets it; without it the kinds are summed
    // up afterwards. --quiet wins over --verbose: given both, neither form is printed.
    export_check checked = run.check([&](const td_loss &loss) {
        if (line.verbose && !line.quiet)
            print_line(run.event_line(loss));
    });
    if (checked == export_check::refused) {
        print_line(run.error());
        return 1;
    }
    if (!line.quiet && !line.verbose)
        for (const std::string &warning : run.warning_lines())
            print_line(warning);
    // Unlike a refusal, this failure comes after the warnings, so the losses that caused it are
    // listed before the error. No target has been opened yet.
    if (checked == export_check::failed_after_losses) {
        print_line(run.error());
        return 1;
    }
    target_request request = program_target(line, true);
    request.reserve = run.known_size();
    bool too_large = false;
    target_result result = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        td_status written = run.write(&out);
        // Noted for use after write_target returns: only passing the limit gets its line from
        // `run`.
        too_large = written == TD_ERR_TOO_LARGE;
        return written;
    });
    if (too_large)
        print_line(run.error());
    if (target_status(result) != 0)
        return 1;

    // The account goes to standard output, or beside a target written there.
    std::FILE *account_out = is_standard_stream(line.target) ? stderr : stdout;
    for (const std::string &account : merge_account_lines(merge, line.sources, line.target))
        std::fprintf(account_out, "%s\n", account.c_str());
    // Comes last, so a report that fails makes the exit status 1 but leaves the finished target in
    // place.
    if (line.report != nullptr && !write_report(line, merge_report(merge, line.sources, line.target)))
        return 1;
    return 0;
}

} // namespace

// The standard streams are reserved before a file is opened. A negative status from the command
// line means carry on with the merge; any other is already the exit status. finish_standard_output
// comes last, when everything has been printed.
int main(int argc, char **argv) {
    reserve_standard_streams();
    command_line line;
    int status = read_command_line(program, argc, argv, &line);
    return finish_standard_output(status < 0 ? merge_main(line) : status);
}
