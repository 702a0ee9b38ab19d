// State changes injected from the kernel and the system's power messages, on
// the stepped clock: what the device asks the host for, what it sends the
// kernel and when, and what the host's performed changes tell it.
#include <gmock/gmock.h>

#include <QS_StateChange.h>
#include <sim/SystemPower.h>

#include <functional>

#include "APIDeviceInfoBuilder.h"
#include "FakeOrvexFixture.h"

using ::testing::ElementsAre;

namespace {

constexpr uint64_t kMs = 1'000'000;

class StateChanges : public FakeOrvexFixture {
  protected:
    // Unlike activation, which ready() does, this leaves the device untouched, so a test can still
    // change its description, its configured flag or the kernel's answers beforehand.
    void SetUp() override {
        FakeOrvexFixture::SetUp();
        device.configured = true;
    }
    // Activation sends requests and writes log lines of its own. Both are cleared, so that tests
    // can check exact sequences and the absence of a line.
    void ready() {
        activate();
        fake::clearRecords();
        clearLines();
    }
    // Returns only once the server has settled, so a test can look at requests, changes and log
    // lines right after it.
    void inject(uint32_t type, int32_t param1 = 0, uint64_t issuer = 0, int32_t param2 = 0) {
        fake::sendStateChange(type, param1, issuer, param2);
        server->settle();
    }
    std::vector<UInt64> actions() {
        server->settle();
        std::vector<UInt64> out;
        for (const sim::ConfigurationChange& c : server->configurationChanges()) out.push_back(c.action);
        return out;
    }
    std::vector<int32_t> requestNumbers() const {
        std::vector<int32_t> out;
        for (const fake::Request& r : fake::requests()) out.push_back(r.number);
        return out;
    }
    // The pointer leads into a static copy that the next call replaces. Take what is needed from
    // one result before asking for another.
    const fake::Request* firstRequest(int32_t number) const {
        static std::vector<fake::Request> all;
        all = fake::requests();
        for (const fake::Request& r : all)
            if (r.number == number) return &r;
        return nullptr;
    }
    // Tells whether the host's storage holds the plug-in's key, whatever its content. The
    // dictionary is a copy owned by the caller and has to be released.
    bool storageWritten() const {
        CFDictionaryRef stored = server->copyStorage();
        const bool found = stored && CFDictionaryContainsKey(stored, CFSTR("com.tembra.orvex"));
        if (stored) CFRelease(stored);
        return found;
    }
    void setBlockRate(uint32_t rate) { fake::driverBlock()->mCurrentSettings.iFrequency = rate; }
};

// One state change with what it must and must not lead to.
struct Injected {
    const char* what;
    uint32_t type;
    // Sends the driver's own client ID as the issuer. Changes it made itself need no request to
    // the host, those of others may.
    bool selfIssued;
    std::function<void()> before;  // what the kernel changed first
    std::vector<UInt64> actions;   // change requests, in order
    const char* line;              // a log line it writes
};

class StateChangeTable : public StateChanges, public ::testing::WithParamInterface<Injected> {};

TEST_P(StateChangeTable, AsksForWhatTheChangeNeeds) {
    const Injected& c = GetParam();
    ready();
    if (c.before) c.before();
    // An issuer of 0 stands for somebody else's change; fake::clientID(0) makes it the driver's
    // own.
    inject(c.type, 0, c.selfIssued ? fake::clientID(0) : 0);
    EXPECT_EQ(actions(), c.actions);
    EXPECT_TRUE(logged(c.line)) << c.line;
    // Whatever the change, the kernel's settings are kept for the next start.
    EXPECT_TRUE(storageWritten());
}

// Changes the rate in the kernel's block without telling the driver, which finds out only by
// comparing when the next message arrives.
const auto kNewRate = [] { fake::driverBlock()->mCurrentSettings.iFrequency = 48000; };

// The same message can end in different requests. A clock source change asks for action 9 while
// the rate is the same but for 4, a new configuration, when the rate moved too. STC_NewConfig asks
// for 4 only if something differs and the issuer is another client.
INSTANTIATE_TEST_SUITE_P(
    Kernel, StateChangeTable,
    ::testing::Values(
        Injected{
            "own new configuration", STC_NewConfig, true, kNewRate, {}, "STC_NewConfig issued from C11E0000"},
        Injected{"another's new configuration", STC_NewConfig, false, kNewRate, {4}, "STC_NewConfig"},
        Injected{"unchanged configuration",
                 STC_NewConfig,
                 false,
                 nullptr,
                 {},
                 "QsASPlugInDevice received STC_NewConfig: no change"},
        Injected{"another's digital-out mode",
                 STC_DigiOutModeChanged,
                 false,
                 nullptr,
                 {8},
                 "STC_DigiOutModeChanged"},
        Injected{"own digital-out mode", STC_DigiOutModeChanged, true, nullptr, {}, "STC_DigiOutModeChanged"},
        Injected{"clock source at the same rate",
                 STC_SampleCkSrcChanged,
                 false,
                 nullptr,
                 {9},
                 "STC_SampleCkSrcChanged"},
        Injected{"clock source with a new rate",
                 STC_SampleCkSrcChanged,
                 false,
                 kNewRate,
                 {4},
                 "STC_SampleCkSrcChanged"},
        Injected{"init complete",
                 STC_INITCOMPLETE,
                 false,
                 nullptr,
                 {4},
                 "QsASPlugInDevice received STC_INITCOMPLETE"},
        Injected{"configuration done when ready",
                 STC_CONFIGURATIONDONE,
                 false,
                 nullptr,
                 {},
                 "QsASPlugInDevice received STC_CONFIGURATIONDONE"},
        Injected{"power-on stream, not suspended",
                 STC_STREAM_AT_POWER_ON,
                 false,
                 nullptr,
                 {},
                 "STC_STREAM_AT_POWER_ON"},
        Injected{
            "volume", STC_ChangeVolume, false, nullptr, {}, "QsASPlugInDevice received STC_ChangeVolume"},
        Injected{
            "a type nobody knows", 37, false, nullptr, {}, "QsASPlugInDevice::PropertyNotificationHandler"}),
    [](const ::testing::TestParamInfo<Injected>& info) {
        // Test names may hold only letters, digits and underscores, so the blanks, commas and
        // apostrophes of the descriptions are replaced.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(StateChanges, TheClockSourceChangeCarriesTheKernelsSource) {
    // The kernel now runs from source 1.
    fake::script().answer = [](OSXDispatch& b) -> uint32_t {
        uint32_t sub;
        std::memcpy(&sub, b.payload, 4);
        // Answers a single query, request 35 with 15 as its first payload word, and puts source 1
        // into the second word.
        if (b.iReq != 35 || sub != 15) return 0x7FFFFFFF;
        const uint32_t source = 1;
        std::memcpy(b.payload + 4, &source, 4);
        return 0;
    };
    // Comes after the script is set, so that the answer is in place from activation on.
    ready();
    // A property write left another source in the record before.
    const UInt32 other = 0;
    const AudioObjectPropertyAddress a = address(kAudioDevicePropertyClockSource);
    ASSERT_EQ(
        server->run([&] { return driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, 4, &other); }),
        0);
    inject(STC_SampleCkSrcChanged);
    const std::vector<sim::ConfigurationChange> c = server->configurationChanges();
    // The first change belongs to the property write with source 0, the second to the kernel's
    // message.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].action, 9u);
    // Source 1 can only come from the kernel's answer. Had the second change reused the data left
    // by the write, this would read 0.
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyClockSource)), 1u);
}

