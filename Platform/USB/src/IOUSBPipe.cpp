// Pipes, the controller nub and the family's status mapping.
#include <cstring>
#include <type_traits>

#include <sim/Clock.h>

#include "USBFamily.h"

using sim::usb::Status;

// Carries the pipe calls of the USB family over to the simulated host controller and turns its
// statuses back into IOReturn codes. makePipe binds a pipe to its bus through IOUSBPipeState, and
// closePipe ends the bus side once, whether it is called directly or from free. Calls that need
// the bus take a shared pointer from the core first, so the controller outlives the call and a bus
// already gone gives an error or 0. Transfers without a completion block the caller; those with
// one hold the pipe and the buffer until the callback has run.
IOReturn toIOReturn(Status status) {
    switch (status) {
        case Status::Ok:
            return kIOReturnSuccess;
        case Status::Stall:
            return kIOUSBPipeStalled;
        case Status::Timeout:
            return kIOUSBTransactionTimeout;
        case Status::NotResponding:
            return kIOReturnNotResponding;
        case Status::DeviceError:
            return kIOReturnDeviceError;
        case Status::CrcError:
            return kIOUSBCRCErr;
        case Status::BitStuffError:
            return kIOUSBBitstufErr;
        case Status::DataToggleError:
            return kIOUSBDataToggleErr;
        case Status::PidError:
            return kIOUSBPIDCheckErr;
        case Status::Overrun:
            return kIOReturnOverrun;
        case Status::Underrun:
            return kIOReturnUnderrun;
        case Status::Aborted:
            return kIOReturnAborted;
        case Status::Returned:
            return kIOUSBTransactionReturned;
        case Status::NoDevice:
            return kIOReturnNoDevice;
        case Status::TooOld:
            return kIOReturnIsoTooOld;
        case Status::BadArgument:
            return kIOReturnBadArgument;
        case Status::NoBandwidth:
            return kIOReturnNoBandwidth;
        case Status::NotFound:
            // The same code busOf returns for a closed pipe, so a caller can't tell the two apart.
            return kIOReturnNotOpen;
        case Status::Busy:
            return kIOReturnBusy;
    }
    // Reached only by a value that no case names. Leaving out a default lets a compiler's switch
    // warning point at a new enumerator that still needs a mapping.
    return kIOReturnError;
}

AbsoluteTime absoluteTime(uint64_t ns) {
    return sim::Clock::ticksFromNs(ns);
}

OSDefineMetaClassAndStructors(IOUSBNub, IOService);
OSDefineMetaClassAndStructors(IOUSBController, IOService);
OSDefineMetaClassAndStructors(IOUSBControllerV2, IOUSBController);
OSDefineMetaClassAndStructors(IOUSBPipe, OSObject);

// ---- the controller ----

UInt64 IOUSBController::GetFrameNumber() {
    // bus() copies the shared pointer under the core's lock, so the controller stays alive for
    // this call even if the bus is torn down meanwhile. Without a bus the result is 0, which looks
    // the same as frame 0.
    auto hc = m_state ? m_state->core->bus() : nullptr;
    return hc ? hc->frameNumber() : 0;
}

UInt32 IOUSBController::GetFrameNumber32() {
    // Keeps the low 32 bits, so the count wraps: frame 0x100000005 reads as 5.
    return UInt32(GetFrameNumber());
}

UInt32 IOUSBController::GetBandwidthAvailable() {
    auto hc = m_state ? m_state->core->bus() : nullptr;
    return hc ? hc->bandwidthAvailable() : 0;
}

void IOUSBController::free() {
    // The state goes before super::free, which ends the object itself. Deleting it drops this
    // controller's share of the core.
    delete m_state;
    m_state = nullptr;
    super::free();
}

UInt8 IOUSBControllerV2::GetMicroFrameNumber() {
    auto hc = USBFamilyAccess::state(this) ? USBFamilyAccess::state(this)->core->bus() : nullptr;
    return hc ? hc->microframe() : 0;
}

// ---- pipes ----

