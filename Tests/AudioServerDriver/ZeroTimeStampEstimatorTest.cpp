// The software zero-time-stamp estimator: the running windows, the
// regression's judgement of a fit, and the clock thread's limits.
#include <gtest/gtest.h>

#include <QsASZeroTimeStamp.h>
#include <QsAverageEngine.h>
#include <QsLinearRegression.h>

#include <CoreAudio/HostTime.h>
#include <mach/mach_time.h>

#include <ProcessFixture.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// A nonzero start value fills every slot, so the average is valid at once; zero means an empty
// window, whose average and deviation read as 0 instead of dividing by a count of 0. A requested
// size above 1000 is cut to 1000.
TEST(QsAverageEngine, InitFillsOrEmptiesTheWindow) {
    QsAverageEngine w;
    w.init(5, 50);
    EXPECT_EQ(w.count(), 50);
    EXPECT_DOUBLE_EQ(w.getAverage(), 5);
    EXPECT_DOUBLE_EQ(w.getStdDeviation(), 0);

    w.init(0, 50);
    EXPECT_EQ(w.count(), 0);
    EXPECT_DOUBLE_EQ(w.getAverage(), 0);
    EXPECT_DOUBLE_EQ(w.getStdDeviation(), 0);

    w.init(7, 2000);
    EXPECT_EQ(w.capacity(), 1000);
    EXPECT_EQ(w.count(), 1000);
}

TEST(QsAverageEngine, AddsOverwriteTheOldestOnceFull) {
    QsAverageEngine w;
    w.init(0, 50);
    for (int i = 0; i < 60; ++i) w.add(i);
    EXPECT_EQ(w.count(), 50);
    // 10..59 are left: the first ten were overwritten.
    EXPECT_DOUBLE_EQ(w.getAverage(), (10 + 59) / 2.0);
    // The deviation divides by n, not n - 1. For n consecutive integers that gives sqrt((n * n -
    // 1) / 12), here sqrt(2499 / 12), about 14.43.
    EXPECT_NEAR(w.getStdDeviation(), std::sqrt((50.0 * 50.0 - 1) / 12.0), 1e-9);
}

// Points on y = slope x + 1e9 (host ticks against frames), or with one
// point off the line.
struct Line {
    uint32_t n;
    double slope;
    double offPoint = 0;  // added to the y of point n / 2
};

// Serves as the data callback of the regression: the context is the Line, and the count goes out
// through n. The caller's arrays must have room for that many points, up to 1000 in these tests.
void fetchLine(void* context, uint32_t& n, double* x, double* y) {
    const Line& line = *static_cast<const Line*>(context);
    n = line.n;
    for (uint32_t i = 0; i < n; ++i) {
        x[i] = 512.0 * i;
        y[i] = 1e9 + line.slope * x[i] + (i == n / 2 ? line.offPoint : 0);
    }
}

class RegressionTest : public ProcessFixture {};

// Two conditions decide stability: more than 50 points, and a slope close to the nominal one. The
// cases put the limit between 0.09 and 0.11 percent, on both sides of nominal.
TEST_F(RegressionTest, AnExactLineIsStableOnlyWithMoreThanFiftyPoints) {
    const double nominal = 1e9 / 44100;
    struct Case {
        uint32_t n;
        double slope;
        bool stable;
    };
    const Case cases[] = {
        {51, nominal, true},           {50, nominal, false},          {51, nominal * 1.0009, true},
        {51, nominal * 1.0011, false}, {51, nominal * 0.9989, false}, {1000, nominal, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " slope " << c.slope);
        QsLinearRegression lr;
        Line line{c.n, c.slope};
        lr.setDataFetcher(&line, fetchLine);
        lr.init(nominal, 0);
        // One direct call makes one pass, so the result does not depend on the timing of the
        // regression's thread.
        lr.update();
        EXPECT_EQ(lr.isStable(), c.stable);
        double slope, intercept, r;
        lr.getLRParameters(slope, intercept, r);
        // The correlation is that of the fit itself, so it is 1 even for the cases judged
        // unstable; the slope falls back to nominal for those.
        EXPECT_NEAR(r, 1.0, 1e-12);
        // The first stable pass publishes the window's average of one fit.
        EXPECT_NEAR(slope, c.stable ? c.slope : nominal, 1e-6);
        if (c.stable) {
            EXPECT_NEAR(intercept, 1e9, 1e-3);
        }
    }
}

TEST_F(RegressionTest, AnOutlierOnEitherSideIsPulledOntoTheLine) {
    const double nominal = 1e9 / 44100;
    // The shifted point is number 100 of 200. At the nominal slope of about 22675.7 ticks per
    // frame, 2e6 ticks is roughly 88 frames.
    for (double off : {+2e6, -2e6}) {
        SCOPED_TRACE(off);
        QsLinearRegression lr;
        Line line{200, nominal, off};
        lr.setDataFetcher(&line, fetchLine);
        lr.init(nominal, 0);
        lr.update();
        double slope, intercept, r;
        lr.getLRParameters(slope, intercept, r);
        // After the outlier went, the refit is nearly exact again.
        EXPECT_GT(r, 0.999999);
    }
}