TEST_F(StateChanges, ACodecRegisterIsStoredThenTheWatchedOnesAreRead) {
    ready();
    // param2 packs the register into the upper 16 bits and the value into the lower: (7 << 16) |
    // 0x01FF is 0x000701FF, register 7 with value 511. param1 is the codec.
    inject(STC_ChangeWolfson, 1, 0, (7 << 16) | 0x01FF);
    EXPECT_TRUE(logged("STC_ChangeWolfson: size=8, param1=00000001, param2=000701ff", true));
    EXPECT_TRUE(logged("STC_ChangeWolfson with register 7, value 511, codec 1", true));
    std::vector<std::pair<uint32_t, uint32_t>> reads;
    // Picks the register reads out of all requests 35. Their second word is packed with the codec
    // in the lower half and the register in the upper, so 0x00070001 is codec 1, register 7.
    for (const fake::Request& r : fake::requests())
        if (r.number == 35 && r.word(0) == 41) reads.push_back({r.word(1) & 0xFFFF, r.word(1) >> 16});
    // Registers 7, 21 and 22 are read in turn, each from codec 0 and then codec 1, regardless of
    // which codec the message named.
    EXPECT_THAT(reads, ElementsAre(std::pair{0u, 7u}, std::pair{1u, 7u}, std::pair{0u, 21u},
                                   std::pair{1u, 21u}, std::pair{0u, 22u}, std::pair{1u, 22u}));
    // The kernel refused the reads: the written value stays in the store.
    const std::string stored = server->run([] {
        CFPreferencesAppSynchronize(CFSTR("com.tembra.orvex.hal"));
        CFPropertyListRef v =
            CFPreferencesCopyAppValue(CFSTR("WolfsonRegister_1_7"), CFSTR("com.tembra.orvex.hal"));
        // Stays empty if the key is missing or is not a string, so the comparison below then fails
        // instead of reading the wrong type.
        char text[32] = {};
        if (v && CFGetTypeID(v) == CFStringGetTypeID())
            CFStringGetCString(static_cast<CFStringRef>(v), text, sizeof text, kCFStringEncodingUTF8);
        if (v) CFRelease(v);
        return std::string(text);
    });
    EXPECT_EQ(stored, "511");
}

