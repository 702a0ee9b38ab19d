// The WQ transport: the device's MIDI and its control port in the vendor
// packets of two pipes of the maker's interface family. Every packet on the
// OUT pipe holds a paced number of MIDI bytes, filler and, last, the current
// control-port byte; every packet on the IN pipe holds MIDI input, filler and
// the device's control-port byte. It owns the MIDI block that the MIDI client
// maps, drains the block's output queues into OUT packets on a chain driven by
// the OUT completions (one packet in flight), keeps 16 reads in flight on the
// IN pipe and feeds their bytes into the block's input rings. It runs only
// while the device streams audio.
//
// Embedded in the device object, for its whole life.
//
// Threads:
//  - init, initializeSM, assignPipes, initPipes, closePipes,
//    configurationDone, streamingStarted, streamingStopped, unconfigure and
//    term: the device object's configuration and stream control (request
//    threads under the service's user-dispatch lock, the service's start and
//    terminate). The transport takes no lock of its own.
//  - clientAttach, clientDetach, fireOutput: the MIDI connection's requests,
//    without any lock; sendCPort and getLevelInfo: control requests.
//  - The OUT and IN completions: USB completion context. They only record
//    what happened: the re-issue of failed reads after a back-off and the
//    clearing of a stalled endpoint (a synchronous request) run on a
//    recovery thread of the transport's own, one at a time.
// The output chain is guarded by the kernel's own chain flag (the MIDI
// block's busy word only mirrors it); the queues are single-producer,
// single-consumer. The kernel's side of the output queues keeps its own read
// position and takes only what the producer's write position shows was put,
// so no fill count in the block can make it send what nobody put; it takes
// under the queue lock, which an attach holds to empty them.
#pragma once

#include <cstdint>

#include <IOKit/IOLocks.h>
#include <IOKit/IOReturn.h>
#include <KVDeviceFamily.h>
#include <KeLockedCounter.h>
#include <MidiSM.h>
#include <QS_LevelInfo.h>
#include <SharedMemory.h>
#include <USBMidiPattern.h>
#include <libkern/OSTypes.h>

class BulkRB;
class KVDevice;
class KVInterfaceDescriptor;
class KVPipeDescriptor;
class MidiUserClientTEMBRAORVEX;

// Streaming code's level meters: the largest magnitude of the top byte of
// each channel's sample in `frame` is raised into `levels`.
typedef void (*LevelProcessor)(uint8_t* levels, const int32_t* frame);
void LevelProcessor2CH(uint8_t* levels, const int32_t* frame);
void LevelProcessor4CH(uint8_t* levels, const int32_t* frame);
void LevelProcessor6CH(uint8_t* levels, const int32_t* frame);
void LevelProcessor8CH(uint8_t* levels, const int32_t* frame);
void LevelProcessor16CH(uint8_t* levels, const int32_t* frame);
void LevelProcessor18CH(uint8_t* levels, const int32_t* frame);

struct LevelProcessors {
    LevelProcessor input = nullptr;
    LevelProcessor output = nullptr;
};
// The meters streaming start installs for a device (none for the product).
LevelProcessors levelProcessorsFor(const VIDPID& device, bool highSpeed, int inputs);

class WQ {
  public:
    // The input parser: the packet's bytes and how many of them came.
    typedef void (*InCompletionRoutine)(WQ* wq, const uint8_t* bytes, uint32_t received);

    static constexpr int kOutRBs = 2;
    static constexpr int kInRBs = 16;
    static constexpr uint8_t kFiller = MidiIO::kFiller;
    static constexpr uint8_t kInitialControlPortByte = 0xE0;
    // A read that failed goes out again after this long (recovery thread).
    static constexpr uint32_t kReadRetryMs = 4;
    // term waits at most this long for the transfers still in flight.
    static constexpr uint32_t kDrainMs = 1000;

    WQ() = default;
    ~WQ();
    WQ(const WQ&) = delete;
    WQ& operator=(const WQ&) = delete;

