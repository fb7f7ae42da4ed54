// FAT12 and FAT16: the boot sector's parameter block, checked against the
// disk's geometry, or for DOS 1.x disks the media byte of the first FAT;
// the directory tree with VFAT long names; files as cluster chains. Every
// cluster is visited at most once, so chains that loop or cross and
// directories that contain themselves end with a problem line.
#include "catalog.h"
#include "format/cp437.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace td_fs_detail {

namespace {

// Parameter block offsets in the boot sector.
constexpr size_t bpb_bytes_per_sector = 11;
constexpr size_t bpb_sectors_per_cluster = 13;
constexpr size_t bpb_reserved = 14;
constexpr size_t bpb_fats = 16;
constexpr size_t bpb_root_entries = 17;
constexpr size_t bpb_total16 = 19;
constexpr size_t bpb_media = 21;
constexpr size_t bpb_sectors_per_fat = 22;
constexpr size_t bpb_sectors_per_track = 24;
constexpr size_t bpb_heads = 26;
constexpr size_t bpb_total32 = 32;
constexpr size_t bpb_label = 43;
constexpr uint8_t extended_signature = 0x29;
constexpr size_t bpb_extended_signature = 38;

// Directory entries.
constexpr size_t entry_size = 32;
constexpr size_t entry_attributes = 11;
constexpr size_t entry_case = 12;
constexpr size_t entry_time = 22;
constexpr size_t entry_date = 24;
constexpr size_t entry_cluster = 26;
constexpr size_t entry_size_field = 28;
constexpr uint8_t attr_volume = 0x08;
constexpr uint8_t attr_directory = 0x10;
// Read-only, hidden, system and volume bits together. Because the volume bit is among them, a
// long-name piece also passes a plain `attr_volume` test.
constexpr uint8_t attr_long_name = 0x0F;
constexpr uint8_t deleted_mark = 0xE5;
constexpr uint8_t lower_base = 0x08, lower_ext = 0x10;

// FAT12 has fewer than this many clusters; FAT16 fewer than the second.
constexpr uint32_t fat12_clusters = 4085;
constexpr uint32_t fat16_clusters = 65525;

// Positions and lengths on the first two lines count sectors, except `sector_size`,
// `root_entries`, `media` and `clusters`. The first line and `dos1` come from the disk or the
// table; `complete` derives the second line and `fat16`.
struct layout {
    uint32_t sector_size, per_cluster, reserved, fats, root_entries, total, per_fat, media;
    uint32_t root_start, root_sectors, data_start, clusters;
    bool fat16;
    bool dos1;
};

// The DOS 1.x disks without a parameter block, by the media byte.
struct dos1_format {
    uint8_t media;
    uint32_t sectors, heads, per_cluster, root_entries, per_fat, total;
    const char *name;
};
// Each total is sectors times heads times 40 tracks: 9 * 2 * 40 = 720 for the 360 KB disk. The
// media byte is the search key, so a value may stand here once.
constexpr dos1_format dos1_formats[] = {
    {0xFE, 8, 1, 1, 64, 1, 320, "160 KB"},
    {0xFC, 9, 1, 1, 64, 2, 360, "180 KB"},
    {0xFF, 8, 2, 2, 112, 1, 640, "320 KB"},
    {0xFD, 9, 2, 2, 112, 2, 720, "360 KB"},
};

// `v & (v - 1)` clears the lowest set bit, so a single bit leaves zero. Zero itself would pass
// that test and is ruled out first, since `complete` divides by the cluster size checked here.
bool power_of_two(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Completes `l` from its parameter fields; false when they do not form a
// volume (with the reason).
bool complete(layout &l, std::string *why) {
    // The 360 KB disk as an example: the root starts at 1 + 2 * 2 = 5, its 112 entries fill 3584
    // bytes or 7 sectors, data starts at 12, and (720 - 12) / 2 gives 354 clusters.
    l.root_start = l.reserved + l.fats * l.per_fat;
    l.root_sectors = (l.root_entries * uint32_t{entry_size} + l.sector_size - 1) / l.sector_size;
    l.data_start = l.root_start + l.root_sectors;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge cluster
    // count.
    if (l.data_start >= l.total) {
        *why = "its parameter block leaves no room for data";
        return false;
    }
    // Sectors at the end that do not fill a whole cluster are dropped by the division.
    l.clusters = (l.total - l.data_start) / l.per_cluster;
    if (l.clusters >= fat16_clusters) {
        *why = "FAT32 is not read";
        return false;
    }
    // The cluster count alone decides the width of a FAT entry; no type string in the boot sector
    // is consulted.
    l.fat16 = l.clusters >= fat12_clusters;
    // The 2 stands for entries 0 and 1, which belong to no cluster. A FAT12 entry takes a byte and
    // a half, rounded up: 354 clusters need (356 * 3 + 1) / 2 = 534 bytes. `load_fat` indexes its
    // buffer without further checks and relies on this bound.
    const uint64_t fat_bytes =
        l.fat16 ? (uint64_t{l.clusters} + 2) * 2 : ((uint64_t{l.clusters} + 2) * 3 + 1) / 2;
    if (fat_bytes > uint64_t{l.per_fat} * l.sector_size) {
        *why = "its FAT is too small for its clusters";
        return false;
    }
    return true;
}

// Fills `l` from the boot sector and lets `complete` derive the rest. `boot` must reach past the
// 32-bit total at offset 32. On failure `*why` holds the reason and `l` may be half filled.
bool read_bpb(const volume &vol, const uint8_t *boot, layout &l, std::string *why) {
    const td_geometry &g = vol.geometry();
    l = layout{};
    l.sector_size = le16(boot + bpb_bytes_per_sector);
    l.per_cluster = boot[bpb_sectors_per_cluster];
    l.reserved = le16(boot + bpb_reserved);
    l.fats = boot[bpb_fats];
    l.root_entries = le16(boot + bpb_root_entries);
    l.total = le16(boot + bpb_total16);
    // The 16-bit total is zero when the count is kept in the 32-bit field.
    if (l.total == 0)
        l.total = le32(boot + bpb_total32);
    l.media = boot[bpb_media];
    l.per_fat = le16(boot + bpb_sectors_per_fat);
    const uint32_t sectors = le16(boot + bpb_sectors_per_track), heads = le16(boot + bpb_heads);
    // Any sector 0 can arrive here, so these tests separate a parameter block from boot code or
    // foreign data. They also keep zero out of the divisions in `complete`. FAT32 volumes, which
    // have a root entry count of zero, already fail here.
    if (l.sector_size != g.sector_size || !power_of_two(l.per_cluster) || l.reserved == 0 || l.fats == 0 ||
        l.fats > 4 || l.root_entries == 0 || l.total == 0 || l.per_fat == 0 || l.media < 0xF0) {
        *why = "no FAT parameter block";
        return false;
    }
    // A plausible block that describes another disk shape is refused, with both shapes in the
    // message.
    if (sectors != g.sectors || heads != g.heads) {
        *why = "its parameter block names " + std::to_string(heads) + " heads of " + std::to_string(sectors) +
               " sectors, the disk has " + std::to_string(g.heads) + " of " + std::to_string(g.sectors);
        return false;
    }
    return complete(l, why);
}

// Leaves `*why` empty when the disk does not look like DOS 1.x at all, and sets it when the media
// byte is known but the volume does not fit. `read_fat` uses that difference to choose which
// reason to report.
bool read_dos1(const volume &vol, layout &l, std::string *why) {
    const td_geometry &g = vol.geometry();
    if (vol.sector_count() < 2 || g.sector_size != 512)
        return false;
    std::vector<uint8_t> fat(g.sector_size);
    // The first FAT starts right after the single boot sector. Its first three bytes pack entries
    // 0 and 1: FE FF FF reads as 0xFFE and 0xFFF, so the media byte comes first and the other two
    // must be 0xFF.
    if (!vol.read(1, fat.data()) || fat[1] != 0xFF || fat[2] != 0xFF)
        return false;
    for (const dos1_format &f : dos1_formats) {
        if (f.media != fat[0])
            continue;
        if (f.sectors != g.sectors || f.heads != g.heads) {
            *why = "its media byte names a " + std::string(f.name) + " disk, which this is not";
            return false;
        }
        // The values follow the member order of `layout`: one reserved sector and two FATs are
        // fixed for these disks, and the zeros are places that `complete` fills in.
        l = layout{512, f.per_cluster, 1,   2, f.root_entries, f.total, f.per_fat, f.media, 0, 0, 0,
                   0,   false,         true};
        return complete(l, why);
    }
    return false;
}

// A short name's byte as UTF-8: code page 437, but 0xFF (a no-break space
// there) a plain space, and the controls '_'.
void append_cp437(std::string &out, uint8_t c) {
    if (c >= 0x80) {
        char utf8[4];
        // The table starts at byte 0x80, so 0x82 is looked up at index 2.
        const uint32_t code = c == 0xFF ? ' ' : td_format::cp437_upper[c - 0x80];
        out.append(utf8, td_format::utf8_encode(code, utf8));
    } else if (c < 0x20 || c == 0x7F)
        out += '_';
    else
        out += static_cast<char>(c);
}

// Covers code points up to 0xFFFF in at most three bytes; `long_name::take` writes the four-byte
// forms itself. For example, 0xE9 becomes C3 A9.
void append_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The 8.3 name of an entry, with the lower-case flags Windows NT keeps.
std::string short_name(const uint8_t *e, bool deleted) {
    std::string base, ext;
    const bool lower_b = (e[entry_case] & lower_base) != 0, lower_e = (e[entry_case] & lower_ext) != 0;
    int end = 8;
    // Only the padding at the end is cut; a space inside the name stays.
    while (end > 0 && e[end - 1] == ' ')
        --end;
    for (int i = 0; i < end; ++i) {
        uint8_t c = e[i];
        // Deletion overwrites the first byte, so the original character is lost and '_' takes its
        // place. In a live entry 0x05 stands for a real 0xE5, which would otherwise read as the
        // deleted mark.
        if (i == 0 && deleted)
            c = '_';
        else if (i == 0 && c == 0x05)
            c = deleted_mark;
        // Lowering happens on the raw byte, before conversion, and touches A to Z alone.
        if (lower_b && c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
        append_cp437(base, c);
    }
    end = 11;
    while (end > 8 && e[end - 1] == ' ')
        --end;
    for (int i = 8; i < end; ++i) {
        uint8_t c = e[i];
        if (lower_e && c >= 'A' && c <= 'Z')
            c = static_cast<uint8_t>(c - 'A' + 'a');
        append_cp437(ext, c);
    }
    // Keeps a path component from being empty when the eight base bytes are all spaces.
    if (base.empty())
        base = "_";
    if (!ext.empty()) {
        base += '.';
        base += ext;
    }
    return base;
}

// Rotates the sum right by one bit and adds the next byte, over the 11 raw name bytes with their
// padding. It must see the bytes as stored, before any change of case or of 0x05.
uint8_t short_name_checksum(const uint8_t *e) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// The long name being gathered from the entries before a short one.
struct long_name {
    uint16_t units[20 * 13] = {};
    int expected = 0; // the sequence number the next piece must have; 0: none under way
    int pieces = 0;
    uint8_t checksum = 0;
    bool valid = false;

    void reset() {
        expected = 0;
        pieces = 0;
        valid = false;
    }
    void add(const uint8_t *e) {
        // The low five bits number the piece from 1; 0x40 flags the one stored first, which starts
        // a new name and drops an unfinished one.
        const int seq = e[0] & 0x1F;
        if ((e[0] & 0x40) != 0) {
            reset();
            if (seq == 0 || seq > 20)
                return;
            pieces = seq;
            checksum = e[13];
            std::fill(std::begin(units), std::end(units), 0xFFFF);
        } else if (expected == 0 || seq != expected || e[13] != checksum) {
            // A gap, a repeat or another checksum means the pieces do not belong together, so the
            // whole name is given up, not just this piece.
            reset();
            return;
        }
        // The 13 UTF-16 units lie in three runs, around the attribute, type and checksum bytes at
        // 11 to 13 and the cluster field at 26.
        static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < 13; ++i)
            units[(seq - 1) * 13 + i] = static_cast<uint16_t>(le16(e + offsets[i]));
        expected = seq - 1;
        valid = expected == 0;
    }
    // The name, when a whole one precedes the short entry `e`.
    bool take(const uint8_t *e, std::string &out) {
        // The checksum ties the name to this short entry. Software that knows no long names can
        // rename or replace the short entry and leave old pieces in front of it; those fail here.
        const bool ok = valid && pieces > 0 && checksum == short_name_checksum(e);
        const int count = pieces * 13;
        // Clears the state whatever the outcome, so that a name cannot pass to a later entry. The
        // units themselves survive the reset and are read below.
        reset();
        if (!ok)
            return false;
        out.clear();
        for (int i = 0; i < count; ++i) {
            uint32_t c = units[i];
            // A zero ends a name that does not fill its last piece, and 0xFFFF pads the rest.
            if (c == 0 || c == 0xFFFF)
                break;
            // A surrogate pair makes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
                ++i;
                out += static_cast<char>(0xF0 | c >> 18);
                out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
                out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
                continue;
            }
            // A surrogate without its partner has no valid UTF-8 form, so it is replaced just as
            // the controls are.
            if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF))
                c = '_';
            append_utf8(out, c);
        }
        // A name that starts with its terminator counts as none, and the caller falls back to the
        // short name.
        return !out.empty();
    }
};