TEST_F(StateChanges, SleepAndWakeTellTheKernelThenAskForTheWakeUp) {
    ready();
    sim::SystemPower::setResponseTimeout(30'000 * kMs);
    ASSERT_TRUE(sim::SystemPower::sleep());
    server->settle();
    sim::SystemPower::wake();
    server->settle();
    const fake::Request* sleep = firstRequest(43);
    ASSERT_TRUE(sleep);
    // The time is copied now, because the next firstRequest() replaces the vector that sleep
    // points into.
    const uint64_t slept = sleep->time;
    const fake::Request* wake = firstRequest(44);
    ASSERT_TRUE(wake);
    // Times are in nanoseconds of the stepped clock: at least 300 ms must lie between telling the
    // kernel of the sleep and of the wake.
    EXPECT_GE(wake->time - slept, 300 * kMs);
    const std::vector<sim::ConfigurationChange> c = server->configurationChanges();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].action, 0u);
    // The host is asked for the wake-up change only 5 seconds after the kernel was told, with 100
    // ms allowed on top.
    EXPECT_GE(c[0].requestedAt - wake->time, 5000 * kMs);
    EXPECT_LT(c[0].requestedAt - wake->time, 5100 * kMs);
    EXPECT_TRUE(c[0].performed);
    EXPECT_TRUE(logged("PerformConfigChange received QsConfigWakeUp"));
}

