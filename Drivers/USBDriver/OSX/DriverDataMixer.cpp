// Output mixing: every running client's ring is read at the device's output
// position, summed, saturated to 24 bits, measured for peaks, passed through
// the output mixer and encoded into the USB buffer (isochronous), or only
// summed for the bulk transport.
//
// Real-time thread, with the input ring's lock held; nothing here waits or
// allocates. A slot is read only while its busy counter is held, so a detach
// (and the freeing of the ring behind it) waits; a busy slot is skipped for
// the pass. Sizes come from the kernel's own records: the ring's shape, the
// stream's samples and frames; what a client writes into its ring is only
// audio and positions.
#include "DriverData.h"

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <libkern/OSAtomic.h>

#include <cstring>

#include "OutputMixers.h"

namespace {

bool holdSlot(ClientSlot& slot) {
    if (OSAddAtomic(1, &slot.mBusy) == 0) return true;
    OSAddAtomic(-1, &slot.mBusy);
    return false;
}

uint32_t loadWord(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

// The channels each output mixer works on.
struct MixerShape {
    OUT_MIXER mixer;
    UInt32 channels;
};
constexpr MixerShape kMixerShapes[] = {{outMixer2CH, 2}, {outMixer4CH, 4}, {outMixer6CH, 6}};

}  // namespace

void* memSetNoFunction(void* p, int, size_t) {
    return p;
}

void ClientData__rtsIsocOutputSamples(ClientDataIOInfo* info, UInt32 outPos) {
    ClientSlot& slot = *info->slot;
    if (info->exclusiveOwner && info->exclusiveOwner != slot.mClientID) {
        info->clear(info->samples, info->uSamples);
        return;
    }
    // The ring must hold frames of the stream's shape: its channels are the
    // kernel's own record of them, and no more than the destination holds is
    // copied.
    const KVAudioRing& ring = *slot.mAudioSM;
    const UInt32 channels = ring.channels();
    if (channels != info->channels || uint64_t(info->frames) * channels > info->uSamples) {
        if (!slot.mMixRefused) {
            slot.mMixRefused = 1;
            IOLog("ClientData__rtsIsocOutputSamples: slot %d has %d channels, the stream %d: not mixed\n",
                  info->index, int(channels), int(info->channels));
        }
        info->clear(info->samples, info->uSamples);
        return;
    }
    slot.mMixRefused = 0;
    UInt32 position = outPos;
    uint64_t hostTime = 0;
    ring.read(position, info->samples, info->frames, hostTime, info->copy);
}

int DriverData::rtsGetMinAvailableFrames(int& minFrames, int& clients, UInt32 outPos) {
    minFrames = 0;
    clients = 0;
    if (!mpDriverSM) {
        IOLog("rtsGetMinAvailableFrames pDriverSM NULL!!!\n");
        return 0;
    }
    for (ClientSlot& slot : mSlots) {
        // Attach and detach change the slot only under a hold of their own.
        if (!holdSlot(slot)) continue;
        const AudioSM* ring = slot.mUserClient && slot.mAudioSM ? slot.mAudioSM->shared() : nullptr;
        if (ring) {
            // The client's own positions: how far it says it has written.
            const int available = int(loadWord(ring->mWritePos) + loadWord(ring->mWriteOffset) - outPos);
            if (clients == 0 || available < minFrames) minFrames = available;
            ++clients;
        }
        OSAddAtomic(-1, &slot.mBusy);
    }
    return clients;
}

bool DriverData::mixClients(SInt32* dst, UInt32 samples, UInt32 outPos, UInt32 frames) {
    ClientDataIOInfo info{audioInt32CopySet,
                          audioInt32Clear,
                          dst,
                          samples,
                          frames,
                          frames ? samples / frames : 0,
                          __atomic_load_n(&mOutputsExclusiveOwner, __ATOMIC_RELAXED),
                          nullptr,
                          0};
    bool mixed = false;
    for (int i = 0; i < int(kDriverSMClientSlots); ++i) {
        ClientSlot& slot = mSlots[i];
        if (!ClientData__isAttachedLocked(slot)) continue;
        info.slot = &slot;
        info.index = i;
        ClientData__rtsIsocOutputSamples(&info, outPos);
        ClientData__release(slot);
        info.copy = audioInt32CopyAdd;
        info.clear = audioInt32ClearNot;
        mixed = true;
    }
    if (!mixed) {
        audioInt32Clear(dst, samples);
        return false;
    }
    // Samples behind the last whole frame belong to no client.
    const UInt32 covered = info.channels * frames;
    if (covered < samples) audioInt32Clear(dst + covered, samples - covered);
    audioInt32Saturate(dst, samples);
    return true;
}

void DriverData::rtsIsocOutput(UInt8* usbBuffer, UInt32 bytes, UInt32 outPos, UInt32 frames) {
    if (!mpDriverSM) {
        IOLog("USB: %s\n", "rtsIsocOutput m_pDriverSM NULL!!");
        return;
    }
    if (clientCount() == 0) {
        if (usbBuffer && bytes) std::memset(usbBuffer, 0, bytes);
        IOLog("USB: %s\n", "rtsIsocOutput numClients NULL!!");
        return;
    }
    const PCM_FORMAT_CONVERTER_HOST_TO_USB encoder = mPCM_FORMAT_CONVERTER_HOST_TO_USB;
    if (!encoder) {
        IOLog("USB: %s\n", "mPCM_FORMAT_CONVERTER_HOST_TO_USB is NULL");
        return;
    }
    const UInt32 samples = encoder(nullptr, nullptr, bytes);
    if (samples > ISOC_TEMP_SAMPLES) {
        IOLog("cCDInfo.uSamples:%08X > ISOC_TEMP_SAMPLES\n", unsigned(samples));
        return;
    }
    if (bytes > kIsocMixMaxBytes) {
        IOLog("uBytes:%d > ISOC_TEMP_SAMPLES*3\n", int(bytes));
        return;
    }
    SInt32* mix = mMixBuffer;
    const bool mixed = mixClients(mix, samples, outPos, frames);
    const UInt32 channels = frames ? samples / frames : 0;
    if (mixed && channels) {
        // Peaks for at most the channels kept; a negative sample raises none.
        const UInt32 kept = channels < kDriverDataChannels ? channels : kDriverDataChannels;
        for (UInt32 f = 0; f < frames; ++f) {
            const SInt32* frame = mix + f * channels;
            for (UInt32 c = 0; c < kept; ++c)
                if (frame[c] > mPeaks[c]) mPeaks[c] = frame[c];
        }
    }
    // A mixer works on its own channel count; on another stream shape it
    // would read and write past the frames.
    const OUT_MIXER mixer = mOutMixer;
    if (mixer && channels == mOutMixerChannels) mixer(mix, frames, mFractionA, mFractionB, mRouting);
    encoder(usbBuffer, mix, bytes);
}

void DriverData::rtsBulkOutput(SInt32* dst, UInt32 samples, UInt32 outPos, UInt32 frames) {
    if (!mpDriverSM || !dst) return;
    if (clientCount() == 0) {
        audioInt32Clear(dst, samples);
        return;
    }
    mixClients(dst, samples, outPos, frames);
}

void DriverData::doVirtualOutput(UInt32) {}

void DriverData::setOutMixer(OUT_MIXER mixer) {
    KVIOTrace trace("DriverData::setOutMixer", reinterpret_cast<const void*>(mixer));
    UInt32 channels = 0;
    for (const MixerShape& shape : kMixerShapes)
        if (shape.mixer == mixer) channels = shape.channels;
    mOutMixerChannels = channels;
    mOutMixer = mixer;
}

void DriverData::setMixerFraction(QS_MixerFraction& f) {
    if (f.denominatorA == 0) f.denominatorA = 1;
    if (f.denominatorB == 0) f.denominatorB = 1;
    if (f.index < 0 || f.index >= SInt32(kDriverDataChannels)) return;
    mFractionA[f.index] = {SInt32(f.numeratorA), SInt32(f.denominatorA)};
    mFractionB[f.index] = {SInt32(f.numeratorB), SInt32(f.denominatorB)};
}

void DriverData::setRoutingMatrix(const UInt8* table) {
    IOLog("USB: %s\n", "setRoutingMatrix");
    if (table)
        for (UInt32 i = 0; i < kDriverDataChannels; ++i) mRouting[i] = table[i];
    IOLog("Routing");
    for (int i = 0; i < 6; ++i) IOLog(" %d->%d", i, int(mRouting[i]));
    IOLog("\n");
}
