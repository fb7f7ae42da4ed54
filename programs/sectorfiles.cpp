// sectorfiles [OPTIONS] IMAGE.td0 [NAME...]: what is on a disk. Names the
// file system of a TeleDisk image (FAT12/16, CP/M 2.2 and 3, HP LIF) and
// lists its files, each with the byte ranges that bad sectors held; with
// -x DIR writes the files (all of them, or those named) into DIR. The file
// systems are the library's (td_fs_open); this program reads the command
// line, loads the disk, prints and writes.
#include "cli/command.h"
#include "jobs/export_run.h"
#include "jobs/file_list.h"
#include "teledisk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

namespace {

// The option mask that follows the help text holds the options this program takes; -h and -V stand
// in the help alone. A new option needs its line in the text, its bit in the mask and its use in
// the code below.
const program_info program{
    "sectorfiles",
    "IMAGE.td0 [NAME...]",
    "Names the file system of a TeleDisk image (FAT12/16, CP/M 2.2 or 3, HP LIF) and lists\n"
    "its files, each with the bytes that bad sectors held; with -x writes them into a\n"
    "folder (all, or the NAMEs given). IMAGE `-' is standard input. Exit status: 0 every\n"
    "file intact (or no file system found), 1 a damaged or broken file, a file left out or\n"
    "not written, a damaged or unreadable image, 2 a usage error.\n"
    "\n"
    "  -x, --extract=DIR     write the files into DIR (CP/M: one folder per user area)\n"
    "      --json            one JSON object per line: the file system, then each file\n"
    "  -d, --deleted         list (and extract) deleted files too\n"
    "  -t, --type=KIND       read the disk as fat, cpm or lif, without identifying it\n"
    "      --cpm=SET         CP/M with these parameters: a cpmtools diskdef name, or\n"
    "                        block=2K,dir=128,reserved=2[,skew=N,sides=outout,...]\n"
    "      --diskdefs=FILE   cpmtools definitions to try (default /etc/cpmtools/diskdefs)\n"
    "      --strict          leave damaged and broken files out of the extraction\n"
    "      --force           replace files that are already in DIR\n"
    "      --max-size=BYTES  the largest unpacked image and standard input (K, M, G; default 64M)\n"
    "  -h, --help            print this help and exit\n"
    "  -V, --version         print the version and exit\n",
    opt_extract | opt_json | opt_deleted | opt_type | opt_cpm | opt_diskdefs | opt_strict | opt_force |
        opt_max_size,
    {},
    nullptr,
    false,
    true,
};

// Also passed to run_tool by main. It has the same value as the status for damaged files, so a
// caller cannot tell the two apart by the exit status.
constexpr int trouble = 1;
// Tried when --diskdefs is not given; fs_options passes over it in silence when it cannot be read.
constexpr const char *installed_diskdefs = "/etc/cpmtools/diskdefs";

// One static buffer serves every extracted file, which works because extract_one finishes one
// write_target before the next begins.
constexpr size_t output_buffer_size = size_t{1} << 16;
uint8_t output_buffer[output_buffer_size];

// The file system of a loaded disk, released when the guard goes.
class opened_fs {
  public:
    // fs_ starts value-initialized, so the destructor has a defined object to hand to td_fs_free
    // even when open was never called.
    opened_fs() = default;
    ~opened_fs() { td_fs_free(&fs_); }
    // Two copies would hand the same contents to td_fs_free twice.
    opened_fs(const opened_fs &) = delete;
    opened_fs &operator=(const opened_fs &) = delete;
    // Use one guard per open: nothing here releases an earlier result before fs_ is filled again.
    td_status open(const td_disk &disk, const td_fs_options &options) {
        return td_fs_open(&disk, &options, &fs_);
    }
    // The reference holds only as long as the guard lives; extract and list both work on it inside
    // run_files.
    const td_fs &fs() const { return fs_; }

