// The control codes of a QS_Dispatch block and the records their answers
// carry. Shared with user space (the control panel through the control
// connection, the CoreAudio plug-ins through audio request 35): fixed
// layouts, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "OSXDispatch.h"
#include "QS_Dispatch.h"
#include "QS_LevelInfo.h"

enum : uint32_t {
    EPT_GetDigitalOutSelector = 2,
    EPT_SetDigitalOutSelector = 3,
    EPT_GetPomekCpldByte = 4,
    EPT_SetPomekCpldByte = 5,
    EPT_GetCountConfigurations = 6,
    EPT_GetConfiguration = 7,
    EPT_GetCurrentConfiguration = 8,
    EPT_SetConfiguration = 9,
    EPT_GetCountBufferSizes = 10,
    EPT_GetBufferSize = 11,
    EPT_GetCurrentBufferSize = 12,
    EPT_Code13 = 13,
    EPT_CanClockSource = 14,
    EPT_GetClockSource = 15,
    EPT_SetClockSource = 16,
    EPT_GetDigitalStatus = 17,
    EPT_GetVendorString = 18,
    EPT_GetProductString = 19,
    EPT_GetIsHighSpeed = 20,
    EPT_GetDeviceDescriptor = 21,
    EPT_GetDriverVersion = 22,
    EPT_GetFirmwareVersion = 23,
    EPT_GetFirmwareText = 24,
    EPT_GetUSB1Mode = 25,
    EPT_SetUSB1Mode = 26,
    EPT_GetDigitalOutMode = 27,
    EPT_SetDigitalOutMode = 28,
    EPT_GetInputsExclusive = 29,
    EPT_SetInputsExclusive = 30,
    EPT_GetOutputsExclusive = 31,
    EPT_SetOutputsExclusive = 32,
    EPT_PrepareFirmwareUpdate = 33,
    EPT_DeviceRequest = 34,
    EPT_ReadLevelInfo = 35,
    EPT_SendCPortData = 36,
    EPT_ResumeStreaming = 37,
    EPT_SuspendStreaming = 38,
    EPT_GetRouting = 39,
    EPT_SetRouting = 40,
    EPT_GetWMCodecValues = 41,
    EPT_SetWMCodecValues = 42,
    EPT_GetHogID = 43,
    EPT_SetHogID = 44,
    EPT_GetConfigStatus = 45,
    EPT_Get_Registers = 48,
    EPT_GetOutputPeaks = 49,
    EPT_LastCode = 49,
};

// The driver version code 22 and audio request 26 report.
constexpr uint32_t kOrvexDriverVersion = 0x03020000;

// The codec-register table of codes 41 and 42.
constexpr uint32_t kCodecCount = 4;
constexpr uint32_t kCodecRegisterCount = 22;
constexpr uint32_t kCodecValueMask = 0x1FF;  // the value bits of a register write

// Answer of code 49: the output mixer's peak of each channel since the last read.
struct QS_OutputPeaks {
    int32_t mPeak[32];
};

static_assert(sizeof(QS_OutputPeaks) == 128);
static_assert(sizeof(QS_OutputPeaks) <= kQSDispatchPayloadSize);

// Code 34 carries the device-request record right after its code.
constexpr size_t kDispatchDeviceRequestOffset = offsetof(QS_Dispatch, payload);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, data) == 4);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, length) == 132);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, wValue) == 136);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, wIndex) == 138);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, direction) == 140);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, level) == 144);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, recipient) == 148);
static_assert(kDispatchDeviceRequestOffset + offsetof(QS_DeviceRequest, bRequest) == 152);
static_assert(sizeof(QS_DeviceRequest) <= kQSDispatchPayloadSize);

// A device request whose fields are all in range: the length fits the data
// area and direction, level and recipient have one of their defined values.
// Audio request 13 and control code 34 refuse anything else before sending.
inline bool isValidDeviceRequest(const QS_DeviceRequest& r) {
    const bool direction = r.direction == 0 || r.direction == 0x80;
    const bool level = r.level == 0 || r.level == 0x20 || r.level == 0x40;
    const bool recipient = r.recipient <= 2;
    return direction && level && recipient && r.length <= kDeviceRequestDataSize;
}
