// The file-system layer's entry points: which file system a disk holds,
// its files, what each bad sector held, and the bytes of a file.
#include "teledisk.h"

#include "catalog.h"
#include "volume.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using namespace td_fs_detail;

// What a td_fs owns: the volume, the strings and arrays its record points into.
struct fs_memory {
    explicit fs_memory(const td_disk &disk, const td_geometry &g) : vol(disk, g) {}
    volume vol;
    std::string description, label;
    // Names and short names live here as strings, and publish puts pointers to them into the
    // matching entry of records, so both vectors share one index order.
    std::vector<listed_file> files;
    std::vector<td_fs_file> records;
    // damage holds the bad sectors in volume order; file_damage copies those that hit file bytes,
    // regrouped so that one file's ranges stand together.
    std::vector<td_fs_damage> damage, file_damage;
    std::vector<std::string> problem_lines;
    // Pointers into problem_lines, so that vector must not change once this one is filled.
    std::vector<const char *> problems;
    std::vector<td_cpm_params> candidates;
};

// Turns one bad sector into a damage record. For a file's sector it cuts the sector's span to the
// file's size and stores an inclusive byte range. With 512-byte sectors and a file of 1000 bytes,
// the sector at offset 512 gives bytes 512 to 999.
td_fs_damage damage_of(const volume &vol, const owner &o, uint32_t lsn, td_fs_bad reason,
                       const std::vector<listed_file> &files) {
    td_fs_damage d{};
    vol.place(lsn, &d.cylinder, &d.head, &d.sector);
    d.reason = static_cast<uint8_t>(reason);
    d.area = o.area;
    d.file = o.file;
    if (o.area == TD_FS_AREA_FILE) {
        const uint64_t size = files[o.file].record.size;
        // A sector can begin before the file's first byte, which makes file_offset negative. An
        // offset of -128 with 512-byte sectors gives bytes 0 to 383 of a longer file.
        const int64_t from = std::max<int64_t>(o.file_offset, 0);
        const uint64_t end =
            std::min<uint64_t>(static_cast<uint64_t>(o.file_offset + int64_t{vol.sector_size()}), size);
        // Nothing of the sector lies within the file's size, so no file byte is lost and the
        // sector counts as slack. In a 1000-byte file that is the sector at offset 1024. The range
        // stays zero, but d.file still names the file.
        if (static_cast<uint64_t>(from) >= end) {
            d.area = TD_FS_AREA_SLACK;
        } else {
            d.first = static_cast<uint64_t>(from);
            d.last = end - 1;
        }
    }
    return d;
}

// Maps every bad sector of the volume and gathers each file's ranges.
void map_damage(fs_memory &m, const std::vector<owner> &owners) {
    // owners is indexed by sector number, so it needs an entry for each sector of the volume.
    for (uint32_t lsn = 0; lsn < m.vol.sector_count(); ++lsn) {
        td_fs_bad reason;
        if (m.vol.good(lsn, &reason))
            continue;
        m.damage.push_back(damage_of(m.vol, owners[lsn], lsn, reason, m.files));
    }
    for (const td_fs_damage &d : m.damage)
        if (d.area == TD_FS_AREA_FILE)
            m.file_damage.push_back(d);
    // Ordering by file and then by first byte lets a record describe its damage with just a start
    // index and a count.
    std::stable_sort(m.file_damage.begin(), m.file_damage.end(),
                     [](const td_fs_damage &a, const td_fs_damage &b) {
                         return a.file != b.file ? a.file < b.file : a.first < b.first;
                     });
    // The first range met for a file, seen by its count still being 0, fixes damage_first. Ranges
    // for files 0, 0 and 2 give file 0 first 0 and count 2, and file 2 first 2 and count 1.
    for (size_t i = 0; i < m.file_damage.size(); ++i) {
        td_fs_file &r = m.files[m.file_damage[i].file].record;
        if (r.damage_count == 0)
            r.damage_first = static_cast<uint32_t>(i);
        ++r.damage_count;
        r.flags |= TD_FS_FILE_DAMAGED;
    }
}

