// The CRC-16 that the image format stores for its headers and sectors, the
// CRC-CCITT of the cells' ID and data fields, and the TeleDisk CRC's value
// over many copies of one unit without the copies.
//
// Both CRCs go through eight tables, eight bytes a step, anywhere; where
// the processor multiplies without carries (PCLMULQDQ on x86-64, PMULL on
// ARMv8) a long run is folded sixteen bytes at a time instead, which the
// disk model's check of every sector and the cells of an HFE file gain
// most from. docs/crc.md says how the folding works.
#include "crc16.h"

#include "teledisk.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TELEDISK_CRC_PCLMUL 1
#include <immintrin.h>
// The C library's record of the processor, where it keeps one (glibc),
// read without asking the processor again; cpuid otherwise.
#if __has_include(<sys/platform/x86.h>)
// Its header is written in C; clang's C++ has no _Bool of C's.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define TELEDISK_CRC_LIBC_FEATURES 1
#else
#include <cpuid.h>
#endif
#elif defined(__aarch64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define TELEDISK_CRC_PMULL 1
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
#endif

namespace td_format {

namespace {

constexpr unsigned slices = 8;

// x^n mod P for the polynomial P = x^16 + `poly`, as the 16 low bits.
constexpr uint64_t x_power_mod(unsigned n, uint16_t poly) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & 0x10000u) != 0)
            r = (r ^ 0x10000u) ^ poly;
    }
    return r;
}

struct crc_engine {
    // tables[0][b]: the CRC of the byte b from 0; tables[k][b]: the same
    // followed by k zero bytes.
    std::array<std::array<uint16_t, 256>, slices> tables{};
    // What moves a 128-bit block ahead by one block (x^128 and x^192 mod P,
    // for its low and high halves) and by four (x^512 and x^576).
    uint64_t ahead_1_low = 0, ahead_1_high = 0;
    uint64_t ahead_4_low = 0, ahead_4_high = 0;
};

constexpr crc_engine make_engine(uint16_t poly) {
    crc_engine e{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        auto crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ poly : crc << 1);
        e.tables[0][byte] = crc;
    }
    for (unsigned k = 1; k < slices; ++k)
        for (unsigned byte = 0; byte < 256; ++byte) {
            uint16_t prev = e.tables[k - 1][byte];
            e.tables[k][byte] = static_cast<uint16_t>((prev << 8) ^ e.tables[0][prev >> 8]);
        }
    e.ahead_1_low = x_power_mod(128, poly);
    e.ahead_1_high = x_power_mod(192, poly);
    e.ahead_4_low = x_power_mod(512, poly);
    e.ahead_4_high = x_power_mod(576, poly);
    return e;
}

constexpr crc_engine engines[] = {make_engine(0xA097), make_engine(0x1021)};

const crc_engine &engine_of(crc16_kind kind) {
    return engines[kind == crc16_kind::teledisk ? 0 : 1];
}

