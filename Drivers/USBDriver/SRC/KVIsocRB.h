// Isochronous request blocks: one low-latency isochronous transfer of 4 ms
// (a frame list of 4 frames, or of 32 microframes at high speed with an
// interval of 1) with its buffer, and the ring of four such blocks that
// serves one isochronous pipe.
//
// Who owns a block is decided by its use counter alone. A free block has no
// use. `next` hands it out with one; an audio read or write takes a second
// one for its processing (beginProcessing) before it is submitted. The
// completion gives its use back with setCallbackDone, the processing with
// endProcessing, a failed submission at once with unuse. The release that
// ends the last use frees the block, and deletes it when its ring has been
// terminated meanwhile. It resets the block's words before the counter shows
// the block free: from that moment its next owner may take it on another
// thread, and nothing of the release may come after the owner's own writes.
//
// Threads: uses are added and released atomically by the real-time thread,
// the USB completions and the stream control. The words other threads look at
// (processed, callback done, cancelled) are read and written atomically; the
// processing's start publishes the frame list to the real-time thread with
// the processed word, which that thread reads before anything else of the
// block. initForStream and reinit set
// the counter directly and run only while none of the ring's transfers is
// pending. `IsocData::next` is called by the stream start and then only by
// the completions of the ring's own earlier requests.
#pragma once

#include <IOKit/usb/USB.h>

#include <cstddef>
#include <cstdint>

class IOBufferMemoryDescriptor;
class KVFramePatternObserver;
class KVPipeDescriptor;
struct USB_DEC_DATA;

// The isochronous input decoder chosen for a configuration.
typedef uint32_t (*PCM_FORMAT_CONVERTER_USB_TO_HOST)(const USB_DEC_DATA* pDecData);

class KVIsocRB {
  public:
    static constexpr int32_t kFrames = 4;        // frame-list entries of a 4-ms transfer
    static constexpr int32_t kMicroFrames = 32;  // ... in microframe mode
    static constexpr int32_t kMaxEntries = 32;
    static constexpr uint32_t kBufferSize = 4096;  // bytes of a block
    static constexpr uint32_t kMicroFrameBufferSize = 32768;
    static constexpr uint32_t kMaxPacket = 1024;  // the largest high-speed packet
    static constexpr uint32_t kMaxFullSpeedPacket = 1023;

    struct FrameInfo {
        uint32_t mNumFrames;  // audio frames in this entry
        uint32_t mOffset;     // byte offset of the entry's data in the buffer
    };

    KVIsocRB(bool highSpeed, KVPipeDescriptor* pipe);
    ~KVIsocRB();
    KVIsocRB(const KVIsocRB&) = delete;
    KVIsocRB& operator=(const KVIsocRB&) = delete;

    // Kernel memory: null when none is left.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    void checkInit();
    // For the pipe of a new configuration; the buffer is kept when it is
    // large enough and made anew otherwise. Returns mbInit.
    bool reinit(KVPipeDescriptor* pipe);

    // Frame list of a read: every entry one packet, its bytes set to 0xAA.
    void initRead();
    // Frame list of a write: each entry takes the observer's next count.
    // False when the counts do not fit the buffer: the entries past its end
    // then carry no frames and no bytes (the block must not be submitted).
    bool initWrite(KVFramePatternObserver& observer);
    // One byte per entry.
    void initWriteKeepAlive();
    void clearBuffer();
    // Whether a whole transfer at the observer's highest count per entry fits.
    bool canHoldWrites(const KVFramePatternObserver& observer) const;

    // Bytes of entry i that a decoder may read: the actual count, at most the
    // requested count and never past the buffer.
    uint32_t entryBytes(int32_t i) const;
    uint8_t* entryData(int32_t i) const { return mpBytes + mFrameInfo[i].mOffset; }

