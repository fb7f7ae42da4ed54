// Writes the 1.44 MB disks (80 cylinders, 2 heads, 18 raw sectors of 512
// bytes) that bench/run unpacks and exports, each packed with both
// advanced-compression variants: DIR/random_lzss.td0 and DIR/random_lzw.td0
// hold sectors of random bytes, which do not compress (as archives,
// executables and images look to the coder); DIR/text_lzss.td0 and
// DIR/text_lzw.td0 sectors of words, which compress about 4:1 with LZSS;
// and DIR/random2880_lzss.td0, a 2.88 MB disk (36 sectors a track) of
// random bytes packed with LZSS.
//
//   make_packed_disks DIR
#include "image_builder.hpp"
#include "image_file.hpp"
#include "packed_image.hpp"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Words of 2 to 11 letters from a vocabulary of 60, separated by spaces and
// now and then a line break.
class text_source {
  public:
    text_source() : gen_(2) {
        for (int w = 0; w < 60; ++w) {
            std::string word;
            size_t len = 2 + gen_() % 10;
            for (size_t i = 0; i < len; ++i)
                word += static_cast<char>('a' + gen_() % 26);
            words_.push_back(word);
        }
    }

    uint8_t next() {
        if (at_ == current_.size()) {
            current_ = words_[gen_() % words_.size()];
            current_ += gen_() % 9 == 0 ? '\n' : ' ';
            at_ = 0;
        }
        return static_cast<uint8_t>(current_[at_++]);
    }

  private:
    std::mt19937 gen_;
    std::vector<std::string> words_;
    std::string current_;
    size_t at_ = 0;
};

template <typename NextByte> td_test::bytes make_disk(NextByte next, uint8_t sectors = 18) {
    td_test::image_builder b;
    for (uint8_t c = 0; c < 80; ++c) {
        for (uint8_t h = 0; h < 2; ++h) {
            b.track(sectors, c, h);
            for (uint8_t n = 1; n <= sectors; ++n) {
                td_test::bytes data(512);
                for (uint8_t &byte : data)
                    byte = next();
                b.sector(c, h, n, 2, 0, 0, data);
            }
        }
    }
    return b.end().build();
}

// `image` with the version byte that selects the variant, packed.
td_test::bytes packed(td_test::bytes image, uint8_t version) {
    image[4] = version;
    return td_test::pack_image(image);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_packed_disks DIR\n", stderr);
        return 1;
    }
    std::mt19937 gen(1);
    td_test::bytes random = make_disk([&] { return static_cast<uint8_t>(gen()); });
    text_source text;
    td_test::bytes words = make_disk([&] { return text.next(); });
    std::mt19937 gen2880(2880);
    td_test::bytes random2880 = make_disk([&] { return static_cast<uint8_t>(gen2880()); }, 36);
    std::string dir = argv[1];
    constexpr uint8_t lzw_version = 10, lzss_version = 21;
    bool ok = write_image_file(dir + "/random_lzss.td0", packed(random, lzss_version)) &&
              write_image_file(dir + "/random_lzw.td0", packed(random, lzw_version)) &&
              write_image_file(dir + "/text_lzss.td0", packed(words, lzss_version)) &&
              write_image_file(dir + "/text_lzw.td0", packed(words, lzw_version)) &&
              write_image_file(dir + "/random2880_lzss.td0", packed(random2880, lzss_version));
    if (!ok) {
        std::fprintf(stderr, "make_packed_disks: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
