// What the HAL device does for each state change the kernel extension
// reports: requests back, reconfiguration, client reports and the host's
// notifications, the control-panel launch, and the settings it stores. Every
// record of the right size ends with a refresh of the registry mirror.
//
// The records arrive on the process's main run loop. They are another
// process's words: each is copied once and its size checked before use.
// The paths that detach and prepare the stream take the state lock, as an
// IOProc's start and stop do.
#include <IOKit/IOMessage.h>
#include <QS_StateChange.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "DbgPrint.h"
#include "DeviceManagerClient.h"
#include "IntSpinLock.h"
#include "KVIORegistryPrefs.h"
#include "KVOSXDevice.h"
#include "OSXAsioRegistry.h"
#include "OSXDeviceManager.h"

namespace {

// Names the application by bundle identifier, so launchControlPanel needs no path to it.
constexpr const char* kControlPanelCommand = "open -b com.korvane.control";

// The device-request sub-codes the foot-switch and other families' changes
// answer with.
constexpr uint32_t kSubFootSwitchMode = 51;
constexpr uint32_t kSubFootSwitchProtocol = 53;
// For this constant and the next, the name holds the code of the incoming change and the value is
// the sub-code sent back: change 42 is answered with 59 and change 53 with 62. The 53 above is a
// sub-code, unrelated to change 53.
constexpr uint32_t kSubCode42 = 59;
constexpr uint32_t kSubCode53 = 62;

// Other vendors' rows for the user-configuration changes (codes 34 and 51);
// this package's device takes none.
struct ModeRow {
    uint16_t vendor;
    uint16_t product;
    // Matched together with the device, so a registers change on product 0x8048 finds no row
    // although the product is listed.
    uint32_t code;
    const char* header;  // of the notice; null: none
};
constexpr ModeRow kModeRows[] = {
    {0x4E82, 0x8041, STC_REGISTERSCHANGED, "BREVAK KT-580"},
    {0x4E82, 0x8040, STC_REGISTERSCHANGED, "BREVAK KT-530"},
    {0x4E82, 0x8048, STC_MIXERMODECHANGED, nullptr},
    {0x4E82, 0x8046, STC_MIXERMODECHANGED, nullptr},
};

const char* kStereoMix = "The device is in Stereo MIX mode.";

// Compares every byte, padding included, so a struct copied whole counts as equal, and a
// difference in any field counts as a change.
bool sameSettings(const QsChannelSettings& a, const QsChannelSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// Entry point for the IOKit notification; refCon carries the device. A firmware update is dealt
// with here and not in the member function, so that nothing touches the device once removeDevice
// has been called. That path therefore also skips the registry refresh.
void KVOSXDevice::ServiceInterestCallback(void* refCon, io_service_t, uint32_t messageType, void* argument) {
    auto* device = static_cast<KVOSXDevice*>(refCon);
    if (!device) return;
    if (messageType == kIOMessageServicePropertyChange && argument) {
        QS_StateChange change;
        // The size is read on its own first, so the whole record is copied only when its length
        // matches. This relies on size being the first member. memcpy also spares any assumption
        // about the argument's alignment.
        std::memcpy(&change.size, argument, sizeof change.size);
        if (change.size == sizeof change) {
            std::memcpy(&change, argument, sizeof change);
            if (change.type == STC_FIRMWAREUPDATE && device->getDeviceManager()) {
                device->getDeviceManager()->removeDevice(device);
                return;
            }
        }
    }
    // Everything else goes on unfiltered, null arguments and other message types included; the
    // member function does its own checks.
    device->onServiceInterestCallback(messageType, argument);
}

void KVOSXDevice::onServiceInterestCallback(uint32_t messageType, const void* argument) {
    if (!argument) {
        DbgPrint("HAL: %s", "pQS_StateChange is NULL");
        return;
    }
    // The null test comes first, so a null argument is logged for any message type, while other
    // message types with an argument are dropped silently.
    if (messageType != kIOMessageServicePropertyChange) return;
    QS_StateChange change;
    std::memcpy(&change.size, argument, sizeof change.size);
    // A record of another size is logged and dropped before the switch, and it does not refresh
    // the registry mirror.
    if (change.size != sizeof change) {
        DbgPrint("HAL: %s %d %d", "pQS_StateChange->size != sizeof(QS_StateChange) ", int(change.size),
                 int(sizeof change));
        return;
    }
    std::memcpy(&change, argument, sizeof change);
    // Marks records this device's own client ID issued, so that its client is not told of its own
    // attach or detach as if another client had made it.
    const bool fromHere = change.issuer == uint64_t(m_uClientID);
    switch (int32_t(change.type)) {
        case STC_WAS_POWER_DOWN:
            if (m_pClient) m_pClient->onQS_StateChange(this, &change);
            break;
        case STC_STREAM_BROKEN:
            DbgPrint("HAL: %s", "STC_STREAM_BROKEN");
            recoverBrokenStream();
            break;
        case STC_NewConfig:
            onNewConfiguration();
            break;
        case STC_ChangeVolume:
            DbgPrint("HAL: %s", "STC_ChangeVolume");
            if (m_pClient) m_pClient->onVolumeChanged(this);
            break;
        case STC_ChangeMute:
            DbgPrint("HAL: %s", "STC_ChangeMute");
            if (m_pClient) m_pClient->onMuteChanged(this);
            break;
        case STC_ChangeMonitor:
            DbgPrint("HAL: %s", "STC_ChangeMonitor");
            if (m_pClient) m_pClient->onMonitorChanged(this);
            break;
        case STC_ChangeWolfson:
            onCodecRegisterChanged(change);
            break;
        case STC_ChangeDataSource:
            DbgPrint("HAL: %s", "STC_ChangeDataSource");
            {
                // The inner block releases the lock before onDataSourceChanged runs, so the client
                // is not called with the state lock held.
                IntSpinLock lock(&m_iStateLock);
                // State 0 means there is no prepared stream to rebuild. Otherwise the state is
                // cleared before the detach, and prepareHardware then sets the stream up again.
                if (hardwareState() != 0) {
                    setHardwareState(0);
                    printf("KVOSXDevice::onServiceInterestCallback STC_ChangeDataSource, callDetach\n");
                    callDetach();
                    prepareHardware();
                }
            }
            if (m_pClient) m_pClient->onDataSourceChanged(this);
            break;
        case STC_ClientAttached:
            DbgPrint("HAL: %s", "STC_ClientAttached:");
            // The running flags are refreshed for every attach, including this device's own, and
            // before the client is told, so that it finds them up to date.
            checkRunningSomewhere();
            checkRunningStream();
            if (!fromHere && m_pClient) m_pClient->onOtherClientAttached(this, change.param1, change.param2);
            break;
        case STC_ClientDetached:
            DbgPrint("HAL: %s", "STC_ClientDetached:");
            checkRunningSomewhere();
            checkRunningStream();
            if (!fromHere && m_pClient) m_pClient->onOtherClientDetached(this, change.param1);
            break;
        case STC_STREAM_AT_POWER_ON:
            DbgPrint("HAL: %s", "STC_STREAM_AT_POWER_ON");
            // Waits three seconds on the thread that delivers the records, so later ones are held
            // back until the recovery is over.
            usleep(3000000);
            recoverBrokenStream();
            break;
        case STC_CONFIGURATIONDONE:
            DbgPrint("HAL: %s", "STC_CONFIGURATIONDONE");
            break;
        case STC_HOGMODECHANGED:
            DbgPrint("HAL: %s", "STC_HOGMODECHANGED");
            devicePropertyChanged(kAudioDevicePropertyHogMode);
            break;
        case STC_REGISTERSCHANGED:
            DbgPrint("HAL: %s", "STC_REGISTERSCHANGED");
            onUserConfigurationRead(false);
            break;
        case STC_LAUNCHCONTROLPANEL:
            launchControlPanel();
            break;
        case STC_FOOTSWITCHMODE: {
            DbgPrint("HAL: %s", "STC_FOOTSWITCHMODE");
            uint32_t mode = 0;
            // The value is stored only when the request succeeded, so the initial 0 never
            // overwrites the stored setting after a failure.
            if (subCodeRequest(kSubFootSwitchMode, &mode, sizeof mode) && mpRegistry)
                mpRegistry->setFootSwitchMode(mode);
            break;
        }
        case STC_FOOTSWITCHPROTOCOL: {
            uint32_t protocol = 0;
            if (subCodeRequest(kSubFootSwitchProtocol, &protocol, sizeof protocol) && mpRegistry)
                mpRegistry->setFootSwitchProtocol(protocol);
            DbgPrint("HAL: %s %d", "STC_FOOTSWITCHPROTOCOL", int(protocol));
            break;
        }
        case 42:
            // No reply is wanted and the result is ignored; the same goes for change 53 below.
            subCodeRequest(kSubCode42, nullptr, 0);
            break;
        case STC_SampleCkSrcChanged:
            // When the driver still runs at the rate held here, only the lists of rates and
            // formats need to be read again, so they are announced without touching the stream.
            // With 48000 held and 44100 in the driver, or with no driver memory, the full
            // reconfiguration is called instead.
            if (m_pDriverSM && m_cTrueChannels.iFrequency == m_pDriverSM->mCurrentSettings.iFrequency) {
                DbgPrint("HAL: %s", "STC_SampleCkSrcChanged");
                const AudioObjectPropertyAddress rates{kAudioDevicePropertyAvailableNominalSampleRates,
                                                       kAudioObjectPropertyScopeGlobal, 0};
                const AudioObjectPropertyAddress formats[2] = {
                    {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0},
                    {kAudioStreamPropertyAvailablePhysicalFormats, kAudioObjectPropertyScopeGlobal, 0}};
                AudioObjectPropertiesChanged(m_pPlugIn, getAudioDeviceID(), 1, &rates);
                AudioObjectPropertiesChanged(m_pPlugIn, getInAudioStreamID(), 2, formats);
                AudioObjectPropertiesChanged(m_pPlugIn, getOutAudioStreamID(), 2, formats);
            } else {
                onNewConfiguration();
            }
            break;
        case STC_MIXERMODECHANGED:
            DbgPrint("HAL: %s", "STC_MIXERMODECHANGED");
            onUserConfigurationRead(true);
            break;
        case 53:
            subCodeRequest(kSubCode53, nullptr, 0);
            break;
        default:
            break;
    }
    // Reached from every case, unknown types included, because no case returns early. A new case
    // must end in break to keep it so.
    if (m_pRegistryPrefs) m_pRegistryPrefs->update();
}

// Recovery takes two requests, and the second is sent only if the first succeeded. m_cDispatch is
// shared by the requests, so each one clears and fills it under the request lock.
void KVOSXDevice::recoverBrokenStream() {
    bool first;
    {
        RequestLock lock(*this);
        std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
        first = callDriver(HALRequest::Req_HandleStreamBroken1);
    }
    if (!first) return;
    // The lock's block has ended, so other requests can go out during this 100 ms pause. That is
    // also why the dispatch block must be cleared again for the second request.
    usleep(100000);
    RequestLock lock(*this);
    std::memset(&m_cDispatch, 0, sizeof m_cDispatch);
    callDriver(HALRequest::Req_HandleStreamBroken2);
}

// Compares the driver's current settings with those held here, rebuilds as much as the difference
// calls for, then has the formats compared and reported. The old formats are fetched first because
// checkReportFormatChange needs them from before m_cTrueChannels is overwritten.
void KVOSXDevice::onNewConfiguration() {
    DbgPrint("HAL: %s %d", "STC_NewConfig", int(getAudioDeviceID()));
    AudioStreamBasicDescription inVirtual{}, inPhysical{}, outVirtual{}, outPhysical{};
    getStreamFormat(true, inVirtual, false, 128);
    getStreamFormat(true, inPhysical, true, 128);
    getStreamFormat(false, outVirtual, false, 128);
    getStreamFormat(false, outPhysical, true, 128);
    const QsChannelSettings before = m_cTrueChannels;
    if (!m_pDriverSM) return;
    // One copy serves both comparisons below, so they agree with each other even if the driver
    // updates the shared settings meanwhile.
    const QsChannelSettings now = m_pDriverSM->mCurrentSettings;
    m_cTrueChannels = now;
    // The set-up applications hear of every record, changed or not.
    if (!controlPanelHost() && sameSettings(before, now)) return;
    const bool rate = before.iFrequency != now.iFrequency;
    const bool channels = before.iInChannels != now.iInChannels || before.iOutChannels != now.iOutChannels;
    const bool resolution =
        before.iInResolution != now.iInResolution || before.iOutResolution != now.iOutResolution;
    // A change of bit depth, alone or with the rate, skips the block below and is only reported. A
    // rate change from 44100 to 48000 alone detaches and prepares a running stream, keeps its
    // buffers and stores the rate. A change of channels alone rebuilds the buffers and stores the
    // rate too.
    bool storeRate = false;
    if (channels || (rate && !resolution)) {
        // Rate with channels (depths unchanged) keeps the buffers as 'rate
        // only' does; the attach builds them anew.
        const bool rebuild = channels && (resolution || !rate);
        {
            IntSpinLock lock(&m_iStateLock);
            // Remembered because the state is cleared next; a stream that was not prepared before
            // must not be prepared at the end.
            const bool streaming = hardwareState() != 0;
            if (streaming) {
                setHardwareState(0);
                printf("KVOSXDevice::onServiceInterestCallback STC_NewConfig, callDetach\n");
                callDetach();
            }
            // Read again now that the stream is detached, so that the reported channels and the
            // buffers follow the latest settings.
            m_cTrueChannels = m_pDriverSM->mCurrentSettings;
            updateChannelsToReport(m_cReportedChannels, m_cTrueChannels);
            if (rebuild) createIOBuffers();
            // The client is called with the state lock held and before the stream is prepared. If
            // the formats differ, checkReportFormatChange calls it again after the lock is
            // released.
            if (m_pClient) m_pClient->onFormatChanged(this);
            if (streaming) prepareHardware();
        }
        // The rate is kept unless rate and channels changed together, or
        // the depths changed with the channels.
        storeRate = !resolution && !(rate && channels);
    }
    checkReportFormatChange(inVirtual, outVirtual, inPhysical, outPhysical);
    // Written last, outside the state lock. m_pDriverSM was tested above.
    if (storeRate && mpRegistry) mpRegistry->setSampleRate(m_pDriverSM->mCurrentSettings.iFrequency);
}

void KVOSXDevice::onCodecRegisterChanged(const QS_StateChange& change) {
    DbgPrint("HAL: %s", "STC_ChangeWolfson");
    const uint32_t codec = uint32_t(change.param1);
    // param2 packs the register in its upper 16 bits and the value in the lower 16: 0x00150002 is
    // register 21 with value 2, which sets the codec's input flag below.
    const int32_t reg = change.param2 >> 16;
    const uint32_t value = uint32_t(change.param2) & 0xFFFF;
    printf("STC_ChangeWolfson: size=%d, param1=%08x, param2=%08x\n", 8, unsigned(change.param1),
           unsigned(change.param2));
    printf("STC_ChangeWolfson with register %d, value %d, codec %d\n", int(reg), int(value), int(codec));
    if (mpRegistry) {
        mpRegistry->setWolfsonRegister(codec, unsigned(reg), value);
        mpRegistry->store();
    }
    // Register 21 bit 1: the codec's input is converted through floats.
    if (reg == 21) m_bCodecInput[codec == 0 ? 0 : 1] = (value & 2) != 0;
}

// Fetches a three-byte reply from the driver, applies the mode it describes and announces the
// device as changed. If the request fails, nothing is altered or announced.
void KVOSXDevice::onUserConfigurationRead(bool mixerModeChange) {
    uint8_t reply[3] = {0, 0, 0};
    if (!plainRequest(HALRequest::Req_UserConfigChanged, nullptr, 0, reply, sizeof reply)) {
        DbgPrint("HAL: %s", " Req_UserConfigChanged failed");
        return;
    }
    const bool pending = reply[0] != 0;
    const uint8_t value = reply[1];
    const uint8_t value1 = reply[2];
    syslog(LOG_WARNING, "Req_UserConfigChanged configPending %d value %02X value1 %d", int(pending), value,
           int(value1));
    const uint32_t code = mixerModeChange ? STC_MIXERMODECHANGED : STC_REGISTERSCHANGED;
    // The loop runs on after a match, but each pair of code and device occurs once in the table,
    // so the order of the rows does not matter.
    const ModeRow* row = nullptr;
    for (const ModeRow& r : kModeRows)
        if (r.code == code && isDevice(r.vendor, r.product)) row = &r;
    if (row) {
        KVString text;
        // For this product value1 selects the mode and channel counts, pending or not, while the
        // notice text comes from the bits of value and only when a change is pending.
        if (code == STC_REGISTERSCHANGED && row->product == 0x8041) {
            if (value1 == 0) {
                DbgPrint("HAL: %s", "Go to 2x2 mode");
                m_uMixerMode = 0;
                setModeChannels(2, 2);
            } else if (value1 == 1) {
                DbgPrint("HAL: %s", "Go to 4x6 mode");
                m_uMixerMode = 1;
                setModeChannels(4, 6);
            } else {
                DbgPrint("HAL: %s", "Go to 6x4 mode");
                m_uMixerMode = 2;
                setModeChannels(6, 4);
            }
            if (pending) {
                // Bit 16 is tested before bit 8, so it wins when both are set. A value of 0x0C has
                // bits 8 and 4: the text names 4 inputs and 6 outputs, then Coaxial.
                if (value & 16)
                    text.assign(kStereoMix);
                else if (value & 8)
                    text.printf("The device is in %d Inputs, %d Outputs mode.", 4, 6);
                else
                    text.printf("The device is in %d Inputs, %d Outputs mode.", 6, 4);
                text += (value & 4) ? "Digital mode is Coaxial." : "Digital mode is Optical.";
            }
        } else if (code == STC_REGISTERSCHANGED) {
            // This branch only words a notice; mixer mode and channels stay as they are. With
            // neither bit set the text stays empty and no notice appears.
            if (pending && (value & 16)) {
                DbgPrint("HAL: %s", "Go to Stereo MIX mode");
                text.assign(kStereoMix);
            } else if (pending && (value & 8)) {
                DbgPrint("HAL: %s", "Go to 2x2 mode");
                text.printf("The device is in %d Inputs, %d Outputs mode.", 2, 2);
            }
        } else {
            if (value1 != 0) {
                DbgPrint("HAL: %s", "Go to Multitrack mode");
                m_uMixerMode = 2;
            } else {
                DbgPrint("HAL: %s", "Go to Stereo MIX mode");
                m_uMixerMode = 0;
            }
            // Both mixer modes use two inputs and two outputs; they differ only in m_uMixerMode
            // and the mixer values sent below.
            setModeChannels(2, 2);
            if (pending && mpRegistry) {
                unsigned short mixer = 12, knob = 14199;
                // The default is assigned again on failure, so it holds whatever the failed call
                // left in the variable.
                if (!mpRegistry->getUInt16Value(mixer, CFSTR("AnalogInState"))) mixer = 12;
                // Bit 0x40 is clear in multitrack mode and set in stereo mix. From the default of
                // 12, multitrack sends 12 with the stored knob position or 14199; stereo mix sends
                // 76 with the knob at 0.
                if (m_uMixerMode != 0) {
                    mixer &= ~0x40;
                    if (!mpRegistry->getUInt16Value(knob, CFSTR("MonMixPos"))) knob = 14199;
                } else {
                    mixer |= 0x40;
                    knob = 0;
                }
                DbgPrint("HAL: %s %d %d", "Init MonMixPos AnalogInState", int(knob), int(mixer));
                // The request takes the mixer word first and the knob second, four bytes in all.
                const uint16_t words[2] = {mixer, knob};
                plainRequest(QsRequest::Req_SetMixerValues, words, sizeof words);
                mpRegistry->setMixerMode(int(m_uMixerMode));
            }
        }
        // The mixer-mode rows have no header, so they never show a notice.
        if (row->header && text.getLength() > 0) {
            syslog(LOG_WARNING, "Changing mode; %s", text.getCharPointer());
            const char* icon =
                GetMacOSRelease() < 12
                    ? "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.png"
                    : "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff";
            CFStringRef path = CFStringCreateWithCString(nullptr, icon, kCFStringEncodingASCII);
            CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
            CFStringRef header = CFStringCreateWithCString(nullptr, row->header, kCFStringEncodingASCII);
            CFStringRef message =
                CFStringCreateWithCString(nullptr, text.getCharPointer(), kCFStringEncodingASCII);
            // The notice times out after two seconds and does not wait for the user, so the run
            // loop is not held up.
            CFUserNotificationDisplayNotice(2.0, kCFUserNotificationPlainAlertLevel, url, nullptr, nullptr,
                                            header, message, nullptr);
            // All four came from Create functions and are owned here. CFRelease must not be given
            // null, hence the test.
            for (CFTypeRef o : {CFTypeRef(path), CFTypeRef(url), CFTypeRef(header), CFTypeRef(message)})
                if (o) CFRelease(o);
        }
    }
    // Sent even when no row matched, since the driver's configuration may have changed on any
    // device.
    if (m_pPlugIn) {
        const AudioDeviceID id = getAudioDeviceID();
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceHasChanged);
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceHasChanged);
    }
    if (mpRegistry) mpRegistry->setMixerMode(int(m_uMixerMode));
}

void KVOSXDevice::launchControlPanel() {
    syslog(LOG_WARNING, ">>>>>>>>> STC_LAUNCHCONTROLPANEL called by %d", int(getpid()));
    constexpr const char* kSetup = "AUDIO MIDI SETUP";
    // The panel is not opened while Audio MIDI Setup is running.
    if (ProcessIsRunning(kSetup)) {
        syslog(LOG_WARNING, "path: \"%s is already running", kSetup);
        return;
    }
    syslog(LOG_WARNING, "path: \"%s not running", kSetup);
    // Each process that has the device loaded can receive this record, so only the one identified
    // as SystemUIServer goes on; otherwise the command could run once per process.
    if (!m_pDeviceManager || m_pDeviceManager->getClientAppType() != OSXDeviceManager::kClientSystemUIServer)
        return;
    char command[256];
    snprintf(command, sizeof command, "%s", kControlPanelCommand);
    syslog(LOG_WARNING, "Open panel with command: %s", command);
    // Blocks until the shell command returns; its result is not used.
    system(command);
}
