// A td_sink that writes to a stream through a fixed buffer of its own, so
// that repeated units cost a memcpy, not a library call each. A large
// output may have its buffers written behind: a thread of the sink's own
// writes each filled buffer while the caller fills the next (see
// docs/performance.md).
#ifndef SECTORTOOLS_FILE_SINK_H
#define SECTORTOOLS_FILE_SINK_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

class behind_writer;

class file_sink {
  public:
    // `buffer` of `capacity` bytes (at least 1) outlives the sink. The
    // stream should be unbuffered: this sink is its buffer.
    file_sink(std::FILE *stream, uint8_t *buffer, size_t capacity);
    // Waits for a write under way (settle()) and ends the sink's thread.
    ~file_sink();
    file_sink(const file_sink &) = delete;
    file_sink &operator=(const file_sink &) = delete;

    // Appends `count` copies of `len` bytes; false when a write fell short
    // (errno tells why). Written behind, a write that fell short is told by
    // the next put that writes, or by flush() or settle().
    bool put(const uint8_t *unit, size_t len, size_t count);

    // Writes out what the buffer holds and waits until everything handed
    // to the sink has reached the stream; false when a write fell short.
    bool flush();

    // Once `after` bytes have been written, each filled buffer is written
    // by a thread of the sink's own while the caller fills a second buffer
    // of the same capacity. The bytes reach the stream in the same writes
    // and the same order; after a write that fell short nothing more is
    // written. Where no thread or second buffer can be had, the sink stays
    // as it is. Call before the first put.
    void write_behind(uint64_t after);

    // Waits until no write is under way, writing nothing more: the stream
    // then holds what the sink wrote so far, and may be closed. False
    // (errno set) when a write fell short.
    bool settle();

    // settle() of the file_sink behind `sink`; true for a sink that is no
    // file_sink.
    static bool settle(const td_sink &sink);

    td_sink as_sink() { return td_sink{&file_sink::put_thunk, this}; }

  private:
    static int put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count);
    bool put_across_flushes(const uint8_t *unit, size_t len, size_t count);
    bool spill();
    bool write_through(const uint8_t *bytes, size_t len);

    std::FILE *stream_;
    uint8_t *buffer_; // the caller's, or the second buffer when written behind
    size_t capacity_;
    size_t used_ = 0;
    uint64_t written_ = 0;                  // bytes written so far
    uint64_t behind_after_ = UINT64_MAX;    // write_behind()
    std::unique_ptr<uint8_t[]> spare_;      // the second buffer, once written behind
    std::unique_ptr<behind_writer> behind_; // once written behind
};

// Whether this process may run on two processors or more, so that a
// thread writing behind does not take the decoder's.
bool several_processors();

#endif
