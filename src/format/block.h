// Heap blocks for whole images and decoded streams. Each page of a fresh
// block costs a fault when it is first written, which on large images is a
// good part of a run; a large block is therefore placed on the bounds of
// huge pages and the kernel asked to back it with them (where it has none,
// nothing changes). std::free releases either kind.
#ifndef TELEDISK_FORMAT_BLOCK_H
#define TELEDISK_FORMAT_BLOCK_H

#include <cstddef>

namespace td_format {

constexpr size_t huge_page_size = size_t{2} << 20;
// The size from which a block is given huge pages.
constexpr size_t large_block_size = huge_page_size / 4;

// The bytes a block of `size` bytes takes: whole huge pages for a large
// one where the system has them, else `size`.
size_t block_capacity(size_t size) noexcept;

// A block of `size` bytes (at least 1; block_capacity(size) of them
// usable), or null.
void *allocate_block(size_t size) noexcept;

} // namespace td_format

#endif
