// The transfer buffer of the raw USB MIDI device: one physically contiguous
// buffer with a used, a cancel and an auto-delete flag. Free -> used
// (setUsed(true) when its transfer is issued) -> free (setUsed(false) at the
// completion); a buffer set to auto-delete deletes itself when it becomes free.
// The flags are plain bytes: one transfer at a time uses a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

class IOBufferMemoryDescriptor;
class MidiQueue;
class USBMidiPattern;
struct MidiIO;

class MidiRB {
  public:
    explicit MidiRB(uint16_t size);
    virtual ~MidiRB();
    MidiRB(const MidiRB&) = delete;
    MidiRB& operator=(const MidiRB&) = delete;

    // Kernel memory: null when none is left.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    bool isInitialized() const { return mpMemory != nullptr; }
    uint8_t* getData() const { return mpBuffer; }
    IOBufferMemoryDescriptor* getMemory() const { return mpMemory; }
    bool isUsed() const { return mbUsed; }
    bool isCancelled() const { return mbCancel; }
    bool isAutoDelete() const { return mbAutoDelete; }
    uint16_t getSize() const { return mSize; }

    void setCancel(bool cancel) { mbCancel = cancel; }
    // Becoming free clears the cancel flag and deletes a buffer set to auto-delete.
    void setUsed(bool used);
    void setAutoDeleteOnCompletion(bool autoDelete);
    void release();

    // Buffer operations; without a buffer they do nothing and give 0.
    void initReadMidi();   // every byte the filler 0xFD
    void initWriteMidi();  // bytes 0..7 filler, 8..11 0x55
    // Bytes 0..3 into input port 1, 4..7 into port 2; the bytes stored.
    uint32_t getMidiData(MidiIO* port1, MidiIO* port2);
    // Fills a raw USB MIDI OUT packet from the two queues at the pattern's
    // pace (at most 4 bytes each); the bytes still queued afterwards.
    int32_t placeMidiData(USBMidiPattern* pattern, MidiQueue* queue1, MidiQueue* queue2);

  private:
    IOBufferMemoryDescriptor* mpMemory = nullptr;
    bool mbCancel = false;
    bool mbUsed = false;
    bool mbAutoDelete = false;
    uint8_t* mpBuffer = nullptr;
    uint16_t mSize;
};