namespace usbfamily {

// The caller gets the one reference that new created and must release it.
IOUSBPipe* makePipe(const std::shared_ptr<USBFamilyCore>& core, sim::usb::DeviceId device,
                    sim::usb::PipeId pipe, sim::usb::PipeId pipeZero,
                    const sim::usb::EndpointDescriptor& endpoint) {
    IOUSBPipe* p = new IOUSBPipe;
    if (!p) return nullptr;
    if (!p->init()) {
        p->release();
        return nullptr;
    }
    auto* st = new IOUSBPipeState;
    st->core = core;
    st->pipe = pipe;
    st->device = device;
    st->pipeZero = pipeZero;
    st->endpoint = endpoint;
    st->control = endpoint.type() == sim::usb::EndpointType::Control;
    // The fields below add up to 7 bytes: five of one byte and the two-byte wMaxPacketSize.
    st->descriptor.bLength = 7;
    st->descriptor.bDescriptorType = kUSBEndpointDesc;
    st->descriptor.bEndpointAddress = endpoint.bEndpointAddress;
    st->descriptor.bmAttributes = endpoint.bmAttributes;
    // Clients read this descriptor in USB byte order, which is little-endian: 512 (0x0200) is
    // stored as the bytes 00 02. The copy in st->endpoint stays in host order for the getters.
    st->descriptor.wMaxPacketSize = HostToUSBWord(endpoint.wMaxPacketSize);
    st->descriptor.bInterval = endpoint.bInterval;
    USBFamilyAccess::state(p) = st;
    return p;
}

void closePipe(IOUSBPipe* pipe) {
    IOUSBPipeState* st = pipe ? USBFamilyAccess::state(pipe) : nullptr;
    // exchange hands the old value to exactly one caller as false, so an explicit close followed
    // by free, or two threads closing at once, reach the controller only once.
    if (!st || st->closed.exchange(true)) return;
    if (auto hc = st->core->bus()) hc->closePipe(st->pipe);
}

IOReturn request(const std::shared_ptr<USBFamilyCore>& core, sim::usb::PipeId pipeZero, IOUSBDevRequest& req,
                 UInt32 noDataTimeout, UInt32 completionTimeout, sim::usb::Origin origin) {
    // Cleared before the bus is looked up, so a request that never starts doesn't leave an old
    // count behind.
    req.wLenDone = 0;
    auto hc = core->bus();
    if (!hc) return kIOReturnNoDevice;
    sim::usb::ControlTransfer t;
    t.setup = {req.bmRequestType, req.bRequest, req.wValue, req.wIndex, req.wLength};
    // The caller's memory is used directly, without a copy. That works because control() below
    // returns only when the transfer is over.
    t.data = static_cast<uint8_t*>(req.pData);
    t.noDataTimeoutMs = noDataTimeout;
    t.completionTimeoutMs = completionTimeout;
    t.origin = origin;
    sim::usb::TransferResult r = hc->control(pipeZero, t);
    // Stored whatever the status is, so the caller also sees how much moved before an error.
    req.wLenDone = r.actual;
    return toIOReturn(r.status);
}

}  // namespace usbfamily

void IOUSBPipe::free() {
    // Must come before the delete, as closePipe reads the state. A pending asynchronous transfer
    // holds a reference to the pipe, so free can't run under it, but it can run from inside a
    // completion that drops the last one.
    usbfamily::closePipe(this);
    delete m_state;
    m_state = nullptr;
    super::free();
}

const IOUSBEndpointDescriptor* IOUSBPipe::GetEndpointDescriptor() const {
    // Points into the pipe's own state, so it is valid only as long as the caller keeps the pipe.
    return m_state ? &m_state->descriptor : nullptr;
}

UInt8 IOUSBPipe::GetDirection() const {
    // A control pipe carries data both ways, so the direction bit of its address says nothing
    // here.
    if (!m_state || m_state->control) return kUSBAnyDirn;
    return m_state->endpoint.isIn() ? kUSBIn : kUSBOut;
}

