// The disk picture: one SVG document with one disk per head, a ring per
// cylinder and an arc per sector, coloured by the sector's state. Where
// things stand is layout.h's; the document's text, streamed into the
// caller's sink, svg_writer.h's. This file draws.
#include "teledisk.h"

#include "disk/calendar.h"
#include "disk/sector_facts.h"
#include "format/facts.h"
#include "layout.h"
#include "svg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

using namespace td_map;

// Longest comment line shown, in characters.
constexpr size_t comment_line_limit = 120;

// Ties a state to its look: style_sheet writes one stroke rule per class, and the arcs and legend
// swatches name only the class.
struct state_style {
    const char *css_class;
    const char *colour;
};

// Indexed by td_sector_state. Colours after Okabe and Ito's palette, which
// stays distinct for the common colour-vision deficiencies.
constexpr state_style state_styles[TD_SECTOR_STATES] = {
    {"good", "#009e73"},      {"no-data", "#8c8c8c"},  {"crc-error", "#d55e00"},  {"deleted", "#cc79a7"},
    {"duplicate", "#e69f00"}, {"other-id", "#0072b2"}, {"other-size", "#56b4e9"}, {"corrupt", "#000000"},
};
// Shared by the disk faces and the last legend swatch, so that the legend matches the bare parts
// of the rings.
constexpr char empty_ring_colour[] = "#ececec";
constexpr char damage_colour[] = "#c03000";

struct header_item {
    td_sector_state state;
    uint32_t count;
};

const char *recording_str(const td_disk_track &track) {
    return track.fm != 0 ? "FM" : "MFM";
}

// Writes the part of a sector's title that tells how its data is stored. has_data is tested first,
// so a sector without data never shows an encoding or an expanded length.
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
    // Each end gives up 4% of the angle, so 92% is drawn: a 40 degree sector loses 1.6 degrees at
    // either end and shows 36.8. The gap separates neighbours and keeps the two ends of a sector
    // that fills the ring apart; an SVG arc whose ends coincide is not drawn.
    double gap = (to - from) * 0.04;
    from += gap;
    to -= gap;
    out << "<path class=\"" << css_class << "\" d=\"M";
    // Sine for x and minus cosine for y put angle 0 at the top, as SVG's y grows downwards: 0
    // gives (cx, cy - radius) and pi / 2 gives (cx + radius, cy).
    out.fixed(cx + radius * std::sin(from));
    out << ' ';
    out.fixed(cy - radius * std::cos(from));
    out << 'A';
    out.fixed(radius);
    out << ' ';
    out.fixed(radius);
    // The second flag picks the long way round and must be 1 for more than half a turn, or a lone
    // big sector would show as its short complement. The third flag, 1, draws clockwise.
    out << (to - from > pi ? " 0 1 1 " : " 0 0 1 ");
    out.fixed(cx + radius * std::sin(to));
    out << ' ';
    out.fixed(cy - radius * std::cos(to));
    // The element stays open: sector_title must follow, as it puts the title inside the path and
    // then closes it.
    out << "\">";
}

