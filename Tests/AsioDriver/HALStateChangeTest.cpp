// The kernel's state changes as the HAL device hears them (on the process's
// main run loop, from the stand-in kernel's messages): what it sends back,
// reconfigures and stores, what the host is told, and the control panel
// it opens in the system UI server.
#include <gtest/gtest.h>

#include <OSXAsioRegistry.h>
#include <sim/Shell.h>
#include <sim/Task.h>

#include <mutex>

#include "HALIOFixture.h"

namespace {

constexpr int32_t kAttach = 2, kDetach = 3;

OSStatus silentProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

class StateChanges : public HALIOFixture {
  protected:
    // The message, then time for the main run loop to take it.
    void message(uint32_t type, int32_t value = 0, int32_t value2 = 0, uint64_t issuer = 0) {
        fake::message(type, value, value2, issuer);
        sim::Clock::advance(20 * sim::kNsPerMs);
    }
    // Brings the device to hardware state 2, with an IOProc running and the kernel side fed. The
    // 40 ms let the IO thread attach, so a test that calls this starts with one attach already
    // counted.
    void stream() {
        ASSERT_EQ(client->addIOProc(id, silentProc, nullptr), 0);
        ASSERT_EQ(client->startDevice(id, silentProc), 0);
        startFeed([](uint64_t, uint32_t) { return 0; });
        sim::Clock::advance(40 * sim::kNsPerMs);
        ASSERT_EQ(device->hardwareState(), 2u);
    }
    // Gives the selectors reported for one object in the order they came, repeats included. It
    // covers everything since the last clearCalls(), so tests clear the calls before the record
    // they look at.
    std::vector<UInt32> objectChanges(AudioObjectID object) const {
        std::vector<UInt32> out;
        for (const Change& c : changes())
            if (c.kind == Kind::ObjectPropertiesChanged && c.object == object) out.push_back(c.selector);
        return out;
    }
};

}  // namespace

TEST_F(StateChanges, ARecordOfAnotherSizeIsIgnored) {
    clearLog();
    const QsChannelSettings before = device->m_cTrueChannels;
    // The block already holds a new rate, so a device that acted on the short record would show
    // 48000 below. That makes the unchanged rate a proof that the size is checked first.
    fake::block().mCurrentSettings.iFrequency = 48000;
    fake::messageOfSize(35);
    sim::Clock::advance(20 * sim::kNsPerMs);
    EXPECT_TRUE(logged("HAL: pQS_StateChange->size != sizeof(QS_StateChange)  35 36"));
    EXPECT_FALSE(logged("STC_NewConfig"));
    EXPECT_EQ(device->m_cTrueChannels.iFrequency, before.iFrequency);
}

TEST_F(StateChanges, ANewRateWhileStreamingDetachesPreparesAndReports) {
    stream();
    // Clears only the client's calls; the kernel's request counts go on from stream().
    client->clearCalls();
    fake::block().mCurrentSettings.iFrequency = 48000;
    message(STC_NewConfig);
    EXPECT_TRUE(logged("HAL: STC_NewConfig " + std::to_string(id)));
    EXPECT_TRUE(logged("KVOSXDevice::onServiceInterestCallback STC_NewConfig, callDetach",
                       sim::kStandardOutputPriority));
    // The running stream has to be detached once before the buffers are prepared for the new rate.
    EXPECT_EQ(fake::count(kDetach), 1);
    EXPECT_EQ(device->m_cTrueChannels.iFrequency, 48000u);
    EXPECT_EQ(device->m_cReportedChannels.iFrequency, 48000u);
    // Prepared again: the IO thread attaches anew.
    sim::Clock::advance(30 * sim::kNsPerMs);
    // Two attaches in all: the one from stream() and the one after the new configuration.
    EXPECT_EQ(fake::count(kAttach), 2);
    EXPECT_EQ(device->hardwareState(), 2u);
    const auto reports = objectChanges(id);
    // The counts are exact, so a report added or dropped anywhere on this path fails here.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), UInt32('nsrt')), 2);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), UInt32('diff')), 1);
    // The rate is kept in the settings store.
    unsigned stored = 0;
    EXPECT_TRUE(onHost([&] { return device->mpRegistry->getSampleRate(stored); }));
    EXPECT_EQ(stored, 48000u);
    stopFeed();
    ASSERT_EQ(client->stopDevice(id, silentProc), 0);
}

