// The device's capability block: every audio format the device offers, per USB
// configuration, interface, alternate setting and Type I format. The kernel
// builds it once at start and hands it to the CoreAudio plug-ins in 256-byte
// pieces; the plug-ins compile this same header and search it with
// scanAPIDeviceInfo. The layout is a format shared with user space: fixed-width
// little-endian fields, every size and offset asserted below.
//
// Every count in a block may come from a device or from another process, so
// the search and the bandwidth figure never index past the array a count
// describes (a count above its array's size is taken as that size).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kAPIMaxConfigurations = 4;
constexpr int kAPIMaxInterfaces = 16;
constexpr int kAPIMaxFormats = 16;
constexpr int kAPIMaxEndpoints = 4;
constexpr int kAPIMaxRates = 16;

// Size of the driver block's vendor and product texts.
constexpr int kAPIDeviceTextSize = 256;

struct APIEndpointInfo {
    uint16_t m_uMaxPacketSize;  // wMaxPacketSize as declared
    uint8_t m_uAddress;         // bEndpointAddress, bit 7 set = IN
    uint8_t m_uReserved;
};

struct APIStreamingInfo {
    uint8_t m_uBitResolution;
    uint8_t m_uNumChannels;
    uint8_t m_bContinuous;  // 1: lower..upper range, no rate list
    uint8_t m_uNumRates;    // discrete rates listed, at most 16
    uint32_t m_uLowerRate;  // continuous formats only
    uint32_t m_uUpperRate;
    uint32_t m_uRates[kAPIMaxRates];  // descriptor order
};

struct APIInterfaceAlternateInfo {
    uint8_t m_uAlternateSetting;
    uint8_t m_uReserved1;
    uint8_t m_uNumEndpoints;  // at most 4
    uint8_t mReserved3;
    APIStreamingInfo m_cStreaming;
    APIEndpointInfo m_cEndpoints[kAPIMaxEndpoints];
};

struct APIInterfaceInfo {
    uint8_t m_uInterfaceNumber;
    uint8_t m_uInterfaceSubClass;  // 1 audio control, 2 audio streaming, 3 MIDI streaming
    uint8_t m_uNumFormats;         // entries used in m_cFormats, at most 16
    uint8_t m_uReserved;
    APIInterfaceAlternateInfo m_cFormats[kAPIMaxFormats];
};

struct APIConfigInfo {
    uint8_t m_uConfigurationString;  // iConfiguration
    uint8_t m_uConfigurationValue;   // bConfigurationValue
    uint8_t m_uNumInterfaces;        // at most 16; slot n describes interface number n
    uint8_t m_uReserved;
    APIInterfaceInfo m_cInterfaces[kAPIMaxInterfaces];
};

struct APIDeviceInfo {
    uint16_t m_uVendorID;
    uint16_t m_uProductID;
    uint16_t m_uRelease;
    uint8_t m_uNumConfigurations;  // at most 4
    uint8_t m_uReserved;
    APIConfigInfo m_cConfigurations[kAPIMaxConfigurations];
};

// What scanAPIDeviceInfo found for one configuration, direction and rate.
struct APIDeviceInfoScanResult {
    uint8_t m_bFound;
    uint8_t m_uReserved1;
    uint16_t m_uConfiguration;
    uint16_t m_uInterfacePos;  // slot in APIConfigInfo, valid when found
    uint16_t m_uFormatPos;     // slot in APIInterfaceInfo, valid when found
    uint32_t m_uSampleRate;    // as requested
    uint8_t m_uBitResolution;  // as requested
    uint8_t m_uNumChannels;    // as requested
    uint16_t mReserved14;
};

static_assert(sizeof(APIEndpointInfo) == 4);
static_assert(offsetof(APIEndpointInfo, m_uAddress) == 2);

static_assert(sizeof(APIStreamingInfo) == 76);
static_assert(offsetof(APIStreamingInfo, m_uNumChannels) == 1);
static_assert(offsetof(APIStreamingInfo, m_bContinuous) == 2);
static_assert(offsetof(APIStreamingInfo, m_uNumRates) == 3);
static_assert(offsetof(APIStreamingInfo, m_uLowerRate) == 4);
static_assert(offsetof(APIStreamingInfo, m_uUpperRate) == 8);
static_assert(offsetof(APIStreamingInfo, m_uRates) == 12);

static_assert(sizeof(APIInterfaceAlternateInfo) == 96);
static_assert(offsetof(APIInterfaceAlternateInfo, m_uNumEndpoints) == 2);
static_assert(offsetof(APIInterfaceAlternateInfo, m_cStreaming) == 4);
static_assert(offsetof(APIInterfaceAlternateInfo, m_cEndpoints) == 80);

static_assert(sizeof(APIInterfaceInfo) == 1540);
static_assert(offsetof(APIInterfaceInfo, m_uInterfaceSubClass) == 1);
static_assert(offsetof(APIInterfaceInfo, m_uNumFormats) == 2);
static_assert(offsetof(APIInterfaceInfo, m_cFormats) == 4);

static_assert(sizeof(APIConfigInfo) == 24644);
static_assert(offsetof(APIConfigInfo, m_uConfigurationValue) == 1);
static_assert(offsetof(APIConfigInfo, m_uNumInterfaces) == 2);
static_assert(offsetof(APIConfigInfo, m_cInterfaces) == 4);

static_assert(sizeof(APIDeviceInfo) == 98584);
static_assert(offsetof(APIDeviceInfo, m_uProductID) == 2);
static_assert(offsetof(APIDeviceInfo, m_uRelease) == 4);
static_assert(offsetof(APIDeviceInfo, m_uNumConfigurations) == 6);
static_assert(offsetof(APIDeviceInfo, m_cConfigurations) == 8);

static_assert(sizeof(APIDeviceInfoScanResult) == 16);
static_assert(offsetof(APIDeviceInfoScanResult, m_uConfiguration) == 2);
static_assert(offsetof(APIDeviceInfoScanResult, m_uInterfacePos) == 4);
static_assert(offsetof(APIDeviceInfoScanResult, m_uFormatPos) == 6);
static_assert(offsetof(APIDeviceInfoScanResult, m_uSampleRate) == 8);
static_assert(offsetof(APIDeviceInfoScanResult, m_uBitResolution) == 12);
static_assert(offsetof(APIDeviceInfoScanResult, m_uNumChannels) == 13);

// Searches one configuration of the block for a format of exactly `bits` and
// `channels` that offers `rate` (a continuous range offers every rate within
// it, unless skipContinuous) on an endpoint that the device's rule accepts for
// the direction. Any thread; the block is only read.
APIDeviceInfoScanResult scanAPIDeviceInfo(const APIDeviceInfo& info, uint32_t configuration, uint32_t rate,
                                          uint8_t bits, uint8_t channels, bool skipContinuous, bool output);

// Bytes per millisecond that the two found results need (a result that was not
// found counts 0).
uint32_t usbCalculateBandwidth(const APIDeviceInfoScanResult& a, const APIDeviceInfoScanResult& b);

// 16 -> 2; 20 and 24 -> 3; 32 -> 4; anything else -> 0.
int getBytesFromBits(int bits);

// Fills empty vendor and product texts and replaces them for the devices whose
// own strings are wrong. Both texts are kAPIDeviceTextSize bytes.
void driverOverwriteProductVendorStrings(char* vendor, char* product, uint16_t vendorID, uint16_t productID);