// The date packs 7 bits of years since 1980, 4 of month and 5 of day; the time 5 bits of hours, 6
// of minutes and 5 of two-second steps. Time 0x645D gives 12:34:58.
td_fs_date fat_date(uint32_t date, uint32_t time) {
    td_fs_date d{};
    const uint32_t month = date >> 5 & 0x0F, day = date & 0x1F;
    // An unset or impossible date returns the all-zero record, without its time.
    if (date == 0 || month < 1 || month > 12 || day < 1)
        return d;
    d.year = static_cast<uint16_t>(1980 + (date >> 9));
    d.month = static_cast<uint8_t>(month);
    d.day = static_cast<uint8_t>(day);
    const uint32_t hour = time >> 11, minute = time >> 5 & 0x3F, second = (time & 0x1F) * 2;
    // A bad time does not spoil the date: 0x645E would mean 60 seconds, so the time stays zero and
    // the date is kept.
    if (hour < 24 && minute < 60 && second < 60) {
        d.hour = static_cast<uint8_t>(hour);
        d.minute = static_cast<uint8_t>(minute);
        d.second = static_cast<uint8_t>(second);
    }
    return d;
}

// Walks one volume into the catalog. It keeps references to the volume, the layout and the
// catalog, which must outlive it. `visited_` is carried across the whole walk and is not cleared,
// so an object is good for one `run`.
class fat_reader {
  public:
    fat_reader(const volume &vol, const layout &l, bool deleted, catalog &out)
        : vol_(vol), l_(l), deleted_(deleted), out_(out),
          cluster_bytes_(uint64_t{l.per_cluster} * l.sector_size), visited_(l.clusters + 2, false) {}

