/*
 * Paces a stream in slices of kFramesPerSlice frames and publishes a matching pair of sample time
 * and host time for the latest slice boundary. A linear regression with its own thread estimates
 * host ticks per frame. The pacing thread turns that slope into the next boundary, waits for it
 * and stores the pair under mMutex, where GetZeroTimeStamp reads it. Calls go setDataFetcher,
 * Init, Start, Stop; Stop also ends the regression thread, which Init starts and Start does not.
 * GetFromKernel is a separate path that reads a pair straight from the shared ring.
 */
#include "QsASZeroTimeStamp.h"

#include "QsAudioServerDTrace.h"

#include <CoreAudio/HostTime.h>
#include <mach/mach_time.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace {

// Fractions of one slice: for a slice of 10,000,000 ticks the first moves a boundary about 2,000
// ticks later, the second about 4,000 ticks earlier.
constexpr double kFasterCorrection = 2e-4;
constexpr double kSlowerCorrection = -4e-4;
constexpr uint64_t kFineWaitTicks = 1000000;

long long nowMs() {
    return static_cast<long long>(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000000);
}

// The ring's 64-bit words sit on 4-byte boundaries (the layout is packed).
uint64_t ringWord(const AudioSM& ring, size_t offset) {
    uint64_t value;
    // Copying bytes avoids dereferencing a misaligned uint64_t pointer.
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&ring) + offset, sizeof value);
    return value;
}

// Ticks per second. The timebase turns ticks into nanoseconds as ticks * numer / denom, so the
// fraction is inverted here: 125/3 gives 24,000,000. A zero numerator falls back to one tick per
// nanosecond.
double clockFrequency() {
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    if (timebase.numer == 0) return 1e9;
    return 1e9 * double(timebase.denom) / double(timebase.numer);
}

}  // namespace

QsASZeroTimeStamp::QsASZeroTimeStamp()
    : OSXUserThread(63), mMutex("Device IO"), mHostClockFrequency(clockFrequency()) {}

QsASZeroTimeStamp::~QsASZeroTimeStamp() {
    Stop();
}

// Only stores the pair; Init hands it to the regression, so a later change has no effect until the
// next Init.
void QsASZeroTimeStamp::setDataFetcher(void* context, QsLinearRegression::DataFetcher fetcher) {
    mFetcherContext = context;
    mFetcher = fetcher;
}

bool QsASZeroTimeStamp::Init(double sampleRate, AudioSM* ring, CAMutex* mutex) {
    mOutsideMutex = mutex;
    mRing = ring;
    // Written as a negation so that NaN is replaced too, not just zero and negative rates.
    if (!(sampleRate > 0)) {
        syslog(LOG_ERR, "QsASZeroTimeStamp::Init: Samplerate null, forcing to 44100");
        sampleRate = 44100;
    }
    mSampleRate = sampleRate;
    mHostTicksPerFrame = mHostClockFrequency / sampleRate;
    const double ticksPerBuffer = kFramesPerSlice * mHostTicksPerFrame;
    const uint64_t hostTicksPerBuffer = uint64_t(ticksPerBuffer);
    // The regression thread is stopped before its fetcher and starting slope are replaced, and
    // started again only once both are in place.
    mRegression.stopLRthread();
    usleep(100000);
    mRegression.setDataFetcher(mFetcherContext, mFetcher);
    mRegression.init(mHostTicksPerFrame, 0);
    mRegression.startLRThread();
    // The nominal length stays fixed as the wait used while no slope is fitted; the other follows
    // the measured slope.
    mHostTicksPerSlice = mNominalTicksPerSlice = hostTicksPerBuffer;
    mSeed = 0;
    mAccumulatedDrift = 0;
    mCurZeroSampleTime = 0;
    syslog(LOG_WARNING,
           "QsASZeroTimeStamp::Init: mHostTicksPerFrame %.2f theHostClockFrequency %.0f mHostTicksPerBuffer "
           "%lld theTicksPerBuffer %.0llu \n",
           mHostTicksPerFrame, mHostClockFrequency, static_cast<long long>(hostTicksPerBuffer),
           static_cast<unsigned long long>(hostTicksPerBuffer));
    return true;
}

