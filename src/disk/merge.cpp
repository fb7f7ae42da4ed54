// Several dumps of one disk made into one best disk: each sector matched
// by its track's place, number and size, each dump's copy ranked (good,
// bad, no data, absent), the best data taken and the reason kept. The
// merged disk is a normal image of its own, made record by record, which
// the disk model then reads like any other.
#include "teledisk.h"

#include "image_builder.h"
#include "sector_facts.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// Marks a dump that lacks a sector, and a choice not yet made. Zero can't serve, since it is a
// valid sector index and a valid dump number.
constexpr uint32_t none = UINT32_MAX;
constexpr uint8_t fm_side_bit = 0x80;
constexpr uint8_t low_byte = 0xFF;
// The count in a track header must stay below the end-of-image mark, so merge_into splits a fuller
// track into several headers.
constexpr unsigned most_track_sectors = TD_END_OF_IMAGE - 1;
constexpr unsigned choice_count = 5;

// A dump's copy is refused as the same disk's when more than one in this
// many of the sectors compared differ.
constexpr uint32_t differing_share = 10;

// Owns the arrays that the finished td_merge points into. Nothing may be added to them once those
// pointers are set, because growth would move them.
struct merge_memory {
    std::vector<td_merge_sector> sectors;
    std::vector<uint8_t> states; // per sector, one state per dump
    // One counter per dump in each: sectors whose data came from that dump, and sectors it had no
    // data for or did not hold at all.
    std::vector<uint32_t> taken, lacking;
};

// The lack of data is tested first, so a sector without data ranks as such even when its flags
// also report a CRC error.
td_copy_state copy_state(const td_disk_sector &s) {
    if (s.has_data == 0)
        return TD_COPY_NO_DATA;
    // A sector whose data length differs counts as bad even without a CRC error.
    if (has_crc_error(s) || s.length_differs != 0)
        return TD_COPY_BAD;
    return TD_COPY_GOOD;
}

// Packs the four fields one byte each, so cylinder 2, head 1, number 3, size code 2 give
// 0x02010302. Cylinder and head are those of the track, not the ones in the sector's own header,
// and must be below 256 to keep keys distinct.
uint32_t key_of(unsigned cylinder, unsigned head, const td_disk_sector &s) {
    return uint32_t{cylinder} << 24 | uint32_t{head} << 16 | uint32_t{s.number} << 8 | s.size_code;
}

// One sector of the merged disk, before it is resolved: where it stands
// and each dump's copy (an index into that dump's sectors, or none).
struct slot {
    // The copies themselves are kept in gathering::copies_, in the row that has this slot's index.
    uint8_t cylinder, head, number, size_code;
};

struct merged_track {
    // The fm value comes from the first dump that brought a sector for this track; later dumps
    // don't change it.
    uint8_t cylinder, head, fm;
    std::vector<uint32_t> slots;
};

// The sectors of every dump, gathered by key.
class gathering {
  public:
    gathering(const td_disk *const *dumps, uint32_t count) : dumps_(dumps), count_(count) {}

    // Must run once before the accessors are used. Dumps are walked in order, so the first dump
    // sets the order of tracks and sectors, and whatever only later dumps hold is appended after
    // it.
    void gather() {
        for (uint32_t d = 0; d < count_; ++d) {
            const td_disk &disk = *dumps_[d];
            for (uint32_t t = 0; t < disk.track_count; ++t) {
                const td_disk_track &track = disk.tracks[t];
                for (uint32_t i = 0; i < track.count; ++i)
                    add(d, track, track.first + i);
            }
        }
    }

