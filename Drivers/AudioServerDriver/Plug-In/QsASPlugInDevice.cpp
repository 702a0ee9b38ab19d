// Construction, activation with the configuration election, the kernel
// connection and the host hooks of the Audio Server device.
#include "QsASPlugInDevice.h"

#include "OSXAsioRegistry.h"
#include "QsASPlugInPlugIn.h"

#include <CAException.h>
#include <CoreAudio/HostTime.h>
#include <FWUpdaterDetection.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/sysctl.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// External methods of the Audio Server connection.
enum : UInt32 {
    kMethodOpen = 0,
    kMethodClose = 1,
    kMethodGetUserClassID = 7,
};
// The value of IOKit's kIOReturnExclusiveAccess. _HW_Open accepts this reply to the open call as
// well as 0.
constexpr OSStatus kExclusiveAccess = OSStatus(0xE00002C5);

constexpr int32_t kReqConnectClient = 30;
constexpr int32_t kReqUserConfigChanged = 33;
constexpr int32_t kReqGetTimeStamps = 41;

// The other firm's devices whose activation reads the mixer mode and fixes
// the capability copy's channel counts.
using QsRatesDetail::Device;
using QsRatesDetail::listed;
constexpr Device kMixerModeDevices[] = {{0x4E82, 0x8048}, {0x4E82, 0x8046}};
// Their election extras: the 580 mode query, and the mixer values sent.
constexpr Device kModeQueryDevices[] = {{0x4E82, 0x8041}};
// The same devices as kMixerModeDevices, but looked up at another step: this list in runElection,
// the other in Activate. A device added to one does not get the other's treatment.
constexpr Device kMixerValuesDevices[] = {{0x4E82, 0x8048}, {0x4E82, 0x8046}};

// The flag lies in shared memory and can change at any time. The acquire load makes what was
// written before the flag was set visible to the reader; a null block or any value but 1 counts as
// not configured.
bool isConfigured(const DriverSM* block) {
    return block && __atomic_load_n(&block->cDriverConfigData.bIsConfigured, __ATOMIC_ACQUIRE) == 1;
}

}  // namespace

// --- construction

QsASPlugInDevice::QsASPlugInDevice(AudioObjectID objectID, io_object_t service)
    : QsASPlugInObject(objectID, kAudioDeviceClassID, kAudioObjectClassID, kAudioObjectPlugInObject),
      QsIORegistryPrefs(false, service),
      mLifecycleMutex("Device Lifecycle"),
      mStateMutex("Device State"),
      mIOMutex("Device IO"),
      mAttachMutex("Device Attach Detach"),
      m_cRequestMutex("Device Request"),
      mIOKitObject(service),
      mDeviceUID(HW_CopyDeviceUID(service)),
      mInputLatency(this, ePropTypeUInt32),
      mOutputLatency(this, ePropTypeUInt32),
      m_cBufferSize(this, ePropTypeUInt32),
      mSubObjectIDs{} {
    std::memset(&mTimeStamps, 0, sizeof mTimeStamps);
    std::memset(&m_cDeviceInfo, 0, sizeof m_cDeviceInfo);
    // The IDs are only reserved here. Activate maps them to this device and Deactivate unmaps
    // them, so a lookup in between finds the device and an earlier one does not.
    for (AudioObjectID& id : mSubObjectIDs) id = QsASPlugInObjectMap::GetNextObjectID();
    mVolumeCurve.AddRange(0, 96, -96.0f, 0.0f);
}

// The UID came from a Copy call and is owned here. CFRelease must not be given null, hence the
// test; the registry may be null, as Deactivate leaves it.
QsASPlugInDevice::~QsASPlugInDevice() {
    if (mDeviceUID) CFRelease(mDeviceUID);
    delete mpRegistry;
}

void QsASPlugInDevice::onPropertyChanged(PropertyItem*) {
    std::printf("QsASPlugInDevice::onPropertyChanged unhandled property change\n");
}

void QsASPlugInDevice::logLine(int priority, const char* text) {
    syslog(priority, "%s", text);
}

// The caller receives its own reference and has to release it; null means that the service gave no
// UID.
CFStringRef QsASPlugInDevice::CopyDeviceUID() const {
    return mDeviceUID ? static_cast<CFStringRef>(CFRetain(mDeviceUID)) : nullptr;
}

