// The audio server performing configuration changes while its IO thread
// streams a tone against the scripted kernel: the thread is held, IO is
// stopped and started again (or only held), and the thread reads the
// device's figures afresh and takes up its new timeline.
#include <gmock/gmock.h>

#include "FakeOrvexFixture.h"

namespace {

// One property write made under running IO. stopIO selects whether the server stops the IO thread
// for the change or only holds it. value is a double for both selectors: the test passes it as a
// Float64 rate or casts it to a UInt32 source.
struct Variant {
    const char* what;
    bool stopIO;
    AudioObjectPropertySelector selector;
    double value;  // the rate written, or the clock source
    Float64 rateAfter;
};

class ServerChange : public FakeOrvexFixture, public ::testing::WithParamInterface<Variant> {};

TEST_P(ServerChange, TheToneFlowsAgainWithTheFiguresReadAfresh) {
    const Variant& v = GetParam();
    serverOptions.stopIOForChanges = v.stopIO;
    device.configured = true;
    fake::script().attach = fake::Attach::Streaming;
    activate();
    fake::startStreaming({44100, true, 100});
    sim::ToneClient tone;
    ASSERT_EQ(server->startIOThread(kDevice, tone).startStatus, 0);
    sim::sleepFor(1000 * sim::kNsPerMs);
    // The tone has to be exact before the change, so that a mismatch found afterwards can be put
    // down to the change.
    ASSERT_TRUE(tone.analyse().bitExact());
    fake::clearRecords();

    const AudioObjectPropertyAddress a = address(v.selector);
    OSStatus status;
    if (v.selector == kAudioDevicePropertyNominalSampleRate) {
        const Float64 rate = v.value;
        status = server->run(
            [&] { return driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, 8, &rate); });
    } else {
        const UInt32 source = UInt32(v.value);
        status = server->run(
            [&] { return driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, 4, &source); });
    }
    ASSERT_EQ(status, 0);
    // A status of 0 only says that the write was accepted. The host performs the change later, so
    // the test lets the server settle before it looks at the list.
    ASSERT_TRUE(server->settle());
    const std::vector<sim::ConfigurationChange> c = server->configurationChanges();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].performed);
    EXPECT_EQ(c[0].status, 0);
    // True for all three variants, including those where IO is stopped for the change: it tells of
    // the state the request found.
    EXPECT_TRUE(c[0].ioWasRunning);
    const std::vector<std::string> m = fake::methods();
    // The kernel is told to stop once if the server stops IO, and not at all if the thread is
    // merely held.
    EXPECT_EQ(std::count(m.begin(), m.end(), "stop"), v.stopIO ? 1 : 0);

    sim::sleepFor(1000 * sim::kNsPerMs);
    const sim::IOReport r = server->ioReport(kDevice);
    // Held or stopped, one change must cost the thread exactly one resync and the client one
    // restart.
    EXPECT_EQ(r.resyncs, 1u);
    // The two clock source variants keep 44100; only the rate write moves the thread to 48000.
    EXPECT_EQ(r.rate, v.rateAfter);
    EXPECT_EQ(tone.restarts(), 1u);
    const sim::ToneClient::Analysis after = tone.analyse();
    EXPECT_TRUE(after.bitExact()) << after.mismatches << " frames differ, the first at "
                                  << after.firstMismatch;
    // bitExact() alone could hold over very few frames. One second at 44100 Hz yields 44100
    // frames, so this bound asks for a little under half of that.
    EXPECT_GT(after.compared, 20000u);
    server->stopIOThread(kDevice);
}

INSTANTIATE_TEST_SUITE_P(
    Host, ServerChange,
    ::testing::Values(
        Variant{"rate_with_IO_stopped", true, kAudioDevicePropertyNominalSampleRate, 48000, 48000},
        Variant{"clock_source_with_IO_held", false, kAudioDevicePropertyClockSource, 1, 44100},
        Variant{"clock_source_with_IO_stopped", true, kAudioDevicePropertyClockSource, 1, 44100}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.what); });

}  // namespace
