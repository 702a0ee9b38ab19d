/*
 * Turns the host times and ring positions of each buffer into three CoreAudio time stamps and
 * works out how long the IO thread sleeps before the next one. init comes first; each buffer then
 * goes through updateTimestamps, which passes the measured time through Filter and sets the
 * deadline that calcSleepNanos reads. prepare carries the running time line over to a new rate or
 * size, while restart makes the next buffer begin a new one.
 */
#include "TimestampFilter.h"

#include <mach/mach_time.h>

#include <cstdio>

namespace {

constexpr UInt32 kValid =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid | kAudioTimeStampRateScalarValid;

void stamp(AudioTimeStamp& t, Float64 sampleTime, UInt64 hostTime) {
    t.mSampleTime = sampleTime;
    t.mHostTime = hostTime;
    t.mRateScalar = 1.0;
    t.mFlags = kValid;
}

int32_t nanosUntil(uint64_t ticks) {
    const uint64_t ns = AudioConvertHostTimeToNanos(ticks);
    return ns > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(ns);
}

}  // namespace

// --- filter

void Filter::init(int64_t period, uint64_t start) {
    mPeriod = period;
    mPredicted = start;
    // The taps share the period as 1/4 + 2/8 + 4/16 + 8/32 = 1, so their sum starts at the period
    // less the bits the shifts drop: 1000 gives 250 + 250 + 248 + 248 = 996.
    mTaps[0] = period >> 2;
    for (int i = 1; i <= 2; ++i) mTaps[i] = period >> 3;
    for (int i = 3; i <= 6; ++i) mTaps[i] = period >> 4;
    for (int i = 7; i <= 14; ++i) mTaps[i] = period >> 5;
}

// The difference is taken from the previous prediction, so in steady state it is about one period,
// not an error near zero. The corrected period counts only from the next call.
uint64_t Filter::get(uint64_t measured) {
    // Host times are free-running: the difference wraps, it does not overflow.
    const int64_t d = int64_t(measured - mPredicted);
    mPredicted += uint64_t(mPeriod);
    // Moving the oldest taps first keeps each value from being overwritten before it is passed on;
    // a value is halved where it enters the next weight group.
    for (int i = 14; i >= 8; --i) mTaps[i] = mTaps[i - 1];
    mTaps[7] = mTaps[6] >> 1;
    mTaps[6] = mTaps[5];
    mTaps[5] = mTaps[4];
    mTaps[4] = mTaps[3];
    mTaps[3] = mTaps[2] >> 1;
    mTaps[2] = mTaps[1];
    mTaps[1] = mTaps[0] >> 1;
    mTaps[0] = d >> 2;
    int64_t sum = 0;
    for (int64_t t : mTaps) sum += t;
    mPeriod = sum < 0 ? 0 : sum;
    return mPredicted;
}

// --- time stamps

void TimestampFilter::init(uint32_t rate, uint32_t bufferSize, uint32_t inputLatency,
                           uint32_t outputLatency) {
    mach_timebase_info_data_t tb{};
    mach_timebase_info(&tb);
    mTicksPerSecond = tb.numer ? double(tb.denom) / double(tb.numer) * 1e9 : 1e9;
    mFirstHostTime = 0;
    mInputTotal = uint64_t(inputLatency) + bufferSize;
    mOutputTotal = uint64_t(outputLatency) + bufferSize;
    initTiming(rate, bufferSize);
    mDeadline = 0;
}

void TimestampFilter::initTiming(uint32_t rate, uint32_t bufferSize) {
    mBufferSize = bufferSize;
    mSampleRate = rate ? rate : 44100;
    const double r = double(mSampleRate);
    mTicksPerFrame = uint64_t(mTicksPerSecond / r);
    // Derived from the rate, not from the truncated ticks per frame: at 24,000,000 ticks per
    // second, 44100 Hz and 512 frames this is 278639, while 512 * 544 would give 278528.
    mTicksPerBuffer = uint64_t(mTicksPerSecond * double(bufferSize) / r);
    mEarlyWake = uint64_t(0.8 * double(mTicksPerBuffer));
    mNanosPerBuffer = uint32_t(AudioConvertHostTimeToNanos(mTicksPerBuffer));
}

