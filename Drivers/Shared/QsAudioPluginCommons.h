// What the CoreAudio device logic of both plug-ins shares besides the logic
// itself (QsAudioPluginClassCommons.h): the kernel's request numbers and
// device sub-codes as the plug-ins send them, the rate and depth tables, the
// capability matrix, the layout of the controls block in the driver block,
// the channel names, and the small free functions.
#pragma once

#include <MacTypes.h>

#include <XsDeviceControls.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Audio requests (OSXDispatch request numbers) the device logic sends.
namespace QsRequest {
enum : int32_t {
    Req_ConfigureDevice = 1,
    Req_GetDeviceInfo = 4,
    Req_PrepareNewConfigRegular = 6,
    Req_UpdateMuteStatus = 10,
    Req_UpdateMonitorStatus = 11,
    Req_UpdateVolumeStatus = 12,
    Req_GetAllocatedBandWidth = 15,
    Req_GetFreeBandWidth = 16,
    Req_GetCanMonitor = 17,
    Req_GetMonitorValue = 18,
    Req_UpdateDataSourceSelector = 19,
    Reg_GetHALversion = 25,
    Reg_GetUSBversion = 26,
    Req_getDriverClientID = 27,
    Req_getConfigStatus = 29,
    Req_DeviceDispatch = 35,
    Req_GetAshvornRouting = 36,
    Req_SetAshvornRouting = 37,
    Req_SetMixerMode = 38,
    Req_GetMixerValues = 39,
    Req_SetMixerValues = 40,
};
}  // namespace QsRequest

// Device sub-codes: the first word of the QS_Dispatch that request 35 carries.
namespace QsSubCode {
enum : uint32_t {
    GetClockSource = 15,
    EPT_SetClockSource = 16,
    GetDigitalStatus = 17,
    GetDriverVersion = 22,
    GetFirmwareVersion = 23,
    GetDigitalOutMode = 27,
    SetDigitalOutMode = 28,
    GetInputsExclusive = 29,
    SetInputsExclusive = 30,
    GetOutputsExclusive = 31,
    SetOutputsExclusive = 32,
    EPT_ReadLevelInfo = 35,
    EPT_ResumeStreaming = 37,
    EPT_SuspendStreaming = 38,
    GetRouting = 39,
    SetRouting = 40,
    EPT_GetWMCodecValues = 41,
    EPT_SetWMCodecValues = 42,
    EPT_GetHogID = 43,
    EPT_SetHogID = 44,
    GetPortConfig = 48,
    SetFootSwitchMode = 52,
    SetFootSwitchProtocol = 54,
    SetMixerFractions = 55,
    SetRoutingMatrix = 56,
    GetRoutingMatrix = 57,
    GetOutputLevels = 60,
};
}  // namespace QsSubCode

// The word requests of the device logic, one row each: the request (a
// plain one, or Req_DeviceDispatch with a sub-code) and what a getter
// answers when it fails.
struct QsRequestRow {
    int32_t request;
    uint32_t subCode;
    int32_t failure;
};

