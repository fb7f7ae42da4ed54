#include "block.h"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace td_format {

namespace {

#if defined(__linux__) && defined(MADV_HUGEPAGE)
constexpr bool huge_pages = true;
#else
constexpr bool huge_pages = false;
#endif

bool takes_huge_pages(size_t size) noexcept {
    return huge_pages && size >= large_block_size && size <= SIZE_MAX - huge_page_size;
}

} // namespace

size_t block_capacity(size_t size) noexcept {
    return takes_huge_pages(size) ? (size + huge_page_size - 1) / huge_page_size * huge_page_size : size;
}

void *allocate_block(size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (takes_huge_pages(size)) {
        size_t whole = block_capacity(size);
        void *block = std::aligned_alloc(huge_page_size, whole);
        if (block != nullptr) {
            madvise(block, whole, MADV_HUGEPAGE); // advice: a refusal changes nothing
            return block;
        }
    }
#endif
    return std::malloc(size != 0 ? size : 1);
}

} // namespace td_format
