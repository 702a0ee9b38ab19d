/*
 * Base behaviour of a user client: it creates per-client state on first use, maps client memory
 * into a task and dispatches external calls. A call goes through a dispatch entry when one is
 * given; otherwise a method table entry is looked up by index and its arguments are packed into
 * machine words. The defaults refuse or find nothing, so a subclass supplies memory, methods or
 * traps by overriding the hooks that the mapping and lookup functions call.
 */
#include <IOKit/IOUserClient.h>

#include <algorithm>

#include "IOKitPrivate.h"
#include <sim/Task.h>

OSDefineMetaClassAndAbstractStructors(IOUserClient, IOService)

    IOUserClientState* IOUserClient::ucState() const {
    // Created on first use without a lock. The acquire load pairs with the releasing exchange
    // below, so a thread that sees the pointer also sees the constructed state.
    IOUserClientState* s = __atomic_load_n(&m_uc, __ATOMIC_ACQUIRE);
    if (s) return s;
    IOUserClientState* made = new IOUserClientState;
    IOUserClientState* expected = nullptr;
    if (!__atomic_compare_exchange_n(const_cast<IOUserClientState**>(&m_uc), &expected, made, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another thread installed its state first. The failed exchange left that pointer in
        // expected, so this copy is discarded and all callers share one state.
        delete made;
        return expected;
    }
    return made;
}

void IOUserClient::free() {
    // The state is null if nothing ever asked for it. Otherwise the maps it holds and the owning
    // task are released before the state that lists them is deleted.
    if (IOUserClientState* s = m_uc) {
        for (IOMemoryMap* map : s->maps) map->release();
        sim::releaseTask(s->owningTask);
        delete s;
        m_uc = nullptr;
    }
    super::free();
}

bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type,
                                OSDictionary* properties) {
    // The superclass init has to come first, because the three-argument overload succeeds only
    // once the registry state exists.
    if (!super::init(properties)) return false;
    return initWithTask(owningTask, securityToken, type);
}

bool IOUserClient::initWithTask(task_t, void*, UInt32) {
    // The property table exists once the registry entry is set up.
    return sim::IOKitAccess::state(this) != nullptr;
}

IOReturn IOUserClient::clientClose() {
    return kIOReturnUnsupported;
}
IOReturn IOUserClient::clientDied() {
    // A client that dies without closing takes the same path as an orderly close, so an override
    // of clientClose covers both.
    return clientClose();
}

IOReturn IOUserClient::clientMemoryForType(UInt32, IOOptionBits*, IOMemoryDescriptor**) {
    return kIOReturnUnsupported;
}

IOMemoryMap* IOUserClient::mapClientMemory(UInt32 type, task_t task, IOOptionBits mapFlags,
                                           IOVirtualAddress atAddress) {
    IOMemoryDescriptor* memory = nullptr;
    IOOptionBits options = 0;
    IOReturn r = clientMemoryForType(type, &options, &memory);
    if (r != kIOReturnSuccess || !memory) {
        // A descriptor may have been set even though the call failed, so its reference is dropped
        // here too.
        OSSafeReleaseNULL(memory);
        return nullptr;
    }
    // The client may make the memory read-only; the caller says where.
    IOMemoryMap* map = memory->createMappingInTask(task, atAddress, (options & kIOMapReadOnly) | mapFlags);
    // Drops the reference received from clientMemoryForType, whether or not a mapping was made;
    // the caller owns only the returned map, which may be null.
    memory->release();
    return map;
}

IOMemoryMap* IOUserClient::mapClientMemory64(UInt32 type, task_t task, IOOptionBits mapFlags,
                                             mach_vm_address_t atAddress) {
    return mapClientMemory(type, task, mapFlags, IOVirtualAddress(atAddress));
}

namespace {

// The variable-size constant in a dispatch entry accepts any count or size; any other value must
// match exactly.
bool countMatches(uint32_t wanted, uint32_t given) {
    return wanted == kIOUCVariableStructureSize || wanted == given;
}

}  // namespace