    // The table has one row per slot and one column per dump: with 3 dumps, slot 4 in dump 1 is at
    // 4 * 3 + 1 = 13.
    uint32_t copy(uint32_t s, uint32_t d) const { return copies_[size_t{s} * count_ + d]; }
    const td_disk_sector *sector(uint32_t s, uint32_t d) const {
        uint32_t i = copy(s, d);
        return i == none ? nullptr : &dumps_[d]->sectors[i];
    }
    td_copy_state state(uint32_t s, uint32_t d) const {
        const td_disk_sector *sector_of = sector(s, d);
        return sector_of == nullptr ? TD_COPY_ABSENT : copy_state(*sector_of);
    }
    const std::vector<slot> &slots() const { return slots_; }
    const std::vector<merged_track> &tracks() const { return tracks_; }

  private:
    void add(uint32_t d, const td_disk_track &track, uint32_t index) {
        const td_disk_sector &s = dumps_[d]->sectors[index];
        uint32_t key = key_of(track.cylinder, track.head, s);
        // The index offered is the one push_back is about to give the new slot, so map, slots_ and
        // copies_ must grow together.
        auto [at, added] = slot_of_.try_emplace(key, static_cast<uint32_t>(slots_.size()));
        uint32_t n = at->second;
        if (added) {
            slots_.push_back(slot{track.cylinder, track.head, s.number, s.size_code});
            // Adds a whole row of absent copies. This may move the table, so the reference to the
            // held copy is taken only afterwards.
            copies_.resize(copies_.size() + count_, none);
            // A track is made only when a new sector needs it, so a track without sectors in every
            // dump does not reach the merged disk.
            auto [place, new_track] =
                track_of_.try_emplace(static_cast<uint32_t>(track.cylinder << 8 | track.head),
                                      static_cast<uint32_t>(tracks_.size()));
            if (new_track)
                tracks_.push_back(merged_track{track.cylinder, track.head, track.fm, {}});
            tracks_[place->second].slots.push_back(n);
        }
        // Within one dump the best copy stands for it: good before bad
        // before none, the first of equals.
        uint32_t &held = copies_[size_t{n} * count_ + d];
        // Relies on td_copy_state rising from absent to good. The strict comparison keeps the
        // earlier of two equally good copies.
        if (held == none || copy_state(s) > copy_state(dumps_[d]->sectors[held]))
            held = index;
    }

    const td_disk *const *dumps_;
    uint32_t count_;
    std::vector<slot> slots_;
    std::vector<uint32_t> copies_;
    std::vector<merged_track> tracks_;
    std::unordered_map<uint32_t, uint32_t> slot_of_;
    std::unordered_map<uint32_t, uint32_t> track_of_;
};

// Sector data compared and read through two buffers that are reused, so
// that comparing dumps costs no allocation per sector; copies stored alike
// (the same encoding and payload bytes) are equal without expanding them.
class sector_reader {
  public:
    // The returned reference holds only until the next read with the same buffer number; a caller
    // that needs the data longer must copy it.
    const std::vector<uint8_t> &read(const td_disk &disk, const td_disk_sector &s, int which = 0) {
        std::vector<uint8_t> &buf = bufs_[which];
        buf.resize(s.size);
        td_disk_sector_read(&disk, &s, buf.data());
        return buf;
    }

    bool same(const td_disk &a, const td_disk_sector &sa, const td_disk &b, const td_disk_sector &sb) {
        if (sa.size != sb.size)
            return false;
        // A match here settles it, but a mismatch proves nothing: two encodings can expand to the
        // same bytes, so the slow comparison still follows.
        if (sa.enc == sb.enc && sa.payload_len == sb.payload_len &&
            std::memcmp(td_disk_sector_payload(&a, &sa), td_disk_sector_payload(&b, &sb), sa.payload_len) ==
                0)
            return true;
        // Each side needs its own buffer. With one, both references would name the same vector and
        // every pair would look equal.
        return read(a, sa, 0) == read(b, sb, 1);
    }

