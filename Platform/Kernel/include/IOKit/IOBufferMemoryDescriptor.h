// A memory descriptor that owns its buffer. The buffer is page-aligned
// shareable kernel memory (see IOMemoryDescriptor.h), zeroed when made, and
// counted in the kernel's allocation books.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>

enum : IOOptionBits {
    kIOMemoryPhysicallyContiguous = 0x00000010,
    kIOMemoryPageable = 0x00000020,
    kIOMemoryPurgeable = 0x00000040,
    kIOMemoryKernelUserShared = 0x00000200,
};

class IOBufferMemoryDescriptor : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor);
    typedef IOMemoryDescriptor super;

  public:
    static IOBufferMemoryDescriptor* withOptions(IOOptionBits options, vm_size_t capacity,
                                                 vm_offset_t alignment = 1);
    static IOBufferMemoryDescriptor* inTaskWithOptions(task_t inTask, IOOptionBits options,
                                                       vm_size_t capacity, vm_offset_t alignment = 1);
    // The mask's low zero bits give the alignment; the simulated machine has
    // no memory above any limit the mask sets.
    static IOBufferMemoryDescriptor* inTaskWithPhysicalMask(task_t inTask, IOOptionBits options,
                                                            mach_vm_size_t capacity,
                                                            mach_vm_address_t physicalMask);
    static IOBufferMemoryDescriptor* withCapacity(vm_size_t capacity, IODirection withDirection,
                                                  bool withContiguousMemory = false);
    static IOBufferMemoryDescriptor* withBytes(const void* bytes, vm_size_t withLength,
                                               IODirection withDirection, bool withContiguousMemory = false);

    virtual void* getBytesNoCopy();
    virtual void* getBytesNoCopy(vm_size_t start, vm_size_t withLength);
    // The described length, at most the capacity.
    virtual void setLength(vm_size_t length);
    virtual vm_size_t getCapacity() const;
    virtual bool appendBytes(const void* bytes, vm_size_t withLength);

  protected:
    void free() override;

  private:
    void* m_buffer;
    vm_size_t m_capacity;
};
