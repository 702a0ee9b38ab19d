// The device object's side of the controls: the edit protocol of the audio
// connections, the apply of an edited set, the controls' step of a
// configuration, and the small getters of the audio requests.
//
// The edit protocol: user space copies the current set to the snapshot,
// changes the current set and sends its request; the kernel takes the edit
// and the snapshot from the block, once each, into its own records: the
// snapshot becomes its current set and the edit is applied against it. Every
// apply works on kernel records whose counts are bounded first; the block's
// sets are the clients' input and the kernel's published copies.
//
// Threads: the audio connection's request thread or the configuration, under
// the service's user-dispatch lock.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>

#include "DriverData.h"
#include "KVClientID.h"
#include "KVDevice.h"
#include "KVDeviceControls.h"
#include "KVDeviceFamily.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "QS_ControlRequests.h"
#include "QS_StateChange.h"

namespace {

// The device whose output group opens another interface instead of sending
// control requests.
constexpr KVDeviceRow kInterfaceSelectorRow = {0x57D6, kAnyRelease, {0x1030}};
// Devices that are configured again after an apply that asks for it.
constexpr KVDeviceRow kRestartRow = {0x52E7, kAnyRelease, {0x1000, 0x3000}};
// The one device with a routing switch.
constexpr KVDeviceRow kRoutingRow = {0x4B95, kAnyRelease, {0x6000}};

}  // namespace

void KVDevice::setSelectors(XsDeviceControls& edited) {
    KVIOTrace trace("KVDevice::setSelectors", this);
    IOLog("USB: %s\n", "void KVDevice::setSelectors(XsDeviceControls &cNewControls)");
    if (!mpDriverSM) return;
    edited.iReserved = 0;
    // Both sides are the kernel's: the current set it has and the edit it took.
    clampDeviceControls(mCurrentControls);
    clampDeviceControls(edited);

    const VIDPID id = getVIDPID();
    bool modified = false, restart = false;
    if (kInterfaceSelectorRow.matches(id))
        usbApplyInterfaceSelector(m_cKernelDevice, id.mVendorID, id.mProductID, mCurrentControls, edited,
                                  modified, restart);
    else
        usbApplyDeviceControls(m_cKernelDevice, id.mVendorID, id.mProductID, mCurrentControls, edited,
                               modified, restart);

    if (modified) {
        mCurrentControls = edited;
        IOLog("setSelectors bModified myControls.cOut.iSelector=%d\n", int(edited.cOut.iSelector));
        storeSettings();
    }
    publishControls();

    if (restart) {
        m_bStreamingSuspended = 0;
        stopStreaming(true);
        terminateIsocRqBs();
        terminateBulkRqBs(mBulkInRequests);
        terminateBulkRqBs(mBulkOutRequests);
        m_cKernelDevice.unconfigureDevice(true);
        if (kRestartRow.matches(id)) {
            const QsChannelSettings settings = mCurrentSettings;
            onPrepareNewConfig(settings, nullptr, false);
            if (isConfigured()) {
                if (m_pDriverData) m_pDriverData->reinitClientsForStreaming(*getCurrentSettings());
                startStreaming();
                m_cKernelDevice.setChannelSettingsProperty();
                m_cKernelDevice.setWqExtDataProperty();
                stcNotifyStreaming(STC_NewConfig, 0);
                trace.trace("done");
            } else {
                trace.trace("configureDevice failed");
            }
        }
    }
    // The snapshot the clients edit from next.
    mpDriverSM->mRequestedControls = mCurrentControls;
    IOLog("setSelectors out cControls.cOut.iSelector=%d\n", int(mCurrentControls.cOut.iSelector));
}

void KVDevice::getSelectors(XsDeviceControls& controls) {
    controls = mCurrentControls;
}

void KVDevice::deviceSettingsLoadControls(XsDeviceControls& controls, uint16_t, uint16_t) {
    if (mbStoredControlsValid) controls = mStoredControls;
}

