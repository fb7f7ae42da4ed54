// The disk picture: one SVG document with one disk per head, a ring per
// cylinder and an arc per sector, coloured by the sector's state. The
// document is streamed into the caller's sink through a small buffer; all
// numbers are formatted here, without the C library's locale.
#include "teledisk.h"

#include "calendar.h"
#include "format/facts.h"
#include "sector_facts.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Longest comment line shown, in characters.
constexpr size_t comment_line_limit = 120;

struct state_style {
    const char *css_class;
    const char *colour;
};

// Indexed by td_sector_state. Colours after Okabe and Ito's palette, which
// stays distinct for the common colour-vision deficiencies.
constexpr state_style state_styles[TD_SECTOR_STATES] = {
    {"good", "#009e73"},      {"no-data", "#8c8c8c"},  {"crc-error", "#d55e00"},  {"deleted", "#cc79a7"},
    {"duplicate", "#e69f00"}, {"other-id", "#0072b2"}, {"other-size", "#56b4e9"},
};
constexpr char empty_ring_colour[] = "#ececec";
constexpr char damage_colour[] = "#c03000";

// Code page 437, the upper half: what the DOS imaging program showed for
// the comment's bytes 0x80 to 0xFF.
constexpr uint16_t cp437_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

constexpr uint32_t replacement_character = 0xFFFD;

// The document as it is made: bytes gather in a buffer that goes to the
// sink when full. After the first short put nothing more is put.
class svg_writer {
  public:
    explicit svg_writer(const td_sink &sink) : sink_(sink) {}

    bool flush() {
        if (!failed_ && used_ > 0 && sink_.put(sink_.ctx, buffer_, used_, 1) == 0)
            failed_ = true;
        used_ = 0;
        return !failed_;
    }
    bool failed() const { return failed_; }

    svg_writer &operator<<(std::string_view text) {
        while (!text.empty()) {
            if (used_ == sizeof buffer_)
                flush();
            size_t n = std::min(text.size(), sizeof buffer_ - used_);
            std::memcpy(buffer_ + used_, text.data(), n);
            used_ += n;
            text.remove_prefix(n);
        }
        return *this;
    }
    svg_writer &operator<<(char c) { return *this << std::string_view(&c, 1); }

    svg_writer &operator<<(uint64_t value) {
        char digits[20];
        size_t n = 0;
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return *this << std::string_view(digits + sizeof digits - n, n);
    }
    svg_writer &operator<<(uint32_t value) { return *this << uint64_t{value}; }
    svg_writer &operator<<(unsigned char value) { return *this << uint64_t{value}; }

    // A length or coordinate to one decimal place, without a trailing ".0".
    void fixed(double value) {
        auto tenths = static_cast<long long>(std::llround(value * 10));
        if (tenths < 0) {
            *this << '-';
            tenths = -tenths;
        }
        *this << static_cast<uint64_t>(tenths / 10);
        if (tenths % 10 != 0)
            *this << '.' << static_cast<char>('0' + tenths % 10);
    }

    // Two hexadecimal digits.
    void hex2(uint8_t value) {
        constexpr char digits[] = "0123456789abcdef";
        *this << digits[value >> 4] << digits[value & 0x0F];
    }