CFStringRef QsASPlugInDevice::HW_CopyDeviceUID(io_object_t service) {
    CFStringRef uid = nullptr;
    return QsASPlugInIOKitObject::CopyProperty_CFString(service, CFSTR("deviceUID"), uid) ? uid : nullptr;
}

// --- activation

void QsASPlugInDevice::Activate() {
    KVIOTrace trace("QsASPlugInDevice::Activate", int(mObjectID));
    // A removal (termination, firmware-update mode) waits for this; one that
    // came first leaves nothing to activate.
    CAMutex::Locker lifecycle(mLifecycleMutex);
    if (mRemoved) return;
    // Stays false until the kernel reports the device as configured, or until InitComplete has
    // finished.
    mReady = false;
    mpRegistry = new (std::nothrow) OSXAsioRegistry("TEMBRAORVEX.usbsettings");
    update();
    readStorageProperties();
    if (!mpRegistry) {
        syslog(LOG_ERR, "Could not create registry");
        return;
    }
    // Leaves before _HW_Open, so no connection is opened and the base class is not activated while
    // the updater runs.
    if (fwUpdaterActive()) {
        std::printf("firmware updater is active - exit\n");
        return;
    }
    m_uClientID = 0;
    mIORefCount = 0;
    // A failed open can leave some mappings and the connection in place, so undoActivation closes
    // whatever was reached.
    if (!_HW_Open()) {
        syslog(LOG_ERR, "driver coud not be activated.\n");
        undoActivation();
        return;
    }
    // Deactivate raises mRemoved before it waits for the lifecycle lock held here. Asking after
    // each long step lets it proceed without waiting for the rest of the activation.
    if (activationGivesUp(trace)) return;
    mUserClassID = _HW_GetUserClassID();
    for (AudioObjectID id : mSubObjectIDs) QsASPlugInObjectMap::MapObject(id, this);
    m_iClientSlot = -1;

    if (m_pDriverSM) {
        copyDriverTexts();
        if (!copyDeviceInfo()) {
            undoActivation();
            return;
        }
        mFullSpeedExtra = m_pDriverSM->mIsUSB2Device == 0 ? 3 : 0;
    }
    if (activationGivesUp(trace)) return;
    // Interface 1 is the input side and 2 the output side, as in runElection. Both are set to two
    // channels whatever the mode or the reply says; those two only go to the log.
    if (listed(kMixerModeDevices, vidpid())) {
        UInt32 mode = 2;
        getStoredMixerMode(mode);
        uint8_t reply[4] = {};
        const bool ok = plainRequest(kReqUserConfigChanged, nullptr, 0, reply, sizeof reply);
        syslog(LOG_WARNING, "Req_UserConfigChanged returns %d value %02X\n", int(ok), unsigned(reply[1]));
        syslog(LOG_WARNING, "MixerMode currentMode %d\n", int(mode));
        APIConfigInfo& first = m_cDeviceInfo.m_cConfigurations[0];
        first.m_cInterfaces[1].m_cFormats[0].m_cStreaming.m_uNumChannels = 2;
        first.m_cInterfaces[2].m_cFormats[0].m_cStreaming.m_uNumChannels = 2;
    }
    mDigitalLock = m_pDriverSM && (m_pDriverSM->mWqExtData.mDigitalLock & 1) != 0;
    mRunningSomewhere = isRunningSomewhere();
    mRunningStream = false;
    // Has to be set before InitComplete is called below, which refuses a device that is not
    // activated.
    mActivated = true;

    if (isConfigured(m_pDriverSM))
        mReady = true;
    else if (m_pDriverSM)
        runElection();
    if (activationGivesUp(trace)) return;
    // The flag is read afresh, because the election may just have configured the device. If it is
    // still clear, the object is activated in the base class all the same, but mReady stays false.
    if (isConfigured(m_pDriverSM)) {
        InitComplete();
    } else {
        trace.trace("m_pDriverSM->cDriverConfigData.bIsConfigured is false");
        QsASPlugInObject::Activate();
    }
}

// When this returns true the connection is closed and the mappings are gone, so the caller must
// return at once.
bool QsASPlugInDevice::activationGivesUp(const KVIOTrace& trace) {
    if (!mRemoved) return false;
    trace.trace("removed while activating");
    undoActivation();
    return true;
}