    // Whether every byte of the data is the same.
    bool one_byte(const td_disk &disk, const td_disk_sector &s) {
        const uint8_t *data = td_disk_sector_payload(&disk, &s);
        size_t len = s.payload_len;
        // A raw payload of full length is scanned in place; anything else is expanded into buffer
        // 0 first.
        if (s.enc != TD_ENC_RAW || s.payload_len != s.size) {
            data = read(disk, s).data();
            len = s.size;
        }
        // Empty data counts as filled with one byte.
        return len == 0 || std::all_of(data, data + len, [&](uint8_t b) { return b == data[0]; });
    }

  private:
    std::vector<uint8_t> bufs_[2];
};

bool same_geometry(const td_geometry &a, const td_geometry &b) {
    return a.size_code == b.size_code && a.sectors == b.sectors && a.first_sector == b.first_sector;
}

// Compares each later dump with the first; the first that differs sets
// the refusal fields.
void check_same_disk(const td_disk *const *dumps, uint32_t count, const gathering &g, td_merge &merge,
                     sector_reader &reader) {
    td_geometry first{};
    bool first_has = td_disk_geometry(dumps[0], &first) == TD_OK;
    // Geometry is checked for all dumps before any content, so a later dump of another geometry is
    // reported ahead of an earlier one with other content.
    for (uint32_t d = 1; d < count; ++d) {
        td_geometry other{};
        bool other_has = td_disk_geometry(dumps[d], &other) == TD_OK;
        // A geometry found for just one of the two dumps also counts as a difference. When neither
        // has one, the decision is left to the content.
        if (first_has != other_has || (first_has && !same_geometry(first, other))) {
            merge.refusal = TD_MERGE_OTHER_GEOMETRY;
            merge.refused_dump = d;
            merge.geometry = first;
            merge.other_geometry = other;
            return;
        }
    }
    for (uint32_t d = 1; d < count; ++d) {
        uint32_t compared = 0, differing = 0;
        for (uint32_t s = 0; s < g.slots().size(); ++s) {
            // Only sectors good in both dumps are compared, since read errors would otherwise
            // count as differences.
            if (g.state(s, 0) != TD_COPY_GOOD || g.state(s, d) != TD_COPY_GOOD)
                continue;
            // Sectors alike and filled with one byte (never written since
            // formatting) say nothing of which disk it is; any difference does.
            const td_disk_sector &a = *g.sector(s, 0);
            bool same = reader.same(*dumps[0], a, *dumps[d], *g.sector(s, d));
            if (a.size == 0 || (same && reader.one_byte(*dumps[0], a)))
                continue;
            ++compared;
            differing += same ? 0 : 1;
        }
        // With 100 compared, 10 differing pass (100 > 100 is false) and 11 are refused (110 >
        // 100). With nothing compared, 0 > 0 is false and the dump is accepted.
        if (uint64_t{differing} * differing_share > compared) {
            merge.refusal = TD_MERGE_OTHER_CONTENT;
            merge.refused_dump = d;
            merge.compared = compared;
            merge.differing = differing;
            return;
        }
    }
}

// What one sector of the merged disk becomes.
struct resolved {
    td_merge_choice choice = TD_MERGE_MISSING;
    uint32_t taken = none;
    // Stays 0 for bad and missing sectors; otherwise the number of good copies equal to the one
    // taken.
    uint32_t agreeing = 0;
    // Left empty for every other choice, which is how emit_sector knows to copy the stored payload
    // instead.
    std::vector<uint8_t> majority; // TD_MERGE_BAD: the data stored raw
};