    // The FAT must be loaded before any chain is followed. Deleted files wait until the tree is
    // finished: by then the live files have claimed their clusters, and `recover` cannot take one
    // from them.
    void run() {
        load_fat();
        out_.mark_sectors(0, l_.reserved, TD_FS_AREA_BOOT);
        out_.mark_sectors(l_.reserved, l_.fats * l_.per_fat, TD_FS_AREA_FAT);
        out_.mark_sectors(l_.root_start, l_.root_sectors, TD_FS_AREA_DIRECTORY);
        out_.mark_outside_from(uint64_t{l_.total} * l_.sector_size);
        // A volume cut short is still read as far as it goes; the reads beyond the end are
        // reported where they fail.
        if (l_.total > vol_.sector_count())
            out_.problem("the file system has %u sectors, the disk %u: the rest are missing", l_.total,
                         vol_.sector_count());

        // The root, then each subdirectory as it is found.
        std::vector<uint8_t> root(size_t{l_.root_sectors} * l_.sector_size);
        read_sectors(l_.root_start, l_.root_sectors, root.data(), "the root directory");
        pending_.push_back(pending_dir{no_file, "", std::move(root)});
        // A stack of waiting directories replaces recursion, so deep nesting costs no call stack.
        // The directory is moved out before the walk because `read_directory` pushes new ones onto
        // the same vector.
        while (!pending_.empty()) {
            pending_dir dir = std::move(pending_.back());
            pending_.pop_back();
            read_directory(dir);
        }
        for (const deleted_file &d : deleted_files_)
            recover(d);
    }