    // The use-count protocol.
    bool isInUse() const { return useCount() != 0; }
    bool isFree() const { return useCount() == 0; }
    int32_t useCount() const { return __atomic_load_n(&mUseCounter, __ATOMIC_ACQUIRE); }
    // Whether the processing's use is given back (or was never taken).
    bool processed() const { return __atomic_load_n(&mbProcessed, __ATOMIC_ACQUIRE) != 0; }
    bool callbackDone() const { return __atomic_load_n(&mbCallbackDone, __ATOMIC_RELAXED) != 0; }
    bool cancelled() const { return __atomic_load_n(&m_bCancel, __ATOMIC_RELAXED) != 0; }
    void setCallbackDone(bool done) { __atomic_store_n(&mbCallbackDone, uint8_t(done), __ATOMIC_RELAXED); }
    void setCancelled(bool cancelled) { __atomic_store_n(&m_bCancel, uint8_t(cancelled), __ATOMIC_RELAXED); }
    void use();  // one more use
    // Releases one use; the last one frees the block (and may delete it:
    // the caller must not touch it afterwards).
    void unuse(const char* message = nullptr);
    void setCallbackDone();
    // The processing's use of an audio read or write (taken before submission).
    // endProcessing gives it back once; later calls find it gone and do nothing.
    void beginProcessing();
    // The same in two steps, for a write the real-time thread fills: the use
    // is taken before the submission, the block shown to that thread only
    // once the bus has it, so a refused write is never being filled while it
    // is given back. A use held but not shown is given back with unuse.
    void holdForProcessing();
    void showForProcessing();
    void endProcessing();
    void setAutoDeleteOnCompletion(bool flag);
    // Its ring ends: a free block is deleted now, a busy one by its last release.
    void retire();
    // Back to free, with the counter forced (no transfer of the ring is pending).
    void resetForStream();

    IOUSBLowLatencyIsocFrame mFrames[kMaxEntries];
    FrameInfo mFrameInfo[kMaxEntries];
    uint32_t mOutChannels = 0;
    uint32_t mOutBytesPerSample = 0;
    uint32_t mOutBytesPerFrame = 0;
    IOBufferMemoryDescriptor* mBuffer = nullptr;
    uint64_t mFirstFrame = 0;  // bus frame of the first entry (the controller's 64 bits); 0 while free
    int32_t mNumEntries = kFrames;
    uint8_t m_bCancel = 0;  // cancelled: the completion is ignored
    uint8_t mbMicroFrames = 0;
    int32_t mProcessedIndex = 0;  // entries the output processing has filled
    uint8_t mbHighSpeed = 0;
    uint8_t mbAutoDelete = 0;
    uint32_t mMaxPacketSize = kMaxPacket;
    uint32_t mUsableSize = kBufferSize;
    uint32_t mAllocatedSize = 0;
    KVPipeDescriptor* mPipe = nullptr;
    uint8_t* mpBytes = nullptr;
    uint8_t mbInit = 0;  // buffer, its bytes, the pipe and its IOUSBPipe all exist
    volatile int32_t mUseCounter = 0;
    uint8_t mbProcessed = 1;
    uint8_t mbCallbackDone = 1;

  private:
    void setSizes(KVPipeDescriptor* pipe);
    void allocateBuffer();
    void releaseBuffer();
    void resetWords();
    void released(const char* message);
};

// The ring of four request blocks of one isochronous pipe.
struct IsocData {
    static constexpr int32_t kRBs = 4;
    static constexpr uint32_t kDecodeBufferSize = 262144;

    void init();
    bool alloc(bool highSpeed, KVPipeDescriptor* pipe, PCM_FORMAT_CONVERTER_USB_TO_HOST decoder);
    void initForStream(uint64_t busFrame);
    // The block in slot mNext with one use, or null when it is absent, busy
    // or uninitialised: the ring never skips a busy block.
    KVIsocRB* next();
    // The unprocessed block whose first frame comes first (on equal frames
    // the lower slot).
    KVIsocRB* getEarliestUnprocessed();
    void cancel(bool noWait);
    void term();

    KVIsocRB* mRBs[kRBs] = {};
    IOBufferMemoryDescriptor* mDecodeBuffer = nullptr;
    uint8_t* mpUSBFrameInDataBuffer = nullptr;  // the decode buffer's bytes
    int32_t mNext = 0;
    uint64_t mNextTransferFrame = 0;  // bus frame, 64 bits as the controller counts
    uint32_t mErrorCounter = 0;
    PCM_FORMAT_CONVERTER_USB_TO_HOST mDecoder = nullptr;
    // Transfers the stream lost to a refused submission or a busy slot; the
    // ring's next completion makes them again (atomic: completions of one
    // ring may overlap). initForStream clears it.
    volatile SInt32 mLostTransfers = 0;
    // The status of the last refused submission (initForStream clears it).
    IOReturn mLastRefusal = kIOReturnSuccess;

  private:
    bool allocateDecodeBuffer();
};
