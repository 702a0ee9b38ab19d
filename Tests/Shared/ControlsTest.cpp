// Device controls (endpoint, data sources, mute, volume, monitor) and the
// driver requests of the shared device logic.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <string>

#include "TestHost.h"

namespace {

// A connected host running two channels each way at 44100 Hz. The tests write control groups
// straight into the state machine's controls, then call the host and look at what it changed, sent
// and logged.
class Controls : public ::testing::Test {
  protected:
    void SetUp() override {
        host->describe(std::move(APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100})));
        host->connect();
        host->runWith({44100, 2, 24, 2, 24, 0});
        // These four updates succeed unless a test says otherwise; one that needs a failure calls
        // refuse() itself.
        for (int r : {QsRequest::Req_UpdateMuteStatus, QsRequest::Req_UpdateVolumeStatus,
                      QsRequest::Req_UpdateDataSourceSelector, QsRequest::Req_UpdateMonitorStatus})
            host->answer(r, [](OSXDispatch&) { return true; });
    }
    XsDeviceControls& controls() { return host->m_pDriverSM->mCurrentControls; }
    // Holds the controls as they were before the latest change: after the selector goes from 0x01
    // to 0x02, this still says 0x01.
    XsDeviceControls& snapshot() { return host->m_pDriverSM->mRequestedControls; }
    XsControlGroup& group(bool input) { return input ? controls().cIn : controls().cOut; }
    // Sets the header of a group and leaves its endpoints alone. The count is stored unchecked, so
    // tests can pass negative or oversized ones.
    void group(bool input, int32_t count, uint8_t selector, int32_t kind = 0) {
        group(input).iCount = count;
        group(input).iKind = kind;
        group(input).iSelector = selector;
    }
    // In steps of 1/256 dB: the default minimum of -6400 is -25 dB.
    struct Volume {
        int16_t minimum, current, maximum;
    };
    void endpoint(bool input, int e, const char* name, int16_t channels, bool mute, bool volume,
                  Volume v = {-6400, 0, 0}) {
        XsEndpoint& ep = group(input).aEndpoints[e];
        // The clearing also terminates the name, since the copy below leaves out the final zero. A
        // 64-character name therefore ends up with no terminator at all.
        std::memset(&ep, 0, sizeof ep);
        std::memcpy(ep.szName, name, std::strlen(name));
        ep.iChannels = channels;
        ep.bHasMute = mute;
        ep.bHasVolume = volume;
        // Every entry gets the same range and value, so a test that sets one channel can tell
        // whether a neighbour moved.
        for (auto& c : ep.aVolumes) {
            c[kXsVolumeMin] = v.minimum;
            c[kXsVolumeCur] = v.current;
            c[kXsVolumeMax] = v.maximum;
        }
    }
    // entry is the index into aVolumes, not the channel: on a two-channel endpoint, channel 1 is
    // entry 0 and channel 2 is entry 1.
    int16_t current(bool input, int e, int entry) {
        return group(input).aEndpoints[e].aVolumes[entry][kXsVolumeCur];
    }
    std::string sourceName(bool input, uint32_t number) {
        KVString name;
        host->getDataSourcesName(input, number, name);
        // The text is copied into the returned string before the local KVString goes away.
        return name.getCharPointer();
    }
    std::unique_ptr<TestHost> host = std::make_unique<TestHost>();
};

TEST_F(Controls, AnEmptyGroupHasOneNamedSourceAndNoControls) {
    // -1 stands for no endpoint, and the volume and mute calls then refuse. The source calls still
    // report one source, number 1, with a default name that also answers for number 0.
    EXPECT_EQ(host->getControlsEndpoint(false), -1);
    EXPECT_FALSE(host->canVolume(false, 0));
    EXPECT_FALSE(host->canMute(false, 0));
    EXPECT_EQ(host->getMute(false, 0), -1);
    EXPECT_EQ(host->getNumDataSources(false), 1u);
    EXPECT_EQ(host->getDataSourceID(false), 1u);
    EXPECT_EQ(sourceName(false, 1), "Output (Core Audio)");
    EXPECT_EQ(sourceName(true, 1), "Input (Core Audio)");
    EXPECT_EQ(sourceName(true, 0), "Input (Core Audio)");

    // With no state machine there is still one source to report, but its name becomes N/A and
    // choosing it fails as having no device.
    host->m_pDriverSM = nullptr;
    EXPECT_EQ(host->getNumDataSources(false), 1u);
    EXPECT_EQ(sourceName(false, 1), "N/A");
    EXPECT_EQ(host->setDataSource(false, 1), kQsNoDevice);
}

