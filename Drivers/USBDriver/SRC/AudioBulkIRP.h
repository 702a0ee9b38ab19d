// The request block of one bulk audio transfer: a 32768-byte buffer of 64
// blocks of 512 bytes and the words that say who owns it.
//
// A block is free when no transfer is queued on it (use counter 0) and the
// real-time side has processed everything it landed (use number 0). The
// stream control thread or a USB completion takes it with useIn/useOut for
// the next transfer; the completion gives the counter back with unuse and
// sets the completed flag; the real-time thread reads the landed blocks, also
// while the transfer still runs, and hands the block back by clearing the use
// number. Those four words are the only ones two threads share: the counter
// changes atomically, the others are stored with release and loaded with
// acquire ordering.
#pragma once

#include <cstdint>

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

class IOBufferMemoryDescriptor;
class KVDevice;
class KVPipeDescriptor;

// The argument of prepare: which direction the block serves and the channel
// count the stream starts with.
struct AuIrpInit {
    uint8_t bInput;
    uint32_t uChannels;
};

class AudioBulkIRP {
  public:
    static constexpr uint32_t kBlockBytes = 512;
    static constexpr uint32_t kBlocks = 64;
    static constexpr uint32_t kTransferBytes = kBlockBytes * kBlocks;  // 32768
    // An input block whose last 8 bytes still hold these two words (little
    // endian, bytes 504..507 and 508..511) has not been filled by the device.
    static constexpr uint32_t kSentinelHead = 0xDEADBEEF;
    static constexpr uint32_t kSentinelTail = 0xBAADF00D;
    static constexpr uint32_t kSentinelOffset = kBlockBytes - 8;
    // Output blocks: the engine's two bytes behind the encoded audio.
    static constexpr uint32_t kMidiByte = 480;
    static constexpr uint32_t kControlPortByte = 481;
    static constexpr uint8_t kNoMidi = 0xFD;
    static constexpr uint8_t kNoControlPort = 0xFF;

    AudioBulkIRP() = default;
    AudioBulkIRP(const AudioBulkIRP&) = delete;
    AudioBulkIRP& operator=(const AudioBulkIRP&) = delete;

    // Device construction: no pipe, no buffer, counters 0.
    void init(KVDevice* device);
    // A physically contiguous buffer below 4 GB for `pipe`; false without a
    // pipe, when the block has one already, or when no memory is left.
    // Configuration thread.
    bool allocData(KVPipeDescriptor* pipe);
    // A block of a new configuration that has its buffer already serves the
    // new configuration's pipe.
    void setPipe(KVPipeDescriptor* pipe) { mPipe = pipe; }
    // Stream start: the block holds nothing unprocessed (refused and logged
    // while a transfer holds it).
    void prepare(const AuIrpInit& init);
    // Takes a free block for the transfer `number` and prepares its buffer
    // (input: the sentinel words in every block; output: the engine bytes and
    // silence). False when the block is not free.
    bool useIn(uint32_t number);
    bool useOut(uint32_t number, bool log);
    // The transfer's (or a failed submission's) use ends.
    void unuse();
    void cancel();
    // Gives the buffer up and forgets the pipe (the device object's end).
    void term();

    // ---- the shared words
    bool hasBuffer() const { return mData != nullptr; }
    SInt32 useCounter() const { return __atomic_load_n(&mUseCounter, __ATOMIC_ACQUIRE); }
    uint32_t useNumber() const { return __atomic_load_n(&mUseNumber, __ATOMIC_ACQUIRE); }
    // Real-time side: every landed block is processed; the block is free for
    // the next transfer once its counter is 0 too.
    void release() { __atomic_store_n(&mUseNumber, 0u, __ATOMIC_RELEASE); }
    bool completed() const { return __atomic_load_n(&mbCompleted, __ATOMIC_ACQUIRE) != 0; }
    // Completion: the result first, then the flag.
    void setResult(IOReturn status, uint32_t transferred);
    void setCompleted() { __atomic_store_n(&mbCompleted, uint8_t(1), __ATOMIC_RELEASE); }
    // Whether block i still holds both sentinel words.
    bool sentinelsIntact(uint32_t i) const;
    // Blocks of a completed transfer: the whole blocks it moved, at most 64.
    uint32_t completedBlocks() const;
    uint8_t* block(uint32_t i) const { return mData + i * kBlockBytes; }

    KVPipeDescriptor* mPipe = nullptr;
    KVDevice* mDevice = nullptr;
    volatile SInt32 mUseCounter = 0;
    uint32_t mUseNumber = 0;   // the transfer held; 0: nothing unprocessed
    uint32_t mBlocksDone = 0;  // blocks the real-time side has processed (real-time thread)
    uint8_t mbCompleted = 0;
    IOBufferMemoryDescriptor* mIRP = nullptr;
    uint8_t* mData = nullptr;
    uint32_t mTransferedBytes = 0;
    IOReturn mStatus = kIOReturnSuccess;
    AuIrpInit mInit{0, 0};

  private:
    bool take();
};
