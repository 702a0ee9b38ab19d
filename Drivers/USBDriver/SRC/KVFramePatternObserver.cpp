/*
 * Builds the nominal cycle for a sample rate, then overwrites a working copy of it with the counts
 * a device reports. init must run before a stream uses a new format, because it sets the cycle
 * length, the accepted range and the sub-patterns that the evaluation methods rely on. Those
 * methods share one write position and one lock state: they store a reported or nominal count,
 * then call advance, which detects a full cycle without a bad value. Output reads the same array
 * through its own position and does not wait for a lock.
 */
#include "KVFramePatternObserver.h"

#include <IOKit/IOLib.h>

namespace {

// Rates whose nominal cycle is not the even spread: entry i carries the base
// plus one for each term with i mod modulus == residue. The base is
// rate / 1000 per frame or rate / 8000 per microframe.
struct PatternTerm {
    uint32_t modulus;  // 0: no term
    uint32_t residue;
};

struct PatternRow {
    uint32_t rate;
    PatternTerm fullSpeed[2];
    PatternTerm highSpeed[2];
};

// A row replaces the spread that init computes first; a rate without a row keeps that spread. At
// 44100 and full speed the base is 44, and entries 0 and 10 of the 16 become 45. At high speed the
// base is 5; the odd entries and entries 0 and 80 become 6, which gives 706 frames in 128
// microframes.
constexpr PatternRow kPatternRows[] = {
    {32000, {}, {}},
    {48000, {}, {}},
    {64000, {}, {}},
    {96000, {}, {}},
    {128000, {}, {}},
    {192000, {}, {}},
    {44100, {{10, 0}, {}}, {{2, 1}, {80, 0}}},
    {88200, {{5, 0}, {}}, {{40, 0}, {}}},
    {176400, {{5, 0}, {5, 2}}, {{20, 0}, {}}},
};

// Devices that need the exact nominal count at some rates: no tolerance there.
struct ToleranceRow {
    KVDeviceRow device;
    uint32_t rates[2];
};

// At a listed rate the per-entry checks accept the base alone: at 48000 and full speed 48 passes,
// while 47 is replaced by the nominal count.
constexpr ToleranceRow kZeroToleranceRows[] = {
    {{0x4B95, kAnyRelease, {0x6000}}, {48000, 96000}},
};

bool zeroTolerance(const VIDPID& device, uint32_t rate) {
    bool zero = false;
    forEachMatchingRow(kZeroToleranceRows, device, [&](const ToleranceRow& row) {
        for (uint32_t r : row.rates) zero |= r == rate;
    });
    return zero;
}

const PatternRow* patternRow(uint32_t rate) {
    for (const PatternRow& row : kPatternRows)
        if (row.rate == rate) return &row;
    return nullptr;
}

}  // namespace

KVFramePatternObserver::KVFramePatternObserver() {
    init(44100, 2, 2, 2, 2, false, VIDPID{});
}

KVFramePatternObserver::~KVFramePatternObserver() = default;

void KVFramePatternObserver::fpoInitPattern(uint32_t n, uint32_t* pattern, uint32_t value, int32_t total) {
    // init passes the frames per millisecond less 2, which is negative for rates below 2000.
    if (total < 0) total = 0;
    int64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        pattern[i] = value;
        sum += value;
    }
    while (sum != total) {
        const int64_t d = total - sum;
        // A pass may overshoot, and the next one corrects it. With n 8, value 5 and total 45, five
        // are missing, so step 1 raises all entries to 6. The sum 48 is 3 too high, so step 2
        // lowers entries 0, 2, 4 and 6. The sum 44 lacks one, which entry 0 gets.
        const uint64_t step = n / uint64_t(d > 0 ? d : -d);
        // A difference larger than n gives step 0, with which the loop below would never advance;
        // the entries then stay off the total.
        if (step == 0) break;
        for (uint64_t i = 0; i < n; i += step) pattern[i] += d > 0 ? 1u : uint32_t(-1);
        sum = 0;
        for (uint32_t i = 0; i < n; ++i) sum += pattern[i];
    }
}

