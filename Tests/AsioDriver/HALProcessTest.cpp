// The HAL plug-in's bundle in CoreAudio client processes on the simulated
// machine with the Orvex plugged in: the device announced and ended, the
// kernel connection it opens, failures the host injects, and processes that
// each hold their own plug-in.
#include <gtest/gtest.h>

#include <cstring>

#include <sim/ToneIO.h>

#include "HALProcessFixture.h"

namespace {

using Kind = sim::HALHostCall::Kind;

int32_t word(const std::vector<uint8_t>& block, size_t at) {
    int32_t v;
    std::memcpy(&v, block.data() + at, sizeof v);
    return v;
}

using HALProcess = HALProcessFixture;

}  // namespace

TEST_F(HALProcess, AProcessAnnouncesThePluggedDevice) {
    sim::recordConnectionCalls(true);
    const uint64_t started = sim::Clock::now();
    sim::CoreAudioClient& c = start(512, "SystemUIServer");
    EXPECT_EQ(c.initializeStatus(), 0);
    EXPECT_TRUE(logged(c, "HAL: SystemUIServer DETECTED"));

    const auto calls = c.calls();
    const std::vector<Kind> order = {Kind::ClaimDeviceID,  Kind::ClaimStreamID,  Kind::ClaimStreamID,
                                     Kind::DevicesCreated, Kind::StreamsCreated, Kind::ListenerAdded,
                                     Kind::ListenerAdded,  Kind::ListenerAdded};
    ASSERT_EQ(calls.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].kind, order[i]);
        EXPECT_EQ(calls[i].status, 0);
        EXPECT_TRUE(calls[i].onMainThread);
    }
    // Services are handled a moment after they are found.
    EXPECT_GE(AudioConvertHostTimeToNanos(calls[3].hostTime) - started, 100 * sim::kNsPerMs);
    EXPECT_EQ(c.devices().size(), 1u);
    EXPECT_EQ(c.streams(calls[0].device),
              (std::vector<AudioStreamID>{calls[1].objects[0], calls[2].objects[0]}));

    // Its connection: type 0, the process named first, then its identity,
    // then the driver block mapped.
    const auto requests = sim::connectionCalls(c.task());
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, 0u);
    EXPECT_EQ(word(requests[0].structIn, 0), 30);
    EXPECT_EQ(word(requests[0].structIn, 8), 512);
    EXPECT_EQ(word(requests[1].structIn, 0), 27);
    EXPECT_TRUE(logged("*** Connected to client 512 ***"));

    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(c.listenerCount('dIn '), 0);
}

// The control groups the kernel leaves empty get one entry named after the
// device from Darwin 12 on, within the 64-byte name.
TEST_F(HALProcess, TheUnnamedControlGroupsAreNamedForTheSystem) {
    // The longest name a USB string descriptor carries.
    const std::string longName(126, 'N');
    const struct Case {
        int darwin;
        std::string product;
        const char* in;
        const char* out;
    } cases[] = {
        {11, "Orvex", "Input", "Output"},
        {12, "Orvex", nullptr, nullptr},
        {13, longName, nullptr, nullptr},
    };
    int pid = 600;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.darwin);
        sim::setKernelMajorVersion(k.darwin);
        unplug();
        sim::OrvexOptions options;
        options.product = k.product;
        nub = plug(options);
        ASSERT_NE(serviceOn(nub), nullptr);
        block = serviceOn(nub)->m_pDevice->mpDriverSM;
        configureAsTheAudioServer();
        XsDeviceControls& controls = block->mCurrentControls;
        ASSERT_EQ(controls.cIn.iCount, 0);  // the product has no controls
        std::memset(controls.cIn.aEndpoints[0].szName, 0x7A, kXsNameSize);
        sim::CoreAudioClient& c = start(++pid, "Audio MIDI Setup");
        EXPECT_EQ(std::string(block->mDeviceName), k.product);
        const std::string in = k.in ? k.in : (k.product + ": Input").substr(0, 63);
        const std::string out = k.out ? k.out : (k.product + ": Output").substr(0, 63);
        EXPECT_EQ(controls.cIn.iCount, 1);
        EXPECT_EQ(controls.cOut.iCount, 1);
        EXPECT_EQ(std::string(controls.cIn.aEndpoints[0].szName), in);
        EXPECT_EQ(std::string(controls.cOut.aEndpoints[0].szName), out);
        for (size_t i = in.size(); i < size_t(kXsNameSize); ++i)
            ASSERT_EQ(controls.cIn.aEndpoints[0].szName[i], 0) << i;  // nothing but zeros after the text
        c.end();
    }
    // A group the kernel filled stays as it is.
    block->mCurrentControls.cIn.iCount = 2;
    std::strcpy(block->mCurrentControls.cIn.aEndpoints[0].szName, "Line");
    start(++pid, "Audio MIDI Setup");
    EXPECT_EQ(block->mCurrentControls.cIn.iCount, 2);
    EXPECT_STREQ(block->mCurrentControls.cIn.aEndpoints[0].szName, "Line");
}