  private:
    struct pending_dir {
        uint32_t index; // the directory's file, no_file for the root
        std::string path;
        std::vector<uint8_t> bytes;
    };
    struct deleted_file {
        uint32_t index;
        uint32_t start;
    };

    // Failures are counted and give one problem line for the whole run of sectors; reading goes on
    // past each.
    void read_sectors(uint32_t first, uint32_t count, uint8_t *buf, const char *what) {
        uint32_t bad = 0;
        for (uint32_t i = 0; i < count; ++i)
            if (!vol_.read(first + i, buf + size_t{i} * l_.sector_size))
                ++bad;
        if (bad > 0)
            out_.problem("%s: %u of its sectors cannot be read", what, bad);
    }

    // Each FAT sector from the first copy that reads well.
    void load_fat() {
        std::vector<uint8_t> fat(size_t{l_.per_fat} * l_.sector_size);
        uint32_t unreadable = 0;
        for (uint32_t s = 0; s < l_.per_fat; ++s) {
            bool ok = false;
            // Copies are tried sector by sector, so damage at different places in two copies can
            // still give a whole FAT.
            for (uint32_t copy = 0; copy < l_.fats && !ok; ++copy)
                ok = vol_.read(l_.reserved + copy * l_.per_fat + s, fat.data() + size_t{s} * l_.sector_size);
            if (!ok)
                ++unreadable;
        }
        if (unreadable > 0)
            out_.problem("the FAT: %u of its sectors cannot be read in any copy", unreadable);
        // Entries 0 and 1 are kept so that a cluster number is its own index.
        entries_.resize(l_.clusters + 2);
        for (uint32_t c = 0; c < l_.clusters + 2; ++c) {
            if (l_.fat16) {
                entries_[c] = le16(fat.data() + size_t{c} * 2);
            } else {
                // Two entries share three bytes. With 03 40 00 at offsets 3 to 5, cluster 2 reads
                // 0x4003 and keeps the low 12 bits, 0x003; cluster 3 reads 0x0040 at offset 4 and
                // shifts to 0x004.
                const uint32_t pair = le16(fat.data() + size_t{c} * 3 / 2);
                entries_[c] = (c & 1) != 0 ? pair >> 4 : pair & 0x0FFF;
            }
        }
    }