// Fills the caller's td_fs with pointers into m. It has to run after map_damage, because records
// are copied here and later changes to files would not reach them. From then on m's strings and
// vectors must stay unchanged and m must stay at its address.
void publish(fs_memory &m, td_fs_kind kind, td_fs *fs) {
    m.records.reserve(m.files.size());
    for (listed_file &f : m.files) {
        f.record.name = f.name.c_str();
        f.record.short_name = f.short_name.c_str();
        m.records.push_back(f.record);
    }
    for (const std::string &line : m.problem_lines)
        m.problems.push_back(line.c_str());
    fs->kind = kind;
    fs->description = m.description.c_str();
    fs->label = m.label.c_str();
    fs->files = m.records.data();
    fs->file_count = static_cast<uint32_t>(m.records.size());
    fs->damage = m.damage.data();
    fs->damage_count = static_cast<uint32_t>(m.damage.size());
    fs->file_damage = m.file_damage.data();
    fs->file_damage_count = static_cast<uint32_t>(m.file_damage.size());
    fs->problems = m.problems.data();
    fs->problem_count = static_cast<uint32_t>(m.problems.size());
    fs->candidates = m.candidates.data();
    fs->candidate_count = static_cast<uint32_t>(m.candidates.size());
}

// Tries one kind; true when it was recognised, the catalog filled.
bool try_kind(td_fs_kind kind, const volume &vol, const td_fs_options &o, catalog &cat, cpm_result &cpm,
              td_fs_kind *found, std::string *why) {
    // FAT12 and FAT16 share one reader, which decides between them itself, so a request for either
    // may come back as the other.
    bool fat16 = false;
    switch (kind) {
    case TD_FS_FAT12:
    case TD_FS_FAT16:
        if (!read_fat(vol, o.deleted != 0, cat, why, &fat16))
            return false;
        *found = fat16 ? TD_FS_FAT16 : TD_FS_FAT12;
        return true;
    case TD_FS_LIF:
        if (!read_lif(vol, o.deleted != 0, cat, why))
            return false;
        *found = TD_FS_LIF;
        return true;
    case TD_FS_CPM:
        if (!read_cpm(vol, o.cpm, o.diskdefs, o.diskdef, o.deleted != 0, cat, cpm, why))
            return false;
        *found = TD_FS_CPM;
        return true;
    // TD_FS_UNKNOWN and values without a case end here, with why left as it was.
    default: return false;
    }
}

// Validates the options, tries the candidate kinds in order and hands the result to fs. A disk
// that no reader recognises still gives TD_OK, with kind TD_FS_UNKNOWN and the reasons as its
// description.
td_status open_fs(const td_disk *disk, const td_fs_options &o, td_fs *fs) {
    if (o.diskdef != nullptr) {
        std::vector<td_cpm_params> defs;
        if (o.diskdefs != nullptr)
            parse_diskdefs(o.diskdefs, defs);
        // none_of is true for an empty list, so a diskdef name given without any definitions text
        // is refused too.
        if (std::none_of(defs.begin(), defs.end(),
                         [&o](const td_cpm_params &d) { return std::strcmp(d.diskdef, o.diskdef) == 0; }))
            return TD_ERR_INVALID;
    }
    td_geometry g{};
    const bool has_geometry = td_disk_geometry(disk, &g) == TD_OK;
    // fs_memory needs some geometry to build its volume, so a minimal one is used; the branch
    // below returns before anything is read through it.
    if (!has_geometry)
        g = td_geometry{1, 1, 1, 0, 0, 128};
    // The unique_ptr frees everything on an early return or an exception. release() later passes
    // ownership to fs->memory without moving the object, so the pointers set by publish stay
    // valid.
    auto m = std::make_unique<fs_memory>(*disk, g);
    if (!has_geometry) {
        m->description = "no sectors of a size a file system uses";
        m->label = "";
        publish(*m, TD_FS_UNKNOWN, fs);
        fs->disk = disk;
        fs->memory = m.release();
        return TD_OK;
    }
    // Naming CP/M parameters or a diskdef overrides o.kind, and a failure to read the disk that
    // way is then an error rather than an unknown file system.
    const bool forced_cpm = o.cpm != nullptr || o.diskdef != nullptr;
    std::vector<td_fs_kind> kinds;
    if (forced_cpm)
        kinds = {TD_FS_CPM};
    else if (o.kind != TD_FS_UNKNOWN)
        kinds = {o.kind};
    else
        kinds = {TD_FS_FAT12, TD_FS_LIF, TD_FS_CPM};
    std::string reasons;
    td_fs_kind found = TD_FS_UNKNOWN;
    std::unique_ptr<catalog> cat;
    cpm_result cpm;
    for (td_fs_kind k : kinds) {
        // A fresh catalog and CP/M result for each attempt keep whatever a failed reader left
        // behind out of the next one.
        cat = std::make_unique<catalog>(m->vol);
        cpm = cpm_result{};
        std::string why;
        if (try_kind(k, m->vol, o, *cat, cpm, &found, &why))
            break;
        if (forced_cpm)
            return TD_ERR_INVALID;
        // Reasons of the failed attempts are joined with "; " and serve as the description when
        // nothing matches.
        if (!reasons.empty())
            reasons += "; ";
        reasons += why;
    }
    if (found == TD_FS_UNKNOWN) {
        m->description = reasons;
        publish(*m, TD_FS_UNKNOWN, fs);
        fs->disk = disk;
        fs->memory = m.release();
        return TD_OK;
    }
    m->description = cat->description;
    m->label = cat->label;
    // The files move into m first, since map_damage looks up sizes and sets damage fields there;
    // cat is still needed for its owners.
    m->files = std::move(cat->files());
    m->problem_lines = cat->problems();
    // For other kinds these fields keep the zeros that td_fs_open put there.
    if (found == TD_FS_CPM) {
        fs->cpm = cpm.params;
        fs->ambiguous = cpm.ambiguous ? 1 : 0;
        m->candidates = cpm.candidates;
    }
    map_damage(*m, cat->owners());
    publish(*m, found, fs);
    fs->problems_dropped = cat->problems_dropped();
    fs->disk = disk;
    fs->memory = m.release();
    return TD_OK;
}

} // namespace

