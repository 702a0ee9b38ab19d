// A running window of up to 1000 doubles: the last `capacity` values added,
// with their mean and standard deviation. Not thread-safe: its owner's lock
// guards it (the regression's mutex).
#pragma once

#include <cstdint>

class QsAverageEngine {
  public:
    static constexpr int kMaxValues = 1000;

    // Capacity and count n (both at most 1000), every entry value; a value
    // of 0 leaves the window empty.
    void init(double value, int n);
    void add(double x);
    // 0 while empty.
    double getAverage() const;
    // sqrt(mean of squares - square of mean) when that is positive, else 0.
    double getStdDeviation() const;
    int count() const { return mCount; }
    int capacity() const { return mCapacity; }

  private:
    int mCapacity = 0;
    int mCount = 0;
    double mValues[kMaxValues] = {};
    uint64_t mWriteIndex = 0;
};
