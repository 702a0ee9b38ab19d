// The HAL device's initialisation against a stand-in kernel: names by the
// system release and the host, the device description in 256-byte pieces,
// the configuration election on the driver block's counter, the first
// configuration, and the device's end.
#include <gtest/gtest.h>

#include <OSXAsioRegistry.h>
#include <sim/KernelAlloc.h>

#include <atomic>
#include <cstring>

#include "HALDeviceFixture.h"

namespace {

using HALDevice = HALDeviceFixture;

constexpr int32_t kConfigure = 1, kDescription = 4;

}  // namespace

// Two things decide the name here, the system's major version and the process. The same process
// gets the plain name on 12 and the marked one on 13, while the rows with another host kind keep
// the plain name on 13 as well, so the mark needs both conditions.
TEST_F(HALDevice, NamesComeFromTheDriverBlockAndMarkBitAccuracyForTheSystem) {
    const struct Case {
        int darwin;
        const char* process;
        const char* name;
        SInt32 kind;
    } cases[] = {
        {12, "Logic Pro", "Orvex", 17},
        {13, "Logic Pro", "Orvex (Bit Accurate)", 17},
        {13, "Traktor Pro", "Orvex", 16},
        {13, "Pro Tools Express", "Orvex", 15},  // the process table keeps "Pro Tools Expres"
        {13, "Serato DJ", "Orvex", 14},
        {13, "Serato DJ Itch", "Orvex", 13},  // the later test wins
        {13, "Twitch", "Orvex", 13},
    };
    plug(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.process) + " on Darwin " + std::to_string(c.darwin));
        sim::setKernelMajorVersion(c.darwin);
        HALProcessUnderTest& p = process(c.process);
        ASSERT_TRUE(p.start());
        EXPECT_STREQ(p.device->getDeviceName(), c.name);
        EXPECT_EQ(p.device->getHostKind(), c.kind);
        EXPECT_STREQ(p.device->getVendorName(), "Tembra");
        EXPECT_STREQ(p.device->getDeviceUID(), "VID_6B39_PID_0026_FAKE");
        EXPECT_TRUE(p.logged("UID= VID_6B39_PID_0026_FAKE"));
        processes.clear();
    }
    // The version is a setting of the whole simulation and TearDown does not touch it, so it is
    // put back here for the tests that follow.
    sim::setKernelMajorVersion(10);
}

// The device asks for piece 0, 1, 2 and so on, each of up to 256 bytes. 386 pieces mean a
// description longer than 385 * 256 = 98560 bytes and no longer than 98816, so a change to the
// size of APIDeviceInfo can change the count here and in the next test.
TEST_F(HALDevice, TheDescriptionComesIn386PiecesAndEqualsTheKernels) {
    fake::script().info =
        APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100}).format(true, 16, 4, {48000}).info();
    KVOSXDevice& d = started("Logic Pro");
    std::vector<uint32_t> chunks;
    for (const fake::Request& r : fake::requests())
        if (r.number == kDescription) chunks.push_back(r.word0);
    ASSERT_EQ(chunks.size(), 386u);
    for (uint32_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i], i);
    EXPECT_EQ(std::memcmp(&d.m_cDeviceInfo, &fake::script().info, sizeof(APIDeviceInfo)), 0);
    EXPECT_TRUE(processes.back()->logged("START GET APIDEVICEINFO"));
    EXPECT_TRUE(processes.back()->logged("END GET APIDEVICEINFO"));
}