    // One character of text, escaped for XML; the characters XML 1.0 does
    // not allow (most controls) become U+FFFD.
    void character(uint32_t code) {
        switch (code) {
        case '&': *this << "&amp;"; return;
        case '<': *this << "&lt;"; return;
        case '>': *this << "&gt;"; return;
        case '"': *this << "&quot;"; return;
        case '\'': *this << "&apos;"; return;
        default: break;
        }
        if (code == '\t')
            code = ' ';
        if (code < 0x20 || code == 0x7F || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
            code == 0xFFFF || code > 0x10FFFF)
            code = replacement_character;
        char utf8[4];
        size_t n;
        if (code < 0x80) {
            utf8[0] = static_cast<char>(code);
            n = 1;
        } else if (code < 0x800) {
            utf8[0] = static_cast<char>(0xC0 | (code >> 6));
            utf8[1] = static_cast<char>(0x80 | (code & 0x3F));
            n = 2;
        } else if (code < 0x10000) {
            utf8[0] = static_cast<char>(0xE0 | (code >> 12));
            utf8[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | (code & 0x3F));
            n = 3;
        } else {
            utf8[0] = static_cast<char>(0xF0 | (code >> 18));
            utf8[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            utf8[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            utf8[3] = static_cast<char>(0x80 | (code & 0x3F));
            n = 4;
        }
        *this << std::string_view(utf8, n);
    }

    // NUL-terminated UTF-8 text; each byte, or cut or overlong sequence,
    // that does not form a character becomes U+FFFD.
    void utf8_text(const char *text) {
        auto *p = reinterpret_cast<const uint8_t *>(text);
        while (*p != 0) {
            uint32_t code = *p;
            size_t extra = code >= 0xF0 && code <= 0xF4 ? 3 : code >= 0xE0 ? 2 : code >= 0xC2 ? 1 : 0;
            if (code >= 0x80 && extra == 0) {
                character(replacement_character);
                ++p;
                continue;
            }
            if (extra > 0) {
                code &= 0x3Fu >> extra;
                size_t i = 1;
                for (; i <= extra && (p[i] & 0xC0) == 0x80; ++i)
                    code = (code << 6) | (p[i] & 0x3Fu);
                constexpr uint32_t shortest[4] = {0, 0x80, 0x800, 0x10000};
                if (i <= extra || code < shortest[extra]) {
                    // One U+FFFD for the lead byte and the continuation
                    // bytes that followed it.
                    character(replacement_character);
                    p += i;
                    continue;
                }
            }
            character(code);
            p += extra + 1;
        }
    }

    // `len` bytes of code page 437.
    void cp437_text(const uint8_t *text, size_t len) {
        for (size_t i = 0; i < len; ++i)
            character(text[i] < 0x80 ? text[i] : cp437_upper[text[i] - 0x80]);
    }

  private:
    td_sink sink_;
    uint8_t buffer_[16384];
    size_t used_ = 0;
    bool failed_ = false;
};

// Where everything stands, in pixels.
struct layout {
    uint32_t size = 0;        // of each disk
    uint32_t disks = 0;       // heads drawn
    double font = 0;          // header text size
    double line = 0;          // header line height
    double margin = 0;        // around the header
    double header_height = 0; // above the disks
    double outer_radius = 0;  // of cylinder 0's ring, outer edge
    double inner_radius = 0;  // of the hub
    uint32_t cylinders = 0;   // rings
    double ring_width = 0;    // radial pitch of the rings
    double arc_width = 0;     // stroke of an arc: the ring less a gap
    double label_font = 0;    // of the sector numbers on the arcs
};

struct header_item {
    td_sector_state state;
    uint32_t count;
};

// At most this many heads are drawn as whole disks: the two sides of a
// floppy. Other heads with tracks are listed in the header.
constexpr uint32_t max_disks = 2;

// A head with tracks that is not drawn as a disk.
struct listed_head {
    uint8_t head;
    uint32_t tracks;
    uint32_t sectors;
};

// What the picture shows of the disk as a whole.
struct disk_facts {
    int disk_of_head[128];    // index of the disk drawn for a head, -1 for none
    uint8_t heads[max_disks]; // the heads drawn, ascending
    uint32_t disks = 0;
    uint32_t cylinders = 1;  // highest cylinder of a drawn track + 1
    uint64_t revolution = 0; // the size of a full ring
    uint32_t counts[TD_SECTOR_STATES] = {};
    listed_head listed[128]; // the heads with tracks not drawn, ascending
    uint32_t listed_count = 0;
    uint32_t copies[max_disks][256] = {}; // tracks stored on each cylinder of a drawn head
    uint32_t places_stored_again = 0;     // cylinders and heads with more than one track
};

// The tracks that are drawn, met in stored order: those on the heads drawn
// as disks, each cylinder and head once (its first copy).
class drawn_tracks {
  public:
    explicit drawn_tracks(const disk_facts &facts) : facts_(facts) {}

    bool next(const td_disk_track &track) {
        int d = facts_.disk_of_head[track.head & 0x7F];
        if (d < 0 || seen_[d][track.cylinder])
            return false;
        seen_[d][track.cylinder] = true;
        return true;
    }

  private:
    const disk_facts &facts_;
    bool seen_[max_disks][256] = {};
};

// The length of a sector's arc: its size, or the track's usual size for
// the size codes that are no real size (512 bytes on a track without one).
uint64_t drawn_size(const td_disk_sector &s, unsigned usual_code) {
    unsigned code = s.size_code <= td_format::largest_real_size_code ? s.size_code
                    : usual_code != no_usual_size                    ? usual_code
                                                                     : 2;
    return uint64_t{128} << code;
}

uint64_t track_total(const td_disk &disk, const td_disk_track &track) {
    const td_disk_sector *sectors = disk.sectors + track.first;
    unsigned usual = usual_size_code(sectors, track.count);
    uint64_t total = 0;
    for (uint32_t i = 0; i < track.count; ++i)
        total += drawn_size(sectors[i], usual);
    return total;
}

// Whether `s` is a sector of the raw geometry `g`: its size, its number in
// the range.
bool in_geometry(const td_disk_sector &s, const td_geometry &g) {
    return s.size_code == g.size_code && s.number >= g.first_sector && s.number - g.first_sector < g.sectors;
}

// Which heads are drawn as disks: heads 0 and 1 when they hold sectors,
// and those that hold a sector of the raw geometry (every head with a
// track, on a disk without one; head 0 on a disk without tracks), at most
// max_disks of them, those with the most such sectors first (ties: the
// lower head). The other heads with tracks are listed.
void choose_disks(const td_disk &disk, disk_facts &facts) {
    td_geometry g{};
    const bool has_geometry = td_disk_geometry(&disk, &g) == TD_OK;
    bool candidate[128] = {};
    uint64_t weight[128] = {};
    uint32_t tracks[128] = {}, sectors[128] = {};
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        unsigned head = track.head & 0x7F;
        ++tracks[head];
        sectors[head] += track.count;
        if (!has_geometry) {
            candidate[head] = true;
            weight[head] += track.count;
            continue;
        }
        // The two sides of a real floppy are drawn whatever their format
        // (a side 1 of another sector size is no stray).
        if (head <= 1 && track.count > 0)
            candidate[head] = true;
        for (uint32_t i = 0; i < track.count; ++i)
            if (in_geometry(disk.sectors[track.first + i], g)) {
                candidate[head] = true;
                ++weight[head];
            }
    }
    if (disk.track_count == 0)
        candidate[0] = true;
    bool chosen[128] = {};
    for (uint32_t n = 0; n < max_disks; ++n) {
        int best = -1;
        for (unsigned head = 0; head < 128; ++head)
            if (candidate[head] && !chosen[head] && (best < 0 || weight[head] > weight[best]))
                best = static_cast<int>(head);
        if (best < 0)
            break;
        chosen[best] = true;
    }
    for (unsigned head = 0; head < 128; ++head) {
        if (chosen[head]) {
            facts.disk_of_head[head] = static_cast<int>(facts.disks);
            facts.heads[facts.disks++] = static_cast<uint8_t>(head);
        } else if (tracks[head] > 0) {
            facts.listed[facts.listed_count++] = {static_cast<uint8_t>(head), tracks[head], sectors[head]};
        }
    }
}

// Fills `facts`; false when memory runs out.
bool gather_facts(const td_disk &disk, disk_facts &facts) {
    std::fill(std::begin(facts.disk_of_head), std::end(facts.disk_of_head), -1);
    choose_disks(disk, facts);
    uint32_t highest_cylinder = 0;
    std::vector<uint64_t> totals;
    try {
        totals.reserve(disk.track_count);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The ring's length counts the tracks drawn only.
    drawn_tracks drawn(facts);
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        int d = facts.disk_of_head[track.head & 0x7F];
        if (d >= 0) {
            highest_cylinder = std::max<uint32_t>(highest_cylinder, track.cylinder);
            if (++facts.copies[d][track.cylinder] == 2)
                ++facts.places_stored_again;
        }
        if (drawn.next(track) && track.count > 0)
            totals.push_back(track_total(disk, track));
    }
    facts.cylinders = highest_cylinder + 1;

    // The most common total (ties: the larger).
    std::sort(totals.begin(), totals.end());
    size_t best_run = 0;
    for (size_t i = 0; i < totals.size();) {
        size_t j = i;
        while (j < totals.size() && totals[j] == totals[i])
            ++j;
        if (j - i >= best_run) {
            best_run = j - i;
            facts.revolution = totals[i];
        }
        i = j;
    }
    td_disk_state_counts(&disk, facts.counts);
    return true;
}

const char *recording_str(const td_disk_track &track) {
    return track.fm != 0 ? "FM" : "MFM";
}

void encoding_text(svg_writer &out, const td_disk_sector &s) {
    if (s.has_data == 0) {
        out << "no data stored";
        return;
    }
    switch (s.enc) {
    case TD_ENC_RAW: out << "stored raw"; break;
    case TD_ENC_PATTERN: out << "stored as repeated pattern"; break;
    case TD_ENC_RLE: out << "stored as RLE data"; break;
    default: out << "encoding " << s.enc; break;
    }
    if (s.length_differs != 0)
        out << " (expands to " << s.expanded_len << " bytes)";
}

// The arc of one sector from angle `from` to `to` (radians clockwise from
// the top) on the ring of radius `radius` around (cx, cy).
void arc(svg_writer &out, const char *css_class, double cx, double cy, double radius, double from,
         double to) {
    double gap = (to - from) * 0.04;
    from += gap;
    to -= gap;
    out << "<path class=\"" << css_class << "\" d=\"M";
    out.fixed(cx + radius * std::sin(from));
    out << ' ';
    out.fixed(cy - radius * std::cos(from));
    out << 'A';
    out.fixed(radius);
    out << ' ';
    out.fixed(radius);
    out << (to - from > pi ? " 0 1 1 " : " 0 0 1 ");
    out.fixed(cx + radius * std::sin(to));
    out << ' ';
    out.fixed(cy - radius * std::cos(to));
    out << "\">";
}

// `copies`: the tracks stored on the sector's cylinder and head.
void sector_title(svg_writer &out, const td_disk_track &track, const td_disk_sector &s, unsigned all,
                  uint32_t copies) {
    out << "<title>" << track.cylinder << '/' << static_cast<uint32_t>(track.head & 0x7F) << '/' << s.number;
    if (has_other_id(s, track))
        out << " (ID " << s.cylinder << '/' << s.head << '/' << s.number << ')';
    out << ", ";
    if (s.size_code <= td_format::largest_real_size_code)
        out << s.size << " bytes";
    else
        out << "size code " << s.size_code;
    out << ", flags 0x";
    out.hex2(s.flags);
    out << ", " << recording_str(track) << ", ";
    encoding_text(out, s);
    out << ": ";
    if (all == 0) {
        out << td_sector_state_str(TD_STATE_GOOD);
    } else {
        const char *separator = "";
        for (unsigned state = 1; state < TD_SECTOR_STATES; ++state)
            if ((all & (1u << state)) != 0) {
                out << separator << td_sector_state_str(static_cast<td_sector_state>(state));
                separator = ", ";
            }
    }
    if (copies > 1)
        out << "; track stored " << copies << " times, the first drawn";
    out << "</title></path>\n";
}

// An estimate of a header text's width, for laying out the legend.
double text_width(double font, size_t characters) {
    return static_cast<double>(characters) * font * 0.6;
}

size_t digits(uint32_t value) {
    size_t n = 1;
    while (value >= 10) {
        value /= 10;
        ++n;
    }
    return n;
}

// Walks the sectors of `track` with the angles of their arcs: calls
// `each(sector, all_states, from, to)` in stored order.
template <typename Each>
void for_each_arc(const td_disk &disk, const td_disk_track &track, const disk_facts &facts, Each each) {
    const td_disk_sector *sectors = disk.sectors + track.first;
    track_states states(disk, track);
    unsigned usual = states.usual_code();
    uint64_t total = 0;
    for (uint32_t i = 0; i < track.count; ++i)
        total += drawn_size(sectors[i], usual);
    double full_ring = static_cast<double>(std::max(total, facts.revolution));
    uint64_t done = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        uint64_t length = drawn_size(sectors[i], usual);
        double from = 2 * pi * static_cast<double>(done) / full_ring;
        double to = 2 * pi * static_cast<double>(done + length) / full_ring;
        done += length;
        each(sectors[i], states.next(i), from, to);
    }
}

