// One attached device as the MIDI driver sees it: its own MIDI connection
// (type 1) to one kernel service, the service's MIDI block mapped (memory
// type 3), a worker thread that pumps the block's input ring into CoreMIDI
// every millisecond while attached, and the output path from CoreMIDI's
// sends into the block's output queues. It also holds the CoreMIDI device the
// driver object gave it and binds that device's endpoints to itself.
//
// Threads: the MIDI server's run-loop thread (construction, init, attach,
// stop, term, the interest callback), the server's sending thread (Send,
// sendInternal) and the worker (threadRun, the input pump). The request
// block is shared by the sending thread and the run-loop thread, so every
// request runs under the request lock; nothing else is shared between Send
// and the worker.
#pragma once

#include <CoreMIDI/MIDIDriver.h>
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <cstdint>

#include "KVObject.h"
#include "MidiSM.h"
#include "OSXDispatch.h"
#include "OSXUserThread.h"
#include "Semaphore.h"

class MidiDevMgr;
class MidiDevMgrClient;

constexpr int MIDI_NUM_PORTS = 1;

// Bytes taken from the input ring and not yet delivered: the last ring
// element's time and up to 16 bytes.
struct MidiIOElementEx {
    static constexpr uint32_t kMaxBytes = 16;

    uint64_t mHostTime;
    uint32_t mCount;
    uint8_t mBytes[kMaxBytes];

    // Takes `count` bytes (at most the pending ones) off the front into
    // `destination`, or drops them when it is null.
    void get(char* destination, unsigned count);
};

// The input parser's state of one port. Reset whenever the device attaches.
struct MidiPortInput {
    alignas(8) Byte mPacketBuffer[2048];
    MIDIPacketList* mPacketList = reinterpret_cast<MIDIPacketList*>(mPacketBuffer);
    MidiIOElementEx mPending{};
    bool mRunningStatusFlag = false;  // the message under way takes the running status in front
    bool mSysEx = false;
    uint32_t mSysExSum = 0;  // of the data bytes after the first three, for a log line
    int32_t mSysExSkip = 0;
    uint32_t mNeeded = 0;  // bytes the message under way takes from the pending ones
    uint8_t mRunningStatus = 0;

    void reset();
};

class MidiDevice : public KVObject, private OSXUserThread {
  public:
    enum Req : int32_t {
        Req_ProcessMidi = 21,
        Req_MidiConnect = 22,
        Req_MidiAttach = 23,
    };
    static constexpr uint32_t kUserClientType = 1;
    static constexpr uint32_t kMemoryType = 3;
    static constexpr uint32_t kOutputQueueSize = 65536;
    static constexpr int kSendWaits = 10;
    static constexpr unsigned kSendWaitUs = 5000;
    static constexpr int kTermWaitSeconds = 5;
    static constexpr SInt32 kMaxSysExSpeed = 39000;

    MidiDevice(MidiDevMgrClient* client, io_service_t service, MidiDevMgr* manager);
    // Wraps a block that is mapped already, without any kernel connection:
    // attach succeeds at once. Nothing in the driver makes devices this way.
    explicit MidiDevice(MidiSM* block);
    ~MidiDevice() override;

    bool init();
    bool attach();
    void stop();
    // Stops, ends the worker and unmaps the block. The worker gets 5 s; one
    // that has not ended by then (stuck in a CoreMIDI call) is left the
    // device: a reference, and the block, which it lets go as it ends. The
    // caller holds a reference; without one (the destructor's term) there
    // is nothing to leave the worker and term waits as long as it takes.
    void term();
    // term went on without the worker; the worker tells the manager when it
    // has ended (MidiDevMgr::leftWorkerEnded).
    bool workerLeft() const { return mWorkerLeft; }

    // CoreMIDI's sends, on the server's sending thread.
    OSStatus Send(const MIDIPacketList* list, int port);
    bool sendInternal(const char* data, unsigned length, Queue64K& queue);
    void setUpEndpoints(bool enable);

