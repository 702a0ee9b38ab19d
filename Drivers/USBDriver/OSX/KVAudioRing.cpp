// The kernel's side of the audio ring: its initialisation, the time-stamp
// history's locked steps, and the handle that keeps the ring's shape and lock
// out of the shared block.
#include "KVAudioRing.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <mach/mach_time.h>

#include <cstring>

// ---- AudioSM and TimeStampsBuffer: the kernel's operations

void TimeStampsBuffer::Init() {
    KVIOTrace trace("TimeStampsBuffer::Init", 0);
    // The lock is the kernel's own (KVAudioRing); the word that once held it stays 0.
    std::memset(this, 0, sizeof *this);
}

// The running position moves even when the pair is then dropped, so later relative counts stay
// right: at position 1000 a relative 512 gives 1512, stored or not. Returns the number of pairs
// entered so far. A zero count is logged but still recorded, as happens with the anchor pair from
// AudioSM::AddTimeStamp.
uint32_t TimeStampsBuffer::AddTimeStamp(Mutex& mutex, uint64_t hostTime, uint32_t frames, bool relative) {
    if (frames == 0) IOLog("AddTimeStamp %llu %d \n", static_cast<unsigned long long>(hostTime), 0);
    if (mFirstHostTime == 0) {
        mFirstHostTime = hostTime;
        mFirstFramePos = frames;
    }
    if (relative) frames += mRunningFramePos;
    mRunningFramePos = frames;
    // A completion never waits: while CopyData holds the entries the pair is dropped.
    if (!mutex.trylock()) return __atomic_load_n(&mCount, __ATOMIC_ACQUIRE);
    const uint32_t count = mCount;
    const uint32_t i = count % kTimeStampsCount;
    mHostTime[i] = hostTime;
    mFramePos[i] = frames;
    // Stored after both halves of the entry, so a reader that loads the count with acquire finds
    // the entry complete.
    __atomic_store_n(&mCount, count + 1, __ATOMIC_RELEASE);
    mutex.unlock();
    return count + 1;
}

// Copies only the pairs entered since the last call, each to the same index in dst. With 5 copied
// and 8 entered, entries 5, 6 and 7 go over, modulo kTimeStampsCount. What one call has taken is
// not copied again for another destination.
void TimeStampsBuffer::CopyData(Mutex& mutex, QS_TimeStampsBufferData& dst) {
    mutex.lock("Timestamp");
    const uint32_t count = mCount;
    const uint32_t copied = mCopiedCount;
    // Unsigned subtraction stays right when the count wraps. If more pairs arrived than the
    // history holds, the older ones are already overwritten and the whole ring is copied once. The
    // limit and the modulo keep the index in range whatever the shared counters contain.
    uint32_t n = count - copied;
    if (n > kTimeStampsCount) n = kTimeStampsCount;
    for (uint32_t k = 0, i = copied % kTimeStampsCount; k < n; ++k, i = (i + 1) % kTimeStampsCount) {
        dst.mHostTime[i] = mHostTime[i];
        dst.mFramePosition[i] = mFramePos[i];
    }
    dst.mCount = count;
    mCopiedCount = count;
    mutex.unlock();
}

void AudioSM::init(AudioSMShape& own, uint32_t channels, uint32_t rate) {
    KVIOTrace trace("AudioSM::init", int(channels));
    trace.trace("rate", int(rate));

    std::memset(mSamples, 0, sizeof mSamples);
    mChannels = channels;
    mSampleRate = rate;
    // A quarter of a second in frames: 12000 at 48000.
    mPublishInterval = rate / 4;
    mTSData[0].init();
    mTSData[1].init();
    mTSAccumulator.init();
    mPublished = 1;

    if (channels == 0) {
        IOLog("AudioSM::init nChannels is 0\n");
        channels = 2;
        mChannels = 2;
    } else if (channels > kAudioSMMaxSamples) {
        // Not one frame would fit; the count came from a block a client can write.
        IOLog("AudioSM::init nChannels %u above %u\n", unsigned(channels), unsigned(kAudioSMMaxSamples));
        channels = 2;
        mChannels = 2;
    }
    // Computed from the corrected channel count and handed back through own; mFrames is only the
    // copy shown in the header.
    own = AudioSMShape::forChannels(channels);
    mWritePos = 0;
    mFrames = own.frames;
    mWriteOffset = 0;
    mNotification = 0;
    mClientState = kAudioSMClientIdle;
    mClientFramePos = 0;

    mTimeStamps.Init();
    // Nanoseconds are ticks * numer / denom, so the period in host ticks multiplies by denom and
    // divides by numer. 4096 frames at 48000 last 85333333 ns, which is 2047999 ticks with a
    // timebase of 125/3.
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    mTimebaseNumer = timebase.numer;
    mTimebaseDenom = timebase.denom;
    // A rate of 0 (no stream settings yet) leaves the period 0 instead of dividing by it.
    mRingPeriod = (rate && timebase.numer)
                      ? (uint64_t(own.frames) * 1000000000ull / rate) * timebase.denom / timebase.numer
                      : 0;

    mZeroSampleTime = 0;
    mZeroSeed = 0;
    mZeroHostTime = 0;
    mBulkStartHostTime = 0;
    mAnchorHostTime = 0;

    if (own.frames * channels != kAudioSMMaxSamples)
        IOLog("AudioSM::init nUsedSamples != nMaxSamples %d - %d\n", int(own.frames * channels),
              int(kAudioSMMaxSamples));
}