TEST_F(HALProcess, ADeviceTheHostRefusesIsNotFoundByItsIDs) {
    clients.push_back(std::make_unique<sim::CoreAudioClient>(700, "Serato DJ"));
    sim::CoreAudioClient& c = *clients.back();
    c.failDevicesCreated('nope');
    ASSERT_TRUE(c.start(bundle)) << c.error();
    const auto claims = callsOf(c, Kind::ClaimDeviceID);
    ASSERT_EQ(claims.size(), 1u);
    const AudioDeviceID id = claims[0].device;
    const AudioStreamID in = callsOf(c, Kind::ClaimStreamID).at(0).objects.at(0);
    EXPECT_TRUE(callsOf(c, Kind::StreamsCreated).empty());
    EXPECT_TRUE(logged(c, "AudioHardwareDevicesCreated returned " + std::to_string(int('nope'))));
    const AudioObjectPropertyAddress address{'nsrt', 'glob', 0};
    c.onHostThread([&] {
        UInt32 size = 8;
        Float64 rate = 0;
        EXPECT_EQ(c.table().DeviceStart(c.plugIn(), id, nullptr), OSStatus(0xE00002C0));
        EXPECT_EQ(c.table().ObjectGetPropertyData(c.plugIn(), id, &address, 0, nullptr, &size, &rate),
                  OSStatus('!obj'));
        EXPECT_EQ(c.table().ObjectGetPropertyData(c.plugIn(), in, &address, 0, nullptr, &size, &rate),
                  OSStatus('!obj'));
    });
    // The device still ends with its service: its end is told too.
    c.clearCalls();
    unplug();
    sim::Clock::advance(400 * sim::kNsPerMs);
    EXPECT_EQ(callsOf(c, Kind::DevicesDied).size(), 1u);
}

TEST_F(HALProcess, ADeviceWhoseClaimFailedIsNeitherAnnouncedNorBuried) {
    clients.push_back(std::make_unique<sim::CoreAudioClient>(701, "loginwindow"));
    sim::CoreAudioClient& c = *clients.back();
    c.failClaim(1, 'what');  // the input stream's
    ASSERT_TRUE(c.start(bundle)) << c.error();
    EXPECT_EQ(c.calls().size(), 2u + 3u);  // two claims and the listeners
    EXPECT_TRUE(c.devices().empty());
    c.clearCalls();
    unplug();
    sim::Clock::advance(400 * sim::kNsPerMs);
    EXPECT_TRUE(c.calls().empty());
    // Plugged in again: a new device object, announced with new IDs.
    const uint64_t plugged = sim::Clock::now();
    replug();
    sim::Clock::advance(200 * sim::kNsPerMs);
    const auto created = callsOf(c, Kind::DevicesCreated);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_GE(AudioConvertHostTimeToNanos(created[0].hostTime) - plugged, 100 * sim::kNsPerMs);
    EXPECT_EQ(c.devices().size(), 1u);
}

// The device's IO thread notices the removal at its next pass and ends the
// device as it stops: the host hears of it from that thread.
TEST_F(HALProcess, AnUnpluggedDeviceEndsWithItsIOThread) {
    sim::CoreAudioClient& c = start(702, "coreaudiod");
    ASSERT_EQ(c.devices().size(), 1u);
    const AudioDeviceID id = c.devices()[0];
    c.clearCalls();
    const uint64_t unplugged = sim::Clock::now();
    unplug();
    sim::Clock::advance(400 * sim::kNsPerMs);
    const auto calls = c.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Kind::StreamsDied);
    EXPECT_EQ(calls[1].kind, Kind::DevicesDied);
    EXPECT_EQ(calls[1].objects, std::vector<AudioObjectID>{id});
    EXPECT_FALSE(calls[1].onMainThread);
    // The stream's stop at the service's end (50 ms for a transfer still
    // out, then 100 ms), the broken stream's recovery that holds the main
    // run loop (100 ms between its two requests), the thread's last pass,
    // its wait for a detach, and the 50 ms the connection takes to let go of
    // its slot.
    EXPECT_LE(AudioConvertHostTimeToNanos(calls[0].hostTime) - unplugged, 330 * sim::kNsPerMs);
    EXPECT_TRUE(c.devices().empty());
    EXPECT_TRUE(logged(c, "HAL: removeDevice - device found"));
    c.onHostThread([&] { EXPECT_EQ(c.table().DeviceStart(c.plugIn(), id, nullptr), OSStatus(0xE00002C0)); });
}