resolved resolve(const td_disk *const *dumps, uint32_t count, const gathering &g, uint32_t s,
                 sector_reader &reader) {
    resolved r;
    std::vector<uint32_t> good, bad;
    uint32_t first_no_data = none;
    // Dumps are visited in order, so the first entry of each list is the earliest dump of that
    // state.
    for (uint32_t d = 0; d < count; ++d) {
        td_copy_state state = g.state(s, d);
        if (state == TD_COPY_GOOD)
            good.push_back(d);
        else if (state == TD_COPY_BAD)
            bad.push_back(d);
        else if (state == TD_COPY_NO_DATA && first_no_data == none)
            first_no_data = d;
    }
    if (!good.empty()) {
        // Groups of equal data: the index of each group's first copy, and its size.
        std::vector<std::pair<size_t, uint32_t>> groups;
        // Data A, B, B from dumps 0, 1, 2 give the groups (0, 1) and (1, 2); the second wins, so
        // dump 1 is taken with 2 agreeing. Comparing with a group's first copy is enough, as all
        // its members are equal.
        for (size_t k = 0; k < good.size(); ++k) {
            auto same =
                std::find_if(groups.begin(), groups.end(), [&](const std::pair<size_t, uint32_t> &grp) {
                    uint32_t first = good[grp.first];
                    return reader.same(*dumps[first], *g.sector(s, first), *dumps[good[k]],
                                       *g.sector(s, good[k]));
                });
            if (same == groups.end())
                groups.emplace_back(k, 1);
            else
                ++same->second;
        }
        auto best = std::max_element(groups.begin(), groups.end(),
                                     [](const auto &a, const auto &b) { return a.second < b.second; });
        // The largest group need only be larger than every other, not more than half: A, B, B, C
        // is a majority for B with 2 of 4.
        bool unique = std::count_if(groups.begin(), groups.end(),
                                    [&](const auto &grp) { return grp.second == best->second; }) == 1;
        if (groups.size() == 1) {
            r.choice = TD_MERGE_GOOD;
        } else if (unique) {
            r.choice = TD_MERGE_MAJORITY;
        } else {
            // On a tie for the largest group, the data of the earliest good dump is taken, and
            // agreeing is the size of that dump's group.
            r.choice = TD_MERGE_CONFLICT;
            best = groups.begin();
        }
        r.taken = good[best->first];
        r.agreeing = best->second;
        return r;
    }
    if (!bad.empty()) {
        r.choice = TD_MERGE_BAD;
        r.taken = bad[0];
        // Stored raw with its own CRC and the error flag, a single bad
        // read too: a CRC that did not match its data would make the
        // merged image corrupt, where it is only a disk's data error.
        std::vector<std::vector<uint8_t>> data;
        // The data is copied out because the next read overwrites the reader's buffer.
        for (uint32_t d : bad)
            data.push_back(reader.read(*dumps[d], *g.sector(s, d)));
        r.majority = data[0];
        // Each byte position is voted on separately, so the result may be a mix that no single
        // dump holds. Bytes 41, 42, 42 give 42; with 41, 42, 43 none is more common and the first
        // dump's 41 stays.
        for (size_t at = 0; at < r.majority.size(); ++at) {
            uint32_t counts[256] = {};
            for (const auto &copy : data)
                ++counts[copy[at]];
            uint8_t pick = data[0][at];
            for (const auto &copy : data) // the earlier dump's byte among the most common
                if (counts[copy[at]] > counts[pick])
                    pick = copy[at];
            r.majority[at] = pick;
        }
        return r;
    }
    // A slot exists only because some dump held the sector, so with no good or bad copy there is
    // one without data. The dump taken is therefore never none, and merge_into can index with it.
    r.taken = first_no_data;
    return r;
}

void emit_sector(image_builder &out, const td_disk &dump, const td_disk_sector &s, const resolved &r) {
    td_sector_hdr hdr{s.cylinder, s.head, s.number, s.size_code, s.flags, s.crc};
    // A conflict is flagged too, although its copy read well, so that a reader of the merged disk
    // does not take disputed data for sound.
    if (r.choice == TD_MERGE_CONFLICT || r.choice == TD_MERGE_BAD)
        hdr.flags = static_cast<uint8_t>(hdr.flags | TD_FLAG_CRC_ERROR);
    if (!r.majority.empty()) {
        // The header keeps only the low byte of the CRC, computed over the voted data and not
        // taken from any dump.
        hdr.crc = static_cast<uint8_t>(td_crc16(r.majority.data(), r.majority.size(), 0) & low_byte);
        out.sector_header(hdr);
        out.sector_data(TD_ENC_RAW, r.majority.data(), static_cast<uint32_t>(r.majority.size()));
        return;
    }
    out.sector_header(hdr);
    // A payload taken whole keeps its encoding and stored CRC. A missing sector gets its header
    // alone.
    if (s.has_data != 0)
        out.sector_data(s.enc, td_disk_sector_payload(&dump, &s), s.payload_len);
}

