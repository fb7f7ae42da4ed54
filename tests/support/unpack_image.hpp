// Runs td_unpack on bytes held in a heap block of their exact size, so the
// sanitizer build reports any read outside, and takes the result apart.
#ifndef TELEDISK_TEST_UNPACK_IMAGE_HPP
#define TELEDISK_TEST_UNPACK_IMAGE_HPP

#include "teledisk.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace td_test {

struct unpacked {
    td_status status = TD_OK;
    std::optional<std::vector<uint8_t>> normal; // nullopt when the record stayed empty
};

inline unpacked unpack_bytes(const uint8_t *data, size_t len) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[len == 0 ? 1 : len]);
    if (len != 0)
        std::memcpy(block.get(), data, len);
    td_file packed{block.get(), static_cast<uint32_t>(len)};
    td_file normal{};
    unpacked result;
    result.status = td_unpack(&packed, &normal);
    if (normal.data != nullptr)
        result.normal.emplace(normal.data, normal.data + normal.size);
    td_file_free(&normal);
    return result;
}

inline unpacked unpack_bytes(const std::vector<uint8_t> &data) {
    return unpack_bytes(data.data(), data.size());
}

} // namespace td_test

#endif
