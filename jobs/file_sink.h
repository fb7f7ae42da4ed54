// A td_sink that writes to a stream through a fixed buffer of its own, so
// that repeated units cost a memcpy, not a library call each.
#ifndef SECTORTOOLS_FILE_SINK_H
#define SECTORTOOLS_FILE_SINK_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

class file_sink {
  public:
    // `buffer` of `capacity` bytes (at least 1) outlives the sink. The
    // stream should be unbuffered: this sink is its buffer.
    file_sink(std::FILE *stream, uint8_t *buffer, size_t capacity)
        : stream_(stream), buffer_(buffer), capacity_(capacity) {}

    // Appends `count` copies of `len` bytes; false when a write fell short.
    bool put(const uint8_t *unit, size_t len, size_t count);

    // Writes out what the buffer holds; false when the write fell short.
    bool flush();

    td_sink as_sink() { return td_sink{&file_sink::put_thunk, this}; }

  private:
    static int put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count);
    bool put_across_flushes(const uint8_t *unit, size_t len, size_t count);
    bool write_through(const uint8_t *bytes, size_t len);

    std::FILE *stream_;
    uint8_t *buffer_;
    size_t capacity_;
    size_t used_ = 0;
};

#endif
