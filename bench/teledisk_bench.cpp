// The hot paths in process: each expansion into sectorcat's sink, and the
// walk of each program over a large synthetic image held in memory. Output
// goes to /dev/null, so the figures leave out the file system.
//
// expand_* and td_convert_image count the bytes written (the raw image);
// lint_image and list_image count the bytes of the image walked.
#include "image_builder.hpp"
#include "jobs/file_sink.h"
#include "jobs/lint.h"
#include "jobs/list.h"
#include "synthetic_images.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using td_bench::image_kind;

// Each walk benchmark converts this much output per iteration.
constexpr uint64_t image_output_size = uint64_t{64} << 20;
// As in sectorcat.
constexpr size_t output_buffer_size = size_t{1} << 20;

// /dev/null behind a sink set up the way sectorcat sets up its target.
class null_target {
  public:
    // Stdio's own buffering is turned off before anything is written, as setvbuf requires, so the
    // only buffer in play is the 1 MiB one handed to the sink. A failed open leaves the stream
    // null, which ok() reports.
    null_target() : stream_(std::fopen("/dev/null", "wb")), buffer_(output_buffer_size) {
        if (stream_ != nullptr)
            std::setvbuf(stream_, nullptr, _IONBF, 0);
    }
    ~null_target() {
        if (stream_ != nullptr)
            std::fclose(stream_);
    }
    // A copy would hold the same stream, and both destructors would close it.
    null_target(const null_target &) = delete;
    null_target &operator=(const null_target &) = delete;

    bool ok() const { return stream_ != nullptr; }
    // The sink borrows the stream and the buffer, so the target must outlive it. Successive sinks
    // share that one buffer: finish with one before using the next.
    file_sink make_sink() { return file_sink(stream_, buffer_.data(), buffer_.size()); }

  private:
    std::FILE *stream_;
    std::vector<uint8_t> buffer_;
};

// The image is built on the first request for a kind and kept until the program ends, because the
// library may call a benchmark function several times while it settles on an iteration count.
// References stay valid when other kinds are added, since map nodes do not move.
const td_test::bytes &image_of(image_kind kind) {
    static std::map<image_kind, td_test::bytes> images;
    td_test::bytes &image = images[kind];
    // Indexing has just created an empty entry if there was none, so empty means not built yet.
    if (image.empty())
        td_bench::write_image(kind, image_output_size,
                              [&](const uint8_t *b, size_t len) { image.insert(image.end(), b, b + len); });
    return image;
}

// A view without a copy: `image` must outlive the result and keep its size. The size is narrowed
// to 32 bits, which the 64 MiB images fit.
td_file as_file(const td_test::bytes &image) {
    return td_file{const_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size())};
}

// Expands the payload of sector 0 over and over into a single sink, so the cost of writing out is
// spread thin: the 1 MiB buffer has room for 2048 sectors of 512 bytes.
void expand_sector(benchmark::State &state, image_kind kind) {
    null_target target;
    if (!target.ok()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    file_sink sink = target.make_sink();
    td_sink to_sink = sink.as_sink();
    uint8_t enc = 0;
    td_test::bytes payload;
    td_bench::sector_payload(kind, 0, enc, payload);
    const td_sector_hdr hdr{0, 0, 1, td_bench::size_code, 0, 0};
    auto len = static_cast<uint32_t>(payload.size());
    for (auto _ : state) {
        // Anything but encoding 1 is taken for run-length, so `kind` must not be raw, nor mix,
        // whose sector 0 is raw.
        td_status status = enc == 1 ? td_expand_pattern(payload.data(), len, &hdr, &to_sink)
                                    : td_expand_rle(payload.data(), len, &to_sink);
        if (status != TD_OK) {
            state.SkipWithError("expansion failed");
            return;
        }
    }
    sink.flush();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * td_bench::sector_size);
}

// Each iteration has its own sink and flushes it inside the timed loop, so the last partly filled
// buffer counts too. Building the image happens before the loop and is not timed.
void convert(benchmark::State &state, image_kind kind) {
    td_file image = as_file(image_of(kind));
    null_target target;
    if (!target.ok()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        file_sink sink = target.make_sink();
        td_sink out = sink.as_sink();
        if (td_convert_image(&image, &out, nullptr, nullptr) != TD_OK || !sink.flush()) {
            state.SkipWithError("conversion failed");
            return;
        }
    }
    // Counted by output, so a kind stored in few bytes and the raw one have comparable rates.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image_output_size));
}

