// The CoreAudio device logic that both plug-ins share: device identity and
// capabilities, the sample rate and USB configuration choice, stream formats
// and the buffer size, the device controls and the small driver requests.
//
// It is a mixin without data of its own: a device class derives from
// QsAudioPluginClassCommons<itself> and supplies the fields and hooks that
// QsAudioPluginHost lists (QsASPlugInDevice in the Audio Server plug-in,
// KVOSXDevice in the HAL plug-in). Every call the logic makes to one of its
// own operations or to a hook goes through self(), so a device class that
// declares an operation of the same name (the HAL plug-in's variants) is
// the one the shared callers reach. The policy points below (physical
// format, full-speed fallback, current-rate-only host, the steps around
// setSettings, refusing a format change while streaming, the data-source
// name suffix) have the Audio Server plug-in's behaviour as default.
//
// Threads: the device's property threads and its notification queue. The
// logic takes no lock of its own except the host's request lock, which it
// holds for every fill-send-read on the one request block and for every
// edit of the controls block, and never while it calls another hook.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CAMutex.h>
#include <syslog.h>

#include <APIDeviceInfo.h>
#include <AudioSM.h>
#include <DriverSM.h>
#include <OSXDispatch.h>
#include <QS_Dispatch.h>
#include <QsDriverSettings.h>

#include "KVString.h"
#include "PropertyItem.h"
#include "QsAudioPluginCommons.h"
#include "VIDPID.h"

#include <concepts>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

// What a device class must hold and provide for the shared logic.
//
// The mappings (the driver block and the two rings) follow one rule in both
// plug-ins: no reader can see a mapping go away under it, and a reader that
// comes after it went finds null and answers not connected. The Audio
// Server device changes them only while it holds both "Device State" and
// "Device IO" (and, for the block, "Device Lifecycle" and the request lock),
// and every reader holds one of those: property reads and writes "Device
// State", the IO cycle "Device IO", the kernel's messages and the activation
// "Device Lifecycle". The HAL device lets its block go only with its last
// reference (every reader holds one) and retires its rings until the IO
// thread is between passes. The logic below reads each mapping's pointer
// once per question, so a check and the use that follows see the same one.
template <class H>
concept QsAudioPluginHost = requires(H& h, int32_t request, uint32_t type, uint32_t size, int priority,
                                     const char* text) {
    // Fields.
    requires std::same_as<decltype(h.m_pDriverSM), DriverSM*>;  // null: not connected
    requires std::same_as<decltype(h.mpAudioSM_In), AudioSM*>;  // the mapped rings, or null
    requires std::same_as<decltype(h.mpAudioSM_Out), AudioSM*>;
    requires std::same_as<decltype(h.m_cDispatch), OSXDispatch>;     // the one request block
    requires std::same_as<decltype(h.m_cRequestMutex), CAMutex>;     // held around every use of it
    requires std::same_as<decltype(h.m_cBufferSize), PropertyItem>;  // frames, 0 = not set
    requires std::same_as<decltype(h.m_uDefaultBufferSize), uint32_t>;
    requires std::same_as<decltype(h.m_uPendingBufferSize), uint32_t>;  // 0 = none
    requires std::same_as<decltype(h.m_uHardwareState), uint32_t>;      // 0 idle, 1 prepared, 2 attached
    requires std::integral<decltype(h.m_iClientSlot)>;                  // 0..7; anything else: not attached
    { h.m_uClientID } -> std::convertible_to<uint64_t>;                 // request 27's answer
    requires std::same_as<decltype(h.m_cDeviceInfo), APIDeviceInfo>;
    requires std::same_as<decltype(h.m_cTrueChannels), QsChannelSettings>;  // current
    requires std::same_as<decltype(h.m_cReportedChannels), QsChannelSettings>;
    requires std::same_as<decltype(h.m_cRequestedChannels), QsChannelSettings>;
    requires std::same_as<decltype(h.m_uPendingChangeDirection), uint32_t>;  // 0 none, 1 in, 2 out
    requires std::same_as<decltype(h.m_uFormatFlags), uint32_t[2]>;          // input, output
    // Virtual input, virtual output, physical input, physical output.
    requires std::same_as<decltype(h.m_uFormatIDs), uint32_t[4]>;
    requires std::same_as<decltype(h.m_iFormatReentrancy), int32_t>;
    requires std::is_pointer_v<decltype(h.mpRegistry)>;  // the settings store, or null
    // The memory types of the input and output ring (6/7 Audio Server, 4/5 HAL).
    { H::kInputRingType } -> std::convertible_to<uint32_t>;
    { H::kOutputRingType } -> std::convertible_to<uint32_t>;

    // Hooks.
    { h.callDriver(request) } -> std::same_as<bool>;  // sends m_cDispatch with that number, in place
    { h.mapSharedMemory(type, size) } -> std::convertible_to<void*>;  // null on failure or size mismatch
    h.unmapSharedMemory();                                            // both rings, pointers null
    h.usbConfigureDevice();
    h.updateLatencies();
    h.updateSafetyOffsets();
    h.checkRunningStream();

    // Trace scope and log sink: the plug-in's own.
    requires std::constructible_from<typename H::Trace, const char*, const void*>;
    requires requires(const typename H::Trace& t) {
        t.trace(text);
        t.trace(text, 1);
    };
    h.logLine(priority, text);                              // one finished line of the system log
    { H::kLogPrefix } -> std::convertible_to<const char*>;  // "AudioServer: " or "HAL: "
};

