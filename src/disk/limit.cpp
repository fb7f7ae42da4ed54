// The size limit's sink: bytes pass on up to the limit and are only
// counted past it, so that a writer runs to its end and its whole size is
// known, while no more than the limit is ever written.
#include "teledisk.h"

#include <cstdint>

namespace {

int put_limited(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *limit = static_cast<td_limit_sink *>(ctx);
    uint64_t more = uint64_t{len} * count;
    bool inside = limit->total <= limit->limit && more <= limit->limit - limit->total;
    limit->total = limit->total > UINT64_MAX - more ? UINT64_MAX : limit->total + more;
    if (!inside || limit->out == nullptr)
        return 1;
    if (limit->out->put(limit->out->ctx, unit, len, count) != 0)
        return 1;
    limit->short_out = 1;
    return 0;
}

} // namespace

extern "C" {

void td_limit_begin(td_limit_sink *limit, const td_sink *out, uint64_t max_size) {
    *limit = td_limit_sink{out, max_size, 0, 0};
}

td_sink td_limit_as_sink(td_limit_sink *limit) {
    return td_sink{&put_limited, limit};
}

int td_limit_passed(const td_limit_sink *limit) {
    return limit->total > limit->limit ? 1 : 0;
}

uint64_t td_raw_size(const td_geometry *geometry) {
    return uint64_t{geometry->cylinders} * geometry->heads * geometry->sectors * geometry->sector_size;
}

} // extern "C"