// The walk is a template argument, so each one gets its own function to register.
template <td_status (*walk)(const td_file &, std::FILE *)>
void walk_printing(benchmark::State &state, image_kind kind) {
    td_file image = as_file(image_of(kind));
    std::FILE *out = std::fopen("/dev/null", "w");
    if (out == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        if (walk(image, out) != TD_OK) {
            state.SkipWithError("walk failed");
            // Leaves the loop rather than the function, so that the stream is still closed.
            break;
        }
    }
    std::fclose(out);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(image.size));
}

// sectorlint's walk as the program runs it (lint_image's defaults).
td_status lint_walk(const td_file &image, std::FILE *out) {
    // Default arguments are not part of a function pointer's type, so lint_image needs this
    // two-parameter wrapper to serve as `walk`.
    return lint_image(image, out);
}

// A 2.88 MB disk: 80 cylinders, two heads, 36 raw sectors of 512 bytes.
const td_test::bytes &disk_2880k() {
    static td_test::bytes image;
    if (image.empty()) {
        td_test::image_builder b;
        for (uint8_t c = 0; c < 80; ++c)
            for (uint8_t h = 0; h < 2; ++h) {
                // The sector count given here must match the number of sectors added below.
                b.track(36, c, h);
                for (uint8_t n = 1; n <= 36; ++n)
                    b.raw_sector(c, h, n, 2, static_cast<uint8_t>(c ^ n));
            }
        image = b.end().build();
    }
    return image;
}

// The picture of the loaded disk (as sectormap draws it), or the load and
// the picture, into /dev/null.
void draw_map(benchmark::State &state, bool with_load) {
    // The disk is loaded once before the loop, and without `with_load` every iteration draws that
    // same disk.
    td_file image = as_file(disk_2880k());
    null_target target;
    td_disk disk{};
    if (!target.ok() || td_disk_load(&image, &disk) != TD_OK) {
        state.SkipWithError("cannot load the disk or open /dev/null");
        return;
    }
    for (auto _ : state) {
        if (with_load) {
            // Frees the disk of the previous round before loading over it, so one disk is held at
            // a time and the single free after the loop releases the last.
            td_disk_free(&disk);
            if (td_disk_load(&image, &disk) != TD_OK) {
                state.SkipWithError("load failed");
                break;
            }
        }
        file_sink sink = target.make_sink();
        td_sink to_sink = sink.as_sink();
        td_map_options options{0, "disk_2880k.td0"};
        if (td_disk_svg(&disk, &options, &to_sink) != TD_OK || !sink.flush()) {
            state.SkipWithError("drawing failed");
            break;
        }
    }
    td_disk_free(&disk);
}

} // namespace

int main(int argc, char **argv) {
    for (image_kind kind : {image_kind::pattern_one, image_kind::pattern_many, image_kind::pattern_tiny,
                            image_kind::rle_short, image_kind::rle_tiny}) {
        // Uses the enumerator as an index, which works because image_kinds lists the kinds in the
        // order of the enum: pattern_one is 1 and finds the second entry. Reordering either one
        // alone would mislabel the figures.
        std::string name = td_bench::image_kinds[static_cast<size_t>(kind)].name;
        benchmark::RegisterBenchmark(("expand_sector/" + name).c_str(), expand_sector, kind);
    }
    for (const auto &[kind, name] : td_bench::image_kinds)
        benchmark::RegisterBenchmark((std::string("convert_image/") + name).c_str(), convert, kind)
            ->Unit(benchmark::kMillisecond);
    for (const auto &[kind, name] : td_bench::image_kinds) {
        benchmark::RegisterBenchmark((std::string("lint_image/") + name).c_str(), walk_printing<lint_walk>,
                                     kind)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("list_image/") + name).c_str(), walk_printing<list_image>,
                                     kind)
            ->Unit(benchmark::kMillisecond);
    }
    // The two differ only in the free and load of each iteration, so their difference is the cost
    // of those.
    benchmark::RegisterBenchmark("disk_svg/2880k", draw_map, false)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("disk_load_and_svg/2880k", draw_map, true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows; whatever remains is reported as an error before
    // anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
