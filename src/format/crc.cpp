// The CRC-16 that the image format stores for its headers and sectors, and
// its value over many copies of one unit without the copies.
#include "teledisk.h"

#include <array>
#include <cstdint>

namespace {

constexpr uint16_t crc_polynomial = 0xA097;

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ crc_polynomial : crc << 1);
        table[byte] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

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
        if ((c >> i) & 1u)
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
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ bytes[i]) & 0xFF]);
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
