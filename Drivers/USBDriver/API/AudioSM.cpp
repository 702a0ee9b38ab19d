// The audio ring's routines that the kernel and the plug-ins share. Nothing
// here allocates, waits or logs: the kernel calls them on the real-time
// thread and in USB completions.
//
// Every word of the shared block may have been written by a client, so no
// index comes from it except reduced modulo the shape's frame count or the
// history's 1000 entries, and the arithmetic on it wraps instead of
// overflowing.
#include "AudioSM.h"

#include <cstring>

namespace {

uint32_t loadAcquire(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
void storeRelease(uint32_t& word, uint32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// a * b / d in signed 64 bits; the product wraps rather than overflows, and
// a zero divisor gives 0.
int64_t scaled(int64_t a, int64_t b, int64_t d) {
    if (d == 0) return 0;
    const int64_t product = int64_t(uint64_t(a) * uint64_t(b));
    if (d == -1) return int64_t(0 - uint64_t(product));
    return product / d;
}

uint32_t largestPowerOfTwoNotAbove(uint32_t n) {
    if (n == 0) return 0;
    uint32_t p = 1;
    while (p <= n / 2) p *= 2;
    return p;
}

}  // namespace

// ---- sample routines

void audioInt32CopySet(int32_t* dst, const int32_t* src, uint32_t n) {
    if (n) std::memcpy(dst, src, size_t(n) * sizeof(int32_t));
}

void audioInt32CopyAdd(int32_t* dst, const int32_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = int32_t(uint32_t(dst[i]) + uint32_t(src[i]));
}

void audioInt32CopyShift(int32_t* dst, const int32_t* src, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) dst[i] = src[i] / 256;
}

void audioInt32Clear(int32_t* dst, uint32_t n) {
    if (n) std::memset(dst, 0, size_t(n) * sizeof(int32_t));
}

void audioInt32ClearNot(int32_t*, uint32_t) {}

void audioInt32Saturate(int32_t* dst, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t v = dst[i];
        if (v < -0x800000)
            dst[i] = INT32_MIN;
        else if (v >= 0x800000)
            dst[i] = 0x7FFFFF00;
        else
            dst[i] = int32_t(uint32_t(v) << 8);
    }
}

// ---- shape

AudioSMShape AudioSMShape::forChannels(uint32_t channels) {
    if (channels == 0 || channels > kAudioSMMaxSamples) return {0, 0};
    return {channels, largestPowerOfTwoNotAbove(kAudioSMMaxSamples / channels)};
}

bool AudioSMShape::valid() const {
    return channels && frames && (frames & (frames - 1)) == 0 &&
           uint64_t(channels) * frames <= kAudioSMMaxSamples;
}

// ---- timing record

void AudioTSData::init() {
    std::memset(this, 0, sizeof *this);
}

void AudioTSData::validate() {
    mHostTimeSpan = int64_t(mLastHostTime - mFirstHostTime);
    mFrameSpan = int64_t(uint32_t(mLastFrame - mFirstFrame));
}

uint64_t AudioTSData::getTS(uint32_t position) const {
    if (mFrameSpan == 0) return 0;
    // The distance of the two 32-bit positions, so that a position across
    // their wrap from the record's first frame is still near it.
    const int64_t offset = int32_t(position - mFirstFrame);
    return mFirstHostTime + uint64_t(scaled(offset, mHostTimeSpan, mFrameSpan));
}

// ---- time-stamp history

void TimeStampsBuffer::GetLastTimeStamp(uint64_t& hostTime, uint32_t& frames) const {
    const uint32_t count = loadAcquire(mCount);
    if (count == 0) {  // what the cleared entry 0 holds: the first stamp may be being written there
        hostTime = 0;
        frames = 0;
        return;
    }
    const uint32_t i = (count - 1) % kTimeStampsCount;
    hostTime = mHostTime[i];
    frames = mFramePos[i];
}

uint64_t TimeStampsBuffer::GetTimeStamp(uint32_t position) const {
    const uint32_t count = loadAcquire(mCount);
    if (count < 2) return 0;
    const uint32_t size = count < kTimeStampsCount ? count : kTimeStampsCount;
    const uint32_t oldest = count > kTimeStampsCount ? count % kTimeStampsCount : 0;
    const auto at = [oldest](uint32_t place) { return (oldest + place) % kTimeStampsCount; };

    // Positions are compared by their distance from the oldest entry, so a
    // window across the 32-bit wrap is still searched in order. A position
    // before the window gets the oldest entry's host time.
    const uint32_t base = mFramePos[at(0)];
    const uint32_t wanted = position - base;
    if (int32_t(wanted) < 0) return mHostTime[at(0)];
    uint32_t b = size - 1;
    for (uint32_t place = 1; place < size; ++place) {
        if (uint32_t(mFramePos[at(place)] - base) > wanted) {
            b = place;
            break;
        }
    }
    const uint32_t i0 = at(b - 1);
    const uint32_t i1 = at(b);
    const uint32_t frameSpan = mFramePos[i1] - mFramePos[i0];
    if (frameSpan == 0) return 0;
    const int64_t hostSpan = int64_t(mHostTime[i1] - mHostTime[i0]);
    const uint32_t offset = position - mFramePos[i0];
    return mHostTime[i0] + uint64_t(scaled(int64_t(offset), hostSpan, int64_t(frameSpan)));
}