void TimestampFilter::prepare(uint32_t rate, uint32_t bufferSize, uint32_t inputLatency,
                              uint32_t outputLatency) {
    // A rate of 0 runs as 44100: it is the same rate as the stored one.
    const uint64_t effective = rate ? rate : 44100;
    if (effective == mSampleRate && bufferSize == mBufferSize) return;
    const uint64_t a = uint64_t(inputLatency) + bufferSize;
    const uint64_t b = uint64_t(outputLatency) + bufferSize;
    // Doubles, because a smaller buffer gives a negative shift that unsigned arithmetic would
    // wrap. Both shifts need the old totals, which are replaced further down.
    const double inputMoved = double(a) - double(mInputTotal);
    const double outputMoved = double(b) - double(mOutputTotal);
    initTiming(rate, bufferSize);
    mInputTime.mSampleTime -= inputMoved;
    mOutputTime.mSampleTime += outputMoved + inputMoved;
    mInputTotal = a;
    mOutputTotal = b;
    // The taps restart at the new period, but the last prediction is kept, so host times continue
    // from it.
    mFilter.init(int64_t(mTicksPerBuffer), mFilter.mPredicted);
}

void TimestampFilter::restart() {
    mFirstHostTime = 0;
    mDeadline = 0;
}

uint64_t TimestampFilter::updateTimestamps(uint64_t h, uint32_t p, uint32_t f) {
    const uint32_t inputTotal = uint32_t(mInputTotal);
    const uint32_t outputTotal = uint32_t(mOutputTotal);
    if (mFirstHostTime == 0) {
        mFirstHostTime = h;
        mFirstPosition = p;
        stamp(mNow, inputTotal, h + uint64_t(inputTotal) * mTicksPerFrame);
        stamp(mInputTime, 0, h);
        stamp(mOutputTime, double(inputTotal) + double(outputTotal),
              mNow.mHostTime + uint64_t(outputTotal) * mTicksPerFrame);
        mFilter.init(int64_t(mTicksPerBuffer), h);
    } else {
        // mInputTime must be stamped before mNow, which builds on its new host time. Positions
        // subtract modulo 2^32: p = 0xFFFFFF9C and f = 100 lie 200 frames apart.
        const uint64_t t = mFilter.get(h);
        stamp(mInputTime, mInputTime.mSampleTime + double(mBufferSize), t);
        stamp(mOutputTime, mOutputTime.mSampleTime + double(mBufferSize),
              t + (uint64_t(inputTotal) + outputTotal) * mTicksPerFrame);
        // Ring positions are free-running 32-bit counters.
        stamp(mNow, double(uint32_t(f - uint32_t(mFirstPosition))),
              mInputTime.mHostTime + uint64_t(uint32_t(f - p)) * mTicksPerFrame);
    }
    mLastUpdate = AudioGetCurrentHostTime();
    mDeadline = mLastUpdate + mEarlyWake;
    return mLastUpdate;
}

int32_t TimestampFilter::calcSleepNanos(uint32_t available, bool afterPass) const {
    if (mDeadline == 0) return 500000;
    const uint64_t now = AudioGetCurrentHostTime();
    if (available < mBufferSize) {
        // The missing frames set the wake time: 412 of 512 available at 544 ticks per frame means
        // 54400 ticks from now, moved back to the deadline if that is later.
        uint64_t wake = now + (mBufferSize - available) * mTicksPerFrame;
        if (wake < mDeadline) wake = mDeadline;
        if (now >= wake) {
            std::printf("TimestampFilter::calcSleepNanos -> detected application caused overload (2)\n");
            return 100000;
        }
        return nanosUntil(wake - now);
    }
    if (afterPass) {
        if (mDeadline > now) return nanosUntil(mDeadline - now);
        std::printf("TimestampFilter::calcSleepNanos -> detected application caused overload (1)\n");
        return 100000;
    }
    std::printf(
        "ALERT TimestampFilter::calcSleepNanos nAvailableFrames(%d) >= mBufferSize(%d) while "
        "!bWasBufferswitch\n",
        int(available), int(mBufferSize));
    return 0;
}