namespace QsRequestTable {
using namespace QsRequest;
constexpr QsRequestRow kBandWidthAvailable{Req_GetFreeBandWidth, 0, -1};
constexpr QsRequestRow kConfigStatus{Req_getConfigStatus, 0, -1};
constexpr QsRequestRow kVersionHAL{Reg_GetHALversion, 0, 0};
constexpr QsRequestRow kVersionUSB{Reg_GetUSBversion, 0, 0};
constexpr QsRequestRow kInputsExclusive{Req_DeviceDispatch, QsSubCode::GetInputsExclusive, -1};
constexpr QsRequestRow kSetInputsExclusive{Req_DeviceDispatch, QsSubCode::SetInputsExclusive, 0};
constexpr QsRequestRow kOutputsExclusive{Req_DeviceDispatch, QsSubCode::GetOutputsExclusive, -1};
constexpr QsRequestRow kSetOutputsExclusive{Req_DeviceDispatch, QsSubCode::SetOutputsExclusive, 0};
constexpr QsRequestRow kClockSource{Req_DeviceDispatch, QsSubCode::GetClockSource, -1};
constexpr QsRequestRow kSetClockSource{Req_DeviceDispatch, QsSubCode::EPT_SetClockSource, 0};
constexpr QsRequestRow kDigitalStatus{Req_DeviceDispatch, QsSubCode::GetDigitalStatus, 1};
constexpr QsRequestRow kDigitalOutMode{Req_DeviceDispatch, QsSubCode::GetDigitalOutMode, -1};
constexpr QsRequestRow kSetDigitalOutMode{Req_DeviceDispatch, QsSubCode::SetDigitalOutMode, 0};
constexpr QsRequestRow kSetFootSwitchMode{Req_DeviceDispatch, QsSubCode::SetFootSwitchMode, 0};
constexpr QsRequestRow kSetFootSwitchProtocol{Req_DeviceDispatch, QsSubCode::SetFootSwitchProtocol, 0};
constexpr QsRequestRow kSetHogID{Req_DeviceDispatch, QsSubCode::EPT_SetHogID, 0};
}  // namespace QsRequestTable

// Statuses of the device logic (IOKit's and CoreAudio's numbers).
constexpr OSStatus kQsNoDevice = OSStatus(0xE00002C0);     // kIOReturnNoDevice
constexpr OSStatus kQsBadArgument = OSStatus(0xE00002C2);  // kIOReturnBadArgument
constexpr OSStatus kQsError = OSStatus(0xE00002BC);        // kIOReturnError
constexpr OSStatus kQsBusy = OSStatus(0xE00002D5);         // kIOReturnBusy
constexpr OSStatus kQsUnsupportedFormat = 0x21646174;      // '!dat'

constexpr uint32_t kQsFormatAC3 = 0x63616333;   // 'cac3'
constexpr uint32_t kQsFormatLPCM = 0x6C70636D;  // 'lpcm'
// A channel cap that caps nothing.
constexpr uint32_t kQsNoChannelCap = 0xFFFFFFFF;

// The rates offered to CoreAudio; 64000 has no row in the capability matrix.
constexpr uint32_t kQsOfferedRates[8] = {32000, 44100, 48000, 64000, 88200, 96000, 176400, 192000};
// The rates a format without a rate is tried at, in this order.
constexpr uint32_t kQsProbeRates[9] = {32000, 44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};

// The capability matrix's dimensions: rate, depth, channel count (index n =
// n + 1 channels), configuration.
constexpr int kQsCapsRates = 7;
constexpr int kQsCapsDepths = 4;
constexpr int kQsCapsChannels = 32;
constexpr int kQsCapsConfigurations = 4;
constexpr uint32_t kQsCapsRate[kQsCapsRates] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};
constexpr uint32_t kQsCapsDepth[kQsCapsDepths] = {16, 20, 24, 32};

// Bandwidth budgets of the configuration choice, bytes per millisecond.
constexpr int kQsFullSpeedBudget = 800;
constexpr int kQsHighSpeedBudget = 24552;

// Buffer sizes every rate and device allow, in frames.
constexpr uint32_t kQsMinFrameSize = 64;
constexpr uint32_t kQsMaxFrameSize = 1024;

// -1 for a rate or depth outside the matrix.
constexpr int qsRateIndex(uint32_t rate) {
    for (int r = 0; r < kQsCapsRates; ++r)
        if (kQsCapsRate[r] == rate) return r;
    return -1;
}
constexpr int qsDepthIndex(uint32_t bits) {
    for (int d = 0; d < kQsCapsDepths; ++d)
        if (kQsCapsDepth[d] == bits) return d;
    return -1;
}
// Any index outside the table turns back into 16 bits.
constexpr uint32_t qsDepthOfIndex(int index) {
    return index >= 0 && index < kQsCapsDepths ? kQsCapsDepth[index] : 16;
}

