// A small image holding every record kind and every encoding: a comment,
// raw, pattern and run-length sectors, sector flags, an empty track, a raw
// sector with no payload and the end-of-image header.
#ifndef TELEDISK_TEST_RICH_IMAGE_HPP
#define TELEDISK_TEST_RICH_IMAGE_HPP

#include "image_builder.hpp"

#include <set>
#include <string_view>

namespace td_test {

// The image, and the lengths at which a prefix of it ends between whole
// track records, where every walk ends cleanly.
struct rich_image {
    bytes image;
    std::set<size_t> clean_ends;
};

inline rich_image make_rich_image() {
    rich_image r;
    td_test::image_builder b;
    b.comment(std::string_view("line one\0line two\0", 18));
    r.clean_ends.insert(b.build().size());
    b.track(3, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x11)
        .sector(0, 0, 2, 0, 0, 1, {3, 0, 'a', 'b', 2, 0, 'c', 'd', 9})
        .sector(0, 0, 3, 1, 0x02, 2, {0, 3, 'x', 'y', 'z', 2, 4, 1, 2, 3, 4});
    r.clean_ends.insert(b.build().size());
    b.track(0, 0, 1);
    r.clean_ends.insert(b.build().size());
    b.track(1, 1, 0).sector(1, 0, 1, 0, 0, 0, {});
    r.clean_ends.insert(b.build().size());
    b.end();
    r.image = b.build();
    r.clean_ends.insert(r.image.size());
    return r;
}

} // namespace td_test

#endif
