// The HAL device's clock: the buffer timing for a rate and size, the loop
// filter, the time stamps of the first and later buffers, and the sleeps
// between passes. Arithmetic on the stepped clock, at one tick per
// nanosecond and at 125/3 nanoseconds per tick.
#include <gtest/gtest.h>

#include <TimestampFilter.h>
#include <sim/Clock.h>

namespace {

class Timing : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {
  protected:
    void SetUp() override {
        sim::Clock::timebase(m_numer, m_denom);
        sim::Clock::setTimebase(GetParam().first, GetParam().second);
    }
    void TearDown() override { sim::Clock::setTimebase(m_numer, m_denom); }
    bool oneToOne() const { return GetParam().first == 1; }

  private:
    uint32_t m_numer = 1, m_denom = 1;
};

}  // namespace

TEST_P(Timing, TheBufferTimingOfARateAndSize) {
    TimestampFilter t{};
    t.init(48000, 256, 256, 512);
    if (oneToOne()) {
        EXPECT_EQ(t.mTicksPerFrame, 20833u);
        EXPECT_EQ(t.mTicksPerBuffer, 5333333u);
        EXPECT_EQ(t.mEarlyWake, 4266666u);
    } else {
        // 24,000,000 ticks a second.
        EXPECT_EQ(t.mTicksPerFrame, 500u);
        EXPECT_EQ(t.mTicksPerBuffer, 128000u);
        EXPECT_EQ(t.mEarlyWake, 102400u);
    }
    EXPECT_EQ(t.mNanosPerBuffer, 5333333u);
    EXPECT_EQ(t.mInputTotal, 512u);
    EXPECT_EQ(t.mOutputTotal, 768u);
    EXPECT_EQ(t.mDeadline, 0u);

    t.initTiming(0, 256);  // no rate: 44100
    EXPECT_EQ(t.mSampleRate, 44100u);
    EXPECT_EQ(t.mTicksPerFrame, oneToOne() ? 22675u : 544u);
    EXPECT_EQ(t.mNanosPerBuffer, oneToOne() ? 5804988u : 5804958u);
}

TEST_P(Timing, TheFilterKeepsAnExactPeriod) {
    Filter f{};
    f.init(5333333, 1000);
    int64_t sum = 0;
    for (int64_t tap : f.mTaps) sum += tap;
    EXPECT_EQ(sum, 5333325);  // the shifts' rounding
    EXPECT_EQ(f.mPeriod, 5333333);

    // A multiple of 32 fed exactly one period apart stays that period.
    const int64_t T = 32 * 100000;
    f.init(T, 50);
    uint64_t last = 50;
    for (int i = 1; i <= 40; ++i) {
        const uint64_t predicted = f.get(50 + uint64_t(i) * T);
        EXPECT_EQ(predicted, last + uint64_t(T)) << i;
        EXPECT_EQ(f.mPeriod, T) << i;
        last = predicted;
    }
    // A longer buffer period enters with a quarter at once; fifteen of
    // them make the whole of it (the weights add up to one).
    f.init(T, 0);
    const int64_t longer = T + 3200;
    f.get(f.mPredicted + uint64_t(longer));
    EXPECT_EQ(f.mPeriod, T + 800);
    for (int i = 1; i < 15; ++i) f.get(f.mPredicted + uint64_t(longer));
    EXPECT_EQ(f.mPeriod, longer);
    // A period never goes negative.
    f.init(64, 1u << 30);
    f.get(0);
    EXPECT_EQ(f.mPeriod, 0);
}

