// The bounded output of the stream decoders: at most `cap` bytes, into a
// caller's block, into nothing (to measure), or into a heap block of its
// own that grows only as output is made.
#ifndef TELEDISK_DECODE_OUTPUT_H
#define TELEDISK_DECODE_OUTPUT_H

#include "format/block.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

class decode_output {
  public:
    // Into `data`, which has room for `cap` bytes, or only counting when
    // `data` is null.
    decode_output(uint8_t *data, uint32_t cap) noexcept : data_(data), cap_(cap), size_(cap) {}

    // Into a heap block of its own, grown as needed up to `cap` bytes;
    // release() hands it over.
    explicit decode_output(uint32_t cap) noexcept : cap_(cap), owned_(true) {}

    ~decode_output() {
        if (owned_)
            std::free(data_);
    }
    decode_output(const decode_output &) = delete;
    decode_output &operator=(const decode_output &) = delete;

    // Appends `byte`; false, storing nothing, when the output is full or
    // its block cannot grow.
    bool put(uint8_t byte) noexcept {
        if (len_ == size_ && !grow(1))
            return false;
        if (data_ != nullptr)
            data_[len_] = byte;
        ++len_;
        return true;
    }

    // Makes room for up to `count` more bytes and returns how many fit
    // (fewer when the output would pass `cap`, 0 when the block cannot grow).
    uint32_t reserve(uint32_t count) noexcept {
        uint32_t fits = count <= cap_ - len_ ? count : cap_ - len_;
        if (fits < count)
            full_ = true;
        if (fits > size_ - len_ && !grow(fits))
            return 0;
        return fits;
    }

    // Stores `byte` at `index` bytes behind the current end (index below
    // what reserve() granted).
    void store_ahead(uint32_t index, uint8_t byte) noexcept {
        if (data_ != nullptr)
            data_[len_ + index] = byte;
    }

    // The bytes behind the current end, where what reserve() granted may be
    // stored directly; null when only counting. Valid until the next
    // reserve() or put(), which may move the block.
    uint8_t *ahead() noexcept { return data_ != nullptr ? data_ + len_ : nullptr; }

    // How many bytes behind the output are the decoder's to scribble on
    // (and are then overwritten or cut off): the room of a block of its
    // own; none of a caller's block, whose bytes past the output stay as
    // they were.
    uint32_t spare() const noexcept { return owned_ ? size_ - len_ : 0; }

    // Counts `count` (at most what reserve() granted) bytes stored with
    // store_ahead or through ahead() as output.
    void advance(uint32_t count) noexcept { len_ += count; }

    uint32_t len() const noexcept { return len_; }
    const uint8_t *data() const noexcept { return data_; }

    // Whether more than `cap` bytes were asked for.
    bool full() const noexcept { return full_; }
    // Whether the block could not grow.
    bool out_of_memory() const noexcept { return out_of_memory_; }

    // The heap block, cut to the `len` bytes it keeps (at least 1), now the
    // caller's to free; null when there is none.
    uint8_t *release(uint32_t len) noexcept {
        uint8_t *data = data_;
        if (data != nullptr && len < size_) {
            void *smaller = std::realloc(data, len != 0 ? len : 1);
            if (smaller != nullptr)
                data = static_cast<uint8_t *>(smaller);
        }
        data_ = nullptr;
        size_ = len_ = 0;
        return data;
    }

  private:
    // Makes the block hold `more` bytes behind the output; false when the
    // output would pass `cap` or the block cannot grow.
    bool grow(uint32_t more) noexcept {
        if (more > cap_ - len_) {
            full_ = true;
            return false;
        }
        if (!owned_)
            return false;
        constexpr uint32_t first_size = uint32_t{1} << 16;
        uint32_t need = len_ + more;
        uint64_t size = size_ < first_size ? first_size : uint64_t{size_} * 2;
        if (size < need)
            size = need;
        if (size > cap_)
            size = cap_;
        // A large block takes whole huge pages, within the cap.
        uint64_t whole = td_format::block_capacity(static_cast<size_t>(size));
        if (whole <= cap_)
            size = whole;
        void *bigger = grown_block(static_cast<size_t>(size));
        if (bigger == nullptr) {
            out_of_memory_ = true;
            return false;
        }
        data_ = static_cast<uint8_t *>(bigger);
        size_ = static_cast<uint32_t>(size);
        return true;
    }

    // The block moved to one of `size` bytes, the output kept. The first
    // large one comes from allocate_block, after a copy of at most a
    // quarter of a huge page; a large block grows by realloc, which can
    // move its pages instead of holding the block twice.
    void *grown_block(size_t size) noexcept {
        if (size < td_format::large_block_size || size_ >= td_format::large_block_size)
            return std::realloc(data_, size);
        void *bigger = td_format::allocate_block(size);
        if (bigger != nullptr && data_ != nullptr) {
            std::memcpy(bigger, data_, len_);
            std::free(data_);
        }
        return bigger;
    }

    uint8_t *data_ = nullptr;
    uint32_t cap_;
    uint32_t size_ = 0; // bytes the block holds (`cap_` for a caller's block)
    uint32_t len_ = 0;
    bool owned_ = false;
    bool full_ = false;
    bool out_of_memory_ = false;
};

#endif
