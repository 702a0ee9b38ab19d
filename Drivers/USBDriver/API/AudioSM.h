// One audio ring in shared memory: interleaved 32-bit samples and the control
// block through which the kernel and one user-space client agree on frame
// positions and host times. The device has one input ring that every client
// reads; each audio connection writes its own output ring. The layout is shared
// with user space: fixed-width little-endian fields, every offset asserted.
//
// The routines here are compiled into the kernel and into the plug-ins, so they
// use nothing of either. Every one that finds a sample slot takes the ring's
// shape (channels, frames) as an argument: the kernel passes the shape it keeps
// to itself (KVAudioRing), never the header words, which any client that maps
// the ring can overwrite. The plug-ins pass shape(), the header checked.
//
// Frame positions are free-running unsigned 32-bit counters; the slot of
// position p is p mod frames, a power of two, so the slots stay continuous
// when a counter wraps past 2^32.
#pragma once

#include <cstddef>
#include <cstdint>

class Mutex;

// ---- sample routines: (destination, source, sample count); no bounds beyond the count

typedef void (*AudioInt32CopyFunc)(int32_t* dst, const int32_t* src, uint32_t n);
typedef void (*AudioInt32ClearFunc)(int32_t* dst, uint32_t n);

void audioInt32CopySet(int32_t* dst, const int32_t* src, uint32_t n);
// dst[i] += src[i], wrapping.
void audioInt32CopyAdd(int32_t* dst, const int32_t* src, uint32_t n);
// dst[i] = src[i] / 256, rounding towards zero: 32-bit samples to the output ring's 24 bits.
void audioInt32CopyShift(int32_t* dst, const int32_t* src, uint32_t n);
void audioInt32Clear(int32_t* dst, uint32_t n);
void audioInt32ClearNot(int32_t* dst, uint32_t n);
// A 24-bit sum to bits 31..8, saturated: below -0x800000 gives 0x80000000, at
// or above 0x800000 gives 0x7FFFFF00.
void audioInt32Saturate(int32_t* dst, uint32_t n);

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
    uint64_t mLockWord;  // always 0: the kernel keeps the entries' lock to itself
    uint32_t mRunningFramePos;
    uint32_t mCopiedCount;
    uint64_t mFirstHostTime;
    uint32_t mFirstFramePos;

    // Newest pair; entry 0 while none is stored.
    void GetLastTimeStamp(uint64_t& hostTime, uint32_t& frames) const;
    // Host time of a frame position, interpolated on the window of the last
    // min(count, 1000) entries (extrapolated past the newest; a position
    // before the oldest gets the oldest's host time). 0 with fewer than two
    // entries or equal frame positions at both ends of the segment.
    uint64_t GetTimeStamp(uint32_t position) const;

    // ---- kernel only (OSX/KVAudioRing.cpp); `mutex` guards the entries.
    void Init();
    // Moves the running frame position on and stores the pair unless the
    // mutex is busy (then the pair is dropped). Any thread; never waits.
    uint32_t AddTimeStamp(Mutex& mutex, uint64_t hostTime, uint32_t frames, bool relative);
    // The entries not copied yet into the driver block's copy area. Waits for the mutex.
    void CopyData(Mutex& mutex, QS_TimeStampsBufferData& dst);
};

// A timing record: host times of two frame positions a quarter second apart.
struct AudioTSData {
    uint32_t mFirstFrame;
    uint32_t mLastFrame;
    uint64_t mFirstHostTime;
    uint64_t mLastHostTime;
    int64_t mHostTimeSpan;
    int64_t mFrameSpan;

    void init();
    // Spans from the two ends.
    void validate();
    // (p - first frame) * host-time span / frame span + first host time, the
    // difference taken across the 32-bit wrap; 0 without a frame span.
    uint64_t getTS(uint32_t position) const;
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

// What a ring's slots are: channels per frame and frames, a power of two with
// channels x frames at most 131072. frames 0: no slots (nothing is copied).
struct AudioSMShape {
    uint32_t channels;
    uint32_t frames;

    // The shape init gives a channel count (which must be 1 to 131072).
    static AudioSMShape forChannels(uint32_t channels);
    bool valid() const;
};

struct AudioSM {
    int32_t mSamples[kAudioSMMaxSamples];
    uint32_t mChannels;  // shows the shape; the kernel never reads it back
    uint32_t mFrames;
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

    // The shape the header shows, or no slots when it is not a shape init
    // could have made. For user space, which has nothing better.
    AudioSMShape shape() const;

    uint32_t getFramePos() const;
    void setFramePos(uint32_t position);
    // Frames a reader at `position` has ahead of it: write position + write
    // offset - position, unsigned 32-bit.
    uint32_t getAvailableFrames(uint32_t position) const;