    // ---- the device object
    void init(KVDevice* device);
    void initializeSM();
    // The device's identity (IDs, texts, UID) into the MIDI block.
    void copyIdentity();
    static void copyIdentity(MidiSM& block, const KVDevice& device);
    void assignPipes(KVDevice* device);
    bool initPipes();
    void closePipes();
    void configurationDone(bool isUSB2);
    void streamingStarted();
    void streamingStopped();
    void unconfigure();
    void term();

    // ---- the user clients
    bool clientAttach(MidiUserClientTEMBRAORVEX* client);
    void clientDetach(MidiUserClientTEMBRAORVEX* client);
    bool isAttached(MidiUserClientTEMBRAORVEX* client) const;
    // Process MIDI: starts the output chain unless one runs.
    void fireOutput();
    // Control-port bytes, each in the last byte of one packet. Gives up with
    // kIOReturnIOError after ten rounds, and when the transport does not run.
    IOReturn sendCPort(const uint8_t* bytes, uint32_t count);
    // Copies the level record out and clears it.
    void getLevelInfo(QS_LevelInfo* record);
    // The record the streaming code's level meters raise (input half, output
    // half), once per processed block; real-time thread and USB completions.
    QS_LevelInfo& levelInfo() { return mLevelInfo; }
    // Put bytes into the output queue of port 1 or 2 (and start output when
    // the fire-on-put flag is set); the MIDI client writes the queues itself.
    uint32_t midiOut0(const uint8_t* bytes, uint32_t n);
    uint32_t midiOut1(const uint8_t* bytes, uint32_t n);
    void incCounter();
    void decCounter();

    // Bulk-output devices (not the product): bytes 480 and 481 of a 512-byte
    // bulk audio OUT block. Real-time thread.
    void fillBulkBlockMidi(uint8_t* block);

    // ---- the output chain, one step at a time. The chain holds the kernel's
    // chain flag from takeChain until it ends. A chain ends when the queues
    // are empty (endChain: it looks at them once more after giving the flag
    // up, so bytes put in between are sent), and when no block is usable or
    // a send or a transfer fails: then the next process request starts a
    // new one. Nothing retries on its own.
    bool takeChain();
    void endChain();
    // Bytes the chain would send: port 1, the control port, and port 2 where
    // the packets carry it.
    uint32_t pendingBytes() const;

    // ---- state
    SharedMemory* getSharedMemory() { return m_pMidiSM ? &mcMidiSharedMemory : nullptr; }
    MidiSM* getMidiSM() const { return m_pMidiSM; }
    bool isRunning() const { return __atomic_load_n(&mbRunning, __ATOMIC_ACQUIRE); }
    bool hasClient() const { return client() != nullptr; }
    bool chainBusy() const { return __atomic_load_n(&mChainBusy, __ATOMIC_ACQUIRE) != 0; }
    SInt32 ioCount() const { return m_cIOCounter.get(); }
    int readsInFlight() const;
    int32_t packetLength() const { return mPacketLength; }
    int32_t port2Offset() const { return mPort2Offset; }
    uint8_t controlPortByte() const { return mControlPortByte; }
    InCompletionRoutine parser() const { return mInCompletionRoutine; }
    BulkRB* outRB(int i) const { return i >= 0 && i < kOutRBs ? mOutRBs[i] : nullptr; }
    BulkRB* inRB(int i) const { return i >= 0 && i < kInRBs ? mInRBs[i] : nullptr; }
    KVPipeDescriptor* outPipe() const { return m_pcMidiOutPipe; }
    KVPipeDescriptor* inPipe() const { return m_pcMidiInPipe; }
    const USBMidiPattern& pattern() const { return mPattern; }