uint16_t by_table(const crc_engine &e, const uint8_t *bytes, size_t len, uint16_t crc) {
    const auto &t = e.tables;
    size_t i = 0;
    // Eight bytes at a time: the register meets the first two bytes of each
    // group; the other six enter from zero, each shifted by the bytes behind it.
    for (; len - i >= slices; i += slices) {
        const uint8_t *b = bytes + i;
        crc = static_cast<uint16_t>(t[7][(crc >> 8) ^ b[0]] ^ t[6][(crc & 0xFF) ^ b[1]] ^ t[5][b[2]] ^
                                    t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    for (; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ t[0][((crc >> 8) ^ bytes[i]) & 0xFF]);
    return crc;
}

// Folding. The bytes are a polynomial over GF(2), the first byte's top bit
// the highest term, and the CRC from 0 is that polynomial times x^16 mod P.
// Sixteen bytes are a 128-bit block B = H x^64 + L; the block after it is
// added to B x^128, which mod P is H (x^192 mod P) + L (x^128 mod P): two
// carry-less products of 64 by 16 bits, 80 bits at most, so the fold
// stays one block wide. Four blocks are folded side by side over long
// runs, then into one. The block left, congruent to all the bytes before
// it, goes through the tables with the bytes after it; the starting
// register is added to the first two bytes.
constexpr size_t block = 16;
// Below this, the tables are as fast.
constexpr size_t fold_from = 2 * block;

#if defined(TELEDISK_CRC_PCLMUL)

#define TELEDISK_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

TELEDISK_FOLD_TARGET inline __m128i reversed(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

TELEDISK_FOLD_TARGET inline __m128i load_block(const uint8_t *at) {
    return reversed(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at)));
}

// `acc` moved ahead by what `ahead` holds (low half: for its low 64 bits),
// plus `next`.
TELEDISK_FOLD_TARGET inline __m128i fold(__m128i acc, __m128i ahead, __m128i next) {
    __m128i high = _mm_clmulepi64_si128(acc, ahead, 0x11);
    __m128i low = _mm_clmulepi64_si128(acc, ahead, 0x00);
    return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

TELEDISK_FOLD_TARGET uint16_t folded_pclmul(crc16_kind kind, const uint8_t *bytes, size_t len,
                                            uint16_t crc) noexcept {
    const crc_engine &e = engine_of(kind);
    if (len < fold_from)
        return by_table(e, bytes, len, crc);
    const __m128i ahead_1 =
        _mm_set_epi64x(static_cast<long long>(e.ahead_1_high), static_cast<long long>(e.ahead_1_low));
    __m128i acc = _mm_xor_si128(load_block(bytes), _mm_slli_si128(_mm_cvtsi32_si128(crc), 14));
    size_t i = block;
    if (len >= 8 * block) {
        const __m128i ahead_4 =
            _mm_set_epi64x(static_cast<long long>(e.ahead_4_high), static_cast<long long>(e.ahead_4_low));
        __m128i acc1 = load_block(bytes + block);
        __m128i acc2 = load_block(bytes + 2 * block);
        __m128i acc3 = load_block(bytes + 3 * block);
        for (i = 4 * block; len - i >= 4 * block; i += 4 * block) {
            acc = fold(acc, ahead_4, load_block(bytes + i));
            acc1 = fold(acc1, ahead_4, load_block(bytes + i + block));
            acc2 = fold(acc2, ahead_4, load_block(bytes + i + 2 * block));
            acc3 = fold(acc3, ahead_4, load_block(bytes + i + 3 * block));
        }
        acc = fold(fold(fold(acc, ahead_1, acc1), ahead_1, acc2), ahead_1, acc3);
    }
    for (; len - i >= block; i += block)
        acc = fold(acc, ahead_1, load_block(bytes + i));
    alignas(16) uint8_t left[block];
    _mm_store_si128(reinterpret_cast<__m128i *>(left), reversed(acc));
    return by_table(e, bytes + i, len - i, by_table(e, left, block, 0));
}

// Whether the processor has PCLMULQDQ and SSSE3. In a virtual machine
// every cpuid instruction can be a trip to the host (3 microseconds each
// on the machine of the README's figures, where the compiler's own check
// asks a dozen), so the C library's answers are used where it has them.
bool can_fold() {
#if defined(TELEDISK_CRC_LIBC_FEATURES)
    return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSSE3);
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_PCLMUL) != 0 && (c & bit_SSSE3) != 0;
#endif
}

crc16_function choose_folded() {
    return can_fold() ? folded_pclmul : nullptr;
}

constexpr const char *folded_name = "pclmul";

#elif defined(TELEDISK_CRC_PMULL)

#if defined(__clang__)
#define TELEDISK_FOLD_TARGET __attribute__((target("aes")))
#else
#define TELEDISK_FOLD_TARGET __attribute__((target("+crypto")))
#endif

TELEDISK_FOLD_TARGET inline uint8x16_t reversed(uint8x16_t v) {
    uint8x16_t halves = vrev64q_u8(v);
    return vextq_u8(halves, halves, 8);
}

