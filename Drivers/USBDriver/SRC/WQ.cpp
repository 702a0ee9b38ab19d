// The WQ transport's life cycle, its output chain and its reads. The input
// parsers and the level meters are in WQParsers.cpp.
#include "WQ.h"

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <KVIOTrace.h>
#include <kern/thread.h>
#include <mach/mach_time.h>

#include <cstring>

#include "BulkRB.h"
#include "KVDevice.h"
#include "KVInterfaceDescriptor.h"
#include "KVKernelDeviceTEMBRAORVEX.h"
#include "KVPipeDescriptor.h"
#include "MidiUserClientTEMBRAORVEX.h"

namespace {

// Packet format and parser from the device object's construction.
struct InitRow {
    KVDeviceRow device;
    int32_t length;
    int32_t port2;
    WQ::InCompletionRoutine parser;
};
const InitRow kInitRows[] = {
    {{0x4E82, kAnyRelease, {0x8040, 0x8041}}, 512, 4, &WQ::inACR_KT580},
    {{0x4E82, kAnyRelease, {0x8046, 0x8048}}, 512, 0, &WQ::inACR_KH2300},
};
constexpr int32_t kRegularLength = 16, kRegularPort2 = 0;
constexpr int32_t kDefaultLength = 9, kDefaultPort2 = 4;

// Packet format of a finished configuration.
struct FormatRow {
    KVDeviceRow device;
    int32_t length;
    int32_t port2;
};
constexpr FormatRow kConfiguredRows[] = {
    {{0x4E82, kAnyRelease, {0x8040, 0x8041, 0x8046, 0x8048}}, 512, 4},
};
// At high speed: 42-byte packets of up to 39 MIDI bytes, no port 2.
constexpr KVDeviceRow kDV9Row = {0x6B39, kAnyRelease, {0x0071, 0x002C, 0x0075, 0x0079, 0x0026}};
constexpr int32_t kDV9Length = 42;

constexpr uint16_t kInRBSizeHighSpeed = 512;
constexpr uint16_t kInRBSizeFullSpeed = 9;

// Devices that keep their previous pipes across configurations.
constexpr KVDeviceRow kKeepPipesRow = {0x4B95, kAnyRelease, {0x0815, 0x0816}};

// The parser of a running stream; a later row that matches overrides the
// earlier ones. port2 -1: unchanged. Not listed: one device of vendor 0x65F8
// (inACR_M4_C1, port 2 unchanged), whose product ID is not known here.
struct ParserRow {
    KVDeviceRow device;
    WQ::InCompletionRoutine parser;
    int32_t port2;
    bool bulkPattern;  // the bulk audio blocks carry MIDI at the rate's pattern
    const char* trace;
};
const ParserRow kParserRows[] = {
    {{0x4E82, kAnyRelease, {0x800E, 0x8021, 0x800F, 0x8020, 0x8017, 0x8030, 0x8025, 0x8034, 0x8035, 0x801E}},
     &WQ::inACR_M4_C1,
     0,
     false,
     nullptr},
    {{0x7C42, kAnyRelease, {0x001A, 0x0018, 0x0019}}, &WQ::inACR_M4_C1, 0, false, nullptr},
    {{0x5C17, kAnyRelease, {0x5B01, 0x0014}}, &WQ::inACR_M4_C1, 0, false, nullptr},
    {{0x74E5, kAnyRelease, {0x0020, 0x0021}}, &WQ::inACR_M4_C1, 0, false, nullptr},
    {{0x58F3, kAnyRelease, {0x0010, 0x207F}}, &WQ::inACR_M4_C1, 0, false, nullptr},
    {{0x3D58, kAnyRelease, {0x4002}}, &WQ::inACR_M4_C1, 0, false, nullptr},
    {{0x5C17, kAnyRelease, {0xC150}}, &WQ::inACR_M4_C1, -1, false, nullptr},
    {{0x5C17, kAnyRelease, {0xA192, 0xC150}}, &WQ::inACR_Reg, -1, false, nullptr},
    {{0x4E82, kAnyRelease, {0x8041, 0x8040}}, &WQ::inACR_KT580, 0, false, nullptr},
    {{0x4E82, kAnyRelease, {0x8046, 0x8048}}, &WQ::inACR_KH2300, 0, false, nullptr},
    {kDV9Row, &WQ::inACR_DV9, 0, false, "use inACR_DV9"},
    {{0x5C17, kAnyRelease, {0xD064}}, &WQ::inACR_M1_C1, 0, true, nullptr},
};

// Other bulk-output devices: the parser by the sample rate.
struct BulkRateRow {
    uint32_t rate;
    WQ::InCompletionRoutine parser;
};
const BulkRateRow kBulkRateRows[] = {
    {32000, &WQ::inACR_M4_C1}, {44100, &WQ::inACR_M4_C1}, {48000, &WQ::inACR_M4_C1},
    {88200, &WQ::inACR_M1_C1}, {96000, &WQ::inACR_M1_C1},
};

constexpr uint32_t kBulkWriteTimeoutMs = 500;
constexpr uint32_t kCPortRounds = 10;
constexpr uint32_t kCPortWaitMs = 20;
constexpr uint32_t kTermClientWaitMs = 200;
constexpr uint32_t kBulkMidiByte = 480, kBulkCPortByte = 481;

VIDPID idOf(const KVDevice* device) {
    return device ? device->getVIDPID() : VIDPID{};
}

// The first free block with a buffer, now held; null when every one is held.
template <size_t N>
BulkRB* takeFree(BulkRB* const (&blocks)[N]) {
    for (BulkRB* rb : blocks)
        if (rb && rb->getData() && rb->use()) return rb;
    return nullptr;
}

uint32_t minOf(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

}  // namespace

// A completion that is about to touch the pipes counts itself in, and looks
// at the running flag only then; closePipes clears the flag and waits until
// nobody is in before it gives the pipes up.
class WQ::PipeUse {
  public:
    explicit PipeUse(WQ& wq) : m_wq(wq) { __atomic_fetch_add(&wq.mPipeUsers, 1, __ATOMIC_ACQ_REL); }
    ~PipeUse() { __atomic_fetch_sub(&m_wq.mPipeUsers, 1, __ATOMIC_ACQ_REL); }
    PipeUse(const PipeUse&) = delete;
    PipeUse& operator=(const PipeUse&) = delete;

