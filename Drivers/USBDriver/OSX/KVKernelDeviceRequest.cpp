// Control requests of the service: every request the device object, the
// controls and the vendor commands send goes through deviceRequest. Blocking:
// each attempt may take up to 500 ms. Called from the start thread, the
// user-client threads (under the user-dispatch lock) and the stream control.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <KVIOTrace.h>

#include <cstring>

#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

// The first limit applies while no data moves, the second to the whole request. Both start afresh
// with each attempt.
constexpr UInt32 kNoDataTimeoutMs = 100;
constexpr UInt32 kCompletionTimeoutMs = 500;
// wLength is a 16-bit field. A caller's length of 70000 is cut to 65535 here; without the cap, the
// cast to UInt16 would wrap it to 4464.
constexpr uint32_t kMaxRequestLength = 0xFFFF;

// A device that needs a pause before every control request.
bool pausesBeforeRequests(IOUSBDevice* device) {
    return device->GetVendorID() == 0x2E47 && device->GetProductID() == 0x0002;
}

}  // namespace

// On entry `length` is the capacity of `data`. After a successful read it holds the bytes
// received; a write or a failed request leaves it as it was. The result is the status of the last
// attempt, or kIOReturnError when none was made. The unnamed bool has no effect.
IOReturn KVKernelDeviceTEMBRAORVEX::deviceRequest(EDirection direction, EDRQ_Level level,
                                                  EDRQ_Recipient recipient, uint8_t bRequest, uint16_t wValue,
                                                  uint16_t wIndex, void* data, uint32_t& length, bool,
                                                  int retries) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::deviceRequest", int(bRequest));
    if (retries < 1) retries = 1;
    if (retries > 5) retries = 5;
    IOUSBDevice* device = m_pUSBDevice;
    if (!device) {
        trace.trace("Device is NULL returning");
        return kIOReturnError;
    }
    // The calls below block, so a reference of its own keeps the device object alive until the
    // matching release at the end.
    device->retain();

    const bool in = direction == kDeviceToHost;
    // Never more than the caller's buffer, and never more than a request can carry.
    const uint32_t requested = data ? (length < kMaxRequestLength ? length : kMaxRequestLength) : 0;
    IOUSBDevRequest request{};
    IOReturn status = kIOReturnError;
    // The first try is not counted as a retry: retries = 3 gives up to four attempts, and after
    // the clamp to 1..5 the range is two to six.
    for (int attempt = 0; status != kIOReturnSuccess && attempt <= retries; ++attempt) {
        // Looks at the previous attempt's status. This error ends the loop at once, while other
        // failures use up the remaining attempts.
        if (status == kIOReturnDeviceError) {
            trace.trace("kIOReturnDeviceError (2E9) returning");
            break;
        }
        // Checked before each attempt, so a terminating service waits for at most the attempt
        // already under way.
        if (m_bTerminateRequested) {
            trace.trace("m_bTerminateRequested returning");
            break;
        }
        request.bmRequestType = UInt8(unsigned(direction) | unsigned(level) | unsigned(recipient));
        request.bRequest = bRequest;
        request.wValue = wValue;
        request.wIndex = wIndex;
        request.wLength = UInt16(requested);
        request.pData = data;
        request.wLenDone = 0;
        if (in && data && requested) {
            trace.trace("clearing memory");
            std::memset(data, 0, requested);
        }
        if (pausesBeforeRequests(device)) IOSleep(2);
        IOLog("before m_pUSBDevice->DeviceRequest size=%d 0x%02x-%02x-%04x-%04x\n", int(request.wLength),
              unsigned(request.bmRequestType), unsigned(request.bRequest), unsigned(request.wValue),
              unsigned(request.wIndex));
        status = device->DeviceRequest(&request, kNoDataTimeoutMs, kCompletionTimeoutMs);
        if (status != kIOReturnSuccess) {
            IOLog("DeviceRequest returns %08X\n", unsigned(status));
            IOLog("USB: %s 0x%X 0x%X\n", "   deviceRequest Callresult/iRetry:", unsigned(status),
                  unsigned(attempt));
            // A stalled pipe zero is cleared even after the last attempt, so the next caller's
            // request does not find it halted. Passing true also sends the clear to the device,
            // not just to the controller.
            if (status == kIOUSBPipeStalled) {
                IOLog("USB: %s\n", "PIPE STALLED");
                if (IOUSBPipe* zero = device->GetPipeZero()) {
                    zero->retain();
                    IOReturn cleared = zero->ClearPipeStall(true);
                    IOLog("USB: %s 0x%X\n", "pPipeZero->ClearPipeStall returned", unsigned(cleared));
                    zero->release();
                } else {
                    IOLog("USB: %s\n", "PipeZero not found");
                }
            }
            continue;
        }
        if (in && data) {
            // Keeps the byte count within the caller's buffer, whatever the stack reports, because
            // the dump below reads that many bytes.
            const uint32_t done = request.wLenDone < requested ? request.wLenDone : requested;
            IOLog("transfered bytes %d\n", int(done));
            length = done;
            const auto* bytes = static_cast<const uint8_t*>(data);
            for (uint32_t i = 0; i < done; ++i) IOLog("%02x ", unsigned(bytes[i]));
            IOLog("\n");
        }
    }
    device->release();
    return status;
}
