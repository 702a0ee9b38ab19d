// The request blocks of the audio and MIDI connections (external method 0 of
// types 0 and 1, method 6 of type 3) and the raw device-request record that
// audio request 13 carries. Shared with user space: little-endian, fixed
// layout. A reply uses the same layout and carries only what its request
// names.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kOSXDispatchPayloadSize = 260;

struct OSXDispatch {
    int32_t iReq;    // request number; request 4's reply: the bytes transferred
    int32_t iParam;  // request 2: the frame size; ignored by the others
    uint8_t payload[kOSXDispatchPayloadSize];
};

static_assert(sizeof(OSXDispatch) == 268);
static_assert(offsetof(OSXDispatch, iReq) == 0);
static_assert(offsetof(OSXDispatch, iParam) == 4);
static_assert(offsetof(OSXDispatch, payload) == 8);

constexpr uint32_t kDeviceRequestDataSize = 128;

#pragma pack(push, 1)

struct QS_DeviceRequest {
    uint8_t data[kDeviceRequestDataSize];  // sent, or received
    uint32_t length;                       // wLength; the bytes received in a reply
    uint16_t wValue;
    uint16_t wIndex;
    uint32_t direction;  // 0 host to device, 0x80 device to host
    uint32_t level;      // 0 standard, 0x20 class, 0x40 vendor
    uint32_t recipient;  // 0 device, 1 interface, 2 endpoint
    uint8_t bRequest;
};

#pragma pack(pop)

static_assert(sizeof(QS_DeviceRequest) == 149);
static_assert(offsetof(QS_DeviceRequest, length) == 128);
static_assert(offsetof(QS_DeviceRequest, wValue) == 132);
static_assert(offsetof(QS_DeviceRequest, wIndex) == 134);
static_assert(offsetof(QS_DeviceRequest, direction) == 136);
static_assert(offsetof(QS_DeviceRequest, level) == 140);
static_assert(offsetof(QS_DeviceRequest, recipient) == 144);
static_assert(offsetof(QS_DeviceRequest, bRequest) == 148);
static_assert(sizeof(QS_DeviceRequest) <= kOSXDispatchPayloadSize);