// The first call after init enters an extra pair, the estimated host time of position 0, ahead of
// its own. With a ring of 4096 frames and a period of 85333333 ticks, a first block of 1024 frames
// puts the anchor 21333333 ticks before hostTime.
uint32_t AudioSM::AddTimeStamp(AudioSMShape own, Mutex& mutex, uint64_t hostTime, uint32_t frames,
                               bool relative) {
    if (mAnchorHostTime == 0) {
        // The host time of frame position 0, extrapolated back over this block.
        const uint64_t back = own.frames ? uint64_t(frames) * mRingPeriod / own.frames : 0;
        const uint64_t anchor = hostTime - back;
        mAnchorHostTime = anchor;
        mTimeStamps.AddTimeStamp(mutex, anchor, 0, relative);
    }
    return mTimeStamps.AddTimeStamp(mutex, hostTime, frames, relative);
}

// ---- KVAudioRing

void KVAudioRing::bind(AudioSM* shared) {
    mpAudioSM = shared;
    setShape({0, 0});
}

// Low half channels, high half frames: 2 channels and 4096 frames are 0x0000100000000002.
AudioSMShape KVAudioRing::shape() const {
    const uint64_t word = __atomic_load_n(&mShapeWord, __ATOMIC_ACQUIRE);
    return {uint32_t(word), uint32_t(word >> 32)};
}

void KVAudioRing::setShape(AudioSMShape shape) {
    __atomic_store_n(&mShapeWord, uint64_t(shape.channels) | uint64_t(shape.frames) << 32, __ATOMIC_RELEASE);
}

void KVAudioRing::init(uint32_t channels, uint32_t rate) {
    if (!mpAudioSM) return;
    AudioSMShape own{};
    mpAudioSM->init(own, channels, rate);
    // Published only after the block is set up; until then other threads still work with the
    // previous shape.
    setShape(own);
    // Cleared after AudioSM::init has zeroed mBulkStartHostTime. Cleared earlier, a time set in
    // between would be wiped while the flag still said it was set.
    __atomic_store_n(&mbBulkStartSet, uint8_t(0), __ATOMIC_RELEASE);
}

// The exchange lets exactly one caller through after each init, even if several arrive together.
// Without a ring the flag is left untouched.
void KVAudioRing::setBulkStartHostTime(uint64_t hostTime) {
    if (!mpAudioSM || __atomic_exchange_n(&mbBulkStartSet, uint8_t(1), __ATOMIC_ACQ_REL)) return;
    mpAudioSM->mBulkStartHostTime = hostTime;
}

// The shape is loaded once and passed by value, so one write uses the same channels and frames
// throughout.
void KVAudioRing::writeFrames(const int32_t* src, uint32_t n, uint32_t offset, AudioInt32CopyFunc copy) {
    if (mpAudioSM) mpAudioSM->writeFrames(shape(), src, n, offset, copy);
}

void KVAudioRing::writeFramesAtPos(const int32_t* src, uint32_t n, uint32_t position, uint32_t offset,
                                   AudioInt32CopyFunc copy) {
    if (mpAudioSM) mpAudioSM->writeFramesAtPos(shape(), src, n, position, offset, copy);
}

uint64_t KVAudioRing::read(uint32_t& position, int32_t* dst, uint32_t n, uint64_t& hostTime,
                           AudioInt32CopyFunc copy) const {
    hostTime = 0;
    if (!mpAudioSM) return 0;
    return mpAudioSM->read(shape(), position, dst, n, hostTime, copy);
}

void KVAudioRing::writeTimestamp(uint64_t hostTime) {
    if (mpAudioSM) mpAudioSM->writeTimestamp(hostTime);
}

uint32_t KVAudioRing::AddTimeStamp(uint64_t hostTime, uint32_t frames, bool relative) {
    if (!mpAudioSM) return 0;
    return mpAudioSM->AddTimeStamp(shape(), mTimeStampsMutex, hostTime, frames, relative);
}

uint64_t KVAudioRing::setZeroSampleTime(uint32_t position) {
    return mpAudioSM ? mpAudioSM->setZeroSampleTime(position) : 0;
}

uint64_t KVAudioRing::GetTimeStamp(uint32_t position) const {
    return mpAudioSM ? mpAudioSM->mTimeStamps.GetTimeStamp(position) : 0;
}

// Both results are zeroed first, so a handle without a ring reports 0 and 0 rather than leaving
// them unset.
void KVAudioRing::GetLastTimeStamp(uint64_t& hostTime, uint32_t& frames) const {
    hostTime = 0;
    frames = 0;
    if (mpAudioSM) mpAudioSM->mTimeStamps.GetLastTimeStamp(hostTime, frames);
}

void KVAudioRing::CopyData(QS_TimeStampsBufferData& dst) {
    if (mpAudioSM) mpAudioSM->mTimeStamps.CopyData(mTimeStampsMutex, dst);
}
