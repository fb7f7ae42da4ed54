#include "file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#ifndef __EMSCRIPTEN__
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#endif

namespace {

// Stores `total` bytes (a whole number of 2- or 4-byte units) of the
// 8-byte `word`, which holds the unit repeated.
void fill_words(uint8_t *dst, uint64_t word, size_t total) {
    size_t i = 0;
    for (; total - i >= sizeof word; i += sizeof word)
        std::memcpy(dst + i, &word, sizeof word);
    if (total - i >= 4) {
        std::memcpy(dst + i, &word, 4);
        i += 4;
    }
    if (total - i >= 2)
        std::memcpy(dst + i, &word, 2);
}

// Lays `total` bytes, a whole number of copies of the `len`-byte `unit`,
// at `dst`. Units of 2 and 4 bytes, the usual patterns, go a word at a
// time; others are copied once and then doubled.
void fill_repeated(uint8_t *dst, const uint8_t *unit, size_t len, size_t total) {
    if (len == 2 && total > len) {
        uint16_t half;
        std::memcpy(&half, unit, sizeof half);
        fill_words(dst, half * uint64_t{0x0001000100010001}, total);
        return;
    }
    if (len == 4 && total > len) {
        uint32_t quarter;
        std::memcpy(&quarter, unit, sizeof quarter);
        fill_words(dst, quarter * uint64_t{0x0000000100000001}, total);
        return;
    }
    std::memcpy(dst, unit, len);
    for (size_t filled = len; filled < total;) {
        size_t chunk = std::min(filled, total - filled);
        std::memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

} // namespace

#ifndef __EMSCRIPTEN__

// The thread that writes a file_sink's filled buffers behind it. It holds
// one buffer at a time: the next is taken only once the last is written,
// so the writes keep their order, and none is taken after one fell short.
class behind_writer {
  public:
    behind_writer(std::FILE *stream, uint8_t *spare) : stream_(stream), spare_(spare) {}
    ~behind_writer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }
    behind_writer(const behind_writer &) = delete;
    behind_writer &operator=(const behind_writer &) = delete;

    // Starts the thread, with every signal blocked in it, so that the
    // signal handlers of the target writer run where they always did.
    bool start() {
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        if (pthread_sigmask(SIG_BLOCK, &all, &old) != 0)
            return false;
        bool started = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return started;
    }

    // Takes the filled `len` bytes at `bytes` for writing and returns the
    // buffer to fill next (one already written); null (errno set) when a
    // write fell short: `bytes` is then not written.
    uint8_t *hand(uint8_t *bytes, size_t len) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failed_) {
            errno = error_;
            return nullptr;
        }
        uint8_t *next = spare_;
        spare_ = bytes;
        job_ = bytes;
        job_len_ = len;
        busy_ = true;
        lock.unlock();
        changed_.notify_all();
        return next;
    }

    // Waits for the write under way; false (errno set) when a write fell
    // short.
    bool settle() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        if (failed_)
            errno = error_;
        return !failed_;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return busy_ || stop_; });
            if (!busy_)
                return;
            const uint8_t *bytes = job_;
            size_t len = job_len_;
            lock.unlock();
            errno = 0;
            bool whole = std::fwrite(bytes, 1, len, stream_) == len;
            int error = errno;
            lock.lock();
            if (!whole) {
                failed_ = true;
                error_ = error != 0 ? error : EIO;
            }
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::FILE *stream_;
    uint8_t *spare_; // the buffer not being filled (written, when !busy_)
    std::mutex mutex_;
    std::condition_variable changed_;
    const uint8_t *job_ = nullptr;
    size_t job_len_ = 0;
    bool busy_ = false; // job_ is being written
    bool stop_ = false;
    bool failed_ = false;
    int error_ = 0;
    std::thread thread_;
};

bool several_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    return CPU_COUNT(&set) >= 2;
}

#else

// The page has no threads: its sinks write as they fill.
class behind_writer {
  public:
    bool settle() { return true; }
    uint8_t *hand(uint8_t *, size_t) { return nullptr; }
};

bool several_processors() {
    return false;
}

#endif

file_sink::file_sink(std::FILE *stream, uint8_t *buffer, size_t capacity)
    : stream_(stream), buffer_(buffer), capacity_(capacity) {}

// The thread ends (behind_) before its second buffer goes (spare_).
file_sink::~file_sink() = default;

void file_sink::write_behind(uint64_t after) {
    behind_after_ = after;
}

bool file_sink::settle() {
    return behind_ == nullptr || behind_->settle();
}

bool file_sink::settle(const td_sink &sink) {
    return sink.put != &file_sink::put_thunk || static_cast<file_sink *>(sink.ctx)->settle();
}

int file_sink::put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    return static_cast<file_sink *>(ctx)->put(unit, len, count) ? 1 : 0;
}

bool file_sink::write_through(const uint8_t *bytes, size_t len) {
    return std::fwrite(bytes, 1, len, stream_) == len;
}

// Writes out the filled buffer, or hands it to the thread behind, which
// it starts once enough has been written.
bool file_sink::spill() {
    size_t len = used_;
    used_ = 0;
    if (len == 0)
        return true;
#ifndef __EMSCRIPTEN__
    if (behind_ == nullptr && written_ >= behind_after_) {
        behind_after_ = UINT64_MAX; // tried once
        spare_.reset(new (std::nothrow) uint8_t[capacity_]);
        if (spare_ != nullptr) {
            behind_ = std::make_unique<behind_writer>(stream_, spare_.get());
            if (!behind_->start())
                behind_.reset();
        }
    }
#endif
    written_ += len;
    if (behind_ == nullptr)
        return write_through(buffer_, len);
    uint8_t *next = behind_->hand(buffer_, len);
    if (next == nullptr)
        return false;
    buffer_ = next;
    return true;
}

bool file_sink::flush() {
    return spill() && settle();
}

bool file_sink::put(const uint8_t *unit, size_t len, size_t count) {
    // Most puts fit in what is left of the buffer; they need no write.
    size_t total = len * count;
    if (total <= capacity_ - used_ && len < capacity_) {
        fill_repeated(buffer_ + used_, unit, len, total);
        used_ += total;
        return true;
    }
    return put_across_flushes(unit, len, count);
}

bool file_sink::put_across_flushes(const uint8_t *unit, size_t len, size_t count) {
    if (count == 1) {
        // A raw payload larger than the buffer goes out in one write.
        if (len >= capacity_)
            return flush() && write_through(unit, len);
        if (capacity_ - used_ < len && !spill())
            return false;
        std::memcpy(buffer_ + used_, unit, len);
        used_ += len;
        return true;
    }

    // Lay the periodic byte sequence unit[i % len] into the buffer, one
    // buffer-full at a time: copy the rest of the current period, one whole
    // period, then double what is there.
    size_t remaining = len * count;
    size_t phase = 0;
    while (remaining > 0) {
        if (used_ == capacity_ && !spill())
            return false;
        uint8_t *dst = buffer_ + used_;
        size_t n = std::min(capacity_ - used_, remaining);
        size_t head = std::min(n, len - phase);
        std::memcpy(dst, unit + phase, head);
        size_t filled = head;
        if (filled < n) {
            size_t period = std::min(n - filled, len);
            std::memcpy(dst + filled, unit, period);
            filled += period;
            while (filled < n) {
                size_t chunk = std::min(filled - head, n - filled);
                std::memcpy(dst + filled, dst + head, chunk);
                filled += chunk;
            }
        }
        phase = (phase + n) % len;
        used_ += n;
        remaining -= n;
    }
    return true;
}