void QsASPlugInDevice::undoActivation() {
    // Locks are taken in one order throughout: lifecycle, state, IO, attach, request. Another
    // order could deadlock. _HW_Close takes state and IO again on this thread, so the mutexes must
    // allow re-entry.
    CAMutex::Locker state(mStateMutex);
    CAMutex::Locker io(mIOMutex);
    mActivated = false;
    mReady = false;
    _HW_Close();
}

void QsASPlugInDevice::copyDriverTexts() {
    // The block is another process's memory: a text ends at 256 bytes.
    const auto text = [](KVString& out, const char* field) {
        char copy[kDriverSMTextSize + 1];
        // The length is measured once and the end is set in the private copy, so a field that has
        // no terminator, or changes meanwhile, cannot make assign read past it.
        const size_t n = strnlen(field, kDriverSMTextSize);
        std::memcpy(copy, field, n);
        copy[n] = 0;
        out.assign(copy);
    };
    text(mVendor, m_pDriverSM->mVendorText);
    text(mName, m_pDriverSM->mProductText);
    text(mUID, m_pDriverSM->mDeviceUID);
    mUID += "_CA";
}

// Fetches the capability record in numbered pieces of up to 256 bytes and joins them in
// m_cDeviceInfo. A record of 600 bytes arrives as 256, 256 and 88. On failure the pieces already
// copied stay there.
bool QsASPlugInDevice::copyDeviceInfo() {
    KVIOTrace trace("QsASPlugInDevice::copyDeviceInfo", int(mObjectID));
    uint32_t remaining = sizeof(APIDeviceInfo);
    uint8_t* destination = reinterpret_cast<uint8_t*>(&m_cDeviceInfo);
    for (uint32_t chunk = 0; remaining > 0; ++chunk) {
        int32_t count = 0;
        uint8_t piece[256];
        bool ok;
        {
            // m_cDispatch carries both the request and the reply and is shared by all requests.
            // The lock therefore covers filling it, the call and copying the answer out.
            CAMutex::Locker lock(m_cRequestMutex);
            std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
            std::memcpy(m_cDispatch.payload, &chunk, sizeof chunk);
            ok = callDriver(QsRequest::Req_GetDeviceInfo);
            // After the call this field holds the number of bytes delivered, no longer a request
            // number.
            count = m_cDispatch.iReq;
            if (ok && count > 0 && count <= 256) std::memcpy(piece, m_cDispatch.payload, size_t(count));
        }
        if (!ok) {
            trace.trace(" GET APIDEVICEINFO failed at item", int(chunk));
            return false;
        }
        if (count >= 1 && count <= 256) {
            // A piece larger than the space left would write past m_cDeviceInfo, so the whole copy
            // is refused.
            if (uint32_t(count) > remaining) return false;
            std::memcpy(destination, piece, size_t(count));
            destination += count;
            remaining -= uint32_t(count);
        }
        // Only a full piece promises another one. A short, empty or out-of-range count ends the
        // loop and still returns true, leaving the rest of the record as it was.
        if (count != 256) break;
    }
    return true;
}