template <class Host>
class QsAudioPluginClassCommons {
  public:
    // --- Identity and state
    VIDPID vidpid() const {
        const APIDeviceInfo& i = self().m_cDeviceInfo;
        return VIDPID(i.m_uVendorID, i.m_uProductID, i.m_uRelease);
    }
    bool isDevice(uint16_t vendor, uint16_t product) const { return vidpid().isDevice(vendor, product); }
    bool isZentropeCompatible() const { return vidpid().isZentropeCompatible(); }
    bool isZTR192Compatible() const { return vidpid().isZTR192Compatible(); }
    bool isAC3compatible() const { return vidpid().isAC3compatible(); }
    bool isKorvaneBulkDevice() const { return vidpid().isKorvaneBulkDevice(self().isUSB2Device()); }
    bool isKorvaneBulkInIsocOutDevice() const {
        return vidpid().isKorvaneBulkInIsocOutDevice(self().isUSB2Device());
    }
    bool isUSB2Device() const {
        const DriverSM* block = self().m_pDriverSM;
        return block && block->mIsUSB2Device != 0;
    }
    bool hardwareReady() const { return self().mpAudioSM_In && self().mpAudioSM_Out; }
    bool isRunningSomewhere() const {
        const DriverSM* block = self().m_pDriverSM;
        return block && block->mNumAttachedClients != 0;
    }
    bool isRunningStream() const;
    void getCaps(XsDeviceCapabilitiesEx& caps) const;
    // "Master IN", "OUT 3" or the device's fixed name of the element.
    void getChannelName(bool input, uint32_t element, KVString& name) const;

    // --- Sample rate and USB configuration
    bool canSampleRate(uint32_t rate);
    uint32_t getSampleRates(AudioValueRange* ranges, uint32_t capacity);
    bool setSampleRate(bool inputSide, uint32_t rate, bool& changed, QsChannelSettings& settings);
    uint32_t getFrequency();
    bool setFrequency(bool inputSide, uint32_t rate);
    bool usbFindConfiguration(bool inputSide, APIDeviceInfoScanResult& input, APIDeviceInfoScanResult& output,
                              QsChannelSettings& settings);

    // --- Stream formats and frame size
    OSStatus getStreamFormat(bool input, AudioStreamBasicDescription& description, bool physical,
                             uint32_t channelCap);
    uint32_t getStreamFormatNum(bool input, bool physical);
    OSStatus getStreamFormats(bool input, AudioStreamBasicDescription* descriptions, uint32_t count,
                              bool physical, uint32_t channelCap);
    OSStatus getAvailableFormats(bool input, AudioStreamRangedDescription* descriptions, uint32_t count,
                                 bool physical, uint32_t channelCap);
    bool preprocessSetStreamFormat(const AudioStreamBasicDescription&, bool, bool flag) { return flag; }
    OSStatus setStreamFormat(bool input, const AudioStreamBasicDescription& description, bool physical);
    OSStatus setSettings(QsChannelSettings settings, bool inputSide, bool running, bool force);
    void updateChannelsToReport(QsChannelSettings& destination, const QsChannelSettings& source) {
        destination = source;
    }
    uint32_t getFrameSize();
    OSStatus setFrameSize(uint32_t frames, bool ignored, bool force);
    void getFrameSizeRange(uint32_t rate, uint32_t& minimum, uint32_t& maximum);
    void getFrameSizeRangeInt(uint32_t& minimum, uint32_t& maximum);
    void getFrameSizeRange(Float64& minimum, Float64& maximum);
    uint32_t validateMinMaxFrameSize(uint32_t frames);
    uint32_t getFrameSizeBytes(bool input);
    void getFrameSizeRangeBytes(bool input, Float64& minimum, Float64& maximum);
    bool createIOBuffers();
    bool prepareHardware();