// The record is heard, as the log shows, but its settings equal the current ones, so neither a
// report nor a detach follows. In the set-up application the same record does lead to a report.
TEST_F(StateChanges, ARecordThatRepeatsTheSettingsChangesNothing) {
    client->clearCalls();
    message(STC_NewConfig);
    EXPECT_TRUE(logged("HAL: STC_NewConfig"));
    EXPECT_TRUE(objectChanges(id).empty());
    EXPECT_EQ(fake::count(kDetach), 0);
}

TEST_F(StateChanges, ChannelsOnlyRebuildTheBuffersAndDepthsOnlyReport) {
    client->clearCalls();
    fake::block().mCurrentSettings.iOutChannels = 0;
    message(STC_NewConfig);
    // With no output channels the output buffer is rebuilt with a channel count of zero.
    EXPECT_EQ(device->ioBuffer(false).mBufferChannels, 0u);
    EXPECT_EQ(device->m_cReportedChannels.iOutChannels, 0u);
    // A depth alone: only the format report.
    fake::block().mCurrentSettings.iInResolution = 16;
    // Cleared again so that the reports of the channel change are not counted with those of the
    // depth.
    client->clearCalls();
    message(STC_NewConfig);
    EXPECT_EQ(device->m_cTrueChannels.iInResolution, 16u);
    const auto reports = objectChanges(id);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), UInt32('diff')), 1);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), UInt32('nsrt')), 0);
    EXPECT_FALSE(logged("STC_NewConfig, callDetach", sim::kStandardOutputPriority));
}

// The flag follows bit 1 of register 21: value 2 or 3 sets it, 0 or 1 clears it. The cases build
// on each other, since each changes at most one flag and expects the other as the case before left
// it, so their order matters.
TEST_F(StateChanges, ACodecRegisterSetsTheInputFlags) {
    const struct Case {
        int32_t codec;
        int32_t reg;
        int32_t value;
        bool flag0, flag1;
    } cases[] = {
        {1, 21, 0x0002, false, true}, {1, 21, 0x0000, false, false},
        {0, 21, 0x0003, true, false}, {7, 21, 0x0002, true, true},  // any codec but 0 is the second
        {1, 20, 0x0000, true, true},                                // another register leaves them
        {0, 21, 0x0001, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.codec) + "/" + std::to_string(c.reg) + "/" + std::to_string(c.value));
        // The second value packs the register into the upper half and its value into the lower:
        // register 21 with value 2 is 0x00150002, as the log line checked at the end shows.
        message(STC_ChangeWolfson, c.codec, (c.reg << 16) | c.value);
        EXPECT_EQ(device->codecInputFlag(0), c.flag0);
        EXPECT_EQ(device->codecInputFlag(1), c.flag1);
        // 99 is none of the values sent, so a lookup that leaves the variable alone is noticed.
        unsigned stored = 99;
        EXPECT_TRUE(onHost([&] {
            return device->mpRegistry->getWolfsonRegister(unsigned(c.codec), unsigned(c.reg), stored);
        }));
        // Every value is stored under the codec number as sent, also for codec 7 and for register
        // 20, which moves no flag.
        EXPECT_EQ(stored, unsigned(c.value));
    }
    EXPECT_TRUE(
        logged("STC_ChangeWolfson: size=8, param1=00000001, param2=00150002", sim::kStandardOutputPriority));
    EXPECT_TRUE(logged("STC_ChangeWolfson with register 21, value 2, codec 1", sim::kStandardOutputPriority));
}

// A reported control gives two device changes with the same selector, the one marked true first.
// An empty list means that no such change may follow, not that the record has no effect.
TEST_F(StateChanges, ControlsTheHostHearsOf) {
    const struct Case {
        uint32_t type;
        std::vector<std::pair<UInt32, bool>> device;  // the device changes that follow
    } cases[] = {
        {STC_ChangeMute, {{'mute', true}, {'mute', false}}},
        {STC_ChangeDataSource, {{'ssrc', true}, {'ssrc', false}}},
        {STC_HOGMODECHANGED, {}},
        {STC_REGISTERSCHANGED, {{'diff', true}, {'diff', false}}},
        {STC_MIXERMODECHANGED, {{'diff', true}, {'diff', false}}},
        {STC_CONFIGURATIONDONE, {}},
        {STC_INITCOMPLETE, {}},  // not one of the device's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        client->clearCalls();
        message(c.type);
        EXPECT_EQ(deviceChanges(), c.device);
    }
    client->clearCalls();
    message(STC_HOGMODECHANGED);
    // The hog mode is reported as an object property only, which the device changes compared in
    // the loop do not include.
    EXPECT_EQ(objectChanges(id), std::vector<UInt32>{'oink'});
    EXPECT_TRUE(logged("Req_UserConfigChanged configPending 0 value 00 value1 0"));
    // The count covers the whole test, the loop's records included, so only a lower bound is
    // checked.
    EXPECT_GE(fake::count(33), 2);
}

