// The CRC-16 that the image format stores for its headers and sectors, and
// its value over many copies of one unit without the copies. Eight bytes at
// a time through eight tables, since the disk model checks every sector.
#include "teledisk.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint16_t crc_polynomial = 0xA097;

constexpr unsigned slices = 8;

using crc_tables = std::array<std::array<uint16_t, 256>, slices>;

// tables[0][b]: the CRC of the byte b from 0; tables[k][b]: the same
// followed by k zero bytes.
constexpr crc_tables make_crc_tables() {
    crc_tables tables{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ crc_polynomial : crc << 1);
        tables[0][byte] = crc;
    }
    for (unsigned k = 1; k < slices; ++k)
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t prev = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr crc_tables tables = make_crc_tables();

constexpr unsigned crc_bits = 16;
// Below this many copies a plain loop is cheaper than the squarings.
constexpr size_t few_copies = 32;

// c -> A c ^ add over the 16 bits of a CRC register; col[i] is A applied to
// the register with only bit i set.
struct affine_map {
    uint16_t col[crc_bits];
    uint16_t add;
};

uint16_t linear_part(const affine_map &f, uint16_t c) {
    uint16_t r = 0;
    for (unsigned i = 0; i < crc_bits; ++i)
        if ((unsigned{c} >> i) & 1u)
            r = static_cast<uint16_t>(r ^ f.col[i]);
    return r;
}

uint16_t apply(const affine_map &f, uint16_t c) {
    return static_cast<uint16_t>(linear_part(f, c) ^ f.add);
}

// f after g.
affine_map compose(const affine_map &f, const affine_map &g) {
    affine_map h{};
    for (unsigned i = 0; i < crc_bits; ++i)
        h.col[i] = linear_part(f, g.col[i]);
    h.add = apply(f, g.add);
    return h;
}

} // namespace

extern "C" {

uint16_t td_crc16(const uint8_t *bytes, size_t len, uint16_t crc) {
    size_t i = 0;
    // Eight bytes at a time: the register meets the first two bytes of each
    // group; the other six enter from zero, each shifted by the bytes behind it.
    for (; len - i >= slices; i += slices) {
        const uint8_t *b = bytes + i;
        crc = static_cast<uint16_t>(tables[7][(crc >> 8) ^ b[0]] ^ tables[6][(crc & 0xFF) ^ b[1]] ^
                                    tables[5][b[2]] ^ tables[4][b[3]] ^ tables[3][b[4]] ^ tables[2][b[5]] ^
                                    tables[1][b[6]] ^ tables[0][b[7]]);
    }
    for (; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ tables[0][((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

uint16_t td_crc16_repeat(const uint8_t *unit, size_t len, size_t count, uint16_t crc) {
    if (count < few_copies) {
        for (size_t i = 0; i < count; ++i)
            crc = td_crc16(unit, len, crc);
        return crc;
    }
    // The CRC register after one copy, as a map of the register before it.
    affine_map power{};
    power.add = td_crc16(unit, len, 0);
    for (unsigned i = 0; i < crc_bits; ++i)
        power.col[i] = static_cast<uint16_t>(td_crc16(unit, len, static_cast<uint16_t>(1u << i)) ^ power.add);
    // Powers of one map commute, so they may be applied in any order.
    for (; count != 0; count >>= 1) {
        if (count & 1u)
            crc = apply(power, crc);
        if (count > 1)
            power = compose(power, power);
    }
    return crc;
}

} // extern "C"