struct ring_place {
    double cx, cy, radius;
};

ring_place place_of(const td_disk_track &track, const layout &at, const disk_facts &facts) {
    int disk_index = facts.disk_of_head[track.head & 0x7F];
    return {disk_index * static_cast<double>(at.size) + at.size / 2.0, at.header_height + at.size / 2.0,
            at.outer_radius - (track.cylinder + 0.5) * at.ring_width};
}

void draw_track(svg_writer &out, const td_disk &disk, const td_disk_track &track, const layout &at,
                const disk_facts &facts) {
    ring_place ring = place_of(track, at, facts);
    for_each_arc(disk, track, facts, [&](const td_disk_sector &s, unsigned all, double from, double to) {
        arc(out, state_styles[main_state(all)].css_class, ring.cx, ring.cy, ring.radius, from, to);
        sector_title(out, track, s, all, facts.copies[facts.disk_of_head[track.head & 0x7F]][track.cylinder]);
    });
}

// The sector numbers on the arcs that have room for them.
void label_track(svg_writer &out, const td_disk &disk, const td_disk_track &track, const layout &at,
                 const disk_facts &facts) {
    ring_place ring = place_of(track, at, facts);
    for_each_arc(disk, track, facts, [&](const td_disk_sector &s, unsigned all, double from, double to) {
        double room = ring.radius * (to - from) * 0.9;
        if (room < text_width(at.label_font, digits(s.number)))
            return;
        double middle = (from + to) / 2;
        out << "<text x=\"";
        out.fixed(ring.cx + ring.radius * std::sin(middle));
        out << "\" y=\"";
        out.fixed(ring.cy - ring.radius * std::cos(middle) + at.label_font * 0.35);
        out << '"';
        td_sector_state state = main_state(all);
        if (state == TD_STATE_DUPLICATE || state == TD_STATE_OTHER_SIZE)
            out << " fill=\"#202020\"";
        out << '>' << s.number << "</text>\n";
    });
}

