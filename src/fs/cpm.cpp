// CP/M 2.2 and 3. A CP/M disk keeps no description of itself, so its
// parameters are found by trying the plausible sets (and the definitions
// of a cpmtools diskdefs file) and scoring how well each reads the
// directory; docs/cpm-detection.md tells how it decides and how sure it is.
#include "catalog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace td_fs_detail {

namespace {

// Turns a volume into a list of files by guessing how it was laid out and then reading its
// directory that way. read_cpm gathers candidate sets, and make_layout completes or rejects each
// one. The survivors are scored on the directory bytes they reach, ties are thinned by counting
// blank file sectors, and sets with the same signature are merged. read_files then fills the
// catalog from the chosen layout. Each read of the volume takes its offset from
// layout::volume_offset, which applies system tracks, side order and skew.
constexpr uint32_t record_size = 128;
// One logical extent: 128 records of 128 bytes. make_layout derives the extent mask from it, and
// max_records is the same amount counted in records.
constexpr uint32_t extent_bytes = 16384;
constexpr size_t entry_size = 32;
constexpr uint8_t empty_user = 0xE5;
constexpr uint8_t label_user = 0x20, stamps_user = 0x21;
constexpr uint8_t last_user = 15;
// The highest extent number is 63 * 32 + 31 = 2047. extent_of masks the bytes to these widths and
// would hide larger values, so the range checks look at the raw bytes.
constexpr uint32_t max_extent_low = 31, max_extent_high = 63, max_records = 128;
constexpr size_t name_len = 8, ext_len = 3;

// The tried values.
constexpr uint32_t tried_reserved = 6; // 0 to this many system tracks
constexpr uint32_t tried_blocks[] = {1024, 2048, 4096, 8192, 16384};
constexpr uint32_t tried_dirs[] = {32, 64, 96, 128, 192, 256, 512, 1024};
constexpr uint32_t tried_skews[] = {1, 2, 3, 4, 5, 6};

// Weights of the score.
constexpr int weight_valid = 4;     // an entry that holds together
// One such entry cancels four valid ones.
constexpr int weight_invalid = -16; // an entry no CP/M writes
constexpr int weight_block = -8;    // a block number out of range, in the directory or used twice
constexpr int weight_count = -8;    // blocks that do not match the record count
constexpr int weight_order = -8;    // a file whose extents leave a gap or repeat
// Separates directory sizes whose entries score alike. It stays below weight_valid, so on its own
// it cannot lift a set over the threshold in read_cpm.
constexpr int weight_adjacent = 3;  // the lowest block used is the first behind the directory

// The layout a parameter set gives on a volume.
struct layout {
    // The parameters as make_layout completed them, with tracks and block_bits filled in where
    // they came as 0. The directory size and sector order in effect are `dir_blocks` and `skew`
    // below, not the fields of the same names in here.
    td_cpm_params p{};
    uint32_t cylinders = 0, heads = 0;
    uint32_t blocks = 0;     // allocation blocks in the data area
    uint32_t dir_blocks = 0; // of them, the directory's
    uint32_t pointers = 0;   // block numbers per entry: 16 of 8 bits, 8 of 16
    uint32_t exm = 0;        // extent mask: logical extents per entry, less 1
    uint64_t data_bytes = 0;
    // The physical sector, counted from 0, for each logical sector of a track; the first p.sectors
    // places are in use.
    uint8_t skew[TD_CPM_MAX_SECTORS] = {};

