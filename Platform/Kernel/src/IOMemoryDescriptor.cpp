/*
 * Describes ranges of memory, maps them into tasks and allocates buffers that can be shared. A
 * descriptor records address, length, direction and task, and looks up the shared pages behind the
 * range. Mapping opens a new view of those pages, or reuses the address when the memory is plain
 * and the task is the same. A map retains its descriptor, so the descriptor outlives it, and a
 * buffer descriptor gives up its hold on the pages before freeing the memory.
 */
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>

#include <algorithm>
#include <cstring>

#include "SharedPages.h"
#include <sim/Task.h>

OSDefineMetaClassAndStructors(IOMemoryDescriptor, OSObject)
    OSDefineMetaClassAndStructors(IOMemoryMap, OSObject)
        OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IOMemoryDescriptor)

            task_t kernel_task = sim::kernelTask();

// Created by initWithAddress. While it is absent, the accessors return zero, null or an error
// instead of touching memory.
struct IOMemoryDescriptorState {
    void* address = nullptr;
    IOByteCount length = 0;
    IODirection direction = kIODirectionNone;
    task_t task = nullptr;
    sim::SharedPages* pages = nullptr;  // when the memory is shareable
    // Distance from the start of the page block to the described address. If it is 0x1000, a
    // mapping at offset 0x200 starts 0x1200 into the block.
    size_t pagesOffset = 0;
};

struct IOMemoryMapState {
    // Retained once the mapping has succeeded and released in IOMemoryMap::free.
    IOMemoryDescriptor* memory = nullptr;
    task_t task = nullptr;
    IOOptionBits options = 0;
    void* address = nullptr;
    IOByteCount length = 0;
    sim::PagesView view;  // empty when the map reuses the descriptor's address
    // Set as the last step of mapping and cleared by unmap; address and length read as zero while
    // it is false.
    bool mapped = false;
};

// --- IOMemoryDescriptor

bool IOMemoryDescriptor::initWithAddress(void* address, IOByteCount length, IODirection direction,
                                         task_t task) {
    // Arguments are checked before any state exists, so after a failed first init free has no
    // pages or task to give back.
    if (!address || length == 0 || !super::init()) return false;
    if (!m_md) m_md = new IOMemoryDescriptorState;
    m_md->address = address;
    m_md->length = length;
    // withAddressRange passes its whole option word as the direction, so the other bits are masked
    // off here.
    m_md->direction = direction & kIOMemoryDirectionMask;
    m_md->task = task ? task : kernel_task;
    sim::retainTask(m_md->task);
    // Shareable when the whole range lies in one page-aligned kernel block.
    size_t offset = 0;
    // The hold on these pages lasts until free hands it back through sharedPagesRelease.
    if (sim::SharedPages* pages = sim::sharedPagesFind(address, length, &offset)) {
        m_md->pages = pages;
        m_md->pagesOffset = offset;
    }
    return true;
}

IOMemoryDescriptor* IOMemoryDescriptor::withAddress(void* address, IOByteCount withLength,
                                                    IODirection withDirection) {
    IOMemoryDescriptor* md = new IOMemoryDescriptor;
    if (!md) return nullptr;
    if (!md->initWithAddress(address, withLength, withDirection, kernel_task)) {
        md->release();
        return nullptr;
    }
    return md;
}

IOMemoryDescriptor* IOMemoryDescriptor::withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                         IOOptionBits options, task_t task) {
    IOMemoryDescriptor* md = new IOMemoryDescriptor;
    if (!md) return nullptr;
    if (!md->initWithAddress(reinterpret_cast<void*>(uintptr_t(address)), length, options, task)) {
        md->release();
        return nullptr;
    }
    return md;
}

// Undoes what initWithAddress acquired. super::free comes last because the object may not be used
// after it.
void IOMemoryDescriptor::free() {
    if (m_md) {
        sim::sharedPagesRelease(m_md->pages);
        sim::releaseTask(m_md->task);
        delete m_md;
        m_md = nullptr;
    }
    super::free();
}

// Changes only the length, not the address or pages. The buffer subclass bounds the value by its
// capacity before calling.
void IOMemoryDescriptor::setDescribedLength(IOByteCount length) {
    if (m_md) m_md->length = length;
}

void* IOMemoryDescriptor::describedAddress() const {
    return m_md ? m_md->address : nullptr;
}

