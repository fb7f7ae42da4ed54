// The bounded output of the stream decoders: at most `cap` bytes, stored
// only when there is a buffer, so that one decoder run can measure and the
// next one fill a block of exactly the measured size.
#ifndef TELEDISK_DECODE_OUTPUT_H
#define TELEDISK_DECODE_OUTPUT_H

#include <cstdint>

class decode_output {
  public:
    decode_output(uint8_t *data, uint32_t cap) noexcept : data_(data), cap_(cap) {}

    // Appends `byte`; false, storing nothing, when the output is full.
    bool put(uint8_t byte) noexcept {
        if (len_ == cap_)
            return false;
        if (data_ != nullptr)
            data_[len_] = byte;
        ++len_;
        return true;
    }

    // Room left before the output is full.
    uint32_t room() const noexcept { return cap_ - len_; }

    // Stores `byte` at `index` bytes behind the current end (index < room()).
    void store_ahead(uint32_t index, uint8_t byte) noexcept {
        if (data_ != nullptr)
            data_[len_ + index] = byte;
    }

    // Counts `count` (at most room()) bytes stored with store_ahead as output.
    void advance(uint32_t count) noexcept { len_ += count; }

    uint32_t len() const noexcept { return len_; }

  private:
    uint8_t *data_;
    uint32_t cap_;
    uint32_t len_ = 0;
};

#endif