    bool end_of_chain(uint32_t v) const { return v >= (l_.fat16 ? 0xFFF8u : 0xFF8u); }
    // Free entries (0) and the bad-cluster marks 0xFF7 and 0xFFF7 fall outside this range, so a
    // chain that meets one is reported as leaving the volume.
    bool in_range(uint32_t c) const { return c >= 2 && c < l_.clusters + 2; }
    // Cluster 2 is the first of the data area. On the 360 KB disk, cluster 3 lies at sector 12 + 2
    // = 14, byte 7168. `c` must be in range, or `c - 2` wraps.
    uint64_t cluster_offset(uint32_t c) const {
        return (uint64_t{l_.data_start} + uint64_t{c - 2} * l_.per_cluster) * l_.sector_size;
    }

    // The chain from `start`, at most `limit` clusters, each not visited
    // before; a problem line for `name` where it breaks.
    std::vector<uint32_t> chain(uint32_t start, uint64_t limit, const std::string &name, bool *broken) {
        std::vector<uint32_t> clusters;
        *broken = false;
        uint32_t c = start;
        // Reaching `limit` is not an error here: `*broken` stays false and the caller judges by
        // the count. Clusters gathered before a break are returned and remain claimed.
        while (clusters.size() < limit) {
            if (!in_range(c)) {
                out_.problem("%s: its chain leaves the volume at cluster %u", name.c_str(), c);
                *broken = true;
                break;
            }
            if (visited_[c]) {
                out_.problem("%s: cluster %u is used again (a loop or a cross-link)", name.c_str(), c);
                *broken = true;
                break;
            }
            visited_[c] = true;
            clusters.push_back(c);
            const uint32_t next = entries_[c];
            if (end_of_chain(next))
                break;
            c = next;
        }
        return clusters;
    }

