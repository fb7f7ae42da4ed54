// Bytes for a table of test cases that are made when a test first asks for
// them. A parameter table is built in every process the test program
// starts, whichever one test it then runs; a large input made there costs
// every test of the program.
#ifndef TELEDISK_TEST_DEFERRED_HPP
#define TELEDISK_TEST_DEFERRED_HPP

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace td_test {

class deferred_bytes {
  public:
    // Bytes at hand: kept as they are.
    deferred_bytes(std::vector<uint8_t> data) : data_(std::move(data)) {}
    // Bytes made by `make` on the first get().
    template <std::invocable F> deferred_bytes(F make) : make_(std::move(make)) {}

    const std::vector<uint8_t> &get() const {
        if (!data_)
            data_ = make_();
        return *data_;
    }

  private:
    std::function<std::vector<uint8_t>()> make_;
    mutable std::optional<std::vector<uint8_t>> data_;
};

} // namespace td_test

#endif