UInt8 IOUSBPipe::GetType() const {
    return m_state ? UInt8(m_state->endpoint.type()) : UInt8(kUSBControl);
}
UInt8 IOUSBPipe::GetEndpointNumber() const {
    return m_state ? m_state->endpoint.number() : 0;
}
UInt8 IOUSBPipe::GetAddress() const {
    return m_state ? m_state->endpoint.bEndpointAddress : 0;
}
UInt16 IOUSBPipe::GetMaxPacketSize() const {
    return m_state ? m_state->endpoint.packetBytes() : 0;
}
UInt8 IOUSBPipe::GetInterval() const {
    return m_state ? m_state->endpoint.bInterval : 0;
}

namespace {
// The bus and the pipe, or why there is none.
IOReturn busOf(IOUSBPipeState* st, std::shared_ptr<sim::usb::HostController>& hc) {
    // Closed is tested before the bus, so a closed pipe reports kIOReturnNotOpen even when the bus
    // is gone too. On success the caller's hc keeps the controller alive until it goes out of
    // scope.
    if (!st || st->closed) return kIOReturnNotOpen;
    hc = st->core->bus();
    return hc ? kIOReturnSuccess : kIOReturnNoDevice;
}

uint8_t* bytesOf(IOMemoryDescriptor* buffer, IOByteCount needed) {
    // Null stands for a missing or short buffer. It can also come back when needed is 0, so
    // callers treat it as an error only if they want bytes.
    if (!buffer || needed > buffer->getLength()) return nullptr;
    IOByteCount length = 0;
    IOPhysicalAddress address = buffer->getPhysicalSegment(0, &length);
    // Only the first segment is asked for, so the bytes must be contiguous: if 2000 are needed and
    // the segment at offset 0 holds 1024, the buffer is refused although its total length may
    // suffice.
    if (!address || length < needed) return nullptr;
    // In the simulation a physical address is a pointer in this process, which is why the cast
    // gives usable memory.
    return reinterpret_cast<uint8_t*>(uintptr_t(address));
}
}  // namespace

IOReturn IOUSBPipe::Abort() {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(m_state, hc);
    // kIOReturnSuccess is 0, so a nonzero r is the reason there is no bus.
    return r ? r : toIOReturn(hc->abortPipe(m_state->pipe));
}

IOReturn IOUSBPipe::Reset() {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(m_state, hc);
    if (r) return r;
    // Pending transfers are aborted before the halt is cleared, so they don't carry on once the
    // pipe runs again. The abort's own status is dropped; the caller gets that of the clear.
    hc->abortPipe(m_state->pipe);
    return toIOReturn(hc->clearPipeHalt(m_state->pipe));
}

IOReturn IOUSBPipe::ClearStall() {
    return ClearPipeStall(true);
}

IOReturn IOUSBPipe::ClearPipeStall(bool withDeviceRequest) {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(m_state, hc);
    if (r) return r;
    r = toIOReturn(hc->clearPipeHalt(m_state->pipe));
    // The controller's side is cleared first, and the device is told only if that worked. Control
    // pipes skip the request.
    if (r || !withDeviceRequest || m_state->control) return r;
    IOUSBDevRequest req{};
    req.bmRequestType = USBmakebmRequestType(kUSBOut, kUSBStandard, kUSBEndpoint);
    req.bRequest = kUSBRqClearFeature;
    req.wValue = kUSBFeatureEndpointStall;
    // The full address with its direction bit, since IN and OUT endpoints of one number halt
    // separately: IN endpoint 1 is 0x81, so wIndex is 0x0081. The request travels over pipe zero,
    // as the halted pipe can't carry it.
    req.wIndex = m_state->endpoint.bEndpointAddress;
    return usbfamily::request(m_state->core, m_state->pipeZero, req, kUSBDefaultControlNoDataTimeoutMS,
                              kUSBDefaultControlCompletionTimeoutMS);
}

IOReturn IOUSBPipe::SetPipePolicy(UInt16 maxPacketSize, UInt8 maxInterval) {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(m_state, hc);
    return r ? r : toIOReturn(hc->setPipePolicy(m_state->pipe, maxPacketSize, maxInterval));
}

