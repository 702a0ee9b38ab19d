// The driver block as the kernel writes it. Every word the kernel acts on is a
// member of the device object; the block carries copies for the plug-ins,
// written after each change. A client can overwrite any of them in its
// mapping, which misleads only the clients that read them: the kernel never
// reads them back. The words that are the clients' own (the election counter,
// the controls' edit copy, the slots' client words) are left to them, except
// where the kernel clears the counter.
#include <IOKit/IOLib.h>

#include <cstddef>
#include <cstring>

#include "DriverData.h"
#include "KVDevice.h"

namespace {

// The extension settings up to the digital-lock word, which the plug-ins
// write too: the kernel writes that word only when it sets it itself.
constexpr size_t kWqExtDataKernelBytes = offsetof(QsWqExtData, mDigitalLock);

}  // namespace

void KVDevice::setConfigured(bool configured) {
    mbConfigured = configured ? 1 : 0;
    if (mpDriverSM) mpDriverSM->cDriverConfigData.bIsConfigured = mbConfigured;
}

void KVDevice::clearConfiguringWord() {
    if (mpDriverSM) mpDriverSM->cDriverConfigData.bIsConfiguring = 0;
}

void KVDevice::publishSettings() {
    if (!mpDriverSM) return;
    std::memcpy(&mpDriverSM->mCurrentSettings, &mCurrentSettings, sizeof mCurrentSettings);
    std::memcpy(&mpDriverSM->mWqExtData, &mWqExtData, kWqExtDataKernelBytes);
}

void KVDevice::publishDigitalLock() {
    if (!mpDriverSM) return;
    std::memcpy(reinterpret_cast<uint8_t*>(&mpDriverSM->mWqExtData) + kWqExtDataKernelBytes,
                reinterpret_cast<const uint8_t*>(&mWqExtData) + kWqExtDataKernelBytes,
                sizeof mWqExtData - kWqExtDataKernelBytes);
}

void KVDevice::publishControls() {
    if (mpDriverSM) std::memcpy(&mpDriverSM->mCurrentControls, &mCurrentControls, sizeof mCurrentControls);
}

void KVDevice::publishExclusiveOwners() {
    // The mixer acts on the kernel's record too.
    if (m_pDriverData) m_pDriverData->setOutputsExclusiveOwner(mOutputsExclusiveOwner);
    if (!mpDriverSM) return;
    mpDriverSM->mInputsExclusiveOwner = mInputsExclusiveOwner;
    mpDriverSM->mOutputsExclusiveOwner = mOutputsExclusiveOwner;
}

void KVDevice::publishIdentity() {
    if (!mpDriverSM) return;
    DriverSM& block = *mpDriverSM;
    block.mMagic = DriverSM::kMagic;
    block.devDesc = mDeviceRecord;
    block.mUniqueLocationID = mUniqueLocationID;
    block.mIsUSB2Device = mbIsUSB2Device;
    std::memcpy(block.mVendorText, mVendorText, kDriverSMTextSize);
    std::memcpy(block.mProductText, mProductText, kDriverSMTextSize);
    std::memcpy(block.mDeviceName, mProductText, kDriverSMTextSize);
    std::memcpy(block.mDeviceUID, mDeviceUID, kDriverSMTextSize);
}

void KVDevice::publishDriverBlock() {
    if (!mpDriverSM) return;
    publishIdentity();
    mpDriverSM->cDriverConfigData.bIsConfigured = mbConfigured;
    publishSettings();
    publishControls();
    publishExclusiveOwners();
    if (m_pDriverData) m_pDriverData->publishSlots();
}

void KVDevice::takeClientSettings() {
    if (!mpDriverSM) return;
    // One read of each record; the rest of the request works on the copies.
    QsChannelSettings settings;
    QsWqExtData ext;
    std::memcpy(&settings, &mpDriverSM->mCurrentSettings, sizeof settings);
    std::memcpy(&ext, &mpDriverSM->mWqExtData, sizeof ext);
    ext.validate();
    // The selection treats any counts, resolutions, rate and index safely:
    // an index past the list means configuration 0, a format no interface
    // offers falls back to one that is offered.
    mCurrentSettings = settings;
    // The words a client sets before it asks; the lock state stays the device's.
    mWqExtData.mClockSource = ext.mClockSource;
    mWqExtData.mUSB1Mode = ext.mUSB1Mode;
    mWqExtData.mDigitalOutMode = ext.mDigitalOutMode;
    mWqExtData.mDigitalOutSelector = ext.mDigitalOutSelector;
    mWqExtData.mRoutingIn0 = ext.mRoutingIn0;
    mWqExtData.mRoutingIn1 = ext.mRoutingIn1;
    mWqExtData.mRoutingIn2 = ext.mRoutingIn2;
    mWqExtData.mRoutingOut0 = ext.mRoutingOut0;
    mWqExtData.mRoutingOut1 = ext.mRoutingOut1;
    publishSettings();
}

void KVDevice::setInputsExclusiveOwner(uint64_t id) {
    mInputsExclusiveOwner = id;
    publishExclusiveOwners();
}

void KVDevice::setOutputsExclusiveOwner(uint64_t id) {
    mOutputsExclusiveOwner = id;
    publishExclusiveOwners();
}
