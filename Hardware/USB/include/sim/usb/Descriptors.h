// Standard USB descriptors: parsing the bytes a device sends, building the
// bytes a simulated device sends, and describing them as a person reads them.
// The parser takes any bytes: it never reads past the given length, and it
// reports what it could not make sense of instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sim/usb/Types.h>

namespace sim::usb {

struct DeviceDescriptor {
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0, bDeviceSubClass = 0, bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 64;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    uint8_t iManufacturer = 0, iProduct = 0, iSerialNumber = 0;
    uint8_t bNumConfigurations = 1;

    std::vector<uint8_t> bytes() const;  // the 18 bytes
    // The 18-byte descriptor at `data`; nothing when it is shorter or of another type.
    static std::optional<DeviceDescriptor> parse(const uint8_t* data, size_t length);
};

struct EndpointDescriptor {
    uint8_t bLength = 7;
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0, bSynchAddress = 0;  // 9-byte (audio) endpoints only
    std::vector<uint8_t> extra;               // class-specific descriptors that follow it

    EndpointType type() const { return EndpointType(bmAttributes & 3); }
    bool isIn() const { return (bEndpointAddress & 0x80) != 0; }
    uint8_t number() const { return bEndpointAddress & 0x0F; }
    uint16_t packetBytes() const { return wMaxPacketSize & 0x7FF; }
    // High-speed periodic endpoints may move up to three packets per microframe.
    unsigned transactionsPerMicroframe() const { return ((wMaxPacketSize >> 11) & 3) + 1; }
    // How often a periodic endpoint is served, in 125-us microframes, at `speed`.
    uint32_t periodMicroframes(Speed speed) const;
};

struct InterfaceDescriptor {
    uint8_t bInterfaceNumber = 0, bAlternateSetting = 0, bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0, bInterfaceSubClass = 0, bInterfaceProtocol = 0, iInterface = 0;
    std::vector<EndpointDescriptor> endpoints;
    std::vector<uint8_t> extra;  // class-specific descriptors between it and its first endpoint
};

struct ConfigurationDescriptor {
    uint16_t wTotalLength = 0;
    uint8_t bNumInterfaces = 0, bConfigurationValue = 1, iConfiguration = 0;
    uint8_t bmAttributes = 0x80, bMaxPower = 50;  // in 2-mA units
    // Every interface descriptor in order: each alternate setting is an entry of its own.
    std::vector<InterfaceDescriptor> interfaces;

    const InterfaceDescriptor* find(uint8_t number, uint8_t alternate) const;
    const EndpointDescriptor* findEndpoint(uint8_t number, uint8_t alternate, uint8_t address) const;
    // Every endpoint of every alternate setting with that address.
    const EndpointDescriptor* anyEndpoint(uint8_t address) const;
    std::vector<uint8_t> interfaceNumbers() const;  // distinct, in order of appearance
};

struct ParseResult {
    bool ok = false;
    std::string error;  // what was wrong, when not ok; notes on skipped descriptors otherwise
};

// Parses a whole configuration: header, then interfaces, their endpoints and
// class-specific descriptors. Stops at wTotalLength or `length`, whichever is
// less. Endpoints beyond an interface's bNumEndpoints are kept (the bytes say
// what the device has); endpoints before any interface are skipped.
ParseResult parseConfiguration(const uint8_t* data, size_t length, ConfigurationDescriptor& out);

// Bytes of a configuration; wTotalLength and bNumInterfaces are computed,
// bNumEndpoints of each interface is the number of endpoints listed.
std::vector<uint8_t> buildConfiguration(const ConfigurationDescriptor& config);

// String descriptors: UTF-16LE of an ASCII text, and back (non-ASCII becomes '?').
std::vector<uint8_t> stringDescriptor(const std::string& text);
std::vector<uint8_t> languageDescriptor(uint16_t language);
std::string parseStringDescriptor(const uint8_t* data, size_t length);

// Text for a person: one fact a line, indented by nesting.
std::string describeDevice(const DeviceDescriptor& device, const std::string& manufacturer = "",
                           const std::string& product = "", const std::string& serial = "");
std::string describeConfiguration(const ConfigurationDescriptor& config, Speed speed);
std::string describeEndpoint(const EndpointDescriptor& endpoint, Speed speed);

// "01 02 ff" (at most `max` bytes, then "...").
std::string hexBytes(const uint8_t* data, size_t length, size_t max = 64);

}  // namespace sim::usb
