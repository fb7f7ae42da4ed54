// HP's LIF: a volume header in block 0, one flat directory of 32-byte
// entries, files as runs of 256-byte blocks (docs/lif.md). Every block is
// claimed at most once, so overlapping files and files over the directory
// get a problem line.
#include "catalog.h"

#include <algorithm>
#include <string>
#include <vector>

namespace td_fs_detail {

namespace {

constexpr uint64_t block_size = 256;
constexpr uint32_t lif_identifier = 0x8000;
// Byte offsets within the volume header; those below from entry_name_len on are offsets or lengths
// within one directory entry.
constexpr size_t header_label = 2, header_label_len = 6;
constexpr size_t header_dir_start = 8, header_dir_length = 16, header_version = 20;
constexpr size_t entry_size = 32;
constexpr size_t entry_name_len = 10, entry_type = 10, entry_start = 12, entry_length = 16, entry_date = 20;
// type_end closes the directory, and type_purged marks a deleted entry whose other fields are
// still read on request.
constexpr uint32_t type_end = 0xFFFF, type_purged = 0;

// Makes a fixed-length field printable: bytes outside 0x20 to 0x7E become '_', then trailing
// spaces go. Spaces inside stay, and a field of nothing but spaces gives an empty string.
std::string trimmed(const uint8_t *p, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i)
        s += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '_';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Decodes two decimal digits packed in a byte: 0x47 gives 47, while 0x4A is refused and leaves
// *value unset.
bool bcd(uint8_t b, unsigned *value) {
    if ((b >> 4) > 9 || (b & 0x0F) > 9)
        return false;
    *value = (b >> 4) * 10u + (b & 0x0Fu);
    return true;
}

// Reads six BCD bytes, year first and second last. A bad digit or a field out of range gives an
// all-zero date instead of a partly filled one.
td_fs_date lif_date(const uint8_t *p) {
    td_fs_date d{};
    unsigned v[6];
    for (int i = 0; i < 6; ++i)
        if (!bcd(p[i], &v[i]))
            return d;
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59)
        return d;
    // Two-digit years turn over at 70: 69 means 2069 and 70 means 1970.
    d.year = static_cast<uint16_t>(v[0] < 70 ? 2000 + v[0] : 1900 + v[0]);
    d.month = static_cast<uint8_t>(v[1]);
    d.day = static_cast<uint8_t>(v[2]);
    d.hour = static_cast<uint8_t>(v[3]);
    d.minute = static_cast<uint8_t>(v[4]);
    d.second = static_cast<uint8_t>(v[5]);
    return d;
}

} // namespace

