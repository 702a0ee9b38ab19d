// The class-compliant USB MIDI object of the device object, made at start for
// devices of the maker's interface family that use raw MIDI (the product
// among them) and driven beside the WQ transport. Its pipe assignment does
// nothing, so its pipes stay null for its whole life: it fills its own MIDI
// block but makes no transfer buffers, issues no transfer and holds no
// bandwidth. All of the product's MIDI goes through the WQ transport.
//
// Called from the device start, the service's configuration and stream
// control (their threads and locks); the completions would come in USB
// completion context.
#pragma once

#include <cstddef>
#include <cstdint>

#include <IOKit/IOReturn.h>
#include <SharedMemory.h>
#include <USBMidiPattern.h>

class KVKernelDeviceTEMBRAORVEX;
class KVInterfaceDescriptor;
class KVPipeDescriptor;
class MidiRB;
class KVDevice;
struct MidiSM;

class USBMidiDevice {
  public:
    static constexpr int kBuffers = 4;  // of each direction
    static constexpr uint32_t kWriteLength = 9;
    static constexpr uint32_t kWriteTimeoutMs = 1000;
    static constexpr int kStartReads = 3;

    explicit USBMidiDevice(KVKernelDeviceTEMBRAORVEX& service);
    ~USBMidiDevice();
    USBMidiDevice(const USBMidiDevice&) = delete;
    USBMidiDevice& operator=(const USBMidiDevice&) = delete;

    // Kernel memory: null when none is left.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    // False (and the device start fails) without its block or the device's
    // driver block; the block takes the device's identity.
    bool init(bool isUSB2, const KVDevice& device);
    void assignPipes(KVInterfaceDescriptor* interface);
    bool initPipes();
    void closePipes();
    void configurationDone();
    void start();
    void stop();
    void requestMidiIn();
    MidiRB* findFreeRequestBlock(bool input);
    bool read(MidiRB* rb);
    bool write(MidiRB* rb);
    void terminateRBs();
    void term();
    uint32_t getAllocatedBandWidth() const;
    void processMidi();
    void requestMidiOut() {}
    void readComplete(MidiRB* rb, uint32_t count);
    void writeComplete(MidiRB* rb);
    void retain();
    void release();

    bool isRunning() const { return mbRunning; }
    bool wasStarted() const { return mbStartedOnce; }
    int32_t getRefCount() const { return mRefCount; }
    // Transfer buffers made so far (none for the product) and transfers issued.
    int buffers() const;
    uint32_t transfersIssued() const { return mTransfers; }
    MidiSM* getMidiSM() const { return mpMidiSM; }

  private:
    static void readCompletion(void* target, void* parameter, IOReturn status, UInt32 bytesRemaining);
    static void writeCompletion(void* target, void* parameter, IOReturn status, UInt32 bytesRemaining);

    KVKernelDeviceTEMBRAORVEX& mService;
    bool mbIsUSB2 = false;
    bool mbStartedOnce = false;
    bool mbRunning = false;
    int32_t mRefCount = 1;
    KVPipeDescriptor* mpInPipe = nullptr;
    KVPipeDescriptor* mpOutPipe = nullptr;
    MidiRB* mpOutRBs[kBuffers] = {};
    MidiRB* mpInRBs[kBuffers] = {};
    USBMidiPattern mPattern;
    SharedMemory mcSharedMemory;
    MidiSM* mpMidiSM = nullptr;
    uint32_t mTransfers = 0;
};
