// The IO cycle through the plug-in's table against rings the test fills:
// start and stop with the reference count, the attach wait, where output
// lands in the connection's ring, input reads with their attempts, the
// overload and underrun counts, the zero time stamps and the host sample
// times the ring positions are made from.
#include <gmock/gmock.h>

#include <sim/Clock.h>

#include <cmath>
#include <limits>

#include "FakeOrvexFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

// Acts as the kernel by writing the rings' fields directly, calls the plug-in as the audio server
// would, and then checks the rings, the method calls, the log and the simulated clock. A start
// takes the input ring's position as the anchor. An output frame at sample time t then lands in
// slot (t + anchor + write-ahead) modulo the ring's frames, with its samples divided by 256; an
// input frame is read from t + anchor with its samples unchanged. IO needs a successful startIO()
// first, and a cycle is judged against the one before it, so the order of calls within a test
// matters.
constexpr UInt32 kRead = kAudioServerPlugInIOOperationReadInput;
constexpr UInt32 kWrite = kAudioServerPlugInIOOperationWriteMix;
// Not 0, so that a missing anchor shows in every expected slot: output for sample time 0 belongs
// in slot 1000 + 500 = 1500.
constexpr uint32_t kAnchor = 1000;
constexpr uint32_t kM = 500;  // the write-ahead frames after activation
constexpr uint32_t kRingFrames = 65536;
// The error is the four-character code 'stop', which the log prints as 73746F70.
constexpr OSStatus kStop = OSStatus(kAudioHardwareNotRunningError);

