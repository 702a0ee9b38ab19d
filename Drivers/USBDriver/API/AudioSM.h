// One audio ring in shared memory: interleaved 32-bit samples and the control
// block through which the kernel and one user-space client agree on frame
// positions and host times. The device has one input ring that every client
// reads; each audio connection writes its own output ring. The layout is shared
// with user space: fixed-width little-endian fields, every offset asserted.
#pragma once

#include <cstddef>
#include <cstdint>

// History of (host time, frame position) pairs as the driver block's copy area
// holds it; the first 12004 bytes of TimeStampsBuffer have this layout.
constexpr uint32_t kTimeStampsCount = 1000;

#pragma pack(push, 4)

struct QS_TimeStampsBufferData {
    uint32_t mCount;
    uint64_t mHostTime[kTimeStampsCount];
    uint32_t mFramePosition[kTimeStampsCount];
};

struct TimeStampsBuffer {
    uint32_t mCount;  // stamps ever stored; entry i lives at i mod 1000
    uint64_t mHostTime[kTimeStampsCount];
    uint32_t mFramePos[kTimeStampsCount];
    uint64_t mLockWord;  // meaningless to user space; the kernel keeps its lock itself
    uint32_t mRunningFramePos;
    uint32_t mCopiedCount;
    uint64_t mFirstHostTime;
    uint32_t mFirstFramePos;
};

struct AudioTSData {
    uint32_t mFirstFrame;
    uint32_t mLastFrame;
    uint64_t mFirstHostTime;
    uint64_t mLastHostTime;
    int64_t mHostTimeSpan;
    int64_t mFrameSpan;
};

// Client state of a ring.
enum : uint32_t {
    kAudioSMClientIdle = 0,
    kAudioSMClientRunning = 1,
    kAudioSMClientAttachPending = 2,
    kAudioSMClientAttachPendingAS = 3,  // the Audio Server plug-in's client
};

constexpr uint32_t kAudioSMMaxSamples = 131072;
constexpr uint32_t kAudioSMSize = 536572;

struct AudioSM {
    int32_t mSamples[kAudioSMMaxSamples];
    uint32_t mChannels;
    uint32_t mFrames;  // largest power of two not above 131072 / channels
    uint32_t mClientState;
    uint32_t mNotification;
    uint32_t mClientFramePos;
    uint64_t mStartHostTime;
    uint64_t mStartInputPos;
    uint64_t mStartOutputPos;
    uint32_t mTimebaseNumer;
    uint32_t mTimebaseDenom;
    uint64_t mBulkStartHostTime;
    uint64_t mAnchorHostTime;
    uint64_t mZeroHostTime;
    uint64_t mZeroSampleTime;
    uint64_t mZeroSeed;
    uint32_t mSampleRate;
    uint32_t mOutputPosition;
    TimeStampsBuffer mTimeStamps;
    uint32_t mWritePos;
    uint32_t mWriteOffset;
    AudioTSData mTSData[2];
    AudioTSData mTSAccumulator;
    uint32_t mPublishInterval;
    uint32_t mPublished;  // 1: mTSData[0] is valid, 0: mTSData[1]
    uint64_t mRingPeriod;
    uint64_t mWriteCounter;

    // (Re)initialises the ring for a stream; a channel count of 0 counts as 2.
    // Runs on request and stream-control threads, never on the real-time thread.
    void init(uint32_t channels, uint32_t rate);
};

#pragma pack(pop)

static_assert(sizeof(QS_TimeStampsBufferData) == 12004);
static_assert(offsetof(QS_TimeStampsBufferData, mHostTime) == 4);
static_assert(offsetof(QS_TimeStampsBufferData, mFramePosition) == 8004);

static_assert(sizeof(TimeStampsBuffer) == 12032);
static_assert(offsetof(TimeStampsBuffer, mLockWord) == 12004);
static_assert(offsetof(TimeStampsBuffer, mRunningFramePos) == 12012);
static_assert(offsetof(TimeStampsBuffer, mCopiedCount) == 12016);
static_assert(offsetof(TimeStampsBuffer, mFirstHostTime) == 12020);
static_assert(offsetof(TimeStampsBuffer, mFirstFramePos) == 12028);

static_assert(sizeof(AudioTSData) == 40);

static_assert(sizeof(AudioSM) == kAudioSMSize);
static_assert(offsetof(AudioSM, mChannels) == 0x80000);
static_assert(offsetof(AudioSM, mFrames) == 0x80004);
static_assert(offsetof(AudioSM, mClientState) == 0x80008);
static_assert(offsetof(AudioSM, mNotification) == 0x8000C);
static_assert(offsetof(AudioSM, mClientFramePos) == 0x80010);
static_assert(offsetof(AudioSM, mStartHostTime) == 0x80014);
static_assert(offsetof(AudioSM, mStartInputPos) == 0x8001C);
static_assert(offsetof(AudioSM, mStartOutputPos) == 0x80024);
static_assert(offsetof(AudioSM, mTimebaseNumer) == 0x8002C);
static_assert(offsetof(AudioSM, mTimebaseDenom) == 0x80030);
static_assert(offsetof(AudioSM, mBulkStartHostTime) == 0x80034);
static_assert(offsetof(AudioSM, mAnchorHostTime) == 0x8003C);
static_assert(offsetof(AudioSM, mZeroHostTime) == 0x80044);
static_assert(offsetof(AudioSM, mZeroSampleTime) == 0x8004C);
static_assert(offsetof(AudioSM, mZeroSeed) == 0x80054);
static_assert(offsetof(AudioSM, mSampleRate) == 0x8005C);
static_assert(offsetof(AudioSM, mOutputPosition) == 0x80060);
static_assert(offsetof(AudioSM, mTimeStamps) == 0x80064);
static_assert(offsetof(AudioSM, mWritePos) == 0x82F64);
static_assert(offsetof(AudioSM, mWriteOffset) == 0x82F68);
static_assert(offsetof(AudioSM, mTSData) == 0x82F6C);
static_assert(offsetof(AudioSM, mTSAccumulator) == 0x82FBC);
static_assert(offsetof(AudioSM, mPublishInterval) == 0x82FE4);
static_assert(offsetof(AudioSM, mPublished) == 0x82FE8);
static_assert(offsetof(AudioSM, mRingPeriod) == 0x82FEC);
static_assert(offsetof(AudioSM, mWriteCounter) == 0x82FF4);
