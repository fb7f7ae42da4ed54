#include "content_crc.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// The low 16 bits of the CRC polynomial x^16 + x^15 + x^13 + x^7 + x^4 + x^2 + x + 1.
constexpr uint16_t crc_polynomial = 0xA097;
constexpr uint32_t pattern_record_size = 4;
constexpr uint32_t pattern_unit = 2;
constexpr uint32_t pattern_unit_offset = 2;
// Up to this many bytes of copies (a sector of a pattern, a run), the
// copies are laid out and their plain CRC taken (folded or eight bytes a
// step), which is cheaper than the maps' products: each is a loop of 16
// steps, and a sector of one record takes about ten of them.
constexpr uint64_t few_bytes = 1024;

// a * b modulo the polynomial, both as polynomials over GF(2) of degree < 16.
constexpr uint16_t mul_mod(uint16_t a, uint16_t b) noexcept {
    uint16_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        bool carry = (product & 0x8000) != 0;
        product = static_cast<uint16_t>(product << 1);
        if (carry)
            product ^= crc_polynomial;
        if ((unsigned{b} >> bit) & 1u)
            product ^= a;
    }
    return product;
}

// x^(8 n) modulo the polynomial: what n more bytes do to a register.
uint16_t shift_of_bytes(uint64_t n) noexcept {
    uint16_t result = 1;
    uint16_t power = 0x0100; // x^8
    for (; n != 0; n >>= 1) {
        if (n & 1u)
            result = mul_mod(result, power);
        power = mul_mod(power, power);
    }
    return result;
}

// What a piece of output does to the CRC register: c -> c * shift + add.
struct crc_map {
    uint16_t shift = 1;
    uint16_t add = 0;

    constexpr uint16_t apply(uint16_t c) const noexcept {
        return static_cast<uint16_t>(mul_mod(c, shift) ^ add);
    }
};

// `second` after `first`.
constexpr crc_map then(const crc_map &first, const crc_map &second) noexcept {
    return crc_map{mul_mod(first.shift, second.shift), second.apply(first.add)};
}

// `piece` `count` times over, by squaring.
crc_map power(crc_map piece, uint64_t count) noexcept {
    crc_map result; // the identity
    for (; count != 0; count >>= 1) {
        if (count & 1u)
            result = then(result, piece);
        if (count > 1)
            piece = then(piece, piece);
    }
    return result;
}

// For 2^j copies of a 2-byte unit whose own CRC is 1: the shift x^(16 2^j)
// and the sum 1 + x^16 + ... + x^(16 (2^j - 1)); for a unit of CRC b the
// add is b times the sum. Two bytes shift by x^16, which is the
// polynomial's low part modulo itself.
constexpr std::array<crc_map, 16> make_unit_doublings() {
    std::array<crc_map, 16> table{};
    table[0] = crc_map{crc_polynomial, 1};
    for (size_t j = 1; j < table.size(); ++j)
        table[j] = then(table[j - 1], table[j - 1]);
    return table;
}

constexpr std::array<crc_map, 16> unit_doublings = make_unit_doublings();

// `count` (below 2^16) copies of a 2-byte unit whose own CRC is `unit_crc`.
crc_map two_byte_copies(uint16_t unit_crc, uint32_t count) noexcept {
    crc_map copies; // of a unit of CRC 1
    for (size_t j = 0; count != 0; ++j, count >>= 1)
        if (count & 1u)
            copies = then(copies, unit_doublings[j]);
    return crc_map{copies.shift, mul_mod(copies.add, unit_crc)};
}

crc_map record_map(const uint8_t *record, uint32_t reps) noexcept {
    return two_byte_copies(td_crc16(record + pattern_unit_offset, pattern_unit, 0), reps);
}

uint32_t record_count(const uint8_t *record) noexcept {
    return td_read_le16(record);
}

// `count` copies of the 2-byte `unit` at `at`, doubling what is there.
void fill_units(uint8_t *at, const uint8_t *unit, uint64_t count) noexcept {
    size_t total = static_cast<size_t>(count) * pattern_unit;
    std::memcpy(at, unit, pattern_unit);
    for (size_t filled = pattern_unit; filled < total;) {
        size_t chunk = std::min(filled, total - filled);
        std::memcpy(at + filled, at, chunk);
        filled += chunk;
    }
}

// The CRC of a sector of at most `few_bytes`, its units laid out in passes
// over the records as the expansion writes them.
td_status laid_out_crc(const uint8_t *payload, uint32_t records, uint64_t reps_to_write,
                       uint16_t *crc) noexcept {
    uint8_t bytes[few_bytes];
    uint8_t *at = bytes;
    for (uint64_t left = reps_to_write; left > 0;) {
        uint64_t before = left;
        for (uint32_t r = 0; r < records && left > 0; ++r) {
            const uint8_t *record = payload + r * pattern_record_size;
            uint64_t count = record_count(record);
            uint64_t reps = count < left ? count : left;
            if (reps == 0)
                continue;
            fill_units(at, record + pattern_unit_offset, reps);
            at += reps * pattern_unit;
            left -= reps;
        }
        if (left == before)
            return TD_ERR_INVALID; // every record repeats nothing
    }
    *crc = td_crc16(bytes, static_cast<size_t>(at - bytes), 0);
    return TD_OK;
}

