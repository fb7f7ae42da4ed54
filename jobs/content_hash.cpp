#include "content_hash.h"

#include "disk/sector_facts.h"

#include <cstring>

// Header-only (xxhash.h of libxxhash-dev): nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

struct hash_state {
    XXH3_state_t state;
    void add(const void *bytes, size_t len) { XXH3_128bits_update(&state, bytes, len); }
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
    for (size_t made = 1; made < per;) {
        size_t more = made < per - made ? made : per - made;
        std::memcpy(slice + made * len, slice, more * len);
        made += more;
    }
    while (count > 0) {
        size_t n = count < per ? count : per;
        h->add(slice, n * len);
        count -= n;
    }
    return 1;
}

} // namespace

content_hash disk_content_hash(const td_disk &disk) {
    hash_state h{};
    XXH3_128bits_reset(&h.state);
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
            if (s.has_data == 0)
                continue;
            // The data as a raw copy holds it: the expansion cut to the
            // sector size, and how long it was.
            uint32_t kept = s.expanded_len < s.size ? s.expanded_len : s.size;
            h.add32(kept);
            td_sink sink{&put_into_hash, &h};
            td_disk_sector_put(&disk, &s, &sink);
        }
    }
    XXH128_hash_t value = XXH3_128bits_digest(&h.state);
    XXH128_canonical_t canonical;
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
