// make_consumer_image OUT.td0: writes the image that the consumer projects
// read in the install test. Its three sectors expand to text, one in each
// encoding, so the consumers' expected output can be read in expected/.
#include "image_builder.hpp"

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_consumer_image OUT.td0\n", stdout);
        return 1;
    }
    td_test::image_builder image;
    image.comment("install test image");
    image.track(2, 0, 0)
        .sector(0, 0, 1, 0, 0, 0, {'r', 'a', 'w', ' ', 's', 'e', 'c', 't', 'o', 'r'})
        .sector(0, 0, 2, 0, 0, 2, {0, 4, 'r', 'l', 'e', ' ', 1, 3, 'a', 'b'});
    image.track(1, 0, 1).sector(0, 1, 1, 0, 0, 1, {64, 0, '-', '='});
    image.end();

    const td_test::bytes &out = image.build();
    std::FILE *f = std::fopen(argv[1], "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::printf("error: couldn't write `%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