TEST_F(HALProcess, TwoProcessesHoldTheirOwnPlugIns) {
    sim::CoreAudioClient& a = start(801, "SystemUIServer");
    sim::CoreAudioClient& b = start(802, "Audio MIDI Setup");
    EXPECT_EQ(sim::loadedBundleCopies(), 2);
    EXPECT_NE(a.plugIn(), nullptr);
    EXPECT_NE(b.plugIn(), nullptr);
    // Each host numbers its own objects: both see their device as 100.
    ASSERT_EQ(a.devices(), std::vector<AudioDeviceID>{100});
    ASSERT_EQ(b.devices(), std::vector<AudioDeviceID>{100});
    EXPECT_TRUE(logged("*** Connected to client 801 ***"));
    EXPECT_TRUE(logged("*** Connected to client 802 ***"));

    // One plug-in ends; the other keeps its device.
    EXPECT_EQ(a.stop(), 0);
    a.end();
    EXPECT_EQ(sim::loadedBundleCopies(), 1);
    b.onHostThread([&] {
        UInt32 size = 0;
        Boolean writable = false;
        EXPECT_EQ(b.table().DeviceGetPropertyInfo(b.plugIn(), 100, 0, false, 'nsrt', &size, &writable), 0);
        EXPECT_EQ(size, 8u);
        EXPECT_TRUE(writable);
    });
    b.clearCalls();
    unplug();
    sim::Clock::advance(400 * sim::kNsPerMs);
    EXPECT_EQ(callsOf(b, Kind::DevicesDied).size(), 1u);
    EXPECT_TRUE(callsOf(a, Kind::DevicesDied).empty());
}

namespace {

// The device meets the processes unconfigured.
class HALElection : public HALProcessFixture {
  protected:
    bool preconfigured() const override { return false; }

