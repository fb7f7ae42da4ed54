/*
 * Sends requests of 512 KiB and more to whole huge pages where the platform offers them, and
 * smaller ones to plain malloc.
 */
#include "block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace td_format {

namespace {

#if defined(MADV_HUGEPAGE)
constexpr bool huge_pages = true;
// Advice: a refusal changes nothing.
void advise_huge_pages(void *block, size_t size) noexcept {
    madvise(block, size, MADV_HUGEPAGE);
}
#else
constexpr bool huge_pages = false;
void advise_huge_pages(void *, size_t) noexcept {}
#endif

bool takes_huge_pages(size_t size) noexcept {
    // The upper bound keeps the rounding in block_capacity from wrapping.
    return huge_pages && size >= large_block_size && size <= SIZE_MAX - huge_page_size;
}

} // namespace

size_t block_capacity(size_t size) noexcept {
    // Rounds up to a multiple of 2 MiB: 600000 bytes become 2097152.
    return takes_huge_pages(size) ? (size + huge_page_size - 1) / huge_page_size * huge_page_size : size;
}

void *allocate_block(size_t size) noexcept {
    if (takes_huge_pages(size)) {
        size_t whole = block_capacity(size);
        if (void *block = std::aligned_alloc(huge_page_size, whole); block != nullptr) {
            advise_huge_pages(block, whole);
            return block;
        }
    }
    // malloc(0) may return null, which a caller would take for lack of memory.
    return std::malloc(size != 0 ? size : 1);
}

} // namespace td_format