bool QsASZeroTimeStamp::Start(uint32_t initialFramePos, uint64_t initialHostTime) {
    {
        CAMutex::Locker lock(mMutex);
        // Readers get a usable anchor, frame 0 at the initial host time, before the first slice
        // has passed.
        mCurZeroSampleTime = 0;
        mCurZeroHostTime = initialHostTime;
        mSlices = 0;
    }
    mInitialFramePos = initialFramePos;
    mInitialHostTime = initialHostTime;
    mHostTimeSum = initialHostTime;
    mEnded = false;
    mRegression.dbgSetOrigin(double(initialFramePos));
    if (!mSemaphore.create()) {
        syslog(LOG_WARNING, "QsASZeroTimeStamp::Start: Could not create semaphore");
        return false;
    }
    if (!threadStart()) {
        syslog(LOG_WARNING, "QsASZeroTimeStamp::Start: Could not start thread");
        // With no thread there will be no exit signal, so the semaphore must not stay open for
        // Stop to wait on.
        mSemaphore.close();
        return false;
    }
    // The thread signals twice, on entry and on exit. This wait consumes the first signal, leaving
    // the second for Stop.
    mSemaphore.wait();
    return true;
}

void QsASZeroTimeStamp::Stop() {
    if (mSemaphore.isValid()) {
        threadStop();
        // Waits until the thread is done with the members. The exit signal is also sent when the
        // loop ended by itself, so this returns in that case too.
        mSemaphore.wait();
        mSemaphore.close();
    }
    mRegression.stopLRthread();
}

void QsASZeroTimeStamp::GetZeroTimeStamp(double& sampleTime, uint64_t& hostTime, uint64_t& seed) {
    CAMutex::Locker lock(mMutex);
    sampleTime = mCurZeroSampleTime;
    hostTime = mCurZeroHostTime;
    seed = mSeed;
}

bool QsASZeroTimeStamp::GetFromKernel(double& sampleTime, uint64_t& hostTime) {
    if (!mRing) {
        syslog(LOG_WARNING, "QsASZeroTimeStamp: No shared memory\n");
        sampleTime = 0;
        hostTime = AudioGetCurrentHostTime();
        return false;
    }
    // The kernel moves the pair on without a lock: two reads must agree.
    for (int round = 0; round < kKernelReadRounds; ++round) {
        const uint64_t h1 = ringWord(*mRing, offsetof(AudioSM, mZeroHostTime));
        const uint64_t s1 = ringWord(*mRing, offsetof(AudioSM, mZeroSampleTime));
        const uint64_t h2 = ringWord(*mRing, offsetof(AudioSM, mZeroHostTime));
        const uint64_t s2 = ringWord(*mRing, offsetof(AudioSM, mZeroSampleTime));
        hostTime = h2;
        sampleTime = double(s2);
        // A change between the reads shows as a mismatch: host times 100 then 200 force another
        // round. When no round agrees, the outputs hold the last values read and the result is
        // false.
        if (h1 == h2 && s1 == s2) return true;
    }
    return false;
}

// Sleeps in short steps so that a stop request is noticed, then waits precisely for the last
// stretch, which a stop does not interrupt. A target already past returns at once. False means
// that a stop was seen before the final wait.
bool QsASZeroTimeStamp::waitUntil(uint64_t target) {
    while (!m_bStop) {
        const uint64_t now = mach_absolute_time();
        if (now + kFineWaitTicks >= target) break;
        usleep(1000);
    }
    if (m_bStop) return false;
    mach_wait_until(target);
    return true;
}

