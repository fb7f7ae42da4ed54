// Reading an ImageDisk file (docs/imd.md) into the disk model: the file is
// turned into the normal image it stands for, record by record, which the
// model then reads and owns. So every writer, lookup and picture works on
// an IMD dump as on a TeleDisk one, with the same bounds: a track record is
// read only as far as its bytes reach, and the image is capped by the size
// limit before it is made.
#include "teledisk.h"

#include "disk/image_builder.h"
#include "format/facts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t signature[4] = {'I', 'M', 'D', ' '};
constexpr uint8_t text_end = 0x1A;

// Track record: five fixed bytes, then the maps.
constexpr uint32_t track_fixed = 5;
constexpr uint32_t track_mode = 0;
constexpr uint32_t track_cylinder = 1;
constexpr uint32_t track_head = 2;
constexpr uint32_t track_count = 3;
constexpr uint32_t track_size_code = 4;

constexpr uint8_t max_mode = 5;
constexpr uint8_t first_mfm_mode = 3;
constexpr uint8_t head_bit = 0x01;
constexpr uint8_t head_reserved_bits = 0x3E;
constexpr uint8_t cylinder_map_bit = 0x80;
constexpr uint8_t head_map_bit = 0x40;
constexpr uint8_t size_table_code = 0xFF;
constexpr unsigned max_sectors = TD_END_OF_IMAGE - 1;

// Data record types: 0 unavailable; t - 1 is a set of these bits.
constexpr uint8_t max_type = 8;
constexpr unsigned type_compressed = 1;
constexpr unsigned type_deleted = 2;
constexpr unsigned type_error = 4;

// What the model's image says of the disk as a whole.
constexpr uint8_t image_version = 21;
constexpr uint8_t fm_side_bit = 0x80;
constexpr uint8_t drive_5_25 = 1;
constexpr uint8_t drive_5_25_48_tpi = 2;
constexpr uint8_t drive_3_5_double = 3;
constexpr uint8_t drive_3_5_high = 4;
constexpr uint8_t drive_8_inch = 5;
constexpr uint32_t most_5_25_high_track = 15 * 512;
constexpr unsigned most_48_tpi_cylinders = 45;
constexpr unsigned first_year = 1900;
constexpr unsigned year_span = 256;

// A pattern payload of one 4-byte record: the fill byte twice, repeated
// over the sector.
constexpr uint32_t pattern_record = 4;

bool has_signature(const td_file &file) {
    return file.size >= sizeof signature && std::memcmp(file.data, signature, sizeof signature) == 0;
}

// The data rate code of a mode: 0 250 kbps, 1 300 kbps, 2 500 kbps.
uint8_t rate_code(uint8_t mode) {
    return static_cast<uint8_t>(2 - mode % first_mfm_mode);
}

// Reads a decimal number of 1 to 4 digits at `line[*at]`, after blanks.
bool read_number(const uint8_t *line, size_t len, size_t *at, unsigned *value) {
    while (*at < len && line[*at] == ' ')
        ++*at;
    unsigned digits = 0;
    *value = 0;
    while (*at < len && digits < 4 && line[*at] >= '0' && line[*at] <= '9') {
        *value = *value * 10 + static_cast<unsigned>(line[*at] - '0');
        ++*at;
        ++digits;
    }
    return digits > 0;
}

bool read_mark(const uint8_t *line, size_t len, size_t *at, uint8_t mark) {
    if (*at >= len || line[*at] != mark)
        return false;
    ++*at;
    return true;
}

// The date of the header line "IMD v.vv: dd/mm/yyyy hh:mm:ss" into the
// comment header's fields; false when the line holds none.
bool read_date(const uint8_t *line, size_t len, td_comment_hdr &hdr) {
    const void *colon = std::memchr(line, ':', len);
    if (colon == nullptr)
        return false;
    size_t at = static_cast<size_t>(static_cast<const uint8_t *>(colon) - line) + 1;
    unsigned day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!read_number(line, len, &at, &day) || !read_mark(line, len, &at, '/') ||
        !read_number(line, len, &at, &month) || !read_mark(line, len, &at, '/') ||
        !read_number(line, len, &at, &year) || !read_number(line, len, &at, &hour) ||
        !read_mark(line, len, &at, ':') || !read_number(line, len, &at, &minute) ||
        !read_mark(line, len, &at, ':') || !read_number(line, len, &at, &second))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < first_year ||
        year >= first_year + year_span || hour > 23 || minute > 59 || second > 59)
        return false;
    hdr.year = static_cast<uint8_t>(year - first_year);
    hdr.month = static_cast<uint8_t>(month - 1);
    hdr.day = static_cast<uint8_t>(day);
    hdr.hour = static_cast<uint8_t>(hour);
    hdr.minute = static_cast<uint8_t>(minute);
    hdr.second = static_cast<uint8_t>(second);
    return true;
}

