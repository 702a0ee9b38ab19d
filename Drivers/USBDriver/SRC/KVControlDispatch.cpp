// The control requests: one QS_Dispatch block, a code and its parameters,
// answered in the same block. The control connection reaches onDispatch, the
// audio connections (request 35) onDispatchStreaming with their own identity,
// which the exclusive-owner codes compare. The block is kernel storage (the
// connection copied it); a refused code leaves it as it came. The settings,
// owners and texts are the device object's own records; a code that changes
// one publishes the driver block's copy.
//
// Threads: the calling connection's, under the service's user-dispatch lock,
// so no two control requests of one device run at once.
#include <IOKit/IOLib.h>
#include <IOKit/IOUserClient.h>
#include <KVIOTrace.h>

#include <cstring>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_ControlRequests.h"
#include "QS_StateChange.h"

namespace {

using Service = KVKernelDeviceTEMBRAORVEX;

// Which entry point serves a code: C the control connection, S audio request 35.
constexpr uint8_t C = 1, S = 2;
constexpr uint8_t kServedBy[EPT_LastCode + 1] = {
    C | S, C | S, C | S, C | S, C,     C,     C,     C,     C,     C,      // 0-9
    C,     C,     C,     C,     C,     C | S, C | S, C | S, C | S, C | S,  // 10-19
    C | S, C | S, C | S, C | S, C | S, C,     C,     C,     C,     S,      // 20-29
    S,     S,     S,     C,     C,     C | S, C,     C | S, C | S, C | S,  // 30-39
    C | S, C | S, C | S, S,     S,     C,     0,     0,     C,     C | S,  // 40-49
};

constexpr uint32_t kBufferSizeCount = 3;
constexpr uint32_t kCurrentBufferSize = 8;
constexpr uint32_t kCode13Answer = 12;
constexpr uint32_t kDigitalLocked = 2, kDigitalNotLocked = 1;
constexpr uint8_t kRegisterCount = 3;  // code 48

// Block offsets of the parameter and answer words.
constexpr size_t kWord0 = 4, kWord1 = 8, kWord2 = 12, kWord3 = 16, kWord4 = 20;

uint8_t* at(QS_Dispatch& block, size_t offset) {
    return reinterpret_cast<uint8_t*>(&block) + offset;
}
uint32_t getU32(QS_Dispatch& block, size_t offset) {
    uint32_t v;
    std::memcpy(&v, at(block, offset), sizeof v);
    return v;
}
uint16_t getU16(QS_Dispatch& block, size_t offset) {
    uint16_t v;
    std::memcpy(&v, at(block, offset), sizeof v);
    return v;
}
void putU32(QS_Dispatch& block, size_t offset, uint32_t v) {
    std::memcpy(at(block, offset), &v, sizeof v);
}
void putU16(QS_Dispatch& block, size_t offset, uint16_t v) {
    std::memcpy(at(block, offset), &v, sizeof v);
}

// Copies a text of the user-writable driver block: never past its field,
// always terminated, nothing after the terminator touched.
void putText(QS_Dispatch& block, const char* text, size_t fieldSize) {
    uint8_t* out = at(block, kWord0);
    const size_t room = fieldSize < kQSDispatchPayloadSize ? fieldSize : kQSDispatchPayloadSize;
    size_t i = 0;
    for (; i + 1 < room && text && text[i]; ++i) out[i] = uint8_t(text[i]);
    out[i] = 0;
}

// The routing word of code 39 and 40; null for an index without one.
uint32_t* routingWord(QsWqExtData& ext, bool input, uint32_t index) {
    if (input) {
        switch (index) {
            case 0:
                return &ext.mRoutingIn0;
            case 1:
                return &ext.mRoutingIn1;
            case 2:
                return &ext.mRoutingIn2;
            default:
                return nullptr;
        }
    }
    switch (index) {
        case 0:
            return &ext.mRoutingOut0;
        case 1:
            return &ext.mRoutingOut1;
        default:
            return nullptr;
    }
}

// Both entry points: `client` is null for the control connection. Code and
// column are checked by the callers.

IOReturn serve(KVDevice& device, KVKernelDeviceTEMBRAORVEX& service, IOUserClient* client,
               QS_Dispatch& block) {
    const bool control = client == nullptr;
    const bool firmware = device.mbFirmwareUpdateMode != 0;
    DriverSM* sm = device.mpDriverSM;
    QsWqExtData* ext = device.getWqExtData();
    auto notify = [&](uint32_t type) { service.messageToClients(type, 0, 0, 0); };
    auto publish = [&] { service.setWqExtDataProperty(); };
    // The settings as they are now; zeros without a driver block.
    auto settings = [&] { return sm ? device.mCurrentSettings : QsChannelSettings{}; };

    switch (block.code) {
        case 0:
        case 1:
        case EPT_GetCountConfigurations:
        case EPT_GetConfiguration:
            return kIOReturnSuccess;

        case EPT_GetDigitalOutSelector:
            putU32(block, kWord0, ext->mDigitalOutSelector);
            return kIOReturnSuccess;
        case EPT_SetDigitalOutSelector:
            if (firmware) return kIOReturnSuccess;
            device.setDigitalOutSelector(getU32(block, kWord0));
            publish();
            return kIOReturnSuccess;

        case EPT_GetPomekCpldByte:
            *at(block, kWord0) = device.mPomekCpldByte;
            return kIOReturnSuccess;
        case EPT_SetPomekCpldByte:
            if (!firmware) device.setPomekCpldByte(*at(block, kWord0));
            return kIOReturnSuccess;

        case EPT_GetCurrentConfiguration: {
            const QsChannelSettings s = settings();
            putU32(block, kWord0, s.iFrequency);
            putU32(block, kWord1, s.iInChannels);
            putU32(block, kWord2, s.iInResolution);
            putU32(block, kWord3, s.iOutChannels);
            putU32(block, kWord4, s.iOutResolution);
            return kIOReturnSuccess;
        }
        case EPT_SetConfiguration: {
            if (firmware) return kIOReturnSuccess;
            if (!sm) return kIOReturnIOError;
            QsChannelSettings& s = device.mCurrentSettings;
            s.iFrequency = getU32(block, kWord0);
            s.iInChannels = getU32(block, kWord1);
            s.iInResolution = getU32(block, kWord2);
            s.iOutChannels = getU32(block, kWord3);
            s.iOutResolution = getU32(block, kWord4);
            s.iConfiguration = 0;
            device.publishSettings();
            if (service.reqConfigureDevice() != kIOReturnSuccess) return kIOReturnIOError;
            device.startStreamAfterConfig();
            return kIOReturnSuccess;
        }

        case EPT_GetCountBufferSizes:
            putU32(block, kWord0, kBufferSizeCount);
            return kIOReturnSuccess;
        case EPT_GetBufferSize:
            putU32(block, kWord0, getU32(block, kWord0) << 2);
            return kIOReturnSuccess;
        case EPT_GetCurrentBufferSize:
            putU32(block, kWord0, kCurrentBufferSize);
            return kIOReturnSuccess;
        case EPT_Code13:
            putU32(block, kWord0, kCode13Answer);
            return kIOReturnSuccess;

        case EPT_CanClockSource: {
            const uint32_t source = getU32(block, kWord0);
            if (source > 2) return kIOReturnBadArgument;
            putU32(block, kWord0, device.mDeviceSpecific.mCanClockSource[source] ? 1 : 0);
            return kIOReturnSuccess;
        }
        case EPT_GetClockSource:
            putU32(block, kWord0, ext->mClockSource);
            return kIOReturnSuccess;
        case EPT_SetClockSource:
            if (firmware) return kIOReturnBadArgument;
            putU32(block, kWord0, device.setClockSource(int(getU32(block, kWord0))));
            publish();
            notify(STC_SampleCkSrcChanged);
            return kIOReturnSuccess;

        case EPT_GetDigitalStatus: {
            // Audio request 35 names the missing driver block only here.
            const uint32_t rate = control ? settings().iFrequency : device.getCurrentSettings()->iFrequency;
            if (ext->mDigitalLock) {
                putU32(block, kWord0, kDigitalLocked);
                putU32(block, kWord1, ext->mDigitalLockFrequency);
            } else {
                putU32(block, kWord0, kDigitalNotLocked);
                putU32(block, kWord1, rate);
            }
            return kIOReturnSuccess;
        }
        case EPT_GetVendorString:
            putText(block, sm ? device.mVendorText : nullptr, sizeof device.mVendorText);
            return kIOReturnSuccess;
        case EPT_GetProductString:
            // The device name the block shows is the product text.
            putText(block, sm ? device.mProductText : nullptr, sizeof device.mProductText);
            return kIOReturnSuccess;
        case EPT_GetIsHighSpeed:
            putU32(block, kWord0, device.mbIsUSB2Device ? 1 : 0);
            return kIOReturnSuccess;
        case EPT_GetDeviceDescriptor:
            std::memcpy(at(block, kWord0), &device.mDevDesc, sizeof device.mDevDesc);
            return kIOReturnSuccess;
        case EPT_GetDriverVersion:
            putU32(block, kWord0, device.getUSBVersion());
            return kIOReturnSuccess;
        case EPT_GetFirmwareVersion:
            putU32(block, kWord0, device.mFirmwareVersion);
            return kIOReturnSuccess;
        case EPT_GetFirmwareText: {
            // Bounded by the 16 bytes; no terminator when the text fills them.
            uint8_t* out = at(block, kWord0);
            size_t i = 0;
            for (; i < sizeof device.mFirmwareText && device.mFirmwareText[i]; ++i)
                out[i] = uint8_t(device.mFirmwareText[i]);
            for (; i < sizeof device.mFirmwareText; ++i) out[i] = 0;
            return kIOReturnSuccess;
        }

        case EPT_GetUSB1Mode:
            putU32(block, kWord0, ext->mUSB1Mode);
            return kIOReturnSuccess;
        case EPT_SetUSB1Mode:
            putU32(block, kWord0, device.setUSB1Mode(int(getU32(block, kWord0))));
            publish();
            return kIOReturnSuccess;
        case EPT_GetDigitalOutMode:
            putU32(block, kWord0, ext->mDigitalOutMode);
            return kIOReturnSuccess;
        case EPT_SetDigitalOutMode:
            if (firmware) return kIOReturnBadArgument;
            putU32(block, kWord0, device.setDigitalOutMode(int(getU32(block, kWord0))));
            publish();
            notify(STC_DigiOutModeChanged);
            return kIOReturnSuccess;

        case EPT_GetInputsExclusive:
        case EPT_GetOutputsExclusive: {
            const bool inputs = block.code == EPT_GetInputsExclusive;
            uint32_t mine = 0;
            if (sm)
                mine = (inputs ? device.mInputsExclusiveOwner : device.mOutputsExclusiveOwner) ==
                       kernelClientIDOf(client);
            putU32(block, kWord0, mine);
            return kIOReturnSuccess;
        }
        case EPT_SetInputsExclusive:
        case EPT_SetOutputsExclusive: {
            if (!sm) {
                putU32(block, kWord0, 0);
                return kIOReturnSuccess;
            }
            const bool inputs = block.code == EPT_SetInputsExclusive;
            const uint64_t self = kernelClientIDOf(client);
            // A claim replaces any owner; a release leaves none, whoever sends it.
            const uint64_t owner = getU32(block, kWord0) != 0 ? self : 0;
            if (inputs)
                device.setInputsExclusiveOwner(owner);
            else
                device.setOutputsExclusiveOwner(owner);
            putU32(block, kWord0, owner == self ? 1 : 0);
            return kIOReturnSuccess;
        }

        case EPT_PrepareFirmwareUpdate:
            if (firmware) return kIOReturnSuccess;
            IOLog("enter firmware update mode\n");
            device.mbFirmwareUpdateMode = 1;
            notify(STC_FIRMWAREUPDATE);
            device.stopStreaming(true);
            return kIOReturnSuccess;

        case EPT_DeviceRequest: {
            // The record stands right after the code; it is read once here.
            QS_DeviceRequest request;
            std::memcpy(&request, block.payload, sizeof request);
            if (!isValidDeviceRequest(request)) {
                IOLog("USB: %s %d\n", "EPT_DeviceRequest refused, length", int(request.length));
                return kIOReturnBadArgument;
            }
            auto* record = reinterpret_cast<QS_DeviceRequest*>(block.payload);
            uint32_t length = request.length;
            const IOReturn status = service.deviceRequest(
                Service::EDirection(request.direction), Service::EDRQ_Level(request.level),
                Service::EDRQ_Recipient(request.recipient), request.bRequest, request.wValue, request.wIndex,
                record->data, length, false, 5);
            std::memcpy(at(block, kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, length)), &length,
                        sizeof length);
            if (status == kIOReturnSuccess)
                IOLog("USB: %s %d\n", "EPT_DeviceRequest transferred", int(length));
            return status;
        }

        case EPT_ReadLevelInfo: {
            // The transport keeps the record (and clears it as it is read);
            // no level meter runs for this device, so it reads as zeros.
            QS_LevelInfo levels{};
            device.mWQ.getLevelInfo(&levels);
            std::memcpy(at(block, kWord0), &levels, sizeof levels);
            return kIOReturnSuccess;
        }
        case EPT_SendCPortData: {
            // The count bytes follow it; the block holds 255 of them at most.
            const uint8_t count = *at(block, kWord0);
            if (device.mWQ.sendCPort(at(block, kWord0 + 1), count) != kIOReturnSuccess)
                return kIOReturnBadArgument;
            return kIOReturnSuccess;
        }
        case EPT_ResumeStreaming:
            // Only a suspended stream is resumed; a running one is left alone.
            if (device.m_bStreamingSuspended) device.resumeStreaming();
            return kIOReturnSuccess;
        case EPT_SuspendStreaming:
            putU32(block, kWord0, device.suspendStreaming() ? 1 : 0);
            return kIOReturnSuccess;

        case EPT_GetRouting: {
            const bool input = getU32(block, kWord0) != 0;
            const uint32_t index = getU32(block, kWord1);
            const uint32_t* word = routingWord(*ext, input, index);
            putU32(block, kWord2, word ? *word : index);
            return kIOReturnSuccess;
        }
        case EPT_SetRouting: {
            const bool input = getU32(block, kWord0) != 0;
            if (uint32_t* word = routingWord(*ext, input, getU32(block, kWord1))) {
                *word = getU32(block, kWord2);
                device.publishSettings();
            }
            if (input)
                device.chooseInputPostprocessor();
            else
                device.chooseISOOutEncoder();
            if (control) publish();
            return kIOReturnSuccess;
        }

        case EPT_GetWMCodecValues: {
            const uint16_t codec = getU16(block, kWord0), reg = getU16(block, kWord0 + 2);
            if (codec >= kCodecCount || reg >= kCodecRegisterCount) return kIOReturnBadArgument;
            putU16(block, kWord1, device.mCodecRegisters[codec][reg]);
            return kIOReturnSuccess;
        }
        case EPT_SetWMCodecValues: {
            const uint16_t codec = getU16(block, kWord0), reg = getU16(block, kWord0 + 2);
            const uint16_t value = getU16(block, kWord1);
            // A value past its nine bits would spill into the register number.
            if (codec >= kCodecCount || reg >= kCodecRegisterCount || value > kCodecValueMask)
                return kIOReturnBadArgument;
            // A refused or failed write still updates the table: the
            // clients keep their own view of the codec.
            device.writeWolfsonRegister(codec, reg, value);
            device.mCodecRegisters[codec][reg] = value;
            service.setProperty("WolfsonRegisters", device.mCodecRegisters, sizeof device.mCodecRegisters);
            return kIOReturnSuccess;
        }

        case EPT_GetHogID:
            putU32(block, kWord0, uint32_t(device.mHogID));
            return kIOReturnSuccess;
        case EPT_SetHogID:
            device.mHogID = int32_t(getU32(block, kWord0));
            IOLog("EPT_SetHogID %d\n", int(device.mHogID));
            notify(STC_HOGMODECHANGED);
            return kIOReturnSuccess;

        case EPT_GetConfigStatus:
            IOLog("Requesting status: 0x%08x\n", unsigned(service.m_uConfigStatus));
            putU32(block, kWord0, service.m_uConfigStatus);
            return kIOReturnSuccess;

        case EPT_Get_Registers: {
            uint8_t* out = at(block, kWord0);
            out[0] = kRegisterCount;
            for (uint8_t i = 0; i < kRegisterCount; ++i) out[1 + i] = uint8_t(device.KT580Registers[i]);
            return kIOReturnSuccess;
        }
        case EPT_GetOutputPeaks: {
            QS_OutputPeaks peaks{};
            if (DriverData* data = device.getAndRetainDriverData()) {
                // The real-time thread writes them without a lock: a peak
                // raised between the copy and the clear is lost.
                std::memcpy(peaks.mPeak, data->peaks(), sizeof peaks.mPeak);
                std::memset(data->peaks(), 0, sizeof peaks.mPeak);
                data->release();
            }
            std::memcpy(at(block, kWord0), &peaks, sizeof peaks);
            return kIOReturnSuccess;
        }
        default:
            return kIOReturnBadArgument;
    }
}

}  // namespace

IOReturn KVDevice::onDispatch(QS_Dispatch* block) {
    KVIOTrace trace("KVDevice::onDispatch", block ? int(block->code) : -1);
    if (!mpDriverSM) IOLog("USB: %s\n", "getCurrentSettings returns globDummyQsChannelSettings");
    if (!block || block->code > EPT_LastCode || !(kServedBy[block->code] & C)) return kIOReturnBadArgument;
    return serve(*this, m_cKernelDevice, nullptr, *block);
}

IOReturn KVDevice::onDispatchStreaming(IOUserClient* client, QS_Dispatch* block) {
    KVIOTrace trace("KVDevice::onDispatchStreaming", block ? int(block->code) : -1);
    if (!client) return kIOReturnNotOpen;
    if (!block || block->code > EPT_LastCode || !(kServedBy[block->code] & S)) return kIOReturnBadArgument;
    return serve(*this, m_cKernelDevice, client, *block);
}
