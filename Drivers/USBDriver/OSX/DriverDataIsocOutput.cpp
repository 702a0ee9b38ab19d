// What isochronous output asks of the client slots on the real-time thread:
// how many frames the clients have ready, and one slot's mix. The mix itself
// comes with the output mixing; until then a slot carries silence.
#include "DriverData.h"

#include <IOKit/IOLib.h>
#include <libkern/OSAtomic.h>

#include <cstring>

int DriverData::rtsGetMinAvailableFrames(int& minFrames, int& clients, UInt32 outPos) {
    minFrames = 0;
    clients = 0;
    if (!mpDriverSM) {
        IOLog("rtsGetMinAvailableFrames pDriverSM NULL!!!\n");
        return 0;
    }
    for (uint32_t i = 0; i < kDriverSMClientSlots; ++i) {
        ClientSlot& slot = mSlots[i];
        if (!slot.mUserClient || !slot.mAudioSM) continue;
        // Held while its ring is read: a detach frees the ring after it.
        if (OSAddAtomic(1, &slot.mBusy) != 0) {
            OSAddAtomic(-1, &slot.mBusy);
            continue;
        }
        const AudioSM* ring = slot.mAudioSM ? slot.mAudioSM->shared() : nullptr;
        if (ring) {
            // The client's own words: they only decide how far ahead to fill.
            const int available = int(int32_t(ring->mWritePos + ring->mWriteOffset - outPos));
            if (clients == 0 || available < minFrames) minFrames = available;
            ++clients;
        }
        OSAddAtomic(-1, &slot.mBusy);
    }
    return clients;
}

void DriverData::rtsIsocOutput(UInt8* usbBuffer, UInt32 bytes, UInt32, UInt32) {
    if (!mpDriverSM) {
        IOLog("USB: %s\n", "rtsIsocOutput m_pDriverSM NULL!!");
        return;
    }
    if (usbBuffer) std::memset(usbBuffer, 0, bytes);
}