    void read_directory(pending_dir &dir) {
        // Starts fresh for each directory, so pieces at the end of one cannot join an entry of the
        // next.
        long_name lfn;
        const std::string where = dir.index == no_file ? std::string("the root directory") : dir.path;
        for (size_t at = 0; at + entry_size <= dir.bytes.size(); at += entry_size) {
            const uint8_t *e = dir.bytes.data() + at;
            // A zero first byte marks this entry and those after it as never used; what follows is
            // not parsed.
            if (e[0] == 0)
                break;
            const uint8_t attr = e[entry_attributes];
            const bool is_deleted = e[0] == deleted_mark;
            // Must precede the volume test below, which these entries would also pass.
            if (attr == attr_long_name) {
                if (is_deleted)
                    lfn.reset();
                else
                    lfn.add(e);
                continue;
            }
            std::string name;
            // Called for live entries that are skipped further down too, so their pieces do not
            // linger. A deleted entry has lost its first byte and could not match the checksum.
            const bool has_long = !is_deleted && lfn.take(e, name);
            if (is_deleted)
                lfn.reset();
            if ((attr & attr_volume) != 0) {
                if (dir.index == no_file && !is_deleted) {
                    std::string label = short_name(e, false);
                    // The label uses the 11 name bytes without a division, but `short_name` puts a
                    // dot after the eighth: BACKUPDI.SK1 becomes BACKUPDISK1. It replaces a label
                    // that `read_fat` took from the boot sector.
                    label.erase(std::remove(label.begin(), label.end(), '.'), label.end());
                    out_.label = label;
                }
                continue;
            }
            // The entries for the directory itself and its parent would lead back to clusters
            // already visited.
            if (e[0] == '.' && (attr & attr_directory) != 0)
                continue;
            if (is_deleted && !deleted_)
                continue;
            const std::string shrt = short_name(e, is_deleted);
            if (!has_long)
                name = shrt;
            const std::string path = dir.path.empty() ? name : dir.path + "/" + name;
            add_entry(e, path, shrt, is_deleted);
        }
    }