  private:
    WQ& m_wq;
};

// The output queues' lock, held while the kernel takes from them or an
// attach empties them. Without a lock (it could not be made) nothing is held.
class WQ::QueueHold {
  public:
    explicit QueueHold(const WQ& wq) : m_lock(wq.mQueueLock) {
        if (m_lock) IOSimpleLockLock(m_lock);
    }
    // The real-time thread never waits: check held() after this.
    QueueHold(const WQ& wq, bool) : m_lock(wq.mQueueLock), m_held(!m_lock || IOSimpleLockTryLock(m_lock)) {
        if (!m_held) m_lock = nullptr;
    }
    ~QueueHold() {
        if (m_lock) IOSimpleLockUnlock(m_lock);
    }
    bool held() const { return m_held; }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

  private:
    IOSimpleLock* m_lock;
    bool m_held = true;
};

// ---- life cycle -----------------------------------------------------------

WQ::~WQ() {
    if (mQueueLock) IOSimpleLockFree(mQueueLock);
}

void WQ::init(KVDevice* device) {
    KVIOTrace trace("WQ::init()", this);
    mpDevice = device;
    if (!mQueueLock) mQueueLock = IOSimpleLockAlloc();
    if (!mQueueLock) IOLog("WQ::init - no queue lock\n");
    m_pcMidiInterface = nullptr;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
    mbRunning = false;
    mCPortQueue.init();
    for (BulkRB*& rb : mOutRBs) rb = nullptr;
    for (BulkRB*& rb : mInRBs) rb = nullptr;
    mControlPortByte = kInitialControlPortByte;
    mbFireOnPut = true;
    mbControlPanelRequest = false;
    mControlPanelRequestTime = mach_absolute_time();

    const VIDPID id = idOf(device);
    mPacketLength = kDefaultLength;
    mPort2Offset = kDefaultPort2;
    mInCompletionRoutine = &WQ::inACR_M4_M4_C1;
    bool listed = false;
    forEachMatchingRow(kInitRows, id, [&](const InitRow& row) {
        mPacketLength = row.length;
        mPort2Offset = row.port2;
        mInCompletionRoutine = row.parser;
        listed = true;
    });
    if (!listed && device && device->isZentropeCompatibleWithRegularMidi()) {
        mPacketLength = kRegularLength;
        mPort2Offset = kRegularPort2;
        mInCompletionRoutine = &WQ::inACR_Reg;
    }
    mNoDataTimeout = mCompletionTimeout = 50;

    if (mcMidiSharedMemory.init(kMidiSMSize)) {
        m_pMidiSM = static_cast<MidiSM*>(mcMidiSharedMemory.getBuffer());
        m_pMidiSM->mTerminate = 0;
        initOutputQueues();
    }
    mpMidiUserClient = nullptr;
}

void WQ::copyIdentity() {
    if (m_pMidiSM && mpDevice && mpDevice->mpDriverSM) copyIdentity(*m_pMidiSM, *mpDevice);
}

void WQ::copyIdentity(MidiSM& block, const KVDevice& device) {
    // From the kernel's own copies, never from the driver block that user space can write.
    static_assert(sizeof device.mVendorText >= kMidiSMTextSize &&
                  sizeof device.mDeviceUID >= kMidiSMTextSize);
    block.mVendorID = device.mDeviceRecord.m_uVendorID;
    block.mProductID = device.mDeviceRecord.m_uProductID;
    std::memcpy(block.mVendorText, device.mVendorText, kMidiSMTextSize);
    std::memcpy(block.mProductText, device.mProductText, kMidiSMTextSize);
    std::memcpy(block.mDeviceUID, device.mDeviceUID, kMidiSMTextSize);
}

void WQ::initializeSM() {
    if (!m_pMidiSM) {
        IOLog("WQ::InitializeSM [MIDI]m_pMidiSM NULL\n");
    } else if (!mpDevice || !mpDevice->mpDriverSM) {
        IOLog("WQ::InitializeSM [MIDI]mpDevice->mpDriverSM NULL\n");
    } else {
        copyIdentity();
        IOLog("WQ::InitializeSM [MIDI] vendor=%04X product=%04X\n", unsigned(m_pMidiSM->mVendorID),
              unsigned(m_pMidiSM->mProductID));
    }
}

void WQ::initOutputQueues() {
    m_pMidiSM->mOut[0].init();
    m_pMidiSM->mOut[1].init();
    mOutRead[0] = mOutRead[1] = 0;
}

uint32_t WQ::queued(int port) const {
    const Queue64K& q = m_pMidiSM->mOut[port];
    const int32_t fill = __atomic_load_n(&q.mFill, __ATOMIC_ACQUIRE);
    if (fill <= 0) return 0;
    // What the producer's write position shows was put since the kernel last
    // took: a fill count beyond it was never put. A write position back at
    // the read position is a full queue only by a full count.
    const uint32_t put = uint16_t(__atomic_load_n(&q.mWritePos, __ATOMIC_RELAXED) - mOutRead[port]);
    if (put == 0) return fill == int32_t(Queue64K::kCapacity) ? Queue64K::kCapacity : 0;
    return uint32_t(fill) < put ? uint32_t(fill) : put;
}

uint32_t WQ::take(int port, uint8_t* dst, uint32_t n) {
    const uint32_t available = queued(port);
    const uint32_t k = n < available ? n : available;
    if (!dst || !k) return 0;
    Queue64K& q = m_pMidiSM->mOut[port];
    const uint32_t at = mOutRead[port] % Queue64K::kCapacity;
    const uint32_t first = minOf(k, Queue64K::kCapacity - at);
    std::memcpy(dst, q.mData + at, first);
    std::memcpy(dst + first, q.mData, k - first);
    mOutRead[port] = (at + k) % Queue64K::kCapacity;
    q.mReadPos = uint16_t(mOutRead[port]);  // a mirror; the kernel never reads it
    __atomic_fetch_add(&q.mFill, -int32_t(k), __ATOMIC_ACQ_REL);
    return k;
}

void WQ::drop(int port) {
    const uint32_t k = queued(port);
    if (!k) return;
    Queue64K& q = m_pMidiSM->mOut[port];
    mOutRead[port] = (mOutRead[port] + k) % Queue64K::kCapacity;
    q.mReadPos = uint16_t(mOutRead[port]);
    __atomic_fetch_add(&q.mFill, -int32_t(k), __ATOMIC_ACQ_REL);
}

void WQ::assignPipes(KVDevice* device) {
    if (!device) return;
    mpDevice = device;
    m_pcMidiInterface = device->m_pcMidiInterface;
    if (device->isZentropeCompatible() && device->isZentropeCompatibleWithRawMidi())
        m_pcMidiInterface = device->m_pcOutInterface;
    if (kKeepPipesRow.matches(device->getVIDPID())) return;
    if (!m_pcMidiInterface) return;
    mNoDataTimeout = mCompletionTimeout = 0;
    m_pcMidiOutPipe = m_pcMidiInterface->getBulkOutPipe();
    if (!m_pcMidiOutPipe) m_pcMidiOutPipe = m_pcMidiInterface->getInterruptOutPipe();
    m_pcMidiInPipe = m_pcMidiInterface->getInterruptInPipe();
    if (!m_pcMidiInPipe) m_pcMidiInPipe = m_pcMidiInterface->getBulkInPipe();
    if (device->isKorvaneBulkDevice()) m_pcMidiOutPipe = nullptr;
}

bool WQ::initPipes() {
    bool ok = true;
    if (m_pcMidiOutPipe) ok = m_pcMidiOutPipe->initPipe() && ok;
    if (m_pcMidiInPipe) ok = m_pcMidiInPipe->initPipe() && ok;
    return ok;
}

void WQ::closePipes() {
    // Nothing may start on a pipe that is going.
    streamingStopped();
    while (__atomic_load_n(&mPipeUsers, __ATOMIC_ACQUIRE) > 0) IOSleep(1);
    if (m_pcMidiOutPipe) m_pcMidiOutPipe->abort();
    if (m_pcMidiInPipe) m_pcMidiInPipe->abort();
    if (m_pcMidiOutPipe) m_pcMidiOutPipe->closePipe();
    if (m_pcMidiInPipe) m_pcMidiInPipe->closePipe();
}

void WQ::configurationDone(bool isUSB2) {
    IOLog("WQ::configurationDone()\n");
    const VIDPID id = idOf(mpDevice);
    mPacketLength = kDefaultLength;
    mPort2Offset = kDefaultPort2;
    bool listed = false;
    forEachMatchingRow(kConfiguredRows, id, [&](const FormatRow& row) {
        mPacketLength = row.length;
        mPort2Offset = row.port2;
        listed = true;
    });
    if (!listed && mpDevice && mpDevice->isZentropeCompatibleWithRegularMidi()) {
        mPacketLength = kRegularLength;
        mPort2Offset = kRegularPort2;
    }
    mPattern.init(isUSB2);
    if (isUSB2 && kDV9Row.matches(id)) {
        mPacketLength = kDV9Length;
        mPort2Offset = 0;
        mPattern.initDV9();
    }

    // Made once, reused by every later configuration.
    for (BulkRB*& rb : mOutRBs)
        if (!rb) rb = new BulkRB(this, uint16_t(mPacketLength));
    for (BulkRB*& rb : mInRBs)
        if (!rb) rb = new BulkRB(this, isUSB2 ? kInRBSizeHighSpeed : kInRBSizeFullSpeed);

    mControlPortByte = kInitialControlPortByte;
    if (mpDevice && mpDevice->isKorvaneBulkDevice()) {
        mbFireOnPut = false;
        mControlPortByte = 0xFF;
        mCPortQueue.init();
    }
    copyIdentity();
}

void WQ::streamingStarted() {
    KVIOTrace trace("WQ::streamingStarted()", this);
    if (!m_pcMidiInterface || !mpDevice) {
        trace.trace("m_pcMidiInterface is NULL");
        return;
    }
    // A second start would put another 16 reads and another running count
    // on the pipe that one stop never takes back.
    if (isRunning()) {
        trace.trace("already running");
        return;
    }
    const uint32_t rate = mpDevice->getCurrentSettings()->iFrequency;
    trace.trace("Device Samplerate is ", int(rate));

    const VIDPID id = mpDevice->getVIDPID();
    mInCompletionRoutine = &WQ::inACR_M4_M4_C1;
    bool bulkPatternRow = false;
    forEachMatchingRow(kParserRows, id, [&](const ParserRow& row) {
        mInCompletionRoutine = row.parser;
        if (row.port2 >= 0) mPort2Offset = row.port2;
        if (row.trace) trace.trace(row.trace);
        if (row.bulkPattern) {
            mPattern.initForBulk(rate);
            bulkPatternRow = true;
        }
    });
    if (mpDevice->isKorvaneBulkDevice() && !bulkPatternRow) {
        mPattern.initForBulk(rate);
        bool valid = false;
        for (const BulkRateRow& row : kBulkRateRows)
            if (row.rate == rate) {
                mInCompletionRoutine = row.parser;
                mPort2Offset = 0;
                valid = true;
            }
        if (!valid) IOLog("USB: %s\n", "WQ::streamingStarted() invalid samplerate");
    }

    __atomic_store_n(&mFailedReads, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mbInStalled, false, __ATOMIC_RELEASE);
    // The running count. Transfers of an earlier run that are still
    // completing keep theirs, so the count is never reset here.
    incCounter();
    trace.trace("set mbRunning");
    __atomic_store_n(&mbRunning, true, __ATOMIC_RELEASE);
    std::memset(&mLevelInfo, 0, sizeof mLevelInfo);
    for (int i = 0; i < kInRBs; ++i) bulkRead();
}

void WQ::streamingStopped() {
    if (!m_pcMidiInterface || !isRunning()) return;
    // Not running first: a completion that comes in now issues nothing new,
    // so the aborts leave no transfer behind.
    __atomic_store_n(&mbRunning, false, __ATOMIC_RELEASE);
    if (m_pcMidiOutPipe) m_pcMidiOutPipe->abort();
    if (m_pcMidiInPipe) m_pcMidiInPipe->abort();
    decCounter();
}

void WQ::unconfigure() {
    streamingStopped();
    m_pcMidiInterface = nullptr;
    m_pcMidiInPipe = m_pcMidiOutPipe = nullptr;
}

void WQ::waitForTransfers() {
    // Completions still to come call into this object; it must outlive them.
    for (uint32_t waited = 0; m_cIOCounter.get() > 0 && waited < kDrainMs; ++waited) IOSleep(1);
    if (m_cIOCounter.get() > 0)
        IOLog("USB: %s %d\n", "WQ::term transfers still in flight", int(m_cIOCounter.get()));
}

void WQ::term() {
    KVIOTrace trace("WQ::term()", this);
    unconfigure();
    waitForTransfers();
    // A block still held deletes itself when its transfer completes.
    for (BulkRB*& rb : mOutRBs) {
        if (rb) rb->release();
        rb = nullptr;
    }
    for (BulkRB*& rb : mInRBs) {
        if (rb) rb->release();
        rb = nullptr;
    }
    if (MidiUserClientTEMBRAORVEX* attached = client()) {
        if (m_pMidiSM) m_pMidiSM->mTerminate = 1;
        attached->triggerClient();
        IOLog("USB: %s\n", "WQ::term wait for mpMidiUserClient");
        IOSleep(kTermClientWaitMs);
        __atomic_store_n(&mpMidiUserClient, static_cast<MidiUserClientTEMBRAORVEX*>(nullptr),
                         __ATOMIC_RELEASE);
        attached->release();
        __atomic_store_n(&mAttachSlot, 0, __ATOMIC_RELEASE);
    }
    m_pMidiSM = nullptr;
    mcMidiSharedMemory.term(true);
}

// ---- the MIDI client ------------------------------------------------------

bool WQ::clientAttach(MidiUserClientTEMBRAORVEX* client) {
    KVIOTrace trace("WQ::clientAttach", this);
    if (!m_pMidiSM) {
        IOLog("USB: %s\n", "WQ::clientAttach - m_pMidiSM is NULL");
        return false;
    }
    if (!client) return true;
    // One client at a time: the slot is taken before anything is reset.
    int32_t free = 0;
    if (!__atomic_compare_exchange_n(&mAttachSlot, &free, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        IOLog("USB: %s\n", "WQ::clientAttach - already attached");
        return false;
    }
    trace.trace("retain client");
    client->retain();
    // Nothing from before the attachment is delivered. The parsers store
    // only once the client is published below, and the client reads only
    // once attached: the rings are the kernel's to reset here.
    m_pMidiSM->mIn[0].init();
    m_pMidiSM->mIn[1].init();
    mInWriteIndex[0] = mInWriteIndex[1] = 0;
    // The output queues too, also under a chain in flight: the kernel takes
    // from them only under the queue lock, and from the kernel's own read
    // positions, so the chain goes on with the new client's bytes.
    if (mQueueLock) {
        const QueueHold hold(*this);
        initOutputQueues();
        __atomic_store_n(&m_pMidiSM->mOutputBusy, 0, __ATOMIC_RELEASE);
    } else if (takeChain()) {
        initOutputQueues();
        endChain();
    } else {
        trace.trace("output chain in flight: queues kept");
    }
    __atomic_store_n(&mpMidiUserClient, client, __ATOMIC_RELEASE);
    return true;
}

void WQ::clientDetach(MidiUserClientTEMBRAORVEX* client) {
    MidiUserClientTEMBRAORVEX* expected = client;
    if (!client || !__atomic_compare_exchange_n(&mpMidiUserClient, &expected,
                                                static_cast<MidiUserClientTEMBRAORVEX*>(nullptr), false,
                                                __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;
    client->release();
    __atomic_store_n(&mAttachSlot, 0, __ATOMIC_RELEASE);
}

bool WQ::isAttached(MidiUserClientTEMBRAORVEX* client) const {
    return client && client == this->client();
}

void WQ::triggerClient() {
    if (MidiUserClientTEMBRAORVEX* attached = client()) attached->triggerClient();
}

// ---- the output chain -----------------------------------------------------

bool WQ::takeChain() {
    int32_t idle = 0;
    if (!__atomic_compare_exchange_n(&mChainBusy, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return false;
    if (m_pMidiSM) __atomic_store_n(&m_pMidiSM->mOutputBusy, 1, __ATOMIC_RELEASE);
    return true;
}

void WQ::releaseChain() {
    if (m_pMidiSM) __atomic_store_n(&m_pMidiSM->mOutputBusy, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mChainBusy, 0, __ATOMIC_RELEASE);
}

void WQ::endChain() {
    releaseChain();
    // A client that put bytes while the busy word still read 1 sent no
    // request; this look sends them.
    if (isRunning() && pendingBytes() && takeChain()) runChain();
}

void WQ::runChain() {
    for (;;) {
        const Step step = fireOutputInternal();
        if (step == Step::Sent) return;
        releaseChain();
        // Only a chain that found the queues empty looks again, for bytes put
        // before it let go; one that could not go on waits for a request.
        if (step == Step::Ended || !isRunning() || !pendingBytes() || !takeChain()) return;
    }
}

uint32_t WQ::pendingBytes() const {
    uint32_t pending = 0;
    const bool regular = mpDevice && mpDevice->isZentropeCompatibleWithRegularMidi();
    const bool port2 = mPort2Offset > 0 && mPort2Offset < mPacketLength;
    if (m_pMidiSM) {
        const QueueHold hold(*this);
        pending += queued(0);
        if (port2 && !regular) pending += queued(1);
    }
    if (regular) return pending;  // their packets carry port 1 only
    return pending + mCPortQueue.fill();
}

void WQ::clearQueues() {
    if (m_pMidiSM) {
        const QueueHold hold(*this);
        drop(0);
        drop(1);
    }
    if (mCPortQueue.fill()) mCPortQueue.drain();
}

void WQ::fireOutput() {
    if (!isRunning()) {
        IOLog("USB: %s\n", "WQ::fireOutput() - mbRunning is false");
        // Emptied as their consumer, so a put at the same time stays whole.
        if (takeChain()) {
            clearQueues();
            releaseChain();
        }
        return;
    }
    if (!m_pcMidiOutPipe) return;
    if (!m_pMidiSM) {
        IOLog("USB: %s\n", "WQ::fireOutput() - m_pMidiSM is NULL");
        return;
    }
    if (takeChain())
        runChain();
    else
        IOLog("USB: %s\n", "WQ::fireOutputFunction uProcessCounter>0");
}

WQ::Step WQ::fireOutputInternal() {
    if (!isRunning()) {
        IOLog("USB: %s\n", "WQ::fireOutputInternal() - mbRunning is false");
        clearQueues();
        return Step::Ended;
    }
    if (!m_pMidiSM) return Step::Ended;
    if (pendingBytes() == 0) return Step::Empty;
    BulkRB* rb = takeFree(mOutRBs);  // none free, or none with a buffer: the chain ends
    if (!rb) return Step::Ended;
    uint8_t* packet = rb->getData();
    const uint32_t length = minOf(uint32_t(mPacketLength > 0 ? mPacketLength : 0), rb->getCapacity());
    if (length == 0) {
        rb->unuse();
        return Step::Ended;
    }
    const int32_t entry = mPattern.nextPacketBytes();
    if (mpDevice && mpDevice->isZentropeCompatibleWithRegularMidi()) {
        std::memset(packet, 0, length);
        const QueueHold hold(*this);
        rb->mLength = uint16_t(take(0, packet, length));
    } else {
        std::memset(packet, kFiller, length);
        const uint32_t n = entry > 0 ? uint32_t(entry) : 0;
        const bool port2 = mPort2Offset > 0 && uint32_t(mPort2Offset) < length;
        // Port 1 never runs into port 2 or the control-port byte.
        const uint32_t room1 = port2 ? uint32_t(mPort2Offset) : length - 1;
        {
            const QueueHold hold(*this);
            take(0, packet, minOf(n, room1));
            if (port2) {
                const uint32_t room2 = length - 1 - uint32_t(mPort2Offset);
                take(1, packet + mPort2Offset, minOf(n, room2));
            }
        }
        uint8_t cport;
        if (mCPortQueue.get(&cport, 1)) mControlPortByte = cport;  // else the last one repeats
        packet[length - 1] = mControlPortByte;
        rb->mLength = uint16_t(length);
    }
    return sendRB(rb) ? Step::Sent : Step::Ended;
}

bool WQ::sendRB(BulkRB* rb) {
    incCounter();
    const PipeUse use(*this);
    IOUSBPipe* pipe = nullptr;
    if (!isRunning()) {
        // Stopped since the chain looked: the pipe may be going.
    } else if (!m_pcMidiOutPipe) {
        IOLog("WQ::sendRB m_pcMidiOutPipe NULL\n");
    } else if (!(pipe = m_pcMidiOutPipe->mUSBPipe)) {
        IOLog("WQ::sendRB m_pcMidiOutPipe->mUSBPipe NULL\n");
    } else {
        const uint32_t timeout = m_pcMidiOutPipe->isInterruptOutPipe() ? 0 : kBulkWriteTimeoutMs;
        IOUSBCompletion completion{this, &WQ::outAsyncCompletionRoutine, rb};
        const IOReturn status = pipe->Write(rb->getMemory(), timeout, timeout, rb->mLength, &completion);
        if (status == kIOReturnSuccess) return true;
        IOLog("USB: %s 0x%X\n", "WQ::sendRB failed with status", unsigned(status));
    }
    rb->unuse();
    decCounter();
    return false;
}

void WQ::outAsyncCompletionRoutine(void* target, void* parameter, IOReturn status, UInt32 bytesRemaining) {
    auto* wq = static_cast<WQ*>(target);
    auto* rb = static_cast<BulkRB*>(parameter);
    if (status == kIOReturnSuccess) {
        wq->mOutStalls = 0;
        // The next packet leaves in the other block; this one is still held.
        wq->runChain();
    } else {
        if (status == kIOUSBTransactionTimeout)
            IOLog("USB: %s\n", "WQ::outAsyncCompletionRoutine failed - kIOUSBTransactionTimeout");
        else
            IOLog("USB: %s 0x%X 0x%X\n", "WQ::outAsyncCompletionRoutine failed - status/bufferSizeRemaining",
                  unsigned(status), unsigned(bytesRemaining));
        // The packet's bytes have left the queues: after a stall the same
        // block goes again, still held, once the recovery thread has cleared
        // the endpoint (a synchronous request, never made here), rather than
        // the bytes being lost and every later packet meeting the halt.
        if (status == kIOUSBPipeStalled && wq->resendAfterStall(rb)) {
            wq->decCounter();
            return;
        }
        // The chain ends here; the next process request starts a new one.
        wq->mOutStalls = 0;
        wq->releaseChain();
    }
    rb->unuse();
    wq->decCounter();
}

bool WQ::resendAfterStall(BulkRB* rb) {
    if (!isRunning() || mOutStalls >= kOutStallRetries) return false;
    ++mOutStalls;
    __atomic_store_n(&mStalledOut, rb, __ATOMIC_RELEASE);
    if (startRecovery()) return true;
    // No thread to clear it: the chain ends, the caller gives the block back.
    return __atomic_exchange_n(&mStalledOut, static_cast<BulkRB*>(nullptr), __ATOMIC_ACQ_REL) == nullptr;
}

// ---- recovery: what completions may not do --------------------------------

bool WQ::startRecovery() {
    int32_t idle = 0;
    // A recovery thread that runs looks at the work once more before it ends.
    if (!__atomic_compare_exchange_n(&mRecovering, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return true;
    KVKernelDeviceTEMBRAORVEX* service = mpDevice ? &mpDevice->m_cKernelDevice : nullptr;
    incCounter();  // the thread's, given back when it ends
    if (service) service->retain();
    thread_t thread = nullptr;
    if (kernel_thread_start(&WQ::recoveryThread, this, &thread) != KERN_SUCCESS) {
        IOLog("USB: %s\n", "WQ::startRecovery - no thread");
        __atomic_store_n(&mRecovering, 0, __ATOMIC_RELEASE);
        decCounter();
        if (service) service->release();
        return false;
    }
    thread_deallocate(thread);
    return true;
}

void WQ::recoveryThread(void* parameter, int) {
    auto* wq = static_cast<WQ*>(parameter);
    KVKernelDeviceTEMBRAORVEX* service = wq->mpDevice ? &wq->mpDevice->m_cKernelDevice : nullptr;
    wq->recover();
    wq->decCounter();  // from here on the transport may go; the service is still held
    if (service) service->release();
    thread_terminate(current_thread());
}

bool WQ::hasRecoveryWork() const {
    return __atomic_load_n(&mStalledOut, __ATOMIC_ACQUIRE) ||
           (isRunning() && __atomic_load_n(&mFailedReads, __ATOMIC_ACQUIRE) > 0);
}

void WQ::recover() {
    for (;;) {
        resendStalledPacket();
        if (isRunning() && __atomic_load_n(&mFailedReads, __ATOMIC_ACQUIRE) > 0) {
            IOSleep(kReadRetryMs);
            reissueFailedReads();
        }
        if (!isRunning()) __atomic_store_n(&mFailedReads, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&mRecovering, 0, __ATOMIC_RELEASE);
        // Work recorded after the last look has nobody but us to do it,
        // unless a new thread was started for it meanwhile.
        if (!hasRecoveryWork()) return;
        int32_t idle = 0;
        if (!__atomic_compare_exchange_n(&mRecovering, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    }
}

void WQ::resendStalledPacket() {
    BulkRB* rb = __atomic_exchange_n(&mStalledOut, static_cast<BulkRB*>(nullptr), __ATOMIC_ACQ_REL);
    if (!rb) return;
    bool cleared = false;
    {
        const PipeUse use(*this);
        if (isRunning() && m_pcMidiOutPipe) {
            m_pcMidiOutPipe->clearStall();
            cleared = true;
        }
    }
    if (cleared) {
        if (!sendRB(rb)) releaseChain();  // sendRB gave the block back
        return;
    }
    rb->unuse();
    releaseChain();
}

void WQ::reissueFailedReads() {
    if (!isRunning()) return;
    if (__atomic_exchange_n(&mbInStalled, false, __ATOMIC_ACQ_REL)) {
        const PipeUse use(*this);
        if (isRunning() && m_pcMidiInPipe) m_pcMidiInPipe->clearStall();
    }
    const int32_t n = __atomic_exchange_n(&mFailedReads, 0, __ATOMIC_ACQ_REL);
    for (int32_t i = 0; i < n; ++i) {
        const int r = bulkRead();
        if (r < 0) __atomic_fetch_add(&mFailedReads, 1, __ATOMIC_ACQ_REL);
        if (r == 0) break;  // no block or no pipe: nothing more can go out
    }
}

// ---- reads ----------------------------------------------------------------

int WQ::bulkRead() {
    const PipeUse use(*this);
    if (!isRunning()) {
        IOLog("USB: %s\n", "WQ::bulkRead() - mbRunning is false");
        return 0;
    }
    BulkRB* rb = takeFree(mInRBs);
    if (!rb) {
        IOLog("USB: %s\n", "WQ::bulkRead pRB is NULL");
        return 0;
    }
    IOUSBPipe* pipe = m_pcMidiInPipe ? m_pcMidiInPipe->mUSBPipe : nullptr;
    if (!pipe) {
        rb->unuse();
        return 0;
    }
    incCounter();
    const uint32_t length = minOf(uint32_t(mPacketLength > 0 ? mPacketLength : 0), rb->getCapacity());
    rb->mLength = uint16_t(length);
    std::memset(rb->getData(), 0, length);
    IOUSBCompletion completion{this, &WQ::inAsyncCompletionRoutine, rb};
    const IOReturn status =
        pipe->Read(rb->getMemory(), mNoDataTimeout, mCompletionTimeout, length, &completion);
    if (status == kIOReturnSuccess) return 1;
    IOLog("USB: %s 0x%X\n", "WQ::bulkRead failed with status", unsigned(status));
    if (status == kIOUSBPipeStalled) __atomic_store_n(&mbInStalled, true, __ATOMIC_RELEASE);
    rb->unuse();
    decCounter();
    return -1;
}

int WQ::readsInFlight() const {
    int held = 0;
    for (BulkRB* rb : mInRBs) held += rb && rb->isUsed();
    return held;
}

void WQ::inAsyncCompletionRoutine(void* target, void* parameter, IOReturn status, UInt32 bytesRemaining) {
    auto* wq = static_cast<WQ*>(target);
    auto* rb = static_cast<BulkRB*>(parameter);
    if (status == kIOReturnSuccess) {
        // What came, never more than the read asked for.
        const uint32_t asked = rb->mLength;
        const uint32_t received = bytesRemaining > asked ? 0 : asked - bytesRemaining;
        if (wq->mInCompletionRoutine) wq->mInCompletionRoutine(wq, rb->getData(), received);
        // The block goes back before the next read, which may need it: the
        // 16 reads stay in flight.
        rb->unuse();
        wq->bulkRead();
    } else {
        if (status == kIOUSBTransactionTimeout) {
            IOLog("USB: %s\n", "WQ::inAsyncCompletionRoutine failed - kIOUSBTransactionTimeout");
            IOLog("WQ::inAsyncCompletionRoutine failed - kIOUSBTransactionTimeout\n");
        } else {
            IOLog("USB: %s 0x%X 0x%X\n", "WQ::inAsyncCompletionRoutine failed - status/bufferSizeRemaining",
                  unsigned(status), unsigned(bytesRemaining));
        }
        rb->unuse();
        wq->readFailed(status);
    }
    wq->decCounter();
}

void WQ::readFailed(IOReturn status) {
    // An abort is the stream stopping: nothing goes out again.
    if (status == kIOReturnAborted || !isRunning()) return;
    if (status == kIOUSBPipeStalled) __atomic_store_n(&mbInStalled, true, __ATOMIC_RELEASE);
    // Counted here; the recovery thread waits out the back-off, clears a
    // stall and issues them again.
    __atomic_fetch_add(&mFailedReads, 1, __ATOMIC_ACQ_REL);
    if (!startRecovery()) {
        IOLog("USB: %s\n", "WQ::readFailed - the read is not issued again");
        __atomic_fetch_sub(&mFailedReads, 1, __ATOMIC_ACQ_REL);
    }
}

// ---- control port, levels, counters ---------------------------------------

IOReturn WQ::sendCPort(const uint8_t* bytes, uint32_t count) {
    if (!bytes || count == 0) return kIOReturnSuccess;
    uint32_t rounds = 0;
    while (isRunning() && count > 0 && rounds < kCPortRounds) {
        const uint32_t stored = mCPortQueue.put(bytes, count);
        if (mbFireOnPut) fireOutput();
        if (stored < count) IOSleep(kCPortWaitMs);
        bytes += stored;
        count -= stored;
        ++rounds;
    }
    // Bytes that never reached the queue (also because the transport does
    // not run) are a failure the caller must hear of.
    return count ? kIOReturnIOError : kIOReturnSuccess;
}

void WQ::getLevelInfo(QS_LevelInfo* record) {
    if (!record) return;
    std::memcpy(record, &mLevelInfo, sizeof mLevelInfo);
    std::memset(&mLevelInfo, 0, sizeof mLevelInfo);
}

uint32_t WQ::midiOut0(const uint8_t* bytes, uint32_t n) {
    if (!m_pMidiSM) return 0;
    const uint32_t stored = m_pMidiSM->mOut[0].put(bytes, n);
    if (stored && mbFireOnPut) fireOutput();
    return stored;
}

uint32_t WQ::midiOut1(const uint8_t* bytes, uint32_t n) {
    if (!m_pMidiSM) return 0;
    const uint32_t stored = m_pMidiSM->mOut[1].put(bytes, n);
    if (stored && mbFireOnPut) fireOutput();
    return stored;
}

void WQ::incCounter() {
    m_cIOCounter.inc();
}

void WQ::decCounter() {
    if (m_cIOCounter.dec() == 0)
        IOLog("USB: %s\n", "\n\n******************** WQ MIDI STOP EVENT ********************\n\n");
}

void WQ::fillBulkBlockMidi(uint8_t* block) {
    if (!block) return;
    uint8_t midi = kFiller;
    uint8_t byte;
    if (mPattern.nextBulkEntry() == 1 && m_pMidiSM) {
        const QueueHold hold(*this, true);  // busy (an attach): the byte waits for the next block
        if (hold.held() && take(0, &byte, 1)) midi = byte;
    }
    block[kBulkMidiByte] = midi;
    if (mCPortQueue.get(&byte, 1)) {
        mControlPortByte = uint8_t(byte | 0x18);
        block[kBulkCPortByte] = mControlPortByte;
    } else {
        block[kBulkCPortByte] = 0xFF;
    }
}
