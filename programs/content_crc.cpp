#include "content_crc.h"

namespace {

// The low 16 bits of the CRC polynomial x^16 + x^15 + x^13 + x^7 + x^4 + x^2 + x + 1.
constexpr uint16_t crc_polynomial = 0xA097;
constexpr uint32_t pattern_record_size = 4;
constexpr uint32_t pattern_count = 0;
constexpr uint32_t pattern_bytes = 2;
constexpr uint32_t pattern_unit = 2;
constexpr uint32_t rle_block_hdr_size = 2;
// Below this many bytes of copies, the plain CRC is cheaper than the maps.
constexpr uint64_t few_bytes = 64;

// a * b modulo the polynomial, both as polynomials over GF(2) of degree < 16.
uint16_t mul_mod(uint16_t a, uint16_t b) {
    uint16_t product = 0;
    for (int bit = 15; bit >= 0; --bit) {
        bool carry = (product & 0x8000) != 0;
        product = static_cast<uint16_t>(product << 1);
        if (carry)
            product ^= crc_polynomial;
        if ((b >> bit) & 1u)
            product ^= a;
    }
    return product;
}

// x^(8 n) modulo the polynomial: what n more bytes do to a register.
uint16_t shift_of_bytes(uint64_t n) {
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

    uint16_t apply(uint16_t c) const { return static_cast<uint16_t>(mul_mod(c, shift) ^ add); }
};

// `second` after `first`.
crc_map then(const crc_map &first, const crc_map &second) {
    return crc_map{mul_mod(first.shift, second.shift), second.apply(first.add)};
}

// `piece` `count` times over, by squaring.
crc_map power(crc_map piece, uint64_t count) {
    crc_map result; // the identity
    for (; count != 0; count >>= 1) {
        if (count & 1u)
            result = then(result, piece);
        if (count > 1)
            piece = then(piece, piece);
    }
    return result;
}

} // namespace

content_crc::map content_crc::two_byte_copies(uint16_t unit_crc, uint32_t count) {
    // n + 1 copies: the n copies shifted by one unit, then the unit. Two
    // bytes shift by x^16, which is the polynomial's low part modulo itself.
    const uint16_t unit_shift = crc_polynomial;
    while (shifts_.size() <= count) {
        shifts_.push_back(mul_mod(shifts_.back(), unit_shift));
        sums_.push_back(static_cast<uint16_t>(mul_mod(sums_.back(), unit_shift) ^ 1u));
    }
    return map{shifts_[count], mul_mod(unit_crc, sums_[count])};
}

uint16_t content_crc::copies(const uint8_t *unit, size_t len, uint64_t count, uint16_t crc) {
    if (len == 0 || count == 0)
        return crc;
    if (len * count <= few_bytes) {
        for (uint64_t i = 0; i < count; ++i)
            crc = td_crc16(unit, len, crc);
        return crc;
    }
    if (len == pattern_unit && count <= UINT16_MAX) {
        map m = two_byte_copies(td_crc16(unit, len, 0), static_cast<uint32_t>(count));
        return crc_map{m.shift, m.add}.apply(crc);
    }
    return power(crc_map{shift_of_bytes(len), td_crc16(unit, len, 0)}, count).apply(crc);
}

td_status content_crc::pattern(const td_sector_hdr &sector, const uint8_t *payload, uint32_t len,
                               uint16_t *crc) {
    uint64_t reps_to_write = td_sector_size(&sector) / pattern_unit;
    uint32_t records = len / pattern_record_size;
    if (records == 0 && reps_to_write != 0)
        return TD_ERR_INVALID;
    auto record_map = [&](uint32_t r, uint32_t reps) {
        const uint8_t *record = payload + r * pattern_record_size;
        map m = two_byte_copies(td_crc16(record + pattern_bytes, pattern_unit, 0), reps);
        return crc_map{m.shift, m.add};
    };
    // The first pass over the records, as far as the sector needs it.
    crc_map pass;
    uint64_t pass_reps = 0;
    for (uint32_t r = 0; r < records && pass_reps < reps_to_write; ++r) {
        uint32_t count = td_read_le16(payload + r * pattern_record_size + pattern_count);
        if (count == 0)
            continue;
        pass = then(pass, record_map(r, count));
        pass_reps += count;
    }
    if (reps_to_write == 0) {
        *crc = 0;
        return TD_OK;
    }
    if (pass_reps == 0)
        return TD_ERR_INVALID; // every record repeats nothing
    // Whole passes, then the records of the last pass up to the sector's end.
    crc_map content = power(pass, reps_to_write / pass_reps);
    uint64_t left = reps_to_write % pass_reps;
    for (uint32_t r = 0; r < records && left > 0; ++r) {
        uint32_t count = td_read_le16(payload + r * pattern_record_size + pattern_count);
        auto reps = static_cast<uint32_t>(count < left ? count : left);
        if (reps == 0)
            continue;
        content = then(content, record_map(r, reps));
        left -= reps;
    }
    *crc = content.apply(0);
    return TD_OK;
}

td_status content_crc::rle(const uint8_t *payload, uint32_t len, uint16_t *crc) {
    uint16_t value = 0;
    uint32_t pos = 0;
    while (pos < len) {
        if (len - pos < rle_block_hdr_size)
            return TD_ERR_INVALID;
        unsigned unit_len = td_enc2_len(payload + pos);
        unsigned count = td_enc2_count(payload + pos);
        pos += rle_block_hdr_size;
        if (len - pos < unit_len)
            return TD_ERR_INVALID;
        value = copies(payload + pos, unit_len, count, value);
        pos += unit_len;
    }
    *crc = value;
    return TD_OK;
}

td_status content_crc::sector(const td_sector_hdr &sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                              uint16_t *crc) {
    switch (enc) {
    case TD_ENC_RAW: *crc = td_crc16(payload, len, 0); return TD_OK;
    case TD_ENC_PATTERN: return pattern(sector, payload, len, crc);
    case TD_ENC_RLE: return rle(payload, len, crc);
    default: return TD_ERR_INVALID;
    }
}