// Chooses one configurer among the driver instances that share the block. bIsConfiguring counts
// the candidates: the one that holds it alone at 1 configures the device, and each of the others
// takes its own increment back.
void QsASPlugInDevice::runElection() {
    KVIOTrace trace("QsASPlugInDevice::runElection", int(mObjectID));
    uint32_t* counter = &m_pDriverSM->cDriverConfigData.bIsConfiguring;
    trace.trace("device is not configured");
    bool elected = false;
    if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) != 0) {
        trace.trace("i have to wait");
    } else {
        trace.trace("inc m_pDriverSM->cDriverConfigData.bIsConfiguring");
        // Two instances can both have read 0. A adds and gets 1, B adds and gets 2. B then takes
        // its step back: a result of 1 means A is still in and B loses, while 0 means A has
        // withdrawn, so B counts itself again and is elected.
        if (__atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL) != 1) {
            trace.trace("some other driver also requested config");
            if (__atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL) == 0) {
                trace.trace("other driver revoked from configuring");
                __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL);
                elected = true;
            }
        } else {
            elected = true;
        }
        if (elected) {
            trace.trace("check bSelfConfigure again");
            // Catches a rival that arrived after the winning step. If A sees 2 here it withdraws,
            // leaving 1; B's own step back then yields 0 and B takes over.
            if (__atomic_load_n(counter, __ATOMIC_ACQUIRE) != 1) {
                trace.trace("some other driver also requested config");
                __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
                elected = false;
            }
        }
    }
    if (!elected) {
        trace.trace("wait configured");
        // The loser returns without waiting. Activate reads the configured flag again and skips
        // InitComplete if it is still clear.
        trace.trace("end check configured", int(m_pDriverSM->cDriverConfigData.bIsConfigured));
        return;
    }

    trace.trace("Configuring!");
    readStorageProperties();
    if (CFDictionaryRef wq = dictionaryValue(mStorageProperties, CFSTR("WqExtData"))) {
        showCFObj(CFSTR("mStorageProperties: %@"), mStorageProperties);
        showCFObj(CFSTR("Read key_wq_ext_data: %@"), wq);
        // Changes are made in a local copy, defaults first and stored values over them, and go
        // back to the block in one assignment before usbConfigureDevice sends its request.
        QsWqExtData ext = m_pDriverSM->mWqExtData;
        ext.setDefaults();
        ext.mClockSource = 0;
        takeStoredWqExt(wq, ext);
        m_pDriverSM->mWqExtData = ext;
    } else {
        trace.trace("Could not find prefs for ext data");
    }
    usbConfigureDevice();

    const VIDPID id = vidpid();
    if (listed(kModeQueryDevices, id)) {
        // In the worst case this pause and eleven failed tries of 100 ms each take 1.3 seconds
        // plus the requests, with the lifecycle lock held by Activate throughout.
        usleep(200000);
        uint8_t reply[4] = {0, 0xFF, 0, 0};
        int tries = 0;
        while (tries < 11) {
            ++tries;
            std::memset(reply, 0, sizeof reply);
            // 0xFF marks a missing answer, whether the request failed or the device itself replied
            // with it; both lead to another try.
            if (!plainRequest(kReqUserConfigChanged, nullptr, 0, reply, sizeof reply)) reply[1] = 0xFF;
            if (reply[1] != 0xFF) break;
            usleep(100000);
        }
        trace.trace("Req_UserConfigChanged retries", tries);
        if (reply[1] == 0xFF) {
            trace.trace("Req_UserConfigChanged failed");
        } else {
            trace.trace("Activate 580 Mode:", int(reply[1]));
            // Reply 2 gives 4 inputs and 6 outputs, reply 1 gives 6 and 4, and any other value
            // gives 2 and 2.
            const uint8_t in = reply[1] == 2 ? 4 : reply[1] == 1 ? 6 : 2;
            const uint8_t out = reply[1] == 2 ? 6 : reply[1] == 1 ? 4 : 2;
            APIConfigInfo& first = m_cDeviceInfo.m_cConfigurations[0];
            first.m_cInterfaces[1].m_cFormats[0].m_cStreaming.m_uNumChannels = in;
            first.m_cInterfaces[2].m_cFormats[0].m_cStreaming.m_uNumChannels = out;
        }
    } else if (listed(kMixerValuesDevices, id)) {
        UInt32 values = 12, knob = 14199;
        getStoredMixerValues(values);
        getStoredMixerKnob(knob);
        UInt32 mode = 2;
        getStoredMixerMode(mode);
        // Bit 0x40 is set for mode 0 and cleared for the others: the preset 12 is sent as 76 in
        // mode 0 and as 12 otherwise.
        values = mode == 0 ? (values | 0x40) : (values & ~0x40u);
        const uint16_t words[2] = {uint16_t(values), uint16_t(knob)};
        plainRequest(QsRequest::Req_SetMixerValues, words, sizeof words);
        trace.trace("Init MonMixPos AnalogInState");
    }
    // Gives back the one increment the winner still holds. Without this, later instances would
    // find the counter above 0 and never try to configure.
    __atomic_sub_fetch(counter, 1, __ATOMIC_ACQ_REL);
    // Ready only once the kernel says so; a configuration that failed
    // leaves the device waiting for the kernel's word.
    if (isConfigured(m_pDriverSM)) mReady = true;
}