TEST_F(HALDevice, TheDescriptionsEndsAndFailures) {
    plug(true);
    const struct Case {
        const char* what;
        std::function<int32_t(uint32_t)> bytes;
        int failChunk;
        bool ok;
        int requests;
    } cases[] = {
        {"an empty piece ends the copy", [](uint32_t c) { return c == 3 ? 0 : 256; }, -1, true, 4},
        {"a piece longer than what is left fails", [](uint32_t) { return 256; }, -1, false, 386},
        {"a piece over 256 bytes ends the copy", [](uint32_t c) { return c == 1 ? 300 : 256; }, -1, true, 2},
        {"a refused piece fails", nullptr, 5, false, 6},
    };
    // The request counts follow from the piece that ends the copy. An empty piece 3 comes after
    // pieces 0 to 2, so four requests; 300 bytes at piece 1 give two; a refusal at piece 5 gives
    // six. With 256 bytes each time, pieces 0 to 384 fill 98560 bytes and piece 385 is longer than
    // the rest, so the copy fails at request 386. An empty or oversized piece still lets init
    // succeed, with a partial description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::clear();
        fake::script().chunkBytes = c.bytes;
        fake::script().failChunk = c.failChunk;
        // Set again after clear(), so that the flag is 1 in each row whatever clear() left, and
        // init goes on without an election.
        fake::block().cDriverConfigData.bIsConfigured = 1;
        HALProcessUnderTest& p = process("Logic Pro");
        EXPECT_EQ(p.start(), c.ok);
        EXPECT_EQ(fake::count(kDescription), c.requests);
        if (c.failChunk >= 0) {
            EXPECT_TRUE(p.logged(" GET APIDEVICEINFO failed at item 5"));
            EXPECT_GE(fake::count(3), 1);  // closed: detached
        }
        processes.clear();
    }
}

// The recorded request proves the order of the steps: when request 1 arrives, the process has
// already raised the counter and written the wanted settings into the driver block, and it lowers
// the counter afterwards. The counter must be back at 0 in the end, since another process that
// finds it raised waits.
TEST_F(HALDevice, ACandidateAloneConfiguresTheDeviceOnce) {
    plug(false);
    HALProcessUnderTest& p = process("SystemUIServer");
    const uint64_t start = sim::Clock::now();
    ASSERT_TRUE(p.start());
    std::vector<fake::Request> configures;
    for (const fake::Request& r : fake::requests())
        if (r.number == kConfigure) configures.push_back(r);
    ASSERT_EQ(configures.size(), 1u);
    EXPECT_EQ(configures[0].counterAtCall, 1);  // raised while it configured
    EXPECT_EQ(configures[0].configuredAtCall, 0u);
    const QsChannelSettings asked = configures[0].blockSettingsAtCall;
    EXPECT_EQ(asked.iFrequency, 44100u);
    EXPECT_EQ(asked.iInChannels, 2u);
    EXPECT_EQ(asked.iOutChannels, 2u);
    EXPECT_EQ(int32_t(fake::block().cDriverConfigData.bIsConfiguring), 0);  // and lowered after
    EXPECT_EQ(fake::block().mWqExtData.mRoutingIn1, 1u);  // the stored extension settings (defaults)
    EXPECT_TRUE(p.logged("HAL: Good candidate: SystemUIServer"));
    EXPECT_TRUE(p.logged("HAL: Using default 44100"));
    EXPECT_TRUE(p.logged("Req_SetMixerMode bSelfConfigure 1"));
    EXPECT_TRUE(p.logged("end check configured 1"));
    EXPECT_EQ(p.loggedCount("wait for configured state"), 0);  // configured at once
    EXPECT_LT(sim::Clock::now() - start, 1000 * sim::kNsPerMs);
    // The device takes the kernel's settings.
    EXPECT_EQ(p.device->m_cTrueChannels.iInResolution, 24u);
    EXPECT_EQ(p.device->m_cReportedChannels.iFrequency, 44100u);
    EXPECT_EQ(p.device->m_cBufferSize.getUInt32(), 256u);
}

TEST_F(HALDevice, TheFirstConfigurationTakesTheStoredRate) {
    plug(false);
    HALProcessUnderTest& p = process("loginwindow");
    // The store is opened inside the process's task, because each process here has its own user,
    // and before start(), because the first configuration during init reads the rate.
    p.run([] {
        OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
        store.setSampleRate(48000);
    });
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(p.logged("HAL: Found frequency: 48000"));
    EXPECT_EQ(fake::block().mCurrentSettings.iFrequency, 48000u);
}

