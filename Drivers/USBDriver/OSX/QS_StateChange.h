// The state-change record that the kernel extension sends to every party
// watching the service (its user clients and every general-interest
// notification), as the argument of a kIOMessageServicePropertyChange
// message. User space compiles the same header: packed, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// State-change types. Receivers react to those they know and ignore the rest.
enum : uint32_t {
    STC_STREAM_BROKEN = 2,
    STC_NewConfig = 3,
    STC_ChangeVolume = 6,
    STC_ChangeMute = 7,
    STC_ChangeMonitor = 8,
    STC_ChangeWolfson = 9,
    STC_ChangeDataSource = 10,
    STC_ClientAttached = 11,
    STC_ClientDetached = 12,
    STC_STREAM_AT_POWER_ON = 13,
    STC_CONFIGURATIONDONE = 14,
    STC_FIRMWAREUPDATE = 16,
    STC_HOGMODECHANGED = 32,
    STC_REGISTERSCHANGED = 34,
    STC_LAUNCHCONTROLPANEL = 35,
    STC_FOOTSWITCHMODE = 38,      // known to the plug-ins; the kernel never sends it
    STC_FOOTSWITCHPROTOCOL = 39,  // likewise
    STC_MIXERVALUESCHANGED = 48,
    STC_DigiOutModeChanged = 49,
    STC_SampleCkSrcChanged = 50,
    STC_MIXERMODECHANGED = 51,  // likewise
    STC_INITCOMPLETE = 52,
    STC_SYSTEMSLEEP = 54,
    STC_WAS_POWER_DOWN = 0x10000,
};

#pragma pack(push, 1)

struct QS_StateChange {
    uint32_t size;  // always sizeof(QS_StateChange)
    uint32_t type;
    int32_t param1;
    uint64_t issuer;  // identity of the connection whose request caused it; 0: the kernel itself
    int32_t param2;
    uint8_t reserved[12];  // zero
};

#pragma pack(pop)

static_assert(sizeof(QS_StateChange) == 36);
static_assert(offsetof(QS_StateChange, size) == 0);
static_assert(offsetof(QS_StateChange, type) == 4);
static_assert(offsetof(QS_StateChange, param1) == 8);
static_assert(offsetof(QS_StateChange, issuer) == 12);
static_assert(offsetof(QS_StateChange, param2) == 20);
static_assert(offsetof(QS_StateChange, reserved) == 24);