const char *td_fs_kind_str(td_fs_kind kind) {
    switch (kind) {
    case TD_FS_FAT12: return "FAT12";
    case TD_FS_FAT16: return "FAT16";
    case TD_FS_CPM: return "CP/M";
    case TD_FS_LIF: return "LIF";
    default: return "unknown";
    }
}

const char *td_fs_area_str(td_fs_area area) {
    // Indexed by the enum's value, so the order here must follow td_fs_area.
    static const char *const names[] = {
        "file", "slack", "directory", "FAT", "boot area", "free space", "outside the file system"};
    // As an unsigned number a negative value becomes a huge one, so the single upper bound catches
    // both ends.
    const auto i = static_cast<unsigned>(area);
    return i < sizeof names / sizeof names[0] ? names[i] : "unknown";
}

const char *td_fs_bad_str(td_fs_bad reason) {
    // The order must follow td_fs_bad, whose values index this table.
    static const char *const names[] = {"missing", "no data", "data error", "corrupt in the image file"};
    const auto i = static_cast<unsigned>(reason);
    return i < sizeof names / sizeof names[0] ? names[i] : "unknown";
}

// Opens the file system on disk into fs; null options mean all defaults. *fs is overwritten
// without being freed, so it must not still own an earlier result. When memory runs out it is left
// empty.
td_status td_fs_open(const td_disk *disk, const td_fs_options *options, td_fs *fs) {
    *fs = td_fs{};
    const td_fs_options none{};
    try {
        return open_fs(disk, options != nullptr ? *options : none, fs);
    } catch (const std::bad_alloc &) {
        td_fs_free(fs);
        return TD_ERR_NOMEM;
    }
}

// Streams a file to the sink piece by piece, in order, in chunks of at most 64 KiB: a piece of
// 100000 bytes goes out as 65536 and then 34464. A bad sector does not stop the copy; the file's
// damage ranges tell which bytes are affected. A file without pieces gives TD_OK and no call to
// put.
td_status td_fs_read(const td_fs *fs, uint32_t index, const td_sink *sink) {
    if (fs->memory == nullptr || index >= fs->file_count)
        return TD_ERR_INVALID;
    const auto *m = static_cast<const fs_memory *>(fs->memory);
    const listed_file &f = m->files[index];
    try {
        std::vector<uint8_t> buf(64 * 1024);
        for (const piece &p : f.pieces) {
            uint64_t done = 0;
            while (done < p.length) {
                const size_t take = static_cast<size_t>(std::min<uint64_t>(buf.size(), p.length - done));
                m->vol.read_bytes(p.offset + done, buf.data(), take);
                // A return of 0 from the sink ends the read at once, with the earlier chunks
                // already delivered.
                if (sink->put(sink->ctx, buf.data(), take, 1) == 0)
                    return TD_ERR_IO;
                done += take;
            }
        }
    } catch (const std::bad_alloc &) {
        return TD_ERR_NOMEM;
    }
    return TD_OK;
}

