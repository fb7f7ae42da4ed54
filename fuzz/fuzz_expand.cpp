// Both expansions against a plain byte-at-a-time reference written from
// docs/format.md: the same status and the same bytes, for any payload; and
// sectorverify's CRC of the content, computed without expanding it, equal
// to the CRC of the reference's bytes.
#include "content_crc.h"
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstdint>
#include <vector>

namespace {

// Outputs up to this size are compared byte for byte; longer run-length
// outputs only by length.
constexpr size_t compared_bytes = 1u << 16;
static_assert(compared_bytes >= 128u << 7, "every pattern sector is compared whole");

struct capture {
    std::vector<uint8_t> bytes;
    uint64_t total = 0;
    int fail_after_calls = -1; // a sink that fails on the nth call
    bool failed = false;

    static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<capture *>(ctx);
        FUZZ_CHECK(len > 0 && count > 0);
        if (self->fail_after_calls == 0) {
            FUZZ_CHECK(!self->failed); // no put after a failed one
            self->failed = true;
            return 0;
        }
        if (self->fail_after_calls > 0)
            --self->fail_after_calls;
        for (size_t i = 0; i < count && self->bytes.size() < compared_bytes; ++i)
            self->bytes.insert(self->bytes.end(), unit, unit + len);
        if (self->bytes.size() > compared_bytes)
            self->bytes.resize(compared_bytes);
        self->total += uint64_t{len} * count;
        return 1;
    }
};

struct reference {
    td_status status = TD_OK;
    std::vector<uint8_t> bytes;
    uint64_t total = 0;

    void emit(uint8_t b) {
        if (bytes.size() < compared_bytes)
            bytes.push_back(b);
        ++total;
    }
};

// Pattern: 4-byte records (repetitions, 2-byte unit) taken in turn, again
// and again, until the sector is full; a pass that adds nothing is an error.
reference pattern_reference(const uint8_t *p, uint32_t len, uint32_t sector_size) {
    reference r;
    uint32_t records = len / 4;
    if (records == 0) {
        r.status = sector_size == 0 ? TD_OK : TD_ERR_INVALID;
        return r;
    }
    while (r.total < sector_size) {
        bool progress = false;
        for (uint32_t i = 0; i < records && r.total < sector_size; ++i) {
            uint32_t reps = p[4 * i] | uint32_t{p[4 * i + 1]} << 8;
            if (sector_size - r.total < 2u * reps)
                reps = static_cast<uint32_t>((sector_size - r.total) / 2);
            progress = progress || reps > 0;
            // Whole sectors of repetitions are counted rather than written.
            if (r.bytes.size() >= compared_bytes) {
                r.total += 2u * reps;
                continue;
            }
            for (uint32_t k = 0; k < reps; ++k) {
                r.emit(p[4 * i + 2]);
                r.emit(p[4 * i + 3]);
            }
        }
        if (!progress) {
            r.status = TD_ERR_INVALID;
            return r;
        }
    }
    return r;
}

// Run length: blocks of a 2-byte header and a unit; header (0, n) is a
// literal of n bytes, (n, k) a 2n-byte unit written k times.
reference rle_reference(const uint8_t *p, uint32_t len) {
    reference r;
    uint32_t pos = 0;
    while (pos < len) {
        if (len - pos < 2) {
            r.status = TD_ERR_INVALID;
            return r;
        }
        uint32_t unit = p[pos] == 0 ? p[pos + 1] : 2u * p[pos];
        uint32_t times = p[pos] == 0 ? 1 : p[pos + 1];
        pos += 2;
        if (len - pos < unit) {
            r.status = TD_ERR_INVALID;
            return r;
        }
        if (r.bytes.size() >= compared_bytes)
            r.total += uint64_t{unit} * times;
        else
            for (uint32_t t = 0; t < times; ++t)
                for (uint32_t k = 0; k < unit; ++k)
                    r.emit(p[pos + k]);
        pos += unit;
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Byte 0: bit 7 picks the expansion, bits 0-4 the size code; bit 5
    // makes the sink fail on its third call. The rest is the payload. Size
    // codes stay at 7 (16 KiB) or below, or 24 and above (size 0), so that
    // every run stays fast; tests/unit/test_expand.cpp covers the large sizes.
    if (size < 1 || size > 1u << 16)
        return 0;
    const uint8_t control = data[0];
    const uint8_t *payload = data + 1;
    auto len = static_cast<uint32_t>(size - 1);
    auto size_code = static_cast<uint8_t>(control & 0x1F);
    if (size_code > 7 && size_code < 24)
        size_code = static_cast<uint8_t>(size_code & 7);
    td_sector_hdr hdr{0, 0, 1, size_code, 0, 0};

    capture out;
    if (control & 0x20)
        out.fail_after_calls = 2;
    td_sink sink{&capture::put, &out};
    bool pattern = (control & 0x80) == 0;
    td_status status =
        pattern ? td_expand_pattern(payload, len, &hdr, &sink) : td_expand_rle(payload, len, &sink);
    reference want =
        pattern ? pattern_reference(payload, len, td_sector_size(&hdr)) : rle_reference(payload, len);

    uint16_t crc = 0;
    td_status crc_status = td_content_crc(&hdr, pattern ? TD_ENC_PATTERN : TD_ENC_RLE, payload, len, &crc);
    FUZZ_CHECK(crc_status == want.status);
    if (want.status == TD_OK && want.total <= compared_bytes)
        FUZZ_CHECK(crc == td_crc16(want.bytes.data(), want.bytes.size(), 0));

    if (out.failed) {
        FUZZ_CHECK(status == TD_ERR_IO); // the sink fell short and the expansion said so
        return 0;
    }
    FUZZ_CHECK(status == want.status);
    FUZZ_CHECK(out.bytes == want.bytes);
    if (status == TD_OK) {
        FUZZ_CHECK(out.total == want.total);
        if (pattern)
            FUZZ_CHECK(out.total == td_sector_size(&hdr));
    }
    return 0;
}
