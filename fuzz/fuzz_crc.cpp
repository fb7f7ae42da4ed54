// Both CRCs as this processor computes them (folded where it multiplies
// without carries) against the tables, on any bytes at any alignment from
// any starting register: the same value, and a run split anywhere gives
// the value of the whole. The input's first three bytes choose the
// starting register and the split; the rest are the bytes.
#include "format/crc16.h"
#include "fuzz_target.h"

#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    auto start = static_cast<uint16_t>(data[0] | data[1] << 8);
    const uint8_t *bytes = data + 3;
    size_t len = size - 3;
    size_t split = size_t{data[2]} * len / 255;
    td_format::crc16_function folded = td_format::crc16_folded();
    for (auto kind : {td_format::crc16_kind::teledisk, td_format::crc16_kind::ccitt}) {
        uint16_t expected = td_format::crc16_by_table(kind, bytes, len, start);
        FUZZ_CHECK(td_format::crc16(kind, bytes, len, start) == expected);
        if (folded != nullptr)
            FUZZ_CHECK(folded(kind, bytes, len, start) == expected);
        uint16_t head = td_format::crc16(kind, bytes, split, start);
        FUZZ_CHECK(td_format::crc16(kind, bytes + split, len - split, head) == expected);
    }
    return 0;
}