void style_sheet(svg_writer &out) {
    out << "<style>\n";
    for (const state_style &style : state_styles)
        out << '.' << style.css_class << "{stroke:" << style.colour << "}\n";
    out << ".damage{fill:" << damage_colour
        << ";font-weight:bold}\n.name{font-weight:bold;font-size:125%}\n</style>\n";
}

// The comment up to its first line end (NUL, CR or LF), at most
// comment_line_limit characters.
void comment_line(svg_writer &out, const td_disk &disk) {
    const uint8_t *text = disk.comment.text;
    size_t len = 0;
    while (len < disk.comment.len && text[len] != 0 && text[len] != '\r' && text[len] != '\n')
        ++len;
    while (len > 0 && text[len - 1] == ' ')
        --len;
    if (len <= comment_line_limit) {
        out.cp437_text(text, len);
        return;
    }
    out.cp437_text(text, comment_line_limit);
    out.character(0x2026);
}

// The comment's date as a calendar date, or the stored fields when they
// name none.
void date_line(svg_writer &out, const td_disk &disk) {
    const td_comment_hdr &c = disk.comment;
    civil_time t{};
    char text[64];
    if (comment_calendar(c, t)) {
        calendar_text(t, text, sizeof text);
        out << "imaged " << text;
        return;
    }
    std::snprintf(text, sizeof text, "%u-%u-%u %u:%u:%u", 1900u + c.year, unsigned{c.month}, unsigned{c.day},
                  unsigned{c.hour}, unsigned{c.minute}, unsigned{c.second});
    out << "date stored as " << text << ", which is no calendar date";
}

