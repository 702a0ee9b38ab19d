/*
 * Fits a straight line to points fetched through a callback, judges the fit against a nominal
 * slope, and publishes either the average of accepted fits or the nominal slope. The worker thread
 * runs one pass, sleeps about 50 ms and repeats; a pass holds the mutex from the fetch to the
 * publishing, so readers get a matching slope, intercept and r. One semaphore serves both ends of
 * the thread's life: it is signalled on entry, for the starter, and again on exit, for the
 * stopper.
 */
#include "QsLinearRegression.h"

#include "QsAudioServerDTrace.h"

#include <KVIOTrace.h>

#include <CoreAudio/HostTime.h>

#include <algorithm>
#include <cmath>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kSlopeWindow = 50;
constexpr int kInterceptWindow = 1000;
// Compared with log10(1 - r): below -7.5 means 1 - r is under about 3.2e-8, so r must exceed
// roughly 0.99999997.
constexpr double kStableQuality = -7.5;
// Relative to the nominal slope: for a nominal 20000, the fitted slope must be less than 20 away.
constexpr double kStableSlopeError = 0.001;
constexpr uint32_t kStablePoints = 50;
constexpr double kOutlierRatio = 2e7;
constexpr int kPassMs = 50;

long long nowMs() {
    return static_cast<long long>(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()) / 1000000);
}

// log10(1 - r); a perfect fit (r at or above 1 after rounding) is minus
// infinity, not the logarithm of a negative number.
double qualityOf(double r) {
    const double rest = 1.0 - r;
    return rest > 0 ? std::log10(rest) : -INFINITY;
}

double mean(const double* v, uint32_t n) {
    double sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum += v[i];
    return sum / n;
}

}  // namespace

QsLinearRegression::QsLinearRegression() : OSXUserThread(63), mMutex("mLRThreadMutex") {
    resetWindows();
}

QsLinearRegression::~QsLinearRegression() {
    stopLRthread();
}

// An initial value of 0 leaves both windows empty rather than filled with zeros. Outside the
// constructor, callers hold the mutex.
void QsLinearRegression::resetWindows() {
    mSlopeWindow.init(0, kSlopeWindow);
    mInterceptWindow.init(0, kInterceptWindow);
}

void QsLinearRegression::setDataFetcher(void* context, DataFetcher fetcher) {
    CAMutex::Locker lock(mMutex);
    mFetcherContext = context;
    mFetcher = fetcher;
}

void QsLinearRegression::init(double nominalSlope, double intercept) {
    CAMutex::Locker lock(mMutex);
    mNominalSlope = nominalSlope;
    mInitialIntercept = intercept;
    mStable = false;
    resetWindows();
    syslog(LOG_WARNING, "QsLR::init %.4f\n", nominalSlope);
}

bool QsLinearRegression::startLRThread() {
    if (mRunning) {
        syslog(LOG_WARNING, "QsLR::startLRThread: already running!");
        return false;
    }
    {
        CAMutex::Locker lock(mMutex);
        mRunning = true;
        mStable = false;
        resetWindows();
    }
    SetPriority(30);
    if (!mSemaphore.create()) {
        syslog(LOG_WARNING, "QsLR::startLRThread: Could not create semaphore");
        mRunning = false;
        return false;
    }
    if (!threadStart()) {
        syslog(LOG_WARNING, "QsLR::startLRThread: Could not start thread");
        mSemaphore.close();
        mRunning = false;
        return false;
    }
    // Takes the signal threadRun gives on entry, so the next one stopLRthread waits for is the
    // exit signal.
    mSemaphore.wait();
    return true;
}

void QsLinearRegression::stopLRthread() {
    if (!mRunning) {
        KVIOTrace trace(nullptr, 0);
        trace.trace("QsLR::stopLRthread already stopped");
        return;
    }
    threadStop();
    // Waits for threadRun's exit signal before closing the semaphore, which the thread still uses
    // after its loop ends.
    mSemaphore.wait();
    mSemaphore.close();
    mRunning = false;
}

void QsLinearRegression::getLRParameters(double& slope, double& intercept, double& r) {
    CAMutex::Locker lock(mMutex);
    slope = mSlope;
    intercept = mIntercept;
    r = mR;
}

bool QsLinearRegression::isStable() {
    CAMutex::Locker lock(mMutex);
    return mStable;
}

