// Expansion of the two encoded payload kinds (docs/format.md). Both read
// only inside the payload and hand whole runs of a repeated unit to the
// sink, which decides how to write them; short pattern records are laid
// out here first and handed over together.
#include "teledisk.h"

#include "format/facts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// A pattern record is a 16-bit little-endian repeat count followed by the two bytes to repeat.
constexpr uint32_t pattern_record_size = 4;
constexpr uint32_t pattern_count = 0;
constexpr uint32_t pattern_bytes = 2;
constexpr uint32_t pattern_unit = 2;
constexpr uint32_t rle_block_hdr_size = 2;

bool put(const td_sink *sink, const uint8_t *unit, size_t len, size_t count) {
    return sink->put(sink->ctx, unit, len, count) != 0;
}

// The 8 bytes of a 2- or 4-byte unit repeated.
uint64_t repeated_pair(const uint8_t *unit) {
    uint16_t half;
    std::memcpy(&half, unit, sizeof half);
    return half * uint64_t{0x0001000100010001};
}
uint64_t repeated_quad(const uint8_t *unit) {
    uint32_t quarter;
    std::memcpy(&quarter, unit, sizeof quarter);
    return quarter * uint64_t{0x0000000100000001};
}

// The bytes of short runs (pattern records of a few repetitions, short
// run-length blocks), gathered before they go to the sink in one put: a
// put for each costs more than the bytes it lays down. A run of more than
// `short_run` bytes goes to the sink as its unit and count, after what was
// gathered.
//
// The expansions keep the gathering position in a local pointer of their
// own, not in the object: the runs are stored as bytes, which may alias
// anything, so a member would be read back from memory after every store.
class gathered_runs {
  public:
    static constexpr uint32_t short_run = 64;

    explicit gathered_runs(const td_sink *sink) : sink_(sink) {}

    uint8_t *begin() { return bytes_; }

    // Whether a short run fits at `at`.
    bool fits(const uint8_t *at) const { return static_cast<size_t>(bytes_ + capacity - at) >= short_run; }

    // Hands what was gathered before `at` to the sink and starts again.
    bool flush(uint8_t *&at) {
        auto len = static_cast<size_t>(at - bytes_);
        at = bytes_;
        return len == 0 || put(sink_, bytes_, len, 1);
    }

    // Lays `len` bytes (1 to short_run, a whole number of units) of the
    // 8-byte `word`, a 2- or 4-byte unit repeated, at `at`, which fits:
    // 16 bytes at a time, what passes `len` to be overwritten by the next
    // run or left behind the end.
    static void add_words(uint8_t *at, uint64_t word, uint32_t len) {
        uint32_t i = 0;
        do {
            std::memcpy(at + i, &word, sizeof word);
            std::memcpy(at + i + sizeof word, &word, sizeof word);
            i += 2 * sizeof word;
        } while (i < len);
    }

    // `reps` copies of the `unit_len`-byte unit at `unit`, together `len`
    // bytes (1 to short_run), at `at`, which fits.
    static void add(uint8_t *at, const uint8_t *unit, uint32_t unit_len, uint32_t reps, uint32_t len) {
        if (unit_len == 2)
            add_words(at, repeated_pair(unit), len);
        else if (unit_len == 4)
            add_words(at, repeated_quad(unit), len);
        else if (reps == 1)
            std::memcpy(at, unit, len);
        else
            for (uint32_t i = 0; i < len; i += unit_len)
                std::memcpy(at + i, unit, unit_len);
    }

  private:
    static constexpr uint32_t capacity = 2048;
    const td_sink *sink_;
    uint8_t bytes_[capacity]; // read only as far as written
};

} // namespace

extern "C" {

td_status td_expand_pattern(const uint8_t *payload, uint32_t len, const td_sector_hdr *hdr,
                            const td_sink *sink) {
    uint32_t sector_size = td_sector_size(hdr);
    uint32_t records = len / pattern_record_size;
    if (records == 0)
        return sector_size == 0 ? TD_OK : TD_ERR_INVALID;

    // Sector sizes are multiples of 128, so what is left stays even: a
    // record lays down 2 * min(count, still_to_write / 2) bytes.
    uint32_t still_to_write = sector_size;
    gathered_runs gathered(sink);
    uint8_t *at = gathered.begin();
    const uint8_t *records_end = payload + records * pattern_record_size;
    while (still_to_write > 0) {
        bool wrote = false;
        for (const uint8_t *record = payload; record != records_end && still_to_write > 0;
             record += pattern_record_size) {
            uint32_t count = td_format::le16(record + pattern_count);
            if (count == 0)
                continue;
            uint32_t run = std::min(count * pattern_unit, still_to_write);
            if (run <= gathered_runs::short_run) {
                if (!gathered.fits(at) && !gathered.flush(at))
                    return TD_ERR_IO;
                gathered_runs::add_words(at, repeated_pair(record + pattern_bytes), run);
                at += run;
            } else if (!gathered.flush(at) ||
                       !put(sink, record + pattern_bytes, pattern_unit, run / pattern_unit)) {
                return TD_ERR_IO;
            }
            wrote = true;
            still_to_write -= run;
        }
        if (!wrote)
            return TD_ERR_INVALID;
    }
    return gathered.flush(at) ? TD_OK : TD_ERR_IO;
}

td_status td_expand_rle(const uint8_t *payload, uint32_t len, const td_sink *sink) {
    const uint8_t *block = payload, *end = payload + len;
    gathered_runs gathered(sink);
    uint8_t *at = gathered.begin();
    while (block != end) {
        // What came before a bad block reaches the sink, as it would one
        // block at a time.
        if (static_cast<size_t>(end - block) < rle_block_hdr_size)
            return gathered.flush(at) ? TD_ERR_INVALID : TD_ERR_IO;
        unsigned unit_len = td_format::rle_unit_len(block);
        unsigned count = td_format::rle_count(block);
        const uint8_t *unit = block + rle_block_hdr_size;
        if (static_cast<size_t>(end - unit) < unit_len)
            return gathered.flush(at) ? TD_ERR_INVALID : TD_ERR_IO;
        uint32_t run = unit_len * count; // at most 510 * 255
        if (run - 1 < gathered_runs::short_run) {
            if (!gathered.fits(at) && !gathered.flush(at))
                return TD_ERR_IO;
            gathered_runs::add(at, unit, unit_len, count, run);
            at += run;
        } else if (run != 0 && (!gathered.flush(at) || !put(sink, unit, unit_len, count))) {
            return TD_ERR_IO;
        }
        block = unit + unit_len;
    }
    return gathered.flush(at) ? TD_OK : TD_ERR_IO;
}

td_status td_expand_sector(const td_sector_hdr *hdr, uint8_t enc, const uint8_t *payload, uint32_t len,
                           const td_sink *sink, int *unknown_enc) {
    // Cleared first, so that TD_ERR_INVALID from a malformed payload of a known encoding can be
    // told from an unknown one.
    if (unknown_enc != nullptr)
        *unknown_enc = 0;
    switch (enc) {
    case TD_ENC_RAW:
        if (len != 0 && !put(sink, payload, len, 1))
            return TD_ERR_IO;
        return TD_OK;
    case TD_ENC_PATTERN: return td_expand_pattern(payload, len, hdr, sink);
    case TD_ENC_RLE: return td_expand_rle(payload, len, sink);
    default:
        if (unknown_enc != nullptr)
            *unknown_enc = 1;
        return TD_ERR_INVALID;
    }
}

} // extern "C"