    // --- Controls (channel 0 is the master element)
    // Index 0..7 of the direction's selected endpoint, -1 for none.
    int getControlsEndpoint(bool input);
    uint32_t getNumDataSources(bool input);
    uint32_t getDataSourceID(bool input);
    void getDataSourcesName(bool input, uint32_t number, KVString& name);
    OSStatus setDataSource(bool input, uint32_t number);
    bool canMute(bool input, uint32_t channel);
    int32_t getMute(bool input, uint32_t channel);
    bool setMute(bool input, uint32_t channel, uint32_t value);
    bool canVolume(bool input, uint32_t channel);
    bool getVolumeDB(bool input, uint32_t channel, Float32& dB);
    bool getVolumeScalar(bool input, uint32_t channel, Float32& scalar);
    bool setVolumeScalar(bool input, uint32_t channel, Float32 scalar);
    bool setVolumeDB(bool input, uint32_t channel, Float32) { return self().canVolume(input, channel); }
    bool canMonitor(bool input, uint32_t channel);
    OSStatus getMonitor(bool input, uint32_t channel, uint32_t& value);
    bool setMonitor(bool input, uint32_t channel, bool on);

    // --- Driver requests
    int32_t getBandWidthAvailable();
    int32_t getConfigStatus();
    uint32_t getVersionHAL();
    uint32_t getVersionUSB();
    bool getMixerValues(CFDictionaryRef& dictionary);  // a new dictionary for the caller
    bool setMixerValues(CFDictionaryRef dictionary);
    bool setMixerMode(CFNumberRef number);
    OSStatus getAshvornRouting(uint32_t& value);
    bool setAshvornRouting(uint32_t value);
    int32_t getInputsExclusive();
    bool setInputsExclusive(uint32_t claim);
    int32_t getOutputsExclusive();
    bool setOutputsExclusive(uint32_t claim);
    int32_t getWolfsonRegister(uint16_t codec, uint16_t reg);
    bool setWolfsonRegister(uint16_t codec, uint16_t reg, uint16_t value);
    void resumeStreaming();
    void suspendStreaming();
    int32_t getCurrentClockSource();
    bool setClockSource(uint32_t source);
    int32_t getDigitalStatus();
    int32_t getDigitalOutMode();
    bool setDigitalOutMode(uint32_t mode);
    bool getRouting(bool input, uint32_t index, uint32_t& value);
    bool setRouting(bool input, uint32_t index, uint32_t value);
    bool setFootSwitchMode(uint32_t mode);
    bool setFootSwitchProtocol(uint32_t protocol);
    bool getHogID(int32_t& pid);
    bool setHogID(int32_t pid);
    bool setMixerFractions(CFDictionaryRef dictionary);
    // Each makes a new object for the caller, zero-filled when the request fails.
    bool getInputLevels(CFDataRef& data);
    bool getOutputLevels(CFDataRef& data);
    bool getPortConfig(CFDataRef& data);
    bool getRoutingMatrix(CFDataRef& data);
    bool getDriverVersion(CFNumberRef& number);
    bool getFirmwareVersion(CFNumberRef& number);
    bool setRoutingMatrix(CFDataRef data);
    bool sendMixerBuffer(CFDataRef) { return false; }
    bool sendReverbBuffers(CFDataRef) { return false; }

