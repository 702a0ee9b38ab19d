// The kernel's state changes and the system's power messages as the device
// hears them (on the plug-in's notification queue, without a device lock),
// and the configuration changes the host performs later on its own thread
// (PerformConfigChange, under "Device State" then "Device IO"). The handler
// never changes a format itself: it asks the host for a change.
#include "QsASPlugInDevice.h"

#include "OSXAsioRegistry.h"
#include "QsASPlugInPlugIn.h"

#include <CAException.h>
#include <CoreAudio/HostTime.h>
#include <IOKit/IOMessage.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int32_t kReqHandleStreamBroken1 = 31;
constexpr int32_t kReqHandleStreamBroken2 = 32;
constexpr int32_t kReqUserConfigChanged = 33;
constexpr int32_t kReqSystemSleep = 43;
constexpr int32_t kReqSystemWake = 44;

// Passed to getStreamFormat both before and after a change, so the two readings are made under the
// same cap and compare equal when nothing changed.
constexpr uint32_t kFormatChannelCap = 128;

long long nowMs() {
    return static_cast<long long>(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000000);
}

void named(const char* name) {
    syslog(LOG_WARNING, "AudioServer: %s\n", name);
}

bool sameSettings(const QsChannelSettings& a, const QsChannelSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The other firm's devices whose mode byte sets the capability copy's
// channel counts, and the one whose mode is only logged.
using QsRatesDetail::Device;
using QsRatesDetail::listed;
constexpr Device kModeDevices[] = {{0x4E82, 0x8041}};
constexpr Device kStereoMixDevices[] = {{0x4E82, 0x8040}};
constexpr Device kMixerModeDevices[] = {{0x4E82, 0x8048}, {0x4E82, 0x8046}};

}  // namespace

// --- running caches

