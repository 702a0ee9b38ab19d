/*
 * Keeps the kernel's records of which client occupies which output slot and copies each change one
 * way into the driver block. A request thread takes the slot lock, picks a slot, then holds that
 * slot's busy counter while it changes the record, so a real-time reader sees either the old or
 * the new client. Request threads wait for the counter, while real-time holders give up at once
 * and skip the slot. The object is reference counted, and its last release detaches whatever is
 * still attached.
 */
#include "DriverData.h"

#include "KVClientID.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <libkern/OSAtomic.h>

#include <cstring>
#include <new>

namespace {

// What the mirror shows at +172 while the slot has a ring: never an address.
constexpr UInt64 kRingTokenAttached = 1;

// The mirror's mBusy is written as 0 even while the kernel's own counter is held, so the real hold
// never shows there. The pointer is null once the driver block is gone, and the call then does
// nothing.
void writeMirror(const ClientSlot& slot) {
    ClientData* mirror = slot.mMirror;
    if (!mirror) return;
    mirror->mBusy = 0;
    mirror->mIdentity = slot.mIdentity;
    mirror->mBufferFrameSize = slot.mFrameSize;
    mirror->mClientID = slot.mClientID;
    mirror->mRingToken = slot.mRingToken;
}

// The client pointer alone marks a slot as taken; an attached client may have no ring.
bool inUse(const ClientSlot& slot) {
    return slot.mUserClient != nullptr;
}

// A request thread's hold of the slot for a change: the real-time thread
// reads the slot only under its own hold, so it waits for that to end.
void holdForChange(ClientSlot& slot, const char* who) {
    // OSAddAtomic returns the old value, so 0 means this thread is the only holder. If a reader
    // holds the slot, the count goes 1 to 2, is put back to 1, and the thread sleeps 1 ms before
    // trying again. Because it sleeps, it must not run on the real-time thread.
    SInt32 before = OSAddAtomic(1, &slot.mBusy);
    while (before != 0) {
        IOLog("%s OSAtomicAdd32 returned %d\n", who, int(before + 1));
        OSAddAtomic(-1, &slot.mBusy);
        IOSleep(1);
        before = OSAddAtomic(1, &slot.mBusy);
    }
}

}  // namespace

// On success the slot owns one reference to the client, which ClientData__detach gives back. An
// occupied slot or a null client returns false before any reference is taken.
bool ClientData__attach(ClientSlot& slot, OSObject* client, KVAudioRing* ring, SInt32 id, UInt32 frameSize) {
    if (inUse(slot) || !client) return false;
    client->retain();
    holdForChange(slot, "ClientData__attach");
    slot.mUserClient = client;
    slot.mFrameSize = frameSize;
    slot.mIdentity = id;
    slot.mClientID = kernelClientIDOf(client);
    IOLog("USB: %s %d\n", "ClientData__attach for process id ", int(id));
    IOLog("USB: %s 0x%p\n", "ClientData__attach pAudioSM  ",
          static_cast<void*>(ring ? ring->shared() : nullptr));
    // Must be set before ClientData__setRingState, which writes the state into the ring through
    // this pointer. Neither pending state counts as attached for mixing until it becomes
    // kAudioSMClientRunning.
    slot.mAudioSM = ring;
    if (ring)
        ClientData__setRingState(slot, id == kAudioServerClientIdentity ? kAudioSMClientAttachPendingAS
                                                                        : kAudioSMClientAttachPending);
    slot.mRingToken = ring ? kRingTokenAttached : 0;
    writeMirror(slot);
    OSAddAtomic(-1, &slot.mBusy);
    return true;
}

// The hold guarantees that no reader is still inside the ring, and the cleared record keeps later
// ones out. The client is released last, since that may be its final reference and the connection
// owns the ring.
void ClientData__detach(ClientSlot& slot) {
    if (!inUse(slot)) return;
    holdForChange(slot, "ClientData__detach");
    OSObject* client = slot.mUserClient;
    slot.mUserClient = nullptr;
    slot.mFrameSize = 0;
    slot.mAudioSM = nullptr;
    // Set directly because mAudioSM is already null; the state copy inside the ring is left as it
    // was.
    slot.mRingState = kAudioSMClientIdle;
    slot.mIdentity = 0;
    slot.mClientID = 0;
    slot.mRingToken = 0;
    writeMirror(slot);
    OSAddAtomic(-1, &slot.mBusy);
    client->release();
}

