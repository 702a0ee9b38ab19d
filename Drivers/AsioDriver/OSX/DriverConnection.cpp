/*
 * Opens a user client on the device's service, maps the driver block and sends requests through
 * the one block m_cDispatch. A request fills the payload, callDriver sends the block, and the
 * reply lands in the same bytes, so it has to be read before the next request. callAttach and
 * callDetach keep the client slot in step with the kernel. They hold the request lock while
 * callDriver takes it again, so the mutex must let its owning thread pass.
 */
#include "DriverConnection.h"

#include <mach/mach.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DbgPrint.h"
#include "KVIOTrace.h"
#include "QsAudioPluginCommons.h"

DriverConnection::DriverConnection(io_service_t service)
    : m_cDispatch(),
      m_uConnection(0),
      m_uService(service),
      m_pDriverSM(nullptr),
      m_iClientSlot(-1),
      m_cRequestMutex("DriverConnection") {
    if (m_uService) IOObjectRetain(m_uService);
    m_uClientID.set(0);
    ioOpenConnection();
}

DriverConnection::~DriverConnection() {
    ioCloseConnection();
    if (m_uService) IOObjectRelease(m_uService);
}

UInt32 DriverConnection::payloadWord(int index) const {
    UInt32 v;
    // Index counts 32-bit words, so index 1 reads payload bytes 4 to 7; the range is not checked.
    std::memcpy(&v, m_cDispatch.payload + 4 * index, sizeof v);
    return v;
}

void DriverConnection::setPayloadWord(int index, UInt32 value) {
    std::memcpy(m_cDispatch.payload + 4 * index, &value, sizeof value);
}

bool DriverConnection::callDriver(int32_t request) {
    KVIOTrace trace(nullptr, this);
    RequestLock lock(*this);
    if (!ioIsOpen()) return false;
    m_cDispatch.iReq = request;
    size_t replySize = sizeof m_cDispatch;
    const kern_return_t r = IOConnectCallStructMethod(m_uConnection, 0, &m_cDispatch, sizeof m_cDispatch,
                                                      &m_cDispatch, &replySize);
    if (r != KERN_SUCCESS) {
        DbgPrint("HAL: %s 0x%X\n", "IOConnectMethodStructureIStructureO returned.", unsigned(r));
        return false;
    }
    trace.trace("kMyStructIStructOmethod was successful.");
    return true;
}

bool DriverConnection::callAttach(UInt32 frameSize) {
    RequestLock lock(*this);
    // Set under the lock that callDriver runs in, so no other thread's request can replace the
    // parameter before it is sent.
    m_cDispatch.iParam = SInt32(frameSize);
    if (!callDriver(HALRequest::Req_AttachClient)) {
        __atomic_store_n(&m_iClientSlot, -1, __ATOMIC_RELAXED);
        return false;
    }
    __atomic_store_n(&m_iClientSlot, SInt32(payloadWord(0)), __ATOMIC_RELAXED);
    return true;
}

bool DriverConnection::callDetach() {
    RequestLock lock(*this);
    // Cleared before the request, so the IO thread stops seeing the slot before the kernel gives
    // it up, whatever the answer.
    __atomic_store_n(&m_iClientSlot, -1, __ATOMIC_RELAXED);
    return callDriver(HALRequest::Req_DetachClient);
}

bool DriverConnection::ioOpenConnection() {
    KVIOTrace trace(nullptr, this);
    RequestLock lock(*this);
    if (ioIsOpen()) {
        trace.trace("already open");
        return true;
    }
    m_uClientID.set(0);
    io_connect_t connection = 0;
    kern_return_t r = IOServiceOpen(m_uService, mach_task_self(), 0, &connection);
    if (r != KERN_SUCCESS) {
        trace.tracex("IOServiceOpen returned", int(r));
        m_uConnection = 0;
        return false;
    }
    // Stored before the first request, because callDriver refuses to send while ioIsOpen is false.
    m_uConnection = connection;

    setPayloadWord(0, UInt32(getpid()));
    callDriver(HALRequest::Req_ConnectClient);
    // A refused request leaves the block as sent: only a reply is an identity.
    if (callDriver(QsRequest::Req_getDriverClientID)) {
        uint64_t id;
        std::memcpy(&id, m_cDispatch.payload, sizeof id);
        m_uClientID.set(id);
    }

    vm_address_t address = 0;
    vm_size_t size = 0;
    r = IOConnectMapMemory(m_uConnection, 1, mach_task_self(), &address, &size, kIOMapAnywhere);
    if (r != KERN_SUCCESS) {
        DbgPrint("HAL: %s 0x%X\n", "IOConnectMapMemory failed with error", unsigned(r));
        ioCloseConnection();
        return false;
    }
    if (size != sizeof(DriverSM)) {
        DbgPrint("HAL: %s 0x%X 0x%X\n", "IOConnectMapMemory size mismatch", unsigned(size),
                 unsigned(sizeof(DriverSM)));
        // m_pDriverSM is still null here, so ioCloseConnection would not unmap this mapping; it
        // has to be done by hand.
        IOConnectUnmapMemory(m_uConnection, 1, mach_task_self(), address);
        ioCloseConnection();
        return false;
    }
    m_pDriverSM = reinterpret_cast<DriverSM*>(address);
    fixUpControls(m_pDriverSM->mCurrentControls.cIn, "Input");
    fixUpControls(m_pDriverSM->mCurrentControls.cOut, "Output");
    return true;
}

void DriverConnection::fixUpControls(XsControlGroup& group, const char* direction) {
    // A group with a count is left alone, so a block that was named once keeps its name on a later
    // open.
    if (group.iCount != 0) return;
    group.iCount = 1;
    char* name = group.aEndpoints[0].szName;
    if (GetMacOSRelease() >= 12) {
        // Any process may write the block: its text is read within its field.
        char device[kDriverSMTextSize];
        std::memcpy(device, m_pDriverSM->mDeviceName, sizeof device - 1);
        device[sizeof device - 1] = 0;
        // Cut to the name field; every byte after the text is zero.
        char composed[kDriverSMTextSize + 16] = {};
        // The longest suffix, ": Output", has 8 characters, so text and terminator need at most
        // kDriverSMTextSize + 8 of the kDriverSMTextSize + 16 bytes.
        std::snprintf(composed, sizeof composed, "%s: %s", device, direction);
        std::memcpy(name, composed, kXsNameSize - 1);
        name[kXsNameSize - 1] = 0;
    } else {
        // snprintf writes nothing past its terminator, so the rest of the field is zeroed first.
        std::memset(name, 0, kXsNameSize);
        std::snprintf(name, kXsNameSize, "%s", direction);
    }
}

void DriverConnection::ioCloseConnection() {
    KVIOTrace trace(nullptr, this);
    RequestLock lock(*this);
    if (ioIsOpen()) {
        if (m_pDriverSM) {
            // Unmapping needs the open connection, so it comes before IOServiceClose.
            IOConnectUnmapMemory(m_uConnection, 1, mach_task_self(),
                                 reinterpret_cast<vm_address_t>(m_pDriverSM));
            m_pDriverSM = nullptr;
        }
        const kern_return_t r = IOServiceClose(m_uConnection);
        // Zeroed even when the close reports an error, so the connection is not closed twice.
        m_uConnection = 0;
        if (r != KERN_SUCCESS) trace.tracex("IOServiceClose returned", int(r));
    } else {
        trace.trace("already closed");
    }
    m_uClientID.set(0);
}