td_status pattern_crc(const td_sector_hdr &sector, const uint8_t *payload, uint32_t len,
                      uint16_t *crc) noexcept {
    uint64_t reps_to_write = td_sector_size(&sector) / pattern_unit;
    uint32_t records = len / pattern_record_size;
    if (records == 0 && reps_to_write != 0)
        return TD_ERR_INVALID;
    if (reps_to_write == 0) {
        *crc = 0;
        return TD_OK;
    }
    if (reps_to_write * pattern_unit <= few_bytes)
        return laid_out_crc(payload, records, reps_to_write, crc);
    // The first pass over the records, as far as the sector needs it.
    crc_map pass;
    uint64_t pass_reps = 0;
    for (uint32_t r = 0; r < records && pass_reps < reps_to_write; ++r) {
        const uint8_t *record = payload + r * pattern_record_size;
        uint32_t count = record_count(record);
        if (count == 0)
            continue;
        pass = then(pass, record_map(record, count));
        pass_reps += count;
    }
    if (pass_reps == 0)
        return TD_ERR_INVALID; // every record repeats nothing
    // Whole passes, then the records of the last pass up to the sector's end.
    crc_map content = power(pass, reps_to_write / pass_reps);
    uint64_t left = reps_to_write % pass_reps;
    for (uint32_t r = 0; r < records && left > 0; ++r) {
        const uint8_t *record = payload + r * pattern_record_size;
        uint64_t count = record_count(record);
        auto reps = static_cast<uint32_t>(count < left ? count : left);
        if (reps == 0)
            continue;
        content = then(content, record_map(record, reps));
        left -= reps;
    }
    *crc = content.apply(0);
    return TD_OK;
}

// The run-length blocks are walked by td_expand_rle itself; each unit and
// its count go into the CRC without being copied out, and are counted.
struct rle_content {
    uint16_t crc = 0;
    uint64_t bytes = 0;
};

int put_copies_into_crc(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *content = static_cast<rle_content *>(ctx);
    content->crc = td_crc16_copies(unit, len, count, content->crc);
    uint64_t more = uint64_t{len} * count; // both below 2^17
    content->bytes = content->bytes > UINT64_MAX - more ? UINT64_MAX : content->bytes + more;
    return 1;
}

td_status rle_crc(const uint8_t *payload, uint32_t len, uint16_t *crc, uint64_t *expanded) noexcept {
    rle_content content;
    const td_sink sink{&put_copies_into_crc, &content};
    td_status status = td_expand_rle(payload, len, &sink);
    if (status == TD_OK)
        *crc = content.crc;
    *expanded = content.bytes;
    return status;
}

} // namespace

uint16_t td_crc16_copies(const uint8_t *unit, size_t len, uint64_t count, uint16_t crc) noexcept {
    if (len == 0 || count == 0)
        return crc;
    if (len * count <= few_bytes) {
        uint8_t copies[few_bytes];
        size_t total = len * static_cast<size_t>(count);
        std::memcpy(copies, unit, len);
        for (size_t filled = len; filled < total;) {
            size_t chunk = std::min(filled, total - filled);
            std::memcpy(copies + filled, copies, chunk);
            filled += chunk;
        }
        return td_crc16(copies, total, crc);
    }
    if (len == pattern_unit && count <= UINT16_MAX)
        return two_byte_copies(td_crc16(unit, len, 0), static_cast<uint32_t>(count)).apply(crc);
    return power(crc_map{shift_of_bytes(len), td_crc16(unit, len, 0)}, count).apply(crc);
}

td_status td_content_measure(const td_sector_hdr *sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                             uint16_t *crc, uint64_t *expanded) noexcept {
    switch (enc) {
    case TD_ENC_RAW:
        *crc = td_crc16(payload, len, 0);
        *expanded = len;
        return TD_OK;
    case TD_ENC_PATTERN: {
        td_status status = pattern_crc(*sector, payload, len, crc);
        *expanded = status == TD_OK ? td_sector_size(sector) : 0;
        return status;
    }
    case TD_ENC_RLE: return rle_crc(payload, len, crc, expanded);
    default: *expanded = 0; return TD_ERR_INVALID;
    }
}

td_status td_content_crc(const td_sector_hdr *sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                         uint16_t *crc) noexcept {
    uint64_t expanded = 0;
    return td_content_measure(sector, enc, payload, len, crc, &expanded);
}
