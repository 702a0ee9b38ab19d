// The driver block (memory type 1): the per-device shared memory that both
// CoreAudio plug-ins map. It describes the device, carries the current stream
// and extension settings, the configuration election words, the eight client
// slots, the device controls, the exclusive-owner words and a copy area for
// input time stamps. Every offset is part of the interface to user space.
//
// User space can write every byte of this block. The kernel writes copies of
// its state here for the clients to read (device record, texts, settings,
// configured flag, slots, controls, owners), but keeps the records it acts on
// to itself (KVDevice, DriverData) and never reads the copies back, so a
// client that scribbles over the block confuses only the clients that read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <AudioSM.h>
#include <QsDriverSettings.h>
#include <XsDeviceControls.h>

constexpr uint32_t kDriverSMSize = 26384;
constexpr uint32_t kDriverSMClientSlots = 8;
constexpr uint32_t kDriverSMTextSize = 256;
constexpr uint32_t kDriverSMDescriptorAreaSize = 4096;

// 'ASCL': the identity under which the Audio Server plug-in attaches.
constexpr int32_t kAudioServerClientIdentity = 0x4153434C;

#pragma pack(push, 4)

// The device record as the kernel read it from the device at start.
struct DriverDeviceRecord {
    uint16_t m_uSpeed;  // 0 low, 1 full, 2 high
    uint8_t m_uMaxPacketSize0;
    uint8_t mReserved3;
    uint16_t m_uVendorID;
    uint16_t m_uProductID;
    uint16_t m_uRelease;
    uint8_t m_uManufacturerIndex;
    uint8_t m_uProductIndex;
    uint8_t m_uSerialNumberIndex;
    uint8_t m_uNumConfigurations;
    uint8_t mReserved14[2];
};

// The configuration election words: the clients raise bIsConfiguring to take
// part, and wait for bIsConfigured.
struct DriverConfigData {
    uint32_t bIsConfigured;
    uint32_t bIsConfiguring;
};

// One client slot as user space sees it. The kernel writes it and never takes
// a decision from what it reads here.
struct ClientData {
    int32_t mBusy;              // always 0 here; the kernel's counter is its own
    int32_t mIdentity;          // process ID, or 'ASCL'; 0 when free
    uint32_t mBufferFrameSize;  // buffer frame size given at attach (clients may rewrite it)
    uint8_t mReserved12[24];
    uint32_t mClientWord36;  // client-owned: cleared by the client after attaching
    uint32_t mClientWord40;  // client-owned: the HAL plug-in counts its IO cycles
    uint8_t mReserved44[120];
    uint64_t mClientID;   // opaque ID of the attached connection (audio request 27), 0 when free
    uint64_t mRingToken;  // non-zero while the slot has an output ring; never an address
};

struct DriverSM {
    static constexpr uint32_t kMagic = 4426;

    uint32_t mMagic;  // kMagic once the device is started
    DriverDeviceRecord devDesc;
    uint32_t mUniqueLocationID;
    uint32_t mIsUSB2Device;
    char mVendorText[kDriverSMTextSize];
    char mProductText[kDriverSMTextSize];
    char mDeviceName[kDriverSMTextSize];
    char mDeviceUID[kDriverSMTextSize];
    uint8_t mDescriptorScratch[kDriverSMDescriptorAreaSize];
    uint8_t mReserved5148[8];
    DriverConfigData cDriverConfigData;
    QsChannelSettings mCurrentSettings;
    QsWqExtData mWqExtData;
    int32_t mNumAttachedClients;
    ClientData mClients[kDriverSMClientSlots];
    XsDeviceControls mCurrentControls;
    XsDeviceControls mRequestedControls;
    uint64_t mInputsExclusiveOwner;
    uint64_t mOutputsExclusiveOwner;
    QS_TimeStampsBufferData mTimeStamps;
};

#pragma pack(pop)

static_assert(sizeof(DriverDeviceRecord) == 16);
static_assert(sizeof(ClientData) == 180);
static_assert(offsetof(ClientData, mIdentity) == 4);
static_assert(offsetof(ClientData, mBufferFrameSize) == 8);
static_assert(offsetof(ClientData, mClientWord36) == 36);
static_assert(offsetof(ClientData, mClientWord40) == 40);
static_assert(offsetof(ClientData, mClientID) == 164);
static_assert(offsetof(ClientData, mRingToken) == 172);

static_assert(sizeof(DriverSM) == kDriverSMSize);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uSpeed) == 4);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uMaxPacketSize0) == 6);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uVendorID) == 8);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uProductID) == 10);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uRelease) == 12);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uManufacturerIndex) == 14);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uProductIndex) == 15);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uSerialNumberIndex) == 16);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uNumConfigurations) == 17);
static_assert(offsetof(DriverSM, mUniqueLocationID) == 20);
static_assert(offsetof(DriverSM, mIsUSB2Device) == 24);
static_assert(offsetof(DriverSM, mVendorText) == 28);
static_assert(offsetof(DriverSM, mProductText) == 284);
static_assert(offsetof(DriverSM, mDeviceName) == 540);
static_assert(offsetof(DriverSM, mDeviceUID) == 796);
static_assert(offsetof(DriverSM, mDescriptorScratch) == 1052);
static_assert(offsetof(DriverSM, mReserved5148) == 5148);
static_assert(offsetof(DriverSM, cDriverConfigData) + offsetof(DriverConfigData, bIsConfigured) == 5156);
static_assert(offsetof(DriverSM, cDriverConfigData) + offsetof(DriverConfigData, bIsConfiguring) == 5160);
static_assert(offsetof(DriverSM, mCurrentSettings) == 5164);
static_assert(offsetof(DriverSM, mWqExtData) == 5188);
static_assert(offsetof(DriverSM, mNumAttachedClients) == 5232);
static_assert(offsetof(DriverSM, mClients) == 5236);
static_assert(offsetof(DriverSM, mCurrentControls) == 6676);
static_assert(offsetof(DriverSM, mRequestedControls) == 10520);
static_assert(offsetof(DriverSM, mInputsExclusiveOwner) == 14364);
static_assert(offsetof(DriverSM, mOutputsExclusiveOwner) == 14372);
static_assert(offsetof(DriverSM, mTimeStamps) == 14380);