class IOCycle : public FakeOrvexFixture {
  protected:
    // A configured device whose input stands at the anchor with a history.
    void SetUp() override {
        FakeOrvexFixture::SetUp();
        // Must be set before activate(), which hands the device to the fake service.
        device.configured = true;
        activate();
        AudioSM& in = *fake::inputRing();
        in.setFramePos(kAnchor);
        // The two entries fit 44100 Hz: 100 frames take 2,267,573 ns. The second lies exactly on
        // the anchor, so the anchor's host time is known to the nanosecond.
        fake::addTimeStamp(1'000'000'000, kAnchor - 100);
        fake::addTimeStamp(1'002'267'573, kAnchor);
        // Drops what activation logged and called, so the counts in the tests begin at zero.
        clearLines();
        fake::clearRecords();
    }

    int methodCount(const std::string& name) const {
        const std::vector<std::string> m = fake::methods();
        return int(std::count(m.begin(), m.end(), name));
    }
    // Frames of the ring at a slot.
    static const int32_t* slot(const AudioSM& ring, uint32_t s) {
        // Uses the ring's channel count at the time of the call, so a test that changes mChannels
        // also changes where a slot begins.
        return &ring.mSamples[size_t(s) * ring.mChannels];
    }
    // Interleaved stereo frames 0..n-1 with samples (frame, channel) = base + 2 frame + channel.
    static std::vector<int32_t> ramp(uint32_t n, int32_t base = 1) {
        std::vector<int32_t> v(2 * size_t(n));
        for (size_t i = 0; i < v.size(); ++i) v[i] = base + int32_t(i);
        return v;
    }
    // The seed starts at 7 so that the expected 0 proves the call wrote it. The ASSERT leaves only
    // this helper; the calling test goes on.
    void zeroTimeStamp(Float64& sampleTime, UInt64& hostTime) {
        UInt64 seed = 7;
        ASSERT_EQ(server->run([&] {
            return driver().GetZeroTimeStamp(ref(), kDevice, 0, &sampleTime, &hostTime, &seed);
        }),
                  0);
        EXPECT_EQ(seed, 0u);
    }
};

TEST_F(IOCycle, OutputLandsTheWriteAheadBeyondTheAnchorIn24Bits) {
    ASSERT_EQ(startIO(), 0);
    EXPECT_EQ(methodCount("start 256"), 1);
    // The three frames straddle the ring's end.
    const double S = kRingFrames - kAnchor - kM - 1;
    // S is 64035, and 64035 + 1000 + 500 = 65535, so the frames fall into slots 65535, 0 and 1.
    // The samples show that the division by 256 rounds toward zero: -255 becomes 0, where an
    // arithmetic shift would give -1.
    int32_t frames[6] = {0x7FFFFF00, 0x100, -256, -512, -255, 255};
    ASSERT_EQ(io(kWrite, 3, 0, S, frames), 0);
    const AudioSM& out = *fake::outputRing();
    EXPECT_THAT(std::vector<int32_t>(slot(out, 65535), slot(out, 65535) + 2), ElementsAre(0x7FFFFF, 1));
    EXPECT_THAT(std::vector<int32_t>(slot(out, 0), slot(out, 0) + 2), ElementsAre(-1, -2));
    EXPECT_THAT(std::vector<int32_t>(slot(out, 1), slot(out, 1) + 2), ElementsAre(0, 0));
    // The write position leaves out the write-ahead, which the ring holds separately in
    // mWriteOffset: 64035 + 1000 + 3 = 65038.
    EXPECT_EQ(out.mWritePos, uint32_t(S) + kAnchor + 3);
    EXPECT_EQ(out.mWriteOffset, kM);
    EXPECT_EQ(out.mClientFramePos, kAnchor);
}

TEST_F(IOCycle, ASecondStartOnlyCountsAndKeepsTheAnchor) {
    ASSERT_EQ(startIO(), 0);
    const std::vector<int32_t> in = ramp(100);
    // Moves the input position from 1000 to 1100. Had the second start anchored again, the frame
    // would land in slot 1600 instead of 1500.
    fake::writeInput(in.data(), 100, 1'004'535'147);
    ASSERT_EQ(startIO(), 0);
    EXPECT_EQ(methodCount("start 256"), 1) << "no second attach";
    int32_t frame[2] = {0x1200, 0x3400};
    ASSERT_EQ(io(kWrite, 1, 0, 0, frame), 0);
    EXPECT_EQ(slot(*fake::outputRing(), kAnchor + kM)[0], 0x12) << "the first start's anchor";

    ASSERT_EQ(stopIO(), 0);
    EXPECT_EQ(methodCount("stop"), 0) << "one start is left";
    // With one start still counted, IO must go on working after the first stop.
    ASSERT_EQ(io(kWrite, 1, 0, 1, frame), 0);
    ASSERT_EQ(stopIO(), 0);
    EXPECT_EQ(methodCount("stop"), 1);
    ASSERT_EQ(stopIO(), 0);
    EXPECT_EQ(methodCount("stop"), 1) << "at 0 nothing happens";
    EXPECT_EQ(io(kWrite, 1, 0, 2, frame), kStop) << "the device is not running";
    EXPECT_TRUE(logged("QsASPlugInDoIOOperation returns 73746F70"));
}

TEST_F(IOCycle, AStopAndAStartMapTheRingsAgainAndAnchorAnew) {
    ASSERT_EQ(startIO(), 0);
    ASSERT_EQ(stopIO(), 0);
    // The kernel's position moves while the device is stopped, so the new start must anchor at
    // 1300 and sample time 0 goes to slot 1800.
    fake::inputRing()->setFramePos(kAnchor + 300);
    fake::addTimeStamp(1'009'070'294, kAnchor + 300);
    ASSERT_EQ(startIO(), 0);
    EXPECT_EQ(methodCount("start 256"), 2);
    int32_t frame[2] = {0x5600, 0};
    ASSERT_EQ(io(kWrite, 1, 0, 0, frame), 0);
    EXPECT_EQ(slot(*fake::outputRing(), kAnchor + 300 + kM)[0], 0x56);
}

TEST_F(IOCycle, AClientTheKernelNeverStartsFailsTheStartAfterElevenWaits) {
    fake::script().attach = fake::Attach::Never;
    const uint64_t before = sim::Clock::now();
    EXPECT_EQ(startIO(), -1);
    // Eleven waits of 5 ms are 55 ms of simulated time; the equality also shows that nothing else
    // in the start sleeps.
    EXPECT_EQ(sim::Clock::now() - before, 11 * 5 * sim::kNsPerMs);
    EXPECT_EQ(count("Start: client not attached yet, waiting 5ms (state 1)"), 11u);
    EXPECT_TRUE(logged("Start: client not attached yet, PANIC"));
    // The start method itself succeeded, so giving up must also stop the client again.
    EXPECT_THAT(fake::methods(), ElementsAre("start 256", "stop"));
    int32_t frame[2] = {};
    EXPECT_EQ(io(kWrite, 1, 0, 0, frame), kStop);
}

TEST_F(IOCycle, AClientTheKernelStartsAtItsNextRoundStartsWithoutPanic) {
    fake::script().attach = fake::Attach::Streaming;
    // The streaming thread has to run before the start, since it is what moves the pending client
    // to running while the start waits.
    fake::startStreaming(fake::Stream{44100});
    EXPECT_EQ(startIO(), 0);
    EXPECT_GE(count("Start: client not attached yet, waiting 5ms"), 1u);
    EXPECT_FALSE(logged("PANIC"));
}

TEST_F(IOCycle, AFailedAttachOrAnUnusableSlotFailsTheStart) {
    struct Case {
        uint32_t status;
        uint64_t slot;
        OSStatus expected;
        std::vector<std::string> methods;
    };
    // A refused start method leaves nothing to undo, and its status is returned as it is. With
    // slot 8 the method succeeded, so the plug-in has to call stop before it fails with its own
    // error.
    const Case cases[] = {
        {0xE00002D9, 0, OSStatus(0xE00002D9), {"start 256"}},
        {0, 8, OSStatus(0xE00002BC), {"start 256", "stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        fake::clearRecords();
        fake::script().startStatus = c.status;
        fake::script().startSlot = c.slot;
        EXPECT_EQ(startIO(), c.expected);
        EXPECT_EQ(fake::methods(), c.methods);
        EXPECT_TRUE(logged("...attach failed"));
    }
    // Nothing was counted: a good start afterwards is the first.
    fake::script() = fake::Script{};
    fake::clearRecords();
    EXPECT_EQ(startIO(), 0);
    EXPECT_EQ(methodCount("start 256"), 1);
}

TEST_F(IOCycle, AStartWhoseRingsCannotBeMappedFailsBeforeTheOutputRingIsTouched) {
    // The ring is already mapped from activation, so a pattern can be put there; it survives only
    // if the failing start gives up before it clears the ring.
    std::fill(std::begin(fake::outputRing()->mSamples), std::end(fake::outputRing()->mSamples), 0x1234);
    fake::script().refuseOutputMap = true;
    EXPECT_EQ(startIO(), kStop);
    EXPECT_EQ(fake::outputRing()->mSamples[0], 0x1234);
    EXPECT_EQ(methodCount("start 256"), 0);
    // Once the ring can be mapped the start goes through and clears it.
    fake::script().refuseOutputMap = false;
    EXPECT_EQ(startIO(), 0);
    EXPECT_EQ(fake::outputRing()->mSamples[0], 0);
}

TEST_F(IOCycle, InputThatIsThereIsReadInOneGo) {
    ASSERT_EQ(startIO(), 0);
    const std::vector<int32_t> in = ramp(64);
    fake::writeInput(in.data(), 64, 1'003'718'820);
    // Filled with -1, a value the ramp (1 to 128) does not hold, so a sample left unread would
    // show.
    std::vector<int32_t> buffer(128, -1);
    const uint64_t before = sim::Clock::now();
    ASSERT_EQ(io(kRead, 64, 0.0, 0, buffer.data()), 0);
    EXPECT_EQ(buffer, in);
    EXPECT_EQ(sim::Clock::now(), before) << "no sleep";
    EXPECT_EQ(count("DoIO in: attempt"), 0u);
    EXPECT_TRUE(logged("DoIO in: Time")) << "the first read cycle is logged";
}

TEST_F(IOCycle, StarvedInputTriesFiveTimesSleepsFourAndPlaysZeros) {
    ASSERT_EQ(startIO(), 0);
    std::vector<int32_t> buffer(128, -1);
    const uint64_t before = sim::Clock::now();
    ASSERT_EQ(io(kRead, 64, 0.0, 0, buffer.data()), 0);
    // There is no sleep after the last attempt: five attempts have four pauses of 500 us, 2 ms in
    // all.
    EXPECT_EQ(sim::Clock::now() - before, 4 * 500 * sim::kNsPerUs);
    EXPECT_EQ(count("DoIO in: attempt"), 5u);
    EXPECT_TRUE(logged("DoIO in: attempt 5 to read 64 initial 64 read 0 avail 0"));
    EXPECT_EQ(buffer, std::vector<int32_t>(128, 0));
    EXPECT_TRUE(logged("UNDERRUN Attempt to read 64 frames at 1000 missed 64 (1)"));
}

TEST_F(IOCycle, InputArrivingWithinTheAttemptsIsReadInPieces) {
    ASSERT_EQ(startIO(), 0);
    const std::vector<int32_t> in = ramp(64);
    // The halves arrive about 600 and 1100 us into the read. With attempts every 500 us, the one
    // near 1000 us finds the first 32 frames and the one near 1500 us the rest, before the fifth
    // and last attempt.
    sim::startThread([&in] {
        sim::sleepFor(600 * sim::kNsPerUs);
        fake::writeInput(in.data(), 32, 1'003'000'000);
        sim::sleepFor(500 * sim::kNsPerUs);
        // 32 stereo frames are 64 samples, so the second half begins at sample 64.
        fake::writeInput(in.data() + 64, 32, 1'003'500'000);
    });
    std::vector<int32_t> buffer(128, -1);
    ASSERT_EQ(io(kRead, 64, 0.0, 0, buffer.data()), 0);
    EXPECT_EQ(buffer, in);
    EXPECT_GE(count("DoIO in: attempt"), 2u);
    EXPECT_FALSE(logged("UNDERRUN"));
}

TEST_F(IOCycle, TheFirstCycleCountsNothingAndAJumpLaterIsAnOverload) {
    ASSERT_EQ(startIO(), 0);
    // The kernel is far past what was written: every write is short.
    fake::outputRing()->mOutputPosition = kAnchor + 10'000;
    std::vector<int32_t> frames(128, 0);
    ASSERT_EQ(io(kWrite, 64, 0, 0, frames.data()), 0);
    EXPECT_FALSE(logged("UNDERRUN"));
    EXPECT_FALSE(logged("overload"));
    // The first cycle covered 0 to 63, so 64 continues it: the write is late, but no cycle was
    // skipped.
    ASSERT_EQ(io(kWrite, 64, 0, 64, frames.data()), 0);
    EXPECT_TRUE(logged("UNDERRUN serving 64 frames"));
    EXPECT_FALSE(logged("overload")) << "the cycle continued the last";
    ASSERT_EQ(io(kWrite, 64, 0, 200, frames.data()), 0);
    // Cycles are numbered from 0, so this third one is cycle 2. The 8 is the distance from the
    // last cycle's start less two requests: 200 - 64 - 2 x 64. The input's 108 below fits the same
    // sum: 300 - 64 - 2 x 64.
    EXPECT_EQ(count("IO Operation Output overload: 64 at 200 cycle 2, drop 8 frames"), 1u);

    // Input: the same rule with its own count.
    const std::vector<int32_t> in = ramp(400);
    fake::writeInput(in.data(), 400, 1'012'000'000);
    ASSERT_EQ(io(kRead, 64, 0, 0, frames.data()), 0);
    ASSERT_EQ(io(kRead, 64, 64, 0, frames.data()), 0);
    EXPECT_FALSE(logged("Input overload"));
    ASSERT_EQ(io(kRead, 64, 300, 0, frames.data()), 0);
    EXPECT_EQ(count("IO Operation Input overload: request 64 at 300 cycle 2,drop 108 frames"), 1u);
}

TEST_F(IOCycle, HostSampleTimesBecomeRingPositionsTowardZeroAndWithinBounds) {
    ASSERT_EQ(startIO(), 0);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double time;
        uint32_t position;  // the frame's position relative to the anchor
    };
    // Finite times are cut toward zero, held within 64 signed bits and then reduced to their low
    // 32 bits: -1.9 becomes -1, 1e300 the largest value with all low bits set, and -1e300 the
    // smallest with none. NaN and both infinities count as 0.
    const Case cases[] = {
        {std::nan(""), 0},  {inf, 0},
        {-inf, 0},          {2.9, 2},
        {-1.9, 0xFFFFFFFF}, {1e300, 0xFFFFFFFF},
        {-1e300, 0},        {1e12, uint32_t(uint64_t(1e12))},
    };
    int32_t value = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        AudioSM& out = *fake::outputRing();
        std::fill(std::begin(out.mSamples), std::end(out.mSamples), 0);
        int32_t frame[2] = {value, value};
        ASSERT_EQ(io(kWrite, 1, 0, c.time, frame), 0);
        // The sum may wrap at 32 bits without harm because 65536 divides 2^32: 0xFFFFFFFF + 1500
        // gives slot 1499. The cleared ring and a new value per case keep an earlier frame from
        // passing for this one.
        EXPECT_EQ(slot(out, (c.position + kAnchor + kM) % kRingFrames)[0], value / 256);
        value += 0x100;
    }
}

TEST_F(IOCycle, ARingNoOneCouldHaveMadeCountsAsAnUnderrun) {
    ASSERT_EQ(startIO(), 0);
    struct Case {
        const char* what;
        uint32_t channels, frames;
    };
    // The last case asks for 4 x 65536 = 262144 samples, twice the 131072 of the normal stereo
    // ring.
    const Case cases[] = {
        {"no channels", 0, 65536},
        {"frames not a power of two", 2, 3},
        {"more samples than the ring holds", 4, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearLines();
        AudioSM& in = *fake::inputRing();
        AudioSM& out = *fake::outputRing();
        const uint32_t inChannels = in.mChannels, inFrames = in.mFrames;
        in.mChannels = out.mChannels = c.channels;
        in.mFrames = out.mFrames = c.frames;
        std::vector<int32_t> buffer(128, -1);
        ASSERT_EQ(io(kRead, 64, 0, 0, buffer.data()), 0);
        EXPECT_EQ(buffer, std::vector<int32_t>(128, 0));
        EXPECT_TRUE(logged("DoIO In")) << "an input underrun";
        const uint32_t written = out.mWritePos;
        std::vector<int32_t> frames(128, 0x100);
        ASSERT_EQ(io(kWrite, 64, 0, 0, frames.data()), 0);
        EXPECT_EQ(out.mWritePos, written) << "nothing written";
        EXPECT_TRUE(logged("DoIO Out")) << "an output underrun";
        // The proper shape is put back so that each case breaks the rings from a sound state.
        in.mChannels = out.mChannels = inChannels;
        in.mFrames = out.mFrames = inFrames;
    }
}

TEST_F(IOCycle, ARingOfAnotherChannelCountGivesEachFrameItsCommonChannels) {
    ASSERT_EQ(startIO(), 0);
    AudioSM& in = *fake::inputRing();
    in.mChannels = 4;
    // Half the frames at twice the channels keep the sample total at 131072, so the shape stays
    // valid; the mono ring below does the same with 131072 frames.
    in.mFrames = 32768;
    const int32_t four[8] = {10, 11, 12, 13, 20, 21, 22, 23};
    fake::writeInput(four, 2, 1'003'000'000);
    int32_t stereo[4] = {-1, -1, -1, -1};
    ASSERT_EQ(io(kRead, 2, 0, 0, stereo), 0);
    EXPECT_THAT(stereo, ElementsAre(10, 11, 20, 21));

    AudioSM& out = *fake::outputRing();
    out.mChannels = 1;
    out.mFrames = 131072;
    int32_t frames[4] = {0x100, 0x200, 0x300, 0x400};
    ASSERT_EQ(io(kWrite, 2, 0, 0, frames), 0);
    // With one channel a frame is one sample, so slot and sample index agree. Only the left
    // samples arrive: 0x100 / 256 = 1 and 0x300 / 256 = 3.
    EXPECT_EQ(out.mSamples[kAnchor + kM], 1);
    EXPECT_EQ(out.mSamples[kAnchor + kM + 1], 3);
    EXPECT_EQ(out.mWritePos, kAnchor + 2);
}

TEST_F(IOCycle, TheZeroTimeStampIsTheAnchorsPlaceInTheHistory) {
    ASSERT_EQ(startIO(), 0);
    Float64 sampleTime = -1;
    UInt64 hostTime = 0;
    zeroTimeStamp(sampleTime, hostTime);
    EXPECT_EQ(sampleTime, 0.0);
    EXPECT_EQ(hostTime, 1'002'267'573u);
    // One ring later the kernel moves it on: the sample time is one period.
    AudioSM& in = *fake::inputRing();
    // The ring holds the kernel's frame position while the plug-in reports it relative to the
    // anchor: 66536 - 1000 = 65536.
    in.mZeroSampleTime = kAnchor + kRingFrames;
    in.mZeroHostTime = 2'488'000'000;
    zeroTimeStamp(sampleTime, hostTime);
    EXPECT_EQ(sampleTime, 65536.0);
    EXPECT_EQ(hostTime, 2'488'000'000u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyZeroTimeStampPeriod)), 65536u);
}

TEST_F(IOCycle, AZeroTimeStampLeftUnsetIsSetOnceTheHistoryAllows) {
    struct Case {
        const char* what;
        uint32_t anchor;
        uint32_t zero;  // where it is set
    };
    // With an anchor at 0 the zero time stamp is placed one ring later, at 65536; with 700 it is
    // the anchor itself, so the reported sample time is 0.
    for (const Case c : {Case{"an anchor at 0", 0, kRingFrames}, Case{"too short a history", 700, 700}}) {
        SCOPED_TRACE(c.what);
        AudioSM& in = *fake::inputRing();
        // The history written in SetUp has to go, or the start would find a host time for the
        // anchor at once.
        std::memset(&in.mTimeStamps, 0, sizeof in.mTimeStamps);
        in.mZeroSampleTime = in.mZeroHostTime = 0;
        in.setFramePos(c.anchor);
        ASSERT_EQ(startIO(), 0);
        Float64 sampleTime = -1;
        UInt64 hostTime = 7;
        zeroTimeStamp(sampleTime, hostTime);
        EXPECT_EQ(sampleTime, 0.0);
        EXPECT_EQ(hostTime, 0u) << "unset";
        fake::addTimeStamp(3'000'000'000, c.anchor + 10);
        zeroTimeStamp(sampleTime, hostTime);
        EXPECT_EQ(hostTime, 0u) << "one entry gives no host time";
        // A second entry gives a rate, 10 frames in 226,757 ns, from which a host time outside the
        // two entries can be worked out.
        fake::addTimeStamp(3'000'226'757, c.anchor + 20);
        zeroTimeStamp(sampleTime, hostTime);
        EXPECT_EQ(sampleTime, double(c.zero - c.anchor));
        EXPECT_EQ(hostTime, in.mTimeStamps.GetTimeStamp(c.zero));
        EXPECT_NE(hostTime, 0u);
        const uint64_t zero = in.mZeroSampleTime;  // a packed field: copied before it is compared
        EXPECT_EQ(zero, c.zero);
        ASSERT_EQ(stopIO(), 0);
    }
    // Without the ring (stopped) the zero time stamp is all zero.
    Float64 sampleTime = -1;
    UInt64 hostTime = 7;
    zeroTimeStamp(sampleTime, hostTime);
    EXPECT_EQ(hostTime, 0u);
    EXPECT_TRUE(logged("GetZeroTimeStamp No shared memory, returning"));
}

TEST_F(IOCycle, OnlyReadingAndWritingAreDone) {
    for (UInt32 operation : {kRead, kWrite, UInt32(kAudioServerPlugInIOOperationCycle),
                             UInt32(kAudioServerPlugInIOOperationThread)}) {
        // Both start at 7, which reads as true, so a call that left willDo unwritten would fail
        // for the two operations that are not done.
        Boolean willDo = 7, inPlace = 7;
        ASSERT_EQ(server->run([&] {
            return driver().WillDoIOOperation(ref(), kDevice, 0, operation, &willDo, &inPlace);
        }),
                  0);
        EXPECT_EQ(bool(willDo), operation == kRead || operation == kWrite);
        EXPECT_TRUE(inPlace);
    }
}

}  // namespace
