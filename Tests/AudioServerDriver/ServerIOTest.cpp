// The audio server's IO thread with a tone-playing application, against the
// scripted kernel streaming with its output looped back into the input: the
// tone comes back bit for bit after a constant delay, which is the device's
// write-ahead distance plus the loopback's own delay.
#include <gmock/gmock.h>

#include <sim/Wav.h>
#include <sndfile.h>

#include "FakeOrvexFixture.h"

namespace {

class ServerIO : public FakeOrvexFixture {};

TEST_F(ServerIO, ATonePlayedComesBackBitExactAfterTheWriteAheadAndTheLoopback) {
    struct Case {
        bool highSpeed;
        UInt32 bufferFrames;
        uint32_t loopback;
    };
    // High speed and full speed with different buffer sizes and loopback delays, run one after the
    // other in the same test. Each pass therefore sets up its own device and has to take it down
    // again at the end of the loop.
    for (const Case c : {Case{true, 256, 100}, Case{false, 512, 37}}) {
        SCOPED_TRACE(c.bufferFrames);
        device.configured = true;
        device.highSpeed = c.highSpeed;
        fake::script().attach = fake::Attach::Streaming;
        activate();
        fake::startStreaming({44100, true, c.loopback});
        sim::ToneClient tone;
        sim::IOThreadOptions options;
        options.bufferFrames = c.bufferFrames;
        const sim::IOReport started = server->startIOThread(kDevice, tone, options);
        ASSERT_EQ(started.startStatus, 0);
        EXPECT_EQ(started.rate, 44100.0);
        EXPECT_EQ(started.inputChannels, 2u);
        EXPECT_EQ(started.outputChannels, 2u);
        sim::sleepFor(2 * 1000 * sim::kNsPerMs);
        const sim::IOReport done = server->stopIOThread(kDevice);
        EXPECT_TRUE(done.started);
        // Scales with the buffer: at least 300 cycles for 256 frames and 150 for 512. Two seconds
        // at 44100 Hz are 88200 frames, about 344 and 172 cycles, so the bound leaves some room
        // for start and stop.
        EXPECT_GT(done.cycles, 300u * 256 / c.bufferFrames);
        EXPECT_EQ(done.lastStatus, 0);
        EXPECT_EQ(done.lateWakeups, 0u);
        EXPECT_GE(done.zeroTimeStamps, 2u) << "the ring went round at least once";
        EXPECT_NEAR(done.measuredRate, 44100.0, 0.5);

        const sim::ToneClient::Analysis a = tone.analyse();
        ASSERT_TRUE(a.heard);
        // 500 frames of write-ahead plus the loopback: 600 in the first case and 537 in the
        // second. The buffer size has no part in the sum.
        EXPECT_EQ(a.delay, int64_t(500 + c.loopback));
        EXPECT_TRUE(a.bitExact()) << a.mismatches << " frames differ, the first at " << a.firstMismatch;
        // At least half of the 88200 frames played must have been compared, or an exact result
        // would say little.
        EXPECT_GT(a.compared, 44100u);
        EXPECT_EQ(tone.recordGaps(), 0u);
        EXPECT_EQ(tone.playGaps(), 0u);
        EXPECT_FALSE(logged("UNDERRUN"));
        EXPECT_FALSE(logged("overload"));

        // The recording as the command keeps it.
        const std::string wav = (root / "recorded.wav").string();
        std::string error;
        ASSERT_TRUE(sim::writeWav(wav, tone.recorded(), tone.channels(), 44100, &error)) << error;
        SF_INFO info{};
        SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(info.samplerate, 44100);
        EXPECT_EQ(info.channels, 2);
        std::vector<int32_t> back(tone.recorded().size());
        // libsndfile counts frames here, not samples: back holds info.channels interleaved values
        // for each frame read.
        EXPECT_EQ(sf_readf_int(file, back.data(), info.frames), info.frames);
        sf_close(file);
        // Compared as full 32-bit integers, so the file must have kept every bit of the recording.
        EXPECT_EQ(back, tone.recorded());

        // Streaming ends before the server, and the server before the device is unplugged. With
        // server reset to null, the activate() of the next pass has to provide a new one.
        fake::stopStreaming();
        server->end();
        server.reset();
        fake::unplug();
        plugged = false;
    }
}

}  // namespace