void* QsASZeroTimeStamp::threadRun() {
    syslog(LOG_WARNING, "AudioServer: %s\n", "ENTER QsASZeroTimeStamp::threadRun");
    syslog(
        LOG_WARNING,
        "@%lld QsASZeroTimeStamp::threadRun Initial values mCurZeroSampleTime %.0f mWrapAroundCounter %llu "
        "mCurZeroHostTime %llu\n",
        nowMs(), mCurZeroSampleTime, static_cast<unsigned long long>(mSlices),
        static_cast<unsigned long long>(mCurZeroHostTime));
    mSemaphore.signal();
    mAccumulatedDrift = 0;
    bool firstDrift = true;
    while (!m_bStop) {
        double slope = 0, intercept = 0, r = 0;
        mRegression.getLRParameters(slope, intercept, r);
        if (!(slope > 0)) {
            // Nothing fitted yet: wait one nominal slice rather than spin.
            if (!waitUntil(mach_absolute_time() + mNominalTicksPerSlice)) break;
            continue;
        }
        mHostTicksPerFrame = slope;
        mHostTicksPerSlice = uint64_t(slope * kFramesPerSlice);
        // The fitted line's host time for the end of the coming slice. The line counts frames from
        // the stream's own origin, hence the initial position: with mSlices 0 and position 100 it
        // is evaluated at kFramesPerSlice + 100.
        mEvaluatedHostTime =
            int64_t(intercept + slope * (double(mSlices + 1) * kFramesPerSlice + double(mInitialFramePos)));
        mHostTimeSum += mHostTicksPerSlice;
        uint64_t next = mHostTimeSum;
        if (mRegression.isStable()) {
            mDrift = int64_t(mHostTimeSum) - mEvaluatedHostTime;
            // The first stable reading is the baseline, so a constant offset does not count as
            // drift: readings of 500, 520 and 510 accumulate to 0, 20 and 10.
            if (firstDrift) mPreviousDrift = mDrift;
            firstDrift = false;
            mAccumulatedDrift += mDrift - mPreviousDrift;
            mPreviousDrift = mDrift;
        } else {
            const double rest = 1.0 - r;
            syslog(LOG_WARNING,
                   "%lld QsASZeroTimeStamp::threadRun stabilizing (%.1f) Measured SR %.2f Hz Measured HTPF  "
                   "%.2f "
                   "Cycle %llu\n",
                   nowMs(), rest > 0 ? std::log10(rest) : -INFINITY, slope != 0 ? 1e9 / slope : 0.0, slope,
                   static_cast<unsigned long long>(mSlices));
        }
        // The exchange takes a request exactly once, even if another thread posts a new one
        // meanwhile. 1 selects the positive factor, any other non-zero value the negative one.
        if (const uint32_t request = mDriftCorrection.exchange(0)) {
            const double factor = request == 1 ? kFasterCorrection : kSlowerCorrection;
            const int64_t correction = int64_t(double(mHostTicksPerSlice) * factor);
            next = uint64_t(int64_t(next) + correction);
            if (QSAUDIOSERVER_DRIFTCORRECTIONMONITOR_ENABLED())
                QSAUDIOSERVER_DRIFTCORRECTIONMONITOR(
                    mSlices, mHostTicksPerSlice, next - mCurZeroHostTime, uint64_t(mEvaluatedHostTime),
                    uint64_t(mAccumulatedDrift), uint64_t(correction), uint64_t(1e13 / slope));
            mAccumulatedDrift -= correction;
        }
        const uint64_t now = mach_absolute_time();
        // Division truncates towards zero, so a boundary missed by less than 1,000,000 ticks gives
        // 0 and takes the normal path, where waitUntil returns at once. Later ones are logged and
        // published without waiting, which lets the loop catch up.
        const int64_t toGoMs = (int64_t(next) - int64_t(now)) / 1000000;
        if (toGoMs > kMaxWaitMs) {
            syslog(LOG_ERR, "@%lld QsASZeroTimeStamp::threadRun exit num slices too high, PANIC!!! (%lld) \n",
                   nowMs(), static_cast<long long>(toGoMs));
            break;
        }
        if (toGoMs < 0) {
            syslog(LOG_WARNING, "@%lld QsASZeroTimeStamp::threadRun num slices negative!!! (%lld)\n", nowMs(),
                   static_cast<long long>(toGoMs));
            syslog(LOG_WARNING,
                   "QsASZeroTimeStamp::threadRun nzhtCumul %llu nzhtEval %llu \xE2\x88\x86 %lld now %llu wac "
                   "%lld\n",
                   static_cast<unsigned long long>(mHostTimeSum),
                   static_cast<unsigned long long>(mEvaluatedHostTime),
                   static_cast<long long>(int64_t(mHostTimeSum) - mEvaluatedHostTime),
                   static_cast<unsigned long long>(now), static_cast<long long>(mAccumulatedDrift));
        } else if (!waitUntil(next)) {
            syslog(LOG_WARNING, "@%lld QsASZeroTimeStamp::threadRun exit at slice %lld\n", nowMs(),
                   static_cast<long long>(mSlices));
            break;
        }
        // Taken only after the wait, so readers are not blocked while the thread sleeps, and both
        // halves of the pair change together.
        CAMutex::Locker lock(mMutex);
        ++mSlices;
        // Multiplied from the slice count rather than summed, so no rounding error builds up.
        mCurZeroSampleTime = double(mSlices) * kFramesPerSlice;
        mCurZeroHostTime = next;
    }
    mEnded = true;
    syslog(LOG_WARNING, "AudioServer: %s\n", "EXIT QsASZeroTimeStamp::threadRun");
    // Must come last: Stop closes the semaphore after this, and the destructor may then go on.
    mSemaphore.signal();
    return nullptr;
}