bool ClientData__isAttached(const ClientSlot& slot) {
    return inUse(slot) && slot.mAudioSM && slot.mRingState == kAudioSMClientRunning;
}

// Tries once and never waits. If another thread holds the slot, the count goes 1, 2, 1 and the
// result is false. The attached test follows the hold because a detach may have emptied the slot
// just before; on true the count stays raised.
bool ClientData__isAttachedLocked(ClientSlot& slot) {
    const SInt32 before = OSAddAtomic(1, &slot.mBusy);
    if (before != 0) {
        IOLog("ClientData__isAttachedLocked OSAtomicAdd32 returned %d\n", int(before + 1));
        OSAddAtomic(-1, &slot.mBusy);
        return false;
    }
    if (!ClientData__isAttached(slot)) {
        OSAddAtomic(-1, &slot.mBusy);
        return false;
    }
    return true;
}

void ClientData__release(ClientSlot& slot) {
    OSAddAtomic(-1, &slot.mBusy);
}

void ClientData__reinitForStream(ClientSlot& slot, const QsChannelSettings& settings) {
    KVAudioRing* ring = slot.mAudioSM;
    if (!inUse(slot) || !ring) return;
    // Streams without outputs use the input count: 0 out and 2 in gives a ring of 2 channels.
    const uint32_t channels = settings.iOutChannels ? settings.iOutChannels : settings.iInChannels;
    const uint32_t rate = settings.iFrequency;
    // Read from the kernel's record before init, which overwrites the state in the ring.
    const UInt32 state = slot.mRingState;
    // A running client goes back to pending, so it is not mixed from the new ring until it has
    // been started again.
    if (state == kAudioSMClientRunning) {
        IOLog("...found attached client\n");
        ring->init(channels, rate);
        ClientData__setRingState(slot, kAudioSMClientAttachPending);
    } else if (state == kAudioSMClientAttachPending || state == kAudioSMClientAttachPendingAS) {
        // Not started yet: it still is, or its client would stay attached
        // and never be mixed.
        ring->init(channels, rate);
        ClientData__setRingState(slot, state);
    } else {
        ring->init(channels, rate);
        slot.mRingState = kAudioSMClientIdle;  // what init wrote into the ring
    }
}

void ClientData__setRingState(ClientSlot& slot, UInt32 state) {
    slot.mRingState = state;
    if (slot.mAudioSM && slot.mAudioSM->shared()) slot.mAudioSM->shared()->mClientState = state;
}

// Goes only into the ring, with no kernel record, so a slot without a ring drops the notification.
void ClientData__notifyChange(ClientSlot& slot, uint32_t notification) {
    if (slot.mAudioSM && slot.mAudioSM->shared()) slot.mAudioSM->shared()->mNotification = notification;
}

DriverData* DriverData::create(DriverSM* sm) {
    KVIOTrace trace("DriverData::create", sm);
    void* memory = IOMalloc(sizeof(DriverData));
    if (!memory) {
        trace.trace("IOMalloc failed");
        return nullptr;
    }
    // Zeroed slots have a null mUserClient, so all of them start out free.
    std::memset(memory, 0, sizeof(DriverData));
    auto* data = new (memory) DriverData();
    data->mSlotLock = IOLockAlloc();
    if (!data->mSlotLock) {
        trace.trace("IOLockAlloc failed");
        IOFree(memory, sizeof(DriverData));
        return nullptr;
    }
    data->mRefCount = 1;
    data->mpDriverSM = sm;
    // Table A starts as 1/1 on even entries and 0/1 on odd ones, and table B the reverse. For k =
    // 1, A[2] is 1/1, A[3] 0/1, B[2] 0/1 and B[3] 1/1.
    for (uint32_t k = 0; k < kDriverDataChannels / 2; ++k) {
        data->mFractionA[2 * k] = {1, 1};
        data->mFractionA[2 * k + 1] = {0, 1};
        data->mFractionB[2 * k] = {0, 1};
        data->mFractionB[2 * k + 1] = {1, 1};
    }
    for (uint32_t i = 0; i < kDriverDataChannels; ++i) data->mRouting[i] = UInt8(i);
    for (uint32_t i = 0; i < kDriverSMClientSlots; ++i)
        data->mSlots[i].mMirror = sm ? &sm->mClients[i] : nullptr;
    return data;
}

void DriverData::retain() {
    ++mRefCount;
}