// A process that isn't a candidate sends no request 1. It looks at the configured flag every half
// second and logs each look, so 100 looks * 0.5 s give the 50 s of simulated time. Init then
// succeeds on a device that is still unconfigured.
TEST_F(HALDevice, ANonCandidateWaitsFiftySecondsAndConfiguresNothing) {
    plug(false);
    HALProcessUnderTest& p = process("Logic Pro");
    const uint64_t start = sim::Clock::now();
    ASSERT_TRUE(p.start());
    EXPECT_EQ(fake::count(kConfigure), 0);
    EXPECT_EQ(p.loggedCount("wait for configured state"), 100);
    EXPECT_TRUE(p.logged("wait for configured state 100"));
    EXPECT_TRUE(p.logged("wait for configured state 1"));
    EXPECT_TRUE(p.logged("end check configured 0"));
    EXPECT_TRUE(p.logged("m_pDriverSM->cDriverConfigData.bIsConfigured is false"));
    EXPECT_GE(sim::Clock::now() - start, 50000 * sim::kNsPerMs);
    EXPECT_EQ(int32_t(fake::block().cDriverConfigData.bIsConfiguring), 0);
}

TEST_F(HALDevice, AConfiguredDeviceHoldsNoElection) {
    plug(true);
    HALProcessUnderTest& p = process("SystemUIServer");
    const uint64_t start = sim::Clock::now();
    ASSERT_TRUE(p.start());
    EXPECT_EQ(fake::count(kConfigure), 0);
    EXPECT_FALSE(p.logged("device is not configured"));
    EXPECT_FALSE(p.logged("wait configured"));
    EXPECT_LT(sim::Clock::now() - start, 1000 * sim::kNsPerMs);
}

// A process that finds another one electing waits, and goes on at the check
// after the other configured the device.
TEST_F(HALDevice, AWaitingProcessEndsAtItsNextCheckAfterTheConfiguration) {
    plug(false);
    fake::block().cDriverConfigData.bIsConfiguring = 1;  // the audio server is configuring
    HALProcessUnderTest& p = process("SystemUIServer");
    const uint64_t start = sim::Clock::now();
    sim::startThread([] {
        sim::sleepFor(1200 * sim::kNsPerMs);
        // The flag is set before the counter drops, the same order as in a candidate's own run:
        // whoever sees the counter at 0 then also finds the device configured.
        fake::block().cDriverConfigData.bIsConfigured = 1;
        fake::block().cDriverConfigData.bIsConfiguring = 0;
    });
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(p.logged("i have to wait"));
    EXPECT_EQ(fake::count(kConfigure), 0);
    EXPECT_EQ(p.loggedCount("wait for configured state"), 3);  // 0, 0.5 and 1 s; configured at 1.2 s
    EXPECT_TRUE(p.logged("end check configured 1"));
    // The looks at 0, 0.5 and 1 s miss the change at 1.2 s, and the look at 1.5 s finds it. That
    // gives the lower bound; one more step would reach 2 s.
    const uint64_t took = sim::Clock::now() - start;
    EXPECT_GE(took, 1500 * sim::kNsPerMs);
    EXPECT_LT(took, 2000 * sim::kNsPerMs);
}

// Candidates that start together: one configures, whichever order their
// steps on the counter take.
TEST_F(HALDevice, TwoCandidatesTogetherConfigureOnce) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        fake::clear();
        fake::install();
        fake::script().info = APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100}).info();
        plug(false);
        // Both references stay valid when the second process is added, because the vector holds
        // pointers to the processes and growing it moves just the pointers.
        HALProcessUnderTest& a = process("SystemUIServer");
        HALProcessUnderTest& b = process("loginwindow");
        std::atomic<int> done{0};
        std::atomic<bool> okA{false}, okB{false};
        // The comma puts the result in okA before done goes up, so when the loop below sees 2,
        // both results are written. The loop also keeps the locals alive that the threads capture
        // by reference, and it moves the simulated clock on for the waits in init.
        sim::startThread([&] { okA = a.start(), ++done; });
        sim::startThread([&] { okB = b.start(), ++done; });
        while (done.load() < 2) sim::Clock::advance(10 * sim::kNsPerMs);
        EXPECT_TRUE(okA.load());
        EXPECT_TRUE(okB.load());
        EXPECT_EQ(fake::count(kConfigure), 1);
        EXPECT_EQ(int32_t(fake::block().cDriverConfigData.bIsConfiguring), 0);
        EXPECT_EQ(a.loggedCount("Req_SetMixerMode bSelfConfigure 1") +
                      b.loggedCount("Req_SetMixerMode bSelfConfigure 1"),
                  1);
        processes.clear();
        // plug() overwrites the handle, and TearDown releases it when it isn't 0. It is released
        // and zeroed here so that no handle leaks and none is released twice.
        IOObjectRelease(service);
        service = 0;
        fake::unplug();
    }
}