TEST_F(StateChanges, AClockSourceChangeAtTheSameRateReportsRatesAndFormats) {
    client->clearCalls();
    message(STC_SampleCkSrcChanged);
    EXPECT_TRUE(logged("HAL: STC_SampleCkSrcChanged"));
    // The rate is the same, but the rates on offer may differ with the new source, so the list of
    // rates is reported on the device and the physical formats on each stream.
    EXPECT_EQ(objectChanges(id), std::vector<UInt32>{'nsr#'});
    EXPECT_EQ(objectChanges(in), (std::vector<UInt32>{'pft ', 'pfta'}));
    EXPECT_EQ(objectChanges(out), (std::vector<UInt32>{'pft ', 'pfta'}));
    // With the rate changed it is a new configuration.
    fake::block().mCurrentSettings.iFrequency = 48000;
    client->clearCalls();
    message(STC_SampleCkSrcChanged);
    EXPECT_TRUE(logged("HAL: STC_NewConfig"));
    EXPECT_EQ(device->m_cTrueChannels.iFrequency, 48000u);
}

TEST_F(StateChanges, ABrokenStreamIsRecoveredInTwoSteps) {
    message(STC_STREAM_BROKEN);
    // The second step may come later than the 20 ms that message() allows, so the clock is moved
    // on before the requests are read.
    sim::Clock::advance(200 * sim::kNsPerMs);
    const auto requests = fake::requests();
    uint64_t first = 0, second = 0;
    int order = 0;
    // One counter numbers both kinds of request, so the results 1 and 2 hold only if each was sent
    // exactly once and 31 came before 32. A second 31 after them, for example, would make first 3.
    for (const fake::Request& r : requests) {
        if (r.number == 31) first = ++order;
        if (r.number == 32) second = ++order;
    }
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(logged("HAL: STC_STREAM_BROKEN"));
}

TEST_F(StateChanges, TheFirmwareUpdateTakesTheDeviceAway) {
    message(16);
    sim::Clock::advance(300 * sim::kNsPerMs);
    // The client has to be told exactly once, and its device list has to be empty as well.
    EXPECT_EQ(client->calls(Kind::DevicesDied).size(), 1u);
    EXPECT_TRUE(client->devices().empty());
    EXPECT_TRUE(logged("HAL: removeDevice - device found"));
}

// The record is taken and the check for a running Audio MIDI Setup is logged in this process too;
// only the command is left out.
TEST_F(StateChanges, AShowControlPanelRecordOpensNothingOutsideTheSystemUIServer) {
    sim::clearShellCommands();
    message(STC_LAUNCHCONTROLPANEL);
    EXPECT_TRUE(logged(">>>>>>>>> STC_LAUNCHCONTROLPANEL called by " + std::to_string(pid)));
    EXPECT_TRUE(logged("path: \"AUDIO MIDI SETUP not running"));
    EXPECT_TRUE(sim::shellCommands().empty());
}

namespace {

class SystemUIServerStateChanges : public StateChanges {
  protected:
    const char* processName() const override { return "SystemUIServer"; }
};

}  // namespace