namespace {

// More entries than a second of microframes is no frame list a driver means.
constexpr UInt32 kMaxIsocFrames = 8 * 1024;

// Bulk and interrupt transfers, with either kind of completion.
template <class Completion>
IOReturn dataTransfer(IOUSBPipe* pipe, IOUSBPipeState* st, bool in, IOMemoryDescriptor* buffer, UInt32 noData,
                      UInt32 completionTimeout, IOByteCount reqCount, Completion* completion,
                      IOByteCount* done) {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(st, hc);
    if (r) return r;
    auto type = st->endpoint.type();
    if (type != sim::usb::EndpointType::Bulk && type != sim::usb::EndpointType::Interrupt)
        return kIOReturnBadArgument;
    // A Read on an OUT pipe or a Write on an IN pipe ends here. The size limit protects the
    // narrowing to UInt32 below, where 0x100000010 would turn into 0x10.
    if (st->endpoint.isIn() != in || !buffer || reqCount > UINT32_MAX) return kIOReturnBadArgument;
    uint8_t* bytes = bytesOf(buffer, reqCount);
    // A transfer of zero bytes is valid and needs no mapped memory, though it still needs a buffer
    // object.
    if (reqCount && !bytes) return kIOReturnBadArgument;
    if (done) *done = 0;
    sim::usb::DataTransfer t{bytes, UInt32(reqCount), noData, completionTimeout};
    // No completion means a synchronous transfer: data() blocks this thread and the byte count
    // goes out through done.
    if (!completion) {
        sim::usb::TransferResult result = hc->data(st->pipe, t);
        if (done) *done = result.actual;
        return toIOReturn(result.status);
    }
    if (!completion->action) return kIOReturnBadArgument;
    // Copied, because the caller's struct may be gone by the time the transfer ends.
    Completion c = *completion;
    // The callback uses both objects after this call has returned. These references keep them
    // alive even if the client releases its own in the meantime.
    pipe->retain();
    buffer->retain();
    const UInt32 requested = UInt32(reqCount);
    sim::usb::Status s =
        hc->submitData(st->pipe, t, [pipe, buffer, c, requested](const sim::usb::TransferResult& x) {
            // The two completion types have actions with different parameters, so only the
            // matching call may be compiled. Both get the bytes left over, not the bytes moved:
            // 512 requested and 100 moved gives 412.
            if constexpr (std::is_same_v<Completion, IOUSBCompletionWithTimeStamp>)
                c.action(c.target, c.parameter, toIOReturn(x.status), requested - x.actual,
                         absoluteTime(x.timeNs));
            else
                c.action(c.target, c.parameter, toIOReturn(x.status), requested - x.actual);
            // Released after the action, so the client can still use the buffer inside it.
            buffer->release();
            pipe->release();
        });
    // A refused submission is taken to mean that the callback won't run, so its references are
    // dropped here. Releasing in both places would free the objects too early.
    if (s != sim::usb::Status::Ok) {
        buffer->release();
        pipe->release();
    }
    return toIOReturn(s);
}

IOReturn isocTransfer(IOUSBPipe* pipe, IOUSBPipeState* st, bool in, IOMemoryDescriptor* buffer,
                      UInt64 frameStart, UInt32 numFrames, IOUSBLowLatencyIsocFrame* frames,
                      IOUSBLowLatencyIsocCompletion* completion, UInt32 updateFrequency) {
    std::shared_ptr<sim::usb::HostController> hc;
    IOReturn r = busOf(st, hc);
    if (r) return r;
    if (st->endpoint.type() != sim::usb::EndpointType::Isochronous || st->endpoint.isIn() != in)
        return kIOReturnBadArgument;
    // There is no synchronous form for isochronous transfers, so a completion with an action is
    // required.
    if (!buffer || !frames || !numFrames || !completion || !completion->action) return kIOReturnBadArgument;
    // Checked before the resize, which allocates by this count: 8192 entries pass, 8193 don't.
    if (numFrames > kMaxIsocFrames) return kIOReturnBadArgument;
    sim::usb::IsocTransfer t;
    t.reqCounts.resize(numFrames);
    IOByteCount total = 0;
    for (UInt32 i = 0; i < numFrames; ++i) {
        t.reqCounts[i] = frames[i].frReqCount;
        // The frames lie back to back in the buffer, so it must hold their sum: requests of 192,
        // 192 and 196 bytes need 580.
        total += frames[i].frReqCount;
    }
    t.data = bytesOf(buffer, total);
    if (total && !t.data) return kIOReturnBadArgument;
    t.length = total;
    t.frameStart = frameStart;
    t.updateFrequency = updateFrequency;
    // On the bus thread as the entries are served: the caller's frame list is brought up to date.
    t.framesUpdated = [frames](const sim::usb::IsocFrame* f, uint32_t first, uint32_t count) {
        // first is an index into the whole list, for f as well as for frames: first 8 and count 4
        // update entries 8 to 11.
        for (uint32_t i = first; i < first + count; ++i) {
            frames[i].frStatus = toIOReturn(f[i].status);
            frames[i].frActCount = f[i].actCount;
            frames[i].frTimeStamp = absoluteTime(f[i].timeNs);
        }
    };
    IOUSBLowLatencyIsocCompletion c = *completion;
    // The pipe and buffer are retained until the callback, but the frame list is a plain pointer.
    // The caller must keep it in place until the completion has run.
    pipe->retain();
    buffer->retain();
    sim::usb::Status s = hc->submitIsoc(
        st->pipe, std::move(t),
        [pipe, buffer, c, frames](sim::usb::Status status, const sim::usb::IsocFrame*, uint32_t) {
            // The client gets back its own list, already in IOReturn codes and clock ticks, not
            // the controller's array.
            c.action(c.target, c.parameter, toIOReturn(status), frames);
            buffer->release();
            pipe->release();
        });
    // As in dataTransfer, a refused submission gives back the references the callback would have
    // dropped.
    if (s != sim::usb::Status::Ok) {
        buffer->release();
        pipe->release();
    }
    return toIOReturn(s);
}

}  // namespace

