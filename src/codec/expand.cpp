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

constexpr uint32_t pattern_record_size = 4;
constexpr uint32_t pattern_count = 0;
constexpr uint32_t pattern_bytes = 2;
constexpr uint32_t pattern_unit = 2;
constexpr uint32_t rle_block_hdr_size = 2;

bool put(const td_sink *sink, const uint8_t *unit, size_t len, size_t count) {
    return sink->put(sink->ctx, unit, len, count) != 0;
}

// The bytes of short runs (pattern records of a few repetitions, short
// run-length blocks), gathered before they go to the sink in one put: a
// put for each costs more than the bytes it lays down. A run of more than
// `short_run` bytes goes to the sink as its unit and count, after what was
// gathered.
class gathered_runs {
  public:
    static constexpr uint32_t short_run = 64;

    explicit gathered_runs(const td_sink *sink) : sink_(sink) {}

    // `reps` copies of the `unit_len`-byte unit at `unit`, together at most
    // short_run bytes.
    bool add(const uint8_t *unit, uint32_t unit_len, uint32_t reps) {
        uint32_t len = unit_len * reps;
        if (capacity - used_ < len && !flush())
            return false;
        uint8_t *at = bytes_ + used_;
        if (unit_len == 2 || unit_len == 4) {
            // Whole words of the unit repeated, into the slack behind the
            // end where they overshoot.
            uint64_t word;
            if (unit_len == 2) {
                uint16_t half;
                std::memcpy(&half, unit, sizeof half);
                word = half * uint64_t{0x0001000100010001};
            } else {
                uint32_t quarter;
                std::memcpy(&quarter, unit, sizeof quarter);
                word = quarter * uint64_t{0x0000000100000001};
            }
            for (uint32_t i = 0; i < len; i += sizeof word)
                std::memcpy(at + i, &word, sizeof word);
        } else if (reps == 1) {
            std::memcpy(at, unit, len);
        } else {
            for (uint32_t i = 0; i < len; i += unit_len)
                std::memcpy(at + i, unit, unit_len);
        }
        used_ += len;
        return true;
    }

    bool flush() {
        uint32_t len = used_;
        used_ = 0;
        return len == 0 || put(sink_, bytes_, len, 1);
    }

  private:
    static constexpr uint32_t capacity = 2048;
    const td_sink *sink_;
    uint32_t used_ = 0;
    uint8_t bytes_[capacity + short_run]; // read only as far as written
};

} // namespace

extern "C" {

td_status td_expand_pattern(const uint8_t *payload, uint32_t len, const td_sector_hdr *hdr,
                            const td_sink *sink) {
    uint32_t sector_size = td_sector_size(hdr);
    uint32_t records = len / pattern_record_size;
    if (records == 0)
        return sector_size == 0 ? TD_OK : TD_ERR_INVALID;

    // Sector sizes are multiples of 128, so what is left stays even.
    uint32_t still_to_write = sector_size;
    gathered_runs gathered(sink);
    while (still_to_write > 0) {
        bool wrote = false;
        for (uint32_t r = 0; r < records && still_to_write > 0; ++r) {
            const uint8_t *record = payload + r * pattern_record_size;
            uint32_t count = td_format::le16(record + pattern_count);
            if (count == 0)
                continue;
            uint32_t reps = std::min(count, still_to_write / pattern_unit);
            bool put_ok = reps * pattern_unit <= gathered_runs::short_run
                              ? gathered.add(record + pattern_bytes, pattern_unit, reps)
                              : gathered.flush() && put(sink, record + pattern_bytes, pattern_unit, reps);
            if (!put_ok)
                return TD_ERR_IO;
            wrote = true;
            still_to_write -= reps * pattern_unit;
        }
        if (!wrote)
            return TD_ERR_INVALID;
    }
    return gathered.flush() ? TD_OK : TD_ERR_IO;
}

td_status td_expand_rle(const uint8_t *payload, uint32_t len, const td_sink *sink) {
    uint32_t pos = 0;
    gathered_runs gathered(sink);
    while (pos < len) {
        if (len - pos < rle_block_hdr_size) {
            // What came before the bad block reaches the sink, as it would
            // one block at a time.
            return gathered.flush() ? TD_ERR_INVALID : TD_ERR_IO;
        }
        unsigned unit_len = td_enc2_len(payload + pos);
        unsigned count = td_enc2_count(payload + pos);
        pos += rle_block_hdr_size;
        if (len - pos < unit_len)
            return gathered.flush() ? TD_ERR_INVALID : TD_ERR_IO;
        if (unit_len > 0 && count > 0) {
            bool put_ok = unit_len * count <= gathered_runs::short_run
                              ? gathered.add(payload + pos, unit_len, count)
                              : gathered.flush() && put(sink, payload + pos, unit_len, count);
            if (!put_ok)
                return TD_ERR_IO;
        }
        pos += unit_len;
    }
    return gathered.flush() ? TD_OK : TD_ERR_IO;
}

td_status td_expand_sector(const td_sector_hdr *hdr, uint8_t enc, const uint8_t *payload, uint32_t len,
                           const td_sink *sink, int *unknown_enc) {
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
