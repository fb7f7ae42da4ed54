// The web page's session: the programs' own walks and the library, run on
// bytes in memory, with what the programs print captured as text.
#include "shim.h"

#include "disk/calendar.h"
#include "jobs/content_hash.h"
#include "jobs/file_list.h"
#include "jobs/image_export.h"
#include "jobs/lint.h"
#include "jobs/merge_run.h"
#include "jobs/report_error.h"
#include "jobs/same_disk.h"
#include "jobs/size_limit.h"
#include "jobs/verify.h"
#include "teledisk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace {

// A page shows at most this many lines of one list; the report gives the
// full count, so a file of garbage that makes millions of lines cannot
// stall the page.
constexpr size_t max_lines_shown = 1000;

using json = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at `bytes[at]`, 0 when
// there is none (overlong forms, surrogates and codes past U+10FFFF
// included).
size_t utf8_sequence_length(std::string_view bytes, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned lead = byte(at);
    size_t length;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (bytes.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

// Bytes as UTF-8 text for the page: UTF-8 sequences as they stand, every
// other byte of 0x80 and up as the Latin-1 character of that code, so that
// any text an image holds shows, and the JSON of it is always valid.
json text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        size_t length = c < 0x80 ? 1 : utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Lines printed to a stream, collected in memory.
class text_capture {
  public:
    text_capture() : stream_(open_memstream(&buffer_, &length_)) {}
    text_capture(const text_capture &) = delete;
    text_capture &operator=(const text_capture &) = delete;
    ~text_capture() {
        if (stream_ != nullptr)
            std::fclose(stream_);
        std::free(buffer_);
    }

    // Null when the capture could not be set up (out of memory).
    std::FILE *stream() const { return stream_; }

    // Everything printed so far.
    std::string_view text() {
        if (stream_ == nullptr || std::fflush(stream_) != 0 || buffer_ == nullptr)
            return {};
        return {buffer_, length_};
    }

  private:
    char *buffer_ = nullptr;
    size_t length_ = 0;
    std::FILE *stream_;
};

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos)
            end = text.size();
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == text.size() ? end : end + 1);
    }
    return lines;
}

// The lines a walk prints: the first `max_lines_shown` kept, all counted,
// so that however many lines a file makes, they take little memory.
class line_capture {
  public:
    line_capture() {
        cookie_io_functions_t io{};
        io.write = &line_capture::write_thunk;
        stream_ = fopencookie(this, "w", io);
    }
    line_capture(const line_capture &) = delete;
    line_capture &operator=(const line_capture &) = delete;
    ~line_capture() {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }

    // Null when the capture could not be set up (out of memory).
    std::FILE *stream() const { return stream_; }

    // Ends the capture: a last line without a line feed counts as well.
    void finish() {
        if (stream_ != nullptr)
            std::fflush(stream_);
        if (partial_)
            end_line();
    }

    std::vector<std::string> &lines() { return lines_; }
    size_t total() const { return total_; }

  private:
    static ssize_t write_thunk(void *cookie, const char *bytes, size_t size) {
        auto *self = static_cast<line_capture *>(cookie);
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] == '\n') {
                self->end_line();
                continue;
            }
            self->partial_ = true;
            if (self->lines_.size() < max_lines_shown)
                self->current_ += bytes[i];
        }
        return static_cast<ssize_t>(size);
    }

    void end_line() {
        if (lines_.size() < max_lines_shown)
            lines_.push_back(std::move(current_));
        current_.clear();
        partial_ = false;
        ++total_;
    }

    std::FILE *stream_;
    std::vector<std::string> lines_;
    std::string current_;
    bool partial_ = false;
    size_t total_ = 0;
};

// The most bytes the page makes of one export, of the picture and of an
// unpacked image: the programs' limit by default. Far above any floppy
// disk, it keeps a file of garbage whose geometry comes out huge from
// filling the browser's memory.
constexpr size_t max_export_size = TD_DEFAULT_MAX_SIZE;