// Other vendors' devices take their own steps in init: the mixer values
// after the elected process's configuration, the mode query and its channel
// counts in every process. The product takes neither.
TEST_F(HALDevice, OtherVendorsStepsOfInit) {
    // These are request numbers. This 40 isn't the sub-code 40 that the fake's routingRefused
    // answers, which travels inside request 35.
    constexpr int32_t kMixerValues = 40, kUserConfig = 33;
    const struct Case {
        const char* what;
        uint16_t product;
        bool configured;               // before the process starts
        int analogInState, monMixPos;  // stored; -1: none
        uint8_t mode;                  // request 33's third reply byte
        std::vector<uint16_t> mixer;   // request 40's two words; empty: none sent
        int inputs, outputs;           // the description's counts afterwards
    } cases[] = {
        {"mixer values, nothing stored", 0x8048, false, -1, -1, 0, {12, 14199}, 8, 8},
        {"mixer values as stored, stereo-mix bit cleared", 0x8046, false, 0x4C, 5000, 0, {0x0C, 5000}, 8, 8},
        {"no election, no mixer values", 0x8048, true, -1, -1, 0, {}, 8, 8},
        {"mode 0", 0x8041, true, -1, -1, 0, {}, 2, 2},
        {"mode 1", 0x8041, true, -1, -1, 1, {}, 4, 6},
        {"mode 2 after the election", 0x8041, false, -1, -1, 2, {}, 6, 4},
        {"a mode without counts", 0x8041, true, -1, -1, 3, {}, 8, 8},
        {"the product", 0x0026, false, -1, -1, 1, {}, 8, 8},
    };
    // The description starts with 8 channels each way, so 8 and 8 mean that nothing changed it.
    // Mode 0 gives 2 in and 2 out, mode 1 gives 4 and 6, mode 2 gives 6 and 4, and mode 3 leaves
    // the 8. Of the stored mixer words, 0x4C loses the bit 0x40 and goes out as 0x0C, while 5000
    // goes out as it is. With nothing stored the words are 12 and 14199.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::clear();
        fake::install();
        const uint16_t vendor = c.product == 0x0026 ? 0x6B39 : 0x4E82;
        fake::script().info =
            APIDeviceInfoBuilder(vendor, c.product).configuration().duplex(24, 8, {44100}).info();
        fake::script().userConfig[2] = c.mode;
        plug(c.configured);
        HALProcessUnderTest& p = process("SystemUIServer");
        p.run([&] {
            OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
            if (c.analogInState >= 0) store.setUInt16Value(uint16_t(c.analogInState), CFSTR("AnalogInState"));
            if (c.monMixPos >= 0) store.setUInt16Value(uint16_t(c.monMixPos), CFSTR("MonMixPos"));
        });
        const uint64_t start = sim::Clock::now();
        ASSERT_TRUE(p.start());

        std::vector<fake::Request> mixer;
        int configureAt = -1, mixerAt = -1, modeAt = -1, at = 0;
        for (const fake::Request& r : fake::requests()) {
            if (r.number == kConfigure) configureAt = at;
            if (r.number == kUserConfig) modeAt = at;
            if (r.number == kMixerValues) {
                mixerAt = at;
                mixer.push_back(r);
            }
            ++at;
        }
        if (c.mixer.empty()) {
            EXPECT_TRUE(mixer.empty());
        } else {
            ASSERT_EQ(mixer.size(), 1u);
            // The payload carries the stored input state first and the mix position second, 16
            // bits each. The log line further down prints them the other way round, hence mixer[1]
            // before mixer[0].
            uint16_t words[2];
            std::memcpy(words, mixer[0].payload, sizeof words);
            EXPECT_EQ(std::vector<uint16_t>(words, words + 2), c.mixer);
            EXPECT_GT(mixerAt, configureAt) << "after the configuration";
            EXPECT_EQ(mixer[0].counterAtCall, 1) << "while this process holds the election";
            EXPECT_TRUE(p.logged("Init MonMixPos AnalogInState " + std::to_string(c.mixer[1]) + " " +
                                 std::to_string(c.mixer[0])));
        }
        const bool queries = c.product == 0x8041;
        EXPECT_EQ(modeAt >= 0, queries);
        if (queries) {
            // On a service configured beforehand configureAt is still -1 and this holds for any
            // query; the row with the election is the one that tests the order.
            EXPECT_GT(modeAt, configureAt);
            EXPECT_GE(sim::Clock::now() - start, 200 * sim::kNsPerMs);
            EXPECT_EQ(fake::requests()[size_t(modeAt)].payload[1], 0) << "the mixer-register byte";
        }
        EXPECT_EQ(p.logged("HAL: Req_UserConfigChanged in channel count set to: " + std::to_string(c.inputs)),
                  queries && c.mode < 3);
        const APIConfigInfo& first = p.device->m_cDeviceInfo.m_cConfigurations[0];
        EXPECT_EQ(first.m_cInterfaces[APIDeviceInfoBuilder::kInputInterface]
                      .m_cFormats[0]
                      .m_cStreaming.m_uNumChannels,
                  c.inputs);
        EXPECT_EQ(first.m_cInterfaces[APIDeviceInfoBuilder::kOutputInterface]
                      .m_cFormats[0]
                      .m_cStreaming.m_uNumChannels,
                  c.outputs);
        processes.clear();
        IOObjectRelease(service);
        service = 0;
        fake::unplug();
    }
}

