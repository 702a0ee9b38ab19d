/*
 * Answers the numbered requests that arrive over two kinds of client connection, the HAL's and the
 * Audio Server plug-in's. dispatch picks the case by iReq, reads arguments from the input payload
 * and writes results into the output payload; the longer requests have helpers, the others call
 * the device or the service directly. A first switch serves both kinds, with their differences
 * chosen by the hal flag, and a second one serves requests that belong to one kind alone.
 */
#include "KVAudioRequests.h"

#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVIOTrace.h>
#include <mach/mach_time.h>

#include <cstring>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVDevice.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_ControlRequests.h"
#include "QS_Dispatch.h"
#include "QS_StateChange.h"

namespace KVAudioRequests {
namespace {

using Kind = KVAudioConnection::Kind;
using Service = KVKernelDeviceTEMBRAORVEX;

// Rounded up, so that a shorter last chunk counts too: 1000 bytes in chunks of 400 would give 1399
// / 400 = 3.
constexpr uint32_t kDeviceInfoChunks =
    (KVDevice::kAPIDeviceInfoSize + kDeviceInfoChunkSize - 1) / kDeviceInfoChunkSize;

// Vendor requests of the mixer (register read and the values write).
constexpr uint8_t kVendorMixerRegister = 0x49;
constexpr uint8_t kVendorMixerValues = 0x54;
constexpr uint8_t kMixerModeBit = 0x10;

// The device family whose mixer register carries the 2x2 mode bit that
// request 38 sets; on every other device the mode-0 branch would rewrite the
// channel counts of a device that has no such mode.
constexpr KVDeviceRow kMixerRegisterDevices[] = {
    {0x4E82, kAnyRelease, {0x8040, 0x8041, 0x8046, 0x8048}},
};

// Decides the mode-0 branch of setMixerMode and nothing else; the register itself is read there
// for every device.
bool readsMixerRegister(const KVDevice& device) {
    const VIDPID id = device.getVIDPID();
    for (const KVDeviceRow& row : kMixerRegisterDevices)
        if (row.matches(id)) return true;
    return false;
}

// Copying through memcpy means p needs no alignment. The bytes are taken in host order, as the
// write helpers below store them.
uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void writeU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
void writeU16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, sizeof v);
}
void writeU64(uint8_t* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

void logName(const char* name) {
    IOLog("USB: %s\n", name);
}

// Keeps the low 32 bits of the pointer, enough to tell objects apart in a log line but not to find
// one again.
unsigned addressWord(const void* p) {
    return unsigned(reinterpret_cast<uintptr_t>(p));
}

int64_t hostMilliseconds() {
    return int64_t(mach_absolute_time() / 1000000);
}

// Hands out the device information one chunk per call. The client asks by chunk number, and iReq
// of the reply carries the bytes copied instead of a request number, or 0 when the call is
// refused.
IOReturn getDeviceInfo(KVKernelDeviceTEMBRAORVEX& service, const OSXDispatch& in, OSXDispatch& out) {
    const uint32_t chunk = readU32(in.payload);
    const APIDeviceInfo* info = service.getAPIDeviceInfoPtr();
    // The chunk number is checked before the position is computed, so no
    // 32-bit wrap can reach another chunk.
    if (!info || chunk >= kDeviceInfoChunks) {
        out.iReq = 0;
        return kIOReturnBadArgument;
    }
    const uint32_t position = chunk * kDeviceInfoChunkSize;
    // What is left from this position on, cut to one chunk below. With 1000 bytes in chunks of
    // 400, chunk 2 starts at 800 and copies 200.
    uint32_t count = KVDevice::kAPIDeviceInfoSize - position;
    if (count > kDeviceInfoChunkSize) count = kDeviceInfoChunkSize;
    std::memcpy(out.payload, reinterpret_cast<const uint8_t*>(info) + position, count);
    out.iReq = int32_t(count);
    return kIOReturnSuccess;
}

// The input ring's history into the driver block's copy area; waits while a
// completion stores a pair.
IOReturn getTimeStamps(KVDevice& device) {
    // Both ends of the copy must exist: the ring as source and the driver block as target.
    if (!device.mInputRing.shared() || !device.mpDriverSM) {
        IOLog("Req_GetTimeStamps failed\n");
        return kIOReturnNoMemory;
    }
    device.mInputRing.CopyData(device.mpDriverSM->mTimeStamps);
    return kIOReturnSuccess;
}

IOReturn prepareNewConfig(KVDevice& device, const OSXDispatch& in, const IOUserClient* issuer) {
    QsChannelSettings settings;
    std::memcpy(&settings, in.payload, sizeof settings);
    // The return value decides only whether the stream is started here; the client gets success in
    // both cases. A null issuer marks the request as anonymous.
    if (device.onPrepareNewConfig(settings, issuer, false)) device.startStreamAfterConfig();
    return kIOReturnSuccess;
}

// Passes a client's control request on to the USB device. The request is worked on as a local
// copy, and only a device-to-host request writes a length and data into the reply.
IOReturn stdOrVendorRequest(Kind kind, KVKernelDeviceTEMBRAORVEX& service, const OSXDispatch& in,
                            OSXDispatch& out) {
    logName("Req_stdOrVendorRequest");
    QS_DeviceRequest request;
    std::memcpy(&request, in.payload, sizeof request);
    // Tested on the local copy, so the fields that were checked are the ones sent.
    if (!isValidDeviceRequest(request)) {
        IOLog("USB: %s %d\n", "Req_stdOrVendorRequest refused, length", int(request.length));
        return kIOReturnBadArgument;
    }
    // The HAL connection hands its own length word to the request, so it
    // learns the count transferred; the Audio Server connection a copy.
    uint32_t length = request.length;
    const IOReturn status =
        service.deviceRequest(Service::EDirection(request.direction), Service::EDRQ_Level(request.level),
                              Service::EDRQ_Recipient(request.recipient), request.bRequest, request.wValue,
                              request.wIndex, request.data, length, false, 5);
    if (status != kIOReturnSuccess) {
        IOLog("USB: %s 0x%X\n", "mKernelDevice->deviceRequest failed with status", unsigned(status));
        // The HAL sees the failure as a bad argument, while the plug-in gets success with its
        // reply payload unwritten.
        return kind == Kind::HAL ? kIOReturnBadArgument : kIOReturnSuccess;
    }
    if (kind == Kind::HAL) request.length = length;
    IOLog("USB: %s %d\n", "mKernelDevice->deviceRequest success with length", int(request.length));
    // 0x80 is the device-to-host direction of a USB request. The length is tested again because
    // the HAL path has just replaced it with the count from the transfer, and the copy must fit
    // the reply's data field.
    if (request.direction == 0x80 && request.length <= kDeviceRequestDataSize) {
        auto* reply = reinterpret_cast<QS_DeviceRequest*>(out.payload);
        std::memcpy(&reply->length, &request.length, sizeof request.length);
        std::memcpy(reply->data, request.data, request.length);
    }
    return kIOReturnSuccess;
}

// Reads the mixer register from the device, changes the mode bit in that value and keeps the
// result in the device object. The register is not written back to the device here.
IOReturn setMixerMode(KVKernelDeviceTEMBRAORVEX& service, KVDevice& device, const OSXDispatch& in) {
    const uint8_t mode = in.payload[1];
    IOLog("Req_SetMixerMode %d (was %d)\n", int(mode), int(device.mKT580Mode));
    uint8_t reg = 0;
    uint32_t length = 1;
    service.deviceRequest(Service::kDeviceToHost, Service::kVendor, Service::kDevice, kVendorMixerRegister, 0,
                          1, &reg, length, false, 5);
    service.setProperty("MixerMode", static_cast<unsigned long long>(mode), 32);
    const uint8_t was = reg;
    // Only the mode bit changes. A register of 0x30 becomes 0x20 for any mode other than 0; for
    // mode 0 on a listed device 0x20 becomes 0x30, and on other devices the value is kept as read.
    if (mode != 0) {
        reg &= uint8_t(~kMixerModeBit);
    } else if (readsMixerRegister(device)) {
        // Mode 0 on a listed device goes with two channels, so the counts are set together with
        // the bit.
        device.setReadChannels(2, 2);
        reg |= kMixerModeBit;
    }
    IOLog("Req_SetMixerMode: inMode=%d set KT580Registers[2] to 0x%02X (was 0x%02X)\n", int(mode),
          unsigned(reg), unsigned(was));
    device.KT580Registers[2] = reg;
    return kIOReturnSuccess;
}

IOReturn setMixerValues(Kind kind, KVKernelDeviceTEMBRAORVEX& service, KVDevice& device,
                        const OSXDispatch& in) {
    uint16_t bitmap, knob;
    // The bitmap is in payload bytes 0 and 1, the knob in bytes 2 and 3; Req_GetMixerValues
    // replies in the same layout.
    std::memcpy(&bitmap, in.payload, sizeof bitmap);
    std::memcpy(&knob, in.payload + 2, sizeof knob);
    device.mMixerBitmap = bitmap;
    device.mMixerKnob = knob;
    if (kind == Kind::HAL)
        IOLog("Req_SetMixerValues bitmap %02X knob %02X\n", unsigned(bitmap), unsigned(knob));
    else
        IOLog("Req_SetMixerValues bitmap %02X (%d) knob %02X (%d)\n", unsigned(bitmap), int(bitmap),
              unsigned(knob), int(knob));
    uint32_t length = 0;
    // There is no data stage: the knob travels as wValue and the bitmap as wIndex, with a null
    // buffer and length 0.
    service.deviceRequest(Service::kHostToDevice, Service::kVendor, Service::kDevice, kVendorMixerValues,
                          knob, bitmap, nullptr, length, false, 5);
    service.setProperty("MixerValues", static_cast<unsigned long long>(bitmap), 16);
    service.setProperty("MixerKnob", static_cast<unsigned long long>(knob), 16);
    // Sent after the stored values and properties are updated, so a client that reacts with
    // Req_GetMixerValues reads the new ones.
    service.messageToClients(STC_MIXERVALUESCHANGED, 0, 0, 0);
    return kIOReturnSuccess;
}

// The control block goes to the device's dispatcher in kernel storage; the
// reply carries the whole block as the dispatcher left it.
IOReturn deviceDispatch(KVDevice& device, IOUserClient* client, const OSXDispatch& in, OSXDispatch& out) {
    QS_Dispatch block;
    std::memcpy(&block, in.payload, sizeof block);
    const IOReturn status = device.onDispatchStreaming(client, &block);
    // Copied back whatever the status, so the client also sees what a failed dispatch left in the
    // block.
    std::memcpy(out.payload, &block, sizeof block);
    return status;
}

}  // namespace

