/*
 * Keeps the newest values in a ring and works out mean and spread from the stored entries at each
 * call, so no running sum gathers rounding error.
 */
#include "QsAverageEngine.h"

#include <algorithm>
#include <cmath>
#include <iterator>

void QsAverageEngine::init(double value, int n) {
    n = std::clamp(n, 0, kMaxValues);
    mCapacity = n;
    mCount = value == 0 ? 0 : n;
    std::fill(std::begin(mValues), std::end(mValues), value);
    mWriteIndex = 0;
}

void QsAverageEngine::add(double x) {
    if (mCapacity <= 0) return;
    // With a capacity of 50, the 51st value (write index 50) lands in slot 0 and replaces the
    // oldest.
    mValues[mWriteIndex % uint64_t(mCapacity)] = x;
    if (mCount < mCapacity) ++mCount;
    ++mWriteIndex;
}

double QsAverageEngine::getAverage() const {
    if (mCount <= 0) return 0;
    double sum = 0;
    for (int i = 0; i < mCount; ++i) sum += mValues[i];
    return sum / mCount;
}

double QsAverageEngine::getStdDeviation() const {
    if (mCount <= 0) return 0;
    double squares = 0;
    for (int i = 0; i < mCount; ++i) squares += mValues[i] * mValues[i];
    const double mean = getAverage();
    const double variance = squares / mCount - mean * mean;
    return variance > 0 ? std::sqrt(variance) : 0;
}
