// The cycle of audio frames per USB frame (full speed, 16 entries) or
// microframe (high speed, 128 entries) that isochronous output sends. It
// starts as the nominal cycle of the sample rate and is rewritten from what
// the device reports: the lengths of its isochronous input (implicit
// feedback) or the values of its feedback endpoint. A reported value out of
// the tolerance is replaced by the nominal one and counted; after one whole
// cycle of values in range the observer reports that it has locked, which is
// what resets the streams' error counters.
//
// Threads: init runs on the stream start. The output requests take entries
// (nextPatternValue) where they are made: the stream start and the write
// completions. The evaluations write entries in the input or feedback
// completions. There is no lock: each entry is a 32-bit word, written and
// read whole, and the read and write positions move independently.
#pragma once

#include <cstdint>

#include <KVDeviceFamily.h>

// One feedback transfer as the completion found it: audio frames per entry.
struct FeedbackStreamingStruct {
    static constexpr int32_t kMaxValues = 32;
    uint32_t mValues[kMaxValues];
    int32_t mCount;  // valid entries
};

class KVFramePatternObserver {
  public:
    static constexpr uint32_t kMaxPatternSize = 320;
    static constexpr uint32_t kFullSpeedSize = 16;
    static constexpr uint32_t kHighSpeedSize = 128;
    static constexpr uint32_t kMicroFramesPerMs = 8;
    static constexpr uint32_t kSubPatterns = 5;  // frames per millisecond - 2 .. + 2

    KVFramePatternObserver();
    virtual ~KVFramePatternObserver();

    void init(uint32_t rate, uint32_t inBytesPerSample, uint32_t inChannels, uint32_t outBytesPerSample,
              uint32_t outChannels, bool highSpeed, const VIDPID& device);

    // Full-speed isochronous input: the frames of one received frame. Returns
    // the count the input ring is to take (the nominal one when out of range).
    uint32_t onRtsFrame(uint32_t frames, uint32_t& errorCounter);
    // High-speed isochronous input: the frames of one millisecond (8 microframes).
    uint32_t onRtsFrameMicroFrames(uint32_t frames, uint32_t& errorCounter);
    // Feedback per frame or per microframe; true when the observer has just
    // locked. Out-of-range values are replaced in `values` too.
    bool isocFeedbackReadComplete(FeedbackStreamingStruct& values);
    // Feedback per millisecond (a high-speed feedback endpoint with interval 4).
    bool isocFeedbackReadCompleteFullFrame(const FeedbackStreamingStruct& values);

    // The even spread: n entries of `value`, nudged by one at regular steps
    // until they add up to `total` (as near as the steps allow).
    static void fpoInitPattern(uint32_t n, uint32_t* pattern, uint32_t value, int32_t total);

    // The output side: the next entry at the read position, which then
    // advances and wraps at the pattern size.
    uint32_t nextPatternValue();

    uint32_t getPatternSize() const { return mPatternSize; }
    uint32_t getPattern(uint32_t i) const { return mPattern[i % mPatternSize]; }
    uint32_t getNominal(uint32_t i) const { return mNominalPattern[i % mPatternSize]; }
    const uint32_t* getSubPattern(uint32_t k) const { return mSubPattern[k < kSubPatterns ? k : 0]; }
    // The largest count an entry can take: a value in range, a nominal
    // entry or an entry of a sub-pattern.
    uint32_t getMaxEntry() const;
    uint32_t getBase() const { return mBase; }
    uint32_t getLowLimit() const { return mLowLimit; }
    uint32_t getHighLimit() const { return mHighLimit; }
    uint32_t getTolerance() const { return mTolerance; }
    uint32_t getFramesPerMs() const { return mFramesPerMs; }
    uint32_t getReadPosition() const { return mReadPosition; }
    uint32_t getWritePosition() const { return mWritePosition; }
    bool isLocked() const { return mbLocked != 0; }
    bool isMicroFrames() const { return mbMicroFrames != 0; }
    uint32_t getInBytesPerFrame() const { return mInBytesPerFrame; }
    uint32_t getOutChannels() const { return mOutChannels; }
    uint32_t getOutBytesPerSample() const { return mOutBytesPerSample; }
    uint32_t getOutBytesPerFrame() const { return mOutBytesPerFrame; }

  private:
    // Writes the 8 entries of one millisecond from the write position.
    void writeMillisecond(const uint32_t* values);
    uint32_t nominalMillisecond(uint32_t* out) const;
    // After an advance: locks when a whole cycle in range has been written.
    bool advance(uint32_t by);

    uint32_t mReadPosition = 0;
    uint32_t mWritePosition = 0;
    uint32_t mMark = 0;
    uint8_t mbLocked = 0;
    uint8_t mbMicroFrames = 0;
    uint32_t mBase = 0;
    uint32_t mLowLimit = 0;
    uint32_t mHighLimit = 0;
    uint32_t mFramesPerMs = 0;
    uint32_t mTolerance = 0;
    uint32_t mInBytesPerFrame = 1;
    uint32_t mOutChannels = 0;
    uint32_t mOutBytesPerSample = 0;
    uint32_t mOutBytesPerFrame = 1;
    uint32_t mPatternSize = kFullSpeedSize;
    uint32_t mPattern[kMaxPatternSize] = {};
    uint32_t mNominalPattern[kMaxPatternSize] = {};
    uint32_t mSubPattern[kSubPatterns][kMicroFramesPerMs] = {};
};