// The comment text as the comment header keeps it: each line break a NUL,
// the last one dropped, at most 65535 bytes. Writes into `out`, which
// holds `len` bytes; returns the length.
uint16_t comment_text(const uint8_t *text, size_t len, uint8_t *out) {
    if (len >= 2 && text[len - 2] == '\r' && text[len - 1] == '\n')
        len -= 2;
    else if (len >= 1 && text[len - 1] == '\n')
        len -= 1;
    size_t n = 0;
    for (size_t i = 0; i < len && n < UINT16_MAX; ++i) {
        if (text[i] == '\r' && i + 1 < len && text[i + 1] == '\n')
            continue; // the LF that follows makes the NUL
        out[n++] = text[i] == '\n' ? 0 : text[i];
    }
    return static_cast<uint16_t>(n);
}

// The size code of a size table entry; -1 for a size of no code 0 to 6.
int size_code_of(uint16_t size) {
    for (int code = 0; code <= td_format::largest_real_size_code; ++code)
        if (size == 128u << code)
            return code;
    return -1;
}

// What the reader learns of the disk as a whole.
struct disk_facts {
    bool any_track = false;
    uint8_t rate = 0;
    bool fm = false;
    unsigned highest_head = 0;
    unsigned highest_cylinder = 0;
    uint32_t largest_track = 0; // bytes of data on the fullest track
};

// The drive type the image header names, from the first track's rate and
// the disk's size: it sets the rotation of an HFE export.
uint8_t drive_type(const disk_facts &facts) {
    if (facts.rate == 2)
        return facts.fm ? drive_8_inch
                        : (facts.largest_track <= most_5_25_high_track ? drive_5_25 : drive_3_5_high);
    if (facts.rate == 1)
        return drive_5_25;
    return facts.highest_cylinder > most_48_tpi_cylinders ? drive_3_5_double : drive_5_25_48_tpi;
}

// Where reading stopped at a record that is not valid.
struct damage {
    bool found = false;
    uint32_t offset = 0;
    int record = 0;
};

class imd_reader {
  public:
    imd_reader(const td_file &file, image_builder &out) : file_(file), out_(out) {}

    // Reads the track records from `pos` to the end of the file.
    void read_tracks(uint32_t pos) {
        while (pos < file_.size && out_.ok() && !damage_.found)
            pos = read_track(pos);
    }

    const disk_facts &facts() const { return facts_; }
    const damage &where() const { return damage_; }

  private:
    uint32_t fail(uint32_t offset, int record) {
        damage_ = damage{true, offset, record};
        return file_.size;
    }
    uint32_t left(uint32_t pos) const { return file_.size - pos; }

    uint32_t read_track(uint32_t start) {
        const uint8_t *b = file_.data + start;
        if (left(start) < track_fixed)
            return fail(start, TD_REC_TRACK_HDR);
        uint8_t mode = b[track_mode], cylinder = b[track_cylinder], head_byte = b[track_head];
        unsigned count = b[track_count];
        uint8_t code = b[track_size_code];
        if (mode > max_mode || (head_byte & head_reserved_bits) != 0 || count > max_sectors ||
            (code > td_format::largest_real_size_code && code != size_table_code))
            return fail(start, TD_REC_TRACK_HDR);
        // Bytes per sector in the maps: the numbers, the IDs, the sizes.
        uint32_t maps = 1u + ((head_byte & cylinder_map_bit) != 0 ? 1u : 0u) +
                        ((head_byte & head_map_bit) != 0 ? 1u : 0u) + (code == size_table_code ? 2u : 0u);
        uint32_t pos = start + track_fixed;
        if (left(pos) < maps * count)
            return fail(start, TD_REC_TRACK_HDR);
        const uint8_t *numbers = file_.data + pos;
        pos += count;
        const uint8_t *cylinders = nullptr, *heads = nullptr, *sizes = nullptr;
        if ((head_byte & cylinder_map_bit) != 0) {
            cylinders = file_.data + pos;
            pos += count;
        }
        if ((head_byte & head_map_bit) != 0) {
            heads = file_.data + pos;
            pos += count;
        }
        uint8_t codes[max_sectors];
        if (code == size_table_code) {
            sizes = file_.data + pos;
            pos += 2 * count;
        }
        uint32_t track_bytes = 0;
        for (unsigned i = 0; i < count; ++i) {
            int c = sizes != nullptr ? size_code_of(td_format::le16(sizes + 2 * i)) : code;
            if (c < 0)
                return fail(start, TD_REC_TRACK_HDR);
            codes[i] = static_cast<uint8_t>(c);
            track_bytes += 128u << c;
        }

        uint8_t head = static_cast<uint8_t>(head_byte & head_bit);
        bool fm = mode < first_mfm_mode;
        if (!facts_.any_track) {
            facts_.any_track = true;
            facts_.rate = rate_code(mode);
            facts_.fm = fm;
        }
        facts_.highest_head = head > facts_.highest_head ? head : facts_.highest_head;
        facts_.highest_cylinder = cylinder > facts_.highest_cylinder ? cylinder : facts_.highest_cylinder;
        facts_.largest_track = track_bytes > facts_.largest_track ? track_bytes : facts_.largest_track;

        uint32_t track_at = out_.track_header(static_cast<uint8_t>(count), cylinder,
                                              static_cast<uint8_t>(head | (fm ? fm_side_bit : 0)));
        for (unsigned i = 0; i < count && out_.ok(); ++i) {
            td_sector_hdr hdr{cylinders != nullptr ? cylinders[i] : cylinder,
                              heads != nullptr ? heads[i] : head,
                              numbers[i],
                              codes[i],
                              0,
                              0};
            if (pos >= file_.size || file_.data[pos] > max_type) {
                out_.set_track_sectors(track_at, static_cast<uint8_t>(i));
                return fail(pos, TD_REC_SECTOR_HDR);
            }
            pos = read_sector(pos, hdr);
            if (damage_.found) {
                out_.set_track_sectors(track_at, static_cast<uint8_t>(i));
                return file_.size;
            }
        }
        return pos;
    }