// ---- ring

AudioSMShape AudioSM::shape() const {
    const AudioSMShape s{mChannels, mFrames};
    return s.valid() ? s : AudioSMShape{0, 0};
}

uint32_t AudioSM::getFramePos() const {
    return loadAcquire(mWritePos);
}

void AudioSM::setFramePos(uint32_t position) {
    storeRelease(mWritePos, position);
}

uint32_t AudioSM::getAvailableFrames(uint32_t position) const {
    return loadAcquire(mWritePos) + mWriteOffset - position;
}

void AudioSM::copyIn(AudioSMShape s, uint32_t slot, const int32_t* src, uint32_t n, AudioInt32CopyFunc copy) {
    if (!s.frames) return;
    if (!copy) copy = audioInt32CopySet;
    // At most two runs for n <= frames; a longer write goes round again.
    while (n) {
        const uint32_t run = n < s.frames - slot ? n : s.frames - slot;
        copy(&mSamples[size_t(slot) * s.channels], src, run * s.channels);
        src += size_t(run) * s.channels;
        n -= run;
        slot = 0;
    }
}

void AudioSM::copyOut(AudioSMShape s, uint32_t slot, int32_t* dst, uint32_t n,
                      AudioInt32CopyFunc copy) const {
    if (!s.frames) return;
    while (n) {
        const uint32_t run = n < s.frames - slot ? n : s.frames - slot;
        copy(dst, &mSamples[size_t(slot) * s.channels], run * s.channels);
        dst += size_t(run) * s.channels;
        n -= run;
        slot = 0;
    }
}

void AudioSM::writeFrames(AudioSMShape s, const int32_t* src, uint32_t n, uint32_t offset,
                          AudioInt32CopyFunc copy) {
    if (mZeroHostTime) {
        ++mWriteCounter;
    } else {
        mZeroSampleTime = 0;
        mZeroSeed = 0;
        mWriteCounter = 1;
    }
    mWriteOffset = offset;
    const uint32_t position = loadAcquire(mWritePos);
    if (src) {
        updateZeroTimeStamp(s, n);
        if (s.frames) copyIn(s, (position + offset) & (s.frames - 1), src, n, copy);
    }
    // Readers see the new position only after its samples.
    storeRelease(mWritePos, position + n);
}

void AudioSM::writeFramesAtPos(AudioSMShape s, const int32_t* src, uint32_t n, uint32_t position,
                               uint32_t offset, AudioInt32CopyFunc copy) {
    mWriteOffset = offset;
    storeRelease(mWritePos, position);
    if (src && s.frames) copyIn(s, (position + offset) & (s.frames - 1), src, n, copy);
    storeRelease(mWritePos, position + n);
}

uint64_t AudioSM::read(AudioSMShape s, uint32_t& position, int32_t* dst, uint32_t n, uint64_t& hostTime,
                       AudioInt32CopyFunc copy) const {
    if (dst && copy && s.frames) copyOut(s, position & (s.frames - 1), dst, n, copy);
    const AudioTSData& record = mTSData[loadAcquire(mPublished) == 1 ? 0 : 1];
    hostTime = record.getTS(position);
    position += n;
    return hostTime;
}

void AudioSM::writeTimestamp(uint64_t hostTime) {
    AudioTSData& a = mTSAccumulator;
    const uint32_t position = loadAcquire(mWritePos);
    if (a.mFirstHostTime == 0) {
        a.mFirstFrame = position;
        a.mFirstHostTime = hostTime;
    }
    a.mLastHostTime = hostTime;
    a.mLastFrame = position;
    if (uint32_t(a.mLastFrame - a.mFirstFrame) < mPublishInterval) return;

    // Fill the record readers do not use, then tell them to use it.
    const bool firstPublished = loadAcquire(mPublished) == 1;
    AudioTSData& next = mTSData[firstPublished ? 1 : 0];
    next.mFirstFrame = a.mFirstFrame;
    next.mLastFrame = a.mLastFrame;
    next.mFirstHostTime = a.mFirstHostTime;
    next.mLastHostTime = a.mLastHostTime;
    next.validate();
    storeRelease(mPublished, firstPublished ? 0 : 1);

    a.mFirstFrame = a.mLastFrame;
    a.mFirstHostTime = a.mLastHostTime;
}

uint64_t AudioSM::setZeroSampleTime(uint32_t position) {
    mZeroSampleTime = position;
    const uint64_t hostTime = mTimeStamps.GetTimeStamp(position);
    mZeroHostTime = hostTime;
    mZeroSeed = 0;
    return hostTime;
}

void AudioSM::updateZeroTimeStamp(AudioSMShape s, uint32_t n) {
    const uint64_t zero = mZeroSampleTime;
    if (zero == 0 || s.frames == 0) return;
    // The distance is taken modulo 2^32 like the positions themselves, so the
    // zero time stamp keeps its pace when the write position wraps.
    if (uint32_t(n + loadAcquire(mWritePos) - uint32_t(zero)) < s.frames) return;
    mZeroHostTime = mTimeStamps.GetTimeStamp(uint32_t(zero) + s.frames);
    ++mZeroSeed;
    mZeroSampleTime = zero + s.frames;
}
