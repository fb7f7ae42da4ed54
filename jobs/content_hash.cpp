/*
 * Feeds a loaded disk through one XXH3-128 state, track by track and sector by sector, and can
 * build in the same walk a print of its sectors for comparing two disks. hash_state carries the
 * disk's hash and borrows a second state while a sector's data runs, so the data is expanded once
 * for both. The finished print is sorted with one entry per key, and compare_prints depends on
 * that for its merge walk. The order and width of the fields fed in define the hash, so changing
 * either changes its value.
 */
#include "content_hash.h"

#include "disk/sector_facts.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Header-only (xxhash.h of libxxhash-dev): nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

struct hash_state {
    XXH3_state_t state;
    // The current sector's own hash and whether its bytes are all alike,
    // for the disk's print; null when no print is made.
    XXH3_state_t *sector = nullptr;
    bool uniform = true, started = false;
    uint8_t first = 0;
    // Bytes reach the sector's own hash only while `sector` is set, which keeps track heads and ID
    // fields out of the print. An empty run returns before b[0] is read.
    void add(const void *bytes, size_t len) {
        XXH3_128bits_update(&state, bytes, len);
        if (sector == nullptr || len == 0)
            return;
        XXH3_128bits_update(sector, bytes, len);
        const auto *b = static_cast<const uint8_t *>(bytes);
        // `first` outlives the run, so a sector arriving in several runs is judged as a whole: 00
        // 00 followed by 01 01 is not uniform, though each run is.
        if (!started) {
            first = b[0];
            started = true;
        }
        // Alike when the first is the sector's first and each the next.
        if (uniform)
            uniform = b[0] == first && (len == 1 || std::memcmp(b, b + 1, len - 1) == 0);
    }
    // Split low byte first by shifts, so the hash does not depend on the machine's byte order:
    // 0x0102 goes in as 02 01 00 00.
    void add32(uint32_t v) {
        const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
        add(b, sizeof b);
    }
};

// The sink of a sector's data: runs of a unit fed as they come, in
// slices of a small buffer.
int put_into_hash(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *h = static_cast<hash_state *>(ctx);
    if (count == 1) {
        h->add(unit, len);
        return 1;
    }
    uint8_t slice[4096];
    // Past this branch a unit fits the buffer, so `per` starts at 1 or more and the last loop
    // moves forward.
    if (len > sizeof slice) {
        for (size_t i = 0; i < count; ++i)
            h->add(unit, len);
        return 1;
    }
    // As many copies as fit and are needed, made by doubling.
    size_t per = sizeof slice / len;
    if (per > count)
        per = count;
    std::memcpy(slice, unit, len);
    // With per = 5 the copies made go 1, 2, 4, 5. A step never copies more than is already there,
    // so source and destination do not overlap.
    for (size_t made = 1; made < per;) {
        size_t more = made < per - made ? made : per - made;
        std::memcpy(slice + made * len, slice, more * len);
        made += more;
    }
    // 10000 copies of one byte go in as 4096, 4096 and 1808. An XXH3 digest does not depend on how
    // its input is cut, so other run lengths for the same bytes give the same hash.
    while (count > 0) {
        size_t n = count < per ? count : per;
        h->add(slice, n * len);
        count -= n;
    }
    return 1;
}

} // namespace

namespace {

// Missing data is tested first, so such a sector is not graded by its CRC or length. After that
// either fault alone makes the copy bad.
uint8_t copy_state_of(const td_disk_sector &s) {
    if (s.has_data == 0)
        return TD_COPY_NO_DATA;
    if (has_crc_error(s) || s.length_differs != 0)
        return TD_COPY_BAD;
    return TD_COPY_GOOD;
}

} // namespace

