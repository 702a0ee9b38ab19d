// The device's capability block: every audio format of every configuration,
// interface and alternate setting, as the kernel extension read it from the
// USB descriptors. User space receives it byte for byte, so every offset is
// fixed (little-endian; slots and bytes not filled are zero).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kAPIMaxConfigurations = 4;
constexpr int kAPIMaxInterfaces = 16;
constexpr int kAPIMaxFormats = 16;
constexpr int kAPIMaxEndpoints = 4;
constexpr int kAPIMaxRates = 16;

struct APIEndpointInfo {
    uint16_t m_uMaxPacketSize;  // wMaxPacketSize as declared
    uint8_t m_uAddress;         // bit 7 set = IN
    uint8_t m_uReserved;
};

struct APIStreamingInfo {
    uint8_t m_uBitResolution;
    uint8_t m_uNumChannels;
    uint8_t m_bContinuous;  // 1: a range from lower to upper rate
    uint8_t m_uNumRates;    // discrete rates listed
    uint32_t m_uLowerRate;  // continuous formats only
    uint32_t m_uUpperRate;
    uint32_t m_uRates[kAPIMaxRates];
};

struct APIInterfaceAlternateInfo {
    uint8_t m_uAlternateSetting;
    uint8_t m_uReserved1;
    uint8_t m_uNumEndpoints;
    uint8_t m_uReserved3;
    APIStreamingInfo m_cStreaming;
    APIEndpointInfo m_cEndpoints[kAPIMaxEndpoints];
};

struct APIInterfaceInfo {
    uint8_t m_uInterfaceNumber;
    uint8_t m_uInterfaceSubClass;  // 1 audio control, 2 audio streaming, 3 MIDI streaming
    uint8_t m_uNumFormats;
    uint8_t m_uReserved;
    APIInterfaceAlternateInfo m_cFormats[kAPIMaxFormats];
};

struct APIConfigInfo {
    uint8_t m_uConfigurationString;  // iConfiguration
    uint8_t m_uConfigurationValue;   // bConfigurationValue
    uint8_t m_uNumInterfaces;
    uint8_t m_uReserved;
    APIInterfaceInfo m_cInterfaces[kAPIMaxInterfaces];  // slot n: interface number n
};

struct APIDeviceInfo {
    uint16_t m_uVendorID;
    uint16_t m_uProductID;
    uint16_t m_uRelease;
    uint8_t m_uNumConfigurations;
    uint8_t m_uReserved;
    APIConfigInfo m_cConfigurations[kAPIMaxConfigurations];
};

static_assert(sizeof(APIEndpointInfo) == 4);
static_assert(offsetof(APIEndpointInfo, m_uAddress) == 2);
static_assert(sizeof(APIStreamingInfo) == 76);
static_assert(offsetof(APIStreamingInfo, m_uNumRates) == 3);
static_assert(offsetof(APIStreamingInfo, m_uLowerRate) == 4);
static_assert(offsetof(APIStreamingInfo, m_uUpperRate) == 8);
static_assert(offsetof(APIStreamingInfo, m_uRates) == 12);
static_assert(sizeof(APIInterfaceAlternateInfo) == 96);
static_assert(offsetof(APIInterfaceAlternateInfo, m_uNumEndpoints) == 2);
static_assert(offsetof(APIInterfaceAlternateInfo, m_cStreaming) == 4);
static_assert(offsetof(APIInterfaceAlternateInfo, m_cEndpoints) == 80);
static_assert(sizeof(APIInterfaceInfo) == 1540);
static_assert(offsetof(APIInterfaceInfo, m_uNumFormats) == 2);
static_assert(offsetof(APIInterfaceInfo, m_cFormats) == 4);
static_assert(sizeof(APIConfigInfo) == 24644);
static_assert(offsetof(APIConfigInfo, m_uNumInterfaces) == 2);
static_assert(offsetof(APIConfigInfo, m_cInterfaces) == 4);
static_assert(sizeof(APIDeviceInfo) == 98584);
static_assert(offsetof(APIDeviceInfo, m_uRelease) == 4);
static_assert(offsetof(APIDeviceInfo, m_uNumConfigurations) == 6);
static_assert(offsetof(APIDeviceInfo, m_cConfigurations) == 8);
