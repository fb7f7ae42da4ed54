// Loss events and the warning lines made of them, one text per kind, so
// that every program and the web page word them alike.
#include "loss_text.h"

#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// What a kind says: the noun for one and for several, and what was done.
// "%X" in `done` stands for the fill byte.
struct kind_text {
    const char *one;
    const char *several;
    // Empty for the kinds whose outcome is worded in add_done or add_loss_line.
    const char *done;
    bool track_positions; // positions are cylinder/head
};

// Indexed by td_loss_kind, so the entries must stand in the enum's order, and kinds with a line of
// their own keep an empty place. A kind without an entry would have null texts, which
// line_buffer::add cannot take.
const kind_text kind_texts[TD_LOSS_KIND_COUNT] = {
    {"", "", "", false}, // TD_LOSS_DAMAGE has a line of its own
    // The two corrupt kinds say what was written and, by `marked`, whether
    // it is marked (corrupt_done).
    {"sector corrupt in the image file (stored CRC does not match)",
     "sectors corrupt in the image file (stored CRC does not match)", "written as stored", false},
    {"sector corrupt in the image file (payload does not expand)",
     "sectors corrupt in the image file (payload does not expand)",
     "written as far as it expands, padded with %X", false},
    {"sector missing", "sectors missing", "filled with %X", false},
    {"sector without data", "sectors without data", "filled with %X", false},
    {"sector with a data CRC error", "sectors with a data CRC error", "written as read", false},
    {"sector with deleted data", "sectors with deleted data", "written as normal data", false},
    {"duplicate sector", "duplicate sectors", "dropped", false},
    {"sector of another size or outside the geometry", "sectors of another size or outside the geometry",
     "dropped", false},
    {"sector whose ID names another cylinder or head", "sectors whose ID names another cylinder or head",
     "placed by physical track", false},
    {"sector whose data expands to another length", "sectors whose data expands to another length",
     "padded with %X or cut", false},
    {"sector larger than 8192 bytes", "sectors larger than 8192 bytes", "dropped", false},
    {"sector of another size than most on its track", "sectors of another size than most on their track",
     "dropped", false},
    {"track on a head above 1", "tracks on a head above 1", "dropped", true},
    {"second track of the same cylinder and head", "second tracks of the same cylinder and head", "dropped",
     true},
    {"", "", "", false}, // TD_LOSS_COMMENT: no count, no positions
    {"track whose sectors do not fit in one turn", "tracks whose sectors do not fit in one turn",
     "sectors past the end dropped", true},
    {"", "", "", false}, // TD_LOSS_RATE: a line of its own
    {"track on cylinder 255", "tracks on cylinder 255", "dropped", true},
    {"track header with a CRC error", "track headers with a CRC error", "", true},
    {"sector whose data expands to nothing", "sectors whose data expands to nothing",
     "written as data unavailable", false},
    {"track past the last cylinder the format holds", "tracks past the last cylinder the format holds",
     "dropped", true},
    {"track of more than 29 sectors", "tracks of more than 29 sectors", "sectors past the 29th dropped",
     true},
};

bool is_corrupt_kind(td_loss_kind kind) {
    return kind == TD_LOSS_CORRUPT_CRC || kind == TD_LOSS_CORRUPT_PAYLOAD;
}

// Appends to a caller's buffer as snprintf would, counting what does not fit.
struct line_buffer {
    char *buf;
    size_t size;
    // Length of the whole text without its NUL. It keeps growing past `size`, which is how a
    // caller learns the room needed.
    size_t len = 0;