td_status merge_into(const td_disk *const *dumps, uint32_t count, const td_merge_options &options,
                     td_merge &merge, merge_memory &memory) {
    gathering g(dumps, count);
    g.gather();
    if (g.slots().empty())
        return TD_ERR_INVALID;
    sector_reader reader;
    check_same_disk(dumps, count, g, merge, reader);
    // When forced, the merge goes on and the refusal fields stay set, so the caller can still see
    // what differed.
    if (merge.refusal != TD_MERGE_SAME_DISK && options.force == 0)
        return TD_ERR_INVALID;

    const td_disk &first = *dumps[0];
    image_builder out(options.max_size != 0 ? options.max_size : TD_DEFAULT_MAX_SIZE);
    td_img_hdr img = first.img;
    // The header must say whether a comment record follows it, so this is set by the same test
    // that writes the comment below.
    img.has_comment = first.has_comment != 0 ? 1 : 0;
    out.image_header(img);
    if (first.has_comment != 0)
        out.comment(first.comment, first.comment.text, first.comment.len);

    memory.taken.assign(count, 0);
    memory.lacking.assign(count, 0);
    for (const merged_track &track : g.tracks()) {
        // Each further round writes another header for the same cylinder and head, carrying the
        // next part of the track's sectors.
        for (size_t from = 0; from < track.slots.size(); from += most_track_sectors) {
            size_t n = std::min<size_t>(most_track_sectors, track.slots.size() - from);
            out.track_header(static_cast<uint8_t>(n), track.cylinder,
                             static_cast<uint8_t>(track.head | (track.fm != 0 ? fm_side_bit : 0)));
            for (size_t k = from; k < from + n; ++k) {
                uint32_t s = track.slots[k];
                resolved r = resolve(dumps, count, g, s, reader);
                emit_sector(out, *dumps[r.taken], *g.sector(s, r.taken), r);
                td_merge_sector account{};
                const slot &place = g.slots()[s];
                account.cylinder = place.cylinder;
                account.head = place.head;
                account.number = place.number;
                account.size_code = place.size_code;
                account.choice = static_cast<uint8_t>(r.choice);
                account.taken = r.taken;
                account.agreeing = r.agreeing;
                // Pushes exactly one state per dump, in dump order; the state pointers set at the
                // end depend on this fixed stride.
                for (uint32_t d = 0; d < count; ++d) {
                    td_copy_state state = g.state(s, d);
                    memory.states.push_back(static_cast<uint8_t>(state));
                    account.good += state == TD_COPY_GOOD ? 1 : 0;
                    account.bad += state == TD_COPY_BAD ? 1 : 0;
                    account.no_data += state == TD_COPY_NO_DATA ? 1 : 0;
                    account.absent += state == TD_COPY_ABSENT ? 1 : 0;
                    // A bad copy is not counted as lacking, since it still gives bytes to vote
                    // with.
                    if (state == TD_COPY_ABSENT || state == TD_COPY_NO_DATA)
                        ++memory.lacking[d];
                }
                if (r.choice != TD_MERGE_MISSING)
                    ++memory.taken[r.taken];
                ++merge.choices[r.choice];
                // Confirmed means that at least two dumps read the sector well and all good copies
                // agree.
                if (r.choice == TD_MERGE_GOOD && r.agreeing > 1)
                    ++merge.confirmed;
                memory.sectors.push_back(account);
            }
        }
    }
    out.end_of_image();
    // The builder is asked about failures once, after the last record, and before its image is
    // used.
    if (out.too_large())
        return TD_ERR_TOO_LARGE;
    if (out.no_memory())
        return TD_ERR_NOMEM;
    td_file image = out.release();
    td_status status = td_disk_adopt_image(&image, &merge.disk);
    // TD_ERR_INVALID is kept for input that can't be merged, for which td_merge_dumps hands back
    // the refusal details; a failure to read the image just built must not look like that.
    if (status != TD_OK)
        return status == TD_ERR_INVALID ? TD_ERR_NOMEM : status;
    // Done only now, since adding states could have moved the array. With 3 dumps, the states of
    // sector 2 start at 6.
    for (size_t i = 0; i < memory.sectors.size(); ++i)
        memory.sectors[i].states = memory.states.data() + i * count;
    merge.sectors = memory.sectors.data();
    merge.sector_count = static_cast<uint32_t>(memory.sectors.size());
    merge.taken = memory.taken.data();
    merge.lacking = memory.lacking.data();
    return TD_OK;
}

} // namespace