TELEDISK_FOLD_TARGET inline uint64x2_t load_block(const uint8_t *at) {
    return vreinterpretq_u64_u8(reversed(vld1q_u8(at)));
}

TELEDISK_FOLD_TARGET inline uint64x2_t fold(uint64x2_t acc, uint64_t ahead_low, uint64_t ahead_high,
                                            uint64x2_t next) {
    poly128_t high = vmull_p64(vgetq_lane_u64(acc, 1), ahead_high);
    poly128_t low = vmull_p64(vgetq_lane_u64(acc, 0), ahead_low);
    return veorq_u64(veorq_u64(vreinterpretq_u64_p128(high), vreinterpretq_u64_p128(low)), next);
}

TELEDISK_FOLD_TARGET uint16_t folded_pmull(crc16_kind kind, const uint8_t *bytes, size_t len,
                                           uint16_t crc) noexcept {
    const crc_engine &e = engine_of(kind);
    if (len < fold_from)
        return by_table(e, bytes, len, crc);
    uint64x2_t acc =
        veorq_u64(load_block(bytes), vcombine_u64(vcreate_u64(0), vcreate_u64(uint64_t{crc} << 48)));
    size_t i = block;
    if (len >= 8 * block) {
        uint64x2_t acc1 = load_block(bytes + block);
        uint64x2_t acc2 = load_block(bytes + 2 * block);
        uint64x2_t acc3 = load_block(bytes + 3 * block);
        for (i = 4 * block; len - i >= 4 * block; i += 4 * block) {
            acc = fold(acc, e.ahead_4_low, e.ahead_4_high, load_block(bytes + i));
            acc1 = fold(acc1, e.ahead_4_low, e.ahead_4_high, load_block(bytes + i + block));
            acc2 = fold(acc2, e.ahead_4_low, e.ahead_4_high, load_block(bytes + i + 2 * block));
            acc3 = fold(acc3, e.ahead_4_low, e.ahead_4_high, load_block(bytes + i + 3 * block));
        }
        acc = fold(acc, e.ahead_1_low, e.ahead_1_high, acc1);
        acc = fold(acc, e.ahead_1_low, e.ahead_1_high, acc2);
        acc = fold(acc, e.ahead_1_low, e.ahead_1_high, acc3);
    }
    for (; len - i >= block; i += block)
        acc = fold(acc, e.ahead_1_low, e.ahead_1_high, load_block(bytes + i));
    uint8_t left[block];
    vst1q_u8(left, reversed(vreinterpretq_u8_u64(acc)));
    return by_table(e, bytes + i, len - i, by_table(e, left, block, 0));
}

crc16_function choose_folded() {
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0 ? folded_pmull : nullptr;
}

constexpr const char *folded_name = "pmull";

#else

crc16_function choose_folded() {
    return nullptr;
}

constexpr const char *folded_name = "table";

#endif

uint16_t table_entry(crc16_kind kind, const uint8_t *bytes, size_t len, uint16_t crc) noexcept {
    return by_table(engine_of(kind), bytes, len, crc);
}

struct crc_choice {
    crc16_function folded = choose_folded();
    crc16_function chosen = folded != nullptr ? folded : table_entry;
};

// Asked of the processor once, on the first CRC.
const crc_choice &choice() {
    static const crc_choice made;
    return made;
}

} // namespace

uint16_t crc16(crc16_kind kind, const uint8_t *bytes, size_t len, uint16_t crc) noexcept {
    if (len < fold_from)
        return by_table(engine_of(kind), bytes, len, crc);
    return choice().chosen(kind, bytes, len, crc);
}

uint16_t crc16_by_table(crc16_kind kind, const uint8_t *bytes, size_t len, uint16_t crc) noexcept {
    return by_table(engine_of(kind), bytes, len, crc);
}

crc16_function crc16_folded() noexcept {
    return choice().folded;
}

const char *crc16_method() noexcept {
    return choice().folded != nullptr ? folded_name : "table";
}

} // namespace td_format

namespace {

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
    return td_format::crc16(td_format::crc16_kind::teledisk, bytes, len, crc);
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