void QsASPlugInDevice::usbConfigureDevice() {
    KVIOTrace trace("QsASPlugInDevice::usbConfigureDevice", int(mObjectID));
    if (!m_pDriverSM) {
        trace.trace("no driver shared memory");
        return;
    }
    // These values stand wherever nothing is stored: 44100 Hz with two 16-bit channels each way.
    // The resolutions are not read from the settings here.
    QsChannelSettings s{44100, 2, 16, 2, 16, 0};
    UInt32 value = 0;
    if (getStoredFrequency(value)) s.iFrequency = value;
    if (getStoredInChannels(value)) s.iInChannels = value;
    if (getStoredOutChannels(value)) s.iOutChannels = value;
    APIDeviceInfoScanResult input{}, output{};
    usbFindConfiguration(false, input, output, s);
    // The settings must be in the shared block before the request goes out, because
    // Req_ConfigureDevice carries no payload of its own.
    m_pDriverSM->mCurrentSettings = s;
    trace.trace("cQsChannelSettings.iFrequency", int(s.iFrequency));
    trace.trace("cQsChannelSettings.iInChannels", int(s.iInChannels));
    trace.trace("cQsChannelSettings.iInResolution", int(s.iInResolution));
    trace.trace("cQsChannelSettings.iOutChannels", int(s.iOutChannels));
    trace.trace("cQsChannelSettings.iOutResolution", int(s.iOutResolution));
    trace.trace("cQsChannelSettings.uConfiguration", int(s.iConfiguration));
    plainRequest(QsRequest::Req_ConfigureDevice);
}

bool QsASPlugInDevice::InitComplete() {
    KVIOTrace trace("QsASPlugInDevice::InitComplete", int(mObjectID));
    // Activate already holds this lock when it calls here, so the same thread must be able to take
    // it twice.
    CAMutex::Locker lifecycle(mLifecycleMutex);
    if (!mActivated || mRemoved) {
        trace.trace("not activated");
        return false;
    }
    {
        // The IO thread never sees the settings, the buffer size, the latencies
        // or M half changed; the wait comes after.
        CAMutex::Locker state(mStateMutex);
        CAMutex::Locker io(mIOMutex);
        if (m_pDriverSM) m_cTrueChannels = m_pDriverSM->mCurrentSettings;
        updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
        m_uPendingChangeDirection = 0;
        // Requested and true settings are made equal, so no format change is outstanding after
        // this point.
        m_cRequestedChannels = m_cTrueChannels;

        mInputLatency.set(0, true);
        mOutputLatency.set(0, true);

        mWriteAheadFrames = kWriteAheadAtInit;
        // Without input channels there is no ring shape to derive the period from, and the value
        // found by _HW_Open stays.
        if (m_cTrueChannels.iInChannels != 0) {
            mZeroTimeStampPeriod = AudioSMShape::forChannels(m_cTrueChannels.iInChannels).frames;
            syslog(LOG_WARNING, "AudioServer: %s %d\n", "Activate: Set mZeroTimeStampPeriod to",
                   int(mZeroTimeStampPeriod));
        }
        m_uPendingBufferSize = 0;
        setFrameSize(m_uDefaultBufferSize, true, true);

        m_iFormatReentrancy = 0;
        mClockSource = getCurrentClockSource();
        mNumDataSources[0] = getNumDataSources(true);
        mNumDataSources[1] = getNumDataSources(false);
    }

    // The state and IO locks are released by now, so IO can go on during the pause. The lifecycle
    // lock is still held: a Deactivate can raise mRemoved but must wait, which is why the flag is
    // tested again afterwards.
    usleep(100000);
    if (mRemoved) return false;
    QsASPlugInObject::Activate();
    mReady = true;
    return true;
}

// --- deactivation