void geometry_line(svg_writer &out, const td_disk &disk) {
    td_geometry g{};
    if (td_disk_geometry(&disk, &g) != TD_OK) {
        out << "no raw geometry: no sector to export";
        return;
    }
    uint64_t bytes = uint64_t{g.cylinders} * g.heads * g.sectors * g.sector_size;
    out << "raw geometry: " << g.cylinders << (g.cylinders == 1 ? " cylinder, " : " cylinders, ") << g.heads
        << (g.heads == 1 ? " head, " : " heads, ") << g.sectors << (g.sectors == 1 ? " sector" : " sectors")
        << " of " << g.sector_size << " bytes from sector " << g.first_sector << " (" << bytes << " bytes)";
}

// Starts a line of header text at the left margin, `line` lines down.
void text_at(svg_writer &out, const layout &at, double y, const char *extra = "") {
    out << "<text x=\"";
    out.fixed(at.margin);
    out << "\" y=\"";
    out.fixed(y);
    out << '"' << extra << '>';
}

// The legend: a swatch, the state's name and its count, in rows that fit
// the picture's width, and last the grey of places without a sector.
// Returns the y of the row after it.
double legend(svg_writer &out, const layout &at, const disk_facts &facts, double y, bool draw) {
    double width = at.disks * static_cast<double>(at.size);
    double x = at.margin;
    double swatch = at.font * 0.9;
    for (unsigned state = 0; state <= TD_SECTOR_STATES; ++state) {
        bool empty = state == TD_SECTOR_STATES;
        const char *name = empty ? "no sector" : td_sector_state_str(static_cast<td_sector_state>(state));
        size_t characters = std::strlen(name) + (empty ? 0 : 1 + digits(facts.counts[state]));
        double item = swatch + at.font * 0.4 + text_width(at.font, characters) + at.font * 1.2;
        if (x > at.margin && x + item > width - at.margin) {
            x = at.margin;
            y += at.line;
        }
        if (draw) {
            if (empty)
                out << "<path stroke=\"" << empty_ring_colour << "\" d=\"M";
            else
                out << "<path class=\"" << state_styles[state].css_class << "\" d=\"M";
            out.fixed(x);
            out << ' ';
            out.fixed(y - at.font * 0.35);
            out << 'h';
            out.fixed(swatch);
            out << "\" stroke-width=\"";
            out.fixed(swatch);
            out << "\"/><text x=\"";
            out.fixed(x + swatch + at.font * 0.4);
            out << "\" y=\"";
            out.fixed(y);
            out << "\">" << name;
            if (!empty)
                out << ' ' << facts.counts[state];
            out << "</text>\n";
        }
        x += item;
    }
    return y + at.line;
}

