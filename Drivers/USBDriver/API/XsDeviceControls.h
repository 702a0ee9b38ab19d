// The device controls record (mute, volume, selectors, monitor, routing,
// sync source), kept twice in the driver block (the current set and a
// snapshot) and shared with user space: little-endian, every offset fixed.
//
// User space edits the current set and asks the kernel to apply it; the kernel
// works on its own copies, never on the shared block, and bounds the counts
// before it loops over them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kXsMaxEndpoints = 8;  // entries of a group
constexpr int kXsMaxChannels = 8;   // volume controls of an entry
constexpr int kXsMaxSyncSources = 8;
constexpr int kXsNameSize = 64;

// One output or input entry: its name and the feature-unit controls it has.
struct XsEndpoint {
    char szName[kXsNameSize];
    int16_t iChannels;  // -1: one master control (channel 0); N > 0: channels 1..N; 0: none
    uint8_t mReserved66[2];
    int32_t bHasMute;
    uint16_t uMuteUnit;  // wIndex of the feature unit with the mute control (unit << 8 | interface)
    uint8_t bMute;       // 1 muted
    uint8_t mReserved75;
    int32_t bHasVolume;
    int32_t iUserWord;                    // compared for change only
    uint16_t uVolumeUnit;                 // wIndex of the feature unit with the volume controls
    uint16_t uInterface;                  // interface the interface selector opens (one other device)
    int16_t aVolumes[kXsMaxChannels][3];  // per control: minimum, current, maximum (1/256 dB steps)
};

enum : int { kXsVolumeMin = 0, kXsVolumeCur = 1, kXsVolumeMax = 2 };

struct XsControlGroup {
    int32_t iCount;          // entries in use (0..8)
    int32_t iKind;           // 1: every entry applies; 0: selector group (only the selected entry); else none
    uint16_t uSelectorUnit;  // wIndex of the selector unit; 0: none
    uint8_t iSelector;       // selected entry, one-hot: 1, 2, 4 ... 128 select entries 1..8; 0: none
    uint8_t mReserved11;
    XsEndpoint aEndpoints[kXsMaxEndpoints];
};

#pragma pack(push, 1)

struct XsSyncSources {
    int32_t iBitKind;  // bits a valid value may use (0..8)
    uint8_t bValue;    // selected sync source
    char szNames[kXsMaxSyncSources][kXsNameSize];
};

#pragma pack(pop)

struct XsDeviceControls {
    XsControlGroup cOut;
    XsControlGroup cIn;
    XsSyncSources cSync;
    uint8_t mReserved2717[3];
    XsControlGroup cMonitor;
    int32_t iCanMonitor;   // non-zero: the device has a monitor switch
    int32_t iMonitorKind;  // compared for change only
    uint8_t iMonitorValue;
    uint8_t mReserved3829[3];
    int32_t iRouting;  // routing setting of one other device
    int32_t mReserved3836;
    int32_t iReserved;  // 0 in every set the kernel applies
};

static_assert(sizeof(XsEndpoint) == 136);
static_assert(offsetof(XsEndpoint, szName) == 0);
static_assert(offsetof(XsEndpoint, iChannels) == 64);
static_assert(offsetof(XsEndpoint, bHasMute) == 68);
static_assert(offsetof(XsEndpoint, uMuteUnit) == 72);
static_assert(offsetof(XsEndpoint, bMute) == 74);
static_assert(offsetof(XsEndpoint, bHasVolume) == 76);
static_assert(offsetof(XsEndpoint, iUserWord) == 80);
static_assert(offsetof(XsEndpoint, uVolumeUnit) == 84);
static_assert(offsetof(XsEndpoint, uInterface) == 86);
static_assert(offsetof(XsEndpoint, aVolumes) == 88);

static_assert(sizeof(XsControlGroup) == 1100);
static_assert(offsetof(XsControlGroup, iCount) == 0);
static_assert(offsetof(XsControlGroup, iKind) == 4);
static_assert(offsetof(XsControlGroup, uSelectorUnit) == 8);
static_assert(offsetof(XsControlGroup, iSelector) == 10);
static_assert(offsetof(XsControlGroup, aEndpoints) == 12);

static_assert(sizeof(XsSyncSources) == 517);
static_assert(offsetof(XsSyncSources, iBitKind) == 0);
static_assert(offsetof(XsSyncSources, bValue) == 4);
static_assert(offsetof(XsSyncSources, szNames) == 5);

static_assert(sizeof(XsDeviceControls) == 3844);
static_assert(offsetof(XsDeviceControls, cOut) == 0);
static_assert(offsetof(XsDeviceControls, cIn) == 1100);
static_assert(offsetof(XsDeviceControls, cSync) == 2200);
static_assert(offsetof(XsDeviceControls, cMonitor) == 2720);
static_assert(offsetof(XsDeviceControls, iCanMonitor) == 3820);
static_assert(offsetof(XsDeviceControls, iMonitorKind) == 3824);
static_assert(offsetof(XsDeviceControls, iMonitorValue) == 3828);
static_assert(offsetof(XsDeviceControls, iRouting) == 3832);
static_assert(offsetof(XsDeviceControls, iReserved) == 3840);