// `copies`: the tracks stored on the sector's cylinder and head.
void sector_title(svg_writer &out, const td_disk_track &track, const td_disk_sector &s, unsigned all,
                  uint32_t copies) {
    out << "<title>" << track.cylinder << '/' << static_cast<uint32_t>(track.head & 0x7F) << '/' << s.number;
    if (has_other_id(s, track))
        out << " (ID " << s.cylinder << '/' << s.head << '/' << s.number << ')';
    out << ", ";
    // Beyond the largest real code there is no byte size to show, so the code itself is printed.
    if (s.size_code <= td_format::largest_real_size_code)
        out << s.size << " bytes";
    else
        out << "size code " << s.size_code;
    out << ", flags 0x";
    out.hex2(s.flags);
    out << ", " << recording_str(track) << ", ";
    encoding_text(out, s);
    out << ": ";
    // `all` holds one bit per state and is zero for a good sector, so the loop starts at 1: 0x14
    // names states 2 and 4, with a comma between them.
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

void draw_track(svg_writer &out, const td_disk &disk, const td_disk_track &track, const layout &at,
                const disk_facts &facts) {
    // The track's head must be one that is drawn: disk_of_head is -1 for the others and indexes
    // `copies` below. The drawn_tracks filter in draw() sees to that.
    ring_place ring = place_of(track, at, facts);
    for_each_arc(disk, track, facts, [&](const td_disk_sector &s, unsigned all, double from, double to) {
        // The arc can have only one colour, so main_state picks one of the sector's states; the
        // title lists them all.
        arc(out, state_styles[main_state(all)].css_class, ring.cx, ring.cy, ring.radius, from, to);
        sector_title(out, track, s, all, facts.copies[facts.disk_of_head[track.head & 0x7F]][track.cylinder]);
    });
}

// The sector numbers on the arcs that have room for them.
void label_track(svg_writer &out, const td_disk &disk, const td_disk_track &track, const layout &at,
                 const disk_facts &facts) {
    ring_place ring = place_of(track, at, facts);
    for_each_arc(disk, track, facts, [&](const td_disk_sector &s, unsigned all, double from, double to) {
        // Arc length is radius times angle, less a tenth as a margin. At radius 300 a ninth of the
        // ring is about 209 pixels, leaving 188; a two-digit number at font size 10 needs 2 * 10 *
        // 0.6 = 12.
        double room = ring.radius * (to - from) * 0.9;
        if (room < text_width(at.label_font, digits(s.number)))
            return;
        double middle = (from + to) / 2;
        out << "<text x=\"";
        out.fixed(ring.cx + ring.radius * std::sin(middle));
        out << "\" y=\"";
        // SVG places text by its baseline, so y goes down by about a third of the font size to
        // centre the digits on the ring.
        out.fixed(ring.cy - ring.radius * std::cos(middle) + at.label_font * 0.35);
        out << '"';
        td_sector_state state = main_state(all);
        // These two states have light colours in state_styles, on which the white fill inherited
        // from the label group would be hard to read.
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
    // Trailing spaces go before the length is tested, so 80 characters padded to 140 print whole,
    // without an ellipsis.
    while (len > 0 && text[len - 1] == ' ')
        --len;
    if (len <= comment_line_limit) {
        out.cp437_text(text, len);
        return;
    }
    // A line of 121 characters shows its first 120 and then the ellipsis, U+2026.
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
    // The year is stored as an offset from 1900, so 92 prints as 1992. The other fields are
    // printed just as they stand, even when out of range.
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
    // Widening the first factor carries the whole product in 64 bits: 80 cylinders, 2 heads, 18
    // sectors and 512 bytes give 1474560.
    uint64_t bytes = uint64_t{g.cylinders} * g.heads * g.sectors * g.sector_size;
    out << "raw geometry: " << g.cylinders << (g.cylinders == 1 ? " cylinder, " : " cylinders, ") << g.heads
        << (g.heads == 1 ? " head, " : " heads, ") << g.sectors << (g.sectors == 1 ? " sector" : " sectors")
        << " of " << g.sector_size << " bytes from sector " << g.first_sector << " (" << bytes << " bytes)";
}

// Starts a line of header text at the left margin, `line` lines down.
void text_at(svg_writer &out, const layout &at, double y, const char *extra = "") {
    // Leaves the text element open for the caller to fill and close. `extra` goes straight into
    // the tag, so it must bring its own leading space.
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
    // Runs one step past the last state; that extra step is the entry for places without a sector,
    // which has neither a count nor a css class.
    for (unsigned state = 0; state <= TD_SECTOR_STATES; ++state) {
        bool empty = state == TD_SECTOR_STATES;
        // Corruption in the file is named only where there is some, so the
        // pictures of sound images keep their legend.
        if (state == TD_STATE_CORRUPT && facts.counts[state] == 0)
            continue;
        const char *name = empty ? "no sector" : td_sector_state_str(static_cast<td_sector_state>(state));
        // Counts the name, a space and the digits: a 4-letter name with 720 sectors makes 4 + 1 +
        // 3 = 8 characters. At font size 10 the item is then 9 + 4 + 48 + 12 = 73 pixels wide.
        size_t characters = std::strlen(name) + (empty ? 0 : 1 + digits(facts.counts[state]));
        double item = swatch + at.font * 0.4 + text_width(at.font, characters) + at.font * 1.2;
        // An item wraps only when something already stands in the row, so one wider than the
        // picture gets a row to itself instead of leaving an empty row above it.
        if (x > at.margin && x + item > width - at.margin) {
            x = at.margin;
            y += at.line;
        }
        if (draw) {
            if (empty)
                out << "<path stroke=\"" << empty_ring_colour << "\" d=\"M";
            else
                out << "<path class=\"" << state_styles[state].css_class << "\" d=\"M";
            // The swatch is a horizontal line as thick as it is long, which makes a square; it is
            // raised to centre on the text beside it. As a stroke it takes its colour from the
            // same rules as the arcs.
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
        // Advances whether or not anything is drawn, so that the measuring pass wraps at the same
        // items as the drawing pass.
        x += item;
    }
    return y + at.line;
}

// Where a cylinder and head holds more than one track (a copy, or a track
// header that names the same place again): how many, and the first
// places with their counts. Returns the y of the line after it.
double stored_again_line(svg_writer &out, const layout &at, const disk_facts &facts, double y, bool draw) {
    // Returning y unchanged leaves no blank line in the header.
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
        // One counter walks both disks with 256 cylinders each: place 300 is disk 1, cylinder 44.
        // A single loop lets one break end the whole list.
        for (uint32_t place = 0; place < facts.disks * 256; ++place) {
            uint32_t d = place / 256, c = place % 256, copies = facts.copies[d][c];
            if (copies < 2)
                continue;
            // The seventh place found prints the ellipsis and ends the list, so exactly six places
            // show without one. The increment happens here, so `listed` is already 1 when the
            // first place picks its separator.
            if (listed++ == shown) {
                out << ", ";
                out.character(0x2026);
                break;
            }
            out << (listed == 1 ? " " : ", ") << c << '/' << static_cast<uint32_t>(facts.heads[d]) << ' ';
            // U+00D7 is the multiplication sign: cylinder 5 of head 0 with two tracks is written
            // as 5/0, a space, the sign and 2.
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
    // The first item follows the lead on the same row. sizeof counts the closing NUL too, which
    // adds one character's width to the space after the lead.
    double x = at.margin + text_width(at.font, sizeof lead) + at.font * 0.6;
    for (uint32_t i = 0; i < facts.listed_count; ++i) {
        const listed_head &h = facts.listed[i];
        // "head H: T tracks, S sectors"
        size_t characters = 7 + digits(h.head) + digits(h.tracks) + (h.tracks == 1 ? 8 : 9) +
                            digits(h.sectors) + (h.sectors == 1 ? 7 : 8);
        // The character count must follow the text printed below: "head 2: 40 tracks, 360 sectors"
        // is 7 + 1 + 2 + 9 + 3 + 8 = 30.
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
    // y is the baseline of the next line. Each advance stands outside the `draw` tests, and a new
    // line must do the same: the disks are placed by the measured height, so a difference between
    // the passes would make text and disks overlap.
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
    // The text line needs a comment that isn't empty, while the date line below needs only the
    // comment header.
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
            // Without this case the index of the last track would wrap below zero.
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
    // legend returns the baseline of the row after it; taking one line off gives its last row, and
    // the margin then separates that from the disks.
    return legend(out, at, facts, y, draw) - at.line + at.margin;
}

// Draws all the rings of a disk at once as one circle with a thick stroke. For outer radius 480
// and hub 86.4 the circle has radius 283.2 and width 393.6, which reaches exactly from 86.4 to
// 480. It must come before the arcs, as later elements cover earlier ones in SVG.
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

// The scale runs from the outer edge to the hub, left to right, so cylinder 0 is at the left end,
// as its ring is the outermost.
void cylinder_scale(svg_writer &out, const layout &at, uint32_t index) {
    double cx = index * static_cast<double>(at.size) + at.size / 2.0;
    double y = at.header_height + at.size + at.font * 0.3;
    double tick = at.font * 0.5;
    // Numbers every 10, 20, 50, ... cylinders, as many as fit.
    uint32_t every = 10;
    double room = text_width(at.font, digits(at.cylinders)) + at.font;
    // With 160 cylinders, font size 20 and rings 2.46 pixels wide, a number needs 3 * 20 * 0.6 +
    // 20 = 56 pixels: 10 gives 24.6, 20 gives 49.2 and 50 gives 123, so every 50th is numbered.
    // The upper limit ends the loop however narrow the rings are.
    while (every * at.ring_width < room && every < 100000)
        every = every == 10 ? 20 : every == 20 ? 50 : every * 2;
    out << "<path class=\"scale\" fill=\"none\" stroke=\"#202020\" stroke-width=\"1\" d=\"M";
    out.fixed(cx - at.outer_radius);
    out << ' ';
    out.fixed(y);
    out << 'H';
    out.fixed(cx - at.inner_radius);
    // Ticks stay at every tenth cylinder and are added to the same path as the line. `every` is a
    // multiple of 10, so each number has a tick above it.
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
        // The half puts the number under the middle of the ring, at the same radius place_of gives
        // the arcs.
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

// Gathers the facts, plans the layout, measures the header, then writes the document from back to
// front: background, header, disk faces and scales, arcs, sector numbers. Nothing is written
// before the facts are complete, so running out of memory there leaves no partial picture.
td_status draw(const td_disk &disk, const td_map_options &options, svg_writer &out) {
    auto *facts = new (std::nothrow) disk_facts;
    if (facts == nullptr || !gather_facts(disk, *facts)) {
        // Covers both failures: when the allocation itself failed the pointer is null, and
        // deleting null does nothing.
        delete facts;
        return TD_ERR_NOMEM;
    }
    layout at = plan(options, *facts);
    // plan() leaves header_height at zero. It must be set before the total height is computed and
    // before disk_face, cylinder_scale and place_of use it to move the disks below the header.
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
    // Passes the first track of each drawn cylinder and head in stored order, the same choice
    // gather_facts made for the length of a full ring.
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
        // A fresh filter is needed, as the one above has marked every drawn place as seen and
        // would reject all tracks. A separate pass puts the numbers on top of all the arcs.
        drawn_tracks labelled(*facts);
        for (uint32_t t = 0; t < disk.track_count; ++t)
            if (labelled.next(disk.tracks[t]))
                label_track(out, disk, disk.tracks[t], at, *facts);
        out << "</g>\n";
    }
    out << "</svg>\n";
    delete facts;
    // The writes above return nothing that is tested; flush() delivers the rest of the text, and
    // its result decides between success and TD_ERR_IO.
    return out.flush() ? TD_OK : TD_ERR_IO;
}

} // namespace

extern "C" {

// `disk` and `sink` must not be null, as both are dereferenced. `options` may be null, which means
// the defaults.
td_status td_disk_svg(const td_disk *disk, const td_map_options *options, const td_sink *sink) {
    // Works on a copy, so filling in the default size does not change the caller's options. The
    // name is still the caller's string and must stay valid during the call.
    td_map_options chosen{};
    if (options != nullptr)
        chosen = *options;
    // Zero is replaced before the range test, so it means the default size instead of being
    // refused as too small.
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