    // The volume byte of byte `q` of the data area (behind the system tracks).
    uint64_t volume_offset(uint64_t q, uint32_t sector_size) const {
        // With 512-byte sectors, 9 a track, 2 system tracks and no skew, byte 5000 lies in logical
        // sector 9, so on track 2 + 1 = 3 in sector 0, at byte 5000 - 4608 = 392. Bytes that
        // follow each other stay together only within a sector, which is why callers step sector
        // by sector.
        const uint64_t ls = q / sector_size;
        const uint64_t t = p.reserved_tracks + ls / p.sectors;
        const uint32_t s = skew[ls % p.sectors];
        return lsn_of(t, s) * sector_size + q % sector_size;
    }
    uint64_t lsn_of(uint64_t t, uint32_t physical) const {
        uint64_t cyl, head;
        // Out and out uses up one head before it starts the next from cylinder 0. With 40
        // cylinders and 2 heads, track 41 is cylinder 1 of head 1 in this order and cylinder 20 of
        // head 1 in the other.
        if (p.side_order == TD_CPM_SIDES_OUT_OUT) {
            head = t / cylinders;
            cyl = t % cylinders;
        } else {
            cyl = t / heads;
            head = t % heads;
        }
        // The volume's own order is cylinder, head, sector, whatever the side order: cylinder 1,
        // head 1 of a two-headed disk with 9 sectors starts at sector (1 * 2 + 1) * 9 = 27.
        return (cyl * heads + head) * p.sectors + physical;
    }
};

// Fills `table` with the physical sector of each logical one; an explicit skew table wins over the
// skew number. The arrays have TD_CPM_MAX_SECTORS places and the table is copied unchecked, so
// make_layout tests the sector count and the table's entries before it calls this.
void make_skew(td_cpm_params &p, uint8_t *table) {
    if (p.skew_table_len == p.sectors && p.skew_table_len > 0) {
        std::memcpy(table, p.skew_table, p.sectors);
        return;
    }
    const uint32_t k = p.skew <= 1 ? 1 : p.skew;
    bool taken[TD_CPM_MAX_SECTORS] = {};
    uint32_t j = 0;
    for (uint32_t i = 0; i < p.sectors; ++i) {
        // A step that lands on a taken sector moves on to the next free one. For 26 sectors and
        // skew 6 the order is 0, 6, 12, 18, 24, 4, 10, 16, 22, 2, 8, 14, 20, and then 0 comes up
        // again and gives way to 1. Fewer than p.sectors are taken at this point, so the search
        // ends.
        while (taken[j])
            j = (j + 1) % p.sectors;
        table[i] = static_cast<uint8_t>(j);
        taken[j] = true;
        j = (j + k) % p.sectors;
    }
}

// The layout of `p` on `vol`; false when the set does not fit.
bool make_layout(const volume &vol, td_cpm_params p, layout &l) {
    const td_geometry &g = vol.geometry();
    // The sector limit keeps the fixed skew arrays from being overrun.
    if (p.sector_size != g.sector_size || p.sectors != g.sectors || p.sectors > TD_CPM_MAX_SECTORS)
        return false;
    const uint32_t all_tracks = g.cylinders * g.heads;
    if (p.tracks == 0)
        p.tracks = all_tracks;
    // At least one track must remain behind the reserved ones; this also keeps the subtraction for
    // data_bytes from wrapping.
    if (p.tracks > all_tracks || p.reserved_tracks >= p.tracks)
        return false;
    // A power of two has no bit in common with the number below it. 3072 & 3071 leaves 2048, so a
    // 3K block is refused.
    if (p.block_size < 1024 || p.block_size > 16384 || (p.block_size & (p.block_size - 1)) != 0 ||
        p.dir_entries < 16 || p.dir_entries > 8192)
        return false;
    if (p.skew_table_len != 0) {
        if (p.skew_table_len != p.sectors)
            return false;
        // The table must name each sector once. Its length already equals the sector count, so
        // numbers in range without a repeat are enough to prove that none is missing.
        std::vector<bool> seen(p.sectors, false);
        for (uint32_t i = 0; i < p.sectors; ++i) {
            if (p.skew_table[i] >= p.sectors || seen[p.skew_table[i]])
                return false;
            seen[p.skew_table[i]] = true;
        }
    }
    l = layout{};
    l.cylinders = g.cylinders;
    l.heads = g.heads;
    l.data_bytes = uint64_t{p.tracks - p.reserved_tracks} * p.sectors * p.sector_size;
    const uint64_t blocks = l.data_bytes / p.block_size;
    // With one block nothing would be left behind the directory, and 16-bit block numbers reach no
    // further than 65536 blocks.
    if (blocks < 2 || blocks > 65536)
        return false;
    l.blocks = static_cast<uint32_t>(blocks);
    // Numbers 0 to 255 fit in a byte, so 256 blocks still take 8 bits and 257 take 16.
    if (p.block_bits == 0)
        p.block_bits = l.blocks > 256 ? 16 : 8;
    if ((p.block_bits != 8 && p.block_bits != 16) || (p.block_bits == 8 && l.blocks > 256))
        return false;
    l.pointers = p.block_bits == 8 ? 16 : 8;
    // An entry has to map at least one whole extent. 16 numbers of 1K blocks give exactly 16384
    // bytes and pass; 8 numbers of 1K blocks give 8192, and the extent mask below would wrap below
    // zero.
    if (l.pointers * p.block_size < extent_bytes)
        return false;
    // 16 numbers of 2K blocks map 32768 bytes, two extents, so the mask is 1; with 16K blocks it
    // is 15. Both factors are powers of two, so the result always has its low bits set without a
    // gap and works as a mask.
    l.exm = l.pointers * p.block_size / extent_bytes - 1;
    // Rounds up: 96 entries take 3072 bytes, which is two 2K blocks.
    l.dir_blocks =
        static_cast<uint32_t>((uint64_t{p.dir_entries} * entry_size + p.block_size - 1) / p.block_size);
    // A given count may set aside more blocks than the entries need, but not fewer.
    if (p.dir_blocks != 0) {
        if (p.dir_blocks < l.dir_blocks)
            return false;
        l.dir_blocks = p.dir_blocks;
    }
    // At least one block has to be left for files.
    if (l.dir_blocks >= l.blocks)
        return false;
    if (p.version == 0)
        p.version = 3;
    l.p = p;
    make_skew(l.p, l.skew);
    return true;
}

// The directory bytes of `l`, sector by sector through its skew.
std::vector<uint8_t> read_directory(const volume &vol, const layout &l, uint32_t entries, uint32_t *bad) {
    std::vector<uint8_t> dir(size_t{entries} * entry_size);
    const uint32_t ss = vol.sector_size();
    *bad = 0;
    for (uint64_t q = 0; q < dir.size(); q += ss) {
        const uint64_t off = l.volume_offset(q, ss);
        // The directory can end inside a sector: 16 entries take 512 bytes, half of a 1024-byte
        // sector.
        const size_t take = std::min<size_t>(ss, dir.size() - static_cast<size_t>(q));
        // A sector that cannot be read is counted and the loop goes on, so the entries in the
        // other sectors can still be used.
        if (!vol.read_bytes(off, dir.data() + q, take))
            ++*bad;
    }
    return dir;
}

uint32_t block_number(const layout &l, const uint8_t *e, uint32_t j) {
    // Either 16 single bytes or 8 two-byte values; both fill bytes 16 to 31 of the entry. Callers
    // keep `j` below l.pointers.
    return l.p.block_bits == 8 ? e[16 + j] : le16(e + 16 + 2 * j);
}

// The characters a CP/M name may hold: printable, none of the command
// line's delimiters (a blank only after the first).
struct name_chars {
    // Indexed by a character below 128; name_char drops the top bit before it looks here.
    bool ok[128] = {};
    constexpr name_chars() {
        for (int c = 0x21; c < 0x7F; ++c)
            ok[c] = true;
        for (const char *d = "<>.,;:=?*[]|"; *d != '\0'; ++d)
            ok[static_cast<unsigned char>(*d)] = false;
    }
};
constexpr name_chars name_table;

// The top bit of a name byte can carry a file attribute, so it is removed before the test. Since a
// blank is refused in first place, padding passes but a wholly blank name does not.
bool name_char(uint8_t c, bool first) {
    c &= 0x7F;
    return c == ' ' ? !first : name_table.ok[c];
}

bool good_name(const uint8_t *e) {
    // Name and extension are checked as one run of 11 bytes, so a blank at the start of the
    // extension is allowed and a file may have none.
    for (size_t i = 0; i < name_len + ext_len; ++i)
        if (!name_char(e[1 + i], i == 0))
            return false;
    return true;
}

uint32_t extent_of(const uint8_t *e) {
    // Byte 12 holds the low 5 bits and byte 14 the high 6: 3 and 1 give 1 * 32 + 3 = 35.
    return (uint32_t{e[14]} & 0x3F) * 32 + (e[12] & 0x1F);
}

// Records held by an entry of extent `extent`.
uint32_t records_of(const layout &l, const uint8_t *e) {
    // When an entry covers several extents, its extent number is that of the last one in use and
    // byte 15 counts the records of that one alone; the ones before it are full. With mask 1,
    // extent 1 and 40 in byte 15, the entry holds 128 + 40 = 168 records.
    return (extent_of(e) & l.exm) * record_size + e[15];
}

// Identifies a file by user and name. Attribute bits are dropped, so entries of one file stay
// together even if their attributes differ, while the user byte is kept whole, so the same name
// under two users makes two files.
std::string key_of(const uint8_t *e) {
    std::string k(1, static_cast<char>(e[0]));
    for (size_t i = 1; i <= name_len + ext_len; ++i)
        k += static_cast<char>(e[i] & 0x7F);
    return k;
}

// How well `dir` reads as the directory of `l`.
struct score_result {
    long score = 0;
    uint32_t valid = 0;
};

// A file's name and user as one number, for the check of its extents.
uint64_t name_key(const uint8_t *e) {
    // Hashes the same twelve bytes that key_of joins, so scoring many candidates needs no string
    // for each entry.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i <= name_len + ext_len; ++i) {
        h ^= i == 0 ? e[0] : e[i] & 0x7Fu;
        h *= 1099511628211ull;
    }
    return h;
}

