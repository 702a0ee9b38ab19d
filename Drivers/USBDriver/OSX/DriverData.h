// The kernel's private companion of the driver block: the client slots'
// operations with the kernel's own slot records, the mix buffer, the installed
// output encoder and output mixer, peak levels, mixer fractions and the
// routing table. Reference counted: the device object holds it and hands out
// references; every holder releases its own.
//
// The driver block's slots (ClientData) are a mirror that the kernel writes for
// user space. Every decision (is the slot in use, which client, which ring, is
// somebody mixing from it) is taken from the records kept here, which user
// space cannot reach.
#pragma once

#include <cstddef>

#include <IOKit/IOLocks.h>
#include <libkern/c++/OSObject.h>

#include <DMAConverter.h>

#include "DriverSM.h"
#include "KVAudioRing.h"

constexpr uint32_t kDriverDataMixSamples = 18432;
constexpr uint32_t kDriverDataChannels = 32;
// Limits of one isochronous mixing pass: a larger one is not processed.
constexpr uint32_t ISOC_TEMP_SAMPLES = 8192;
constexpr uint32_t kIsocMixMaxBytes = ISOC_TEMP_SAMPLES * 3;

// The kernel's record of one client slot.
struct ClientSlot {
    volatile SInt32 mBusy;  // atomic: non-zero while somebody reads the slot's ring
    SInt32 mIdentity;       // process ID or 'ASCL'
    UInt32 mFrameSize;
    OSObject* mUserClient;  // retained while attached; non-null = in use
    KVAudioRing* mAudioSM;  // the client's output ring (owned by the connection)
    UInt32 mRingState;      // the ring's client state as the kernel set it; the ring shows a copy
    UInt64 mClientID;       // kernelClientIDOf(mUserClient): what the mirror shows at +164
    UInt64 mRingToken;      // what the mirror shows at +172
    ClientData* mMirror;    // the slot in the driver block, null once it is gone
    UInt8 mMixRefused;      // real-time thread: the ring's shape did not fit the stream (logged once)
};

// One mixing pass over the slots (real-time thread): the first client read
// sets the destination, every later one adds to it.
struct ClientDataIOInfo {
    AudioInt32CopyFunc copy;
    AudioInt32ClearFunc clear;
    SInt32* samples;  // destination
    UInt32 uSamples;  // what the destination holds
    UInt32 frames;
    UInt32 channels;        // of the stream: uSamples / frames
    UInt64 exclusiveOwner;  // the client ID that alone is heard, 0 for none
    ClientSlot* slot;       // the slot being read (held)
    int index;              // its number, for the log
};

// Sets one entry of each fraction table (a control application's record).
struct QS_MixerFraction {
    SInt32 index;
    UInt32 numeratorA;
    UInt32 denominatorA;
    UInt32 numeratorB;
    UInt32 denominatorB;
};
static_assert(sizeof(QS_MixerFraction) == 20);

// Reads one held client's frames at `outPos` into the pass's destination;
// the client's own positions do not move.
void ClientData__rtsIsocOutputSamples(ClientDataIOInfo* info, UInt32 outPos);
// Returns p and changes nothing.
void* memSetNoFunction(void* p, int value, size_t n);

// Slot operations. attach, detach and reinitForStream run on request and
// stream-control threads, serialised by DriverData's slot lock where the
// DriverData calls them; isAttachedLocked is the real-time thread's hold.
bool ClientData__attach(ClientSlot& slot, OSObject* client, KVAudioRing* ring, SInt32 id, UInt32 frameSize);
void ClientData__detach(ClientSlot& slot);
bool ClientData__isAttached(const ClientSlot& slot);
// On true the caller holds the slot and releases it with ClientData__release.
bool ClientData__isAttachedLocked(ClientSlot& slot);
void ClientData__release(ClientSlot& slot);
void ClientData__reinitForStream(ClientSlot& slot, const QsChannelSettings& settings);
void ClientData__notifyChange(ClientSlot& slot, uint32_t notification);
// The client state of the slot's ring: the kernel's record, and its copy in
// the ring (which the client may overwrite; the kernel never reads it back).
// The slot's holder (slot lock or busy counter) sets it.
void ClientData__setRingState(ClientSlot& slot, UInt32 state);

class DriverData {
  public:
    // Allocates a zeroed block for `sm` with one reference; null when out of memory.
    static DriverData* create(DriverSM* sm);

    void retain();
    void release();