IOReturn IOUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* args,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
    if (!args) return kIOReturnBadArgument;
    if (dispatch) {
        if (!dispatch->function) return kIOReturnUnsupported;
        // A structure passed by descriptor is checked by the descriptor's length, an inline one by
        // its own size field.
        uint32_t inSize = args->structureInputDescriptor
                              ? uint32_t(args->structureInputDescriptor->getLength())
                              : args->structureInputSize;
        uint32_t outSize =
            args->structureOutputDescriptor ? args->structureOutputDescriptorSize : args->structureOutputSize;
        if (!countMatches(dispatch->checkScalarInputCount, args->scalarInputCount) ||
            !countMatches(dispatch->checkStructureInputSize, inSize) ||
            !countMatches(dispatch->checkScalarOutputCount, args->scalarOutputCount) ||
            !countMatches(dispatch->checkStructureOutputSize, outSize))
            return kIOReturnBadArgument;
        return dispatch->function(target ? target : this, reference, args);
    }

    IOService* object = nullptr;
    IOExternalMethod* method = getTargetAndMethodForIndex(&object, selector);
    if (!method || !method->func) return kIOReturnUnsupported;
    // A table entry without an object of its own is called on this client.
    if (!object) object = this;
    // The method receives at most six words, and each case below checks its counts so that it
    // cannot write past them. Unused words stay zero.
    uintptr_t words[6] = {};
    uint64_t scalarOut[6] = {};
    // Passed by address: it goes in as the room available and comes back as the size the method
    // reports.
    IOByteCount structOut = args->structureOutputSize;
    IOReturn r;
    switch (method->flags & kIOUCTypeMask) {
        case kIOUCStructIStructO:
            // The caller's sizes go to the method as they are: its own checks
            // guard it.
            words[0] = uintptr_t(args->structureInput);
            words[1] = uintptr_t(args->structureOutput);
            words[2] = args->structureInputSize;
            words[3] = uintptr_t(&structOut);
            r = method->func.call(object, words);
            // The reported size is capped at the caller's room: with room for 32 bytes, a reported
            // 64 becomes 32 and a reported 8 stays 8.
            args->structureOutputSize = uint32_t(std::min<IOByteCount>(structOut, args->structureOutputSize));
            return r;
        case kIOUCScalarIScalarO: {
            if (args->scalarInputCount != method->count0 || args->scalarOutputCount != method->count1 ||
                method->count0 + method->count1 > 6)
                return kIOReturnBadArgument;
            unsigned n = 0;
            for (unsigned i = 0; i < method->count0; ++i) words[n++] = uintptr_t(args->scalarInput[i]);
            // Outputs follow inputs as addresses. With two inputs and one output, words 0 and 1
            // hold values and word 2 points to scalarOut[0].
            for (unsigned i = 0; i < method->count1; ++i) words[n++] = uintptr_t(&scalarOut[i]);
            r = method->func.call(object, words);
            for (unsigned i = 0; i < method->count1; ++i) args->scalarOutput[i] = scalarOut[i];
            return r;
        }
        case kIOUCScalarIStructO: {
            // Four scalars at most, since the structure pointer and its size take the remaining
            // two of the six words.
            if (args->scalarInputCount != method->count0 || method->count0 > 4) return kIOReturnBadArgument;
            unsigned n = 0;
            for (unsigned i = 0; i < method->count0; ++i) words[n++] = uintptr_t(args->scalarInput[i]);
            words[n++] = uintptr_t(args->structureOutput);
            words[n++] = uintptr_t(&structOut);
            r = method->func.call(object, words);
            args->structureOutputSize = uint32_t(std::min<IOByteCount>(structOut, args->structureOutputSize));
            return r;
        }
        case kIOUCScalarIStructI: {
            if (args->scalarInputCount != method->count0 || method->count0 > 4) return kIOReturnBadArgument;
            unsigned n = 0;
            for (unsigned i = 0; i < method->count0; ++i) words[n++] = uintptr_t(args->scalarInput[i]);
            words[n++] = uintptr_t(args->structureInput);
            words[n++] = args->structureInputSize;
            return method->func.call(object, words);
        }
        default:
            return kIOReturnBadArgument;
    }
}

// The target is written only when a method is found, so a caller should initialise it beforehand,
// as externalMethod does.
IOExternalMethod* IOUserClient::getTargetAndMethodForIndex(IOService** targetP, UInt32 index) {
    IOExternalMethod* method = getExternalMethodForIndex(index);
    if (method && targetP) *targetP = method->object;
    return method;
}

IOExternalMethod* IOUserClient::getExternalMethodForIndex(UInt32) {
    return nullptr;
}

IOExternalTrap* IOUserClient::getTargetAndTrapForIndex(IOService** targetP, UInt32 index) {
    IOExternalTrap* trap = getExternalTrapForIndex(index);
    if (trap && targetP) *targetP = trap->object;
    return trap;
}

IOExternalTrap* IOUserClient::getExternalTrapForIndex(UInt32) {
    return nullptr;
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t, UInt32, io_user_reference_t) {
    return kIOReturnUnsupported;
}