void KVFramePatternObserver::init(uint32_t rate, uint32_t inBytesPerSample, uint32_t inChannels,
                                  uint32_t outBytesPerSample, uint32_t outChannels, bool highSpeed,
                                  const VIDPID& device) {
    IOLog("USB: %s %d %d %d %d %d %d\n", "InitFramePattern...", int(rate), int(inBytesPerSample),
          int(inChannels), int(outBytesPerSample), int(outChannels), 0);
    // Mark and write position both start at 0, so a first cycle without a bad value locks when the
    // position wraps to 0.
    mMark = 0;
    if (!highSpeed) {
        mPatternSize = kFullSpeedSize;
        mbMicroFrames = 0;
    } else {
        IOLog("USB: %s\n", "...USB 2 Pattern");
        mPatternSize = kHighSpeedSize;
        mbMicroFrames = 1;
    }
    mPatternSize -= mPatternSize % kMicroFramesPerMs;

    mInBytesPerFrame = inChannels * inBytesPerSample;
    // Kept at 1 or more even without channels, so that a caller can divide by it.
    if (mInBytesPerFrame == 0) mInBytesPerFrame = 1;
    mOutChannels = outChannels;
    mOutBytesPerSample = outBytesPerSample;
    mOutBytesPerFrame = outChannels * outBytesPerSample;
    if (mOutBytesPerFrame == 0) mOutBytesPerFrame = 1;

    mFramesPerMs = rate / 1000;
    mTolerance = highSpeed ? 1 : 2;
    if (zeroTolerance(device, rate)) mTolerance = 0;

    if (!highSpeed) {
        mBase = rate / 1000;
        fpoInitPattern(mPatternSize, mNominalPattern, mBase, int32_t(mPatternSize * rate / 1000));
    } else {
        mBase = (rate / 1000) / kMicroFramesPerMs;
        fpoInitPattern(mPatternSize, mNominalPattern, mBase, int32_t(mPatternSize * rate / 8000));
    }
    if (const PatternRow* row = patternRow(rate)) {
        const PatternTerm* terms = highSpeed ? row->highSpeed : row->fullSpeed;
        for (uint32_t i = 0; i < mPatternSize; ++i) {
            uint32_t entry = mBase;
            for (int t = 0; t < 2; ++t)
                if (terms[t].modulus && i % terms[t].modulus == terms[t].residue) ++entry;
            mNominalPattern[i] = entry;
        }
    }

    for (uint32_t i = 0; i < mPatternSize; ++i) mPattern[i] = mNominalPattern[i];
    mbLocked = 0;
    mReadPosition = 0;
    mWritePosition = 0;
    // A base below the tolerance has no values under it, not a wrapped limit.
    mLowLimit = mBase > mTolerance ? mBase - mTolerance : 0;
    // With the usual tolerance, 44100 accepts 42 to 46 per frame at full speed and 4 to 6 per
    // microframe at high speed.
    mHighLimit = mBase + mTolerance;

    // At 44100 and high speed, k = 2 gives 6, 5, 6, 5, 6, 5, 6, 5, which adds up to 44.
    for (uint32_t k = 0; k < kSubPatterns; ++k)
        fpoInitPattern(kMicroFramesPerMs, mSubPattern[k], mBase, int32_t(mFramesPerMs + k) - 2);
}

uint32_t KVFramePatternObserver::getMaxEntry() const {
    // The high limit alone is not enough: with tolerance 0 at 48000 and high speed it is 6, while
    // the sub-pattern for 50 frames holds 7 in entries 0 and 4.
    uint32_t most = mHighLimit;
    for (uint32_t i = 0; i < mPatternSize; ++i)
        if (mNominalPattern[i] > most) most = mNominalPattern[i];
    for (const auto& sub : mSubPattern)
        for (uint32_t v : sub)
            if (v > most) most = v;
    return most;
}

// Nothing is consumed: an entry not rewritten since the last cycle is sent again.
uint32_t KVFramePatternObserver::nextPatternValue() {
    const uint32_t value = mPattern[mReadPosition];
    mReadPosition = (mReadPosition + 1) % mPatternSize;
    return value;
}

// After a bad value at entry 5 of 16, the lock comes 15 good values later, when the position is
// back at 5. Only the change to locked returns true. `by` must divide the pattern size, or the
// position could step over the mark.
bool KVFramePatternObserver::advance(uint32_t by) {
    mWritePosition = (mWritePosition + by) % mPatternSize;
    if (mbLocked || mWritePosition != mMark) return false;
    mbLocked = 1;
    return true;
}

// Leaves the write position alone; the caller moves it with advance afterwards.
void KVFramePatternObserver::writeMillisecond(const uint32_t* values) {
    for (uint32_t j = 0; j < kMicroFramesPerMs; ++j)
        mPattern[(mWritePosition + j) % mPatternSize] = values[j];
}

uint32_t KVFramePatternObserver::nominalMillisecond(uint32_t* out) const {
    uint32_t sum = 0;
    for (uint32_t j = 0; j < kMicroFramesPerMs; ++j) {
        out[j] = mNominalPattern[(mWritePosition + j) % mPatternSize];
        sum += out[j];
    }
    return sum;
}