// Where a cylinder and head holds more than one track (a copy, or a track
// header that names the same place again): how many, and the first
// places with their counts. Returns the y of the line after it.
double stored_again_line(svg_writer &out, const layout &at, const disk_facts &facts, double y, bool draw) {
    if (facts.places_stored_again == 0)
        return y;
    if (draw) {
        constexpr uint32_t shown = 6;
        text_at(out, at, y);
        out << facts.places_stored_again
            << (facts.places_stored_again == 1 ? " cylinder/head holds" : " cylinders/heads hold")
            << " more than one track, each drawn once:";
        // Disk by disk, cylinder by cylinder.
        uint32_t listed = 0;
        for (uint32_t place = 0; place < facts.disks * 256; ++place) {
            uint32_t d = place / 256, c = place % 256, copies = facts.copies[d][c];
            if (copies < 2)
                continue;
            if (listed++ == shown) {
                out << ", ";
                out.character(0x2026);
                break;
            }
            out << (listed == 1 ? " " : ", ") << c << '/' << static_cast<uint32_t>(facts.heads[d]) << ' ';
            out.character(0xD7);
            out << copies;
        }
        out << "</text>\n";
    }
    return y + at.line;
}

// The heads with tracks that are not drawn as disks, each with its numbers
// of tracks and sectors, in rows that fit the picture's width. Returns the
// y of the row after them.
double listed_heads(svg_writer &out, const layout &at, const disk_facts &facts, double y, bool draw) {
    if (facts.listed_count == 0)
        return y;
    constexpr char lead[] = "not drawn as disks:";
    double width = at.disks * static_cast<double>(at.size);
    if (draw) {
        text_at(out, at, y);
        out << lead << "</text>\n";
    }
    double x = at.margin + text_width(at.font, sizeof lead) + at.font * 0.6;
    for (uint32_t i = 0; i < facts.listed_count; ++i) {
        const listed_head &h = facts.listed[i];
        // "head H: T tracks, S sectors"
        size_t characters = 7 + digits(h.head) + digits(h.tracks) + (h.tracks == 1 ? 8 : 9) +
                            digits(h.sectors) + (h.sectors == 1 ? 7 : 8);
        double item = text_width(at.font, characters) + at.font * 1.2;
        if (x > at.margin && x + item > width - at.margin) {
            x = at.margin;
            y += at.line;
        }
        if (draw) {
            out << "<text x=\"";
            out.fixed(x);
            out << "\" y=\"";
            out.fixed(y);
            out << "\">head " << static_cast<uint32_t>(h.head) << ": " << h.tracks
                << (h.tracks == 1 ? " track, " : " tracks, ") << h.sectors
                << (h.sectors == 1 ? " sector" : " sectors") << "</text>\n";
        }
        x += item;
    }
    return y + at.line;
}