// Judges the entries one by one first, then the extents of each file together. `used` and
// `extents` are working storage that the caller keeps from one candidate to the next; both are
// cleared here, so nothing carries over. Two sound entries of one file whose lowest block follows
// the directory score 4 + 4 + 3 = 11.
score_result score(const layout &l, const uint8_t *dir, uint32_t entries, std::vector<uint8_t> &used,
                   std::vector<std::pair<uint64_t, uint32_t>> &extents) {
    score_result r;
    used.assign(l.blocks, 0);
    extents.clear();
    uint32_t lowest = UINT32_MAX;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *e = dir + size_t{i} * entry_size;
        const uint8_t user = e[0];
        if (user == empty_user)
            continue;
        if (user == stamps_user || (user > last_user && user < label_user))
            continue; // date stamps and passwords (CP/M 3)
        // A sound label earns nothing, since it proves no block numbers; a malformed one costs as
        // much as any invalid entry.
        if (user == label_user) {
            if (!good_name(e))
                r.score += weight_invalid;
            continue;
        }
        if (user > last_user || !good_name(e) || e[12] > max_extent_low || e[14] > max_extent_high ||
            e[15] > max_records) {
            r.score += weight_invalid;
            continue;
        }
        uint32_t count = 0;
        bool block_fault = false;
        for (uint32_t j = 0; j < l.pointers; ++j) {
            const uint32_t b = block_number(l, e, j);
            // 0 marks an unused slot. Block 0 belongs to the directory, so no file can own it.
            if (b == 0)
                continue;
            // A faulty number is neither claimed nor counted, and several in one entry cost
            // weight_block once.
            if (b >= l.blocks || b < l.dir_blocks || used[b] != 0) {
                block_fault = true;
                continue;
            }
            used[b] = 1;
            lowest = std::min(lowest, b);
            ++count;
        }
        // Rounds up: 41 records are 5248 bytes and need six 1K blocks.
        const uint32_t needed = static_cast<uint32_t>(
            (uint64_t{records_of(l, e)} * record_size + l.p.block_size - 1) / l.p.block_size);
        if (block_fault)
            r.score += weight_block;
        else if (count != needed)
            r.score += weight_count;
        else {
            r.score += weight_valid;
            ++r.valid;
        }
        // The division turns the extent number into the entry's place in its file. With mask 1,
        // entries with extents 1 and 3 become 0 and 1. Entries with block or count faults are
        // entered too, so that they do not appear as gaps.
        extents.emplace_back(name_key(e), extent_of(e) / (l.exm + 1));
    }
    // Each file's extents: 0, 1, 2 ... without a gap or a repeat.
    std::sort(extents.begin(), extents.end());
    // Sorting has put the entries of one file side by side in rising order, so the nth must carry
    // the number n. Both 0, 2 (a gap) and 0, 0 (a repeat) fail, and each such file costs
    // weight_order once.
    for (size_t i = 0; i < extents.size();) {
        size_t end = i;
        bool in_order = true;
        while (end < extents.size() && extents[end].first == extents[i].first) {
            in_order = in_order && extents[end].second == end - i;
            ++end;
        }
        if (!in_order)
            r.score += weight_order;
        i = end;
    }
    // `lowest` keeps its starting value when no block was claimed, so an empty directory does not
    // earn these points.
    if (lowest == l.dir_blocks)
        r.score += weight_adjacent;
    return r;
}

// What a parameter set makes of the files: their names, sizes and the
// sectors of their blocks, so that sets that read alike count as one.
uint64_t signature(const volume &vol, const layout &l, const uint8_t *dir, uint32_t entries) {
    // Sets of 64 and 128 entries can hash alike when the last 64 entries are unused, because
    // entries with a user above 15 add nothing. Such a difference in parameters has no effect on
    // the files.
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](uint64_t v) {
        h ^= v;
        h *= 1099511628211ull;
    };
    const uint32_t ss = vol.sector_size();
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *e = dir + size_t{i} * entry_size;
        if (e[0] > last_user)
            continue;
        for (size_t k = 0; k <= name_len + ext_len; ++k)
            mix(e[k] & 0x7F);
        // The entry's place goes into the upper 32 bits and its records into the lower, so that
        // neither can pass for the other.
        mix(uint64_t{extent_of(e) / (l.exm + 1)} << 32 | records_of(l, e));
        for (uint32_t j = 0; j < l.pointers; ++j) {
            const uint32_t b = block_number(l, e, j);
            // Numbers beyond the last block are left out, so volume_offset is asked only for
            // places within the data area.
            if (b == 0 || b >= l.blocks)
                continue;
            // Mixes in where each sector lies rather than the block number; two skews give the
            // same numbers but other sectors, and must not count as alike.
            for (uint32_t s = 0; s < l.p.block_size; s += ss)
                mix(l.volume_offset(uint64_t{b} * l.p.block_size + s, ss));
        }
    }
    return h;
}