void KVDevice::loadAndApplyControls() {
    const VIDPID id = getVIDPID();
    if (mpDriverSM) mEditControls = mCurrentControls;
    clampDeviceControls(mEditControls);
    if (!isZentropeCompatible())
        usbInitDeviceControls(m_cKernelDevice, id.mVendorID, id.mProductID, mEditControls);
    if (mpDriverSM) {
        mCurrentControls = mEditControls;
        publishControls();
    }
    deviceSettingsLoadControls(mEditControls, id.mVendorID, id.mProductID);
    bool modified = false, restart = false;
    usbApplyDeviceControls(m_cKernelDevice, id.mVendorID, id.mProductID, mCurrentControls, mEditControls,
                           modified, restart);
    if (modified && mpDriverSM) {
        IOLog("USB: %s\n", "--modified");
        mCurrentControls = mEditControls;
        publishControls();
    }
}

// ---- the edit requests

namespace {

// The edit in the block's current set and the snapshot it was made from,
// each read once: the snapshot becomes the current set again, and the edit
// is applied against it.
void applyEdit(KVDevice& device) {
    DriverSM& sm = *device.mpDriverSM;
    device.mEditControls = sm.mCurrentControls;
    device.mCurrentControls = sm.mRequestedControls;
    device.setSelectors(device.mEditControls);
}

}  // namespace

void KVDevice::UpdateVolumeStatus(bool notifyOnly, const void* client) {
    KVIOTrace trace("KVDevice::UpdateVolumeStatus", int(notifyOnly));
    if (mpDriverSM && !notifyOnly) applyEdit(*this);
    m_cKernelDevice.messageToClients(STC_ChangeVolume, kernelClientIDOf(client), 0, 0);
}

void KVDevice::UpdateMuteStatus(const void* client) {
    KVIOTrace trace("KVDevice::UpdateMuteStatus", client);
    if (!mpDriverSM) return;
    applyEdit(*this);
    m_cKernelDevice.messageToClients(STC_ChangeMute, kernelClientIDOf(client), 0, 0);
}

void KVDevice::UpdateDataSourceSelector(const void* client) {
    KVIOTrace trace("KVDevice::UpdateDataSourceSelector", client);
    if (mpDriverSM) applyEdit(*this);
    m_cKernelDevice.messageToClients(STC_ChangeDataSource, kernelClientIDOf(client), 0, 0);
}

void KVDevice::UpdateMonitorStatus(int value, const void* client) {
    KVIOTrace trace("KVDevice::UpdateMonitorStatus", value);
    if (!mpDriverSM) return;
    // The value comes with the request; the set is the kernel's.
    mEditControls = mCurrentControls;
    if (!mEditControls.iCanMonitor || value == int(mEditControls.iMonitorValue)) return;
    mEditControls.iMonitorValue = uint8_t(value);
    setSelectors(mEditControls);
    m_cKernelDevice.messageToClients(STC_ChangeMonitor, kernelClientIDOf(client), 0, 0);
}

void KVDevice::UpdateAshvornRouting(int value, const void*) {
    KVIOTrace trace("KVDevice::UpdateAshvornRouting", value);
    if (!mpDriverSM || !kRoutingRow.matches(getVIDPID())) return;
    mEditControls = mCurrentControls;
    if (value == mEditControls.iRouting) return;
    mEditControls.iRouting = value;
    setSelectors(mEditControls);
}

bool KVDevice::getCanMonitor() const {
    return mpDriverSM && mCurrentControls.iCanMonitor != 0;
}

uint8_t KVDevice::getMonitorValue() const {
    if (!mpDriverSM) return 0;
    return mCurrentControls.iCanMonitor ? mCurrentControls.iMonitorValue : 0;
}

int KVDevice::getAshvornRoutingValue() const {
    if (!mpDriverSM || !kRoutingRow.matches(getVIDPID())) return 0;
    return mCurrentControls.iRouting;
}

void KVDevice::setHALVersion(uint32_t version) {
    // The first version told is kept.
    if (mHALVersion == 0) mHALVersion = version;
}

uint32_t KVDevice::getUSBVersion() const {
    return kOrvexDriverVersion;
}