IOByteCount IOMemoryDescriptor::getLength() const {
    return m_md ? m_md->length : 0;
}
IODirection IOMemoryDescriptor::getDirection() const {
    return m_md ? m_md->direction : kIODirectionNone;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount withLength) {
    // Rejecting offsets at or past the end first keeps the subtraction below from wrapping. With
    // length 100 and offset 90, a request for 20 bytes copies 10 and returns 10.
    if (!m_md || !bytes || offset >= m_md->length) return 0;
    IOByteCount n = std::min(withLength, m_md->length - offset);
    std::memcpy(bytes, static_cast<char*>(m_md->address) + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount withLength) {
    if (!m_md || !bytes || offset >= m_md->length) return 0;
    IOByteCount n = std::min(withLength, m_md->length - offset);
    std::memcpy(static_cast<char*>(m_md->address) + offset, bytes, n);
    return n;
}

// Does no work on the memory; the result only tells whether the descriptor was initialized.
IOReturn IOMemoryDescriptor::prepare(IODirection) {
    return m_md ? kIOReturnSuccess : kIOReturnNotReady;
}
IOReturn IOMemoryDescriptor::complete(IODirection) {
    return m_md ? kIOReturnSuccess : kIOReturnNotReady;
}

// The range counts as one contiguous segment whose physical address is its ordinary address. With
// length 4096 and offset 1000, the segment reported is 3096 bytes long.
IOPhysicalAddress IOMemoryDescriptor::getPhysicalSegment(IOByteCount offset, IOByteCount* length,
                                                         IOOptionBits) {
    if (!m_md || offset >= m_md->length) {
        if (length) *length = 0;
        return 0;
    }
    if (length) *length = m_md->length - offset;
    return IOPhysicalAddress(uintptr_t(m_md->address) + offset);
}

IOPhysicalAddress IOMemoryDescriptor::getPhysicalAddress() {
    return getPhysicalSegment(0, nullptr);
}

// Returns a map the caller must release, or null on failure. The map keeps its own references to
// this descriptor and the task.
IOMemoryMap* IOMemoryDescriptor::createMappingInTask(task_t intoTask, mach_vm_address_t atAddress,
                                                     IOOptionBits options, mach_vm_size_t offset,
                                                     mach_vm_size_t length) {
    if (!m_md || !intoTask || offset >= m_md->length) return nullptr;
    // Zero means the rest of the range. With 8192 bytes described and offset 4096, zero becomes
    // 4096 and 5000 is refused. Comparing with the remainder avoids an overflow in offset plus
    // length.
    if (length == 0) length = m_md->length - offset;
    if (length > m_md->length - offset) return nullptr;
    IOMemoryMap* map = new IOMemoryMap;
    if (!map) return nullptr;
    if (!map->init()) {
        map->release();
        return nullptr;
    }
    IOMemoryMapState* st = new IOMemoryMapState;
    // Attached early so that releasing the map on a failure path also deletes the state. mapped is
    // still false then, so unmap returns at once.
    map->m_map = st;
    bool readOnly = (options & kIOMapReadOnly) != 0;
    // kIOMapAnywhere overrides a given address, and address zero also leaves the placement open.
    void* fixedAt =
        (options & kIOMapAnywhere) || atAddress == 0 ? nullptr : reinterpret_cast<void*>(atAddress);
    if (m_md->pages) {
        if (!sim::sharedPagesMap(m_md->pages, m_md->pagesOffset + offset, length, readOnly, fixedAt,
                                 &st->view)) {
            map->release();
            return nullptr;
        }
        st->address = st->view.address;
    } else if (intoTask == m_md->task && !fixedAt) {
        // Memory that is not shareable is only seen where it lives.
        st->address = static_cast<char*>(m_md->address) + offset;
    } else {
        IOLog("IOMemoryDescriptor: memory at %p cannot be mapped into another task\n", m_md->address);
        map->release();
        return nullptr;
    }
    // Taken only after the mapping has succeeded; until then memory is null and a failed map has
    // no descriptor to release.
    retain();
    st->memory = this;
    sim::retainTask(intoTask);
    st->task = intoTask;
    st->options = options;
    st->length = length;
    st->mapped = true;
    return map;
}

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits options) {
    return createMappingInTask(kernel_task, 0, options | kIOMapAnywhere);
}

// --- IOMemoryMap

IOVirtualAddress IOMemoryMap::getVirtualAddress() {
    return m_map && m_map->mapped ? IOVirtualAddress(uintptr_t(m_map->address)) : 0;
}
mach_vm_address_t IOMemoryMap::getAddress() {
    return getVirtualAddress();
}
mach_vm_size_t IOMemoryMap::getSize() {
    return getLength();
}
IOByteCount IOMemoryMap::getLength() {
    return m_map && m_map->mapped ? m_map->length : 0;
}
task_t IOMemoryMap::getAddressTask() {
    return m_map ? m_map->task : nullptr;
}
IOMemoryDescriptor* IOMemoryMap::getMemoryDescriptor() {
    return m_map ? m_map->memory : nullptr;
}
IOOptionBits IOMemoryMap::getMapOptions() {
    return m_map ? m_map->options : 0;
}

// Ends the view but keeps the descriptor and task references until free. A second call returns
// kIOReturnNotAttached.
IOReturn IOMemoryMap::unmap() {
    if (!m_map || !m_map->mapped) return kIOReturnNotAttached;
    sim::sharedPagesUnmap(m_map->view);
    m_map->view = {};
    m_map->mapped = false;
    return kIOReturnSuccess;
}