// File sectors that read as a blank one (every byte the same, as a
// formatted sector is): a set that puts more files on them than another
// reads the wrong sectors.
uint32_t blank_sectors(const volume &vol, const layout &l, const uint8_t *dir, uint32_t entries) {
    const uint32_t ss = vol.sector_size();
    std::vector<uint8_t> buf(ss);
    uint32_t blank = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *e = dir + size_t{i} * entry_size;
        if (e[0] > last_user)
            continue;
        const uint64_t bytes = uint64_t{records_of(l, e)} * record_size;
        for (uint32_t j = 0; j < l.pointers; ++j) {
            const uint32_t b = block_number(l, e, j);
            if (b == 0 || b >= l.blocks)
                continue;
            // Stops at the entry's last record, since the rest of the block is slack and its
            // content says nothing about the layout. 10 records are 1280 bytes, so of a 2K block
            // with 512-byte sectors three are looked at.
            for (uint32_t s = 0; s < l.p.block_size && uint64_t{j} * l.p.block_size + s < bytes; s += ss) {
                const uint64_t off = l.volume_offset(uint64_t{b} * l.p.block_size + s, ss);
                // A sector that cannot be read gives no evidence either way, so it does not count
                // as blank.
                if (!vol.read_bytes(off, buf.data(), ss))
                    continue;
                if (std::all_of(buf.begin(), buf.end(), [&buf](uint8_t c) { return c == buf[0]; }))
                    ++blank;
            }
        }
    }
    return blank;
}

// Whether two layouts read the volume the same way.
bool same_set(const layout &a, const layout &b) {
    // The skew is compared as the finished table, so a skew number and a table that yield the same
    // order are equal. Both layouts must come from the same volume: make_layout then guarantees
    // equal sector counts, and the comparison's length suits both.
    return a.p.reserved_tracks == b.p.reserved_tracks && a.p.block_size == b.p.block_size &&
           a.p.dir_entries == b.p.dir_entries && a.dir_blocks == b.dir_blocks && a.p.tracks == b.p.tracks &&
           a.p.side_order == b.p.side_order && a.p.block_bits == b.p.block_bits &&
           std::memcmp(a.skew, b.skew, a.p.sectors) == 0;
}

struct candidate {
    layout l;
    long score = 0;
    uint32_t valid = 0;
    int rank = 0; // lower is preferred among sets that read alike
    uint32_t blank = 0;
};

// Tries each combination of the listed values and keeps those make_layout accepts. That is at most
// 6 skews * 7 track counts * 5 block sizes * 8 directory sizes = 1680 sets on one head, and twice
// that where there are two side orders to try.
void add_generic(const volume &vol, std::vector<candidate> &out) {
    const td_geometry &g = vol.geometry();
    const bool small_sectors = g.sector_size <= 256;
    for (uint8_t sides = 0; sides < (g.heads > 1 ? 2 : 1); ++sides)
        for (uint32_t skew : tried_skews) {
            // A step of a whole track or more only repeats a smaller one: with 5 sectors, skew 6
            // gives the same order as skew 1.
            if (skew > 1 && (!small_sectors || skew >= g.sectors))
                continue;
            for (uint32_t reserved = 0; reserved <= tried_reserved; ++reserved)
                for (uint32_t block : tried_blocks)
                    for (uint32_t dir : tried_dirs) {
                        td_cpm_params p{};
                        p.sector_size = g.sector_size;
                        p.sectors = g.sectors;
                        p.reserved_tracks = reserved;
                        p.block_size = block;
                        p.dir_entries = dir;
                        p.skew = skew;
                        p.side_order = sides;
                        p.version = 2;
                        candidate c;
                        if (!make_layout(vol, p, c.l))
                            continue;
                        // The standard 8-inch format skews by 6; elsewhere no skew comes first.
                        const bool standard_skew =
                            g.sectors == 26 && g.sector_size == 128 ? skew == 6 : skew == 1;
                        // A directory that fills its blocks is the usual one.
                        const bool fills = dir * entry_size % block == 0;
                        // Skew weighs most: an unusual one costs 100, more than the 60 that side
                        // order and directory fill can add together. The standard skew with sides
                        // out and out and a directory that does not fill its blocks ranks 1000 + 0
                        // + 50 + 10 = 1060.
                        c.rank = 1000 + (standard_skew ? 0 : 100) + sides * 50 + (fills ? 0 : 10);
                        out.push_back(c);
                    }
        }
}

std::string size_text(uint32_t bytes) {
    // 2048 becomes "2K", while 1536 stays "1536".
    return bytes % 1024 == 0 ? std::to_string(bytes / 1024) + "K" : std::to_string(bytes);
}

std::string printable(const uint8_t *p, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = p[i] & 0x7F;
        // '/' is replaced along with the unprintable characters, so the text holds no path
        // separator.
        s += c >= 0x20 && c < 0x7F && c != '/' ? static_cast<char>(c) : '_';
    }
    // Blanks at the end are the padding of the fixed-width fields.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

std::string file_name(const uint8_t *e) {
    std::string base = printable(e + 1, name_len), ext = printable(e + 1 + name_len, ext_len);
    if (base.empty())
        base = "_";
    return ext.empty() ? base : base + "." + ext;
}

unsigned from_bcd(uint8_t b) {
    // 0x23 gives 2 * 10 + 3 = 23.
    return (b >> 4) * 10u + (b & 0x0Fu);
}