    // With size 8 and len 5, adding "abcd" copies "ab", puts the NUL at index 7 and makes len 9;
    // later calls then write nothing and only count.
    void add(const char *text) {
        size_t n = std::strlen(text);
        // This also covers size 0, where nothing may be written and size - 1 would wrap.
        if (len < size) {
            size_t room = size - 1 - len;
            std::memcpy(buf + len, text, n < room ? n : room);
            buf[len + (n < room ? n : room)] = '\0';
        }
        len += n;
    }
    void add_number(unsigned long long value) {
        // Room for the 20 digits of the largest 64-bit value and the NUL.
        char digits[24];
        std::snprintf(digits, sizeof digits, "%llu", value);
        add(digits);
    }
    void add_hex_byte(uint8_t value) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "0x%02X", value);
        add(digits);
    }
    // `text` with each "%X" as the fill byte.
    void add_with_fill(const char *text, uint8_t fill) {
        for (const char *p = text; *p != '\0'; ++p) {
            // Reading p[1] stays within the text, since p[0] is not the NUL; a lone "%" at the end
            // is added as it is.
            if (p[0] == '%' && p[1] == 'X') {
                add_hex_byte(fill);
                ++p;
            } else {
                char one[2] = {*p, '\0'};
                add(one);
            }
        }
    }
};

const char *record_name(int kind) {
    switch (kind) {
    case TD_REC_IMG_HDR: return "image header";
    case TD_REC_COMMENT_HDR: return "comment header";
    case TD_REC_TRACK_HDR:
    // The end mark takes the place of a track header, so damage there is worded the same.
    case TD_REC_END_HDR: return "track header";
    case TD_REC_SECTOR_HDR: return "sector header";
    case TD_REC_SECTOR_DATA_HDR: return "sector data header";
    case TD_REC_PAYLOAD: return "sector payload";
    default: return "record";
    }
}

// Damage in these records falls within the last track in the list; any other record is taken to
// come after it.
bool inside_a_track(int kind) {
    return kind == TD_REC_SECTOR_HDR || kind == TD_REC_SECTOR_DATA_HDR || kind == TD_REC_PAYLOAD;
}

// Accepts a null disk, which reads as damage before the first track at offset 0.
void add_damage(line_buffer &line, const td_disk *disk) {
    line.add("damaged image, reading stopped ");
    if (disk == nullptr || disk->track_count == 0) {
        line.add("before the first track");
    } else {
        const td_disk_track &last = disk->tracks[disk->track_count - 1];
        line.add(inside_a_track(disk->damage_record) ? "in track " : "after track ");
        line.add_number(last.cylinder);
        line.add("/");
        line.add_number(last.head);
    }
    line.add(": ");
    // Tested first, so a packed image gets no record name or offset, whatever else is set.
    if (disk != nullptr && disk->packed != 0) {
        line.add("compressed data damaged or cut short");
    } else if (disk != nullptr && disk->imd != 0) {
        line.add("ImageDisk track record not valid or cut short at offset ");
        line.add_number(disk->damage_offset);
    } else {
        line.add(record_name(disk != nullptr ? disk->damage_record : 0));
        line.add(" not valid at offset ");
        line.add_number(disk != nullptr ? disk->damage_offset : 0);
    }
}

// Gives " 0/0/5" for a sector and " 0/0" with `track_only`. A track header whose track was moved
// shows both places, as in " 40/0 -> 39/0".
void add_position(line_buffer &line, const td_loss &loss, bool track_only) {
    line.add(" ");
    if (loss.kind == TD_LOSS_TRACK_HEADER &&
        (loss.stored_cylinder != loss.cylinder || loss.stored_head != loss.head)) {
        line.add_number(loss.stored_cylinder);
        line.add("/");
        line.add_number(loss.stored_head);
        line.add(" -> ");
    }
    line.add_number(loss.cylinder);
    line.add("/");
    line.add_number(loss.head);
    if (!track_only) {
        line.add("/");
        line.add_number(loss.sector);
    }
}

// Whether every track header event is known and none of them moved its track.
bool stays(const td_loss *positions, uint32_t listed, uint32_t count) {
    // Events that are not listed cannot be checked, so the answer is no, and add_done then says
    // the tracks were placed by their sector IDs.
    if (listed < count)
        return false;
    for (uint32_t i = 0; i < listed; ++i)
        if (positions[i].stored_cylinder != positions[i].cylinder ||
            positions[i].stored_head != positions[i].head)
            return false;
    return true;
}

// Gives td_loss_log_add the untyped signature a td_loss_sink calls.
void add_to_log(void *ctx, const td_loss *loss) {
    td_loss_log_add(static_cast<td_loss_log *>(ctx), loss);
}

} // namespace

