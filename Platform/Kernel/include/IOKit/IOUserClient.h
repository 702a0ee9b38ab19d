// IOUserClient: the kernel end of a user-space connection (IOServiceOpen).
// IOKit calls, on the caller's thread in user space:
//  - initWithTask and start when the connection opens (from the provider's
//    newUserClient),
//  - externalMethod for every method call; the base checks a dispatch
//    entry's counts and sizes (kIOReturnBadArgument on a mismatch) or, with
//    no dispatch entry, finds the older method table entry through
//    getTargetAndMethodForIndex and passes the caller's structure sizes
//    straight to it,
//  - clientMemoryForType / mapClientMemory for IOConnectMapMemory,
//  - clientClose for IOServiceClose, clientDied when the owning task dies
//    (the base clientDied closes).
// Structures cross by copy: a method sees kernel copies of the caller's
// input and output buffers, never user addresses.
#pragma once

#include <IOKit/IOMemoryDescriptor.h>
#include <IOKit/IOService.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

struct IOUserClientState;

enum : uint32_t { kIOUCVariableStructureSize = 0xffffffff };

// Method types of the older table.
enum : IOOptionBits {
    kIOUCTypeMask = 0x0000000f,
    kIOUCScalarIScalarO = 0,
    kIOUCScalarIStructO = 2,
    kIOUCStructIStructO = 3,
    kIOUCScalarIStructI = 4,
    kIOUCForegroundOnly = 0x00000010,
};

class IOMemoryDescriptor;

struct IOExternalMethodArguments {
    uint32_t version;
    uint32_t selector;
    mach_port_t asyncWakePort;
    io_user_reference_t* asyncReference;
    uint32_t asyncReferenceCount;
    const uint64_t* scalarInput;
    uint32_t scalarInputCount;
    const void* structureInput;
    uint32_t structureInputSize;
    IOMemoryDescriptor* structureInputDescriptor;
    uint64_t* scalarOutput;
    uint32_t scalarOutputCount;
    void* structureOutput;
    uint32_t structureOutputSize;
    IOMemoryDescriptor* structureOutputDescriptor;
    uint32_t structureOutputDescriptorSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference,
                                           IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    uint32_t checkScalarInputCount;
    uint32_t checkStructureInputSize;
    uint32_t checkScalarOutputCount;
    uint32_t checkStructureOutputSize;
};

// A method of the older table: a member function of a service taking up to
// six word-sized arguments (pointers or integers), written as
// `(IOMethod)&MyClient::myMethod`. IOKit calls it with its own parameter
// types.
class IOMethod {
  public:
    IOMethod() = default;
    IOMethod(std::nullptr_t) {}
    template <class C, class R, class... A>
    IOMethod(R (C::*f)(A...)) {
        bind<C, R (C::*)(A...), A...>(f);
    }
    template <class C, class R, class... A>
    IOMethod(R (C::*f)(A...) const) {
        bind<C, R (C::*)(A...) const, A...>(f);
    }
    explicit operator bool() const { return m_thunk != nullptr; }
    // Calls the method on `target` with the first parameters taken from `words`.
    IOReturn call(IOService* target, const uintptr_t words[6]) const {
        return m_thunk ? m_thunk(*this, target, words) : kIOReturnUnsupported;
    }

  private:
    template <class T>
    static T fromWord(uintptr_t w) {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(w);
        else
            return static_cast<T>(w);
    }
    template <class C, class F, class... A>
    void bind(F f) {
        static_assert(sizeof...(A) <= 6, "an external method takes at most six arguments");
        static_assert(std::is_base_of_v<IOService, C>, "an external method belongs to a service");
        static_assert(sizeof(F) <= sizeof m_fn, "member function pointer too large");
        std::memcpy(m_fn, &f, sizeof f);
        m_thunk = [](const IOMethod& self, IOService* target, const uintptr_t* words) -> IOReturn {
            F fn;
            std::memcpy(&fn, self.m_fn, sizeof fn);
            C* object = static_cast<C*>(target);
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return IOReturn((object->*fn)(fromWord<A>(words[I])...));
            }
            (std::index_sequence_for<A...>{});
        };
    }
    alignas(void*) unsigned char m_fn[2 * sizeof(void*)] = {};
    IOReturn (*m_thunk)(const IOMethod&, IOService*, const uintptr_t*) = nullptr;
};
typedef IOMethod IOTrap;

struct IOExternalMethod {
    IOService* object;
    IOMethod func;
    IOOptionBits flags;
    IOByteCount count0;
    IOByteCount count1;
};

struct IOExternalTrap {
    IOService* object;
    IOTrap func;
};

class IOUserClient : public IOService {
    OSDeclareAbstractStructors(IOUserClient);
    typedef IOService super;

  public:
    using IOService::init;
    // The four-argument form sets up the property table and calls the
    // three-argument form, which subclasses usually extend.
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type, OSDictionary* properties);
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);

    virtual IOReturn clientClose();
    virtual IOReturn clientDied();

    // The memory of a type, with a reference for IOKit; the base has none.
    virtual IOReturn clientMemoryForType(UInt32 type, IOOptionBits* options, IOMemoryDescriptor** memory);
    // A mapping of the memory of a type into `task`; the base maps what
    // clientMemoryForType hands out.
    virtual IOMemoryMap* mapClientMemory(UInt32 type, task_t task, IOOptionBits mapFlags = 0,
                                         IOVirtualAddress atAddress = 0);
    virtual IOMemoryMap* mapClientMemory64(UInt32 type, task_t task, IOOptionBits mapFlags = 0,
                                           mach_vm_address_t atAddress = 0);

    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                    void* reference = nullptr);
    // Older tables: the base hands out getExternalMethodForIndex's entry with
    // its object as target (none: this client).
    virtual IOExternalMethod* getTargetAndMethodForIndex(IOService** targetP, UInt32 index);
    virtual IOExternalMethod* getExternalMethodForIndex(UInt32 index);
    virtual IOExternalTrap* getTargetAndTrapForIndex(IOService** targetP, UInt32 index);
    virtual IOExternalTrap* getExternalTrapForIndex(UInt32 index);

    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, io_user_reference_t refCon);

  protected:
    void free() override;

  private:
    friend struct sim::IOKitAccess;
    IOUserClientState* ucState() const;
    IOUserClientState* m_uc;
};
