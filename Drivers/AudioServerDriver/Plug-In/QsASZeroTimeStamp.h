// A software source of the device's zero time stamps: a clock thread that
// advances a zero time stamp every 16384 frames by the slope the regression
// fitted (host ticks per frame), can nudge it against drift on its owner's
// request, and hands it out under its "Device IO" mutex. Nothing in the
// plug-in creates one: the device takes its zero time stamps from the
// kernel's input ring.
//
// Threads: the clock thread (threadRun), the regression's thread, and the
// readers of GetZeroTimeStamp (any thread).
#pragma once

#include "QsLinearRegression.h"

#include <AudioSM.h>
#include <CAMutex.h>
#include <OSXUserThread.h>
#include <Semaphore.h>

#include <atomic>
#include <cstdint>

class QsASZeroTimeStamp : public OSXUserThread {
  public:
    static constexpr uint32_t kFramesPerSlice = 16384;
    // A target further ahead than this ends the clock thread.
    static constexpr int64_t kMaxWaitMs = 100000;
    // Rounds of the kernel read before it gives up.
    static constexpr int kKernelReadRounds = 8;

    QsASZeroTimeStamp();
    ~QsASZeroTimeStamp() override;

    // The regression's source of points, handed over at Init.
    void setDataFetcher(void* context, QsLinearRegression::DataFetcher fetcher);
    // Borrows the ring and the outside mutex; restarts the regression.
    bool Init(double sampleRate, AudioSM* ring, CAMutex* mutex);
    bool Start(uint32_t initialFramePos, uint64_t initialHostTime);
    void Stop();
    void GetZeroTimeStamp(double& sampleTime, uint64_t& hostTime, uint64_t& seed);
    // The ring's zero time stamp once two reads agree (false after
    // kKernelReadRounds rounds, or without a ring: 0 and now).
    bool GetFromKernel(double& sampleTime, uint64_t& hostTime);
    // 0 none, 1 run faster, any other value run slower; the clock clears it.
    void requestDriftCorrection(uint32_t request) { mDriftCorrection = request; }

    QsLinearRegression& regression() { return mRegression; }
    double hostTicksPerFrame() const { return mHostTicksPerFrame; }
    uint64_t hostTicksPerSlice() const { return mHostTicksPerSlice; }
    bool threadEnded() const { return mEnded; }

    void* threadRun() override;

  private:
    // Sleeps until the target in 1 ms steps, then exactly; false when asked
    // to stop meanwhile.
    bool waitUntil(uint64_t target);

    QsLinearRegression mRegression;
    Semaphore mSemaphore;
    CAMutex mMutex;
    double mHostClockFrequency;
    double mSampleRate = 0;
    double mHostTicksPerFrame = 0;
    uint64_t mHostTicksPerSlice = 0;
    uint64_t mNominalTicksPerSlice = 0;
    uint32_t mInitialFramePos = 0;
    uint64_t mInitialHostTime = 0;
    uint64_t mSlices = 0;
    double mCurZeroSampleTime = 0;
    uint64_t mCurZeroHostTime = 0;
    uint64_t mSeed = 0;
    uint64_t mHostTimeSum = 0;
    int64_t mEvaluatedHostTime = 0;
    int64_t mDrift = 0, mPreviousDrift = 0, mAccumulatedDrift = 0;
    std::atomic<uint32_t> mDriftCorrection{0};
    AudioSM* mRing = nullptr;
    CAMutex* mOutsideMutex = nullptr;
    void* mFetcherContext = nullptr;
    QsLinearRegression::DataFetcher mFetcher = nullptr;
    std::atomic<bool> mEnded{false};
};
