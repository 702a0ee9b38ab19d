// The kernel's handle of one audio ring: the shared AudioSM and what the
// kernel keeps of it to itself. A client that maps the ring may write any
// word of it, so the shape (channels and frames) that finds the slots and the
// lock of the time-stamp history live here; the shared header only shows the
// shape. Every ring operation of the kernel goes through this class.
//
// Threads: init and CopyData on request and stream-control threads; the
// writes, reads and time stamps on the real-time thread and in USB
// completions, which never wait here. The shape is one word, so a reader on
// another thread never sees half of a new one.
#pragma once

#include <cstdint>

#include "AudioSM.h"
#include "Mutex.h"

class KVAudioRing {
  public:
    KVAudioRing() = default;
    KVAudioRing(const KVAudioRing&) = delete;
    KVAudioRing& operator=(const KVAudioRing&) = delete;

    // The block the ring lives in (null: none). The ring has no slots until init.
    void bind(AudioSM* shared);
    AudioSM* shared() const { return mpAudioSM; }
    AudioSMShape shape() const;
    uint32_t channels() const { return shape().channels; }
    uint32_t frames() const { return shape().frames; }

    void init(uint32_t channels, uint32_t rate);
    void writeFrames(const int32_t* src, uint32_t n, uint32_t offset, AudioInt32CopyFunc copy = nullptr);
    void writeFramesAtPos(const int32_t* src, uint32_t n, uint32_t position, uint32_t offset,
                          AudioInt32CopyFunc copy = nullptr);
    uint64_t read(uint32_t& position, int32_t* dst, uint32_t n, uint64_t& hostTime,
                  AudioInt32CopyFunc copy) const;
    void writeTimestamp(uint64_t hostTime);
    uint32_t AddTimeStamp(uint64_t hostTime, uint32_t frames, bool relative);
    uint64_t setZeroSampleTime(uint32_t position);
    uint64_t GetTimeStamp(uint32_t position) const;
    void GetLastTimeStamp(uint64_t& hostTime, uint32_t& frames) const;
    void CopyData(QS_TimeStampsBufferData& dst);
    // The host time of the first bulk read since init, shown in the ring's
    // header; later calls change nothing. The kernel's own flag says whether
    // it is set, not the header word.
    void setBulkStartHostTime(uint64_t hostTime);

    // The history's lock (the connections' time-stamp copy holds it).
    Mutex& timeStampsMutex() { return mTimeStampsMutex; }

  private:
    void setShape(AudioSMShape shape);

    AudioSM* mpAudioSM = nullptr;
    uint64_t mShapeWord = 0;  // channels | frames << 32
    uint8_t mbBulkStartSet = 0;
    Mutex mTimeStampsMutex;
};