extern "C" {

// Reports one event for each track whose header CRC failed, in stored order, with both the stored
// place and the one the track was given.
void td_disk_header_losses(const td_disk *disk, const td_loss_sink *losses) {
    if (losses == nullptr)
        return;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.header_crc_ok != 0)
            continue;
        td_loss loss{TD_LOSS_TRACK_HEADER,  track.cylinder,    track.head, 0,
                     track.stored_cylinder, track.stored_head, 0};
        // The event lives on the stack for this call only, so a sink that keeps it must copy it,
        // as td_loss_log_add does.
        losses->report(losses->ctx, &loss);
    }
}

// Returns 0 and leaves `loss` untouched when the disk is not damaged. Otherwise the position is
// that of the last track read, or 0/0 when there is none.
int td_disk_damage(const td_disk *disk, td_loss *loss) {
    if (disk->damaged == 0)
        return 0;
    *loss = td_loss{TD_LOSS_DAMAGE, 0, 0, 0, 0, 0, 0};
    if (disk->track_count > 0) {
        loss->cylinder = disk->tracks[disk->track_count - 1].cylinder;
        loss->head = disk->tracks[disk->track_count - 1].head;
    }
    return 1;
}

void td_loss_log_init(td_loss_log *log) {
    std::memset(log, 0, sizeof *log);
}

void td_loss_log_add(td_loss_log *log, const td_loss *loss) {
    auto kind = static_cast<unsigned>(loss->kind);
    // The cast turns a negative kind into a large number, so one comparison keeps both ends out of
    // the arrays.
    if (kind >= TD_LOSS_KIND_COUNT)
        return;
    uint32_t &count = log->count[kind];
    // The count is also the index of the next free place, so the first TD_LOSS_POSITIONS events
    // are kept and later ones only counted.
    if (count < TD_LOSS_POSITIONS)
        log->first[kind][count] = *loss;
    // The count stops at its maximum; wrapping to 0 would make the kind look absent and overwrite
    // the first positions.
    if (count < UINT32_MAX)
        ++count;
    if (log->total < UINT32_MAX)
        ++log->total;
}

// The sink points to the log without owning it, so the log must outlive every use of the sink.
td_loss_sink td_loss_log_sink(td_loss_log *log) {
    return td_loss_sink{&add_to_log, log};
}

} // extern "C"

namespace {

// What the writer did with the `count` events of `kind`, after ", ".
void add_done(line_buffer &line, td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
              uint8_t fill) {
    const kind_text &text = kind_texts[static_cast<unsigned>(kind)];
    line.add(", ");
    if (is_corrupt_kind(kind)) {
        line.add_with_fill(text.done, fill);
        // The first listed event speaks for all of them; with none listed, the line says there is
        // no mark.
        bool marked = listed > 0 && positions[0].marked != 0;
        line.add(marked ? (count == 1 ? ", marked as a data error" : ", marked as data errors")
                        : ", with no mark of the error");
    } else if (kind != TD_LOSS_TRACK_HEADER) {
        line.add_with_fill(text.done, fill);
    } else if (stays(positions, listed, count)) {
        line.add(count == 1 ? "kept where it says" : "kept where they say");
    } else {
        line.add(count == 1 ? "placed by its sector IDs" : "placed by their sector IDs");
    }
}

// The line of `count` events of `kind`: with `source`, after
// "warning: SOURCE: "; with `done`, saying what the writer did with them.
void add_loss_line(line_buffer &line, td_loss_kind kind, uint32_t count, const td_loss *positions,
                   uint32_t listed, const char *source, uint8_t fill, const td_disk *disk, bool done) {
    // Callers must have checked `kind` against TD_LOSS_KIND_COUNT, as it indexes the table below.
    // A usual line reads "1 sector missing, filled with 0xE5: 0/0/5".
    auto k = static_cast<unsigned>(kind);
    if (source != nullptr) {
        line.add("warning: ");
        line.add(source);
        line.add(": ");
    }
    // The three kinds handled before the table lookup have empty entries there and return without
    // a count or positions.
    if (kind == TD_LOSS_DAMAGE) {
        add_damage(line, disk);
        return;
    }
    if (kind == TD_LOSS_COMMENT) {
        line.add(done ? "control characters dropped from the comment" : "control characters in the comment");
        return;
    }
    if (kind == TD_LOSS_RATE) {
        line.add("unknown data rate");
        if (done) {
            line.add(", written as ");
            // An event of this kind carries the data rate in its `sector` field; without a listed
            // event, rate 0 is named.
            line.add(td_data_rate_str(listed > 0 ? positions[0].sector : 0));
        }
        return;
    }
    const kind_text &text = kind_texts[k];
    line.add_number(count);
    line.add(" ");
    line.add(count == 1 ? text.one : text.several);
    // Callers may pass a `listed` that is too high: td_loss_log_line always gives
    // TD_LOSS_POSITIONS. With a count of 2 only two positions are read, as the rest hold no event.
    if (listed > TD_LOSS_POSITIONS)
        listed = TD_LOSS_POSITIONS;
    if (listed > count)
        listed = count;
    // This has to follow the clamping, since add_done reads positions[0] and compares `listed`
    // with `count`.
    if (done)
        add_done(line, kind, count, positions, listed, fill);
    line.add(":");
    for (uint32_t i = 0; i < listed; ++i)
        add_position(line, positions[i], text.track_positions);
    // Three events with two listed end in two positions and " ...".
    if (count > listed)
        line.add(" ...");
}

} // namespace