// A CP/M 3 date stamp: days from 1 January 1978 (day 1), hour and minute in BCD.
td_fs_date stamp_date(const uint8_t *s) {
    // Stays all zero unless each check passes; read_files takes year 0 as no date.
    td_fs_date d{};
    uint32_t days = le16(s);
    // Day 0 means no stamp was written, and no hour starts with a digit above 2, nor a minute with
    // one above 5.
    if (days == 0 || (s[2] >> 4) > 2 || (s[3] >> 4) > 5)
        return d;
    // Civil date from days since 1970-01-01 (1978-01-01 is day 2922).
    int64_t z = int64_t{days} - 1 + 2922 + 719468;
    // An era is 400 Gregorian years, 146097 days, counted from 1 March of year 0. Starting in
    // March puts the leap day at the end of the year, so month lengths follow one formula.
    const int64_t era = z / 146097;
    const int64_t doe = z - era * 146097;
    // For stamp day 1, z is 2922 + 719468 = 722390, which gives era 4 and day 138002 in it. The
    // year of the era comes out as 377 and the day of that year as 306, which is 1 January 1978.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // `mp` counts from March: 0 is March, 9 December, and 10 and 11 are January and February.
    // Those two belong to the next calendar year, hence the 1 added to the year below.
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    const unsigned hour = from_bcd(s[2]), minute = from_bcd(s[3]);
    if (hour > 23 || minute > 59)
        return d;
    d.year = static_cast<uint16_t>(year);
    d.month = static_cast<uint8_t>(month);
    d.day = static_cast<uint8_t>(day);
    d.hour = static_cast<uint8_t>(hour);
    d.minute = static_cast<uint8_t>(minute);
    return d;
}

// Reads the files of the directory `dir` of `l` into `out`.
void read_files(const volume &vol, const layout &l, const std::vector<uint8_t> &dir, bool deleted,
                catalog &out) {
    const uint32_t ss = vol.sector_size();
    const uint32_t entries = l.p.dir_entries;
    // Areas: system tracks, directory, outside.
    for (uint32_t t = 0; t < l.p.reserved_tracks; ++t)
        for (uint32_t s = 0; s < l.p.sectors; ++s)
            out.mark_sectors(static_cast<uint32_t>(l.lsn_of(t, s)), 1, TD_FS_AREA_BOOT);
    // The fixed areas are marked before a file is placed, because mark does nothing to sectors a
    // file already holds. The whole of the directory's blocks is marked, including any part behind
    // the last entry.
    for (uint64_t q = 0; q < uint64_t{l.dir_blocks} * l.p.block_size; q += ss)
        out.mark(l.volume_offset(q, ss), ss, TD_FS_AREA_DIRECTORY);
    for (uint64_t t = l.p.tracks; t < uint64_t{l.cylinders} * l.heads; ++t)
        for (uint32_t s = 0; s < l.p.sectors; ++s)
            out.mark_sectors(static_cast<uint32_t>(l.lsn_of(t, s)), 1, TD_FS_AREA_OUTSIDE);
    // What is left behind the last whole block cannot be addressed. 75 data tracks of 26 sectors
    // of 128 bytes hold 249600 bytes, which is 243 blocks of 1K, and the last 768 bytes, six
    // sectors, lie outside.
    for (uint64_t q = uint64_t{l.blocks} * l.p.block_size; q < l.data_bytes; q += ss)
        out.mark(l.volume_offset(q, ss), ss, TD_FS_AREA_OUTSIDE);

    struct entry_ref {
        uint32_t index; // in the directory
        uint32_t k;     // entry number within the file
    };
    struct file_entries {
        std::string key;
        std::vector<entry_ref> refs;
        bool deleted;
    };
    // Keeps the files in the order their first entries appear in the directory; the map beside it
    // only finds a file's place in this list.
    std::vector<file_entries> files;
    std::map<std::string, size_t> by_key;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t *e = dir.data() + size_t{i} * entry_size;
        const uint8_t user = e[0];
        if (user == label_user) {
            out.label = printable(e + 1, name_len + ext_len);
            continue;
        }
        const bool is_deleted = user == empty_user;
        if (is_deleted && (!deleted || !good_name(e)))
            continue;
        // CP/M 3 keeps date stamps and passwords under user numbers above 15, so these are passed
        // over without a problem line.
        if (!is_deleted && user > last_user)
            continue;
        if (!is_deleted &&
            (!good_name(e) || e[12] > max_extent_low || e[14] > max_extent_high || e[15] > max_records)) {
            out.problem("directory entry %u is not a CP/M entry (user %u, extent %u, %u records)", i, user,
                        extent_of(e), e[15]);
            continue;
        }
        // For a deleted entry the key starts with the deletion mark instead of a user, so it never
        // joins a live file of the same name. The user it had is lost, and its entries are grouped
        // by name alone.
        const std::string key = key_of(e);
        auto found = by_key.find(key);
        if (found == by_key.end()) {
            found = by_key.emplace(key, files.size()).first;
            files.push_back(file_entries{key, {}, is_deleted});
        }
        files[found->second].refs.push_back(entry_ref{i, extent_of(e) / (l.exm + 1)});
    }

    // Shared by both runs of place_files. The directory's blocks count as taken from the start, so
    // a file that points into them fails the same test as one that repeats a block, and the
    // message is picked afterwards.
    std::vector<uint8_t> used(l.blocks, 0);
    for (uint32_t b = 0; b < l.dir_blocks; ++b)
        used[b] = 1;
    const uint64_t entry_capacity = uint64_t{l.pointers} * l.p.block_size;
    // Called for the live files first and then for the deleted ones, so a deleted file can claim
    // only blocks that no live file holds. Faults in deleted files set the broken flag but give no
    // problem line, as reuse of their blocks is to be expected.
    auto place_files = [&](bool of_deleted) {
        for (file_entries &f : files) {
            if (f.deleted != of_deleted)
                continue;
            // The directory need not list extents in order. Entries with the same number keep
            // their directory order, so the first of them is read and the second is treated as the
            // repeat.
            std::stable_sort(f.refs.begin(), f.refs.end(),
                             [](const entry_ref &a, const entry_ref &b) { return a.k < b.k; });
            const uint8_t *first = dir.data() + size_t{f.refs.front().index} * entry_size;
            const std::string name = file_name(first);
            const uint32_t index = out.add_file(name, name);
            {
                td_fs_file &r = out.file(index).record;
                r.user = of_deleted ? 0 : first[0];
                // CP/M keeps read-only, system and archived in the top bits of the three extension
                // letters; they become bits 0, 1 and 2. With the first and third set the result is
                // 1 | 4 = 5.
                r.attributes =
                    static_cast<uint8_t>((first[9] >> 7) | (first[10] >> 7) << 1 | (first[11] >> 7) << 2);
                if (of_deleted)
                    r.flags |= TD_FS_FILE_DELETED;
                const uint32_t i0 = f.refs.front().index;
                // With date stamps, each fourth entry holds those of the three before it: for
                // entries 4 to 6 that is entry 7.
                const uint32_t stamp_index = i0 | 3;
                if (i0 % 4 != 3 && stamp_index < entries &&
                    dir[size_t{stamp_index} * entry_size] == stamps_user) {
                    // Each of the three has 10 bytes, starting at byte 1. Entry 6 is the third of
                    // its group, so its stamps begin at byte 1 + 2 * 10 = 21.
                    const uint8_t *st = dir.data() + size_t{stamp_index} * entry_size + 1 + (i0 % 4) * 10;
                    // The second stamp, the time of the last update, is preferred; the first
                    // serves where it is unset or not a valid time.
                    td_fs_date d = stamp_date(st + 4);
                    if (d.year == 0)
                        d = stamp_date(st);
                    r.date = d;
                }
            }
            const uint8_t *last = dir.data() + size_t{f.refs.back().index} * entry_size;
            // Taken from the last entry alone, with the ones before it counted as full. With 16K
            // to an entry, place 2 and 40 records give 2 * 16384 + 5120 = 37888 bytes; a 100 in
            // byte 13 then takes off 128 - 100 = 28.
            uint64_t size = f.refs.back().k * entry_capacity + uint64_t{records_of(l, last)} * record_size;
            // The bytes used of the last record, where the system kept them (0: all).
            if (last[13] != 0 && last[13] < record_size && size >= record_size)
                size -= record_size - last[13];
            out.file(index).record.size = size;
            const std::string shown = of_deleted ? name : std::to_string(first[0]) + ":" + name;
            bool broken = false;
            uint64_t readable = 0;
            uint32_t expected = 0;
            for (const entry_ref &ref : f.refs) {
                if (broken)
                    break;
                // The entries are sorted, so a number below the expected one is a repeat and one
                // above it a gap: 0, 0 reports "a second extent 0", and 0, 2 reports "no extent
                // 1".
                if (ref.k != expected) {
                    if (!of_deleted)
                        out.problem("%s: %s extent %u", shown.c_str(), ref.k < expected ? "a second" : "no",
                                    ref.k < expected ? ref.k : expected);
                    broken = true;
                    break;
                }
                ++expected;
                const uint8_t *e = dir.data() + size_t{ref.index} * entry_size;
                const uint64_t base = ref.k * entry_capacity;
                // Slots at or past the file's size are not looked at, so numbers left over in them
                // cause no problem line.
                for (uint32_t j = 0; j < l.pointers && base + uint64_t{j} * l.p.block_size < size; ++j) {
                    const uint32_t b = block_number(l, e, j);
                    // Reading stops at the first bad block instead of skipping it. add_piece
                    // appends to what the file has so far, so any later block would end up at the
                    // wrong place in the file.
                    if (b == 0 || b >= l.blocks || used[b] != 0) {
                        if (!of_deleted) {
                            if (b == 0)
                                out.problem(
                                    "%s: no block for bytes from %llu", shown.c_str(),
                                    static_cast<unsigned long long>(base + uint64_t{j} * l.p.block_size));
                            else if (b >= l.blocks)
                                out.problem("%s: block %u lies past the end of the volume (%u blocks)",
                                            shown.c_str(), b, l.blocks);
                            else if (b < l.dir_blocks)
                                out.problem("%s: block %u lies in the directory", shown.c_str(), b);
                            else
                                out.problem("%s: block %u is used twice", shown.c_str(), b);
                        }
                        // The break leaves only the loop over the blocks; the flag makes the loop
                        // over the entries stop as well.
                        broken = true;
                        break;
                    }
                    used[b] = 1;
                    const uint64_t from = base + uint64_t{j} * l.p.block_size;
                    // For 5000 bytes in 2K blocks the third block starts at 4096 and takes 904.
                    // With 512-byte sectors that is a piece of 512 and one of 392, and the block's
                    // other two sectors become slack.
                    const uint64_t take = std::min<uint64_t>(l.p.block_size, size - from);
                    for (uint64_t s = 0; s < l.p.block_size; s += ss) {
                        const uint64_t off = l.volume_offset(uint64_t{b} * l.p.block_size + s, ss);
                        if (s < take)
                            out.add_piece(index, off, std::min<uint64_t>(ss, take - s));
                        else
                            out.mark(off, ss, TD_FS_AREA_SLACK, index);
                    }
                    readable = from + take;
                }
            }
            td_fs_file &r = out.file(index).record;
            r.readable = readable;
            // The record count of deleted entries is not checked above, so their size can exceed
            // what the block slots cover; the second test flags them even if no block was bad.
            if (broken || readable < size)
                r.flags |= TD_FS_FILE_BROKEN;
        }
    };
    place_files(false);
    place_files(true);
}