TEST_F(StateChanges, ABrokenStreamIsRecoveredAndSilentUntilTheNextChange) {
    ready();
    fake::inputRing()->setFramePos(1000);
    fake::addTimeStamp(1'000'000'000, 900);
    // 100 frames after the stamp before it, and 100 / 44100 s is 2,267,573 ns, so the two stamps
    // describe a stream running at exactly 44100 Hz.
    fake::addTimeStamp(1'002'267'573, 1000);
    ASSERT_EQ(startIO(), 0);
    fake::clearRecords();
    inject(STC_STREAM_BROKEN);
    // Recovery sends request 31 and then 32, and nothing else. On the stepped clock the pause
    // between them is exactly 100 ms.
    EXPECT_THAT(requestNumbers(), ElementsAre(31, 32));
    const std::vector<fake::Request> r = fake::requests();
    EXPECT_EQ(r[1].time - r[0].time, 100 * kMs);

    // 64 stereo frames of a value other than zero, so that the silence has to be written by the
    // driver and cannot be there by chance.
    std::vector<int32_t> buffer(2 * 64, 0x100);
    ASSERT_EQ(io(kAudioServerPlugInIOOperationWriteMix, 64, 0, 0, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<int32_t>(2 * 64, 0));
    // The next performed change ends the silence.
    ASSERT_EQ(
        server->run([&] { return driver().PerformDeviceConfigurationChange(ref(), kDevice, 0, nullptr); }),
        0);
    // The silent pass left zeros in the buffer. It is filled again, so that the next write shows
    // whether the samples now stay as they were.
    std::fill(buffer.begin(), buffer.end(), 0x100);
    ASSERT_EQ(io(kAudioServerPlugInIOOperationWriteMix, 64, 64, 64, buffer.data()), 0);
    EXPECT_EQ(buffer, std::vector<int32_t>(2 * 64, 0x100));
    stopIO();
}

TEST_F(StateChanges, FirmwareUpdateModeRemovesTheDeviceAndAsksForChange10) {
    ready();
    // The device must be listed to begin with, or the empty list after the message would prove
    // nothing.
    ASSERT_THAT(server->deviceList(), ElementsAre(kDevice));
    inject(STC_FIRMWAREUPDATE);
    EXPECT_TRUE(server->deviceList().empty());
    const std::vector<sim::ConfigurationChange> c = server->configurationChanges();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].action, 10u);
    // The host performs it for a device that is gone.
    EXPECT_EQ(c[0].status, OSStatus(kAudioHardwareBadObjectError));
    EXPECT_THAT(server->events(), ::testing::Contains("device 32 removed"));
}

class WaitingDevice : public StateChanges, public ::testing::WithParamInterface<uint32_t> {};

// Runs once for each of the two messages. Either one must complete a device that another process
// was configuring.
TEST_P(WaitingDevice, CompletesWhenTheKernelSaysItIsConfigured) {
    // Another process holds the election: this one waits.
    device.configured = false;
    device.configuring = 1;
    ready();
    // Activation must have left the completion open; otherwise the same line found further down
    // could stem from it.
    EXPECT_FALSE(logged("QsASPlugInDevice::InitComplete"));
    // The kernel's block says configured before the message is sent, as the driver finds the flag
    // there when it handles the message.
    fake::driverBlock()->cDriverConfigData.bIsConfigured = 1;
    inject(GetParam());
    EXPECT_TRUE(logged("QsASPlugInDevice::InitComplete"));
    // Completion asks for a new configuration, action 4, exactly once. With a device that was
    // ready all along, STC_CONFIGURATIONDONE asks for nothing.
    EXPECT_THAT(actions(), ElementsAre(4u));
    EXPECT_EQ(server->configurationChanges()[0].status, 0);
    EXPECT_TRUE(logged("PerformConfigChange received QsConfigChangeNewConfig"));
}

INSTANTIATE_TEST_SUITE_P(Kernel, WaitingDevice,
                         ::testing::Values(uint32_t(STC_INITCOMPLETE), uint32_t(STC_CONFIGURATIONDONE)));

TEST_F(StateChanges, TheOtherFirmsMixerDeviceAsksForItsModeWithANewConfiguration) {
    APIDeviceInfoBuilder b(0x4E82, 0x8048, 0x0100);
    b.configuration().duplex(16, 2, {44100, 48000});
    device.info = b.info();
    // Mode byte 2 (multitrack), a configuration pending.
    fake::script().answer = [](OSXDispatch& block) -> uint32_t {
        if (block.iReq != 33) return 0x7FFFFFFF;
        block.payload[0] = 1;
        block.payload[1] = 2;
        return 0;
    };
    ready();
    // Nothing in the block differs yet, so this first message asks for no change.
    inject(STC_NewConfig, 0, 0);
    EXPECT_TRUE(actions().empty());
    kNewRate();
    inject(STC_NewConfig, 0, 0);
    EXPECT_THAT(actions(), ElementsAre(4u));
    // One request 33 over both messages: the mode is not asked for twice.
    EXPECT_EQ(fake::count(33), 1);
    EXPECT_TRUE(logged("Req_UserConfigChanged configPending 1 value 02 value1 0"));
    EXPECT_TRUE(logged("AudioServer: Go to Multitrack mode"));
    Float64 rate = 0;
    UInt32 written = 0;
    ASSERT_EQ(read(kDevice, address('nsrt'), 8, &rate, written), 0);
    EXPECT_EQ(rate, 48000);
}

class FormatReports : public StateChanges {
  protected:
    // The device offers 44100 and 48000 for each of its formats, but four channels only with 24
    // bits. A test that goes to four channels has to change the sample size along with them.
    void SetUp() override {
        StateChanges::SetUp();
        APIDeviceInfoBuilder b(0x6B39, 0x0026, 0x0112);
        b.configuration()
            .duplex(16, 2, {44100, 48000})
            .duplex(24, 2, {44100, 48000})
            .duplex(24, 4, {44100, 48000});
        device.info = b.info();
        ready();
        server->clearNotices();
    }
    AudioStreamBasicDescription physical(AudioObjectID stream) {
        AudioStreamBasicDescription f{};
        UInt32 written = 0;
        EXPECT_EQ(read(stream, address(kAudioStreamPropertyPhysicalFormat), sizeof f, &f, written), 0);
        return f;
    }
    OSStatus writeFormat(AudioObjectID stream, const AudioStreamBasicDescription& f) {
        const AudioObjectPropertyAddress a = address(kAudioStreamPropertyPhysicalFormat);
        return server->run(
            [&] { return driver().SetPropertyData(ref(), stream, pid, &a, 0, nullptr, sizeof f, &f); });
    }
    // Flattens the notices to one pair per address, in the order sent, so a notice with two
    // selectors yields two entries.
    std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> told() {
        server->settle();
        std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> out;
        for (const sim::PropertyNotice& n : server->notices())
            for (const AudioObjectPropertyAddress& a : n.addresses) out.push_back({n.objectID, a.mSelector});
        return out;
    }
};

TEST_F(FormatReports, ANewRateAloneIsNotReportedNewChannelsAre) {
    AudioStreamBasicDescription f = physical(kOutputStream);
    // A physical format carries a rate of its own, so writing it can change the device's rate with
    // channels and bits untouched.
    f.mSampleRate = 48000;
    ASSERT_EQ(writeFormat(kOutputStream, f), 0);
    // The latencies move with the rate (and say so themselves); the formats
    // report nothing.
    for (const auto& [id, selector] : told()) {
        EXPECT_EQ(id, kDevice);
        EXPECT_TRUE(selector == 'ltnc' || selector == 'saft') << selector;
    }
    EXPECT_EQ(fake::driverBlock()->mCurrentSettings.iFrequency, 48000u);

    server->clearNotices();
    f.mChannelsPerFrame = 4;
    f.mBitsPerChannel = 24;
    // Four channels of 4 bytes each make 16 bytes per frame; the 24-bit samples travel in 32-bit
    // containers. The derived sizes have to agree with the new channel count.
    f.mBytesPerFrame = f.mBytesPerPacket = 16;
    ASSERT_EQ(writeFormat(kOutputStream, f), 0);
    const auto all = told();
    ASSERT_GE(all.size(), 3u);
    // Only the last three entries are fixed: the device's latency, then the stream's physical
    // format and its list of available formats. Others may come before them, and the size check
    // above keeps end() - 3 inside the vector.
    EXPECT_THAT(std::vector(all.end() - 3, all.end()),
                ElementsAre(std::pair{kDevice, AudioObjectPropertySelector('ltnc')},
                            std::pair{kOutputStream, AudioObjectPropertySelector('pft ')},
                            std::pair{kOutputStream, AudioObjectPropertySelector('pfta')}));
    EXPECT_EQ(fake::driverBlock()->mCurrentSettings.iOutChannels, 4u);
}

}  // namespace