// A td_sink into one heap block that grows up to a limit. Running out of
// memory or past the limit is the sink falling short, so no exception
// crosses the library and nothing aborts.
class byte_buffer {
  public:
    explicit byte_buffer(size_t limit) : limit_(limit) {}
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    ~byte_buffer() { std::free(data_); }

    td_sink as_sink() { return td_sink{&byte_buffer::put_thunk, this}; }
    bool out_of_memory() const { return out_of_memory_; }
    bool past_limit() const { return past_limit_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

    // Room for `capacity` bytes in one block; false when memory runs out.
    bool reserve(size_t capacity) {
        if (capacity <= capacity_)
            return true;
        auto *grown = static_cast<uint8_t *>(std::realloc(data_, capacity));
        if (grown == nullptr) {
            out_of_memory_ = true;
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    void clear() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

  private:
    static int put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<byte_buffer *>(ctx);
        size_t room = self->limit_ - self->size_;
        if (count > room / len) {
            self->past_limit_ = true;
            return 0;
        }
        size_t needed = self->size_ + len * count;
        if (needed > self->capacity_ &&
            !self->reserve(std::max(needed, std::min(self->limit_, self->capacity_ * 2))))
            return 0;
        for (size_t i = 0; i < count; ++i, self->size_ += len)
            std::memcpy(self->data_ + self->size_, unit, len);
        return 1;
    }

    size_t limit_;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool out_of_memory_ = false;
    bool past_limit_ = false;
};

// The error line the programs print for `status` on file `name`, without
// its line feed; empty for TD_OK.
std::string error_line(const std::string &name, td_status status) {
    if (status == TD_OK)
        return {};
    text_capture out;
    if (out.stream() == nullptr)
        return "error: " + std::string(td_error_string(TD_ERR_NOMEM));
    report_error_to(out.stream(), out.stream(), name.c_str(), status);
    std::string line(out.text());
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// The output of one program's walk: its lines and how it ended.
struct walk_report {
    std::vector<std::string> lines; // the first max_lines_shown
    size_t total = 0;
    td_status status = TD_OK;
    std::string error; // the error line the program prints after its lines
};

// One export as sectorexport makes it: the file's bytes, the warning lines
// it prints, and its error line when it writes nothing.
struct export_report {
    bool made = false;
    byte_buffer bytes{max_export_size};
    std::vector<std::string> warnings;
    std::string error;
};

} // namespace

struct tdw_session {
    std::string name;
    td_file input{};  // the file as given
    td_file normal{}; // the normal image: the input, or what td_unpack made of it
    td_status unpack_status = TD_OK;
    std::string form; // "normal", "advanced-lzw", "advanced-lzss-huffman", "none"

    std::vector<std::string> header_lines;
    bool has_comment = false;
    std::string comment_date;
    std::string comment_text;

    walk_report lint;
    walk_report verify;
    verify_result verify_counts;

    td_disk disk{};
    td_status disk_status = TD_OK;
    bool has_geometry = false;
    td_geometry geometry{};
    uint32_t state_counts[TD_SECTOR_STATES] = {};
    std::string damage; // the damage warning line of a damaged disk
    std::string note;   // the note on the bytes behind the end-of-image header

    export_report exports[2]; // raw, IMD
    export_report hfe;
    export_report d88;
    export_report edsk;
    std::string calendar_date; // the comment's date as a calendar date; empty when it names none
    int drive_type = -1;       // the image header's drive type code; -1 without a header
    byte_buffer svg{max_export_size};
    std::string svg_error; // sectormap's limit line when the picture is not made

    // What is on the disk: its file system (open while the session is) and
    // the bytes of the file tdw_read_file read last.
    td_fs fs{};
    bool has_fs = false;
    byte_buffer file{max_export_size};

    std::string error; // the line for the image as a whole; empty when it reads
    std::string report;
    std::string report_line; // sectorexport's report of the image, with its line feed

    double modified = 0; // as tdw_read was given it
    // Kept for merging (tdw_keep): the disk's content hash and print.
    bool kept = false;
    content_hash hash{};
    disk_print print;
};

namespace {

std::string_view stored_form(const td_file &file) {
    switch (td_file_form(&file)) {
    case TD_FORM_NORMAL: return "normal";
    case TD_FORM_LZW: return "advanced-lzw";
    case TD_FORM_LZSS_HUFFMAN: return "advanced-lzss-huffman";
    case TD_FORM_NONE: break;
    }
    return "none";
}

// The image header and the comment, as sectorlist prints them.
void read_headers(tdw_session &s) {
    td_img_hdr img;
    uint32_t next;
    if (td_parse_img_hdr(&s.normal, 0, &img, &next) != TD_OK)
        return;
    {
        text_capture out;
        if (out.stream() == nullptr)
            return;
        td_print_img_hdr(out.stream(), &img);
        s.header_lines = split_lines(out.text());
    }
    td_comment_hdr comment;
    if (img.has_comment == 0 || td_parse_comment_hdr(&s.normal, next, &comment, &next) != TD_OK)
        return;
    // As sectorlist prints it: each NUL ends a line; the last line's end
    // is not shown.
    char date[32];
    std::snprintf(date, sizeof date, "%u-%u-%u %u:%u:%u", 1900u + comment.year, unsigned{comment.month},
                  unsigned{comment.day}, unsigned{comment.hour}, unsigned{comment.minute},
                  unsigned{comment.second});
    std::string text(reinterpret_cast<const char *>(comment.text), comment.len);
    std::replace(text.begin(), text.end(), '\0', '\n');
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    s.has_comment = true;
    s.comment_date = date;
    s.comment_text = std::move(text);
}

template <typename Walk> void run_walk(tdw_session &s, walk_report &report, Walk walk) {
    line_capture out;
    if (out.stream() == nullptr) {
        report.status = TD_ERR_NOMEM;
    } else {
        report.status = walk(out.stream());
        out.finish();
        report.lines = std::move(out.lines());
        report.total = out.total();
    }
    report.error = error_line(s.name, report.status);
}

json lines_of(const std::vector<std::string> &lines, size_t total) {
    json shown = json::array();
    for (size_t i = 0; i < lines.size() && i < max_lines_shown; ++i)
        shown.push_back(text(lines[i]));
    return json{{"lines", std::move(shown)}, {"total", total}};
}

json walk_of(const walk_report &report) {
    json walk = lines_of(report.lines, report.total);
    walk["status"] = static_cast<unsigned>(report.status);
    walk["error"] = text(report.error);
    return walk;
}

void read_disk(tdw_session &s) {
    // The disk borrows the input, which the session keeps.
    s.disk_status = td_disk_load_limited(&s.input, static_cast<uint32_t>(max_export_size), &s.disk);
    if (s.disk_status == TD_ERR_NOMEM || s.disk_status == TD_ERR_TOO_LARGE)
        return;
    s.has_geometry = td_disk_geometry(&s.disk, &s.geometry) == TD_OK;
    td_disk_state_counts(&s.disk, s.state_counts);
    td_loss damage;
    if (td_disk_damage(&s.disk, &damage))
        s.damage = loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, s.name.c_str(), 0, &s.disk);
    else if (s.disk.corrupt_sectors > 0)
        s.damage = corruption_text(s.disk);
    s.note = trailing_line(s.disk.trailing_bytes, s.disk.trailing_padding != 0, s.name.c_str());
}

void draw_disk(tdw_session &s) {
    td_map_options options{};
    options.name = s.name.c_str();
    td_sink out = s.svg.as_sink();
    td_limit_sink limit;
    td_limit_begin(&limit, &out, max_export_size);
    td_sink limited = td_limit_as_sink(&limit);
    if (td_disk_svg(&s.disk, &options, &limited) == TD_OK && td_limit_passed(&limit) == 0)
        return;
    if (td_limit_passed(&limit) != 0)
        s.svg_error = output_limit_line(s.name.c_str(), "an SVG picture", limit.total, max_export_size);
    s.svg.clear();
}

// An export in `format` (raw, IMD, HFE, D88, EDSK), as sectorexport makes it with its
// defaults (fill byte 0x00) and --salvage, which a whole disk does not
// notice: first the losses, which give the warning lines, then the file,
// into memory. The raw export also gives the report line, as
// `sectorexport --salvage --report=FILE -o . NAME` writes it.
void export_to(tdw_session &s, export_report &e, target_format format, double modified) {
    const export_settings settings{format, 0, false, true, max_export_size};
    const bool raw = format == target_format::raw;
    image_export run(settings, s.input, s.name,
                     raw ? collection_target(".", s.name, target_format::raw) : std::string(),
                     static_cast<int64_t>(modified), raw);
    td_status wrote = TD_OK;
    // Only a disk (whole or damaged) is exported; the report tells of any file.
    const bool disk = s.disk_status == TD_OK || s.disk.damaged != 0;
    if (run.load(s.disk, s.disk_status) && run.check()) {
        run.write([&](uint64_t reserve, const produce_target &produce) {
            // The size of a raw image, an HFE, D88 or EDSK file is known beforehand.
            if (!e.bytes.reserve(static_cast<size_t>(reserve))) {
                wrote = TD_ERR_NOMEM;
            } else {
                wrote = produce(e.bytes.as_sink());
                if (wrote != TD_OK && e.bytes.out_of_memory())
                    wrote = TD_ERR_NOMEM;
            }
            return target_written{wrote, false, {}, 0};
        });
    }
    const image_outcome &o = run.outcome();
    if (raw) {
        s.report_line = image_report_line(o);
        if (!s.report_line.empty())
            s.report_line += '\n';
    }
    if (!disk)
        return;
    e.made = o.exported;
    e.warnings = o.warnings;
    if (!e.made) {
        e.bytes.clear();
        e.error = !o.error.empty() ? o.error : error_line(s.name, wrote != TD_OK ? wrote : TD_ERR_NOMEM);
    }
}

// The comment's date as a calendar date, and the drive type's code, which
// the page shows in words.
void read_calendar(tdw_session &s) {
    td_img_hdr img;
    uint32_t next;
    if (td_parse_img_hdr(&s.normal, 0, &img, &next) != TD_OK)
        return;
    s.drive_type = img.drv_type;
    td_comment_hdr comment;
    civil_time when{};
    if (img.has_comment == 0 || td_parse_comment_hdr(&s.normal, next, &comment, &next) != TD_OK ||
        !comment_calendar(comment, when))
        return;
    char text[32];
    calendar_text(when, text, sizeof text);
    s.calendar_date = text;
}

std::vector<std::string> lines_split(const std::string &lines) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl; (nl = lines.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(lines.substr(from, nl - from));
    return out;
}

json disk_of(const tdw_session &s, const td_disk &disk) {
    json geometry = nullptr;
    if (s.has_geometry)
        geometry = {{"cylinders", s.geometry.cylinders},
                    {"heads", s.geometry.heads},
                    {"sectors", s.geometry.sectors},
                    {"first_sector", s.geometry.first_sector},
                    {"sector_size", s.geometry.sector_size}};
    json states = json::array();
    for (unsigned state = 0; state < TD_SECTOR_STATES; ++state)
        states.push_back({{"name", td_sector_state_str(static_cast<td_sector_state>(state))},
                          {"count", s.state_counts[state]}});
    // Damaged: reading stopped (`stopped`), or sectors are corrupt in the
    // image file, every record read.
    return {{"tracks", disk.track_count},      {"sectors", disk.sector_count},
            {"damaged", image_damaged(disk)},  {"stopped", disk.damaged != 0},
            {"corrupt", disk.corrupt_sectors}, {"damage", text(s.damage)},
            {"trailing", disk.trailing_bytes}, {"note", text(s.note)},
            {"geometry", std::move(geometry)}, {"states", std::move(states)}};
}

json export_of(const export_report &e) {
    return {{"made", e.made},
            {"size", e.bytes.size()},
            {"warnings", lines_of(e.warnings, e.warnings.size())},
            {"error", text(e.error)}};
}

// The file system and its files, as sectorfiles lists them.
json files_of(const tdw_session &s) {
    if (!s.has_fs)
        return nullptr;
    json list = json::array();
    for (uint32_t i = 0; i < s.fs.file_count; ++i) {
        const td_fs_file &f = s.fs.files[i];
        std::string date = date_text(f.date);
        list.push_back({{"name", text(f.name)},
                        {"size", f.size},
                        {"readable", f.readable},
                        {"date", date == "-" ? json(nullptr) : json(date)},
                        {"directory", (f.flags & TD_FS_FILE_DIRECTORY) != 0},
                        {"deleted", (f.flags & TD_FS_FILE_DELETED) != 0},
                        {"broken", (f.flags & TD_FS_FILE_BROKEN) != 0},
                        {"damaged", text(damage_ranges(s.fs, i))}});
    }
    json areas = json::array();
    for (const std::string &line : lines_split(area_lines(s.fs)))
        areas.push_back(text(line));
    json problems = json::array();
    for (uint32_t i = 0; i < s.fs.problem_count; ++i)
        problems.push_back(text(s.fs.problems[i]));
    return {{"filesystem", td_fs_kind_str(s.fs.kind)},
            {"text", text(file_system_text(s.fs))},
            {"list", std::move(list)},
            {"areas", std::move(areas)},
            {"problems", std::move(problems)}};
}

void make_report(tdw_session &s) {
    json r;
    r["name"] = text(s.name);
    r["size"] = s.input.size;
    r["form"] = s.form;
    r["error"] = text(s.error);
    json header = json::array();
    for (const std::string &line : s.header_lines)
        header.push_back(text(line));
    r["header"] = std::move(header);
    r["comment"] = s.has_comment ? json{{"date", s.comment_date},
                                        {"calendar_date", s.calendar_date},
                                        {"text", text(s.comment_text)}}
                                 : json(nullptr);
    r["lint"] = walk_of(s.lint);
    r["disk"] = s.disk_status != TD_OK && !s.disk.damaged ? json(nullptr) : disk_of(s, s.disk);
    r["raw"] = export_of(s.exports[0]);
    r["imd"] = export_of(s.exports[1]);
    r["hfe"] = export_of(s.hfe);
    r["d88"] = export_of(s.d88);
    r["edsk"] = export_of(s.edsk);
    r["drive_type"] = static_cast<unsigned>(std::max(s.drive_type, 0));
    r["picture"] = {{"made", s.svg.size() != 0}, {"error", text(s.svg_error)}};
    json verify = walk_of(s.verify);
    verify["mismatches"] = s.verify_counts.mismatches;
    verify["unexpanded"] = s.verify_counts.unexpanded;
    verify["passed"] =
        s.verify.status == TD_OK && s.verify_counts.mismatches == 0 && s.verify_counts.unexpanded == 0;
    r["verify"] = std::move(verify);
    r["files"] = files_of(s);
    // Every text is UTF-8 by now; the handler only keeps dump() from
    // ever throwing.
    s.report = r.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The geometry and sector states of `disk`, for disk_of.
void read_states(tdw_session &s, const td_disk &disk) {
    s.has_geometry = td_disk_geometry(&disk, &s.geometry) == TD_OK;
    td_disk_state_counts(&disk, s.state_counts);
}

// A merged disk exported as sectormerge writes `target` in `format` with
// its defaults: the losses first, which give the warning lines, then the
// file, into memory.
void export_merged(const td_disk &disk, export_report &e, target_format format, const std::string &target,
                   double modified) {
    const export_settings settings{format, 0, false, false, max_export_size};
    export_run run(disk, target.c_str(), settings,
                   format == target_format::imd ? static_cast<int64_t>(modified) : 0);
    if (run.check() != export_check::ok) {
        e.error = run.status() == TD_ERR_NOMEM ? error_line(target, TD_ERR_NOMEM) : run.error();
        return;
    }
    e.warnings = run.warning_lines();
    td_status wrote = TD_ERR_NOMEM;
    if (e.bytes.reserve(static_cast<size_t>(run.known_size()))) {
        td_sink out = e.bytes.as_sink();
        wrote = run.write(&out);
        if (wrote != TD_OK && e.bytes.out_of_memory())
            wrote = TD_ERR_NOMEM;
    }
    e.made = wrote == TD_OK;
    if (!e.made) {
        e.bytes.clear();
        e.error = wrote == TD_ERR_TOO_LARGE ? run.error() : error_line(target, wrote);
    }
}

// The merge of the kept `dumps` into `s`, whose name is the raw target's
// base: sectormerge's lines, its report and the exports, as it makes them
// for `sectormerge DUMP... NAME.EXT`.
void merge_into(tdw_session &s, const std::vector<const tdw_session *> &dumps) {
    std::vector<const td_disk *> disks;
    std::vector<const char *> names;
    for (const tdw_session *dump : dumps) {
        disks.push_back(&dump->disk);
        names.push_back(dump->name.c_str());
    }
    const std::string target = s.name + ".ima";
    json r;
    r["name"] = text(s.name);
    json shown = json::array();
    for (const char *name : names)
        shown.push_back(text(name));
    r["dumps"] = std::move(shown);
    const td_merge_options options{0, max_export_size};
    td_merge merge;
    const td_status merged =
        td_merge_dumps(disks.data(), static_cast<uint32_t>(disks.size()), &options, &merge);
    struct merge_guard {
        td_merge &m;
        ~merge_guard() { td_merge_free(&m); }
    } guard{merge};
    if (merged == TD_ERR_NOMEM)
        throw std::bad_alloc();
    if (merged != TD_OK)
        s.error = merge_failure_line(merge, merged, names, max_export_size);
    r["error"] = text(s.error);
    if (merged == TD_OK) {
        const double modified = dumps.front()->modified;
        export_merged(merge.disk, s.exports[0], target_format::raw, target, modified);
        export_merged(merge.disk, s.exports[1], target_format::imd, s.name + ".imd", modified);
        export_merged(merge.disk, s.hfe, target_format::hfe, s.name + ".hfe", modified);
        export_merged(merge.disk, s.d88, target_format::d88, s.name + ".d88", modified);
        export_merged(merge.disk, s.edsk, target_format::edsk, s.name + ".dsk", modified);
        std::vector<std::string> account = merge_account_lines(merge, names, target.c_str());
        r["account"] = lines_of(account, account.size());
        r["counts"] = {{"sectors", merge.sector_count},
                       {"confirmed", merge.confirmed},
                       {"majority", merge.choices[TD_MERGE_MAJORITY]},
                       {"conflict", merge.choices[TD_MERGE_CONFLICT]},
                       {"bad", merge.choices[TD_MERGE_BAD]},
                       {"missing", merge.choices[TD_MERGE_MISSING]}};
        read_states(s, merge.disk);
        r["disk"] = disk_of(s, merge.disk);
        s.report_line = merge_report(merge, names, target.c_str());
    }
    r["raw"] = export_of(s.exports[0]);
    r["imd"] = export_of(s.exports[1]);
    r["hfe"] = export_of(s.hfe);
    r["d88"] = export_of(s.d88);
    r["edsk"] = export_of(s.edsk);
    s.report = r.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Everything of a read session but its disk and what the disk reads from.
void release_all_but_disk(tdw_session &s) {
    for (export_report *e : {&s.exports[0], &s.exports[1], &s.hfe, &s.d88, &s.edsk}) {
        e->made = false;
        e->bytes.clear();
        std::vector<std::string>().swap(e->warnings);
    }
    s.svg.clear();
    s.file.clear();
    td_fs_free(&s.fs);
    s.has_fs = false;
    td_file_free(&s.normal);
    s.lint = walk_report{};
    s.verify = walk_report{};
    std::vector<std::string>().swap(s.header_lines);
    std::string().swap(s.comment_text);
    std::string().swap(s.report);
    std::string().swap(s.report_line);
}

constexpr char out_of_memory_report[] = "{\"error\":\"error: out of memory\",\"out_of_memory\":true}";

} // namespace

extern "C" {

tdw_session *tdw_open(const char *name, uint32_t size) {
    auto *s = new (std::nothrow) tdw_session;
    if (s == nullptr)
        return nullptr;
    s->input.data = static_cast<uint8_t *>(std::malloc(size == 0 ? 1 : size));
    if (s->input.data == nullptr) {
        delete s;
        return nullptr;
    }
    s->input.size = size;
    s->name = name;
    return s;
}

uint8_t *tdw_input(tdw_session *session) {
    return session->input.data;
}

int tdw_read(tdw_session *session, double modified) {
    tdw_session &s = *session;
    s.modified = modified;
    try {
        s.form = stored_form(s.input);
        // What sectorlint and sectorverify read: the normal image, the
        // input itself or, for advanced compression, what sectorunpack
        // makes of it (up to the damage when the stream is damaged).
        s.unpack_status = td_unpack(&s.input, &s.normal);
        if (s.unpack_status == TD_ERR_NOMEM) {
            s.report = out_of_memory_report;
            return 2;
        }
        if (s.normal.data != nullptr) {
            read_headers(s);
            read_calendar(s);
            // Both read to the end-of-image header, where the image ends;
            // bytes behind it are named once (the disk's note), never
            // read as records.
            run_walk(s, s.lint, [&](std::FILE *out) { return lint_image(s.normal, out, true); });
            // sectorverify's walk: the imaging program's rule where the
            // rule of a data header after every sector header stops short.
            run_walk(s, s.verify, [&](std::FILE *out) {
                s.verify_counts = verify_image(s.normal, out, td_file_walk_rule(&s.normal));
                return s.verify_counts.status;
            });
            if (s.verify.status == TD_ERR_INVALID)
                s.verify.error = verify_failure_line(s.verify_counts, s.name.c_str());
        }
        // What sectorexport and sectormap read: the disk model.
        read_disk(s);
        if (s.disk_status == TD_ERR_NOMEM) {
            s.report = out_of_memory_report;
            return 2;
        }
        if (s.disk_status == TD_OK || s.disk.damaged) {
            s.has_fs = td_fs_open(&s.disk, nullptr, &s.fs) == TD_OK;
            draw_disk(s);
            export_to(s, s.exports[1], target_format::imd, modified);
            export_to(s, s.hfe, target_format::hfe, modified);
            export_to(s, s.d88, target_format::d88, modified);
            export_to(s, s.edsk, target_format::edsk, modified);
        }
        // The raw export, and the report of any file.
        export_to(s, s.exports[0], target_format::raw, modified);
        // The line the programs print for the same file: a damaged image
        // (reading stopped, or a sector corrupt in the image file) is no
        // invalid one.
        const bool has_disk = s.disk_status == TD_OK || s.disk.damaged != 0;
        s.error = s.disk_status == TD_ERR_TOO_LARGE   ? unpack_limit_line(s.name.c_str(), max_export_size)
                  : has_disk && image_damaged(s.disk) ? damaged_line(s.disk, s.name.c_str())
                                                      : error_line(s.name, s.disk_status);
        make_report(s);
        return s.disk_status == TD_OK ? 0 : 1;
    } catch (const std::exception &) {
        // Only memory running out throws here.
        s.report = out_of_memory_report;
        return 2;
    }
}

const char *tdw_report(const tdw_session *session) {
    return session->report.empty() ? out_of_memory_report : session->report.c_str();
}

namespace {

const byte_buffer *output_bytes(const tdw_session *session, int kind) {
    switch (kind) {
    case TDW_OUTPUT_RAW: return session->exports[0].made ? &session->exports[0].bytes : nullptr;
    case TDW_OUTPUT_IMD: return session->exports[1].made ? &session->exports[1].bytes : nullptr;
    case TDW_OUTPUT_SVG: return session->svg.size() == 0 ? nullptr : &session->svg;
    case TDW_OUTPUT_HFE: return session->hfe.made ? &session->hfe.bytes : nullptr;
    case TDW_OUTPUT_D88: return session->d88.made ? &session->d88.bytes : nullptr;
    case TDW_OUTPUT_EDSK: return session->edsk.made ? &session->edsk.bytes : nullptr;
    case TDW_OUTPUT_FILE: return &session->file;
    default: return nullptr;
    }
}

} // namespace

const uint8_t *tdw_output(const tdw_session *session, int kind) {
    if (kind == TDW_OUTPUT_REPORT)
        return session->report_line.empty() ? nullptr
                                            : reinterpret_cast<const uint8_t *>(session->report_line.data());
    const byte_buffer *bytes = output_bytes(session, kind);
    // An empty export is still made: a pointer that is not null.
    static const uint8_t nothing = 0;
    return bytes == nullptr ? nullptr : bytes->size() == 0 ? &nothing : bytes->data();
}

uint32_t tdw_output_size(const tdw_session *session, int kind) {
    if (kind == TDW_OUTPUT_REPORT)
        return static_cast<uint32_t>(session->report_line.size());
    const byte_buffer *bytes = output_bytes(session, kind);
    return bytes == nullptr ? 0 : static_cast<uint32_t>(bytes->size());
}

int tdw_read_file(tdw_session *session, uint32_t index) {
    tdw_session &s = *session;
    s.file.clear();
    if (!s.has_fs || index >= s.fs.file_count)
        return 1;
    td_sink out = s.file.as_sink();
    const td_status status = td_fs_read(&s.fs, index, &out);
    if (status != TD_OK || s.file.out_of_memory()) {
        s.file.clear();
        return 2;
    }
    return 0;
}

int tdw_keep(tdw_session *session) {
    tdw_session &s = *session;
    release_all_but_disk(s);
    if (s.kept)
        return 1;
    // A disk as the collection run groups them (whole or damaged), and one
    // that a group can take: a file of garbage keeps no memory.
    bool keep = s.disk_status == TD_OK || s.disk.damaged != 0;
    try {
        if (keep) {
            s.hash = disk_content_hash(s.disk, &s.print);
            keep = may_be_grouped(s.print);
        }
    } catch (const std::exception &) {
        keep = false;
    }
    if (!keep) {
        s.print = disk_print{};
        td_disk_free(&s.disk);
        td_file_free(&s.input);
        return 0;
    }
    s.kept = true;
    // An unpacked image is the disk's own copy: the file itself goes.
    if (s.disk.image != s.input.data)
        td_file_free(&s.input);
    return 1;
}

const char *tdw_same_disks(tdw_session *const *sessions, uint32_t count) {
    static std::string groups;
    try {
        std::vector<disk_identity> images(count);
        for (uint32_t i = 0; i < count; ++i)
            if (sessions[i] != nullptr && sessions[i]->kept)
                images[i] = {&sessions[i]->hash, &sessions[i]->print};
        // Numbers only: written as they stand.
        std::string out = "[";
        for (const std::vector<size_t> &members : same_disk_groups(images)) {
            out += out.size() == 1 ? "{\"members\":[" : ",{\"members\":[";
            for (size_t m : members)
                out += (m == members.front() ? "" : ",") + std::to_string(m);
            out += "],\"differing\":" + std::to_string(differing_sectors(images, members)) + "}";
        }
        groups = out + "]";
    } catch (const std::exception &) {
        groups = "[]";
    }
    return groups.c_str();
}

tdw_session *tdw_merge(tdw_session *const *sessions, uint32_t count, const char *name) {
    if (count == 0)
        return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (sessions[i] == nullptr || !sessions[i]->kept)
            return nullptr;
    auto *s = new (std::nothrow) tdw_session;
    if (s == nullptr)
        return nullptr;
    try {
        s->name = name;
        merge_into(*s, std::vector<const tdw_session *>(sessions, sessions + count));
    } catch (const std::exception &) {
        // Only memory running out throws here: nothing made is kept.
        for (export_report *e : {&s->exports[0], &s->exports[1], &s->hfe, &s->d88, &s->edsk})
            e->made = false;
        s->report.clear();
        s->report_line.clear();
    }
    return s;
}

void tdw_close(tdw_session *session) {
    if (session == nullptr)
        return;
    td_fs_free(&session->fs);
    td_file_free(&session->input);
    td_file_free(&session->normal);
    td_disk_free(&session->disk);
    delete session;
}

} // extern "C"