TEST_F(SystemUIServerStateChanges, AShowControlPanelRecordOpensThePanel) {
    sim::clearShellCommands();
    int launched = 0;
    // The callback counts real launches, apart from the commands issued, so a command that starts
    // nothing can be told from one that does.
    sim::registerApplication("com.korvane.control", [&] { ++launched; });
    message(STC_LAUNCHCONTROLPANEL);
    auto commands = sim::shellCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].command, "open -b com.korvane.control");
    EXPECT_EQ(commands[0].pid, pid);
    EXPECT_EQ(commands[0].status, 0);
    EXPECT_EQ(launched, 1);
    EXPECT_TRUE(logged("Open panel with command: open -b com.korvane.control"));

    // While Audio MIDI Setup runs, it does not.
    task_t setup = sim::createTask(pid + 500, "Audio MIDI Setup");
    // Cleared while the set-up task runs, so the list must stay empty now, and the single command
    // found at the end belongs to the last record.
    sim::clearShellCommands();
    message(STC_LAUNCHCONTROLPANEL);
    EXPECT_TRUE(logged("path: \"AUDIO MIDI SETUP is already running"));
    EXPECT_TRUE(sim::shellCommands().empty());
    // The task has to be gone before the last record, or the device would again find Audio MIDI
    // Setup running and issue no command.
    sim::killTask(setup);
    sim::releaseTask(setup);
    // A null callback takes the registration back, for the case below and for tests that run later
    // in the same process.
    sim::registerApplication("com.korvane.control", nullptr);

    // Without a registered panel the command fails as open does.
    message(STC_LAUNCHCONTROLPANEL);
    commands = sim::shellCommands();
    ASSERT_EQ(commands.size(), 1u);
    // The status is in the form that wait() gives, with the exit code in the second byte: exit
    // code 1 is 256.
    EXPECT_EQ(commands[0].status, 1 << 8);
    EXPECT_EQ(launched, 1);
}

namespace {

class SetupStateChanges : public StateChanges {
  protected:
    const char* processName() const override { return "Audio MIDI Setup"; }
};

}  // namespace

// The set-up application hears of every new configuration, changed or not.
TEST_F(SetupStateChanges, ARecordThatRepeatsTheSettingsStillReports) {
    client->clearCalls();
    message(STC_NewConfig);
    // Only the general 'diff' report comes; the rate is unchanged and is not reported.
    EXPECT_EQ(objectChanges(id), std::vector<UInt32>{'diff'});
}

// Other vendors' mode changes put the mode's channel counts into the
// description: outputs on interface 1, inputs on interface 2.
TEST_F(StateChanges, OtherVendorsModesSetTheDescriptionsChannelCounts) {
    // Product and record type together decide whether the counts are set at all, and the mode then
    // picks them. For 0x8041, mode 1 gives 4 inputs and 6 outputs, and mode 7 gives the same as
    // mode 2.
    const struct Case {
        uint16_t product;
        uint32_t type;
        uint8_t mode;  // request 33's third reply byte
        int inputs, outputs;
    } cases[] = {
        {0x8041, STC_REGISTERSCHANGED, 0, 2, 2}, {0x8041, STC_REGISTERSCHANGED, 1, 4, 6},
        {0x8041, STC_REGISTERSCHANGED, 2, 6, 4}, {0x8041, STC_REGISTERSCHANGED, 7, 6, 4},
        {0x8048, STC_MIXERMODECHANGED, 1, 2, 2}, {0x8046, STC_MIXERMODECHANGED, 0, 2, 2},
        {0x8040, STC_REGISTERSCHANGED, 1, 9, 9},  // its row only tells the mode
        {0x8041, STC_MIXERMODECHANGED, 1, 9, 9},  // not its change
    };
    // These are references into the live description, so what the device writes while it handles
    // the record is seen through them.
    APIDeviceInfo& info = device->m_cDeviceInfo;
    APIStreamingInfo& out = info.m_cConfigurations[0].m_cInterfaces[1].m_cFormats[0].m_cStreaming;
    APIStreamingInfo& in = info.m_cConfigurations[0].m_cInterfaces[2].m_cFormats[0].m_cStreaming;
    const APIDeviceInfo before = info;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.product) + "/" + std::to_string(c.type) + "/" + std::to_string(c.mode));
        info.m_uVendorID = 0x4E82;
        info.m_uProductID = c.product;
        // Nine is a count that no mode sets, so a 9 afterwards means the record left the
        // description alone. Setting it anew for each case keeps the last case's counts from
        // passing for this one's.
        in.m_uNumChannels = out.m_uNumChannels = 9;
        // The reply has to be in place before the record is sent, because the device asks for the
        // mode while handling it.
        fake::script().userConfig[2] = c.mode;
        message(c.type);
        EXPECT_EQ(in.m_uNumChannels, c.inputs);
        EXPECT_EQ(out.m_uNumChannels, c.outputs);
    }
    // The vendor, the product and the counts were overwritten in the device itself, so they are
    // put back before the fixture takes it down.
    info = before;
}