  private:
    td_fs fs_{};
};

// Reads the whole file in binary, so no byte is translated. An empty file counts as read: the
// failed insertion marks `all`, not `in`, and the result is true with an empty text.
bool read_text_file(const char *path, std::string *text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

// What the command line asks td_fs_open for; false after the error line.
bool fs_options(const command_line &line, std::string &diskdefs, td_cpm_params &params, td_fs_options &o) {
    // The options keep pointers, not copies: into `diskdefs`, to `params` and to the command
    // line's own strings. The caller must keep all of them alive and unchanged while the options
    // are in use.
    o = td_fs_options{};
    o.deleted = line.deleted ? 1 : 0;
    // The case of the word does not matter. Whatever is neither fat nor cpm becomes LIF, as the
    // word is not checked here.
    if (line.type != nullptr)
        o.kind = strcasecmp(line.type, "fat") == 0   ? TD_FS_FAT12
                 : strcasecmp(line.type, "cpm") == 0 ? TD_FS_CPM
                                                     : TD_FS_LIF;
    // A file the user named must be readable, or the run ends with an error. The installed one is
    // optional: without it o.diskdefs stays null and the run goes on.
    const char *defs_path = line.diskdefs != nullptr ? line.diskdefs : installed_diskdefs;
    if (read_text_file(defs_path, &diskdefs)) {
        o.diskdefs = diskdefs.c_str();
    } else if (line.diskdefs != nullptr) {
        std::fprintf(stderr, "error: couldn't open file `%s': %s\n", line.diskdefs, std::strerror(errno));
        return false;
    }
    if (line.cpm != nullptr) {
        // --type=cpm together with --cpm is fine, and --cpm alone implies CP/M; only another type
        // contradicts it.
        if (o.kind != TD_FS_UNKNOWN && o.kind != TD_FS_CPM) {
            std::fprintf(stderr, "error: --cpm is for CP/M disks, not --type=%s\n", line.type);
            return false;
        }
        o.kind = TD_FS_CPM;
        // An equals sign tells the two forms of --cpm apart: `block=2K,dir=128' is parsed into
        // params, while a word without one is taken as a diskdef name and looked up later by
        // td_fs_open.
        if (std::strchr(line.cpm, '=') != nullptr) {
            if (td_cpm_params_parse(line.cpm, &params) != TD_OK) {
                std::fprintf(stderr,
                             "error: --cpm takes NAME=VALUE,... of sector, sectors, tracks, reserved, block, "
                             "dir, dirblocks, skew, sides, bits, version (block and dir needed), not `%s'\n",
                             line.cpm);
                return false;
            }
            o.cpm = &params;
        } else {
            o.diskdef = line.cpm;
        }
    }
    return true;
}

// Warnings go to standard error, so the listing or the JSON lines on standard output stay unmixed.
void print_warnings(const td_fs &fs, const char *source) {
    for (uint32_t i = 0; i < fs.problem_count; ++i)
        std::fprintf(stderr, "warning: %s: %s\n", source, fs.problems[i]);
    if (fs.problems_dropped > 0)
        std::fprintf(stderr, "warning: %s: %u more problems not shown\n", source, fs.problems_dropped);
}

// Either flag is enough: bytes held by bad sectors, or a broken chain.
bool is_damaged(const td_fs_file &f) {
    return (f.flags & (TD_FS_FILE_DAMAGED | TD_FS_FILE_BROKEN)) != 0;
}

int list(const td_fs &fs, const command_line &line) {
    int status = 0;
    if (line.json) {
        std::fputs(file_system_json(fs, line.source).c_str(), stdout);
        for (uint32_t i = 0; i < fs.file_count; ++i)
            std::fputs(file_json(fs, i).c_str(), stdout);
    } else {
        std::printf("%s\n%s", file_system_text(fs).c_str(), candidate_lines(fs).c_str());
        for (uint32_t i = 0; i < fs.file_count; ++i)
            std::printf("%s\n", file_line(fs, i).c_str());
        std::fputs(area_lines(fs).c_str(), stdout);
    }
    // A deleted file is listed with its damage but does not raise the exit status.
    for (uint32_t i = 0; i < fs.file_count; ++i)
        if (is_damaged(fs.files[i]) && (fs.files[i].flags & TD_FS_FILE_DELETED) == 0)
            status = 1;
    return status;
}

// ----- Extraction -----

// One name of a path made safe for the local file system: no separator,
// no control character, not "." or "..", at most 255 bytes.
std::string safe_component(const std::string &name) {
    std::string out;
    for (char c : name) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character; the cast keeps bytes from 0x80 up as they are.
        const auto u = static_cast<unsigned char>(c);
        out += u < 0x20 || u == 0x7F || c == '/' || c == '\\' ? '_' : c;
    }
    // One underscore more than the length keeps the three cases apart: an empty name gives `_',
    // "." gives `__' and ".." gives `___'.
    if (out.empty() || out == "." || out == "..")
        out = std::string(out.size() + 1, '_');
    if (out.size() > 255) {
        // out[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
        // back, so no character is split: with a two-byte character at 254 and 255, cut goes from
        // 255 to 254 and the name keeps 254 bytes.
        size_t cut = 255;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

// The path of file `f` below the folder, as names: FAT its path, CP/M its
// user area then its name, LIF its name.
std::vector<std::string> path_parts(const td_fs &fs, const td_fs_file &f) {
    std::vector<std::string> parts;
    if (fs.kind == TD_FS_CPM) {
        // Deleted files of all user areas share one folder, so equal names from two areas meet
        // there; extract_one then refuses the second.
        parts.push_back((f.flags & TD_FS_FILE_DELETED) != 0 ? "deleted" : std::to_string(f.user));
        parts.emplace_back(f.name);
        return parts;
    }
    if (fs.kind == TD_FS_FAT12 || fs.kind == TD_FS_FAT16) {
        std::string name = f.name;
        size_t from = 0;
        // `SUB/FILE.TXT' gives slash 3 and the part `SUB', then from 4 finds no slash and takes
        // the rest, `FILE.TXT'. A name without a slash gives one part.
        for (;;) {
            const size_t slash = name.find('/', from);
            parts.push_back(name.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
            if (slash == std::string::npos)
                break;
            from = slash + 1;
        }
        return parts;
    }
    // A slash in such a name is no separator: the name stays one part, and safe_component turns
    // the slash into an underscore.
    parts.emplace_back(f.name);
    return parts;
}

// Whether `path` is a folder of its own (not a symbolic link); makes it
// when it does not exist.
bool folder(const std::string &path, const char *shown) {
    // lstat looks at the entry itself, so a symbolic link to a folder is refused instead of
    // followed.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        std::fprintf(stderr, "error: `%s' is not a folder; nothing written into it\n", shown);
        return false;
    }
    // Only a missing entry leads to mkdir. errno then comes from whichever call failed, lstat or
    // mkdir, and the message shows it. Only the last level is made; the folders above must exist.
    if (errno != ENOENT || mkdir(path.c_str(), 0777) != 0) {
        std::fprintf(stderr, "error: couldn't make folder `%s': %s\n", shown, std::strerror(errno));
        return false;
    }
    return true;
}

void set_time(const std::string &path, const td_fs_date &d) {
    // Year 0 stands for no date; the file then keeps the time of its writing.
    if (d.year == 0)
        return;
    std::tm t{};
    // tm counts years from 1900 and months from 0: March 1987 becomes 87 and 2. The date is taken
    // as local time, and -1 in tm_isdst leaves the question of daylight saving to mktime.
    t.tm_year = d.year - 1900;
    t.tm_mon = d.month - 1;
    t.tm_mday = d.day;
    t.tm_hour = d.hour;
    t.tm_min = d.minute;
    t.tm_sec = d.second;
    t.tm_isdst = -1;
    const std::time_t when = std::mktime(&t);
    if (when == static_cast<std::time_t>(-1))
        return;
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // Sets access and modification time alike. The result is not tested: a time that cannot be set
    // changes neither the file's contents nor the exit status.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The state shared by all extract_one calls of a run. `written' holds the local paths already
// claimed; `status' goes from 0 to 1 at the first trouble and is never set back.
struct extraction {
    const td_fs &fs;
    const command_line &line;
    std::set<std::string> written;
    int status = 0;
};

// Writes file `index` into the folder; false when it was not written.
bool extract_one(extraction &x, uint32_t index) {
    const td_fs &fs = x.fs;
    const td_fs_file &f = fs.files[index];
    const char *source = x.line.source;
    const std::vector<std::string> parts = path_parts(fs, f);
    std::string path = x.line.extract_dir, shown_path = path;
    // Every part but the last is a folder, tested or made on the way down, so each level exists
    // before the next is used. A changed name is only warned about and leaves the status alone.
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string safe = safe_component(parts[i]);
        if (safe != parts[i])
            std::fprintf(stderr, "warning: %s: %s: the name `%s' is written as `%s'\n", source, f.name,
                         parts[i].c_str(), safe.c_str());
        path += "/" + safe;
        if (i + 1 < parts.size() && !folder(path, path.c_str())) {
            x.status = 1;
            return false;
        }
    }
    // A directory entry ends here, without a line on standard output; this is how an empty
    // directory of the disk gets its folder.
    if ((f.flags & TD_FS_FILE_DIRECTORY) != 0) {
        if (!folder(path, path.c_str())) {
            x.status = 1;
            return false;
        }
        return true;
    }
    // Different disk names can become one local path, as `A?B' would with two different control
    // characters in the middle. The second is refused even with --force, which is meant for files
    // from before this run. The path is claimed before the tests below, so it stays claimed if
    // they leave the file out.
    if (!x.written.insert(path).second) {
        std::fprintf(stderr, "error: %s: %s: `%s' was written for another file; not replaced\n", source,
                     f.name, path.c_str());
        x.status = 1;
        return false;
    }
    // Decided before the target is looked at, so a file already there stays untouched even with
    // --force.
    if (is_damaged(f) && x.line.strict) {
        std::fprintf(stderr, "warning: %s: %s: left out (--strict): %s\n", source, f.name,
                     f.damage_count > 0 ? damage_ranges(fs, index).c_str() : "its chain is broken");
        x.status = 1;
        return false;
    }
    struct stat st;
    // lstat also sees a link that points nowhere. A link is refused whether or not --force is
    // given; a missing entry simply goes on to the writing.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            std::fprintf(stderr, "error: `%s' is a symbolic link; not followed\n", path.c_str());
            x.status = 1;
            return false;
        }
        if (!x.line.force) {
            std::fprintf(stderr, "error: `%s' exists; not replaced (--force replaces it)\n", path.c_str());
            x.status = 1;
            return false;
        }
    }
    target_request request{path.c_str(), x.line.source, target_policy::replace_complete,
                           x.line.force, true,          stderr};
    request.reports_failures = true;
    const target_result result =
        write_target(request, output_buffer, output_buffer_size,
                     [&](const td_sink &out) { return td_fs_read(&fs, index, &out); });
    if (target_status(result) != 0) {
        x.status = 1;
        return false;
    }
    // Comes after write_target has finished, since writing would set a new modification time.
    set_time(path, f.date);
    // From here on the file is written and the result is true, but damage still makes the exit
    // status 1. A file can be both damaged and broken and then gets both warnings.
    if (f.damage_count > 0) {
        std::fprintf(stderr,
                     "warning: %s: %s: written with the bytes of bad sectors (not the disk's data): %s\n",
                     source, f.name, damage_ranges(fs, index).c_str());
        x.status = 1;
    }
    if ((f.flags & TD_FS_FILE_BROKEN) != 0) {
        std::fprintf(stderr, "warning: %s: %s: only %llu of its %llu bytes could be read and were written\n",
                     source, f.name, static_cast<unsigned long long>(f.readable),
                     static_cast<unsigned long long>(f.size));
        x.status = 1;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// Whether file `f` is the one `name` names: its name or short name (FAT:
// in any case), or for CP/M "USER:NAME".
bool names_file(const td_fs &fs, const td_fs_file &f, const char *name) {
    // True for CP/M as well, despite the name; only the other file systems, such as LIF, compare
    // names exactly.
    const bool fat = fs.kind == TD_FS_FAT12 || fs.kind == TD_FS_FAT16 || fs.kind == TD_FS_CPM;
    auto same = [fat](const char *a, const char *b) {
        return fat ? strcasecmp(a, b) == 0 : std::strcmp(a, b) == 0;
    };
    if (same(f.name, name) || same(f.short_name, name))
        return true;
    if (fs.kind == TD_FS_CPM) {
        // `3:GAME.COM' picks the file of user 3 alone, where the plain `GAME.COM' above matches in
        // every user area.
        const std::string with_user = std::to_string(f.user) + ":" + f.name;
        return same(with_user.c_str(), name);
    }
    return false;
}

int extract(const td_fs &fs, const command_line &line) {
    std::printf("%s\n", file_system_text(fs).c_str());
    // Must come before the first extract_one, which makes only the folders below this one.
    if (!folder(line.extract_dir, line.extract_dir))
        return trouble;
    extraction x{fs, line, {}, 0};
    if (line.names.empty()) {
        for (uint32_t i = 0; i < fs.file_count; ++i)
            extract_one(x, i);
        return x.status;
    }
    for (const char *name : line.names) {
        bool found = false;
        // The search does not stop at the first match, since a CP/M name can stand in several user
        // areas. `found' is set before the extraction, so a file that matched but was not written
        // does not also get the line below.
        for (uint32_t i = 0; i < fs.file_count; ++i)
            if (names_file(fs, fs.files[i], name)) {
                found = true;
                extract_one(x, i);
            }
        if (!found) {
            std::fprintf(stderr, "error: %s: no file `%s' on the disk\n", line.source, name);
            x.status = 1;
        }
    }
    return x.status;
}

// Each stage needs the one before it: the loaded disk, the options, the opened file system, then
// listing or extraction. Failures of these stages return at once, while damage to the disk is
// reported and the run goes on.
int run_files(loaded_image &image, const command_line &line) {
    loaded_disk disk;
    if (!load_disk(image, line, disk))
        return trouble;
    td_loss damage{};
    if (td_disk_damage(&disk.disk(), &damage) != 0)
        std::fprintf(stderr, "%s\n",
                     loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, line.source, 0, &disk.disk()).c_str());
    // Declared before `opened', like the disk, and so destroyed after it: what the options point
    // to outlives the file system opened with them.
    std::string diskdefs;
    td_cpm_params params{};
    td_fs_options options{};
    if (!fs_options(line, diskdefs, params, options))
        return trouble;
    opened_fs opened;
    const td_status status = opened.open(disk.disk(), options);
    // Separates two causes with one status. If a diskdef name was given and the definitions are
    // absent or do not contain it, the name is the trouble; otherwise the parameters are. This is
    // a plain text search for the name, not a parse of the definitions.
    if (status == TD_ERR_INVALID) {
        if (options.diskdef != nullptr && options.cpm == nullptr &&
            (options.diskdefs == nullptr || std::strstr(options.diskdefs, options.diskdef) == nullptr))
            std::fprintf(stderr, "error: no diskdef `%s' in `%s'\n", options.diskdef,
                         line.diskdefs != nullptr ? line.diskdefs : installed_diskdefs);
        else
            std::fprintf(stderr, "error: `%s': the CP/M parameters do not fit the disk\n", line.source);
        return trouble;
    }
    if (status != TD_OK) {
        report_source_failure(line.source, status, 0);
        return trouble;
    }
    const td_fs &fs = opened.fs();
    print_warnings(fs, line.source);
    // An unknown file system is an answer, not a failure: the status is 0 unless the disk is
    // damaged. It returns before extract, so no folder is made for -x.
    if (fs.kind == TD_FS_UNKNOWN) {
        if (line.json)
            std::fputs(file_system_json(fs, line.source).c_str(), stdout);
        else
            std::printf("%s\n", file_system_text(fs).c_str());
        return disk.disk().damaged != 0 ? 1 : 0;
    }
    int result = line.extract_dir != nullptr ? extract(fs, line) : list(fs, line);
    // Damage to the disk raises a 0 to 1 even when every file came out intact, as the damage may
    // lie outside the files.
    if (disk.disk().damaged != 0 && result == 0)
        result = 1;
    return result;
}

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the image, load its disk, read its file
    // system, then list or extract.
    return run_tool(program, trouble, argc, argv, run_files);
}