IOReturn IOUSBPipe::Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                         IOByteCount reqCount, IOUSBCompletion* completion, IOByteCount* bytesRead) {
    return dataTransfer(this, m_state, true, buffer, noDataTimeout, completionTimeout, reqCount, completion,
                        bytesRead);
}

IOReturn IOUSBPipe::Read(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                         IOByteCount reqCount, IOUSBCompletionWithTimeStamp* completion,
                         IOByteCount* bytesRead) {
    return dataTransfer(this, m_state, true, buffer, noDataTimeout, completionTimeout, reqCount, completion,
                        bytesRead);
}

IOReturn IOUSBPipe::Write(IOMemoryDescriptor* buffer, UInt32 noDataTimeout, UInt32 completionTimeout,
                          IOByteCount reqCount, IOUSBCompletion* completion) {
    // There is nowhere to return a count, so a synchronous write reports only its status.
    return dataTransfer(this, m_state, false, buffer, noDataTimeout, completionTimeout, reqCount, completion,
                        static_cast<IOByteCount*>(nullptr));
}

IOReturn IOUSBPipe::Read(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                         IOUSBLowLatencyIsocFrame* frameList, IOUSBLowLatencyIsocCompletion* completion,
                         UInt32 updateFrequency) {
    return isocTransfer(this, m_state, true, buffer, frameStart, numFrames, frameList, completion,
                        updateFrequency);
}

IOReturn IOUSBPipe::Write(IOMemoryDescriptor* buffer, UInt64 frameStart, UInt32 numFrames,
                          IOUSBLowLatencyIsocFrame* frameList, IOUSBLowLatencyIsocCompletion* completion,
                          UInt32 updateFrequency) {
    return isocTransfer(this, m_state, false, buffer, frameStart, numFrames, frameList, completion,
                        updateFrequency);
}
