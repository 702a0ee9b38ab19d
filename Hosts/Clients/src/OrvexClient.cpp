/*
 * Wraps the IOKit calls to one kernel service in objects that own what they open. An OrvexService
 * receives messages in onInterest(), on the run loop of the thread that created it; the methods
 * that read state changes run that loop themselves, since messages arrive only while it runs. Each
 * accepted message goes into two lists, m_changes for looking and waiting and m_delivered for
 * taking with times. An OrvexConnection holds a handle that requests, scalar calls and mappings
 * use until close() or abandon() zeroes it.
 */
#include "sim/OrvexClient.h"

#include <cstring>

#include <IOKit/IOMessage.h>
#include <sim/Clock.h>

namespace sim {

namespace {

constexpr const char* kServiceClass = "KVKernelDeviceTEMBRAORVEX";
constexpr uint32_t kMethodRequest = 0;
constexpr uint32_t kMethodCallDriver = 6;

}  // namespace

// map() compares these sizes with what the kernel hands out, so they must change together with the
// shared structures.
uint64_t orvexMemorySize(uint32_t memoryType) {
    switch (memoryType) {
        case kOrvexDriverBlock:
            return 26384;
        case kOrvexMidiBlock:
            return 459564;
        case kOrvexHALInputRing:
        case kOrvexHALOutputRing:
        case kOrvexASInputRing:
        case kOrvexASOutputRing:
            return 536572;
        default:
            return 0;
    }
}

OSXDispatch orvexRequest(int32_t number, int32_t param) {
    OSXDispatch block;
    // Clears padding and unused fields too, since request() sends the whole block.
    std::memset(&block, 0, sizeof block);
    block.iReq = number;
    block.iParam = param;
    return block;
}

QS_Dispatch orvexControl(uint32_t code, uint32_t word) {
    QS_Dispatch block;
    std::memset(&block, 0, sizeof block);
    block.code = code;
    setControlWord(block, word);
    return block;
}

uint32_t controlWord(const QS_Dispatch& block, size_t offset) {
    uint32_t v = 0;
    // A word straddling the block's end reads as 0; memcpy allows unaligned offsets.
    if (offset + sizeof v <= sizeof block)
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(&block) + offset, sizeof v);
    return v;
}

void setControlWord(QS_Dispatch& block, uint32_t value, size_t offset) {
    if (offset + sizeof value <= sizeof block)
        std::memcpy(reinterpret_cast<uint8_t*>(&block) + offset, &value, sizeof value);
}

CFTypeRef copyOrvexProperty(io_service_t service, const char* key) {
    CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    if (!name) return nullptr;
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, name, kCFAllocatorDefault, 0);
    CFRelease(name);
    return value;
}

// ---- the service

std::unique_ptr<OrvexService> OrvexService::find() {
    // The matching call consumes the dictionary, so it is not released here. The service reference
    // passes to the object, whose destructor drops it even when the notification could not be set
    // up.
    io_service_t s = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching(kServiceClass));
    if (!s) return nullptr;
    std::unique_ptr<OrvexService> service(new OrvexService(s));
    if (!service->m_notification) return nullptr;
    return service;
}

OrvexService::OrvexService(io_service_t service) : m_service(service) {
    m_port = IONotificationPortCreate(kIOMasterPortDefault);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_port),
                       kCFRunLoopDefaultMode);
    // The notification keeps this as its refcon, so the object must stay at one address while
    // registered; deleted copying and the unique_ptr see to that.
    if (IOServiceAddInterestNotification(m_port, m_service, kIOGeneralInterest, &OrvexService::onInterest,
                                         this, &m_notification) != kIOReturnSuccess)
        m_notification = 0;
}

OrvexService::~OrvexService() {
    if (m_notification) IOObjectRelease(m_notification);
    if (m_port) {
        // This must be the run loop the constructor used, so the object has to die on the thread
        // that made it. The source belongs to the port and is removed before the port goes.
        CFRunLoopRemoveSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(m_port),
                              kCFRunLoopDefaultMode);
        IONotificationPortDestroy(m_port);
    }
    if (m_service) IOObjectRelease(m_service);
}

void OrvexService::onInterest(void* refcon, io_service_t, uint32_t type, void* argument) {
    auto* self = static_cast<OrvexService*>(refcon);
    if (type == kIOMessageServiceIsTerminated && !self->m_terminatedAt) self->m_terminatedAt = Clock::now();
    if (type != kIOMessageServicePropertyChange) return;
    QS_StateChange record;
    uint32_t size = 0;
    // The message starts with its own size, which is checked before the whole record is copied;
    // one that claims another length is counted and read no further.
    if (argument) std::memcpy(&size, argument, sizeof size);
    if (!argument || size != sizeof record) {
        ++self->m_malformed;
        return;
    }
    std::memcpy(&record, argument, sizeof record);
    self->m_changes.push_back(record);
    self->m_delivered.push_back({Clock::now(), record});
}

