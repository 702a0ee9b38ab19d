/*
 * Carries one kernel service's MIDI from opening the connection to unmapping its block. init
 * starts the worker, connects and maps the block; attach then binds the CoreMIDI endpoints and has
 * the kernel take the connection, which opens Send and sets the worker pumping input. Output is
 * copied into the block's queue, and the kernel is asked to process it when it is not already
 * busy. term goes the other way: detach, end the worker, unmap. If the worker does not end in
 * time, an atomic exchange settles which thread does the unmapping.
 */
#include "MidiDevice.h"

#include <IOKit/IOMessage.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DebugMidi.h"
#include "IntSpinLock.h"
#include "MidiDevMgr.h"

namespace {

constexpr uint32_t kStateChangeSize = 36;
constexpr uint32_t kFirmwareUpdateStateChange = 16;

// Holds the request lock for one request; without a lock (it could not be
// made) the request still goes out.
class RequestScope {
  public:
    explicit RequestScope(Semaphore& lock) : m_lock(lock), m_held(lock.wait()) {}
    ~RequestScope() {
        // Signalling without having taken the lock would raise its count above one and let two
        // requests share the block at once.
        if (m_held) m_lock.signal();
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

  private:
    Semaphore& m_lock;
    bool m_held;
};

}  // namespace

MidiDevice::MidiDevice(MidiDevMgrClient* client, io_service_t service, MidiDevMgr* manager)
    : OSXUserThread(63), mClient(client), mManager(manager), mService(service) {
    if (mRequestLock.create()) mRequestLock.signal();
    IOObjectRetain(mService);
    // The result is not looked at here: after a failed open, init's connect request finds no
    // connection and init returns false.
    ioOpenConnection();
}

// With the block already set, init returns at once and no worker starts. There is no connection
// either, so term forgets the pointer without unmapping the caller's memory.
MidiDevice::MidiDevice(MidiSM* block) : OSXUserThread(63), mWrap(1), mpMidiSM(block) {
    if (mRequestLock.create()) mRequestLock.signal();
}

MidiDevice::~MidiDevice() {
    // After an earlier term this does not wait for the worker again, since mWorkerEnded is set.
    // That matters when a left worker drops the last reference: the destructor then runs on the
    // worker itself, which would otherwise wait for its own exit. The connection is closed only
    // afterwards, because unmapping needs it.
    term();
    if (mInterestNotification) IOObjectRelease(mInterestNotification);
    mInterestNotification = IO_OBJECT_NULL;
    ioCloseConnection();
    if (mService) IOObjectRelease(mService);
    mService = IO_OBJECT_NULL;
    mSemaphore.close();
    mRequestLock.close();
}

bool MidiDevice::ioOpenConnection() {
    if (ioIsOpen()) return true;
    io_connect_t connection = IO_OBJECT_NULL;
    if (IOServiceOpen(mService, mach_task_self(), kUserClientType, &connection) != KERN_SUCCESS) return false;
    mConnection = connection;
    return true;
}

void MidiDevice::ioCloseConnection() {
    if (!ioIsOpen()) return;
    IOServiceClose(mConnection);
    mConnection = IO_OBJECT_NULL;
}

bool MidiDevice::init() {
    KVIOTrace trace(nullptr, this);
    if (mpMidiSM) return true;
    if (!mSemaphore.isValid() && !mSemaphore.create()) return false;
    if (!mWorkerStarted) {
        if (!threadStart()) return false;
        mWorkerStarted = true;
        // Start and exit use the same semaphore. The start signal must be consumed here, or term
        // would take it for the exit signal and unmap the block under a running worker.
        mSemaphore.wait();  // the worker runs
    }
    if (!callDriver(Req_MidiConnect)) return false;
    vm_address_t address = 0;
    vm_size_t size = 0;
    const kern_return_t status =
        IOConnectMapMemory(mConnection, kMemoryType, mach_task_self(), &address, &size, kIOMapAnywhere);
    if (status != KERN_SUCCESS) {
        std::printf("MidiDevice::init mapMemory failed: error %08x\n", unsigned(status));
        return false;
    }
    // A different size means that the kernel's block layout is not the one compiled in here.
    // mpMidiSM is still null at this point, so unmapBlock would skip this mapping and it has to be
    // undone on the spot.
    if (size != kMidiSMSize) {
        std::printf("MidiDevice::init mapMemory failed: ofSizeMidi(%d) != sizeof(MidiSM)(%d)\n", int(size),
                    int(kMidiSMSize));
        IOConnectUnmapMemory(mConnection, kMemoryType, mach_task_self(), address);
        return false;
    }
    mpMidiSM = reinterpret_cast<MidiSM*>(address);
    return true;
}

bool MidiDevice::callDriver(Req request, const uint32_t* word, uint32_t* reply) {
    RequestScope lock(mRequestLock);
    if (!ioIsOpen()) {
        std::printf("%s\n", "MidiDevice::callDriver ioIsOpen() failed");
        return false;
    }
    mRequest.iReq = request;
    if (word) std::memcpy(mRequest.payload, word, sizeof *word);
    size_t size = sizeof mRequest;
    // The same block is input and output, so the answer overwrites the request. The reply is
    // copied out while the lock is still held, before another request can reuse the block.
    const kern_return_t status =
        IOConnectCallStructMethod(mConnection, 0, &mRequest, sizeof mRequest, &mRequest, &size);
    if (status != KERN_SUCCESS) {
        std::printf("%s %08X\n", "IOConnectMethodStructureIStructureO returned error ", unsigned(status));
        return false;
    }
    std::printf("%s\n", "IOConnectMethodStructureIStructureO returned success ");
    if (reply) std::memcpy(reply, mRequest.payload, sizeof *reply);
    return true;
}

void MidiDevice::resetInput() {
    for (MidiPortInput& in : mInput) in.reset();
}

bool MidiDevice::attach() {
    KVIOTrace trace("MidiDevice::attach", this);
    if (mWrap) {
        mAttached = true;
        return true;
    }
    if (!mpMidiSM) return false;
    resetInput();
    // The endpoints are bound before the worker is set to state 2, so the pump finds its sources
    // in place from its first pass. The parser state is likewise cleared beforehand.
    setUpEndpoints(true);
    const uint32_t attachWord = 1;
    uint32_t index = 0;
    // The first payload word is 1 to attach and 0 to detach. The index that comes back is only
    // logged.
    const bool ok = callDriver(Req_MidiAttach, &attachWord, &index);
    if (ok) {
        syslog(LOG_WARNING, "DriverConnection(%p)::callAttach() index:%d\n", static_cast<void*>(this),
               int(index));
        mAttached = true;
        mWorkerState = 2;
    }
    return ok;
}

void MidiDevice::stop() {
    KVIOTrace trace("MidiDevice::stop", this);
    // Sends stop queuing first; unbinding then waits for one under way.
    mAttached = false;
    setUpEndpoints(false);
    const uint32_t detachWord = 0;
    callDriver(Req_MidiAttach, &detachWord);
}

void MidiDevice::term() {
    stop();
    threadStop();
    mWrap = 0;
    // The block stays mapped until the worker, which reads it, has ended.
    if (mWorkerStarted && !mWorkerEnded) {
        bool ended = mSemaphore.waitTimeout(kTermWaitSeconds);
        // A worker stuck in a CoreMIDI call must not hold the server's run
        // loop: it is left a reference, so the device outlives it, and lets
        // go of the block itself. Only a device someone holds can be left;
        // the destructor's term waits.
        const bool held = __atomic_load_n(&m_references, __ATOMIC_ACQUIRE) > 0;
        if (!ended && held) {
            // The reference must be taken before the exchange: once the worker sees kWorkerLeft it
            // drops that reference, possibly at once.
            incReferences();
            // Both threads exchange once, and the second one sees what the first stored. If term
            // is first, it reads kWorkerRunning and returns, and the worker later reads
            // kWorkerLeft and unmaps. If the worker is first, term reads kWorkerEnded, takes its
            // reference back, waits for the exit signal and unmaps the block itself.
            if (mWorkerEnd.exchange(kWorkerLeft) == kWorkerRunning) {
                std::printf("MidiDevice::term worker still running after %d s, its block stays mapped\n",
                            kTermWaitSeconds);
                mWorkerLeft = true;
                // Marked as ended although it still runs, so that a later term does not wait for a
                // signal this worker will not send.
                mWorkerEnded = true;
                return;
            }
            // It ended meanwhile: its signal is on the way.
            decReferences();
            ended = mSemaphore.wait();
        }
        // Reached without a signal when nobody holds a reference: the device is about to be
        // destroyed, so this thread keeps waiting in steps of 5 s.
        while (!ended) {
            std::printf("MidiDevice::term worker still running after %d s, waiting on\n", kTermWaitSeconds);
            ended = mSemaphore.waitTimeout(kTermWaitSeconds);
        }
        mWorkerEnded = true;
    }
    if (mWorkerLeft) return;  // the worker's to unmap
    unmapBlock();
}

void MidiDevice::unmapBlock() {
    // Needs the connection still open. Clearing the pointer makes a second call do nothing.
    if (mpMidiSM && mConnection)
        IOConnectUnmapMemory(mConnection, kMemoryType, mach_task_self(),
                             reinterpret_cast<vm_address_t>(mpMidiSM));
    mpMidiSM = nullptr;
}

void MidiDevice::setUpEndpoints(bool enable) {
    KVIOTrace trace("MidiDevice::setUpEndpoints", this);
    trace.trace("enable is ", int(enable));
    if (!mMIDIDevice) {
        trace.trace("no midi device");
        return;
    }
    const ItemCount entities = MIDIDeviceGetNumberOfEntities(mMIDIDevice);
    trace.trace("mNumEntities is ", int(entities));
    // Entities and ports are matched by index, so a device with any other number of entities than
    // MIDI_NUM_PORTS is left as it is, neither bound nor unbound.
    if (entities != MIDI_NUM_PORTS) {
        trace.trace("mNumEntities != MIDI_NUM_PORTS");
        return;
    }
    for (int port = 0; port < MIDI_NUM_PORTS; ++port) {
        // Cleared in both directions: unbinding leaves it 0, binding stores the new source further
        // down. The worker may read it at any moment, hence the atomic store.
        __atomic_store_n(&mSource[port], MIDIEndpointRef(0), __ATOMIC_RELAXED);
        mDestination[port] = 0;
        const MIDIEntityRef entity = MIDIDeviceGetEntity(mMIDIDevice, ItemCount(port));
        trace.tracex("MIDIDeviceGetEntity returned", int(entity));
        const ItemCount destinations = MIDIEntityGetNumberOfDestinations(entity);
        trace.tracex("MIDIEntityGetNumberOfDestinations returned", int(destinations));
        if (destinations > 0) {
            const MIDIEndpointRef destination = MIDIEntityGetDestination(entity, 0);
            trace.tracex("MIDIEntityGetDestination returned", int(destination));
            MIDIObjectSetIntegerProperty(destination, kMIDIPropertyMaxSysExSpeed, kMaxSysExSpeed);
            if (enable) {
                // CoreMIDI hands these two values back as refCon1 and refCon2 of the driver's
                // Send, which is how a packet list can be traced to this device and port.
                MIDIEndpointSetRefCons(destination, this, reinterpret_cast<void*>(intptr_t(port)));
                mDestination[port] = destination;
            } else {
                MIDIEndpointSetRefCons(destination, nullptr, nullptr);
                mDestination[port] = 0;
            }
        }
        if (enable) {
            const MIDIEndpointRef source =
                MIDIEntityGetNumberOfSources(entity) > 0 ? MIDIEntityGetSource(entity, 0) : 0;
            trace.tracex("MIDIEntityGetSource returned", int(source));
            if (source) MIDIObjectSetIntegerProperty(source, kMIDIPropertyMaxSysExSpeed, kMaxSysExSpeed);
            __atomic_store_n(&mSource[port], source, __ATOMIC_RELAXED);
        }
    }
}

OSStatus MidiDevice::Send(const MIDIPacketList* list, int port) {
    KVIOTrace trace(nullptr, this);
    // The kernel's queues have one producer: the attached client.
    if (!mpMidiSM || !mAttached) return kMIDINoConnection;
    if (!list) return OSStatus(kIOReturnBadArgument);
    if (list->numPackets == 0) return noErr;
    // The port is the same for every packet of the call: refuse before queuing.
    if (port != 0 && port != 1) return kMIDIInvalidPort;
    Queue64K& queue = mpMidiSM->mOut[port];
    bool failed = false;
    const MIDIPacket* packet = &list->packet[0];
    // A packet that cannot be queued does not stop the ones after it; the call reports the error
    // once at the end. A timestamp is merely logged, and the packet is queued at once.
    for (UInt32 i = 0; i < list->numPackets; ++i, packet = MIDIPacketNext(packet)) {
        if (packet->timeStamp != 0) std::printf("srcpkt->timeStamp != 0\n");
        if (!sendInternal(reinterpret_cast<const char*>(MIDIPacketData(packet)), packet->length, queue))
            failed = true;
    }
    return failed ? kMIDIMessageSendErr : OSStatus(noErr);
}

bool MidiDevice::sendInternal(const char* data, unsigned length, Queue64K& queue) {
    KVIOTrace trace(nullptr, this);
    while (length > 0 && mpMidiSM) {
        // A packet's length is 16 bits, at most 65535, so one coming from Send fits a single
        // chunk. Longer data from another caller is split at 65536 bytes.
        const unsigned chunk = length < kOutputQueueSize ? length : kOutputQueueSize;
        unsigned room = kOutputQueueSize - queue.fill();
        // Waits until the whole chunk fits. With 65000 bytes queued there is room for 536, so a
        // chunk of 1000 sleeps 5 ms and looks again; after ten sleeps, about 50 ms, without enough
        // room the call gives up. Chunks queued earlier in the same call stay queued.
        for (int waits = 0; room < chunk; ++waits) {
            if (waits == kSendWaits) return false;
            usleep(kSendWaitUs);
            room = kOutputQueueSize - queue.fill();
        }
        // The bytes go in before the busy flag is read, so a request to an idle kernel finds them
        // in the queue.
        queue.put(reinterpret_cast<const uint8_t*>(data), chunk);
        // The kernel's output chain takes what is queued while it runs.
        if (__atomic_load_n(&mpMidiSM->mOutputBusy, __ATOMIC_ACQUIRE) == 0) callDriver(Req_ProcessMidi);
        data += chunk;
        length -= chunk;
    }
    return true;
}

void* MidiDevice::threadRun() {
    KVIOTrace trace(nullptr, this);
    std::printf("ENTER MidiDevice::threadRun\n");
    mSemaphore.signal();
    { IntSpinLock free(&mAttachLock); }
    while (!m_bStop) {
        switch (mWorkerState.load()) {
            case 1: {
                IntSpinLock lock(&mAttachLock);
                std::printf("..attaching\n");
                if (attach()) {
                    mWorkerState = 2;
                } else {
                    std::printf("...attach failed\n");
                    // A failed attach goes back to idle and is not retried until the state is set
                    // to 1 again.
                    mWorkerState = 0;
                }
                break;
            }
            case 2:
                if (!m_bStop) onMidiUSBProc();
                usleep(1000);
                break;
            default:
                usleep(10000);
                break;
        }
    }
    std::printf("EXIT KVOSXDevice::threadRun\n");
    // The counterpart of the exchange in term. Any value but kWorkerLeft means that term still
    // waits, or will wait, for the signal below and does the unmapping.
    if (mWorkerEnd.exchange(kWorkerEnded) == kWorkerLeft) {
        // term went on without this thread: the block, and the device's
        // reference it left, go now; nothing of the device is touched after.
        unmapBlock();
        // Read before the reference is dropped, since that may delete the device. The manager is
        // told last because its destructor waits for this signal before the driver can go.
        MidiDevMgr* manager = mManager;
        decReferences();
        if (manager) manager->leftWorkerEnded();
        return nullptr;
    }
    // Nothing of the device may be used after this signal: term can return and the device be
    // deleted right away.
    mSemaphore.signal();
    return nullptr;
}

// The target needs kMidiSMTextSize + 1 bytes, the last one for the terminator added here.
void MidiDevice::copyText(char* to, const char* field) const {
    // The kernel writes terminated texts; a field without a terminator is cut.
    std::memcpy(to, field, kMidiSMTextSize);
    to[kMidiSMTextSize] = 0;
}

UInt16 MidiDevice::getVID() const {
    // No block is mapped before init succeeds or after term has unmapped it, and the ID then reads
    // as 0.
    if (!mpMidiSM) return 0;
    UInt16 v;
    std::memcpy(&v, &mpMidiSM->mVendorID, sizeof v);
    return v;
}

UInt16 MidiDevice::getPID() const {
    if (!mpMidiSM) return 0;
    UInt16 v;
    std::memcpy(&v, &mpMidiSM->mProductID, sizeof v);
    return v;
}

const char* MidiDevice::getVendor() {
    if (!mpMidiSM) return "Unknown";
    // Copied into the device so that the returned pointer does not lead into the mapping. It stays
    // valid as long as the device lives, but the next call rewrites the text.
    copyText(mVendor, mpMidiSM->mVendorText);
    syslog(LOG_WARNING, "Vendor name %s\n", mVendor);
    return mVendor;
}

const char* MidiDevice::getProduct() {
    if (!mpMidiSM) return "Unknown";
    copyText(mProduct, mpMidiSM->mProductText);
    syslog(LOG_WARNING, "Product name %s\n", mProduct);
    return mProduct;
}

const char* MidiDevice::getUID() {
    if (!mpMidiSM) return "";
    copyText(mUID, mpMidiSM->mDeviceUID);
    return mUID;
}

void MidiDevice::ServiceInterestCallback(void* refCon, io_service_t, uint32_t messageType, void* argument) {
    auto* device = static_cast<MidiDevice*>(refCon);
    if (!device) return;
    if (messageType == kIOMessageServicePropertyChange) {
        // A state change is a 36-byte record; anything else is not one.
        if (!argument) return;
        uint32_t size;
        // The record starts with its own size, followed by the type at offset 4. The type is read
        // only once the size has matched.
        std::memcpy(&size, argument, sizeof size);
        if (size != kStateChangeSize) return;
        uint32_t type;
        std::memcpy(&type, static_cast<const uint8_t*>(argument) + 4, sizeof type);
        if (type == kFirmwareUpdateStateChange && device->mManager) {
            // The removal may drop the last reference, so the device must not be touched
            // afterwards; the return also keeps the message from the hook below.
            device->mManager->removeDevice(device);
            return;
        }
    }
    device->onServiceInterestCallback(messageType, argument);
}

// Messages not handled above end here unless a derived class overrides this.
void MidiDevice::onServiceInterestCallback(uint32_t, void*) {}