// Recognises the volume by its header and directory bounds, then lists files in two passes, live
// ones first and purged ones after. On refusal it sets *why and leaves out untouched.
bool read_lif(const volume &vol, bool deleted, catalog &out, std::string *why) {
    uint8_t header[block_size];
    if (vol.byte_count() < block_size) {
        *why = "no LIF volume header";
        return false;
    }
    // A failed read does not refuse the disk by itself. The identifier decides, and header_ok just
    // picks the message when it does not match.
    const bool header_ok = vol.read_bytes(0, header, sizeof header);
    if (be16(header) != lif_identifier) {
        *why = header_ok ? "no LIF volume header" : "the LIF volume header cannot be read";
        return false;
    }
    // The division drops a last, incomplete block.
    const uint64_t blocks = vol.byte_count() / block_size;
    const uint64_t dir_start = be32(header + header_dir_start), dir_len = be32(header + header_dir_length);
    // Block 0 is the header, so the directory cannot start there. The sum is made in 64 bits, so
    // two large 32-bit fields cannot wrap round and pass.
    if (dir_start == 0 || dir_len == 0 || dir_start + dir_len > blocks) {
        *why = "its LIF directory (blocks " + std::to_string(dir_start) + " to " +
               std::to_string(dir_start + dir_len) + ") lies outside the volume of " +
               std::to_string(blocks) + " blocks";
        return false;
    }
    out.label = trimmed(header + header_label, header_label_len);
    char text[160];
    std::snprintf(text, sizeof text,
                  "LIF version %u, %llu blocks of 256 bytes, directory of %llu blocks at block %llu",
                  be16(header + header_version), static_cast<unsigned long long>(blocks),
                  static_cast<unsigned long long>(dir_len), static_cast<unsigned long long>(dir_start));
    out.description = text;

    // One flag per block, set once something claims it. The blocks up to the directory's end are
    // taken from the start, so no file can get them.
    std::vector<bool> used(static_cast<size_t>(blocks), false);
    for (uint64_t b = 0; b < dir_start; ++b)
        used[static_cast<size_t>(b)] = true;
    for (uint64_t b = dir_start; b < dir_start + dir_len; ++b)
        used[static_cast<size_t>(b)] = true;
    out.mark(0, dir_start * block_size, TD_FS_AREA_BOOT);
    out.mark(dir_start * block_size, dir_len * block_size, TD_FS_AREA_DIRECTORY);

    std::vector<uint8_t> dir(static_cast<size_t>(dir_len * block_size));
    // Unreadable sectors cost a problem line, and the entries are still gone through.
    if (!vol.read_bytes(dir_start * block_size, dir.data(), dir.size()))
        out.problem("the LIF directory: some of its sectors cannot be read");

    struct purged {
        uint32_t index;
        uint64_t start, length;
    };
    // Purged files wait until the live ones have claimed their blocks, so an old entry cannot take
    // space that was used again.
    std::vector<purged> purged_files;
    uint64_t last_used = dir_start + dir_len;
    for (size_t at = 0; at + entry_size <= dir.size(); at += entry_size) {
        const uint8_t *e = dir.data() + at;
        const uint32_t type = be16(e + entry_type);
        // Entries after the end mark are not looked at.
        if (type == type_end)
            break;
        if (type == type_purged && !deleted)
            continue;
        const std::string name = trimmed(e, entry_name_len);
        const uint64_t start = be32(e + entry_start), length = be32(e + entry_length);
        const uint32_t index =
            out.add_file(name.empty() ? std::string("_") : name, name.empty() ? "_" : name);
        td_fs_file &r = out.file(index).record;
        r.lif_type = static_cast<uint16_t>(type);
        r.date = lif_date(e + entry_date);
        // The size comes from the directory, so it is a multiple of 256 and stays as stated even
        // when fewer blocks can be read.
        r.size = length * block_size;
        if (type == type_purged) {
            r.flags |= TD_FS_FILE_DELETED;
            purged_files.push_back(purged{index, start, length});
            continue;
        }
        // Testing start first keeps blocks - start from going below zero. On a volume of 1000
        // blocks, start 990 with length 20 fails, as only 10 blocks remain. Such a file stays
        // listed but gets no piece.
        if (start >= blocks || length > blocks - start) {
            out.problem("%s: blocks %llu to %llu lie past the end of the volume (%llu blocks)", name.c_str(),
                        static_cast<unsigned long long>(start),
                        static_cast<unsigned long long>(start + length),
                        static_cast<unsigned long long>(blocks));
            r.flags |= TD_FS_FILE_BROKEN;
            continue;
        }
        // Claims blocks up to the first one already taken. With start 50, length 10 and block 56
        // taken, good ends at 6: one piece of 1536 bytes at byte 12800, and the file is marked
        // broken. A length of 0 gives no piece and no problem.
        uint64_t good = 0;
        while (good < length && !used[static_cast<size_t>(start + good)])
            used[static_cast<size_t>(start + good++)] = true;
        if (good < length) {
            out.problem("%s: block %llu belongs to the directory or another file", name.c_str(),
                        static_cast<unsigned long long>(start + good));
            r.flags |= TD_FS_FILE_BROKEN;
        }
        if (good > 0)
            out.add_piece(index, start * block_size, good * block_size);
        r.readable = good * block_size;
        last_used = std::max(last_used, start + length);
    }
    // A purged file's blocks are read where no live file took them since.
    for (const purged &p : purged_files) {
        td_fs_file &r = out.file(p.index).record;
        uint64_t good = 0;
        // A purged entry's range was not checked above, so each step tests the volume's end before
        // it indexes used. Where two purged files overlap, the one earlier in the directory gets
        // the blocks.
        while (p.start < blocks && good < p.length && p.start + good < blocks &&
               !used[static_cast<size_t>(p.start + good)])
            used[static_cast<size_t>(p.start + good++)] = true;
        if (good > 0)
            out.add_piece(p.index, p.start * block_size, good * block_size);
        out.file(p.index).record.readable = good * block_size;
        // A purged file that lost blocks is flagged without a problem line.
        if (good < p.length)
            r.flags |= TD_FS_FILE_BROKEN;
    }
    (void)last_used;
    return true;
}

} // namespace td_fs_detail