std::vector<OrvexService::Delivered> OrvexService::takeStateChanges() {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    std::vector<Delivered> taken;
    taken.swap(m_delivered);
    // Both lists hold the same messages, so taking empties both, and a later wait needs a new
    // message.
    m_changes.clear();
    return taken;
}

std::vector<QS_StateChange> OrvexService::stateChanges() {
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    return m_changes;
}

bool OrvexService::waitForStateChange(uint32_t type, double seconds) {
    auto seen = [&] {
        for (const QS_StateChange& c : m_changes)
            if (c.type == type) return true;
        return false;
    };
    // A message already in m_changes satisfies the wait; call clearStateChanges() first to wait
    // for a new one.
    if (seen()) return true;
    const double step = 0.01;
    for (double waited = 0; waited < seconds; waited += step) {
        // The last argument makes the run loop return once a source is handled, so a match is
        // noticed before the slice is over.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, step, true);
        if (seen()) return true;
    }
    return seen();
}

void OrvexService::clearStateChanges() {
    // Queued messages are drained first, or they would turn up as new after the clearing.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    m_changes.clear();
    m_delivered.clear();
    m_malformed = 0;
}

// ---- connections

std::unique_ptr<OrvexConnection> OrvexConnection::open(io_service_t service, uint32_t type,
                                                       IOReturn* status) {
    io_connect_t c = 0;
    IOReturn r = IOServiceOpen(service, mach_task_self(), type, &c);
    if (status) *status = r;
    if (r != kIOReturnSuccess || !c) return nullptr;
    return std::unique_ptr<OrvexConnection>(new OrvexConnection(c, type));
}

OrvexConnection::~OrvexConnection() {
    close();
}

IOReturn OrvexConnection::close() {
    // A zero handle means closed or abandoned, so the destructor does not close it again.
    if (!m_connect) return kIOReturnNotOpen;
    IOReturn r = IOServiceClose(m_connect);
    m_connect = 0;
    return r;
}

IOReturn OrvexConnection::request(OSXDispatch& block) {
    size_t outSize = sizeof block;
    // The reply overwrites block, so the request is sent from a copy.
    OSXDispatch in = block;
    return requestSized(&in, sizeof in, &block, &outSize);
}

IOReturn OrvexConnection::requestSized(const void* in, size_t inSize, void* out, size_t* outSize) {
    const uint32_t selector = m_type == kOrvexAudioServerClient ? kMethodCallDriver : kMethodRequest;
    return IOConnectCallStructMethod(m_connect, selector, in, inSize, out, outSize);
}

IOReturn OrvexConnection::control(QS_Dispatch& block) {
    QS_Dispatch in = block;
    size_t outSize = sizeof block;
    return IOConnectCallStructMethod(m_connect, kMethodRequest, &in, sizeof in, &block, &outSize);
}

IOReturn OrvexConnection::call(uint32_t selector, const std::vector<uint64_t>& inputs,
                               std::vector<uint64_t>* outputs, uint32_t outputCount) {
    std::vector<uint64_t> out(outputCount, 0);
    // count takes the room in and brings the number of values returned back: with room for 2 and 1
    // returned, resize() leaves one value.
    uint32_t count = outputCount;
    IOReturn r =
        IOConnectCallScalarMethod(m_connect, selector, inputs.empty() ? nullptr : inputs.data(),
                                  uint32_t(inputs.size()), out.empty() ? nullptr : out.data(), &count);
    out.resize(count);
    if (outputs) *outputs = out;
    return r;
}

IOReturn OrvexConnection::map(uint32_t memoryType, void** address, uint64_t* size) {
    return mapExpecting(memoryType, orvexMemorySize(memoryType), address, size);
}

IOReturn OrvexConnection::mapExpecting(uint32_t memoryType, uint64_t expectedSize, void** address,
                                       uint64_t* size) {
    if (address) *address = nullptr;
    if (size) *size = 0;
    mach_vm_address_t at = 0;
    mach_vm_size_t length = 0;
    IOReturn r = IOConnectMapMemory64(m_connect, memoryType, mach_task_self(), &at, &length, kIOMapAnywhere);
    if (r != kIOReturnSuccess) return r;
    // Set before the size check, so the caller learns the actual size even of a refused mapping.
    if (size) *size = length;
    if (length != expectedSize) {
        IOConnectUnmapMemory64(m_connect, memoryType, mach_task_self(), at);
        return kIOReturnBadArgument;
    }
    if (address) *address = reinterpret_cast<void*>(uintptr_t(at));
    return kIOReturnSuccess;
}

IOReturn OrvexConnection::unmap(uint32_t memoryType, void* address) {
    return IOConnectUnmapMemory64(m_connect, memoryType, mach_task_self(),
                                  mach_vm_address_t(uintptr_t(address)));
}

}  // namespace sim