TEST_F(Controls, TheSelectorChoosesTheEndpoint) {
    // A selector with exactly one bit set picks the endpoint of that bit: 0x08 is bit 3, so
    // endpoint 3. No bit, several bits (0x06, 0xFF) or a kind other than 0 fall back to endpoint
    // 0. The count of 4 does not limit the result: 0x80 gives 7.
    const struct {
        uint8_t selector;
        int32_t kind;
        int endpoint;
    } cases[] = {{0x06, 0, 0}, {0x08, 0, 3}, {0x02, 0, 1}, {0x80, 0, 7},
                 {0x01, 0, 0}, {0x00, 0, 0}, {0x08, 1, 0}, {0xFF, 0, 0}};
    for (const auto& c : cases) {
        group(false, 4, c.selector, c.kind);
        EXPECT_EQ(host->getControlsEndpoint(false), c.endpoint) << int(c.selector);
    }
    // A negative count is treated like an empty group, even with a valid selector.
    group(false, -3, 0x08);
    EXPECT_EQ(host->getControlsEndpoint(false), -1);
}

TEST_F(Controls, DataSourcesComeFromTheGroup) {
    // Source numbers start at 1 and endpoints at 0. Selector 0x04 is bit 2, so the current source
    // is 3, and source 2 takes its name from endpoint 1.
    group(true, 3, 0x04);
    endpoint(true, 0, "Mic", 2, false, false);
    endpoint(true, 1, "Line", 2, false, false);
    endpoint(true, 2, "0123456789012345678901234567890123456789012345678901234567890123", 2, false, false);
    EXPECT_EQ(host->getNumDataSources(true), 3u);
    EXPECT_EQ(host->getDataSourceID(true), 3u);
    EXPECT_EQ(sourceName(true, 2), "Line");
    EXPECT_EQ(sourceName(true, 3).size(), 64u);  // a full name without its terminator
    // A number past the count gets the default name, not an error.
    EXPECT_EQ(sourceName(true, 4), "Input (Core Audio)");

    group(true, 50, 0x00);  // a count beyond the eight entries
    EXPECT_EQ(host->getNumDataSources(true), 8u);
    EXPECT_EQ(host->getDataSourceID(true), 1u);
}

TEST_F(Controls, SetDataSourceEditsTheSelectorAndSends) {
    group(false, 2, 0x01);
    // Numbers outside 1 to the count are turned down before anything is edited or sent, which the
    // empty list below confirms.
    EXPECT_EQ(host->setDataSource(false, 3), kQsBadArgument);
    EXPECT_EQ(host->setDataSource(false, 0), kQsBadArgument);
    EXPECT_EQ(host->setDataSource(true, 1), kQsBadArgument);  // the input group is empty
    EXPECT_TRUE(host->sent.empty());
    EXPECT_TRUE(host->logged("AudioServer: AUDIO_PLUGIN_CLASS::setDataSource (nogo) OUT iCount/iDS 2 3\n"));

    EXPECT_EQ(host->setDataSource(false, 2), 0);
    // Source 2 becomes the single bit 1 << 1 = 0x02.
    EXPECT_EQ(controls().cOut.iSelector, 0x02);
    EXPECT_EQ(snapshot().cOut.iSelector, 0x01);
    ASSERT_EQ(host->count(QsRequest::Req_UpdateDataSourceSelector), 1);
    // One choice makes one request, sent while the request lock is held.
    EXPECT_TRUE(host->sent.back().underRequestLock);
    EXPECT_TRUE(host->logged("AudioServer: AUDIO_PLUGIN_CLASS::setDataSource (ok) OUT iCount/iDS 2 2\n"));
    EXPECT_EQ(host->getDataSourceID(false), 2u);

    // From here the driver refuses the update, and the refusal comes back to the caller as an
    // error.
    host->refuse(QsRequest::Req_UpdateDataSourceSelector);
    EXPECT_EQ(host->setDataSource(false, 1), kQsError);
}

