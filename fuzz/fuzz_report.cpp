// The export of one image as the collection run and the web page make it
// (image_export), on any bytes taken as an image file, then its JSON
// report line. The steps must end in an outcome whatever the bytes, the
// losses of the report must add up to the events counted, a target must be
// as long as the bytes written into it, and the report must be valid JSON.
#include "fuzz_target.h"
#include "jobs/image_export.h"

#include <nlohmann/json.hpp>

#include <string>

namespace {

// A target that keeps nothing and counts its bytes.
struct counting_sink {
    uint64_t bytes = 0;
    static int put(void *ctx, const uint8_t *, size_t len, size_t count) {
        FUZZ_CHECK(len > 0 && count > 0);
        static_cast<counting_sink *>(ctx)->bytes += uint64_t{len} * count;
        return 1;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The format and --salvage by the input's size, so that the corpus
    // covers all of them.
    const target_format formats[] = {target_format::raw, target_format::imd,  target_format::hfe,
                                     target_format::d88, target_format::edsk, target_format::gotek};
    export_settings settings;
    settings.format = formats[size % 6];
    settings.salvage = size / 6 % 2 == 0;
    settings.limit = uint64_t{4} << 20;
    const td_file image{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    image_export run(settings, image, "x.td0", "./x.img", 1700000000, true);
    counting_sink counted;
    if (run.load() && run.check())
        run.write([&](uint64_t, const produce_target &produce) {
            td_sink sink{&counting_sink::put, &counted};
            return target_written{produce(sink), false, {}, 0};
        });
    const image_outcome &o = run.outcome();
    FUZZ_CHECK(!o.exported || o.target_size == counted.bytes);
    FUZZ_CHECK(!o.exported || o.target_size <= settings.limit);
    uint64_t listed = 0;
    for (const loss_group &g : o.losses)
        listed += g.events.size();
    FUZZ_CHECK(listed == o.loss_count);
    FUZZ_CHECK(o.exported == (o.result == verdict::exact || o.result == verdict::lossy ||
                              (o.result == verdict::damaged && settings.salvage)));
    const std::string line = image_report_line(o);
    FUZZ_CHECK(!line.empty() && nlohmann::json::accept(line));
    return 0;
}