// Entry point for one request. The return value goes with the reply in out, and a case that has
// nothing to report leaves the payload alone.
IOReturn dispatch(KVAudioConnection& connection, KVKernelDeviceTEMBRAORVEX& service, KVDevice& device,
                  const OSXDispatch& in, OSXDispatch& out) {
    const Kind kind = connection.connectionKind();
    const bool hal = kind == Kind::HAL;
    IOUserClient* self = connection.connectionObject();
    // The control updates name the HAL connection as their issuer; the Audio
    // Server plug-in asks for them anonymously.
    IOUserClient* issuer = hal ? self : nullptr;
    // Logs for the plug-in's connection alone; the HAL's same request passes without this line.
    auto asLog = [&](const char* name) {
        if (!hal) logName(name);
    };

    switch (in.iReq) {
        case Req_ConfigureDevice: {
            logName("Req_ConfigureDevice");
            // The settings the client wrote into the block, taken once.
            device.takeClientSettings();
            // The client settings are taken before this call so that it can work with them. A
            // failure returns before the stream is started or any client is told.
            const IOReturn status = service.reqConfigureDevice();
            if (status != kIOReturnSuccess) return status;
            device.startStreamAfterConfig();
            if (hal) {
                logName("Req_ConfigureDevice: notify clients");
                // Comes after startStreamAfterConfig has returned, and only for a request from the
                // HAL.
                service.messageToClients(STC_INITCOMPLETE, 0, 0, 0);
            }
            return kIOReturnSuccess;
        }
        case Req_AttachClient: {
            // Attaching is for the HAL: the plug-in's request is logged and succeeds without a
            // slot in the reply.
            if (!hal) {
                IOLog("USB: %s 0x%X\n", "!!!!Req_AttachClient", addressWord(self));
                return kIOReturnSuccess;
            }
            IOLog("USB: %s 0x%X\n", "Req_AttachClient", addressWord(self));
            // The slot is written to the reply on failure too, where -1 remains unless
            // attachOutput has set it.
            int32_t slot = -1;
            const IOReturn status =
                connection.attachOutput(int32_t(readU32(in.payload)), uint32_t(in.iParam), slot);
            writeU32(out.payload, uint32_t(slot));
            return status;
        }
        case Req_DetachClient:
            IOLog("USB: %s 0x%X\n", hal ? "Req_DetachClient" : "!!!!Req_DetachClient", addressWord(self));
            return connection.detachOutput();
        case Req_GetDeviceInfo:
            return getDeviceInfo(service, in, out);
        case Req_PrepareNewConfigRegular:
            if (!hal)
                IOLog("@%lld Req_PrepareNewConfigRegular\n", static_cast<long long>(hostMilliseconds()));
            logName("Req_PrepareNewConfigRegular");
            // The connection is named as issuer for both kinds here, unlike the control updates,
            // where the plug-in's issuer is null.
            return prepareNewConfig(device, in, self);
        case Req_PrepareNewConfigAnonymous:
            logName("Req_PrepareNewConfigAnonymous");
            return prepareNewConfig(device, in, nullptr);
        case Req_UpdateMuteStatus:
            device.UpdateMuteStatus(issuer);
            return kIOReturnSuccess;
        case Req_UpdateMonitorStatus:
            if (!hal) {
                // The Audio Server plug-in forwards no monitor value.
                logName("Req_UpdateMonitorStatus");
                return kIOReturnSuccess;
            }
            device.UpdateMonitorStatus(int32_t(readU32(in.payload)), self);
            return kIOReturnSuccess;
        case Req_UpdateVolumeStatus:
            // Any word other than 0 counts as true.
            device.UpdateVolumeStatus(readU32(in.payload) != 0, issuer);
            return kIOReturnSuccess;
        case Req_stdOrVendorRequest:
            return stdOrVendorRequest(kind, service, in, out);
        case Req_GetAllocatedBandWidth:
            asLog("Req_GetAllocatedBandWidth");
            writeU32(out.payload, uint32_t(service.GetAllocatedBandWidth()));
            return kIOReturnSuccess;
        case Req_GetFreeBandWidth:
            asLog("Req_GetFreeBandWidth");
            writeU32(out.payload, uint32_t(service.GetFreeBandWidth()));
            return kIOReturnSuccess;
        case Req_GetCanMonitor:
            asLog("Req_GetCanMonitor");
            writeU32(out.payload, device.getCanMonitor() ? 1 : 0);
            return kIOReturnSuccess;
        case Req_GetMonitorValue:
            asLog("Req_GetMonitorValue");
            writeU32(out.payload, device.getMonitorValue());
            return kIOReturnSuccess;
        case Req_UpdateDataSourceSelector:
            asLog("Req_UpdateDataSourceSelector");
            device.UpdateDataSourceSelector(issuer);
            return kIOReturnSuccess;
        case Reg_SetHALversion:
            asLog("Reg_SetHALversion");
            device.setHALVersion(readU32(in.payload));
            return kIOReturnSuccess;
        case Reg_GetHALversion:
            asLog("Reg_GetHALversion");
            writeU32(out.payload, device.getHALVersion());
            return kIOReturnSuccess;
        case Reg_GetUSBversion:
            asLog("Reg_GetUSBversion");
            writeU32(out.payload, device.getUSBVersion());
            return kIOReturnSuccess;
        case Req_getDriverClientID:
            logName("Req_getDriverClientID");
            // This reply takes 8 bytes of the payload, where the single-value replies around it
            // take 4.
            writeU64(out.payload, kernelClientIDOf(self));
            return kIOReturnSuccess;
        case Reg_GetNumHubs:
            asLog("Reg_GetNumHubs");
            writeU32(out.payload, device.mNumHubs);
            return kIOReturnSuccess;
        case Req_getConfigStatus:
            asLog("Req_getConfigStatus");
            IOLog("Requesting status: 0x%08x\n", unsigned(service.m_uConfigStatus));
            writeU32(out.payload, service.m_uConfigStatus);
            return kIOReturnSuccess;
        case Req_ConnectClient: {
            const int32_t pid = int32_t(readU32(in.payload));
            connection.setClientProcessID(pid);
            IOLog("*** Connected to client %d ***\n", int(pid));
            return kIOReturnSuccess;
        }
        case Req_HandleStreamBroken1:
            asLog("Req_HandleStreamBroken1");
            // Only the first client after a break recovers; the others hear so.
            return device.handleStreamBroken(1) ? kIOReturnSuccess : kIOReturnNotPrivileged;
        case Req_HandleStreamBroken2:
            asLog("Req_HandleStreamBroken2");
            // Unlike stage 1, the result is not passed on, so each caller gets success.
            device.handleStreamBroken(2);
            return kIOReturnSuccess;
        case Req_UserConfigChanged:
            // Reading the flag also clears it, so a change is reported once: the first call after
            // it gets 1, the next gets 0 until the flag is set again. Register and mode follow in
            // bytes 1 and 2, cut to 8 bits.
            out.payload[0] = device.mbUserConfigurationChanged ? 1 : 0;
            device.mbUserConfigurationChanged = 0;
            out.payload[1] = uint8_t(device.KT580Registers[2]);
            out.payload[2] = uint8_t(device.mKT580Mode);
            return kIOReturnSuccess;
        case Req_ReEnumerateDevice:
            IOLog("ReEnumerateDevice\n");
            // Re-enumeration makes the USB stack discover the device anew, so the client must
            // expect its connection to end. Without a USB device nothing happens and the request
            // still succeeds.
            if (IOUSBDevice* usb = service.m_pUSBDevice) usb->ReEnumerateDevice(0);
            return kIOReturnSuccess;
        case Req_DeviceDispatch:
            return deviceDispatch(device, self, in, out);
        case Req_SetMixerMode:
            return setMixerMode(service, device, in);
        case Req_GetMixerValues:
            writeU16(out.payload, device.mMixerBitmap);
            writeU16(out.payload + 2, device.mMixerKnob);
            return kIOReturnSuccess;
        case Req_SetMixerValues:
            return setMixerValues(kind, service, device, in);
        // Not an error yet: the number may belong to one of the kind-specific switches below.
        default:
            break;
    }

    // The kind decides which numbers are known from here on. Req_GetTimeStamps from the HAL, for
    // example, matches nothing and ends at the log line below.
    if (hal) {
        switch (in.iReq) {
            case Req_GetAshvornRouting:
                writeU32(out.payload, uint32_t(device.getAshvornRoutingValue()));
                return kIOReturnSuccess;
            case Req_SetAshvornRouting:
                device.UpdateAshvornRouting(int32_t(readU32(in.payload)), self);
                return kIOReturnSuccess;
            default:
                break;
        }
    } else {
        switch (in.iReq) {
            case Req_GetTimeStamps:
                // The time stamps go into the shared driver block, not into the reply payload, so
                // the client reads them from its mapping.
                return getTimeStamps(device);
            case Req_GetStreamingStarted:
                // Reduced to exactly 1 or 0 for the client.
                writeU32(out.payload, device.m_bStreamingStarted ? 1 : 0);
                return kIOReturnSuccess;
            case Req_SystemSleep:
                service.systemSleep();
                return kIOReturnSuccess;
            case Req_SystemWakeUp:
                service.systemWakeUp();
                return kIOReturnSuccess;
            default:
                break;
        }
    }
    IOLog("unhandled inStruct->iReq %d\n", int(in.iReq));
    // An unknown number is an error for the HAL, while the plug-in gets success although nothing
    // was done and its payload is unchanged. A new request therefore needs its case in the right
    // switch, or the plug-in cannot tell that it went unanswered.
    return hal ? kIOReturnBadArgument : kIOReturnSuccess;
}

}  // namespace KVAudioRequests