std::string version_text(const td_cpm_params &p) {
    return p.version == 3 ? "CP/M 3" : "CP/M 2.2";
}

} // namespace

std::string cpm_params_text(const td_cpm_params &p) {
    std::string s = std::to_string(p.sector_size) + "-byte sectors, " + std::to_string(p.sectors) +
                    " a track, " + std::to_string(p.tracks) + " tracks (" +
                    std::to_string(p.reserved_tracks) + " reserved), " + size_text(p.block_size) +
                    " blocks, " + std::to_string(p.dir_entries) + " directory entries, ";
    // Follows make_skew, where a table wins over the number and 0 counts as 1.
    if (p.skew_table_len != 0)
        s += "skew table";
    else
        s += "skew " + std::to_string(p.skew <= 1 ? 1 : p.skew);
    if (p.side_order == TD_CPM_SIDES_OUT_OUT)
        s += ", sides out and out";
    s += ", " + std::to_string(p.block_bits) + "-bit block numbers";
    return s;
}

// Reads line by line. A definition opens at "diskdef", gathers its values in `p` and is stored
// only at "end", so one that is never closed is dropped. Keys it does not know, and lines outside
// a definition, have no effect. `text` must not be null.
void parse_diskdefs(const char *text, std::vector<td_cpm_params> &defs) {
    td_cpm_params p{};
    bool inside = false, usable = true;
    const char *at = text;
    while (*at != '\0') {
        const char *end = std::strchr(at, '\n');
        std::string line = end != nullptr ? std::string(at, static_cast<size_t>(end - at)) : std::string(at);
        // For a last line without a line break this lands on the terminating zero and ends the
        // loop.
        at = end != nullptr ? end + 1 : at + line.size();
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> words;
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::strchr(" \t\r", line[i]) != nullptr)
                ++i;
            size_t j = i;
            while (j < line.size() && std::strchr(" \t\r", line[j]) == nullptr)
                ++j;
            if (j > i)
                words.push_back(line.substr(i, j - i));
            i = j;
        }
        if (words.empty())
            continue;
        const std::string &key = words[0];
        const std::string value = words.size() > 1 ? words[1] : "";
        // A missing value or one that is no number gives 0, so a required key left without a value
        // makes its definition fail the test at "end".
        const unsigned long n = std::strtoul(value.c_str(), nullptr, 10);
        if (key == "diskdef") {
            p = td_cpm_params{};
            inside = true;
            usable = true;
            // A name longer than the field is cut, and still ends in a zero.
            std::snprintf(p.diskdef, sizeof p.diskdef, "%s", value.c_str());
            p.version = 2;
        } else if (!inside) {
            continue;
        } else if (key == "end") {
            if (usable && p.sector_size != 0 && p.sectors != 0 && p.tracks != 0 && p.block_size != 0 &&
                p.dir_entries != 0 && defs.size() < 10000)
                defs.push_back(p);
            inside = false;
        } else if (key == "seclen") {
            // Limited before the value is narrowed to 32 bits. Where unsigned long is wider,
            // 4294967808 would otherwise turn into 512.
            p.sector_size = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "tracks") {
            p.tracks = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "sectrk") {
            p.sectors = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "blocksize") {
            p.block_size = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "maxdir") {
            p.dir_entries = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "skew") {
            p.skew = static_cast<uint32_t>(std::min(n, 256ul));
        } else if (key == "skewtab") {
            // Starting from 0 lets a second table replace the first. The list is a single word, so
            // "0,5,1" gives three entries but blanks would cut it short. It stops when the array
            // is full, and make_layout later refuses a table whose length is not the sector count.
            p.skew_table_len = 0;
            size_t from = 0;
            while (from < value.size() && p.skew_table_len < TD_CPM_MAX_SECTORS) {
                size_t comma = value.find(',', from);
                if (comma == std::string::npos)
                    comma = value.size();
                p.skew_table[p.skew_table_len++] =
                    static_cast<uint8_t>(std::strtoul(value.substr(from, comma - from).c_str(), nullptr, 10));
                from = comma + 1;
            }
        } else if (key == "boottrk") {
            p.reserved_tracks = static_cast<uint32_t>(std::min(n, 65536ul));
        } else if (key == "os") {
            p.version = value == "3" ? 3 : 2;
        } else if (key == "dirblks") {
            p.dir_blocks = static_cast<uint32_t>(std::min(n, 65535ul));
        } else if (key == "offset" || key == "bootsec") {
            // A layout has no place for either value, so a nonzero one rules out the whole
            // definition, and a later line with 0 does not bring it back.
            usable = usable && n == 0;
        }
    }
}

