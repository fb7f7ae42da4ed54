// The web page's session: the programs' own walks and the library, run on
// bytes in memory, with what the programs print captured as text.
#include "shim.h"

#include "json_writer.h"
#include "lint.h"
#include "report_error.h"
#include "teledisk.h"
#include "verify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A page shows at most this many lines of one list; the report gives the
// full count, so a file of garbage that makes millions of lines cannot
// stall the page.
constexpr size_t max_lines_shown = 1000;

constexpr uint8_t first_lzss_huffman_version = 20;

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
    std::vector<std::string> lines;
    td_status status = TD_OK;
    std::string error; // the error line the program prints after its lines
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

    std::string error; // the line for the image as a whole; empty when it reads
    std::string report;
};

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view stored_form(const td_file &file) {
    if (file.size < TD_IMG_HDR_SIZE)
        return "none";
    if (file.data[0] == 'T' && file.data[1] == 'D')
        return "normal";
    if (file.data[0] == 't' && file.data[1] == 'd')
        return file.data[4] < first_lzss_huffman_version ? "advanced-lzw" : "advanced-lzss-huffman";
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
    text_capture out;
    if (out.stream() == nullptr)
        return;
    td_print_comment_hdr(out.stream(), &comment);
    std::string_view text = out.text();
    size_t end_of_date = text.find('\n');
    if (end_of_date == std::string_view::npos)
        return;
    std::string_view date = text.substr(0, end_of_date);
    std::string_view rest = text.substr(end_of_date + 1);
    constexpr std::string_view date_prefix = "Date: ";
    constexpr std::string_view comment_prefix = "Comment: ";
    if (!starts_with(date, date_prefix) || !starts_with(rest, comment_prefix))
        return;
    date.remove_prefix(date_prefix.size());
    rest.remove_prefix(comment_prefix.size());
    if (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    s.has_comment = true;
    s.comment_date = date;
    s.comment_text = rest;
}

template <typename Walk> void run_walk(tdw_session &s, walk_report &report, Walk walk) {
    text_capture out;
    if (out.stream() == nullptr) {
        report.status = TD_ERR_NOMEM;
    } else {
        report.status = walk(out.stream());
        report.lines = split_lines(out.text());
    }
    report.error = error_line(s.name, report.status);
}

void write_lines(json_writer &json, const std::vector<std::string> &lines) {
    json.key("lines").begin_array();
    for (size_t i = 0; i < lines.size() && i < max_lines_shown; ++i)
        json.string(lines[i]);
    json.end_array();
    json.key("total").number(lines.size());
}

void write_walk(json_writer &json, const walk_report &report) {
    write_lines(json, report.lines);
    json.key("status").number(static_cast<unsigned>(report.status));
    json.key("error").string(report.error);
}

void make_report(tdw_session &s) {
    json_writer json;
    json.begin_object();
    json.key("name").string(s.name);
    json.key("size").number(s.input.size);
    json.key("form").string(s.form);
    json.key("error").string(s.error);

    json.key("header").begin_array();
    for (const std::string &line : s.header_lines)
        json.string(line);
    json.end_array();
    json.key("comment");
    if (s.has_comment) {
        json.begin_object();
        json.key("date").string(s.comment_date);
        json.key("text").string(s.comment_text);
        json.end_object();
    } else {
        json.null();
    }

    json.key("lint").begin_object();
    write_walk(json, s.lint);
    json.end_object();

    json.key("verify").begin_object();
    write_walk(json, s.verify);
    json.key("mismatches").number(s.verify_counts.mismatches);
    json.key("unexpanded").number(s.verify_counts.unexpanded);
    json.key("passed").boolean(s.verify.status == TD_OK && s.verify_counts.mismatches == 0 &&
                               s.verify_counts.unexpanded == 0);
    json.end_object();

    json.end_object();
    s.report = json.text();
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

int tdw_read(tdw_session *session) {
    tdw_session &s = *session;
    try {
        s.form = stored_form(s.input);
        // A normal image is copied as it stands; an advanced one unpacked,
        // up to the damage when its stream is damaged.
        s.unpack_status = td_unpack(&s.input, &s.normal);
        if (s.unpack_status == TD_ERR_NOMEM) {
            s.report = out_of_memory_report;
            return 2;
        }
        if (s.normal.data != nullptr) {
            read_headers(s);
            run_walk(s, s.lint, [&](std::FILE *out) { return lint_image(s.normal, out); });
            run_walk(s, s.verify, [&](std::FILE *out) {
                s.verify_counts = verify_image(s.normal, out);
                return s.verify_counts.status;
            });
        }
        td_status status = s.unpack_status != TD_OK ? s.unpack_status : s.lint.status;
        s.error = error_line(s.name, status);
        make_report(s);
        return status == TD_OK ? 0 : 1;
    } catch (const std::bad_alloc &) {
        s.report = out_of_memory_report;
        return 2;
    }
}

const char *tdw_report(const tdw_session *session) {
    return session->report.empty() ? out_of_memory_report : session->report.c_str();
}

const uint8_t *tdw_output(const tdw_session *session, int kind) {
    (void)session;
    (void)kind;
    return nullptr;
}

uint32_t tdw_output_size(const tdw_session *session, int kind) {
    (void)session;
    (void)kind;
    return 0;
}

void tdw_close(tdw_session *session) {
    if (session == nullptr)
        return;
    td_file_free(&session->input);
    td_file_free(&session->normal);
    delete session;
}

} // extern "C"