    // Writes n frames at slot (write position + offset) and advances the write
    // position by n (a null source only advances). A null copy is
    // audioInt32CopySet. With data, the zero time stamp moves on first.
    void writeFrames(AudioSMShape shape, const int32_t* src, uint32_t n, uint32_t offset,
                     AudioInt32CopyFunc copy);
    // Sets the write position first; leaves the zero time stamp and the write counter alone.
    void writeFramesAtPos(AudioSMShape shape, const int32_t* src, uint32_t n, uint32_t position,
                          uint32_t offset, AudioInt32CopyFunc copy);
    // Copies n frames from the slot of `position` (when dst and copy are
    // given), gives the host time of `position` from the published timing
    // record (also as the result) and advances `position` by n.
    uint64_t read(AudioSMShape shape, uint32_t& position, int32_t* dst, uint32_t n, uint64_t& hostTime,
                  AudioInt32CopyFunc copy) const;
    // Accumulates (write position, host time) and publishes a timing record
    // each time the accumulator covers the publish interval.
    void writeTimestamp(uint64_t hostTime);
    // Zero sample time := position, zero host time := its host time, seed := 0.
    uint64_t setZeroSampleTime(uint32_t position);
    // A write of n frames that reaches the zero sample time's slot one ring
    // later moves the zero time stamp on by one ring.
    void updateZeroTimeStamp(AudioSMShape shape, uint32_t n);

    // The same with the header's shape, for user space.
    void writeFrames(const int32_t* src, uint32_t n, uint32_t offset, AudioInt32CopyFunc copy) {
        writeFrames(shape(), src, n, offset, copy);
    }
    void writeFramesAtPos(const int32_t* src, uint32_t n, uint32_t position, uint32_t offset,
                          AudioInt32CopyFunc copy) {
        writeFramesAtPos(shape(), src, n, position, offset, copy);
    }
    uint64_t read(uint32_t& position, int32_t* dst, uint32_t n, uint64_t& hostTime,
                  AudioInt32CopyFunc copy) const {
        return read(shape(), position, dst, n, hostTime, copy);
    }

    // ---- kernel only (OSX/KVAudioRing.cpp)
    // (Re)initialises the ring and returns its shape in `own`. Channels 0
    // count as 2. Request and stream-control threads, never the real-time one.
    void init(AudioSMShape& own, uint32_t channels, uint32_t rate);
    // Adds a pair to the history; the first one of a ring also adds the anchor.
    uint32_t AddTimeStamp(AudioSMShape own, Mutex& mutex, uint64_t hostTime, uint32_t frames, bool relative);

  private:
    void copyIn(AudioSMShape shape, uint32_t slot, const int32_t* src, uint32_t n, AudioInt32CopyFunc copy);
    void copyOut(AudioSMShape shape, uint32_t slot, int32_t* dst, uint32_t n, AudioInt32CopyFunc copy) const;
};

#pragma pack(pop)

static_assert(sizeof(QS_TimeStampsBufferData) == 12004);
static_assert(offsetof(QS_TimeStampsBufferData, mHostTime) == 4);
static_assert(offsetof(QS_TimeStampsBufferData, mFramePosition) == 8004);

static_assert(sizeof(TimeStampsBuffer) == 12032);
static_assert(offsetof(TimeStampsBuffer, mHostTime) == 4);
static_assert(offsetof(TimeStampsBuffer, mFramePos) == 8004);
static_assert(offsetof(TimeStampsBuffer, mLockWord) == 12004);
static_assert(offsetof(TimeStampsBuffer, mRunningFramePos) == 12012);
static_assert(offsetof(TimeStampsBuffer, mCopiedCount) == 12016);
static_assert(offsetof(TimeStampsBuffer, mFirstHostTime) == 12020);
static_assert(offsetof(TimeStampsBuffer, mFirstFramePos) == 12028);

static_assert(sizeof(AudioTSData) == 40);
static_assert(offsetof(AudioTSData, mLastFrame) == 4);
static_assert(offsetof(AudioTSData, mFirstHostTime) == 8);
static_assert(offsetof(AudioTSData, mLastHostTime) == 16);
static_assert(offsetof(AudioTSData, mHostTimeSpan) == 24);
static_assert(offsetof(AudioTSData, mFrameSpan) == 32);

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
static_assert(offsetof(AudioSM, mTSData) + sizeof(AudioTSData) == 0x82F94);
static_assert(offsetof(AudioSM, mTSAccumulator) == 0x82FBC);
static_assert(offsetof(AudioSM, mPublishInterval) == 0x82FE4);
static_assert(offsetof(AudioSM, mPublished) == 0x82FE8);
static_assert(offsetof(AudioSM, mRingPeriod) == 0x82FEC);
static_assert(offsetof(AudioSM, mWriteCounter) == 0x82FF4);