// For this vendor and product pair the three sources and their names are built in: the input group
// is still empty here, yet source 2 has a name. An unknown number gives plain "Input", without the
// suffix other devices get.
TEST_F(Controls, TheThreeSourceDevice) {
    host->m_cDeviceInfo.m_uVendorID = 0x52E7;
    host->m_cDeviceInfo.m_uProductID = 0x1000;
    EXPECT_EQ(host->getNumDataSources(true), 3u);
    EXPECT_EQ(sourceName(true, 2), "Analog - Sync Digital");
    EXPECT_EQ(sourceName(true, 9), "Input");
    EXPECT_EQ(host->setDataSource(true, 3), 0);
    EXPECT_EQ(host->getDataSourceID(true), 3u);
    // Choosing a source on this device goes through a reconfiguration, counted here after the
    // first choice.
    EXPECT_EQ(host->configures, 1);
    EXPECT_EQ(host->setDataSource(true, 2), 0);
    EXPECT_EQ(host->getDataSourceID(true), 2u);
    EXPECT_EQ(host->setDataSource(true, 1), 0);
    EXPECT_EQ(host->getDataSourceID(true), 1u);
}

TEST_F(Controls, VolumeScalarIsClampedAndSentOnlyWhenItChanges) {
    group(false, 1, 0);
    endpoint(false, 0, "Out", 2, true, true, {-6400, 0, 0});
    // The scalar is limited to 0..1 and mapped onto the range: 0.5 gives -6400 + 0.5 x 6400 =
    // -3200, and 0.25 gives -4800. NaN counts as 0, so it lands on the minimum.
    const struct {
        Float32 scalar;
        int16_t value;
    } cases[] = {{1.5f, 0}, {-0.2f, -6400}, {0.5f, -3200}, {std::nanf(""), -6400}, {0.25f, -4800}};
    for (const auto& c : cases) {
        EXPECT_TRUE(host->setVolumeScalar(false, 1, c.scalar));
        EXPECT_EQ(current(false, 0, 0), c.value) << c.scalar;
    }
    // 1.5 (no change from 0), then four changes.
    EXPECT_EQ(host->count(QsRequest::Req_UpdateVolumeStatus), 4);
    // Setting the same scalar again succeeds without a request. It leaves the snapshot alone too,
    // which still holds -6400, the value before the change to -4800.
    const size_t before = host->sent.size();
    EXPECT_TRUE(host->setVolumeScalar(false, 1, 0.25f));
    EXPECT_EQ(host->sent.size(), before);
    EXPECT_EQ(snapshot().cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur], -6400);

    Float32 scalar = 0, dB = 0;
    EXPECT_TRUE(host->getVolumeScalar(false, 1, scalar));
    EXPECT_FLOAT_EQ(scalar, 0.25f);
    EXPECT_TRUE(host->getVolumeDB(false, 1, dB));
    EXPECT_FLOAT_EQ(dB, -4800 / 256.0f);
    // setVolumeDB answers true but does not move the volume: -3 dB would be -768, and the entry
    // stays at -4800.
    EXPECT_TRUE(host->setVolumeDB(false, 1, -3.0f));
    EXPECT_EQ(current(false, 0, 0), -4800);

    // Channel 2 uses its own entry.
    EXPECT_TRUE(host->setVolumeScalar(false, 2, 0.0f));
    EXPECT_EQ(current(false, 0, 1), -6400);
    EXPECT_EQ(current(false, 0, 0), -4800);
}

TEST_F(Controls, VolumeChannelsFollowTheEndpoint) {
    group(false, 1, 0);
    // A channel count of -1 means a master control alone, reached as channel 0. A positive count n
    // means channels 1 to n and no master, as the pair below shows.
    endpoint(false, 0, "Master", -1, false, true);
    EXPECT_TRUE(host->canVolume(false, 0));
    EXPECT_FALSE(host->canVolume(false, 1));
    endpoint(false, 0, "Pair", 2, false, true);
    EXPECT_FALSE(host->canVolume(false, 0));
    EXPECT_TRUE(host->canVolume(false, 2));
    EXPECT_FALSE(host->canVolume(false, 3));
    endpoint(false, 0, "Wild", 300, false, true);  // at most eight entries
    EXPECT_TRUE(host->canVolume(false, 8));
    EXPECT_FALSE(host->canVolume(false, 9));
    endpoint(false, 0, "Odd", -40, false, true);  // taken as master only
    EXPECT_TRUE(host->canVolume(false, 0));

    // An empty range has no position.
    endpoint(false, 0, "Flat", -1, false, true, {100, 100, 100});
    // Starts at 7 to prove that the getter writes the result. With minimum and maximum equal, the
    // position would otherwise be a division by zero.
    Float32 scalar = 7;
    EXPECT_TRUE(host->getVolumeScalar(false, 0, scalar));
    EXPECT_EQ(scalar, 0.0f);

    // An inactive direction has no controls.
    host->m_cTrueChannels.iOutChannels = 0;
    EXPECT_FALSE(host->canVolume(false, 0));
}

