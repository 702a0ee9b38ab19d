// A least-squares fit of host time (y) against frame position (x) over the
// last points a data fetcher hands it, on a thread of its own that refits
// every 50 ms and publishes a smoothed slope once the fit has been stable.
// Nothing in the plug-in creates one or gives it data; the software
// zero-time-stamp clock (QsASZeroTimeStamp) would.
//
// Threads: the regression thread (threadRun) and any reader of
// getLRParameters; everything below is guarded by "mLRThreadMutex".
#pragma once

#include "QsAverageEngine.h"

#include <CAMutex.h>
#include <OSXUserThread.h>
#include <Semaphore.h>

#include <cstdint>

class QsLinearRegression : public OSXUserThread {
  public:
    static constexpr uint32_t kMaxPoints = 1000;
    // Refills x and y (at most kMaxPoints) and their number; under the
    // regression's mutex, on the regression thread.
    using DataFetcher = void (*)(void* context, uint32_t& n, double* x, double* y);

    QsLinearRegression();
    ~QsLinearRegression() override;

    void setDataFetcher(void* context, DataFetcher fetcher);
    void init(double nominalSlope, double intercept);
    bool startLRThread();
    void stopLRthread();
    void getLRParameters(double& slope, double& intercept, double& r);
    bool isStable();
    bool isRunning() const { return mRunning; }
    void dbgSetOrigin(double origin) { mDbgOrigin = origin; }

    // One pass of the thread: fetch, fit, judge, publish.
    void update();
    // The fit of the current points (under the caller's lock).
    void CalcParams();
    void RemoveOutliers();

    void* threadRun() override;

  private:
    void resetWindows();

    CAMutex mMutex;
    Semaphore mSemaphore;
    double mX[kMaxPoints] = {};
    double mY[kMaxPoints] = {};
    uint32_t mN = 0;
    double mNominalSlope = 0;
    double mInitialIntercept = 0;
    bool mRunning = false;
    QsAverageEngine mSlopeWindow;
    QsAverageEngine mInterceptWindow;
    void* mFetcherContext = nullptr;
    DataFetcher mFetcher = nullptr;
    // The fit, and what is published from it.
    double mFitSlope = 0, mFitIntercept = 0;
    double mSlope = 0, mIntercept = 0, mR = 0;
    bool mStable = false;
    double mDbgOrigin = 0;
    uint32_t mPasses = 0;
};