    void add_entry(const uint8_t *e, const std::string &path, const std::string &shrt, bool is_deleted) {
        const uint8_t attr = e[entry_attributes];
        const uint32_t start = le16(e + entry_cluster);
        const uint32_t index = out_.add_file(path, shrt);
        td_fs_file &r = out_.file(index).record;
        r.attributes = attr;
        r.date = fat_date(le16(e + entry_date), le16(e + entry_time));
        if (is_deleted)
            r.flags |= TD_FS_FILE_DELETED;
        if ((attr & attr_directory) != 0) {
            r.flags |= TD_FS_FILE_DIRECTORY;
            // A deleted directory is listed but not entered, since its chain can no longer be
            // relied on; start 0 names no cluster to read.
            if (is_deleted || start == 0)
                return;
            bool broken = false;
            // A directory's size does not come from its entry, so its chain alone sets the length
            // and the limit is the whole volume.
            std::vector<uint32_t> clusters = chain(start, l_.clusters, path, &broken);
            if (broken)
                r.flags |= TD_FS_FILE_BROKEN;
            std::vector<uint8_t> bytes(clusters.size() * cluster_bytes_);
            for (size_t i = 0; i < clusters.size(); ++i) {
                out_.mark(cluster_offset(clusters[i]), cluster_bytes_, TD_FS_AREA_DIRECTORY, index);
                if (!vol_.read_bytes(cluster_offset(clusters[i]), bytes.data() + i * cluster_bytes_,
                                     static_cast<size_t>(cluster_bytes_)))
                    out_.problem("%s: a sector of the directory cannot be read", path.c_str());
            }
            pending_.push_back(pending_dir{index, path, std::move(bytes)});
            return;
        }
        r.size = le32(e + entry_size_field);
        if (is_deleted) {
            // Only noted here; `recover` places it after the walk.
            deleted_files_.push_back(deleted_file{index, start});
            return;
        }
        // Rounds up: with 1024-byte clusters, 1024 bytes need one, 1025 need two, and an empty
        // file needs none.
        const uint64_t needed = (r.size + cluster_bytes_ - 1) / cluster_bytes_;
        if (needed == 0) {
            if (start != 0)
                out_.problem("%s: an empty file that names cluster %u", path.c_str(), start);
            return;
        }
        bool broken = false;
        // One cluster more than the size needs shows a chain that runs on.
        std::vector<uint32_t> clusters = chain(start, needed + 1, path, &broken);
        // The surplus cluster is the last one gathered. It is marked as slack and removed, so that
        // `place` sees no more clusters than the size needs.
        if (clusters.size() > needed) {
            out_.problem("%s: its chain is longer than its size of %llu bytes", path.c_str(),
                         static_cast<unsigned long long>(r.size));
            out_.mark(cluster_offset(clusters.back()), cluster_bytes_, TD_FS_AREA_SLACK, index);
            clusters.pop_back();
        } else if (clusters.size() < needed) {
            // A chain that broke already has its problem line; this one is for a chain that ended
            // properly but too early.
            if (!broken)
                out_.problem("%s: its chain ends after %zu clusters, its size of %llu bytes needs %llu",
                             path.c_str(), clusters.size(), static_cast<unsigned long long>(r.size),
                             static_cast<unsigned long long>(needed));
            broken = true;
        }
        // A broken file still gets the pieces that were found.
        place(index, clusters, r.size);
        if (broken)
            out_.file(index).record.flags |= TD_FS_FILE_BROKEN;
    }

    // The file's bytes in `clusters`, and its last cluster's rest as slack.
    void place(uint32_t index, const std::vector<uint32_t> &clusters, uint64_t size) {
        // 1500 bytes in two 1024-byte clusters give pieces of 1024 and 476 and a slack of 548.
        // With too few clusters `left` stays above zero, and the readable count is lower than the
        // size.
        uint64_t left = size;
        for (uint32_t c : clusters) {
            const uint64_t take = std::min(left, cluster_bytes_);
            out_.add_piece(index, cluster_offset(c), take);
            if (take < cluster_bytes_)
                out_.mark(cluster_offset(c) + take, cluster_bytes_ - take, TD_FS_AREA_SLACK, index);
            left -= take;
        }
        out_.file(index).record.readable = size - left;
    }