    // The driver block is going away: every later operation does nothing.
    void sharedMemoryDestroyed();
    DriverSM* getDriverSM() const { return mpDriverSM; }

    int countClients() const;
    // Takes the first free slot (0..7) for `client`; `index` reports it.
    bool attachClient(OSObject* client, KVAudioRing* ring, SInt32 id, int& index, UInt32 frameSize);
    void detachClient(OSObject* client);
    void detachAllClients();
    bool isClientAttached(const OSObject* client) const;
    void reinitClientsForStreaming(const QsChannelSettings& settings);
    void setConverters(PCM_FORMAT_CONVERTER_HOST_TO_USB encoder);
    // Writes every slot's copy and the client count into the driver block again.
    void publishSlots();
    void dumpClientList() const;
    // Real-time thread, at the start of every service pass: starts the
    // attach-pending clients at the newest input time stamp and shows every
    // ring the device's output position (DriverDataRealtime.cpp).
    void rtsCheckAttachClients(UInt32 inPos, UInt32 outPos, UInt64 hostTime);
    // Output mixing (DriverDataMixer.cpp), real-time thread, input ring locked.
    // The fewest frames any client with a ring has written beyond `outPos`
    // (signed; `minFrames` 0 when none) and the number of such clients.
    int rtsGetMinAvailableFrames(int& minFrames, int& clients, UInt32 outPos);
    // Mixes the running clients' frames at `outPos` and encodes them into one
    // isochronous slot of `bytes` bytes holding `frames` frames.
    void rtsIsocOutput(UInt8* usbBuffer, UInt32 bytes, UInt32 outPos, UInt32 frames);
    // Mixes into `dst` (`samples` samples) only: no peaks, mixer or encoder.
    void rtsBulkOutput(SInt32* dst, UInt32 samples, UInt32 outPos, UInt32 frames);
    void doVirtualOutput(UInt32 frames);
    // Installed by the converter choice on the configuration's thread.
    void setOutMixer(OUT_MIXER mixer);
    void setMixerFraction(QS_MixerFraction& fraction);
    void setRoutingMatrix(const UInt8* table);
    // The client ID whose output alone is heard (0: everyone's); the device
    // object tells it each change of its own record.
    void setOutputsExclusiveOwner(UInt64 owner) {
        __atomic_store_n(&mOutputsExclusiveOwner, owner, __ATOMIC_RELAXED);
    }

    // The kernel's own slot records (the real-time mixer reads them).
    ClientSlot& slot(int index) { return mSlots[index]; }
    const ClientSlot& slot(int index) const { return mSlots[index]; }

    PCM_FORMAT_CONVERTER_HOST_TO_USB getEncoder() const { return mPCM_FORMAT_CONVERTER_HOST_TO_USB; }
    OUT_MIXER getOutMixer() const { return mOutMixer; }
    SInt32* mixBuffer() { return mMixBuffer; }
    SInt32* peaks() { return mPeaks; }
    const QS_Fraction* fractionTableA() const { return mFractionA; }
    const QS_Fraction* fractionTableB() const { return mFractionB; }
    const UInt8* routingTable() const { return mRouting; }

  private:
    DriverData() = default;
    ~DriverData() = default;
    void destroy();
    void publishClientCount();  // slot lock held
    // Steps shared by both passes: mixes every running slot into `dst`;
    // false when no client was heard.
    bool mixClients(SInt32* dst, UInt32 samples, UInt32 outPos, UInt32 frames);

    SInt32 mRefCount;
    DriverSM* mpDriverSM;
    IOLock* mSlotLock;
    SInt32 mMixBuffer[kDriverDataMixSamples];
    PCM_FORMAT_CONVERTER_HOST_TO_USB mPCM_FORMAT_CONVERTER_HOST_TO_USB;
    OUT_MIXER mOutMixer;
    UInt32 mOutMixerChannels;  // the channels mOutMixer works on
    SInt32 mPeaks[kDriverDataChannels];
    QS_Fraction mFractionA[kDriverDataChannels];
    QS_Fraction mFractionB[kDriverDataChannels];
    UInt8 mRouting[kDriverDataChannels];
    ClientSlot mSlots[kDriverSMClientSlots];
    // The count the kernel acts on (the driver block shows a copy); changed
    // under the slot lock, read by the real-time thread too.
    SInt32 mNumClients;
    UInt64 mOutputsExclusiveOwner;  // atomic: the real-time thread reads it
    SInt32 clientCount() const { return __atomic_load_n(&mNumClients, __ATOMIC_RELAXED); }
};
