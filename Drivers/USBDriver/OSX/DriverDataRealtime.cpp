// What the real-time service pass does with the client slots before any
// output is mixed: attach-pending clients start at the newest input time
// stamp, and every ring learns the device's output position.
#include "DriverData.h"

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

namespace {

// The slot's busy counter keeps an attach or a detach (and the connection's
// freeing of the ring after it) away while the slot is read and its ring
// written; a slot being attached or detached is left alone for this pass.
bool holdSlot(ClientSlot& slot) {
    if (OSAddAtomic(1, &slot.mBusy) == 0) return true;
    OSAddAtomic(-1, &slot.mBusy);
    return false;
}

}  // namespace

void DriverData::rtsCheckAttachClients(UInt32 inPos, UInt32 outPos, UInt64 hostTime) {
    if (!mpDriverSM) return;
    for (uint32_t i = 0; i < kDriverSMClientSlots; ++i) {
        ClientSlot& slot = mSlots[i];
        if (!holdSlot(slot)) continue;
        AudioSM* ring = slot.mAudioSM ? slot.mAudioSM->shared() : nullptr;
        if (ring) {
            // The state the kernel set, not the ring's copy a client can write.
            const uint32_t state = slot.mRingState;
            if (state == kAudioSMClientAttachPending || state == kAudioSMClientAttachPendingAS) {
                IOLog("@%lld DriverData::rtsCheckAttachClients, client %d framePos %d timestamp %llu\n",
                      static_cast<long long>(hostTime / 1000000), int(i), int(inPos),
                      static_cast<unsigned long long>(hostTime));
                ring->mClientFramePos = inPos;
                ring->setFramePos(inPos);
                ring->mStartHostTime = hostTime;
                ring->mStartInputPos = inPos;
                ring->mStartOutputPos = outPos;
                ClientData__setRingState(slot, kAudioSMClientRunning);
            }
            ring->mOutputPosition = outPos;
        }
        ClientData__release(slot);
    }
}