    // A deleted file: as DOS's undelete did, the free clusters that follow
    // its first one, as many as its size needs.
    void recover(const deleted_file &d) {
        td_fs_file &r = out_.file(d.index).record;
        const uint64_t needed = (r.size + cluster_bytes_ - 1) / cluster_bytes_;
        std::vector<uint32_t> clusters;
        // Stops at the first cluster that is in use or taken by an earlier deleted file, so a file
        // may come back in part. A start of 0 is out of range and recovers nothing.
        for (uint32_t c = d.start;
             clusters.size() < needed && in_range(c) && !visited_[c] && entries_[c] == 0; ++c) {
            visited_[c] = true;
            clusters.push_back(c);
        }
        // Capped at what the clusters hold, so a partial recovery does not ask for more bytes than
        // were found.
        place(d.index, clusters, std::min<uint64_t>(r.size, clusters.size() * cluster_bytes_));
        if (clusters.size() < needed)
            out_.file(d.index).record.flags |= TD_FS_FILE_BROKEN;
    }

    const volume &vol_;
    const layout &l_;
    bool deleted_;
    catalog &out_;
    uint64_t cluster_bytes_;
    std::vector<uint32_t> entries_;
    std::vector<bool> visited_;
    std::vector<pending_dir> pending_;
    std::vector<deleted_file> deleted_files_;
};

std::string describe(const layout &l) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s, %u-byte sectors, %u a cluster, %u FAT%s of %u sector%s, %u root entries, %u sectors, "
                  "media 0x%02X%s",
                  l.fat16 ? "FAT16" : "FAT12", l.sector_size, l.per_cluster, l.fats, l.fats == 1 ? "" : "s",
                  l.per_fat, l.per_fat == 1 ? "" : "s", l.root_entries, l.total, l.media,
                  l.dos1 ? " (DOS 1.x, no parameter block)" : "");
    return text;
}

} // namespace

// Tries the parameter block first, then the DOS 1.x layout. Nothing is written to `out` or
// `*fat16` until one of them fits; on failure `*why` says what was wrong.
bool read_fat(const volume &vol, bool deleted, catalog &out, std::string *why, bool *fat16) {
    // The parameter block and the label lie at fixed offsets below 54, so a sector of 512 bytes
    // holds them.
    if (vol.sector_count() == 0 || vol.sector_size() < 512) {
        *why = "no FAT parameter block";
        return false;
    }
    std::vector<uint8_t> boot(vol.sector_size());
    layout l{};
    std::string bpb_why;
    const bool boot_ok = vol.read(0, boot.data());
    bool found = boot_ok && read_bpb(vol, boot.data(), l, &bpb_why);
    if (!found) {
        std::string dos1_why;
        // Runs after an unreadable boot sector too, since it needs only the FAT in sector 1. It
        // assigns the whole of `l`, so leftovers of the failed attempt do not matter.
        found = read_dos1(vol, l, &dos1_why);
        // A recognised media byte that does not fit the disk is the most telling reason, then an
        // unreadable boot sector, then the fault in the parameter block.
        if (!found) {
            *why = !dos1_why.empty() ? dos1_why : !boot_ok ? "the boot sector cannot be read" : bpb_why;
            return false;
        }
    }
    out.description = describe(l);
    // The label field exists only behind this signature. This must come before the walk, so that a
    // label in the root directory wins.
    if (!l.dos1 && boot[bpb_extended_signature] == extended_signature) {
        std::string label(reinterpret_cast<const char *>(boot.data() + bpb_label), 11);
        while (!label.empty() && label.back() == ' ')
            label.pop_back();
        // The usual filler for a volume without a label, so it is not passed on as one.
        if (label != "NO NAME")
            out.label = label;
    }
    *fat16 = l.fat16;
    fat_reader(vol, l, deleted, out).run();
    return true;
}

} // namespace td_fs_detail
