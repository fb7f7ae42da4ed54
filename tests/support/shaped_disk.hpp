// Disks of a regular shape for the export tests: every track full, every
// sector raw with a byte of its place (fill_of), some tracks written by the
// test itself.
#ifndef TD_TEST_SHAPED_DISK_HPP
#define TD_TEST_SHAPED_DISK_HPP

#include "image_builder.hpp"

#include <cstdint>
#include <functional>

namespace td_test {

inline uint8_t fill_of(unsigned c, unsigned h, unsigned s) {
    return static_cast<uint8_t>(c * 7 + h * 3 + s);
}

struct disk_shape {
    uint8_t cylinders, heads, sectors, size_code;
    uint8_t data_rate; // the header's byte, FM in bit 7
    uint8_t drive;
};

// A disk of `shape`; `custom(b, c, h)` may write track c/h itself (true) instead.
inline bytes make_disk(const disk_shape &shape,
                       const std::function<bool(image_builder &, uint8_t, uint8_t)> &custom = nullptr) {
    td_test::header_fields f;
    f.data_rate = shape.data_rate;
    f.drv_type = shape.drive;
    f.sides = shape.heads;
    image_builder b(f);
    for (uint8_t c = 0; c < shape.cylinders; ++c)
        for (uint8_t h = 0; h < shape.heads; ++h) {
            if (custom && custom(b, c, h))
                continue;
            b.track(shape.sectors, c, h);
            for (uint8_t s = 1; s <= shape.sectors; ++s)
                b.raw_sector(c, h, s, shape.size_code, fill_of(c, h, s));
        }
    return b.end().build();
}

constexpr disk_shape dd_360k{40, 2, 9, 2, 0, 2};
constexpr disk_shape dd_720k{80, 2, 9, 2, 0, 3};
constexpr disk_shape hd_1440k{80, 2, 18, 2, 2, 4};

// Sector `s` of track c/h as the builder's raw_sector makes it, with flags and ID of its own.
inline image_builder &sector(image_builder &b, uint8_t c, uint8_t h, uint8_t s, uint8_t size_code = 2,
                             uint8_t flags = 0, uint8_t id_cylinder = 255) {
    return b.sector(id_cylinder == 255 ? c : id_cylinder, h, s, size_code, flags, 0,
                    bytes(size_t{128} << size_code, fill_of(c, h, s)));
}

} // namespace td_test

#endif