void QsASPlugInDevice::Deactivate() {
    KVIOTrace trace("QsASPlugInDevice::Deactivate", int(mObjectID));
    // An activation under way sees this at its next step and gives up; the
    // device is taken down once it has.
    mRemoved = true;
    // Waits for a running Activate or InitComplete to leave. The further locks then keep state
    // readers, the IO path and attaching clients out until the device is down.
    CAMutex::Locker lifecycle(mLifecycleMutex);
    CAMutex::Locker state(mStateMutex);
    CAMutex::Locker io(mIOMutex);
    CAMutex::Locker attach(mAttachMutex);
    QsASPlugInObject::Deactivate();
    mReady = false;
    mActivated = false;
    // The reserved IDs stay in mSubObjectIDs; only their link to this device is removed.
    for (AudioObjectID id : mSubObjectIDs) QsASPlugInObjectMap::UnmapObject(id, this);
    _HW_Close();
    delete mpRegistry;
    mpRegistry = nullptr;
    mIORefCount = 0;
    writeStorageProperties(getProperties());
}

// --- the kernel connection

bool QsASPlugInDevice::_HW_Open() {
    // A failed step is noted in the result but does not end the method, so false can mean a partly
    // opened device. The caller then has to run _HW_Close, as undoActivation does.
    KVIOTrace trace("QsASPlugInDevice::_HW_Open", int(mObjectID));
    // The mappings change only under both locks their readers take.
    CAMutex::Locker state(mStateMutex);
    CAMutex::Locker io(mIOMutex);
    bool ok = true;
    try {
        // OpenConnection reports failure by throwing; it becomes a false result here, so the
        // exception does not leave the method.
        mIOKitObject.OpenConnection(kUserClientType);
    } catch (const CAException&) {
        ok = false;
    }
    m_pDriverSM = static_cast<DriverSM*>(mapSharedMemory(kDriverBlockType, kDriverSMSize));
    if (!m_pDriverSM) {
        syslog(LOG_ERR, "Could not get the driver shared memory.\n");
        ok = false;
    }
    const OSStatus opened =
        mIOKitObject.CallMethod(kMethodOpen, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    if (opened != 0 && opened != kExclusiveAccess) {
        syslog(LOG_ERR, "Could not open the device, error=0x%08X.\n", unsigned(opened));
        ok = false;
    }
    if (m_pDriverSM) m_cTrueChannels = m_pDriverSM->mCurrentSettings;
    mpAudioSM_In = static_cast<AudioSM*>(mapSharedMemory(kInputRingType, kAudioSMSize));
    if (!mpAudioSM_In) {
        syslog(LOG_ERR, "Could not get the input shared memory.\n");
        ok = false;
    } else {
        AudioSMShape shape;
        // A ring whose shape cannot be used gives a period of 0 but does not count as a failed
        // open.
        mZeroTimeStampPeriod = usableShape(mpAudioSM_In, shape) ? shape.frames : 0;
        syslog(LOG_WARNING, "AudioServer: %s %d\n", "_HW_Open: Set mZeroTimeStampPeriod to",
               int(mZeroTimeStampPeriod));
    }
    mpAudioSM_Out = static_cast<AudioSM*>(mapSharedMemory(kOutputRingType, kAudioSMSize));
    if (!mpAudioSM_Out) {
        syslog(LOG_ERR, "Could not get the output shared memory.\n");
        ok = false;
    }
    _HW_GetSampleRate();
    // Only a size of 0 is replaced by the default, so a size chosen earlier survives closing and
    // opening again.
    if (m_cBufferSize.getUInt32() == 0) {
        m_cBufferSize.set(m_uDefaultBufferSize, true);
        m_uPendingBufferSize = 0;
    }
    const uint32_t pid = uint32_t(getpid());
    plainRequest(kReqConnectClient, &pid, sizeof pid);
    // Stays 0 if the request fails, the same value _HW_Close leaves. Neither this request nor the
    // one before it affects the result.
    uint64_t id = 0;
    plainRequest(QsRequest::Req_getDriverClientID, nullptr, 0, &id, sizeof id);
    m_uClientID = id;
    return ok;
}

void QsASPlugInDevice::_HW_Close() {
    KVIOTrace trace("QsASPlugInDevice::_HW_Close", int(mObjectID));
    // No reader is in a mapping while it goes, and no request is on the
    // connection while it closes.
    CAMutex::Locker state(mStateMutex);
    CAMutex::Locker io(mIOMutex);
    CAMutex::Locker request(m_cRequestMutex);
    m_uHardwareState = 0;
    // Mappings are released while the connection is still open, and the pointers become null so
    // that later tests see them gone. Each is tested first, so this also works after a partial
    // open or a second time.
    if (m_pDriverSM) _HW_UnMapMemory(m_pDriverSM, kDriverBlockType);
    m_pDriverSM = nullptr;
    unmapSharedMemory();
    mIOKitObject.CallMethod(kMethodClose, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    mIOKitObject.CloseConnection();
    m_uClientID = 0;
}

UInt64 QsASPlugInDevice::_HW_GetUserClassID() {
    // The kernel's method takes one scalar in; it reads none of it.
    const UInt64 in = 0;
    UInt64 out = 0;
    // Goes in as the room for results, here one scalar. A failed call returns 0, which callers
    // cannot tell from a class ID of 0.
    UInt32 outCount = 1;
    if (mIOKitObject.CallMethod(kMethodGetUserClassID, &in, 1, nullptr, 0, &out, &outCount, nullptr,
                                nullptr) != 0)
        return 0;
    return out;
}

UInt64 QsASPlugInDevice::_HW_GetSampleRate() {
    // Without the block the last known settings are used, so the rate stays as it was.
    if (m_pDriverSM) m_cTrueChannels = m_pDriverSM->mCurrentSettings;
    mSampleRate = m_cTrueChannels.iFrequency;
    return mSampleRate;
}

// The caller must hold m_cRequestMutex until it has read the reply, since m_cDispatch is
// overwritten by the next request.
bool QsASPlugInDevice::callDriver(int32_t request) {
    return mIOKitObject.CallDriver(request, m_cDispatch);
}

void* QsASPlugInDevice::mapSharedMemory(uint32_t type, uint32_t size) {
    UInt32 expected = size;
    return mIOKitObject.MapMemory(type, 0, expected);
}

void QsASPlugInDevice::_HW_UnMapMemory(void* address, uint32_t type) {
    mIOKitObject.ReleaseMemory(address, type);
}

void QsASPlugInDevice::unmapSharedMemory() {
    // Call with the state and IO locks held, as _HW_Close does, so that no reader is inside a ring
    // when it is released.
    if (mpAudioSM_In) _HW_UnMapMemory(mpAudioSM_In, kInputRingType);
    if (mpAudioSM_Out) _HW_UnMapMemory(mpAudioSM_Out, kOutputRingType);
    mpAudioSM_In = nullptr;
    mpAudioSM_Out = nullptr;
}

void QsASPlugInDevice::checkRunningStream() {
    const bool running = isRunningStream();
    // The host hears only of a change. The new state is stored even when the object ID is 0 and no
    // notice can be sent.
    if (running == mRunningStream) return;
    mRunningStream = running;
    const AudioObjectPropertyAddress goin = {kAudioDevicePropertyDeviceIsRunning,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (mObjectID) QsASPlugInPlugIn::Host_PropertiesChanged(mObjectID, 1, &goin);
}

bool QsASPlugInDevice::readTimeStamps() {
    // The request has the kernel refresh the stamps in the block. They are then copied, so
    // copyTimeStampPairs works on a private record; on failure the previous copy remains.
    if (!m_pDriverSM || !plainRequest(kReqGetTimeStamps)) return false;
    std::memcpy(&mTimeStamps, &m_pDriverSM->mTimeStamps, sizeof mTimeStamps);
    return true;
}

uint32_t QsASPlugInDevice::copyTimeStampPairs(uint32_t* positions, uint64_t* hostTimes,
                                              uint32_t capacity) const {
    const uint32_t stored = mTimeStamps.mCount;
    // Bounded by what was stored, what the ring holds and what the caller has room for; the first
    // bound also keeps stored - n from wrapping below 0.
    const uint32_t n = std::min({stored, kTimeStampsCount, capacity});
    // The oldest of the last n entries first.
    for (uint32_t i = 0; i < n; ++i) {
        // mCount keeps counting past the ring's size and the remainder finds the slot. In a ring
        // of 8 with 10 stored and room for 4, the entries are 6, 7, 0 and 1.
        const uint32_t entry = (stored - n + i) % kTimeStampsCount;
        if (positions) positions[i] = mTimeStamps.mFramePosition[entry];
        if (hostTimes) hostTimes[i] = mTimeStamps.mHostTime[entry];
    }
    return n;
}

// --- small helpers

bool QsASPlugInDevice::GetProcessNameFromPID(pid_t pid, char* buffer) {
    // The buffer must hold 17 bytes. Clearing all of them ends a name that fills the 16 copied
    // below, and leaves an empty string when the process is not found.
    std::memset(buffer, 0, 17);
    int name[3] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL};
    std::vector<kinfo_proc> table;
    for (;;) {
        size_t size = 0;
        if (sysctl(name, 3, nullptr, &size, nullptr, 0) != 0) return false;
        // One spare entry allows for a process that starts between the two calls.
        table.resize(size / sizeof(kinfo_proc) + 1);
        size = table.size() * sizeof(kinfo_proc);
        if (sysctl(name, 3, table.data(), &size, nullptr, 0) == 0) {
            table.resize(size / sizeof(kinfo_proc));
            break;
        }
        // The table grew between the two calls: ask for its size again.
    }
    for (const kinfo_proc& p : table)
        if (p.kp_proc.p_pid == pid) {
            std::memcpy(buffer, p.kp_proc.p_comm, 16);
            return true;
        }
    return false;
}

// Sorts a process by its name in capitals; 15 means no match or no name. The numbers are this
// class's own: SystemUIServer is 8 here and 10 in OSXDeviceManager. The texts are at most 16
// characters long because the process table's name is copied no further.
int QsASPlugInDevice::clientClassOf(pid_t pid, const KVIOTrace* trace) {
    struct Row {
        const char* text;
        int kind;
        const char* trace;
    };
    static constexpr Row kRows[] = {
        {"AUDIO MIDI SETUP", 2, nullptr},
        {"DIGITAL PERFORME", 4, nullptr},
        {"ITUNES", 3, "ITUNES DETECTED"},
        {"COREAUDIOD", 5, "COREAUDIOD DETECTED"},
        {"ICHAT", 6, "ICHAT DETECTED"},
        {"BREVAK KT-580 CO", 7, "KT-580 CONTROL PANEL DETECTED"},
        {"AUDACITY", 9, "AUDACITY DETECTED"},
        {"SYSTEMUISERVER", 8, "SystemUIServer DETECTED"},
        {"SERATO DJ", 12, "Serato DJ DETECTED"},
        {"ITCH", 11, "Serato ITCH DETECTED"},
        {"PRO TOOLS EXPRES", 13, "Avid Pro Tools Express DETECTED"},
        {"TRAKTOR", 14, "Traktor DETECTED"},
    };
    char name[17];
    if (!GetProcessNameFromPID(pid, name) || !name[0]) return 15;
    // Without the cast, a name byte above 127 could reach toupper as a negative number, for which
    // its behavior is undefined.
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    int kind = 15;
    // The search does not stop at a hit: if several texts occur in a name, each is traced and the
    // last row decides.
    for (const Row& r : kRows)
        if (std::strstr(name, r.text)) {
            kind = r.kind;
            if (r.trace && trace) trace->trace(r.trace);
        }
    return kind;
}

float QsASPlugInDevice::volFromUInt(UInt32 value) {
    // Both ends of the range are returned exactly; values between are fractions of 2^32, so
    // 0x40000000 gives 0.25.
    if (value == 0xFFFFFFFFu) return 1.0f;
    if (value == 0) return 0.0f;
    return float(double(value) / 4294967296.0);
}

void QsASPlugInDevice::AddDeviceClient(const AudioServerPlugInClientInfo*) {
    // The entry answers this itself; the kind is noted and not read.
    char name[17];
    if (!GetProcessNameFromPID(getpid(), name)) return;
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    static constexpr std::pair<const char*, int> kKinds[] = {
        {"AUDIO MIDI SETUP", 2},
        {"DIGITAL PERFORME", 4},
        {"ITUNES", 3},
        {"COREAUDIOD", 5},
        {"ICHAT", 6},
        {"BREVAK KT-580 CO", 7},
        {"AUDACITY", 9},
        {"SYSTEMUISERVER", 8},
    };
    int kind = 0;
    for (const auto& [text, k] : kKinds)
        if (std::strstr(name, text)) kind = k;
    (void)kind;
}

// AddDeviceClient stores nothing about a client, so there is nothing to take back.
void QsASPlugInDevice::RemoveDeviceClient(const AudioServerPlugInClientInfo*) {}
