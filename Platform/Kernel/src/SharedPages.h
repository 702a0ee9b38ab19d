// Page-aligned kernel memory backed by an anonymous shared file, so that
// more views of the same pages can be mapped at other addresses.
#pragma once

#include <cstddef>

namespace sim {

constexpr size_t kKernelPageSize = 4096;

struct SharedPages;

// A new zeroed block of `size` bytes (the kernel's view) aligned to at least
// a page and to `alignment`, or null.
void* sharedPagesAllocate(size_t size, size_t alignment);
// Unmaps the kernel's view of a block made by sharedPagesAllocate; false when
// `address` is no such block. Other views stay valid.
bool sharedPagesFree(void* address);
// The block holding [address, address + length), retained, and the offset
// of `address` in it; null when the range is not in one block.
SharedPages* sharedPagesFind(const void* address, size_t length, size_t* offset);
void sharedPagesRetain(SharedPages* pages);
void sharedPagesRelease(SharedPages* pages);

struct PagesView {
    void* address = nullptr;  // the first byte asked for
    void* base = nullptr;     // the mapping, page-aligned
    size_t mappedLength = 0;
};
// A new view of [offset, offset + length) of the block, at `fixedAt` when
// given (the page offset of `offset` is kept), else anywhere.
bool sharedPagesMap(SharedPages* pages, size_t offset, size_t length, bool readOnly, void* fixedAt,
                    PagesView* view);
void sharedPagesUnmap(const PagesView& view);

}  // namespace sim
