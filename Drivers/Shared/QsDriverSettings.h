// The current stream settings and the extension settings. Both live in the
// driver block that user space maps and are published as registry properties,
// so the layouts are fixed: little-endian, no padding beyond what is declared.
#pragma once

#include <cstddef>
#include <cstdint>

struct QsChannelSettings {
    uint32_t iFrequency;      // sample rate in Hz
    uint32_t iInChannels;     // 0 = no input stream
    uint32_t iInResolution;   // bits per input sample: 16, 20, 24 or 32
    uint32_t iOutChannels;    // 0 = no output stream
    uint32_t iOutResolution;  // bits per output sample
    uint32_t iConfiguration;  // 0-based index into the device's configurations
};

static_assert(sizeof(QsChannelSettings) == 24);
static_assert(offsetof(QsChannelSettings, iFrequency) == 0);
static_assert(offsetof(QsChannelSettings, iInChannels) == 4);
static_assert(offsetof(QsChannelSettings, iInResolution) == 8);
static_assert(offsetof(QsChannelSettings, iOutChannels) == 12);
static_assert(offsetof(QsChannelSettings, iOutResolution) == 16);
static_assert(offsetof(QsChannelSettings, iConfiguration) == 20);

struct QsWqExtData {
    uint32_t mDigitalLockFrequency;  // rate the digital input is locked to
    uint32_t mClockSource;           // 0 or 1
    uint32_t mUSB1Mode;              // 0 or 1
    uint32_t mDigitalOutMode;        // 0 or 1
    uint32_t mDigitalOutSelector;
    uint32_t mRoutingIn0;
    uint32_t mRoutingIn1;
    uint32_t mRoutingIn2;
    uint32_t mRoutingOut0;
    uint32_t mRoutingOut1;
    uint8_t mDigitalLock;  // the digital input is locked
    uint8_t mReserved[3];

    // The settings a user can change; the digital lock state is the device's
    // own and stays as it is.
    void setDefaults() {
        mClockSource = 0;
        mUSB1Mode = 0;
        mDigitalOutMode = 0;
        mDigitalOutSelector = 0;
        mRoutingIn0 = 0;
        mRoutingIn1 = 1;
        mRoutingIn2 = 2;
        mRoutingOut0 = 0;
        mRoutingOut1 = 1;
    }

    // The three two-valued settings fall back to 0 when out of range.
    void validate() {
        if (mClockSource >= 2) mClockSource = 0;
        if (mUSB1Mode >= 2) mUSB1Mode = 0;
        if (mDigitalOutMode >= 2) mDigitalOutMode = 0;
    }
};

static_assert(sizeof(QsWqExtData) == 44);
static_assert(offsetof(QsWqExtData, mDigitalLockFrequency) == 0);
static_assert(offsetof(QsWqExtData, mClockSource) == 4);
static_assert(offsetof(QsWqExtData, mUSB1Mode) == 8);
static_assert(offsetof(QsWqExtData, mDigitalOutMode) == 12);
static_assert(offsetof(QsWqExtData, mDigitalOutSelector) == 16);
static_assert(offsetof(QsWqExtData, mRoutingIn0) == 20);
static_assert(offsetof(QsWqExtData, mRoutingIn1) == 24);
static_assert(offsetof(QsWqExtData, mRoutingIn2) == 28);
static_assert(offsetof(QsWqExtData, mRoutingOut0) == 32);
static_assert(offsetof(QsWqExtData, mRoutingOut1) == 36);
static_assert(offsetof(QsWqExtData, mDigitalLock) == 40);