// The old value 1 means this was the last reference; the object is then freed, so the caller must
// not touch it afterwards.
void DriverData::release() {
    if (mRefCount-- == 1) destroy();
}

void DriverData::destroy() {
    // A holder that still has slots attached gives their client references back.
    for (ClientSlot& s : mSlots) {
        // Cleared first so that the detach writes nothing into the driver block, which may already
        // be gone.
        s.mMirror = nullptr;
        ClientData__detach(s);
    }
    IOLockFree(mSlotLock);
    this->~DriverData();
    IOFree(this, sizeof(DriverData));
}

// Slots stay occupied: the detach calls return early from now on, and the client references are
// given back in destroy().
void DriverData::sharedMemoryDestroyed() {
    IOLockLock(mSlotLock);
    mpDriverSM = nullptr;
    for (ClientSlot& s : mSlots) s.mMirror = nullptr;
    IOLockUnlock(mSlotLock);
}

void DriverData::publishClientCount() {
    if (mpDriverSM) mpDriverSM->mNumAttachedClients = clientCount();
}

int DriverData::countClients() const {
    return mpDriverSM ? clientCount() : 0;
}

// With slots 0 and 1 taken, the client gets index 2 and the count becomes 3. index is written only
// on success, and a missing driver block ends the search before the first slot.
bool DriverData::attachClient(OSObject* client, KVAudioRing* ring, SInt32 id, int& index, UInt32 frameSize) {
    KVIOTrace trace("DriverData::attachClient", client);
    IOLockLock(mSlotLock);
    for (uint32_t i = 0; mpDriverSM && i < kDriverSMClientSlots; ++i) {
        if (inUse(mSlots[i])) continue;
        if (!ClientData__attach(mSlots[i], client, ring, id, frameSize)) {
            IOLockUnlock(mSlotLock);
            return false;
        }
        index = int(i);
        __atomic_add_fetch(&mNumClients, 1, __ATOMIC_RELAXED);
        publishClientCount();
        IOLockUnlock(mSlotLock);
        return true;
    }
    IOLockUnlock(mSlotLock);
    trace.trace("no free slot found");
    return false;
}

// The count drops only when a slot matched, so detaching an unknown or already detached client
// changes nothing. One call frees one slot.
void DriverData::detachClient(OSObject* client) {
    if (!mpDriverSM || !client) return;
    IOLockLock(mSlotLock);
    for (ClientSlot& s : mSlots) {
        if (s.mUserClient != client) continue;
        ClientData__detach(s);
        __atomic_sub_fetch(&mNumClients, 1, __ATOMIC_RELAXED);
        publishClientCount();
        break;
    }
    IOLockUnlock(mSlotLock);
}

void DriverData::detachAllClients() {
    if (!mpDriverSM) return;
    IOLockLock(mSlotLock);
    for (ClientSlot& s : mSlots) {
        if (!inUse(s)) continue;
        ClientData__detach(s);
        __atomic_sub_fetch(&mNumClients, 1, __ATOMIC_RELAXED);
        publishClientCount();
    }
    IOLockUnlock(mSlotLock);
}

bool DriverData::isClientAttached(const OSObject* client) const {
    if (!mpDriverSM || !client) return false;
    for (const ClientSlot& s : mSlots)
        if (s.mUserClient == client) return true;
    return false;
}

void DriverData::reinitClientsForStreaming(const QsChannelSettings& settings) {
    if (!mpDriverSM) return;
    for (ClientSlot& s : mSlots) ClientData__reinitForStream(s, settings);
}

// Rewrites free slots too, so stale values in the block are replaced from the kernel's records.
void DriverData::publishSlots() {
    IOLockLock(mSlotLock);
    for (const ClientSlot& s : mSlots) writeMirror(s);
    publishClientCount();
    IOLockUnlock(mSlotLock);
}

// While this is null, rtsIsocOutput with clients attached logs and returns without mixing.
void DriverData::setConverters(PCM_FORMAT_CONVERTER_HOST_TO_USB encoder) {
    IOLog("DriverData::setConverters AC3 %p\n", reinterpret_cast<void*>(encoder));
    mPCM_FORMAT_CONVERTER_HOST_TO_USB = encoder;
}

void DriverData::dumpClientList() const {
    KVIOTrace trace("DriverData::dumpClientList", countClients());
    for (uint32_t i = 0; i < kDriverSMClientSlots; ++i)
        trace.traceptr_i("slot user client", mSlots[i].mUserClient, int(i));
}