// A forced set or a named definition, of which the forced set wins, is the sole candidate and
// skips the score threshold, so it is read even where nothing looks like a directory. Without
// them, the definitions and the generic sets compete. When this returns false, `*why` is set and
// `out` and `result` are untouched. A `diskdef` name needs `diskdefs` text that holds it, since
// the search result is used unchecked.
bool read_cpm(const volume &vol, const td_cpm_params *forced, const char *diskdefs, const char *diskdef,
              bool deleted, catalog &out, cpm_result &result, std::string *why) {
    const td_geometry &g = vol.geometry();
    std::vector<candidate> cands;
    std::vector<td_cpm_params> defs;
    if (diskdefs != nullptr)
        parse_diskdefs(diskdefs, defs);
    if (forced != nullptr || diskdef != nullptr) {
        td_cpm_params p{};
        if (forced != nullptr) {
            p = *forced;
            if (p.sector_size == 0)
                p.sector_size = g.sector_size;
            if (p.sectors == 0)
                p.sectors = g.sectors;
        } else {
            auto it = std::find_if(defs.begin(), defs.end(), [diskdef](const td_cpm_params &d) {
                return std::strcmp(d.diskdef, diskdef) == 0;
            });
            p = *it; // the caller checked the name
        }
        candidate c;
        if (!make_layout(vol, p, c.l)) {
            *why = "the CP/M parameters do not fit the disk (" + std::to_string(g.sector_size) +
                   "-byte sectors, " + std::to_string(g.sectors) + " a track, " +
                   std::to_string(g.cylinders * g.heads) + " tracks)";
            return false;
        }
        cands.push_back(c);
    } else {
        int rank = 0;
        for (const td_cpm_params &d : defs) {
            candidate c;
            if (make_layout(vol, d, c.l)) {
                c.rank = rank;
                cands.push_back(c);
            }
            // Counts definitions that do not fit as well, so a rank is the definition's place in
            // the text.
            ++rank;
        }
        cands.reserve(cands.size() + 2 * std::size(tried_skews) * (tried_reserved + 1) *
                                         std::size(tried_blocks) * std::size(tried_dirs));
        add_generic(vol, cands);
    }
    if (cands.empty()) {
        *why = "no CP/M parameter set fits the disk";
        return false;
    }

    // The directory bytes, read once per way of reaching them (system
    // tracks, sides, skew), as far as the largest directory tried there.
    auto key_of_candidate = [](const candidate &c) {
        // Block size and entry count are left out on purpose: sets that differ only in those find
        // the same directory bytes at the same places.
        std::vector<uint64_t> key{c.l.p.reserved_tracks, c.l.p.side_order};
        key.insert(key.end(), c.l.skew, c.l.skew + c.l.p.sectors);
        return key;
    };
    std::map<std::vector<uint64_t>, uint32_t> largest;
    for (const candidate &c : cands) {
        // Reading once at the largest size serves the smaller ones too, as a directory of 64
        // entries is the start of one of 1024.
        uint32_t &most = largest[key_of_candidate(c)];
        most = std::max(most, c.l.p.dir_entries);
    }
    std::map<std::vector<uint64_t>, std::vector<uint8_t>> dirs;
    std::vector<uint8_t> used;
    std::vector<std::pair<uint64_t, uint32_t>> extents;
    // A map leaves its elements in place when others are added, so the reference handed out stays
    // valid through later calls.
    auto dir_of = [&](const candidate &c) -> const std::vector<uint8_t> & {
        std::vector<uint64_t> key = key_of_candidate(c);
        auto found = dirs.find(key);
        if (found == dirs.end()) {
            // This count is dropped; the chosen set's directory is read again below to count its
            // own unreadable sectors.
            uint32_t bad = 0;
            found = dirs.emplace(key, read_directory(vol, c.l, largest[key], &bad)).first;
        }
        return found->second;
    };
    // Starting at 0 means that negative scores never become the best.
    long best = 0;
    for (candidate &c : cands) {
        const std::vector<uint8_t> &dir = dir_of(c);
        score_result s = score(c.l, dir.data(), c.l.p.dir_entries, used, extents);
        c.score = s.score;
        c.valid = s.valid;
        best = std::max(best, c.score);
    }
    const bool is_forced = forced != nullptr || diskdef != nullptr;
    // A directory of nothing but empty entries scores 0 and is refused here, so a formatted but
    // unused disk is not taken for CP/M unless the parameters are given.
    if (!is_forced && best < weight_valid) {
        *why = "no CP/M directory found";
        return false;
    }
    // Holds pointers into `cands`, as `distinct` does later, so `cands` must not grow or be
    // reordered from here on.
    std::vector<candidate *> top;
    for (candidate &c : cands)
        if (is_forced || c.score == best)
            top.push_back(&c);
    // Among them, the sets that put the fewest files on blank sectors.
    uint32_t fewest = UINT32_MAX;
    for (candidate *c : top) {
        const std::vector<uint8_t> &dir = dir_of(*c);
        c->blank = blank_sectors(vol, c->l, dir.data(), c->l.p.dir_entries);
        fewest = std::min(fewest, c->blank);
    }
    top.erase(
        std::remove_if(top.begin(), top.end(), [fewest](const candidate *c) { return c->blank != fewest; }),
        top.end());
    // Equal ranks keep their order in `cands`, which makes the choice repeatable.
    std::stable_sort(top.begin(), top.end(),
                     [](const candidate *a, const candidate *b) { return a->rank < b->rank; });
    // Sets that read the files alike are one; the preferred of each names it.
    std::vector<std::pair<uint64_t, candidate *>> distinct;
    for (candidate *c : top) {
        const std::vector<uint8_t> &dir = dir_of(*c);
        const uint64_t sig = signature(vol, c->l, dir.data(), c->l.p.dir_entries);
        bool seen = false;
        for (auto &d : distinct)
            seen = seen || d.first == sig;
        if (!seen)
            distinct.emplace_back(sig, c);
        // The search ends with the ninth reading, so the description never speaks of more than 8
        // others.
        if (distinct.size() > 8)
            break;
    }
    // A copy, because its version may be changed below while the candidates keep theirs.
    candidate chosen = *distinct.front().second;
    // A diskdef that reads alike names the set.
    if (chosen.l.p.diskdef[0] == '\0') {
        // `top` is sorted by rank, so among the definitions with a matching signature the one that
        // stands first in the text is taken.
        for (candidate *c : top)
            if (c->l.p.diskdef[0] != '\0') {
                const std::vector<uint8_t> &dir = dir_of(*c);
                if (signature(vol, c->l, dir.data(), c->l.p.dir_entries) == distinct.front().first) {
                    chosen = *c;
                    break;
                }
            }
    }
    result.ambiguous = distinct.size() > 1;
    for (auto &d : distinct)
        result.candidates.push_back(d.second->l.p);

    uint32_t bad = 0;
    std::vector<uint8_t> dir = read_directory(vol, chosen.l, chosen.l.p.dir_entries, &bad);
    if (bad > 0)
        out.problem("the directory: %u of its sectors cannot be read", bad);
    for (uint32_t i = 0; i < chosen.l.p.dir_entries; ++i) {
        const uint8_t u = dir[size_t{i} * entry_size];
        // Labels and date stamps belong to CP/M 3, so finding one settles the version; a set taken
        // from a definition keeps the version stated there.
        if ((u == label_user || u == stamps_user) && chosen.l.p.diskdef[0] == '\0')
            chosen.l.p.version = 3;
    }
    if (chosen.l.p.diskdef[0] == '\0' && chosen.l.p.version == 0)
        chosen.l.p.version = 2;
    result.params = chosen.l.p;
    out.description = version_text(chosen.l.p) + ", " + cpm_params_text(chosen.l.p);
    if (chosen.l.p.diskdef[0] != '\0') {
        out.description += std::string(", diskdef ") + chosen.l.p.diskdef;
        // Other definitions of the same set are named too.
        std::string also;
        // same_set compares the settings, not the files they yield, so a definition that merely
        // happens to read this disk alike is not named.
        for (candidate *c : top)
            if (c->l.p.diskdef[0] != '\0' && std::strcmp(c->l.p.diskdef, chosen.l.p.diskdef) != 0 &&
                same_set(c->l, chosen.l))
                also += std::string(also.empty() ? "" : ", ") + c->l.p.diskdef;
        if (!also.empty())
            out.description += " (also " + also + ")";
    }
    if (result.ambiguous)
        out.description += "; ambiguous: " + std::to_string(distinct.size() - 1) + " other parameter set" +
                           (distinct.size() > 2 ? "s read" : " reads") + " the directory as well";
    // `dir` was read with the chosen layout's own entry count, which read_files relies on as its
    // bound.
    read_files(vol, chosen.l, dir, deleted, out);
    return true;
}

} // namespace td_fs_detail