// One USB configuration of the capability matrix: a flag per (rate, depth,
// channel count) and direction, and the configuration choice's working
// space.
struct XsConfigurationCapabilities {
    using Flags = uint8_t[kQsCapsRates][kQsCapsDepths][kQsCapsChannels];
    using Marks = int32_t[kQsCapsRates][kQsCapsDepths][kQsCapsChannels];
    Flags mOutput;
    Flags mInput;
    Marks mOutputWeight;
    Marks mInputWeight;
    Marks mOutputKeep;
    Marks mInputKeep;
};

struct XsDeviceCapabilitiesEx {
    uint32_t mNumConfigurations;  // at most 4
    XsConfigurationCapabilities mConfigurations[kQsCapsConfigurations];
};

static_assert(sizeof(XsConfigurationCapabilities) == 2 * 896 + 4 * 896 * 4);
static_assert(sizeof(XsDeviceCapabilitiesEx) == 4 + 4 * sizeof(XsConfigurationCapabilities));

// Reading the controls block (XsDeviceControls): another process's memory,
// so every count is clamped before it is used.
namespace QsControls {

inline XsControlGroup& group(XsDeviceControls& c, bool input) {
    return input ? c.cIn : c.cOut;
}
inline const XsControlGroup& group(const XsDeviceControls& c, bool input) {
    return input ? c.cIn : c.cOut;
}
// The group's endpoint count, clamped to 0..8.
inline int endpointCount(const XsControlGroup& g) {
    return g.iCount < 0 ? 0 : g.iCount > kXsMaxEndpoints ? kXsMaxEndpoints : g.iCount;
}
// An endpoint's channel count, clamped to -1..8 (-1: master only).
inline int channels(const XsEndpoint& e) {
    return e.iChannels < -1 ? -1 : e.iChannels > kXsMaxChannels ? kXsMaxChannels : e.iChannels;
}
// The name up to its first zero, at most 64 bytes, into out[65].
inline void name(const XsEndpoint& e, char (&out)[kXsNameSize + 1]) {
    const size_t n = strnlen(e.szName, kXsNameSize);
    std::memcpy(out, e.szName, n);
    out[n] = 0;
}

}  // namespace QsControls

// Bytes per millisecond of one direction at (rate, depth, channel) indexes;
// 800 for a rate or depth index outside the matrix.
int calcBW(int rateIndex, int depthIndex, int channelIndex);

// The running system's Darwin major release (uname), and the rule it reads
// the release text by: "9.8.0" is 9, "13.4.0" is 13; 0 for a text that
// starts with no digit.
int GetMacOSRelease();
int macOSReleaseOfText(const char* release);

// Volume conversions between a linear gain, decibels and the 0..1 scalar.
// The second argument is not used.
Float32 volumeFloatToDB(Float32 gain, int unused = 0);
Float32 volumeFloatToScalar(Float32 gain, int unused = 0);
Float32 volumeScalarToDB(Float32 scalar, int unused = 0);
Float32 volumeScalarToFloat(Float32 scalar, int unused = 0);

// The routing values of 'QsRo' as the kernel keeps them: it takes any
// direction word but 0 as input, keeps three input words (index 0..2) and two
// output words (0..1), and answers a value for any other index with success
// while keeping nothing. The plug-ins store a value only where the kernel did.
constexpr uint32_t kQsRoutingWords[2] = {2, 3};  // output, input
inline uint32_t QsRoutingDirection(uint32_t directionWord) {
    return directionWord != 0 ? 1u : 0u;
}
inline bool QsRoutingWordKept(uint32_t directionWord, uint32_t index) {
    return index < kQsRoutingWords[QsRoutingDirection(directionWord)];
}

// The fixed name a device gives a channel element, or null where the general
// name ("Master IN", "IN %d", ...) holds.
const char* QsFixedChannelName(uint16_t vendor, uint16_t product, bool input, uint32_t element);