// Each count is fed before the items it counts, so the boundaries between tracks are part of the
// hash. With a null `print` the walk feeds the same bytes and gives the same hash.
content_hash disk_content_hash(const td_disk &disk, disk_print *print) {
    hash_state h{};
    XXH3_128bits_reset(&h.state);
    XXH3_state_t sector_state;
    if (print != nullptr) {
        *print = disk_print{};
        td_geometry g{};
        if (td_disk_geometry(&disk, &g) == TD_OK) {
            print->has_geometry = true;
            print->size_code = g.size_code;
            print->sectors = g.sectors;
            print->first_sector = g.first_sector;
        }
        print->sectors_by_key.reserve(disk.sector_count);
    }
    h.add32(disk.track_count);
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        const uint8_t head[4] = {track.cylinder, track.head, track.fm, track.data_rate};
        h.add(head, sizeof head);
        h.add32(track.count);
        // The states of the track's sectors in one pass (as
        // td_disk_sector_state gives them, which looks over the track for
        // each sector).
        track_states of_track(disk, track);
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            unsigned states = of_track.next(i);
            const uint8_t id[7] = {s.cylinder, s.head, s.number, s.size_code, s.flags, s.has_data, s.crc_ok};
            h.add(id, sizeof id);
            h.add32(states);
            // The cylinder and head are the track's, not the ones in the sector's ID field.
            // Cylinder 2, head 1, number 5 and size code 2 give the key 0x02010502.
            sector_print p{uint32_t{track.cylinder} << 24 | uint32_t{track.head} << 16 |
                               uint32_t{s.number} << 8 | s.size_code,
                           uint32_t{copy_state_of(s)} << print_state_shift};
            // The print stays the bare state here. The hash needs no length either, since has_data
            // is already among the ID bytes.
            if (s.has_data == 0) {
                if (print != nullptr)
                    print->sectors_by_key.push_back(p);
                continue;
            }
            // The data as a raw copy holds it: the expansion cut to the
            // sector size, and how long it was.
            uint32_t kept = s.expanded_len < s.size ? s.expanded_len : s.size;
            // 300 expanded bytes in a 512-byte sector feed 300 here, and 600 feed 512.
            h.add32(kept);
            if (print != nullptr) {
                XXH3_128bits_reset(&sector_state);
                // Attached for this sector's data only and detached after it. The two flags must
                // be reset with it, or the previous sector's first byte would decide whether this
                // one is uniform.
                h.sector = &sector_state;
                h.uniform = true;
                h.started = false;
            }
            td_sink sink{&put_into_hash, &h};
            td_disk_sector_put(&disk, &s, &sink);
            if (print != nullptr) {
                // The mask is 0x1FFFFFFF, so the digest cannot spill into the uniform bit or the
                // state above it.
                p.print |=
                    static_cast<uint32_t>(XXH3_128bits_digest(&sector_state).low64) & (print_uniform_bit - 1);
                if (h.uniform)
                    p.print |= print_uniform_bit;
                print->sectors_by_key.push_back(p);
                h.sector = nullptr;
            }
        }
    }
    if (print != nullptr) {
        // One copy per key, the better state first, else the first stored.
        std::stable_sort(print->sectors_by_key.begin(), print->sectors_by_key.end(),
                         [](const sector_print &a, const sector_print &b) {
                             return a.key != b.key ? a.key < b.key
                                                   : print_state(a.print) > print_state(b.print);
                         });
        // unique keeps the first of each run of equal keys, which the sort made the best copy.
        // Only the print loses the others: the disk's hash has taken in every copy.
        auto last = std::unique(print->sectors_by_key.begin(), print->sectors_by_key.end(),
                                [](const sector_print &a, const sector_print &b) { return a.key == b.key; });
        print->sectors_by_key.erase(last, print->sectors_by_key.end());
    }
    XXH128_hash_t value = XXH3_128bits_digest(&h.state);
    XXH128_canonical_t canonical;
    // The canonical form is big-endian, so the stored bytes and their text agree between machines.
    XXH128_canonicalFromHash(&canonical, value);
    content_hash out{};
    std::memcpy(out.data(), canonical.digest, out.size());
    return out;
}

std::string content_hash_text(const content_hash &hash) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : hash) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Walks both lists at once, taking the smaller key or, when equal, one entry from each. It needs
// keys sorted and unique, as disk_content_hash leaves them.
print_comparison compare_prints(const disk_print &a, const disk_print &b) {
    print_comparison c;
    bool good_conflict = false;
    const auto &x = a.sectors_by_key, &y = b.sectors_by_key;
    size_t i = 0, j = 0;
    while (i < x.size() || j < y.size()) {
        ++c.keys;
        if (j == y.size() || (i < x.size() && x[i].key < y[j].key)) {
            ++c.differing, ++i; // only in the first
        } else if (i == x.size() || y[j].key < x[i].key) {
            ++c.differing, ++j; // only in the second
        } else {
            const sector_print &p = x[i++], &q = y[j++];
            // Two equal prints that are not good, such as two sectors without data, count in
            // `keys` but are neither alike nor differing. A good copy against a bad one differs
            // without being a conflict.
            bool good = print_state(p.print) == TD_COPY_GOOD && print_state(q.print) == TD_COPY_GOOD;
            if (p.print == q.print && good)
                ++c.alike;
            else if (p.print != q.print)
                ++c.differing;
            if (good && p.print != q.print)
                good_conflict = true;
        }
    }
    bool geometry = a.has_geometry && b.has_geometry && a.size_code == b.size_code &&
                    a.sectors == b.sectors && a.first_sector == b.first_sector;
    // Of 720 keys, 360 alike are enough and 359 are not. Requiring a difference leaves out
    // identical prints, and two empty ones as well.
    c.same_disk = geometry && !good_conflict && c.alike * 2 >= c.keys && c.differing > 0;
    return c;
}

content_hash bytes_hash(const uint8_t *data, size_t size) {
    const XXH128_hash_t h = XXH3_128bits(data, size);
    content_hash out{};
    // The high half fills bytes 0 to 7 and the low half 8 to 15, the same layout as the canonical
    // form above: i = 0 takes the top byte of each half.
    for (int i = 0; i < 8; ++i) {
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(h.high64 >> (56 - 8 * i));
        out[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(h.low64 >> (56 - 8 * i));
    }
    return out;
}