// Sums deviations from the means, which keeps precision when host times are huge compared with
// their spread. For (0,1), (1,3), (2,5): sxy = 4, sxx = 2, syy = 8, so the slope is 2, the
// intercept 3 - 2 * 1 = 1 and r = 4 / sqrt(16) = 1.
void QsLinearRegression::CalcParams() {
    const uint32_t n = mN;
    if (n == 0) return;
    const double mx = mean(mX, n), my = mean(mY, n);
    double sxy = 0, sxx = 0, syy = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double dx = mX[i] - mx, dy = mY[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // If all x are equal the slope is 0 and the intercept is the mean of y. With no spread in x or
    // in y, mR keeps its previous value.
    mFitSlope = sxx != 0 ? sxy / sxx : 0;
    mFitIntercept = my - mFitSlope * mx;
    if (sxx != 0 && syy != 0) mR = sxy / std::sqrt(sxx * syy);
}

// Moves far points onto the fitted line instead of deleting them, so mN and the x values stay as
// they are and CalcParams can run again. The tolerance scales with y: at y = 2e12, a residual
// above 1e5 counts as an outlier.
void QsLinearRegression::RemoveOutliers() {
    for (uint32_t i = 0; i < mN; ++i) {
        const double fitted = mFitSlope * mX[i] + mFitIntercept;
        const double residual = mY[i] - fitted;
        if (residual == 0) continue;
        // The residual's size decides, whichever side of the line it is on.
        if (std::fabs(mY[i]) / std::fabs(residual) < kOutlierRatio) mY[i] = fitted;
    }
}

void QsLinearRegression::update() {
    double published;
    {
        CAMutex::Locker lock(mMutex);
        bool fitted = false;
        if (mFetcher) {
            mFetcher(mFetcherContext, mN, mX, mY);
            // Keeps the loops over mX and mY within the arrays, whatever count the fetcher
            // reported.
            mN = std::min(mN, kMaxPoints);
            CalcParams();
            if (mN > kStablePoints) {
                RemoveOutliers();
                CalcParams();
            }
            fitted = true;
        }
        const double quality = qualityOf(mR);
        // Read before this pass's slope is added, so it describes earlier accepted fits. An empty
        // window gives 0, so the first stable pass already counts as smoothed, its average being
        // its own slope.
        const double sd = mSlopeWindow.getStdDeviation();
        const bool stable = mNominalSlope != 0 && quality < kStableQuality &&
                            std::fabs(mFitSlope - mNominalSlope) / mNominalSlope < kStableSlopeError &&
                            mN > kStablePoints;
        mStable = stable;
        if (stable) {
            mSlopeWindow.add(mFitSlope);
            mInterceptWindow.add(mFitIntercept);
        }
        const bool smoothed = sd < 1 && stable;
        // An unstable pass publishes the nominal slope with its own fitted intercept; the windows
        // keep the fits accepted earlier.
        const double slope = smoothed ? mSlopeWindow.getAverage() : mNominalSlope;
        const double intercept = smoothed ? mInterceptWindow.getAverage() : mFitIntercept;
        if (std::fabs(mSlopeWindow.getAverage() - mFitSlope) > 2)
            syslog(LOG_WARNING, "%lld QsLR::threadRun Sl %.2f smS %.2f Corr %.2f elts %d stdDev %.2f in %p\n",
                   nowMs(), mFitSlope, mSlopeWindow.getAverage(), quality, mSlopeWindow.count(), sd,
                   static_cast<void*>(&mSlopeWindow));
        mSlope = slope;
        mIntercept = intercept;
        published = slope;
        // The probe takes integers, so the fitted slope is scaled by 1000 and the quality by 100
        // (-7.5 becomes -750); an infinite quality goes out as -1e9.
        if (fitted && QSAUDIOSERVER_LRMONITOR_ENABLED())
            QSAUDIOSERVER_LRMONITOR(uint64_t(int64_t(mFitSlope * 1000)), uint64_t(int64_t(mFitIntercept)),
                                    uint64_t(int64_t(std::isfinite(quality) ? quality * 100 : -1e9)),
                                    uint64_t(int64_t(slope)), uint64_t(int64_t(intercept)),
                                    uint64_t(int64_t(mNominalSlope)), uint64_t(int64_t(mInitialIntercept)),
                                    uint64_t(mN));
    }
    if (published == 0) syslog(LOG_WARNING, "AudioServer: %s\n", "ALERT QsLR::threadRun slope=0");
}

void* QsLinearRegression::threadRun() {
    {
        KVIOTrace trace("ENTER QsLR::threadRun", 0);
        mSemaphore.signal();
        while (!m_bStop) {
            update();
            ++mPasses;
            // Sleeping in 1 ms steps lets a stop request end the pause early instead of after the
            // full 50 ms.
            for (int ms = 0; ms < kPassMs && !m_bStop; ++ms) usleep(1000);
        }
    }
    syslog(LOG_WARNING, "@%lld QsLR::threadRun exit at slice %d\n", nowMs(), int(mPasses));
    mSemaphore.signal();
    return nullptr;
}
