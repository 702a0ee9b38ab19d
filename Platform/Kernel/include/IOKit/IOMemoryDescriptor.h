// Memory that the kernel describes, hands to user clients and maps into
// tasks. Shareable memory (page-aligned kernel allocations and buffer
// descriptors) is backed by an anonymous shared file, so a mapping into a
// task is a second view of the same pages at another address: a kernel
// pointer means nothing in the task, and the pages stay valid as long as any
// view of them is mapped.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSObject.h>

class IOMemoryMap;
struct IOMemoryDescriptorState;
struct IOMemoryMapState;

// The kernel's own task.
extern task_t kernel_task;

typedef IOOptionBits IODirection;
enum : IOOptionBits {
    kIODirectionNone = 0x0,
    kIODirectionIn = 0x1,   // device to memory
    kIODirectionOut = 0x2,  // memory to device
    kIODirectionOutIn = 0x3,
    kIODirectionInOut = 0x3,
    kIOMemoryDirectionMask = 0x00000007,
};

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor);
    typedef OSObject super;

  public:
    // Kernel memory at `address`; the caller keeps it allocated while the
    // descriptor and its mappings are used.
    static IOMemoryDescriptor* withAddress(void* address, IOByteCount withLength, IODirection withDirection);
    // Memory of a task at `address` (kIODirection* in `options`).
    static IOMemoryDescriptor* withAddressRange(mach_vm_address_t address, mach_vm_size_t length,
                                                IOOptionBits options, task_t task);

    virtual IOByteCount getLength() const;
    virtual IODirection getDirection() const;
    virtual IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount withLength);
    virtual IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount withLength);
    virtual IOReturn prepare(IODirection forDirection = kIODirectionNone);
    virtual IOReturn complete(IODirection forDirection = kIODirectionNone);
    // The simulated machine's "physical" address of a byte is its kernel
    // address; *length is what is left from there.
    virtual IOPhysicalAddress getPhysicalSegment(IOByteCount offset, IOByteCount* length,
                                                 IOOptionBits options = 0);
    IOPhysicalAddress getPhysicalAddress();

    // A mapping of [offset, offset + length) (length 0: to the end) into a
    // task: anywhere with kIOMapAnywhere, else at atAddress; read-only with
    // kIOMapReadOnly. Null when the memory cannot be mapped there.
    IOMemoryMap* createMappingInTask(task_t intoTask, mach_vm_address_t atAddress, IOOptionBits options,
                                     mach_vm_size_t offset = 0, mach_vm_size_t length = 0);
    IOMemoryMap* map(IOOptionBits options = 0);

  protected:
    bool initWithAddress(void* address, IOByteCount length, IODirection direction, task_t task);
    void setDescribedLength(IOByteCount length);
    void* describedAddress() const;
    void free() override;

  private:
    IOMemoryDescriptorState* m_md;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap);
    typedef OSObject super;

  public:
    virtual IOVirtualAddress getVirtualAddress();
    mach_vm_address_t getAddress();
    mach_vm_size_t getSize();
    virtual IOByteCount getLength();
    virtual task_t getAddressTask();
    virtual IOMemoryDescriptor* getMemoryDescriptor();
    virtual IOOptionBits getMapOptions();
    // Takes the view away (also done when the map is freed).
    virtual IOReturn unmap();

  protected:
    void free() override;

  private:
    friend class IOMemoryDescriptor;
    IOMemoryMapState* m_map;
};