// Builds the line twice, first to measure it and then to write it, so both calls must take the
// same arguments. The fill byte is 0 because it is used only when `done` is true.
std::string loss_finding(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                         const char *source, const td_disk *disk) {
    auto k = static_cast<unsigned>(kind);
    if (count == 0 || k >= TD_LOSS_KIND_COUNT)
        return {};
    char probe[1];
    // Size 0 keeps add from writing, so the probe merely supplies a valid pointer.
    line_buffer measure{probe, 0};
    add_loss_line(measure, kind, count, positions, listed, source, 0, disk, false);
    // One more byte for the NUL that add writes; the resize below takes it off again.
    std::string text(measure.len + 1, '\0');
    line_buffer line{text.data(), text.size()};
    add_loss_line(line, kind, count, positions, listed, source, 0, disk, false);
    text.resize(measure.len);
    return text;
}

extern "C" {

// Returns the length of the whole line without its NUL, so a result of `size` or more means the
// text in `buf` was cut. An empty count or an unknown kind gives 0.
size_t td_loss_line(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                    const char *source, uint8_t fill, const td_disk *disk, char *buf, size_t size) {
    line_buffer line{buf, size};
    // Set before any return, so the caller gets a terminated string even when there is no line.
    if (size > 0)
        buf[0] = '\0';
    auto k = static_cast<unsigned>(kind);
    if (count == 0 || k >= TD_LOSS_KIND_COUNT)
        return 0;
    add_loss_line(line, kind, count, positions, listed, source, fill, disk, true);
    return line.len;
}

// Follows the same rules for the buffer and the result as td_loss_line, but `source` must not be
// null here, as it is added without a check.
size_t td_trailing_line(uint32_t count, int padding, const char *source, char *buf, size_t size) {
    line_buffer line{buf, size};
    if (size > 0)
        buf[0] = '\0';
    if (count == 0)
        return 0;
    line.add("note: ");
    line.add(source);
    line.add(": ");
    line.add_number(count);
    line.add(count == 1 ? " byte" : " bytes");
    line.add(" behind the end of the image");
    if (padding != 0)
        line.add(", probably transfer padding");
    line.add("; not read");
    return line.len;
}

size_t td_loss_log_line(const td_loss_log *log, td_loss_kind kind, const char *source, uint8_t fill,
                        const td_disk *disk, char *buf, size_t size) {
    auto k = static_cast<unsigned>(kind);
    // Checked here as well as in td_loss_line, because the log's arrays are indexed before that
    // call.
    if (k >= TD_LOSS_KIND_COUNT) {
        if (size > 0)
            buf[0] = '\0';
        return 0;
    }
    // A kind that never occurred has count 0, which td_loss_line turns into an empty line.
    return td_loss_line(kind, log->count[k], log->first[k], TD_LOSS_POSITIONS, source, fill, disk, buf, size);
}

} // extern "C"
