// A device class for tests of the shared CoreAudio device logic: it holds the
// host contract's fields, answers callDriver from a script (by request, and
// by sub-code for request 35) and records every block it was handed, its
// maps, hooks, log and trace lines. A test derives its own host from
// TestHostBase<itself> to replace a policy point or an operation, as the HAL
// device does.
#pragma once

#include <QsAudioPluginClassCommons.h>

#include "APIDeviceInfoBuilder.h"

#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

inline bool operator==(const QsChannelSettings& a, const QsChannelSettings& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline std::ostream& operator<<(std::ostream& out, const QsChannelSettings& s) {
    return out << "{" << s.iFrequency << " Hz, in " << s.iInChannels << " x " << s.iInResolution << ", out "
               << s.iOutChannels << " x " << s.iOutResolution << ", configuration " << s.iConfiguration
               << "}";
}

// What the logic stores through the settings store.
struct RecordingStore {
    std::map<std::string, unsigned> values;
    void setUInt16Value(unsigned short value, CFStringRef key) {
        char name[128] = {};
        CFStringGetCString(key, name, sizeof name, kCFStringEncodingUTF8);
        values[name] = value;
    }
};

// One block as callDriver received it.
struct SentRequest {
    int32_t request;
    uint32_t subCode;  // request 35 only
    OSXDispatch block;
    bool underRequestLock;

    uint32_t word(size_t n) const {
        uint32_t v;
        std::memcpy(&v, block.payload + 4 * n, sizeof v);
        return v;
    }
    // Data word n after a device request's sub-code.
    uint32_t data(size_t n) const { return word(n + 1); }
};

template <class Self>
class TestHostBase : public QsAudioPluginClassCommons<Self>, public PropertyItemHost {
  public:
    // Trace lines land in the host the scope was opened on.
    class Trace {
      public:
        Trace(const char* name, const void* object) : m_host(static_cast<const Self*>(object)), m_name(name) {
            m_host->traces.push_back(std::string("+") + name);
        }
        ~Trace() { m_host->traces.push_back(std::string("-") + m_name); }
        void trace(const char* text) const { m_host->traces.push_back(text); }
        void trace(const char* text, int a) const { m_host->traces.push_back(text + std::to_string(a)); }

      private:
        const Self* m_host;
        const char* m_name;
    };
    static constexpr uint32_t kInputRingType = 6;
    static constexpr uint32_t kOutputRingType = 7;
    static constexpr const char* kLogPrefix = "AudioServer: ";

    // --- The contract's fields.
    DriverSM* m_pDriverSM = nullptr;
    AudioSM* mpAudioSM_In = nullptr;
    AudioSM* mpAudioSM_Out = nullptr;
    OSXDispatch m_cDispatch{};
    CAMutex m_cRequestMutex{"Device Request"};
    PropertyItem m_cBufferSize{this, ePropTypeUInt32};
    uint32_t m_uDefaultBufferSize = 256;
    uint32_t m_uPendingBufferSize = 0;
    uint32_t m_uHardwareState = 0;
    int32_t m_iClientSlot = -1;
    uint64_t m_uClientID = 0x1234;
    APIDeviceInfo m_cDeviceInfo{};
    QsChannelSettings m_cTrueChannels{};
    QsChannelSettings m_cReportedChannels{};
    QsChannelSettings m_cRequestedChannels{};
    uint32_t m_uPendingChangeDirection = 0;
    uint32_t m_uFormatFlags[2] = {12, 12};
    uint32_t m_uFormatIDs[4] = {kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM, kQsFormatLPCM};
    int32_t m_iFormatReentrancy = 0;
    RecordingStore* mpRegistry = &store;

    // --- Hooks.
    bool callDriver(int32_t request) {
        uint32_t subCode = 0;
        if (request == QsRequest::Req_DeviceDispatch)
            std::memcpy(&subCode, m_cDispatch.payload, sizeof subCode);
        sent.push_back({request, subCode, m_cDispatch, m_cRequestMutex.IsOwnedByCurrentThread()});
        m_cDispatch.iReq = request;
        const auto found = script.find({request, subCode});
        return found != script.end() && found->second(m_cDispatch);
    }
    void* mapSharedMemory(uint32_t type, uint32_t size) {
        maps.push_back(type);
        if (failMaps.count(type) || size != kAudioSMSize ||
            (type != kInputRingType && type != kOutputRingType))
            return nullptr;
        auto& ring = type == kInputRingType ? inputRing : outputRing;
        ring = std::make_unique<AudioSM>();
        return ring.get();
    }
    void unmapSharedMemory() {
        ++unmaps;
        mpAudioSM_In = mpAudioSM_Out = nullptr;
        inputRing.reset();
        outputRing.reset();
    }
    void usbConfigureDevice() { ++configures; }
    void updateLatencies() { ++latencyUpdates; }
    void updateSafetyOffsets() { ++safetyUpdates; }
    void checkRunningStream() { ++runningChecks; }
    void logLine(int priority, const char* text) { log.emplace_back(priority, text); }
    void onPropertyChanged(PropertyItem* item) override { changedCells.push_back(item); }

    // --- The script.
    using Answer = std::function<bool(OSXDispatch&)>;
    void answer(int32_t request, Answer a) { script[{request, 0}] = std::move(a); }
    void answerDevice(uint32_t subCode, Answer a) {
        script[{QsRequest::Req_DeviceDispatch, subCode}] = std::move(a);
    }
    // Success with payload word 0 (a plain request) or data word 0 (a sub-code).
    void answerWord(int32_t request, uint32_t word) {
        answer(request, [word](OSXDispatch& b) { return std::memcpy(b.payload, &word, 4), true; });
    }
    void answerDeviceWord(uint32_t subCode, uint32_t word) {
        answerDevice(subCode, [word](OSXDispatch& b) { return std::memcpy(b.payload + 4, &word, 4), true; });
    }
    void refuse(int32_t request) { script.erase({request, 0}); }
    // Request 6 as the kernel serves it: the new settings stand in the
    // driver block afterwards.
    void acceptNewConfigurations() {
        answer(QsRequest::Req_PrepareNewConfigRegular, [this](OSXDispatch& b) {
            std::memcpy(&m_pDriverSM->mCurrentSettings, b.payload, sizeof(QsChannelSettings));
            return true;
        });
    }

    // --- Set-up.
    void describe(const APIDeviceInfoBuilder& builder) { m_cDeviceInfo = builder.info(); }
    // Maps a zeroed driver block.
    DriverSM& connect(bool highSpeed = true) {
        block = std::make_unique<DriverSM>();
        std::memset(block.get(), 0, sizeof(DriverSM));
        block->mIsUSB2Device = highSpeed ? 1 : 0;
        m_pDriverSM = block.get();
        return *block;
    }
    // The device runs with these settings (driver block and host alike).
    void runWith(const QsChannelSettings& s) {
        if (m_pDriverSM) m_pDriverSM->mCurrentSettings = s;
        m_cTrueChannels = m_cReportedChannels = m_cRequestedChannels = s;
    }

    // --- What happened.
    int count(int32_t request, uint32_t subCode = 0) const {
        int n = 0;
        for (const SentRequest& s : sent) n += s.request == request && s.subCode == subCode;
        return n;
    }
    bool logged(const std::string& text) const {
        for (const auto& [priority, line] : log)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::vector<SentRequest> sent;
    std::map<std::pair<int32_t, uint32_t>, Answer> script;
    std::vector<uint32_t> maps;
    std::set<uint32_t> failMaps;
    int unmaps = 0, configures = 0, latencyUpdates = 0, safetyUpdates = 0, runningChecks = 0;
    std::vector<std::pair<int, std::string>> log;
    mutable std::vector<std::string> traces;
    std::vector<PropertyItem*> changedCells;
    RecordingStore store;
    std::unique_ptr<DriverSM> block;
    std::unique_ptr<AudioSM> inputRing, outputRing;
};

// The Audio Server plug-in's behaviour throughout.
class TestHost : public TestHostBase<TestHost> {};