TEST_F(Controls, MuteIsOneValuePerEndpoint) {
    group(true, 1, 0);
    endpoint(true, 0, "In", 2, true, false);
    // Mute exists on channel 0 only, although this endpoint has two channels.
    EXPECT_TRUE(host->canMute(true, 0));
    EXPECT_FALSE(host->canMute(true, 1));
    EXPECT_EQ(host->getMute(true, 0), 0);
    EXPECT_TRUE(host->setMute(true, 0, 1));
    EXPECT_EQ(host->getMute(true, 0), 1);
    EXPECT_TRUE(host->setMute(true, 0, 0x101));  // as a byte: 1, no change
    // The first setMute is the one that sent; the repeated value caused no second request.
    EXPECT_EQ(host->count(QsRequest::Req_UpdateMuteStatus), 1);
    EXPECT_FALSE(host->setMute(true, 1, 0));
}

TEST_F(Controls, Monitoring) {
    EXPECT_FALSE(host->canMonitor(true, 0));  // request 17 fails
    host->answerWord(QsRequest::Req_GetCanMonitor, 1);
    // Only the input side's channel 0 can be monitored on an ordinary device, even when the driver
    // says yes.
    EXPECT_TRUE(host->canMonitor(true, 0));
    EXPECT_FALSE(host->canMonitor(true, 1));
    EXPECT_FALSE(host->canMonitor(false, 0));
    // Starts at 9 so the test sees it overwritten. When the request fails, getMonitor still
    // returns 0 and reports monitoring as off; a channel other than 0 is an error.
    uint32_t value = 9;
    EXPECT_EQ(host->getMonitor(true, 0, value), 0);
    EXPECT_EQ(value, 0u);  // request 18 fails
    host->answerWord(QsRequest::Req_GetMonitorValue, 1);
    EXPECT_EQ(host->getMonitor(true, 0, value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(host->getMonitor(true, 1, value), kQsError);
    EXPECT_TRUE(host->setMonitor(true, 0, true));
    EXPECT_EQ(host->sent.back().word(0), 1u);
    EXPECT_TRUE(host->setMonitor(true, 0, false));
    EXPECT_EQ(host->sent.back().word(0), 0u);
}

TEST_F(Controls, TheLayoutMonitorDevice) {
    host->m_cDeviceInfo.m_uVendorID = 0x47B9;
    host->m_cDeviceInfo.m_uProductID = 0x4040;
    // Plays the device's stored setting: the get request reads it and the update request writes
    // it, so a test can see what a call left behind.
    uint32_t code = 1;
    host->answer(QsRequest::Req_GetCanMonitor, [](OSXDispatch&) { return true; });
    host->answer(QsRequest::Req_GetMonitorValue,
                 [&](OSXDispatch& b) { return std::memcpy(b.payload, &code, 4), true; });
    host->answer(QsRequest::Req_UpdateMonitorStatus,
                 [&](OSXDispatch& b) { return std::memcpy(&code, b.payload, 4), true; });

    // Two inputs: code 1 becomes 12, which means on for channel 0.
    uint32_t value = 0;
    // Reading has a side effect here: the getter sends the new code to the device before it
    // answers, which is why the variable itself is now 12.
    EXPECT_EQ(host->getMonitor(true, 0, value), 0);
    EXPECT_EQ(code, 12u);
    EXPECT_EQ(value, 1u);

    // With four inputs the channels are addressed by number, and channel 0 is no longer accepted.
    // Switching on input 3 stores 34, which reads back as on for input 4 and off for input 1, so
    // the two inputs change as a pair.
    host->m_cTrueChannels.iInChannels = 4;
    EXPECT_FALSE(host->canMonitor(true, 0));
    EXPECT_TRUE(host->canMonitor(true, 4));
    EXPECT_TRUE(host->setMonitor(true, 3, true));
    EXPECT_EQ(code, 34u);
    EXPECT_EQ(host->getMonitor(true, 4, value), 0);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(host->getMonitor(true, 1, value), 0);
    EXPECT_EQ(value, 0u);

    // A single input uses code 1 for on, the code that the two-input case above replaced with 12.
    host->m_cTrueChannels.iInChannels = 1;
    EXPECT_TRUE(host->setMonitor(true, 0, true));
    EXPECT_EQ(code, 1u);
    // Three inputs have no layout code for channel 0, so monitoring is not offered there.
    host->m_cTrueChannels.iInChannels = 3;
    EXPECT_FALSE(host->canMonitor(true, 0));
}

// One row per word request: what is sent and what a refusal answers.
struct WordCase {
    const char* what;
    int32_t request;
    // Request 35 carries many device requests, told apart by this code. The other requests have
    // none and use 0.
    uint32_t subCode;
    // The result is widened to int64_t so that bools, unsigned words and a failure value of -1 can
    // share one column.
    std::function<int64_t(TestHost&)> call;
    int64_t onSuccess;  // with the answer word 77
    int64_t onFailure;
    // Counts the requests of this kind that one call makes: resume and suspend send two.
    int sends = 1;
    uint32_t sentWord = 0;  // data word 0 (or payload word 0) of the block
};

// Getters answer 77 or their own failure value, setters 1 or 0. In the routing rows, data word 0
// is the direction, 1 for input and 0 for output. In the codec rows, 0x00220001 packs two 16-bit
// halves: first argument 1 in the low half and register 0x22 in the high half.
const WordCase kWordCases[] = {
    {"free bandwidth", 16, 0, [](TestHost& h) { return h.getBandWidthAvailable(); }, 77, -1},
    {"configuration status", 29, 0, [](TestHost& h) { return h.getConfigStatus(); }, 77, -1},
    {"HAL version", 25, 0, [](TestHost& h) { return h.getVersionHAL(); }, 77, 0},
    {"USB version", 26, 0, [](TestHost& h) { return h.getVersionUSB(); }, 77, 0},
    {"inputs exclusive", 35, 29, [](TestHost& h) { return h.getInputsExclusive(); }, 77, -1},
    {"claim inputs", 35, 30, [](TestHost& h) { return h.setInputsExclusive(1); }, 1, 0, 1, 1},
    {"outputs exclusive", 35, 31, [](TestHost& h) { return h.getOutputsExclusive(); }, 77, -1},
    {"claim outputs", 35, 32, [](TestHost& h) { return h.setOutputsExclusive(1); }, 1, 0, 1, 1},
    {"clock source", 35, 15, [](TestHost& h) { return h.getCurrentClockSource(); }, 77, -1},
    {"set clock source", 35, 16, [](TestHost& h) { return h.setClockSource(2); }, 1, 0, 1, 2},
    {"digital status", 35, 17, [](TestHost& h) { return h.getDigitalStatus(); }, 77, 1},
    {"digital-out mode", 35, 27, [](TestHost& h) { return h.getDigitalOutMode(); }, 77, -1},
    {"set digital-out mode", 35, 28, [](TestHost& h) { return h.setDigitalOutMode(1); }, 1, 0, 1, 1},
    {"foot-switch mode", 35, 52, [](TestHost& h) { return h.setFootSwitchMode(3); }, 1, 0, 1, 3},
    {"foot-switch protocol", 35, 54, [](TestHost& h) { return h.setFootSwitchProtocol(4); }, 1, 0, 1, 4},
    {"hog owner", 35, 43,
     [](TestHost& h) {
         // Starts at 5, so a getter that claims success without writing the result would show up
         // as 5 and not 77. The -100 marks a false return, which no driver answer in this table
         // can be mistaken for.
         int32_t pid = 5;
         return h.getHogID(pid) ? int64_t(pid) : -100;
     },
     77, -100},
    {"set hog owner", 35, 44, [](TestHost& h) { return h.setHogID(4242); }, 1, 0, 1, 4242},
    {"routing", 35, 39,
     [](TestHost& h) {
         uint32_t v = 5;
         return h.getRouting(true, 2, v) ? int64_t(v) : -100;
     },
     77, -100, 1, 1},
    {"set routing", 35, 40, [](TestHost& h) { return h.setRouting(false, 1, 9); }, 1, 0, 1, 0},
    {"codec register", 35, 41, [](TestHost& h) { return h.getWolfsonRegister(1, 0x22); }, 77, -1, 1,
     0x00220001},
    {"set codec register", 35, 42, [](TestHost& h) { return h.setWolfsonRegister(1, 0x22, 0x1FF); }, 1, 0, 1,
     0x00220001},
    {"resume streaming", 35, 37, [](TestHost& h) { return h.resumeStreaming(), int64_t(0); }, 0, 0, 2},
    {"suspend streaming", 35, 38, [](TestHost& h) { return h.suspendStreaming(), int64_t(0); }, 0, 0, 2},
};

class WordRequests : public ::testing::TestWithParam<WordCase> {};

TEST_P(WordRequests, SendsItsRequestAndAnswersItsFailure) {
    const WordCase& c = GetParam();
    // Each row runs twice, each time on a new host so that the sent list starts empty. Without a
    // registered answer the request fails.
    for (bool succeed : {false, true}) {
        auto host = std::make_unique<TestHost>();
        host->describe(APIDeviceInfoBuilder());
        if (succeed) {
            // The answer in the word the getter reads: payload word 0, data
            // word 0, or data word 2 (routing) / the 16 bits at data byte 4
            // (codec register).
            const uint32_t sub = c.subCode;
            // Captures the sub-code by value, since the host keeps the reply and calls it after
            // this block has ended. For request 35 the data begins one word into the payload,
            // hence the offset of 4.
            auto reply = [sub](OSXDispatch& b) {
                const uint32_t v = 77;
                if (sub == 0)
                    std::memcpy(b.payload, &v, 4);
                else if (sub == 39)
                    std::memcpy(b.payload + 4 + 8, &v, 4);
                else if (sub == 41)
                    std::memcpy(b.payload + 4 + 4, &v, 2);
                else
                    std::memcpy(b.payload + 4, &v, 4);
                return true;
            };
            if (c.request == 35)
                host->answerDevice(c.subCode, reply);
            else
                host->answer(c.request, reply);
        }
        EXPECT_EQ(c.call(*host), succeed ? c.onSuccess : c.onFailure) << c.what;
        ASSERT_EQ(host->count(c.request, c.subCode), c.sends) << c.what;
        // Compares the whole list with the expected number, so an extra request of some other kind
        // fails the test as well.
        ASSERT_EQ(int(host->sent.size()), c.sends) << c.what;
        const SentRequest& r = host->sent.front();
        EXPECT_TRUE(r.underRequestLock);
        // Device requests are checked in their data, past the leading payload word; the others in
        // the payload's first word.
        EXPECT_EQ(c.request == 35 ? r.data(0) : r.word(0), c.sentWord) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WordRequests, ::testing::ValuesIn(kWordCases),
                         [](const ::testing::TestParamInfo<WordCase>& info) {
                             std::string name;
                             // Test names may hold letters, digits and underscores: "digital-out
                             // mode" becomes digital_out_mode. Two rows must not end up with the
                             // same name after this.
                             for (const char* p = info.param.what; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(DriverRequests, TheProductRefusesTheDigitalOutMode) {
    // The kernel answers sub-code 27 with 0xE00002C2 for this device: the
    // call fails and the getter says -1.
    auto host = std::make_unique<TestHost>();
    host->describe(APIDeviceInfoBuilder());
    host->answerDevice(27, [](OSXDispatch&) { return false; });
    EXPECT_EQ(host->getDigitalOutMode(), -1);
    // No answer is registered for this sub-code, so it fails as well, and the failure is logged.
    EXPECT_FALSE(host->setFootSwitchMode(1));
    EXPECT_TRUE(host->logged("setFootSwitchMode failed\n"));
    EXPECT_FALSE(host->setHogID(12));
    // The log line holds the requested owner and then the result, 0 for refused.
    EXPECT_TRUE(host->logged("AUDIO_PLUGIN_CLASS::setHogID 12 -> 0\n"));
}

TEST(DriverRequests, DataGettersAlwaysHandOutAnObject) {
    auto host = std::make_unique<TestHost>();
    host->describe(APIDeviceInfoBuilder());
    const struct {
        uint32_t subCode;
        CFIndex size;
        std::function<bool(TestHost&, CFDataRef&)> call;
    } cases[] = {
        {35, 32, [](TestHost& h, CFDataRef& d) { return h.getInputLevels(d); }},
        {60, 128, [](TestHost& h, CFDataRef& d) { return h.getOutputLevels(d); }},
        {48, 4, [](TestHost& h, CFDataRef& d) { return h.getPortConfig(d); }},
        {57, 32, [](TestHost& h, CFDataRef& d) { return h.getRoutingMatrix(d); }},
    };
    for (const auto& c : cases) {
        // Failure comes first, because an answer stays registered on the host once it is given.
        for (bool succeed : {false, true}) {
            if (succeed)
                host->answerDevice(
                    c.subCode, [](OSXDispatch& b) { return std::memset(b.payload + 4, 0x5A, 128), true; });
            CFDataRef data = nullptr;
            EXPECT_EQ(c.call(*host, data), succeed);
            // Even a failed call hands out an object of full size, filled with zeros. The caller
            // therefore owns and releases one in both cases.
            ASSERT_NE(data, nullptr);
            ASSERT_EQ(CFDataGetLength(data), c.size);
            for (CFIndex i = 0; i < c.size; ++i)
                ASSERT_EQ(CFDataGetBytePtr(data)[i], succeed ? 0x5A : 0) << c.subCode;
            CFRelease(data);
        }
    }
    EXPECT_TRUE(host->logged("Level error 0"));
    EXPECT_TRUE(host->logged("getPortConfig error 0"));

    CFNumberRef number = nullptr;
    // The number getters keep the same rule: the call fails, yet it hands out a number holding 0
    // that has to be released.
    EXPECT_FALSE(host->getFirmwareVersion(number));
    SInt32 v = 1;
    CFNumberGetValue(number, kCFNumberSInt32Type, &v);
    EXPECT_EQ(v, 0);
    CFRelease(number);
    host->answerDeviceWord(22, 0x03020000);
    EXPECT_TRUE(host->getDriverVersion(number));
    CFNumberGetValue(number, kCFNumberSInt32Type, &v);
    EXPECT_EQ(v, 0x03020000);
    CFRelease(number);
}

// The caller owns the result and releases it. The keys and numbers can be released inside the loop
// because the dictionary's callbacks retain them.
CFDictionaryRef dictionary(std::initializer_list<std::pair<const char*, SInt32>> entries) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
        CFDictionarySetValue(d, k, n);
        CFRelease(k);
        CFRelease(n);
    }
    return d;
}

// The key has to be in the dictionary, since whatever the lookup gives goes straight to
// CFNumberGetValue. The value found is borrowed; only the key made here is released.
SInt32 number(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    SInt32 v = -1;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(d, k)), kCFNumberSInt32Type, &v);
    CFRelease(k);
    return v;
}

TEST(DriverRequests, MixerValuesAndMode) {
    auto host = std::make_unique<TestHost>();
    host->describe(APIDeviceInfoBuilder());
    CFDictionaryRef values = nullptr;
    // Unlike the data getters above, a failure here leaves the pointer null, so there is nothing
    // to release.
    EXPECT_FALSE(host->getMixerValues(values));
    EXPECT_EQ(values, nullptr);
    // The answer is two 16-bit values, bitmap first and knob second. The bitmap is read as
    // unsigned: 0x8001 comes out as 32769, not as a negative number.
    host->answer(QsRequest::Req_GetMixerValues, [](OSXDispatch& b) {
        const uint16_t v[2] = {0x8001, 12};
        return std::memcpy(b.payload, v, 4), true;
    });
    ASSERT_TRUE(host->getMixerValues(values));
    EXPECT_EQ(number(values, "MixerBitmap"), 0x8001);
    EXPECT_EQ(number(values, "MixerKnob"), 12);
    CFRelease(values);
    EXPECT_TRUE(host->logged("getMixerValues bitmapValue 32769 knob 12\n"));

    // A null dictionary, or one that lacks a key, is turned down before a request is made.
    EXPECT_FALSE(host->setMixerValues(nullptr));
    CFDictionaryRef partial = dictionary({{"MixerBitmap", 3}});
    EXPECT_FALSE(host->setMixerValues(partial));
    CFRelease(partial);
    EXPECT_EQ(host->count(QsRequest::Req_SetMixerValues), 0);

    CFDictionaryRef whole = dictionary({{"MixerBitmap", 0x12345}, {"MixerKnob", 7}});
    EXPECT_FALSE(host->setMixerValues(whole));  // refused, but stored all the same
    CFRelease(whole);
    ASSERT_EQ(host->count(QsRequest::Req_SetMixerValues), 1);
    // Both values share one word, the knob in the upper half. The bitmap is cut to 16 bits, so
    // 0x12345 goes out, and is stored, as 0x2345.
    EXPECT_EQ(host->sent.back().word(0), 0x00072345u);
    EXPECT_EQ(host->store.values["AnalogInState"], 0x2345u);
    EXPECT_EQ(host->store.values["MonMixPos"], 7u);

    // The two modes tried differ in the second byte of the word sent: 02 for mode 0 and 00 for
    // mode 3. The other bytes stay the same.
    SInt32 mode = 0;
    CFNumberRef m = CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode);
    host->setMixerMode(m);
    EXPECT_EQ(host->sent.back().word(0), 0xFFFF0201u);
    // A CFNumber copies the value when it is created, so changing the variable needs a new object
    // to take effect.
    mode = 3;
    CFRelease(m);
    m = CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode);
    host->setMixerMode(m);
    EXPECT_EQ(host->sent.back().word(0), 0xFFFF0001u);
    CFRelease(m);
    EXPECT_FALSE(host->setMixerMode(nullptr));
}