    static int configureRequests() {
        int n = 0;
        for (const sim::ConnectionCall& c : sim::connectionCalls())
            if (c.structIn.size() == sizeof(OSXDispatch) && word(c.structIn, 0) == 1) ++n;
        return n;
    }
    int loggedCount(const sim::CoreAudioClient& c, const std::string& text) const {
        int n = 0;
        for (const sim::LogLine& l : sim::processLog(c.pid())) n += l.text.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace

TEST_F(HALElection, TheSystemUIServerConfiguresTheProductAtItsOwnDepth) {
    sim::recordConnectionCalls(true);
    sim::CoreAudioClient& c = start(512, "SystemUIServer");
    EXPECT_EQ(configureRequests(), 1);
    EXPECT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
    EXPECT_EQ(int32_t(block->cDriverConfigData.bIsConfiguring), 0);
    // The request asks for 16 bits; the kernel's rules settle the product on 24.
    EXPECT_EQ(block->mCurrentSettings.iFrequency, 44100u);
    EXPECT_EQ(block->mCurrentSettings.iInResolution, 24u);
    EXPECT_EQ(block->mCurrentSettings.iOutResolution, 24u);
    EXPECT_TRUE(logged(c, "Req_SetMixerMode bSelfConfigure 1"));
    EXPECT_TRUE(logged(c, "new frame size 256"));
    EXPECT_EQ(c.devices().size(), 1u);
}

// Two processes that may configure start at the same moment: one does.
TEST_F(HALElection, CandidatesStartedTogetherConfigureOnce) {
    sim::recordConnectionCalls(true);
    clients.push_back(std::make_unique<sim::CoreAudioClient>(901, "SystemUIServer"));
    clients.push_back(std::make_unique<sim::CoreAudioClient>(902, "loginwindow"));
    clients[0]->startAsync(bundle);
    clients[1]->startAsync(bundle);
    EXPECT_TRUE(clients[0]->finishStart()) << clients[0]->error();
    EXPECT_TRUE(clients[1]->finishStart()) << clients[1]->error();
    EXPECT_EQ(configureRequests(), 1);
    EXPECT_EQ(int32_t(block->cDriverConfigData.bIsConfiguring), 0);
    EXPECT_EQ(loggedCount(*clients[0], "Req_SetMixerMode bSelfConfigure 1") +
                  loggedCount(*clients[1], "Req_SetMixerMode bSelfConfigure 1"),
              1);
    EXPECT_EQ(clients[0]->devices().size(), 1u);
    EXPECT_EQ(clients[1]->devices().size(), 1u);
}

// A process that may not configure waits, and goes on at its first check
// after the audio server has configured the device.
TEST_F(HALElection, AWaitingProcessGoesOnAfterTheAudioServerConfigures) {
    clients.push_back(std::make_unique<sim::CoreAudioClient>(903, "Logic Pro"));
    sim::CoreAudioClient& c = *clients.back();
    const uint64_t started = sim::Clock::now();
    c.startAsync(bundle);
    sim::Clock::advance(1300 * sim::kNsPerMs);
    EXPECT_TRUE(c.devices().empty());  // still waiting
    sim::recordConnectionCalls(true);
    configureAsTheAudioServer();
    const uint64_t configured = sim::Clock::now();
    ASSERT_TRUE(c.finishStart()) << c.error();
    EXPECT_EQ(configureRequests(), 1);  // the audio server's own
    EXPECT_TRUE(logged(c, "end check configured 1"));
    const auto created = callsOf(c, Kind::DevicesCreated);
    ASSERT_EQ(created.size(), 1u);
    const uint64_t at = AudioConvertHostTimeToNanos(created[0].hostTime);
    EXPECT_GT(at, configured);
    EXPECT_LE(at - started, 1500 * sim::kNsPerMs + 200 * sim::kNsPerMs);  // the 1.5 s check, then the rest
}

namespace {

// The milestone: the Orvex plays back on its input what it plays; a client's
// IOProc, called on the plug-in's IO thread, plays a tone and records.
class HALLoopback : public HALProcessFixture, public ::testing::WithParamInterface<bool> {
  protected:
    bool preconfigured() const override { return false; }
    bool fullSpeed() const { return GetParam(); }
};

AudioStreamBasicDescription virtualFormat(UInt32 flags) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 44100;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = flags;
    f.mBytesPerPacket = f.mBytesPerFrame = 8;
    f.mFramesPerPacket = 1;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 32;
    return f;
}

}  // namespace

TEST_P(HALLoopback, AToneThroughAClientsIOProcComesBackExactAfterAConstantDelay) {
    unplug();
    sim::OrvexOptions options;
    options.audio.input = sim::InputSignal::Loopback;
    if (fullSpeed()) options.maxSpeed = sim::usb::Speed::Full;
    nub = plug(options);
    ASSERT_NE(serviceOn(nub), nullptr);
    sim::CoreAudioClient& c = start(512, "SystemUIServer");  // configures the device
    ASSERT_EQ(c.devices().size(), 1u);
    const AudioDeviceID id = c.devices()[0];
    const auto streams = c.streams(id);
    ASSERT_EQ(streams.size(), 2u);
    long delays[2] = {-1, -1};
    // Integers both ways, then the default floats (the input taken back to
    // 24 bits from them).
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run ? "float" : "integer");
        const AudioStreamBasicDescription format =
            virtualFormat(run ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger);
        for (AudioStreamID s : streams)
            ASSERT_EQ(c.streamSetProperty(s, 0, kAudioDevicePropertyStreamFormat, sizeof format, &format), 0);
        sim::ToneIO tone(44100, {440.0, 660.0}, 0.5, 22050);
        tone.setFormats(run == 1, run == 1);
        AudioDeviceIOProcID procID = nullptr;
        ASSERT_EQ(c.createIOProcID(id, sim::ToneIO::ioProc, &tone, procID), 0);
        ASSERT_EQ(c.startDevice(id, procID), 0);
        sim::Clock::advance(900 * sim::kNsPerMs);
        UInt32 running = 0;
        EXPECT_EQ(c.get(id, false, kAudioDevicePropertyDeviceIsRunning, running), 0);
        EXPECT_EQ(running, 1u);
        ASSERT_EQ(c.stopDevice(id, procID), 0);
        ASSERT_EQ(c.destroyIOProcID(id, procID), 0);
        EXPECT_GT(tone.cycles(), 100u);
        delays[run] = tone.loopbackDelay();
        EXPECT_GE(delays[run], 0) << "the tone did not come back 24-bit exact";
        // The tone comes back after the output's write-ahead at least.
        EXPECT_GT(delays[run], 864);
        sim::Clock::advance(100 * sim::kNsPerMs);
    }
    EXPECT_EQ(c.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Speeds, HALLoopback, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FullSpeed" : "HighSpeed"; });