// No service is plugged, so the handle is 0 and there is no block to map. Init and the later
// configuration call must each fail by themselves, without touching the missing block.
TEST_F(HALDevice, WithoutADriverBlockNothingIsConfigured) {
    HALProcessUnderTest& p = process("SystemUIServer");
    p.run([&] {
        auto* d = new KVOSXDevice(nullptr, &p.client, 0, nullptr);
        d->incReferences();
        EXPECT_FALSE(d->init());
        EXPECT_FALSE(d->usbConfigureDevice());
        d->decReferences();
    });
    EXPECT_TRUE(p.logged("Could not open device - exit"));
    EXPECT_TRUE(p.logged("no driver shared memory"));
    EXPECT_FALSE(p.logged("~KVOSXDevice mpRegistry null!!!", true));  // it had a store
}

// The device ends its IO thread when it ends, and detaches first.
TEST_F(HALDevice, TheEndStopsTheIOThreadAndClosesTheConnection) {
    KVOSXDevice& d = started("Logic Pro");
    EXPECT_TRUE(d.isDeviceOpen());
    EXPECT_EQ(fake::openConnections(), 1);
    HALProcessUnderTest& p = *processes.back();
    // Dropping the manager releases the device. From here on d is dead, and the checks ask just
    // the fake kernel and the process log.
    p.run([&] { p.manager.reset(); });  // drops the device
    EXPECT_EQ(fake::openConnections(), 0);
    EXPECT_TRUE(p.logged("EXIT KVOSXDevice::threadRun after timeout"));
    EXPECT_TRUE(p.logged("KVOSXDevice::closeDevice, callDetach", true));
}

// Removed through its manager while its IO thread runs: the thread ends and
// reports the removal itself.
TEST_F(HALDevice, ARemovalIsReportedByTheEndingIOThread) {
    // Kept as a plain pointer, since the test passes it to the manager again after the device has
    // gone; it must not be looked through then.
    KVOSXDevice* device = &started("Logic Pro");
    HALProcessUnderTest& p = *processes.back();
    ASSERT_EQ(p.client.count("deviceAdded"), 1);
    EXPECT_EQ(fake::openConnections(), 1);
    const thread_t self = current_thread();
    p.run([&] { p.manager->removeDevice(device); });
    EXPECT_EQ(p.client.count("deviceRemoved"), 0);  // not yet: the thread ends first
    sim::Clock::advance(200 * sim::kNsPerMs);
    const auto reports = p.client.reports();
    ASSERT_EQ(p.client.count("deviceRemoved"), 1);
    EXPECT_NE(reports.back().thread, self);
    EXPECT_TRUE(p.logged("HAL: removeDevice - device found"));
    EXPECT_TRUE(p.logged(" EXIT KVOSXDevice::threadRun"));
    EXPECT_TRUE(p.logged("EXIT KVOSXDevice::threadRun after timeout"));
    EXPECT_EQ(fake::openConnections(), 0);            // the last reference went with it
    p.run([&] { p.manager->removeDevice(device); });  // gone: nothing happens
    EXPECT_EQ(p.client.count("deviceRemoved"), 1);
}