TEST(DriverRequests, FractionsRoutingMatrixAndOthers) {
    auto host = std::make_unique<TestHost>();
    host->describe(APIDeviceInfoBuilder());
    // The entries go out as five data words in this order: channel, then numerator and denominator
    // for left, then for right. The request is sent in full even though it is refused.
    CFDictionaryRef f = dictionary({{"MixerFractionChannel", 2},
                                    {"MixerFractionLNumerator", 1},
                                    {"MixerFractionLDenominator", 3},
                                    {"MixerFractionRNumerator", 2},
                                    {"MixerFractionRDenominator", 5}});
    EXPECT_FALSE(host->setMixerFractions(f));  // the product refuses sub-code 55
    CFRelease(f);
    ASSERT_EQ(host->count(35, 55), 1);
    const uint32_t words[] = {2, 1, 3, 2, 5};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(host->sent.back().data(i), words[i]);

    // Input shorter than the matrix is padded with zeros: bytes 1, 2, 3 make the little-endian
    // word 0x00030201, and the eighth word is 0.
    const uint8_t bytes[3] = {1, 2, 3};
    CFDataRef d = CFDataCreate(nullptr, bytes, 3);
    host->setRoutingMatrix(d);
    CFRelease(d);
    EXPECT_EQ(host->sent.back().data(0), 0x00030201u);
    EXPECT_EQ(host->sent.back().data(7), 0u);
    EXPECT_TRUE(host->logged("AudioServer: setRoutingMatrix\n"));

    EXPECT_FALSE(host->sendMixerBuffer(nullptr));
    EXPECT_FALSE(host->sendReverbBuffers(nullptr));
    // On a device with other ids the two routing calls fail without sending anything, which the
    // unchanged count shows.
    const size_t sent = host->sent.size();
    uint32_t value = 9;
    EXPECT_EQ(host->getAshvornRouting(value), kQsError);
    EXPECT_FALSE(host->setAshvornRouting(1));
    EXPECT_EQ(host->sent.size(), sent);

    // With this vendor and product the getter does ask the driver, through request 36, and passes
    // on the word it gets.
    host->m_cDeviceInfo.m_uVendorID = 0x4B95;
    host->m_cDeviceInfo.m_uProductID = 0x6000;
    host->answerWord(36, 5);
    EXPECT_EQ(host->getAshvornRouting(value), 0);
    EXPECT_EQ(value, 5u);
}

// A host without the name suffix, as the HAL device has.
class PlainNameHost : public TestHostBase<PlainNameHost> {
  public:
    // The suffix is added to the default source names, so an empty one turns "Output (Core Audio)"
    // into "Output".
    const char* dataSourceNameSuffix() const { return ""; }
};

TEST(ControlPolicy, TheHostsNameSuffix) {
    auto host = std::make_unique<PlainNameHost>();
    // No device is described and no group is filled in, so source 1 gets the default name, the one
    // that takes the suffix.
    host->connect();
    KVString name;
    host->getDataSourcesName(false, 1, name);
    EXPECT_STREQ(name.getCharPointer(), "Output");
}

}  // namespace