// Every pointer handed out through fs dies with its memory. Clearing *fs makes a second call
// harmless, as deleting null does nothing.
void td_fs_free(td_fs *fs) {
    delete static_cast<fs_memory *>(fs->memory);
    *fs = td_fs{};
}

// Parses a comma-separated list such as "block=2K,dir=64". block and dir are required, version
// defaults to 3, and other names not given stay 0. A repeated name takes its last value. *params
// is written only on success.
td_status td_cpm_params_parse(const char *text, td_cpm_params *params) {
    td_cpm_params p{};
    p.version = 3;
    bool has_block = false, has_dir = false;
    std::string s(text);
    size_t from = 0;
    // The test is <= so that an empty text or a trailing comma still yields one more, empty item,
    // which is then refused.
    while (from <= s.size()) {
        size_t comma = s.find(',', from);
        if (comma == std::string::npos)
            comma = s.size();
        const std::string item = s.substr(from, comma - from);
        from = comma + 1;
        if (item.empty())
            return TD_ERR_INVALID;
        const size_t eq = item.find('=');
        if (eq == std::string::npos)
            return TD_ERR_INVALID;
        const std::string name = item.substr(0, eq), value = item.substr(eq + 1);
        if (name == "sides") {
            if (value == "alternate")
                p.side_order = TD_CPM_SIDES_ALTERNATE;
            else if (value == "outout")
                p.side_order = TD_CPM_SIDES_OUT_OUT;
            else
                return TD_ERR_INVALID;
            continue;
        }
        // Nine characters at most keep the parsed number within 32 bits, as 999999999 does.
        if (value.empty() || value.size() > 9)
            return TD_ERR_INVALID;
        char *end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (end == value.c_str())
            return TD_ERR_INVALID;
        // Only block takes the K suffix, so "block=2K" becomes 2048. With any other name the
        // letter is left at end and fails the next check.
        if ((*end == 'K' || *end == 'k') && name == "block") {
            n *= 1024;
            ++end;
        }
        // strtoul accepts a sign and would turn "-1" into a huge number, so signs are refused
        // here.
        if (*end != '\0' || value[0] == '-' || value[0] == '+')
            return TD_ERR_INVALID;
        auto in = [n](unsigned long lo, unsigned long hi) { return n >= lo && n <= hi; };
        const auto v = static_cast<uint32_t>(n);
        // v & (v - 1) is 0 just for powers of two: 1024 passes, while 3072 leaves 2048. A value
        // out of range falls through the chain to the last else, the same error as an unknown
        // name.
        if (name == "sector" && in(128, 8192) && (v & (v - 1)) == 0)
            p.sector_size = v;
        else if (name == "sectors" && in(1, TD_CPM_MAX_SECTORS))
            p.sectors = v;
        else if (name == "tracks" && in(1, 65536))
            p.tracks = v;
        else if ((name == "reserved" || name == "boot") && in(0, 255))
            p.reserved_tracks = v;
        else if (name == "block" && in(1024, 16384) && (v & (v - 1)) == 0) {
            p.block_size = v;
            has_block = true;
        } else if (name == "dir" && in(16, 8192)) {
            p.dir_entries = v;
            has_dir = true;
        } else if (name == "dirblocks" && in(1, 65535))
            p.dir_blocks = v;
        else if (name == "skew" && in(0, TD_CPM_MAX_SECTORS))
            p.skew = v;
        else if (name == "bits" && (n == 8 || n == 16))
            p.block_bits = static_cast<uint8_t>(v);
        else if (name == "version" && (n == 2 || n == 3))
            p.version = static_cast<uint8_t>(v);
        else
            return TD_ERR_INVALID;
    }
    if (!has_block || !has_dir)
        return TD_ERR_INVALID;
    *params = p;
    return TD_OK;
}

// Returns the full length of the text without the terminator, even when buf is too small. A text
// of 30 characters with size 16 stores 15 and a terminator and returns 30, so a caller can ask for
// the length first. Running out of memory gives an empty text and 0.
size_t td_cpm_params_text(const td_cpm_params *params, char *buf, size_t size) {
    std::string text;
    try {
        text = cpm_params_text(*params);
    } catch (const std::bad_alloc &) {
        text.clear();
    }
    // With size 0 buf is not touched; otherwise one byte is kept back for the terminator.
    if (size > 0) {
        const size_t n = std::min(text.size(), size - 1);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size();
}