TEST_P(Timing, TheFirstBufferAndLaterOnes) {
    // The device's construction: 44100 Hz, 256 frames, latencies of one and
    // two buffers.
    TimestampFilter t{};
    t.init(44100, 256, 256, 512);
    // The same rate and size: the constructor's totals stay.
    t.prepare(44100, 256, 68, 352);
    EXPECT_EQ(t.mInputTotal, 512u);
    EXPECT_EQ(t.mOutputTotal, 768u);

    const uint64_t h = 1000000;
    sim::Clock::advance(1000);
    const uint64_t now = t.updateTimestamps(h, 4096, 4096 + 256);
    EXPECT_EQ(now, AudioGetCurrentHostTime());
    EXPECT_EQ(t.mFirstHostTime, h);
    EXPECT_EQ(t.mNow.mSampleTime, 512.0);
    EXPECT_EQ(t.mNow.mHostTime, h + 512 * t.mTicksPerFrame);
    EXPECT_EQ(t.mInputTime.mSampleTime, 0.0);
    EXPECT_EQ(t.mInputTime.mHostTime, h);
    EXPECT_EQ(t.mOutputTime.mSampleTime, 1280.0);
    EXPECT_EQ(t.mOutputTime.mHostTime, t.mNow.mHostTime + 768 * t.mTicksPerFrame);
    EXPECT_EQ(t.mNow.mFlags, 7u);
    EXPECT_EQ(t.mOutputTime.mRateScalar, 1.0);
    EXPECT_EQ(t.mDeadline, now + t.mEarlyWake);

    // The next buffer, one period on, is predicted at exactly its time.
    const uint64_t h2 = h + t.mTicksPerBuffer;
    t.updateTimestamps(h2, 4096 + 256, 4096 + 600);
    EXPECT_EQ(t.mInputTime.mHostTime, h2);
    EXPECT_EQ(t.mInputTime.mSampleTime, 256.0);
    EXPECT_EQ(t.mOutputTime.mSampleTime, 1280.0 + 256);
    EXPECT_EQ(t.mNow.mSampleTime, 600.0);  // the ring's position since the first buffer
    EXPECT_EQ(t.mNow.mHostTime, h2 + 344 * t.mTicksPerFrame);

    // A new rate moves the totals and the sample times with them.
    t.prepare(48000, 512, 68, 960);
    EXPECT_EQ(t.mInputTotal, 580u);
    EXPECT_EQ(t.mOutputTotal, 1472u);
    EXPECT_EQ(t.mInputTime.mSampleTime, 256.0 - 68);
    EXPECT_EQ(t.mOutputTime.mSampleTime, 1536.0 + 704 + 68);

    // A restart (the stream attached again) takes the first branch again.
    t.restart();
    EXPECT_EQ(t.mDeadline, 0u);
    t.updateTimestamps(h2 + 5000, 9000, 9100);
    EXPECT_EQ(t.mInputTime.mSampleTime, 0.0);
    EXPECT_EQ(t.mNow.mSampleTime, 580.0);
}

TEST_P(Timing, TheSleepsBetweenPasses) {
    TimestampFilter t{};
    t.init(44100, 256, 256, 512);
    EXPECT_EQ(t.calcSleepNanos(0, false), 500000);  // no deadline yet

    sim::Clock::advance(1000000);
    const uint64_t updated = t.updateTimestamps(123456, 0, 256);
    // Short of a buffer: until the missing frames are in, not before the deadline.
    const uint64_t missing = 216 * t.mTicksPerFrame;
    ASSERT_GT(missing, t.mEarlyWake);
    EXPECT_EQ(t.calcSleepNanos(40, false), int32_t(AudioConvertHostTimeToNanos(missing)));
    EXPECT_EQ(t.calcSleepNanos(255, true), int32_t(AudioConvertHostTimeToNanos(t.mEarlyWake)));
    // A whole buffer left after a pass: until the deadline.
    EXPECT_EQ(t.calcSleepNanos(300, true), int32_t(AudioConvertHostTimeToNanos(t.mEarlyWake)));
    // Past the deadline: the application overloads the thread.
    sim::Clock::advance(AudioConvertHostTimeToNanos(t.mEarlyWake) + 1000);
    EXPECT_GT(AudioGetCurrentHostTime(), updated + t.mEarlyWake);
    EXPECT_EQ(t.calcSleepNanos(300, true), 100000);
    EXPECT_EQ(t.calcSleepNanos(300, false), 0);
}

INSTANTIATE_TEST_SUITE_P(Timebases, Timing,
                         ::testing::Values(std::make_pair(1u, 1u), std::make_pair(125u, 3u)),
                         [](const auto& info) {
                             return info.param.first == 1 ? "OneToOne" : "Ticks125Per3";
                         });