    // --- Policy points: the Audio Server plug-in's behaviour; a host
    // declares its own to change one.
    // Only the current sample rate is offered.
    bool currentRateOnly() const { return false; }
    // getStreamFormat's stand-in channel count at 88200/96000 on full speed.
    bool fullSpeedFallbackApplies() const { return true; }
    // The ID and flags a physical format reports.
    uint32_t physicalFormatID(bool input) const { return self().m_uFormatIDs[virtualSlot(input)]; }
    uint32_t physicalFormatFlags(bool input) const { return self().m_uFormatFlags[flagSlot(input)]; }
    // Virtual formats counted per channel count.
    uint32_t virtualFormatsPerChannelCount() const { return 1; }
    // A running stream makes setSettings wait for the host's pending change.
    bool settingsWaitForStream() const { return true; }
    void setSettingsBegins() {}
    void setSettingsFailed() {}
    void setSettingsDone() {}
    // 0 lets a format change through; moreThanRate: channels, depth or ID change.
    OSStatus formatChangeRefusal(bool /*moreThanRate*/) { return 0; }
    const char* dataSourceNameSuffix() const { return " (Core Audio)"; }

  protected:
    QsAudioPluginClassCommons() = default;
    ~QsAudioPluginClassCommons() = default;

    Host& self() {
        static_assert(QsAudioPluginHost<Host>, "the device class does not fulfil the host contract");
        return static_cast<Host&>(*this);
    }
    const Host& self() const {
        static_assert(QsAudioPluginHost<Host>, "the device class does not fulfil the host contract");
        return static_cast<const Host&>(*this);
    }
    static int flagSlot(bool input) { return input ? 0 : 1; }
    static int virtualSlot(bool input) { return input ? 0 : 1; }
    static int physicalSlot(bool input) { return input ? 2 : 3; }

