// The HAL device's IO buffers and sample converters. Per direction one pair:
// the client side in the format the IOProcs chose (32-bit float or integer),
// the hardware side as the kernel's rings carry it (32-bit integers,
// interleaved). Both sides hold 1024 frames, the largest buffer the device
// offers, so a pass never allocates.
//
// Threads: the buffers are built by host threads, the main run loop and the
// IO thread; the IO thread uses them in its passes. A rebuild that replaces
// memory hands the old blocks to a RetiredBlocks list instead of freeing
// them, and the IO thread frees that list between passes, so a pass never
// sees its memory go.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <cstdint>
#include <mutex>
#include <vector>

// Blocks that are freed later, at a moment nobody uses them.
class RetiredBlocks {
  public:
    RetiredBlocks() = default;
    ~RetiredBlocks() { freeAll(); }
    RetiredBlocks(const RetiredBlocks&) = delete;
    RetiredBlocks& operator=(const RetiredBlocks&) = delete;

    void add(void* block);
    void freeAll();
    size_t count() const;

  private:
    mutable std::mutex m_lock;
    std::vector<void*> m_blocks;
};

struct AudioIOBuffer {
    static constexpr uint32_t kMaxFrames = 1024;

    AudioBufferList mList;  // one buffer: client channels, byte size, client data
    int32_t* mHardwareData;
    uint32_t mHardwareSamples;  // frames x hardware channels of the current size
    uint32_t mBufferChannels;   // hardware channels

    // The empty state; frees nothing.
    void init();
    // Frees both sides (or retires them) and leaves the empty state.
    void term(RetiredBlocks* retired = nullptr);
    // Both sides for these channel counts; new memory only when a count
    // changed (the old goes to `retired` when given). False, and empty, when
    // memory is short.
    bool create(uint32_t hardwareChannels, uint32_t clientChannels, uint32_t frames,
                RetiredBlocks* retired = nullptr);

    uint32_t clientChannels() const { return mList.mBuffers[0].mNumberChannels; }
    void* clientData() const { return mList.mBuffers[0].mData; }
    uint32_t clientBytes() const { return mList.mBuffers[0].mDataByteSize; }
};

// Converters. Counts are unsigned 32-bit; a null pointer skips the work.
// Per frame the first min(source, destination) channels are taken and the
// rest of both frames is skipped.
void convertIntToFloat(const int32_t* source, uint32_t sourceChannels, Float32* destination,
                       uint32_t destinationChannels, uint32_t frames);
void audioMapChannelsSet(const int32_t* source, uint32_t sourceChannels, int32_t* destination,
                         uint32_t destinationChannels, uint32_t frames);
// d += s, wrapping as 32-bit unsigned addition does.
void audioMapChannelsAdd(const int32_t* source, uint32_t sourceChannels, int32_t* destination,
                         uint32_t destinationChannels, uint32_t frames);
// In place over frames x channels samples. Float to integer saturates at the
// 32-bit range (NaN gives 0) and truncates toward zero.
void audioConvertFloatToSInt32LowAligned(void* buffer, uint32_t frames, uint32_t channels);   // x 2^23
void audioConvertFloatToSInt32(void* buffer, uint32_t frames, uint32_t channels);             // x 2^31
void audioConvertSint32ToSInt32LowAligned(void* buffer, uint32_t frames, uint32_t channels);  // / 256
