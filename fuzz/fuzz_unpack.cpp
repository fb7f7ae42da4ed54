// td_unpack on any bytes taken as an image. What it hands back is a normal
// image (signature "TD"), and unpacking that again copies it exactly.
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file packed{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    td_file normal{};
    td_status status = td_unpack(&packed, &normal);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID || status == TD_ERR_NOMEM);
    if (normal.data == nullptr) {
        FUZZ_CHECK(normal.size == 0);
        FUZZ_CHECK(status != TD_OK);
        return 0;
    }
    FUZZ_CHECK(size >= 12 && normal.size >= 12);
    FUZZ_CHECK(normal.data[0] == 'T' && normal.data[1] == 'D');
    FUZZ_CHECK(std::memcmp(normal.data + 2, data + 2, 8) == 0);
    if (data[0] == 'T' && data[1] == 'D') {
        // A normal image is copied as it stands.
        FUZZ_CHECK(status == TD_OK);
        FUZZ_CHECK(normal.size == size && std::memcmp(normal.data, data, size) == 0);
    } else {
        FUZZ_CHECK(data[0] == 't' && data[1] == 'd');
        FUZZ_CHECK(td_read_le16(normal.data + 10) == td_crc16(normal.data, 10, 0));
    }

    td_file again{};
    FUZZ_CHECK(td_unpack(&normal, &again) == TD_OK);
    FUZZ_CHECK(again.size == normal.size && std::memcmp(again.data, normal.data, normal.size) == 0);
    td_file_free(&again);
    td_file_free(&normal);
    return 0;
}
