// Words of the USB bus as the simulated host controller and the simulated
// devices speak them. Nothing here knows IOKit: the IOUSBFamily stand-in maps
// these onto its own types and status codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim::usb {

enum class Speed : uint8_t { Low = 0, Full = 1, High = 2 };

enum class EndpointType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

// Outcome of a transaction or a transfer, seen from the host.
enum class Status : uint8_t {
    Ok,
    Stall,          // the endpoint answered STALL (request refused or endpoint halted)
    Timeout,        // no answer within the transfer's time-out
    NotResponding,  // no handshake at all (endpoint absent, device gone)
    DeviceError,    // the device reported an error
    CrcError,
    BitStuffError,
    DataToggleError,
    PidError,
    Overrun,   // the device sent more than the buffer holds
    Underrun,  // an isochronous packet shorter than asked
    Aborted,   // the host aborted the transfer
    Returned,  // handed back unsent because an earlier transfer of the pipe stalled
    NoDevice,  // the device is not (or no longer) on the bus
    TooOld,    // an isochronous transfer whose first frame has passed
    BadArgument,
    NoBandwidth,
    NotFound,  // no such pipe or device
    Busy,      // the port is taken
};

const char* statusName(Status status);
const char* speedName(Speed speed);
const char* endpointTypeName(EndpointType type);

// Who sent a control request: the host stack itself (enumeration, resets) or
// a client of the host stack (a driver).
enum class Origin : uint8_t { Host, Client };

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
    uint8_t kind() const { return bmRequestType & 0x60; }       // standard, class, vendor
    uint8_t recipient() const { return bmRequestType & 0x1F; }  // device, interface, endpoint
    bool operator==(const SetupPacket&) const = default;
};

// "bmRequestType 0xA2 bRequest 0x81 wValue 0x0100 wIndex 0x0084 wLength 3"
std::string formatSetup(const SetupPacket& setup);

// Parts of bmRequestType.
constexpr uint8_t kDirOut = 0x00, kDirIn = 0x80;
constexpr uint8_t kTypeStandard = 0x00, kTypeClass = 0x20, kTypeVendor = 0x40;
constexpr uint8_t kRecipientDevice = 0, kRecipientInterface = 1, kRecipientEndpoint = 2;

// Standard requests.
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
                  kSetDescriptor = 7, kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10,
                  kSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0;

// Descriptor types.
constexpr uint8_t kDescDevice = 1, kDescConfiguration = 2, kDescString = 3, kDescInterface = 4,
                  kDescEndpoint = 5, kDescDeviceQualifier = 6, kDescHub = 0x29;

// Bus timing: a frame is 1 ms, a high-speed microframe 125 us.
constexpr uint64_t kFrameNs = 1000000ull;
constexpr uint64_t kMicroframeNs = 125000ull;

}  // namespace sim::usb