    // One data record at `pos`, for the sector of `hdr`; returns the offset
    // behind it.
    uint32_t read_sector(uint32_t pos, td_sector_hdr &hdr) {
        uint8_t type = file_.data[pos];
        if (type == 0) {
            hdr.flags = TD_FLAG_NO_DATA;
            out_.sector_header(hdr);
            return pos + 1;
        }
        unsigned bits = type - 1u;
        uint32_t size = td_sector_size(&hdr);
        uint32_t stored = (bits & type_compressed) != 0 ? 1 : size;
        if (left(pos + 1) < stored)
            return fail(pos, TD_REC_SECTOR_HDR);
        const uint8_t *data = file_.data + pos + 1;
        hdr.flags = static_cast<uint8_t>(((bits & type_deleted) != 0 ? TD_FLAG_DELETED : 0) |
                                         ((bits & type_error) != 0 ? TD_FLAG_CRC_ERROR : 0));
        if ((bits & type_compressed) != 0) {
            hdr.crc = static_cast<uint8_t>(td_crc16_repeat(data, 1, size, 0) & 0xFF);
            out_.sector_header(hdr);
            uint16_t repeat = static_cast<uint16_t>(size / 2);
            const uint8_t pattern[pattern_record] = {static_cast<uint8_t>(repeat & 0xFF),
                                                     static_cast<uint8_t>(repeat >> 8), data[0], data[0]};
            out_.sector_data(TD_ENC_PATTERN, pattern, pattern_record);
        } else {
            hdr.crc = static_cast<uint8_t>(td_crc16(data, size, 0) & 0xFF);
            out_.sector_header(hdr);
            out_.sector_data(TD_ENC_RAW, data, size);
        }
        return pos + 1 + stored;
    }

    const td_file &file_;
    image_builder &out_;
    disk_facts facts_;
    damage damage_;
};

} // namespace

extern "C" {

int td_file_is_imd(const td_file *file) {
    return has_signature(*file) ? 1 : 0;
}

td_status td_disk_load_imd_limited(const td_file *file, uint32_t max_size, td_disk *disk) {
    *disk = td_disk{};
    if (!has_signature(*file))
        return TD_ERR_INVALID;
    const void *end = std::memchr(file->data, text_end, file->size);
    if (end == nullptr)
        return TD_ERR_INVALID;
    const auto text_size = static_cast<size_t>(static_cast<const uint8_t *>(end) - file->data);

    // The header line ends at the first line feed; the comment follows it.
    const void *lf = std::memchr(file->data, '\n', text_size);
    size_t line_len =
        lf != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(lf) - file->data) : text_size;
    size_t comment_at = lf != nullptr ? line_len + 1 : text_size;

    td_comment_hdr comment{};
    bool dated = read_date(file->data, line_len, comment);
    auto *text = static_cast<uint8_t *>(std::malloc(text_size - comment_at + 1));
    if (text == nullptr)
        return TD_ERR_NOMEM;
    uint16_t text_len = comment_text(file->data + comment_at, text_size - comment_at, text);

    image_builder out(max_size);
    td_img_hdr img{};
    img.version = image_version;
    img.has_comment = dated || text_len > 0 ? 1 : 0;
    out.image_header(img);
    if (img.has_comment != 0)
        out.comment(comment, text, text_len);
    std::free(text);

    imd_reader reader(*file, out);
    reader.read_tracks(static_cast<uint32_t>(text_size) + 1);
    const disk_facts &facts = reader.facts();
    img.data_rate = facts.rate;
    img.drv_type = drive_type(facts);
    img.sides = static_cast<uint8_t>(facts.highest_head + 1);
    out.image_header(img);
    out.end_of_image();
    if (out.too_large())
        return TD_ERR_TOO_LARGE;
    if (out.no_memory())
        return TD_ERR_NOMEM;

    td_file normal = out.release();
    td_status status = td_disk_adopt_image(&normal, disk);
    if (status != TD_OK)
        return status;
    disk->imd = 1;
    const damage &where = reader.where();
    if (!where.found)
        return TD_OK;
    disk->damaged = 1;
    disk->damage_offset = where.offset;
    disk->damage_record = where.record;
    return TD_ERR_INVALID;
}

td_status td_disk_load_imd(const td_file *file, td_disk *disk) {
    return td_disk_load_imd_limited(file, TD_DEFAULT_MAX_SIZE, disk);
}

} // extern "C"