// The header lines; returns the y below them. With `draw` false it only
// measures.
double header(svg_writer &out, const td_disk &disk, const td_map_options &options, const layout &at,
              const disk_facts &facts, bool draw) {
    double y = at.margin + at.font * 1.25;
    if (draw) {
        text_at(out, at, y, " class=\"name\"");
        if (options.name != nullptr)
            out.utf8_text(options.name);
        else
            out << "TeleDisk image";
        out << "</text>\n";
    }
    y += at.line * 1.1;
    if (disk.has_comment != 0 && disk.comment.len > 0) {
        if (draw) {
            text_at(out, at, y);
            comment_line(out, disk);
            out << "</text>\n";
        }
        y += at.line;
    }
    if (disk.has_comment != 0) {
        if (draw) {
            text_at(out, at, y);
            date_line(out, disk);
            out << "</text>\n";
        }
        y += at.line;
    }
    if (draw) {
        text_at(out, at, y);
        geometry_line(out, disk);
        out << "</text>\n";
    }
    y += at.line;
    if (draw) {
        text_at(out, at, y);
        out << disk.track_count << (disk.track_count == 1 ? " track, " : " tracks, ") << disk.sector_count
            << (disk.sector_count == 1 ? " sector" : " sectors") << "</text>\n";
    }
    y += at.line;
    if (disk.damaged != 0) {
        if (draw) {
            text_at(out, at, y, " class=\"damage\"");
            out << "damaged ";
            if (disk.track_count == 0) {
                out << "before the first track";
            } else {
                const td_disk_track &last = disk.tracks[disk.track_count - 1];
                out << "after track " << last.cylinder << '/' << static_cast<uint32_t>(last.head & 0x7F);
            }
            out << ": the picture shows what was read before the damage</text>\n";
        }
        y += at.line;
    }
    y = stored_again_line(out, at, facts, y, draw);
    y = listed_heads(out, at, facts, y, draw);
    return legend(out, at, facts, y, draw) - at.line + at.margin;
}

void disk_face(svg_writer &out, const layout &at, uint32_t index, uint8_t head) {
    double cx = index * static_cast<double>(at.size) + at.size / 2.0;
    double cy = at.header_height + at.size / 2.0;
    out << "<circle cx=\"";
    out.fixed(cx);
    out << "\" cy=\"";
    out.fixed(cy);
    out << "\" r=\"";
    out.fixed((at.outer_radius + at.inner_radius) / 2);
    out << "\" fill=\"none\" stroke=\"" << empty_ring_colour << "\" stroke-width=\"";
    out.fixed(at.outer_radius - at.inner_radius);
    out << "\"/>\n<text x=\"";
    out.fixed(cx);
    out << "\" y=\"";
    out.fixed(cy + at.font * 0.35);
    out << "\" text-anchor=\"middle\">head " << static_cast<uint32_t>(head) << "</text>\n";
}

// The cylinder scale under each disk: a line along the disk's left
// radius, a tick at the middle of every tenth cylinder's ring, numbered
// where the numbers have room.
double scale_height(const layout &at) {
    return at.font * 2.6;
}

void cylinder_scale(svg_writer &out, const layout &at, uint32_t index) {
    double cx = index * static_cast<double>(at.size) + at.size / 2.0;
    double y = at.header_height + at.size + at.font * 0.3;
    double tick = at.font * 0.5;
    // Numbers every 10, 20, 50, ... cylinders, as many as fit.
    uint32_t every = 10;
    double room = text_width(at.font, digits(at.cylinders)) + at.font;
    while (every * at.ring_width < room && every < 100000)
        every = every == 10 ? 20 : every == 20 ? 50 : every * 2;
    out << "<path class=\"scale\" fill=\"none\" stroke=\"#202020\" stroke-width=\"1\" d=\"M";
    out.fixed(cx - at.outer_radius);
    out << ' ';
    out.fixed(y);
    out << 'H';
    out.fixed(cx - at.inner_radius);
    for (uint32_t c = 0; c < at.cylinders; c += 10) {
        out << 'M';
        out.fixed(cx - at.outer_radius + (c + 0.5) * at.ring_width);
        out << ' ';
        out.fixed(y);
        out << 'v';
        out.fixed(tick);
    }
    out << "\"/>\n";
    for (uint32_t c = 0; c < at.cylinders; c += every) {
        out << "<text text-anchor=\"middle\" x=\"";
        out.fixed(cx - at.outer_radius + (c + 0.5) * at.ring_width);
        out << "\" y=\"";
        out.fixed(y + tick + at.font);
        out << "\">" << c << "</text>\n";
    }
    out << "<text x=\"";
    out.fixed(cx - at.inner_radius + at.font * 0.4);
    out << "\" y=\"";
    out.fixed(y + at.font * 0.35);
    out << "\">cylinder</text>\n";
}