// No data fetcher is set, so update() has to cope without one and leave the slope given to init()
// in place.
TEST_F(RegressionTest, WithoutDataTheNominalSlopeIsPublished) {
    QsLinearRegression lr;
    lr.init(22675.7, 0);
    lr.update();
    double slope, intercept, r;
    lr.getLRParameters(slope, intercept, r);
    EXPECT_DOUBLE_EQ(slope, 22675.7);
    EXPECT_FALSE(lr.isStable());
}

TEST_F(RegressionTest, TheThreadStartsOnceAndStops) {
    QsLinearRegression lr;
    lr.init(22675.7, 0);
    EXPECT_TRUE(lr.startLRThread());
    // A second start while the thread runs is refused.
    EXPECT_FALSE(lr.startLRThread());
    usleep(120000);
    lr.stopLRthread();
    EXPECT_FALSE(lr.isRunning());
    bool exited = false;
    // The log is read straight after stopLRthread(), so the thread must have written its exit line
    // by the time that call returns.
    for (const std::string& l : lines())
        exited = exited || l.find("QsLR::threadRun exit at slice") != std::string::npos;
    EXPECT_TRUE(exited);
}

class ZeroTimeStampTest : public ProcessFixture {
  protected:
    bool logged(const std::string& text) const {
        for (const std::string& l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ZeroTimeStampTest, ATargetTooFarAheadEndsTheClockThread) {
    QsASZeroTimeStamp clock;
    CAMutex outside("outside");
    ASSERT_TRUE(clock.Init(44100, nullptr, &outside));
    // The first slice would end 200 s from now.
    const uint64_t far = mach_absolute_time() + AudioConvertNanosToHostTime(200'000'000'000ull);
    ASSERT_TRUE(clock.Start(0, far));
    // Real time passes here so that the thread can give up by itself; threadEnded() is checked
    // before Stop(), which could also end it.
    usleep(2'000'000);
    EXPECT_TRUE(clock.threadEnded());
    EXPECT_TRUE(logged("exit num slices too high, PANIC!!!"));
    EXPECT_TRUE(logged("EXIT QsASZeroTimeStamp::threadRun"));
    clock.Stop();
}

TEST_F(ZeroTimeStampTest, TheClockAdvancesOneSliceAtATime) {
    QsASZeroTimeStamp clock;
    CAMutex outside("outside");
    // The rate of 0 is replaced by 44100, and the slice times below rest on that value.
    ASSERT_TRUE(clock.Init(0, nullptr, &outside));
    EXPECT_TRUE(logged("QsASZeroTimeStamp::Init: Samplerate null, forcing to 44100"));
    const uint64_t start = mach_absolute_time();
    ASSERT_TRUE(clock.Start(0, start));
    // Three slices of 16384 frames at 44100 Hz and a little.
    usleep(3 * 371'520 + 200'000);
    double sampleTime;
    uint64_t hostTime, seed;
    clock.GetZeroTimeStamp(sampleTime, hostTime, seed);
    clock.Stop();
    // After Stop() an ended thread is normal, so it counts against the clock only together with
    // the panic line.
    EXPECT_FALSE(clock.threadEnded() && logged("PANIC"));
    EXPECT_GE(sampleTime, 2.0 * 16384);
    EXPECT_EQ(std::fmod(sampleTime, 16384.0), 0.0);
    EXPECT_EQ(seed, 0u);
    const double slices = sampleTime / 16384;
    // Host ticks are taken as nanoseconds. For a sample time of 49152, which is three slices, the
    // host time should lie about 1.1146e9 after the start. The tolerance is one percent of a slice
    // plus 2 ms, about 5.7 ms in all, and does not grow with the number of slices.
    EXPECT_NEAR(double(hostTime - start), slices * 16384 * (1e9 / 44100), 16384 * (1e9 / 44100) * 0.01 + 2e6);
}

TEST_F(ZeroTimeStampTest, TheKernelReadWithoutARingAnswersNow) {
    QsASZeroTimeStamp clock;
    // The start values differ from the expected answers, so the checks show that both outputs are
    // written even when the call returns false.
    double sampleTime = 1;
    uint64_t hostTime = 0;
    EXPECT_FALSE(clock.GetFromKernel(sampleTime, hostTime));
    EXPECT_EQ(sampleTime, 0);
    EXPECT_NE(hostTime, 0u);
    EXPECT_TRUE(logged("QsASZeroTimeStamp: No shared memory"));

    AudioSM* ring = static_cast<AudioSM*>(calloc(1, sizeof(AudioSM)));
    const uint64_t h = 123456789, s = 4096;
    // The two fields are set as raw eight-byte values at their offsets. The sample time is stored
    // as an integer and comes back as the double 4096.
    std::memcpy(reinterpret_cast<uint8_t*>(ring) + offsetof(AudioSM, mZeroHostTime), &h, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(ring) + offsetof(AudioSM, mZeroSampleTime), &s, 8);
    CAMutex outside("outside");
    clock.Init(44100, ring, &outside);
    EXPECT_TRUE(clock.GetFromKernel(sampleTime, hostTime));
    EXPECT_EQ(hostTime, h);
    EXPECT_EQ(sampleTime, 4096);
    clock.Stop();
    // The ring belongs to the test and is freed after the last read through the clock.
    free(ring);
}

}  // namespace
