// The driver block: per-device shared memory (type 1) that both CoreAudio
// plug-ins map. Every offset is part of the interface to user space
// (little-endian, 4-byte packing).
#pragma once

#include <cstddef>
#include <cstdint>

#include <QsDriverSettings.h>
#include <XsDeviceControls.h>

#pragma pack(push, 4)

// One client slot.
struct ClientData {
    int32_t mBusy;              // atomic busy counter; 0 when nobody works on the slot
    int32_t mClientID;          // process ID, or 'ASCL' for the Audio Server plug-in
    uint32_t mBufferFrameSize;  // as given at attach
    uint8_t mReserved12[24];
    uint32_t mClientWord36;  // the clients' own
    uint32_t mClientWord40;  // the clients' own
    uint8_t mReserved44[120];
    uint64_t mUserClient;  // kernel address of the attached user client, 0 when free
    uint64_t mAudioSM;     // kernel address of the client's output ring
};

struct QS_TimeStampsBufferData {
    uint32_t mCount;
    uint64_t mHostTime[1000];
    uint32_t mFramePosition[1000];
};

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

struct DriverConfigData {
    uint32_t bIsConfigured;   // 1 while the USB configuration is done
    uint32_t bIsConfiguring;  // the clients' election counter
};

struct DriverSM {
    static constexpr uint32_t kMagic = 4426;

    uint32_t mMagic;
    DriverDeviceRecord devDesc;
    uint32_t mUniqueLocationID;
    uint32_t mIsUSB2Device;
    char mVendorText[256];
    char mProductText[256];
    char mDeviceName[256];
    char mDeviceUID[256];
    uint8_t mDescriptorScratch[4096];
    uint8_t mReserved5148[8];
    DriverConfigData cDriverConfigData;
    QsChannelSettings mCurrentSettings;
    QsWqExtData mWqExtData;
    int32_t mNumAttachedClients;
    ClientData mClients[8];
    XsDeviceControls mCurrentControls;
    XsDeviceControls mRequestedControls;
    uint64_t mInputsExclusiveOwner;
    uint64_t mOutputsExclusiveOwner;
    QS_TimeStampsBufferData mTimeStamps;
};

#pragma pack(pop)

static_assert(sizeof(ClientData) == 180);
static_assert(offsetof(ClientData, mClientWord36) == 36);
static_assert(offsetof(ClientData, mUserClient) == 164);
static_assert(offsetof(ClientData, mAudioSM) == 172);
static_assert(sizeof(QS_TimeStampsBufferData) == 12004);
static_assert(sizeof(DriverDeviceRecord) == 16);
static_assert(offsetof(DriverSM, devDesc) == 4);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uVendorID) == 8);
static_assert(offsetof(DriverSM, devDesc) + offsetof(DriverDeviceRecord, m_uNumConfigurations) == 17);
static_assert(offsetof(DriverSM, mUniqueLocationID) == 20);
static_assert(offsetof(DriverSM, mIsUSB2Device) == 24);
static_assert(offsetof(DriverSM, mVendorText) == 28);
static_assert(offsetof(DriverSM, mProductText) == 284);
static_assert(offsetof(DriverSM, mDeviceName) == 540);
static_assert(offsetof(DriverSM, mDeviceUID) == 796);
static_assert(offsetof(DriverSM, mDescriptorScratch) == 1052);
static_assert(offsetof(DriverSM, cDriverConfigData) == 5156);
static_assert(offsetof(DriverSM, mCurrentSettings) == 5164);
static_assert(offsetof(DriverSM, mWqExtData) == 5188);
static_assert(offsetof(DriverSM, mNumAttachedClients) == 5232);
static_assert(offsetof(DriverSM, mClients) == 5236);
static_assert(offsetof(DriverSM, mCurrentControls) == 6676);
static_assert(offsetof(DriverSM, mRequestedControls) == 10520);
static_assert(offsetof(DriverSM, mInputsExclusiveOwner) == 14364);
static_assert(offsetof(DriverSM, mOutputsExclusiveOwner) == 14372);
static_assert(offsetof(DriverSM, mTimeStamps) == 14380);
static_assert(sizeof(DriverSM) == 26384);