    // One request through the MIDI connection, under the request lock;
    // `word` (when given) goes into the first payload word first, `reply`
    // receives the first payload word of the answer.
    bool callDriver(Req request, const uint32_t* word = nullptr, uint32_t* reply = nullptr);
    bool ioOpenConnection();
    void ioCloseConnection();
    bool ioIsOpen() const { return mConnection != IO_OBJECT_NULL; }

    io_service_t getService() const { return mService; }
    UInt16 getVID() const;
    UInt16 getPID() const;
    const char* getVendor();
    const char* getProduct();
    const char* getUID();

    MIDIDeviceRef getMIDIDevice() const { return mMIDIDevice; }
    void setMIDIDevice(MIDIDeviceRef device) { mMIDIDevice = device; }
    io_object_t* interestNotification() { return &mInterestNotification; }
    bool isAttached() const { return mAttached.load(); }
    int workerState() const { return mWorkerState.load(); }

    static void ServiceInterestCallback(void* refCon, io_service_t service, uint32_t messageType,
                                        void* argument);
    virtual void onServiceInterestCallback(uint32_t messageType, void* argument);

    // The input pump (worker thread): drains every port's input ring into
    // its source. The event-packet variant is for rings of 4-byte USB MIDI
    // events; nothing in the driver uses it.
    void onMidiUSBProc();
    void onMidiUSBProcEventPackets();
    // Turns a packet list into 4-byte USB MIDI events for `cable`; the bytes
    // written. Nothing in the driver uses it.
    uint32_t prepareOutput(const MIDIPacketList* list, uint8_t* output, uint32_t size, uint8_t cable);

    // The port's parser, for the pump and for tests.
    MidiPortInput& input(int port) { return mInput[port]; }
    // Any thread: the worker reads the sources while the server thread binds and unbinds them.
    MIDIEndpointRef source(int port) const { return __atomic_load_n(&mSource[port], __ATOMIC_RELAXED); }
    MIDIEndpointRef destination(int port) const { return mDestination[port]; }

  private:
    void* threadRun() override;
    void unmapBlock();
    void resetInput();
    void processElement(int port, const MidiIOElement& element, MIDIPacket*& current, bool eventPackets);
    void parse(int port, uint64_t time, MIDIPacket*& current);
    void addMessage(int port, MIDIPacket*& current, uint64_t time, const uint8_t* bytes, uint32_t count);
    void copyText(char* to, const char* field) const;

    io_object_t mInterestNotification = IO_OBJECT_NULL;
    MIDIDeviceRef mMIDIDevice = 0;
    OSXDispatch mRequest{};
    Semaphore mSemaphore;    // the worker's start and exit signal
    Semaphore mRequestLock;  // one request block: one request at a time
    uint32_t mWrap = 0;
    MidiDevMgrClient* mClient = nullptr;
    MidiDevMgr* mManager = nullptr;
    io_service_t mService = IO_OBJECT_NULL;
    io_connect_t mConnection = IO_OBJECT_NULL;
    MidiSM* mpMidiSM = nullptr;
    MIDIEndpointRef mSource[MIDI_NUM_PORTS] = {};
    MIDIEndpointRef mDestination[MIDI_NUM_PORTS] = {};
    MidiPortInput mInput[MIDI_NUM_PORTS];
    std::atomic<int> mWorkerState{0};  // 0 idle, 1 attach requested, 2 running
    int mAttachLock = 0;
    std::atomic<bool> mAttached{false};  // the kernel took this connection as its MIDI client
    bool mWorkerStarted = false;
    bool mWorkerEnded = false;  // its exit signal was taken, or term went on without it
    // Who lets go of the block when term could not wait for the worker: the
    // worker (left) or term (the worker ended in time).
    enum WorkerEnd : int { kWorkerRunning, kWorkerEnded, kWorkerLeft };
    std::atomic<int> mWorkerEnd{kWorkerRunning};
    bool mWorkerLeft = false;  // term went on without the worker
    char mVendor[kMidiSMTextSize + 1] = {};
    char mProduct[kMidiSMTextSize + 1] = {};
    char mUID[kMidiSMTextSize + 1] = {};
};