void IOMemoryMap::free() {
    if (m_map) {
        // Comes before the descriptor is released, since that may be the last reference and would
        // drop its hold on the pages.
        unmap();
        OSSafeReleaseNULL(m_map->memory);
        sim::releaseTask(m_map->task);
        delete m_map;
        m_map = nullptr;
    }
    super::free();
}

// --- IOBufferMemoryDescriptor

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithOptions(task_t inTask, IOOptionBits options,
                                                                      vm_size_t capacity,
                                                                      vm_offset_t alignment) {
    if (capacity == 0 || (alignment & (alignment - 1))) return nullptr;
    // At page size or above, allocate takes the block from shared pages, which is what lets
    // initWithAddress find them and other tasks map the buffer.
    size_t align = std::max<size_t>(alignment, sim::kKernelPageSize);
    void* buffer = IOMallocAligned(capacity, align);
    if (!buffer) return nullptr;
    IOBufferMemoryDescriptor* md = new IOBufferMemoryDescriptor;
    if (!md) {
        IOFreeAligned(buffer, capacity);
        return nullptr;
    }
    // Stored before init so that, if init fails, release reaches free and the buffer is returned.
    md->m_buffer = buffer;
    md->m_capacity = capacity;
    if (!md->initWithAddress(buffer, capacity, options & kIOMemoryDirectionMask, inTask)) {
        md->release();
        return nullptr;
    }
    return md;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withOptions(IOOptionBits options, vm_size_t capacity,
                                                                vm_offset_t alignment) {
    return inTaskWithOptions(kernel_task, options, capacity, alignment);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithPhysicalMask(task_t inTask,
                                                                           IOOptionBits options,
                                                                           mach_vm_size_t capacity,
                                                                           mach_vm_address_t physicalMask) {
    // Isolates the lowest set bit of the mask as the alignment: 0xFFFFF000 gives 0x1000. A zero
    // mask gives 1, which is then raised to page size.
    vm_offset_t alignment = physicalMask ? vm_offset_t(physicalMask & (~physicalMask + 1)) : 1;
    return inTaskWithOptions(inTask, options, vm_size_t(capacity), alignment);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withCapacity(vm_size_t capacity,
                                                                 IODirection withDirection,
                                                                 bool withContiguousMemory) {
    IOOptionBits contiguous = withContiguousMemory ? IOOptionBits(kIOMemoryPhysicallyContiguous) : 0;
    return withOptions(withDirection | contiguous, capacity);
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withBytes(const void* bytes, vm_size_t withLength,
                                                              IODirection withDirection,
                                                              bool withContiguousMemory) {
    if (!bytes) return nullptr;
    IOBufferMemoryDescriptor* md = withCapacity(withLength, withDirection, withContiguousMemory);
    // The capacity equals withLength, so the copy fills the buffer exactly. A zero length has
    // already failed in inTaskWithOptions.
    if (md) std::memcpy(md->m_buffer, bytes, withLength);
    return md;
}

void IOBufferMemoryDescriptor::free() {
    // Copied to locals because the members cannot be read once super::free has run.
    void* buffer = m_buffer;
    vm_size_t capacity = m_capacity;
    m_buffer = nullptr;
    super::free();  // drops the descriptor's hold on the pages first
    // Uses the capacity rather than the current length, because the allocator compares it with the
    // size first requested.
    if (buffer) IOFreeAligned(buffer, capacity);
}

void* IOBufferMemoryDescriptor::getBytesNoCopy() {
    return m_buffer;
}

void* IOBufferMemoryDescriptor::getBytesNoCopy(vm_size_t start, vm_size_t withLength) {
    // Bounded by the current length, not the capacity. With length 100, start 60 allows 40 bytes
    // but not 41; start 100 with zero bytes yields the end pointer.
    if (!m_buffer || start > getLength() || withLength > getLength() - start) return nullptr;
    return static_cast<char*>(m_buffer) + start;
}

void IOBufferMemoryDescriptor::setLength(vm_size_t length) {
    // Lengths above the capacity are cut to it. The bytes are left alone, so growing again exposes
    // the old contents.
    setDescribedLength(std::min(length, m_capacity));
}

vm_size_t IOBufferMemoryDescriptor::getCapacity() const {
    return m_capacity;
}

bool IOBufferMemoryDescriptor::appendBytes(const void* bytes, vm_size_t withLength) {
    vm_size_t length = getLength();
    // A new buffer's length equals its capacity, so nothing fits until setLength shortens it. With
    // capacity 4096 and length 4000, 96 bytes fit and 97 are refused with nothing copied.
    if (!bytes || withLength > m_capacity - length) return false;
    std::memcpy(static_cast<char*>(m_buffer) + length, bytes, withLength);
    setDescribedLength(length + withLength);
    return true;
}