extern "C" {

// Overwrites the result without freeing what it held, so a merge used before must go through
// td_merge_free first. On success the caller owns the result and frees it the same way.
td_status td_merge_dumps(const td_disk *const *dumps, uint32_t count, const td_merge_options *options,
                         td_merge *merge) {
    *merge = td_merge{};
    if (count == 0)
        return TD_ERR_INVALID;
    const td_merge_options settings = options != nullptr ? *options : td_merge_options{};
    auto *memory = new (std::nothrow) merge_memory;
    if (memory == nullptr)
        return TD_ERR_NOMEM;
    merge->dump_count = count;
    td_status status;
    // Vectors and maps throw when memory runs out; the exception is turned into a status here so
    // that it does not leave a C function.
    try {
        status = merge_into(dumps, count, settings, *merge, *memory);
    } catch (const std::bad_alloc &) {
        status = TD_ERR_NOMEM;
    }
    if (status != TD_OK) {
        td_disk_free(&merge->disk);
        delete memory;
        // Only plain values are carried over, so no pointer into the memory just deleted survives.
        // For other errors than TD_ERR_INVALID the caller gets an empty result.
        td_merge refused{};
        if (status == TD_ERR_INVALID) {
            refused.refusal = merge->refusal;
            refused.refused_dump = merge->refused_dump;
            refused.geometry = merge->geometry;
            refused.other_geometry = merge->other_geometry;
            refused.compared = merge->compared;
            refused.differing = merge->differing;
            refused.dump_count = count;
        }
        *merge = refused;
        return status;
    }
    // Ownership passes to the result here; the sector, state and per-dump arrays live until
    // td_merge_free.
    merge->memory = memory;
    return TD_OK;
}

// Frees the disk and the arrays together, so pointers taken from the result end with it. The reset
// leaves a null memory pointer, and deleting null does nothing.
void td_merge_free(td_merge *merge) {
    td_disk_free(&merge->disk);
    delete static_cast<merge_memory *>(merge->memory);
    *merge = td_merge{};
}

// The names stand in the order of td_merge_choice, and a new choice needs both a name and a higher
// choice_count. Numbers out of range give "unknown".
const char *td_merge_choice_str(int choice) {
    static const char *const names[choice_count] = {"good", "majority", "conflict", "bad", "missing"};
    return choice >= 0 && choice < static_cast<int>(choice_count) ? names[choice] : "unknown";
}

// The names follow the ranking from absent up to good, with TD_COPY_GOOD as the last valid index.
const char *td_copy_state_str(int state) {
    static const char *const names[] = {"absent", "no data", "bad", "good"};
    return state >= 0 && state <= TD_COPY_GOOD ? names[state] : "unknown";
}

} // extern "C"
