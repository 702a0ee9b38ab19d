// The HAL device's clock: the CoreAudio time stamps of each buffer the IO
// thread takes from the input ring, smoothed by a 15-tap loop filter over
// the host times the kernel recorded, and the moment the next buffer will
// be complete.
//
// Threads: the IO thread writes the record; host threads read the current
// time from it without a lock (a reader sees a time stamp being replaced at
// worst).
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>

// The loop filter: taps[0] newest; each measured difference enters the
// period with weight 1/4 for one call, 1/8 for two, 1/16 for four and 1/32
// for eight.
struct Filter {
    int64_t mTaps[15];
    uint64_t mPredicted;
    int64_t mPeriod;  // ticks, never negative

    void init(int64_t period, uint64_t start);
    // The predicted host time of this buffer (the last prediction plus the
    // period); the measured one corrects the period.
    uint64_t get(uint64_t measured);
};

struct TimestampFilter {
    AudioTimeStamp mNow;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
    uint64_t mLastUpdate;
    Filter mFilter;
    double mTicksPerSecond;
    uint64_t mFirstHostTime;  // 0: no buffer since the last reset
    uint64_t mFirstPosition;
    uint64_t mDeadline;  // 0: none
    uint64_t mTicksPerBuffer;
    uint64_t mTicksPerFrame;
    uint64_t mEarlyWake;
    uint32_t mNanosPerBuffer;
    uint64_t mSampleRate;  // never 0
    uint64_t mInputTotal;  // input latency + buffer size
    uint64_t mOutputTotal;
    uint64_t mBufferSize;

    void init(uint32_t rate, uint32_t bufferSize, uint32_t inputLatency, uint32_t outputLatency);
    void initTiming(uint32_t rate, uint32_t bufferSize);
    // New rate or buffer size: the totals and time stamps follow. The same
    // rate and size change nothing.
    void prepare(uint32_t rate, uint32_t bufferSize, uint32_t inputLatency, uint32_t outputLatency);
    // The next buffer's first host time and deadline start afresh (a stream
    // that attaches again).
    void restart();
    // hostTime: the ring's host time of the buffer's first frame;
    // readPosition: where it was read; ringPosition: the ring's write
    // position. Returns the host time now.
    uint64_t updateTimestamps(uint64_t hostTime, uint32_t readPosition, uint32_t ringPosition);
    // How long the IO thread sleeps with `available` frames in the ring.
    int32_t calcSleepNanos(uint32_t available, bool afterPass) const;
};