    // One line of the system log, formatted.
    void logf(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // One fill-send-read of the request block under the request lock: the
    // block is cleared, fill writes the payload, read sees it after the call.
    template <class Fill, class Read>
    bool transact(int32_t request, Fill&& fill, Read&& read);
    bool plainRequest(int32_t request, const void* data = nullptr, size_t size = 0, void* reply = nullptr,
                      size_t replySize = 0, size_t replyAt = 0);
    // Request 35 with a sub-code; data and reply are the words after it.
    bool deviceRequest(uint32_t subCode, const void* data = nullptr, size_t size = 0, void* reply = nullptr,
                       size_t replySize = 0, size_t replyAt = 0);

    // A word getter or setter of the request table.
    int32_t readWord(const QsRequestRow& r);
    bool writeWord(const QsRequestRow& r, uint32_t value);
    bool readData(uint32_t subCode, size_t size, CFDataRef& data);
    bool readNumber(uint32_t subCode, CFNumberRef& number);

    // scanAPIDeviceInfo in the first configuration, discrete rates and
    // ranges; a depth or channel count that no byte holds is not found.
    APIDeviceInfoScanResult scan(uint32_t rate, uint32_t bits, uint32_t channels, bool output) const;
    // Copies the current controls into the snapshot area, under the request
    // lock the caller holds.
    void snapshotControls() {
        if (DriverSM* block = self().m_pDriverSM)
            std::memcpy(&block->mRequestedControls, &block->mCurrentControls, sizeof(XsDeviceControls));
    }
    // The selected endpoint for mute and volume: none without the driver
    // block or while the direction is off.
    XsEndpoint* controlsEndpoint(bool input);
    // While the digital input is locked only the block's current rate is
    // offered: whether it is locked, and (when asked) that rate.
    bool digitalLocked(uint32_t* currentRate = nullptr) const {
        const DriverSM* block = self().m_pDriverSM;
        if (!block || (block->mWqExtData.mDigitalLock & 1) == 0) return false;
        if (currentRate) *currentRate = block->mCurrentSettings.iFrequency;
        return true;
    }
};

template <class Host>
void QsAudioPluginClassCommons<Host>::logf(int priority, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    self().logLine(priority, line);
}

template <class Host>
template <class Fill, class Read>
bool QsAudioPluginClassCommons<Host>::transact(int32_t request, Fill&& fill, Read&& read) {
    CAMutex::Locker lock(self().m_cRequestMutex);
    OSXDispatch& block = self().m_cDispatch;
    std::memset(&block, 0, sizeof block);
    block.iReq = request;
    fill(block.payload);
    const bool ok = self().callDriver(request);
    read(block.payload, ok);
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::plainRequest(int32_t request, const void* data, size_t size,
                                                   void* reply, size_t replySize, size_t replyAt) {
    return transact(
        request,
        [&](uint8_t* payload) {
            if (size) std::memcpy(payload, data, size);
        },
        [&](const uint8_t* payload, bool ok) {
            if (ok && replySize) std::memcpy(reply, payload + replyAt, replySize);
        });
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::deviceRequest(uint32_t subCode, const void* data, size_t size,
                                                    void* reply, size_t replySize, size_t replyAt) {
    constexpr size_t kData = offsetof(QS_Dispatch, payload);
    return transact(
        QsRequest::Req_DeviceDispatch,
        [&](uint8_t* payload) {
            std::memcpy(payload, &subCode, sizeof subCode);
            if (size) std::memcpy(payload + kData, data, size);
        },
        [&](const uint8_t* payload, bool ok) {
            if (ok && replySize) std::memcpy(reply, payload + kData + replyAt, replySize);
        });
}

template <class Host>
int32_t QsAudioPluginClassCommons<Host>::readWord(const QsRequestRow& r) {
    int32_t value = 0;
    const bool ok = r.request == QsRequest::Req_DeviceDispatch
                        ? deviceRequest(r.subCode, nullptr, 0, &value, sizeof value)
                        : plainRequest(r.request, nullptr, 0, &value, sizeof value);
    return ok ? value : r.failure;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::writeWord(const QsRequestRow& r, uint32_t value) {
    return r.request == QsRequest::Req_DeviceDispatch ? deviceRequest(r.subCode, &value, sizeof value)
                                                      : plainRequest(r.request, &value, sizeof value);
}

template <class Host>
APIDeviceInfoScanResult QsAudioPluginClassCommons<Host>::scan(uint32_t rate, uint32_t bits, uint32_t channels,
                                                              bool output) const {
    if (bits > 0xFF || channels > 0xFF) return APIDeviceInfoScanResult{};
    return scanAPIDeviceInfo(self().m_cDeviceInfo, 0, rate, uint8_t(bits), uint8_t(channels), false, output);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::isRunningStream() const {
    const DriverSM* block = self().m_pDriverSM;
    if (!block) return false;
    const uint64_t id = self().m_uClientID;
    for (const ClientData& slot : block->mClients)
        if (slot.mRingToken != 0 && slot.mClientID == id) return true;
    return false;
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getCaps(XsDeviceCapabilitiesEx& caps) const {
    std::memset(&caps, 0, sizeof caps);
    const APIDeviceInfo& info = self().m_cDeviceInfo;
    for (uint32_t c = 0; c < info.m_uNumConfigurations && c < uint32_t(kQsCapsConfigurations); ++c) {
        caps.mNumConfigurations = c + 1;
        XsConfigurationCapabilities& config = caps.mConfigurations[c];
        for (int r = 0; r < kQsCapsRates; ++r)
            for (int d = 0; d < kQsCapsDepths; ++d)
                for (int n = 0; n < kQsCapsChannels; ++n) {
                    // A search that takes ranges finds the discrete lists as
                    // well, so one search gives the flag.
                    const auto found = [&](bool output) -> uint8_t {
                        return scanAPIDeviceInfo(info, c, kQsCapsRate[r], uint8_t(kQsCapsDepth[d]),
                                                 uint8_t(n + 1), false, output)
                            .m_bFound;
                    };
                    config.mOutput[r][d][n] = found(true);
                    config.mInput[r][d][n] = found(false);
                }
    }
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getChannelName(bool input, uint32_t element, KVString& name) const {
    const APIDeviceInfo& info = self().m_cDeviceInfo;
    if (const char* fixed = QsFixedChannelName(info.m_uVendorID, info.m_uProductID, input, element)) {
        name.assign(fixed);
    } else if (element == 0) {
        name.assign(input ? "Master IN" : "Master OUT");
    } else {
        name.printf(input ? "IN %d" : "OUT %d", int(element));
    }
}

#include "QsAudioPluginCommonsRates.h"
#include "QsAudioPluginCommonsFormats.h"
#include "QsAudioPluginCommonsControls.h"
