// The kernel's initialisation of an audio ring.
#include "AudioSM.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <mach/mach_time.h>

#include <cstring>

namespace {

uint32_t largestPowerOfTwoNotAbove(uint32_t n) {
    uint32_t p = 1;
    while (p <= n / 2) p *= 2;
    return n ? p : 0;
}

void initTimeStamps(TimeStampsBuffer& ts) {
    KVIOTrace trace("TimeStampsBuffer::Init", 0);
    std::memset(&ts, 0, sizeof ts);
}

}  // namespace

void AudioSM::init(uint32_t channels, uint32_t rate) {
    KVIOTrace trace("AudioSM::init", int(channels));
    trace.trace("rate", int(rate));

    std::memset(mSamples, 0, sizeof mSamples);
    mChannels = channels;
    mSampleRate = rate;
    mPublishInterval = rate / 4;
    std::memset(mTSData, 0, sizeof mTSData);
    std::memset(&mTSAccumulator, 0, sizeof mTSAccumulator);
    mPublished = 1;

    if (channels == 0) {
        IOLog("AudioSM::init nChannels is 0\n");
        channels = 2;
        mChannels = 2;
    }
    mWritePos = 0;
    // Worked out here: the client may write its ring at any time.
    const uint32_t frames = largestPowerOfTwoNotAbove(kAudioSMMaxSamples / channels);
    mFrames = frames;
    mWriteOffset = 0;
    mNotification = 0;
    mClientState = kAudioSMClientIdle;
    mClientFramePos = 0;

    initTimeStamps(mTimeStamps);
    mach_timebase_info_data_t timebase{};
    mach_timebase_info(&timebase);
    mTimebaseNumer = timebase.numer;
    mTimebaseDenom = timebase.denom;
    // A rate of 0 (no stream settings yet) leaves the period 0 instead of dividing by it.
    mRingPeriod = (rate && timebase.numer)
                      ? (uint64_t(frames) * 1000000000ull / rate) * timebase.denom / timebase.numer
                      : 0;

    mZeroSampleTime = 0;
    mZeroSeed = 0;
    mZeroHostTime = 0;
    mBulkStartHostTime = 0;
    mAnchorHostTime = 0;

    if (frames * channels != kAudioSMMaxSamples)
        IOLog("AudioSM::init nUsedSamples != nMaxSamples %d - %d\n", int(frames * channels),
              int(kAudioSMMaxSamples));
}