    // The input parsers (the kernel picks one per device family).
    static void inACR_DV9(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_M4_M4_C1(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_M4_C1(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_M1_C1(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_Reg(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_KT580(WQ* wq, const uint8_t* bytes, uint32_t received);
    static void inACR_KH2300(WQ* wq, const uint8_t* bytes, uint32_t received);

  private:
    class PipeUse;
    class QueueHold;
    // What one step of the chain did: a packet went out (its completion goes
    // on), the queues were empty, or the chain cannot go on.
    enum class Step : uint8_t { Sent, Empty, Ended };
    // Held chain: one packet goes out, or the chain ends.
    void runChain();
    Step fireOutputInternal();
    void releaseChain();
    void clearQueues();
    bool sendRB(BulkRB* rb);
    // A stalled OUT packet `rb` (still held, the chain too) goes again once
    // the recovery thread has cleared the endpoint; false once it has
    // stalled kOutStallRetries times in a row, or without a thread (the
    // caller then ends the chain). OUT completion.
    bool resendAfterStall(BulkRB* rb);
    static constexpr uint32_t kOutStallRetries = 3;
    // The recovery thread: started when a completion records work and none
    // runs; false when none could be started.
    bool startRecovery();
    static void recoveryThread(void* parameter, int waitResult);
    void recover();
    bool hasRecoveryWork() const;
    void resendStalledPacket();
    void reissueFailedReads();
    // 1: a read went out; 0: nothing to do (not running, no block, no pipe);
    // -1: the read could not be started.
    int bulkRead();
    // A read ended in failure: counted for the recovery thread unless stopping.
    void readFailed(IOReturn status);
    // Empties both output queues and the kernel's read positions. Queue lock
    // held, or no consumer running.
    void initOutputQueues();
    // The kernel's side of output queue `port` (queue lock held): what it
    // may take, taking it, dropping it.
    uint32_t queued(int port) const;
    uint32_t take(int port, uint8_t* dst, uint32_t n);
    void drop(int port);
    void waitForTransfers();
    MidiUserClientTEMBRAORVEX* client() const { return __atomic_load_n(&mpMidiUserClient, __ATOMIC_ACQUIRE); }
    // Stores input of port 0 or 1 with the kernel's own write index; the bytes stored.
    uint32_t storeInput(int port, const uint8_t* bytes, uint32_t n);
    void triggerClient();
    void raiseLevel(int channel, uint8_t value);

    static void inAsyncCompletionRoutine(void* target, void* parameter, IOReturn status,
                                         UInt32 bytesRemaining);
    static void outAsyncCompletionRoutine(void* target, void* parameter, IOReturn status,
                                          UInt32 bytesRemaining);

    SharedMemory mcMidiSharedMemory;
    MidiSM* m_pMidiSM = nullptr;
    InCompletionRoutine mInCompletionRoutine = nullptr;
    KeLockedCounter m_cIOCounter;
    Queue256 mCPortQueue{};
    BulkRB* mOutRBs[kOutRBs] = {};
    BulkRB* mInRBs[kInRBs] = {};
    USBMidiPattern mPattern;
    uint8_t mControlPortByte = kInitialControlPortByte;
    bool mbFireOnPut = true;
    int32_t mPacketLength = 9;
    int32_t mPort2Offset = 4;
    KVInterfaceDescriptor* m_pcMidiInterface = nullptr;
    KVPipeDescriptor* m_pcMidiInPipe = nullptr;
    KVPipeDescriptor* m_pcMidiOutPipe = nullptr;
    bool mbRunning = false;
    KVDevice* mpDevice = nullptr;
    QS_LevelInfo mLevelInfo{};
    uint32_t mNoDataTimeout = 50;  // ms
    uint32_t mCompletionTimeout = 50;
    MidiUserClientTEMBRAORVEX* mpMidiUserClient = nullptr;
    bool mbControlPanelRequest = false;
    uint64_t mControlPanelRequestTime = 0;

    // The kernel's own words; the block only mirrors them.
    int32_t mChainBusy = 0;
    uint32_t mOutRead[2] = {};  // the kernel's read positions in the output queues
    IOSimpleLock* mQueueLock = nullptr;
    int32_t mAttachSlot = 0;  // 1 from the start of an attach to its detach
    uint32_t mInWriteIndex[2] = {};
    // The recovery thread's work: reads that failed and wait for the
    // back-off, a stall of the IN endpoint, the OUT packet that stalled.
    int32_t mFailedReads = 0;
    int32_t mRecovering = 0;  // 1 while a recovery thread runs
    bool mbInStalled = false;
    BulkRB* mStalledOut = nullptr;
    // Stalls of the OUT packet in flight in a row (the chain's own word).
    uint32_t mOutStalls = 0;
    int32_t mPipeUsers = 0;  // completions between their running check and their submission
};