layout plan(const td_map_options &options, const disk_facts &facts) {
    layout at;
    at.size = options.size;
    at.disks = facts.disks;
    at.font = std::max(10.0, at.size / 50.0);
    at.line = at.font * 1.5;
    at.margin = at.font;
    at.outer_radius = at.size / 2.0 - at.size / 50.0;
    at.inner_radius = at.outer_radius * 0.18;
    at.cylinders = facts.cylinders;
    at.ring_width = (at.outer_radius - at.inner_radius) / at.cylinders;
    at.arc_width = at.ring_width * 0.82;
    at.label_font = at.ring_width * 0.6;
    return at;
}

td_status draw(const td_disk &disk, const td_map_options &options, svg_writer &out) {
    auto *facts = new (std::nothrow) disk_facts;
    if (facts == nullptr || !gather_facts(disk, *facts)) {
        delete facts;
        return TD_ERR_NOMEM;
    }
    layout at = plan(options, *facts);
    at.header_height = header(out, disk, options, at, *facts, false);
    double width = at.disks * static_cast<double>(at.size);
    double height = at.header_height + at.size + scale_height(at);

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    out.fixed(width);
    out << "\" height=\"";
    out.fixed(height);
    out << "\" viewBox=\"0 0 ";
    out.fixed(width);
    out << ' ';
    out.fixed(height);
    out << "\" fill=\"#202020\" font-family=\"sans-serif\" font-size=\"";
    out.fixed(at.font);
    out << "\">\n<title>";
    if (options.name != nullptr)
        out.utf8_text(options.name);
    else
        out << "TeleDisk image";
    out << "</title>\n";
    style_sheet(out);
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    header(out, disk, options, at, *facts, true);
    for (uint32_t d = 0; d < facts->disks; ++d) {
        disk_face(out, at, d, facts->heads[d]);
        cylinder_scale(out, at, d);
    }
    out << "<g fill=\"none\" stroke-width=\"";
    out.fixed(at.arc_width);
    out << "\">\n";
    drawn_tracks drawn(*facts);
    for (uint32_t t = 0; t < disk.track_count; ++t)
        if (drawn.next(disk.tracks[t]))
            draw_track(out, disk, disk.tracks[t], at, *facts);
    out << "</g>\n";
    // Numbers smaller than this are left out: too small to read even when
    // the picture is zoomed.
    if (at.label_font >= 4) {
        out << "<g font-size=\"";
        out.fixed(at.label_font);
        out << "\" text-anchor=\"middle\" fill=\"#ffffff\">\n";
        drawn_tracks labelled(*facts);
        for (uint32_t t = 0; t < disk.track_count; ++t)
            if (labelled.next(disk.tracks[t]))
                label_track(out, disk, disk.tracks[t], at, *facts);
        out << "</g>\n";
    }
    out << "</svg>\n";
    delete facts;
    return out.flush() ? TD_OK : TD_ERR_IO;
}

} // namespace

extern "C" {

td_status td_disk_svg(const td_disk *disk, const td_map_options *options, const td_sink *sink) {
    td_map_options chosen{};
    if (options != nullptr)
        chosen = *options;
    if (chosen.size == 0)
        chosen.size = TD_MAP_DEFAULT_SIZE;
    if (chosen.size < TD_MAP_MIN_SIZE || chosen.size > TD_MAP_MAX_SIZE)
        return TD_ERR_INVALID;
    auto *out = new (std::nothrow) svg_writer(*sink);
    if (out == nullptr)
        return TD_ERR_NOMEM;
    td_status status = draw(*disk, chosen, *out);
    delete out;
    return status;
}

} // extern "C"
