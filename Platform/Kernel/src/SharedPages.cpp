/*
 * Keeps kernel memory in anonymous memfd files so that the same pages can be mapped at several
 * addresses. Allocation maps the kernel's view and records the block by its start address; a find
 * turns an address inside it into a retained block and an offset, from which another view can be
 * mapped. Freeing drops the kernel's view and reference, while other holders keep the descriptor
 * open until they release it.
 */
#include "SharedPages.h"

#include <sim/KernelAlloc.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace sim {

struct SharedPages {
    int fd = -1;
    size_t size = 0;             // rounded to pages
    void* kernelView = nullptr;  // null once the kernel freed it
    std::atomic<int> refs{1};    // the kernel view's, and one per holder
};

namespace {

struct Blocks {
    std::mutex m;
    std::map<uintptr_t, SharedPages*> byAddress;  // kernel view start -> block
};
Blocks& blocks() {
    static Blocks* b = new Blocks;
    return *b;
}

std::atomic<size_t> gViews{0};

size_t roundUp(size_t n) {
    // Rounds up to whole pages: 1 becomes 4096, 4096 stays, 4097 becomes 8192.
    return (n + kKernelPageSize - 1) / kKernelPageSize * kKernelPageSize;
}

}  // namespace

void* sharedPagesAllocate(size_t size, size_t alignment) {
    // The mask test is zero only for powers of two and for 0: 48 & 47 leaves 32 and is refused,
    // while 0 passes and gets plain page alignment.
    if (size == 0 || (alignment & (alignment - 1))) return nullptr;
    size_t rounded = roundUp(size);
    int fd = memfd_create("orvex-kernel-memory", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, off_t(rounded)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* p;
    if (alignment <= kKernelPageSize) {
        p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    } else {
        // Reserve room to find an aligned start, then put the pages there.
        size_t span = rounded + alignment;
        void* room = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = MAP_FAILED;
        if (room != MAP_FAILED) {
            // Rounds up to the alignment: room at 0x11000 with alignment 0x10000 gives 0x20000.
            // Fewer than alignment bytes are skipped, so the block still fits in the span.
            uintptr_t start = (uintptr_t(room) + alignment - 1) & ~uintptr_t(alignment - 1);
            p = mmap(reinterpret_cast<void*>(start), rounded, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                     fd, 0);
            if (start > uintptr_t(room)) munmap(room, start - uintptr_t(room));
            uintptr_t end = start + rounded, roomEnd = uintptr_t(room) + span;
            if (roomEnd > end) munmap(reinterpret_cast<void*>(end), roomEnd - end);
        }
    }
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    SharedPages* pages = new SharedPages;
    pages->fd = fd;
    pages->size = rounded;
    pages->kernelView = p;
    std::lock_guard<std::mutex> g(blocks().m);
    blocks().byAddress[uintptr_t(p)] = pages;
    return p;
}

bool sharedPagesFree(void* address) {
    SharedPages* pages = nullptr;
    {
        std::lock_guard<std::mutex> g(blocks().m);
        auto it = blocks().byAddress.find(uintptr_t(address));
        if (it == blocks().byAddress.end()) return false;
        pages = it->second;
        // Erased under the lock before unmapping, so no later find can hand out a block whose
        // kernel view is going away.
        blocks().byAddress.erase(it);
    }
    munmap(pages->kernelView, pages->size);
    pages->kernelView = nullptr;
    sharedPagesRelease(pages);
    return true;
}

SharedPages* sharedPagesFind(const void* address, size_t length, size_t* offset) {
    uintptr_t a = uintptr_t(address);
    std::lock_guard<std::mutex> g(blocks().m);
    // This is the first block starting after the address, so the one before it is the only
    // candidate; begin() means there is none.
    auto it = blocks().byAddress.upper_bound(a);
    if (it == blocks().byAddress.begin()) return nullptr;
    --it;
    SharedPages* pages = it->second;
    if (a + length > it->first + pages->size || a < it->first) return nullptr;
    if (offset) *offset = a - it->first;
    // Counted while the table lock is held, so a concurrent free cannot drop the last reference
    // between lookup and increment.
    pages->refs.fetch_add(1);
    return pages;
}

void sharedPagesRetain(SharedPages* pages) {
    if (pages) pages->refs.fetch_add(1);
}

void sharedPagesRelease(SharedPages* pages) {
    if (!pages || pages->refs.fetch_sub(1) != 1) return;
    // Views still mapped keep their pages; the file itself can go.
    ::close(pages->fd);
    delete pages;
}

bool sharedPagesMap(SharedPages* pages, size_t offset, size_t length, bool readOnly, void* fixedAt,
                    PagesView* view) {
    if (!pages || !view || length == 0 || offset + length > pages->size) return false;
    // mmap wants a page-aligned file offset: offset 5000 and length 4000 give start 4096, delta
    // 904 and, for 4904 bytes, 8192 mapped.
    size_t start = offset / kKernelPageSize * kKernelPageSize;
    size_t delta = offset - start;
    size_t mapped = roundUp(delta + length);
    int prot = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    int flags = MAP_SHARED;
    void* want = nullptr;
    if (fixedAt) {
        uintptr_t at = uintptr_t(fixedAt);
        // The fixed address must sit as far into its page as the offset does: a delta of 904
        // (0x388) allows 0x10388 but not 0x10000.
        if (at % kKernelPageSize != delta % kKernelPageSize) return false;
        want = reinterpret_cast<void*>(at - delta);
        flags |= MAP_FIXED_NOREPLACE;
    }
    void* p = mmap(want, mapped, prot, flags, pages->fd, off_t(start));
    if (p == MAP_FAILED) return false;
    // Kernels that do not know MAP_FIXED_NOREPLACE take the address as a hint, so a mapping placed
    // elsewhere is undone.
    if (want && p != want) {
        munmap(p, mapped);
        return false;
    }
    view->base = p;
    view->mappedLength = mapped;
    view->address = static_cast<char*>(p) + delta;
    gViews.fetch_add(1);
    return true;
}

void sharedPagesUnmap(const PagesView& view) {
    if (!view.base) return;
    munmap(view.base, view.mappedLength);
    gViews.fetch_sub(1);
}

size_t liveMemoryViews() {
    return gViews.load();
}

}  // namespace sim