void QsASPlugInDevice::checkRunningSomewhere() {
    // Tells the host only when the state flips. mRunningSomewhere is updated before the object ID
    // is looked at, so a flip seen while the ID is still 0 is remembered and not told later.
    const bool running = isRunningSomewhere();
    if (running == mRunningSomewhere) return;
    mRunningSomewhere = running;
    const AudioObjectPropertyAddress goin = {kAudioDevicePropertyDeviceIsRunning,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (mObjectID) QsASPlugInPlugIn::Host_PropertiesChanged(mObjectID, 1, &goin);
}

// --- the handler

void QsASPlugInDevice::PropertyNotificationHandler(UInt32 messageType, const QS_StateChange* change) {
    KVIOTrace trace("QsASPlugInDevice::PropertyNotificationHandler", int(messageType));
    // A message that comes while the device still activates on the host's
    // thread waits for it; one for a device removed meanwhile is dropped.
    CAMutex::Locker lifecycle(mLifecycleMutex);
    if (mRemoved) return;
    try {
        // Two sources end up here: a null change means a power message named by messageType, while
        // a state change counts only under kIOMessageServicePropertyChange. mLifecycleMutex stays
        // held to the end, waits included.
        if (!change) {
            switch (messageType) {
                case kIOMessageCanSystemSleep:
                    named("PropertyNotificationHandler Received kIOMessageCanSystemSleep");
                    break;
                case kIOMessageSystemWillSleep:
                    named("PropertyNotificationHandler Received kIOMessageSystemWillSleep");
                    // Kept for kIOMessageSystemHasPoweredOn, which sends the kernel the wake
                    // request only if a sleep or a broken stream set this flag before. The host is
                    // asked for QsConfigWakeUp there in either case.
                    mInStreamingSuspended = true;
                    plainRequest(kReqSystemSleep);
                    usleep(300000);
                    break;
                case kIOMessageSystemWillNotSleep:
                    named("PropertyNotificationHandler Received kIOMessageSystemWillNotSleep");
                    break;
                case kIOMessageSystemHasPoweredOn:
                    named("PropertyNotificationHandler Received kIOMessageSystemHasPoweredOn");
                    if (mInStreamingSuspended) {
                        plainRequest(kReqSystemWake);
                        mInStreamingSuspended = false;
                    }
                    // The wait is made with mLifecycleMutex held, so later messages for this
                    // device, and whatever else needs that mutex, wait these five seconds too.
                    usleep(5000000);
                    requestConfigChange(QsConfigWakeUp);
                    break;
                case kIOMessageSystemWillPowerOn:
                    named("PropertyNotificationHandler Received kIOMessageSystemWillPowerOn");
                    break;
                default:
                    break;
            }
            return;
        }
        if (messageType != kIOMessageServicePropertyChange) return;
        trace.trace("state change", int(change->type), int(change->param1));
        // If this throws, the storage write below is skipped as well, since both stand in the same
        // try.
        handleStateChange(*change);
        // Whatever changed, the kernel's current settings go into the host's
        // storage.
        writeStorageProperties(getProperties());
    } catch (...) {
        // The notification queue never sees a failure.
    }
}

void QsASPlugInDevice::handleStateChange(const QS_StateChange& change) {
    // True for a change this client caused itself. The cases for new configuration, digital output
    // mode and clock source then ask nothing of the host, so the device's own changes do not come
    // back as new requests.
    const bool self = change.issuer == m_uClientID;
    const auto issuedFrom = [&](const char* name) {
        syslog(LOG_WARNING, "@%lld %s issued from %08X (I am %08X)\n", nowMs(), name, unsigned(change.issuer),
               unsigned(m_uClientID));
    };
    switch (change.type) {
        case STC_STREAM_BROKEN:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_STREAM_BROKEN\n");
            named("STC_STREAM_BROKEN, mInStreamingSuspended");
            mInStreamingSuspended = true;
            // The second request follows 100 ms after the first, and only if the first succeeded.
            // mInStreamingSuspended stays set until a power-on message or PerformConfigChange
            // clears it.
            if (plainRequest(kReqHandleStreamBroken1)) {
                usleep(100000);
                plainRequest(kReqHandleStreamBroken2);
            }
            break;
        case STC_NewConfig: {
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_NewConfig\n");
            named("STC_NewConfig");
            issuedFrom("STC_NewConfig");
            usleep(300000);
            // Compares the device's copy with the kernel's settings in shared memory, and the lock
            // with bit 0 of its word: a word of 3 reads as locked, 2 as not locked. Without the
            // shared memory nothing counts as changed. If m_cTrueChannels has 44100 and the kernel
            // 48000, a change is found.
            const bool changed =
                m_pDriverSM && (!sameSettings(m_cTrueChannels, m_pDriverSM->mCurrentSettings) ||
                                mDigitalLock != ((m_pDriverSM->mWqExtData.mDigitalLock & 1) != 0));
            if (changed) {
                // The copies are not brought up to date here; handleNewConfig does that when the
                // host performs the change. Until then a further STC_NewConfig finds the same
                // difference and asks again.
                if (!self) requestConfigChange(QsConfigChangeNewConfig);
            } else {
                syslog(LOG_WARNING, "QsASPlugInDevice received STC_NewConfig: no change\n");
            }
            break;
        }
        case STC_ChangeVolume:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_ChangeVolume\n");
            named("STC_ChangeVolume");
            break;
        case STC_ChangeMute:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_ChangeMute\n");
            named("STC_ChangeMute");
            break;
        case STC_ChangeMonitor:
            named("STC_ChangeMonitor");
            break;
        case STC_ChangeWolfson:
            changeWolfson(change);
            break;
        case STC_ChangeDataSource:
            named("STC_ChangeDataSource");
            break;
        case STC_ClientAttached:
        case STC_ClientDetached: {
            const bool attached = change.type == STC_ClientAttached;
            syslog(LOG_WARNING, attached ? "QsASPlugInDevice received STC_ClientAttached\n"
                                         : "QsASPlugInDevice received STC_ClientDetached\n");
            syslog(LOG_WARNING, "AudioServer: %s %lld\n",
                   attached ? "STC_ClientAttached:" : "STC_ClientDetached:", nowMs());
            checkRunningSomewhere();
            checkRunningStream();
            break;
        }
        case STC_STREAM_AT_POWER_ON:
            named("STC_STREAM_AT_POWER_ON");
            if (mInStreamingSuspended) {
                requestConfigChange(QsConfigWakeUp);
                mInStreamingSuspended = false;
            }
            break;
        // The order of the conditions matters: InitComplete comes last, so it runs only for a
        // device that is not ready, has its shared memory and is marked configured. The acquire
        // load keeps later reads from moving ahead of the mark.
        case STC_CONFIGURATIONDONE:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_CONFIGURATIONDONE\n");
            syslog(LOG_WARNING, "AudioServer: %s %lld\n", "STC_CONFIGURATIONDONE", nowMs());
            // A configuration made without a HAL process sends no
            // STC_INITCOMPLETE: a device still waiting completes here.
            if (!mReady && m_pDriverSM &&
                __atomic_load_n(&m_pDriverSM->cDriverConfigData.bIsConfigured, __ATOMIC_ACQUIRE) == 1 &&
                InitComplete())
                requestConfigChange(QsConfigChangeNewConfig);
            break;
        case STC_FIRMWAREUPDATE:
            firmwareUpdateRemoval();
            break;
        case STC_HOGMODECHANGED:
            named("STC_HOGMODECHANGED");
            break;
        case STC_REGISTERSCHANGED:
            registersChanged();
            break;
        case STC_FOOTSWITCHMODE:
            named("STC_FOOTSWITCHMODE");
            break;
        case STC_FOOTSWITCHPROTOCOL: {
            // The word is bytes 4 to 7 of the dispatch payload. It is copied under m_cRequestMutex
            // and logged after the lock is gone, so the log call holds up no request.
            uint32_t word;
            {
                CAMutex::Locker lock(m_cRequestMutex);
                std::memcpy(&word, m_cDispatch.payload + 4, sizeof word);
            }
            syslog(LOG_WARNING, "AudioServer: %s %d\n", "STC_FOOTSWITCHPROTOCOL", int(word));
            break;
        }
        case STC_DigiOutModeChanged:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_DigiOutModeChanged\n");
            named("STC_DigiOutModeChanged");
            issuedFrom("STC_DigiOutModeChanged");
            if (!self) requestConfigChange(QsConfigChangeDigitalOutMode);
            break;
        case STC_SampleCkSrcChanged:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_SampleCkSrcChanged\n");
            named("STC_SampleCkSrcChanged");
            issuedFrom("STC_SampleCkSrcChanged");
            if (!self) {
                mClockSource = getCurrentClockSource();
                // If the rate has moved along with the source, the whole configuration is taken
                // over: the clock source action sets only mClockSource, whereas handleNewConfig
                // copies all settings. With 44100 here and 48000 in the kernel,
                // QsConfigChangeNewConfig is asked for.
                if (m_pDriverSM && m_cTrueChannels.iFrequency != m_pDriverSM->mCurrentSettings.iFrequency) {
                    requestConfigChange(QsConfigChangeNewConfig);
                } else {
                    // The change carries the source the kernel just told.
                    ConfigChangeRecord& record = nextConfigChange();
                    const int32_t source = mClockSource;
                    std::memcpy(record.mValue, &source, sizeof source);
                    requestConfigChange(QsConfigChangeClockSource, record);
                }
            }
            break;
        case STC_MIXERMODECHANGED:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_MIXERMODECHANGED\n");
            break;
        case STC_INITCOMPLETE:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_INITCOMPLETE\n");
            usleep(100000);
            named("STC_INITCOMPLETE");
            if (listed(kMixerModeDevices, vidpid())) {
                UInt32 mode = 2;
                getStoredMixerMode(mode);
            }
            // Only a device whose activation went through completes.
            if (InitComplete()) requestConfigChange(QsConfigChangeNewConfig);
            break;
        case STC_WAS_POWER_DOWN:
            syslog(LOG_WARNING, "QsASPlugInDevice received STC_WAS_POWER_DOWN\n");
            break;
        default:
            break;
    }
}

void QsASPlugInDevice::changeWolfson(const QS_StateChange& change) {
    // param1 is the codec; param2 packs the register in its upper and the value in its lower 16
    // bits. A param2 of 0x0007001A is register 7 with value 26.
    const uint32_t codec = uint32_t(change.param1);
    const uint32_t reg = uint32_t(change.param2) >> 16;
    const uint32_t value = uint32_t(change.param2) & 0xFFFF;
    std::printf("STC_ChangeWolfson: size=%ld, param1=%08x, param2=%08x\n", 8L, unsigned(change.param1),
                unsigned(change.param2));
    std::printf("STC_ChangeWolfson with register %d, value %d, codec %d\n", int(reg), int(value), int(codec));
    if (!mpRegistry) return;
    // The reported value is stored first. Registers 7, 21 and 22 of codecs 0 and 1 are then read
    // back and stored too, so for one of these the value read replaces the reported one.
    mpRegistry->setWolfsonRegister(codec, reg, value);
    mpRegistry->store();
    static constexpr uint16_t kRead[][2] = {{0, 7}, {1, 7}, {0, 21}, {1, 21}, {0, 22}, {1, 22}};
    for (const auto& [c, r] : kRead) {
        const int32_t v = getWolfsonRegister(c, r);
        // A negative result brings no value; the registry then keeps what it had.
        if (v >= 0) mpRegistry->setWolfsonRegister(c, r, unsigned(v));
    }
    mpRegistry->store();
}

void QsASPlugInDevice::firmwareUpdateRemoval() {
    QsASPlugInObjectReleaser<QsASPlugInPlugIn> plugIn(
        QsASPlugInObjectMap::CopyObjectOfClassByObjectID<QsASPlugInPlugIn>(mOwnerObjectID));
    if (plugIn.IsValid()) {
        // The device leaves the plug-in's list before it is deactivated and before the host hears
        // of it, so a host that reads the list on the notice no longer finds it.
        plugIn->RemoveDevice(this);
        Deactivate();
        // The method goes on using the device for the request at its end, so the caller has to
        // hold a reference besides the one given back here.
        QsASPlugInObjectMap::ReleaseObject(this);  // the registry's own reference
        static constexpr AudioObjectPropertyAddress kChanged[2] = {
            {kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
            {kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
        };
        QsASPlugInPlugIn::Host_PropertiesChanged(plugIn->GetObjectID(), 2, kChanged);
    }
    requestConfigChange(QsConfigFirmwareUpdateRemoval);
}

void QsASPlugInDevice::setModeChannels(uint8_t mode) {
    // The 580's modes: 0 2x2, 1 6x4, any other 4x6 (inputs x outputs).
    const uint8_t in = mode == 0 ? 2 : mode == 1 ? 6 : 4;
    const uint8_t out = mode == 0 ? 2 : mode == 1 ? 4 : 6;
    // Only the device's own capability copy is changed, in the first format of the first
    // configuration: interface 1 carries the input count and interface 2 the output count. Mode 1
    // puts 6 and 4 there.
    APIConfigInfo& first = m_cDeviceInfo.m_cConfigurations[0];
    first.m_cInterfaces[1].m_cFormats[0].m_cStreaming.m_uNumChannels = in;
    first.m_cInterfaces[2].m_cFormats[0].m_cStreaming.m_uNumChannels = out;
}

void QsASPlugInDevice::otherFirmNewConfig() {
    const VIDPID id = vidpid();
    const bool mixer = listed(kMixerModeDevices, id), modes = listed(kModeDevices, id);
    if (!mixer && !modes) return;
    // Pending flag, mode byte, second value.
    uint8_t reply[4] = {};
    if (!plainRequest(kReqUserConfigChanged, nullptr, 0, reply, sizeof reply)) {
        syslog(LOG_WARNING, " Req_UserConfigChanged failed");
        return;
    }
    if (modes) {
        setModeChannels(reply[1]);
        return;
    }
    syslog(LOG_WARNING, "Req_UserConfigChanged configPending %d value %02X value1 %d\n", int(reply[0]),
           unsigned(reply[1]), int(reply[2]));
    named(reply[1] == 0 ? "Go to Mixer mode" : "Go to Multitrack mode");
    APIConfigInfo& first = m_cDeviceInfo.m_cConfigurations[0];
    first.m_cInterfaces[1].m_cFormats[0].m_cStreaming.m_uNumChannels = 2;
    first.m_cInterfaces[2].m_cFormats[0].m_cStreaming.m_uNumChannels = 2;
    // With a configuration pending, the kernel's settings are taken over in all three copies. The
    // true channels come first, because the reported ones are computed from them. handleNewConfig,
    // which runs next, leaves m_cRequestedChannels alone, so it has to be set here.
    if (reply[0] && m_pDriverSM) {
        m_cTrueChannels = m_pDriverSM->mCurrentSettings;
        updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
        m_cRequestedChannels = m_cTrueChannels;
    }
}

void QsASPlugInDevice::registersChanged() {
    syslog(LOG_WARNING, "QsASPluginDevice received STC_REGISTERSCHANGED\n");
    named("STC_REGISTERSCHANGED");
    uint8_t reply[4] = {};
    // Sends the same request as otherFirmNewConfig but asks no change of the host: a device with
    // modes gets its channel counts, one of kStereoMixDevices is only logged, and for others the
    // reply goes unused.
    if (!plainRequest(kReqUserConfigChanged, nullptr, 0, reply, sizeof reply)) {
        syslog(LOG_WARNING, " Req_UserConfigChanged failed");
        return;
    }
    const VIDPID id = vidpid();
    if (listed(kModeDevices, id)) {
        const uint8_t mode = reply[1];
        named(mode == 0 ? "Go to 2x2 mode" : mode == 1 ? "Go to 6x4 mode" : "Go to 4x6 mode");
        setModeChannels(mode);
    } else if (listed(kStereoMixDevices, id)) {
        // These devices tell their state in bit 0 of the first byte, not in the mode byte: 1 is
        // stereo mix, 0 is 2x2.
        named((reply[0] & 1) ? "Go to Stereo MIX mode" : "Go to 2x2 mode");
    }
}

// --- configuration changes, on the host's thread

const QsASPlugInDevice::ConfigChangeRecord* QsASPlugInDevice::recordOf(const void* changeInfo) const {
    // Only a record this device handed out is read.
    for (const ConfigChangeRecord& r : mConfigChanges)
        if (&r == changeInfo) return &r;
    // changeInfo is compared by address and never read through, so null or a foreign address ends
    // here, and PerformConfigChange works on without a value.
    return nullptr;
}

void QsASPlugInDevice::PerformConfigChange(UInt64 action, void* changeInfo) {
    syslog(LOG_WARNING, "@%lld PerformConfigChange In, %s\n", nowMs(),
           mReady ? "Initialized" : "NOT initialized");
    // A change that comes before the device is ready is dropped, not kept. The handler asks for
    // QsConfigChangeNewConfig once InitComplete has succeeded, and that brings in the settings
    // then in force.
    if (!mReady) {
        syslog(LOG_WARNING, "Not initialized yet\n");
        return;
    }
    KVIOTrace trace("QsASPlugInDevice::PerformConfigChange", int(action));
    CAMutex::Locker state(mStateMutex);
    // Code that needs both locks has to take them in this order; the reverse order on another
    // thread could leave each waiting for the other.
    CAMutex::Locker io(mIOMutex);
    mPerformConfigChange = true;
    // The formats are read before the action touches anything; checkReportFormatChange reads them
    // again afterwards and tells the host what differs.
    AudioStreamBasicDescription inVirtual{}, outVirtual{}, inPhysical{}, outPhysical{};
    getStreamFormat(true, inVirtual, false, kFormatChannelCap);
    getStreamFormat(true, inPhysical, true, kFormatChannelCap);
    getStreamFormat(false, outVirtual, false, kFormatChannelCap);
    getStreamFormat(false, outPhysical, true, kFormatChannelCap);
    const ConfigChangeRecord* record = recordOf(changeInfo);
    // Reads the first four bytes of mValue and gives 0 without a record, so the cases that use it
    // test record first.
    const auto value32 = [&]() -> uint32_t {
        uint32_t v = 0;
        if (record) std::memcpy(&v, record->mValue, sizeof v);
        return v;
    };
    const bool input = record && record->mInput != 0;

    switch (action) {
        // Nothing is set here. The change serves to have the host stop its IO around it, and the
        // end of the method clears mInStreamingSuspended.
        case QsConfigWakeUp:
            syslog(LOG_WARNING, "@%lld PerformConfigChange received QsConfigWakeUp\n", nowMs());
            break;
        case QsConfigChangeSampleRate: {
            trace.trace("Action QsConfigChangeSampleRate");
            syslog(LOG_WARNING, "@%lld PerformConfigChange received QsConfigChangeSampleRate\n", nowMs());
            syslog(LOG_WARNING, "@%lld PerformConfigChange QsConfigChangeSampleRate\n", nowMs());
            uint64_t rate = 0;
            if (record) std::memcpy(&rate, record->mValue, sizeof rate);
            AudioValueRange ranges[32];
            const uint32_t n = getSampleRates(ranges, 32);
            bool offered = false;
            for (uint32_t i = 0; i < n; ++i)
                offered = offered || (rate != 0 && double(rate) == ranges[i].mMinimum);
            // The rate is checked again, because the change is performed later than it was asked
            // for. It has to equal the lower end of an offered range; 0, which also stands for a
            // missing record, sets nothing and skips the half second's wait.
            if (offered) {
                setFrequency(input, uint32_t(rate));
                usleep(500000);
            }
            break;
        }
        case QsConfigChangePhysicalFormat:
        case QsConfigChangePhysicalFormat2: {
            trace.trace("Action QsConfigChangePhysicalFormat");
            syslog(LOG_WARNING, "@%lld PerformConfigChange received QsConfigChangePhysicalFormat\n", nowMs());
            syslog(LOG_WARNING, "@%lld PerformConfigChange QsConfigChangePhysicalFormat\n", nowMs());
            if (record) {
                AudioStreamBasicDescription format;
                std::memcpy(&format, record->mValue, sizeof format);
                preprocessSetStreamFormat(format, input, false);
                setStreamFormat(input, format, true);
                // Runs after the format is set, or both readings would be the same and the host
                // would hear nothing.
                checkReportFormatChange(inVirtual, outVirtual, inPhysical, outPhysical);
            }
            usleep(200000);
            break;
        }
        case QsConfigChangeNewConfig:
            trace.trace("Action QsConfigChangeNewConfig");
            syslog(LOG_WARNING, "@%lld PerformConfigChange received QsConfigChangeNewConfig\n", nowMs());
            otherFirmNewConfig();
            handleNewConfig();
            break;
        case QsConfigChangeMixerMode:
            trace.trace("Action QsConfigChangeMixerMode");
            syslog(LOG_WARNING, "@%lld PerformConfigChange received QsConfigChangeMixerMode\n", nowMs());
            handleNewConfig();
            checkReportFormatChange(inVirtual, outVirtual, inPhysical, outPhysical);
            break;
        case QsConfigChangeInputDataSource:
        case QsConfigChangeOutputDataSource: {
            const bool in = action == QsConfigChangeInputDataSource;
            if (record) {
                const uint32_t item = value32();
                setDataSource(in, item);
                // SetPropertyData compares a new choice with this field, so it is set only after
                // setDataSource has returned, and not at all if that throws.
                mCurrentDataSource[in ? 0 : 1] = item;
            }
            break;
        }
        case QsConfigChangeDigitalOutMode:
            usleep(50000);
            break;
        case QsConfigChangeClockSource:
            if (record) mClockSource = int32_t(value32());
            checkReportFormatChange(inVirtual, outVirtual, inPhysical, outPhysical);
            usleep(50000);
            break;
        default:
            trace.trace("Action", int(action));
            syslog(LOG_WARNING, "@%lld PerformConfigChange unknown %lld\n", nowMs(),
                   static_cast<long long>(action));
            break;
    }
    // Cleared after every action, unknown ones too. The early return for a device that is not
    // ready leaves the flag as it was.
    mInStreamingSuspended = false;
    mPerformConfigChange = false;
    syslog(LOG_WARNING, "@%lld PerformConfigChange Out, mInStreamingSuspended false\n", nowMs());
}

// A request leaves at most a record in the ring, and later requests take its slot over by
// themselves, so an abort has nothing to give back.
void QsASPlugInDevice::AbortConfigChange(UInt64, void*) {}

void QsASPlugInDevice::handleNewConfig() {
    KVIOTrace trace("QsASPlugInDevice::handleNewConfig", int(mObjectID));
    const QsChannelSettings kept = m_cTrueChannels;
    bool lock = mDigitalLock;
    if (m_pDriverSM) {
        lock = (m_pDriverSM->mWqExtData.mDigitalLock & 1) != 0;
        syslog(LOG_WARNING, "STC_NewConfig mDigitalLock Old %d New %d\n", int(mDigitalLock), int(lock));
        // Copied once, so the traced values and those kept in m_cTrueChannels are the same even if
        // the kernel changes the shared settings meanwhile.
        const QsChannelSettings s = m_pDriverSM->mCurrentSettings;
        trace.trace("iFrequency", int(s.iFrequency));
        trace.trace("iInChannels", int(s.iInChannels));
        trace.trace("iInResolution", int(s.iInResolution));
        trace.trace("iOutChannels", int(s.iOutChannels));
        trace.trace("iOutResolution", int(s.iOutResolution));
        trace.trace("uConfiguration", int(s.iConfiguration));
        m_cTrueChannels = s;
    }
    // kept still has the settings from before the copy above, and mDigitalLock the old state, so
    // the reported channels are computed anew only if one of them moved.
    if (!sameSettings(kept, m_cTrueChannels) || lock != mDigitalLock) {
        mDigitalLock = lock;
        updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
    }
    // The period follows the input channel count alone and is set again even if nothing changed.
    // With no input channels it keeps its last value, and forChannels is not called with 0.
    if (m_cTrueChannels.iInChannels != 0) {
        mZeroTimeStampPeriod = AudioSMShape::forChannels(m_cTrueChannels.iInChannels).frames;
        syslog(LOG_WARNING, "AudioServer: %s %d\n", "handleNewConfig: Set mZeroTimeStampPeriod to",
               int(mZeroTimeStampPeriod));
    }
}

void QsASPlugInDevice::checkReportFormatChange(const AudioStreamBasicDescription& oldInputVirtual,
                                               const AudioStreamBasicDescription& oldOutputVirtual,
                                               const AudioStreamBasicDescription& oldInputPhysical,
                                               const AudioStreamBasicDescription& oldOutputPhysical) {
    (void)oldInputVirtual;
    (void)oldOutputVirtual;
    const auto rateOf = [](const AudioStreamBasicDescription& in, const AudioStreamBasicDescription& out) {
        // The output's rate counts only when the input has none: 0 and 48000 give 48000, 44100 and
        // 48000 give 44100. A rate that does not fit 32 unsigned bits gives 0.
        const double r = in.mSampleRate != 0 ? in.mSampleRate : out.mSampleRate;
        return std::isfinite(r) && r >= 0 && r < 4294967296.0 ? uint32_t(r) : 0u;
    };
    const uint32_t oldRate = rateOf(oldInputPhysical, oldOutputPhysical);
    AudioStreamBasicDescription inVirtual{}, outVirtual{}, inPhysical{}, outPhysical{};
    getStreamFormat(true, inVirtual, false, kFormatChannelCap);
    getStreamFormat(true, inPhysical, true, kFormatChannelCap);
    getStreamFormat(false, outVirtual, false, kFormatChannelCap);
    getStreamFormat(false, outPhysical, true, kFormatChannelCap);
    const uint32_t newRate = rateOf(inPhysical, outPhysical);
    // Everything but the rate.
    const auto differs = [](AudioStreamBasicDescription a, AudioStreamBasicDescription b) {
        a.mSampleRate = 0;
        b.mSampleRate = 0;
        return std::memcmp(&a, &b, sizeof a) != 0;
    };
    const bool inChanged = differs(oldInputPhysical, inPhysical);
    const bool outChanged = differs(oldOutputPhysical, outPhysical);
    // A change of the rate alone ends here; the rate notice below goes out only along with a
    // changed format. With an ID of 0 there is no object to tell the host about.
    if (!mObjectID || (!inChanged && !outChanged)) return;
    const auto tell = [](AudioObjectID id, std::initializer_list<AudioObjectPropertySelector> selectors) {
        // Room for two addresses: a call may name at most two selectors.
        AudioObjectPropertyAddress a[2];
        UInt32 n = 0;
        for (AudioObjectPropertySelector s : selectors)
            a[n++] = {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
        QsASPlugInPlugIn::Host_PropertiesChanged(id, n, a);
    };
    tell(mObjectID, {kAudioDevicePropertyLatency});
    if (oldRate != newRate) {
        syslog(LOG_WARNING, "checkReportFormatChange sr changed %d to %d\n", int(oldRate), int(newRate));
        tell(mObjectID, {kAudioDevicePropertyNominalSampleRate});
    }
    if (inChanged) {
        syslog(LOG_WARNING, "checkReportFormatChange phys in changed\n");
        tell(mSubObjectIDs[kInputStream],
             {kAudioStreamPropertyPhysicalFormat, kAudioStreamPropertyAvailablePhysicalFormats});
    }
    if (outChanged) {
        syslog(LOG_WARNING, "checkReportFormatChange phys out changed\n");
        tell(mSubObjectIDs[kOutputStream],
             {kAudioStreamPropertyPhysicalFormat, kAudioStreamPropertyAvailablePhysicalFormats});
    }
}