uint32_t KVFramePatternObserver::onRtsFrame(uint32_t frames, uint32_t& errorCounter) {
    uint32_t len = frames;
    if (len >= mLowLimit && len <= mHighLimit) {
        mPattern[mWritePosition] = len;
    } else {
        ++errorCounter;
        if (mbLocked) {
            IOLog("USB: %s %d %d %d\n", "Lost Sync...Len/Expected/MaxDelta/Frame", int(len), int(mBase),
                  int(mTolerance));
            IOLog("Lost Sync...Len:%d Expected:%d MaxDelta:%d\n", int(len), int(mBase), int(mTolerance));
            mbLocked = 0;
        }
        // Moves on every bad value, locked or not, so the clean cycle has to start over.
        mMark = mWritePosition;
        len = mNominalPattern[mWritePosition];
        mPattern[mWritePosition] = len;
    }
    if (advance(1)) {
        IOLog("USB: %s\n", "FramePattern Locked - reset nErrorCounter");
        errorCounter = 0;
    }
    return len;
}

uint32_t KVFramePatternObserver::onRtsFrameMicroFrames(uint32_t frames, uint32_t& errorCounter) {
    uint32_t result = frames;
    // Signed arithmetic keeps a low count from wrapping. With 44 frames per millisecond, 45 gives
    // d = 3, the sub-pattern adding up to 45, and 41 gives -1, out of range. mTolerance plays no
    // part here.
    const int64_t d = int64_t(frames) - int64_t(mFramesPerMs) + 2;
    if (d >= 0 && d < int64_t(kSubPatterns)) {
        writeMillisecond(mSubPattern[d]);
    } else {
        ++errorCounter;
        IOLog("USB: %s %d\n", "FEEDBACK Fullframe out of range ", int(frames));
        IOLog("FEEDBACK Fullframe out of range:%d ErrorCounter: %d\n ", int(frames), int(errorCounter));
        if (mbLocked) {
            IOLog("USB: %s %d %d\n", "FEEDBACK Lost Sync...Len/Expected", int(frames), int(mFramesPerMs));
            mbLocked = 0;
        }
        mMark = mWritePosition;
        uint32_t nominal[kMicroFramesPerMs];
        // Has to come before advance, because the sum depends on the position: at 44100 it is 45
        // for the first 8 entries and 44 for the next 8.
        result = nominalMillisecond(nominal);
        writeMillisecond(nominal);
    }
    if (advance(kMicroFramesPerMs)) {
        IOLog("USB: %s\n", "FEEDBACK FramePattern Locked");
        IOLog("FEEDBACK FramePattern Locked\n");
        errorCounter = 0;
    }
    return result;
}

bool KVFramePatternObserver::isocFeedbackReadComplete(FeedbackStreamingStruct& values) {
    if (values.mCount <= 0) return false;
    const int32_t count = values.mCount < FeedbackStreamingStruct::kMaxValues
                              ? values.mCount
                              : FeedbackStreamingStruct::kMaxValues;
    bool locked = false;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t value = values.mValues[i];
        if (value < mLowLimit || value > mHighLimit) {
            if (mbLocked) {
                IOLog("USB: %s %d %d %d %d\n", "FEEDBACK Lost Sync...Len/Expected/MaxDelta/Frame", int(value),
                      int(mBase), int(mTolerance), int(i));
                mbLocked = 0;
                // A lock reached earlier in this transfer is withdrawn, so true means that it
                // still holds after the last value.
                locked = false;
            }
            mMark = mWritePosition;
            value = mNominalPattern[mWritePosition];
            values.mValues[i] = value;
        }
        mPattern[mWritePosition] = value;
        if (advance(1)) {
            IOLog("USB: %s\n", "FEEDBACK FramePattern Locked");
            locked = true;
        }
    }
    return locked;
}

// Each value fills 8 entries, so 16 values make a 128-entry cycle. A bad value stays unchanged in
// `values`; only the pattern gets the nominal counts.
bool KVFramePatternObserver::isocFeedbackReadCompleteFullFrame(const FeedbackStreamingStruct& values) {
    if (values.mCount <= 0) return false;
    const int32_t count = values.mCount < FeedbackStreamingStruct::kMaxValues
                              ? values.mCount
                              : FeedbackStreamingStruct::kMaxValues;
    bool locked = false;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t value = values.mValues[i];
        const int64_t d = int64_t(value) - int64_t(mFramesPerMs) + 2;
        if (d >= 0 && d < int64_t(kSubPatterns)) {
            writeMillisecond(mSubPattern[d]);
        } else {
            if (mbLocked) {
                IOLog("USB: %s %d %d %d %d\n", "FEEDBACK Lost Sync...Len/Expected/MaxDelta/Frame", int(value),
                      int(mFramesPerMs), int(mTolerance), int(i));
                mbLocked = 0;
                locked = false;
            }
            mMark = mWritePosition;
            uint32_t nominal[kMicroFramesPerMs];
            nominalMillisecond(nominal);
            writeMillisecond(nominal);
        }
        if (advance(kMicroFramesPerMs)) {
            IOLog("USB: %s\n", "FEEDBACK FramePattern Locked");
            locked = true;
        }
    }
    return locked;
}
