// The driver block's client slots: the kernel's records and the mirror that
// user space reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <DriverData.h>
#include <DriverSM.h>
#include <IOKit/IOMemoryDescriptor.h>
#include <SharedMemory.h>
#include <sim/Task.h>
#include <KVClientID.h>
#include <libkern/c++/OSString.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

namespace {

// Output rings and the kernel's handles of them.
struct Rings {
    std::vector<std::unique_ptr<AudioSM>> rings;
    std::vector<std::unique_ptr<KVAudioRing>> handles;
    AudioSM* make() {
        rings.push_back(std::make_unique<AudioSM>());
        std::memset(rings.back().get(), 0, sizeof(AudioSM));
        handles.push_back(std::make_unique<KVAudioRing>());
        handles.back()->bind(rings.back().get());
        return rings.back().get();
    }
    KVAudioRing* handle(AudioSM* ring) {
        for (auto& h : handles)
            if (h->shared() == ring) return h.get();
        return nullptr;
    }
};

class DriverDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sm = std::make_unique<DriverSM>();
        std::memset(sm.get(), 0, sizeof(DriverSM));
        data = DriverData::create(sm.get());
        ASSERT_NE(data, nullptr);
        for (auto& c : clients) c = OSString::withCString("client");
    }
    void TearDown() override {
        if (data) {
            data->detachAllClients();
            data->release();
        }
        for (auto* c : clients) c->release();
    }
    int attach(int c, AudioSM* ring, SInt32 id = 100) {
        int index = -1;
        if (!data->attachClient(clients[c], rings.handle(ring), id, index, 512)) return -1;
        return index;
    }

    std::unique_ptr<DriverSM> sm;
    DriverData* data = nullptr;
    OSString* clients[9] = {};
    Rings rings;
};

TEST_F(DriverDataTest, NinthClientFindsNoSlotAndAFreedSlotIsReused) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(attach(c, rings.make()), c);
    EXPECT_EQ(data->countClients(), 8);
    EXPECT_EQ(attach(8, rings.make()), -1);

    data->detachClient(clients[3]);
    EXPECT_EQ(data->countClients(), 7);
    EXPECT_FALSE(data->isClientAttached(clients[3]));
    EXPECT_EQ(attach(8, rings.make()), 3);
    EXPECT_EQ(UInt64(sm->mClients[3].mClientID), kernelClientIDOf(clients[8]));
}

TEST_F(DriverDataTest, AttachSetsPendingStateAndTheMirror) {
    AudioSM* hal = rings.make();
    AudioSM* as = rings.make();
    ASSERT_EQ(attach(0, hal, 4711), 0);
    ASSERT_EQ(attach(1, as, kAudioServerClientIdentity), 1);
    EXPECT_EQ(hal->mClientState, kAudioSMClientAttachPending);
    EXPECT_EQ(as->mClientState, kAudioSMClientAttachPendingAS);

    const ClientData& m = sm->mClients[0];
    EXPECT_EQ(m.mIdentity, 4711);
    EXPECT_EQ(m.mBufferFrameSize, 512u);
    EXPECT_EQ(UInt64(m.mClientID), kernelClientIDOf(clients[0]));
    EXPECT_NE(UInt64(m.mClientID), UInt64(reinterpret_cast<uintptr_t>(clients[0])));
    EXPECT_NE(UInt64(m.mRingToken), 0u);
    EXPECT_NE(UInt64(m.mRingToken), UInt64(reinterpret_cast<uintptr_t>(hal)));
    EXPECT_TRUE(sim::KernelLog::contains("USB: ClientData__attach for process id  4711"));

    // Pending is attached for the slot table, not yet for the mixer.
    EXPECT_TRUE(data->isClientAttached(clients[0]));
    EXPECT_FALSE(ClientData__isAttached(data->slot(0)));
    // The client writing its ring's state word decides nothing.
    hal->mClientState = kAudioSMClientRunning;
    EXPECT_FALSE(ClientData__isAttached(data->slot(0)));
    ClientData__setRingState(data->slot(0), kAudioSMClientRunning);  // the real-time thread's step
    EXPECT_TRUE(ClientData__isAttached(data->slot(0)));
    hal->mClientState = kAudioSMClientIdle;
    EXPECT_TRUE(ClientData__isAttached(data->slot(0)));

    data->detachClient(clients[0]);
    EXPECT_EQ(m.mIdentity, 0);
    EXPECT_EQ(UInt64(m.mClientID), 0u);
    EXPECT_EQ(UInt64(m.mRingToken), 0u);
    EXPECT_EQ(m.mBufferFrameSize, 0u);
}

TEST_F(DriverDataTest, AttachRefusesANullClientAndHoldsAReference) {
    int index = -1;
    EXPECT_FALSE(data->attachClient(nullptr, rings.handle(rings.make()), 1, index, 64));
    const int before = clients[0]->getRetainCount();
    ASSERT_EQ(attach(0, rings.make()), 0);
    EXPECT_EQ(clients[0]->getRetainCount(), before + 1);
    data->detachClient(clients[0]);
    EXPECT_EQ(clients[0]->getRetainCount(), before);
}

// A ring not started yet stays pending: dropped to idle, its client would
// stay attached and never be mixed.
TEST_F(DriverDataTest, ReinitRestartsRunningRingsAndKeepsPendingOnesPending) {
    AudioSM* running = rings.make();
    AudioSM* pending = rings.make();
    ASSERT_EQ(attach(0, running, kAudioServerClientIdentity), 0);
    ASSERT_EQ(attach(1, pending), 1);
    ClientData__setRingState(data->slot(0), kAudioSMClientRunning);
    pending->mClientState = kAudioSMClientRunning;  // the ring's word is the client's to scribble

    data->reinitClientsForStreaming({48000, 2, 24, 6, 24, 0});
    EXPECT_EQ(running->mClientState, kAudioSMClientAttachPending);
    EXPECT_EQ(pending->mClientState, kAudioSMClientAttachPending);
    EXPECT_EQ(data->slot(1).mRingState, kAudioSMClientAttachPending);
    // The next pass starts both.
    data->rtsCheckAttachClients(10, 0, 5);
    EXPECT_TRUE(ClientData__isAttached(data->slot(0)));
    EXPECT_TRUE(ClientData__isAttached(data->slot(1)));
    EXPECT_EQ(running->mChannels, 6u);
    EXPECT_EQ(running->mFrames, 16384u);
    EXPECT_EQ(running->mSampleRate, 48000u);
    EXPECT_TRUE(sim::KernelLog::contains("...found attached client"));

    data->reinitClientsForStreaming({44100, 2, 24, 0, 24, 0});  // no outputs: the input count
    EXPECT_EQ(pending->mChannels, 2u);
    EXPECT_EQ(pending->mFrames, 65536u);
}

// A client that scribbles over the driver block confuses only itself: attach,
// mixing and detach act on the kernel's own slot records.
TEST_F(DriverDataTest, ScribbledSlotsDoNotSteerTheKernel) {
    AudioSM* ring = rings.make();
    ASSERT_EQ(attach(0, ring), 0);
    ClientData__setRingState(data->slot(0), kAudioSMClientRunning);

    // User space overwrites every slot: busy words, identities, client and
    // ring words pointing anywhere.
    for (ClientData& m : sm->mClients) {
        std::memset(&m, 0xA5, sizeof m);
        m.mBusy = 7;
        m.mClientID = 0xDEADBEEF;
        m.mRingToken = 0x4141414141414141ull;
    }

    // The mixer still holds slot 0 (its own busy counter is free) and finds
    // no ring in slot 1 (its own record is free).
    ASSERT_TRUE(ClientData__isAttachedLocked(data->slot(0)));
    ClientData__release(data->slot(0));
    EXPECT_FALSE(ClientData__isAttachedLocked(data->slot(1)));

    // A new client takes slot 1, although the mirror claims it is in use.
    EXPECT_EQ(attach(1, rings.make()), 1);
    EXPECT_EQ(UInt64(sm->mClients[1].mClientID), kernelClientIDOf(clients[1]));
    EXPECT_EQ(sm->mClients[1].mBusy, 0);

    // Detach releases the kernel's reference and rewrites the mirror.
    const int before = clients[0]->getRetainCount();
    data->detachClient(clients[0]);
    EXPECT_EQ(clients[0]->getRetainCount(), before - 1);
    EXPECT_FALSE(data->isClientAttached(clients[0]));
    EXPECT_EQ(UInt64(sm->mClients[0].mClientID), 0u);
    EXPECT_EQ(UInt64(sm->mClients[0].mRingToken), 0u);
    EXPECT_EQ(data->countClients(), 1);
}

TEST_F(DriverDataTest, DetachWaitsForTheMixerToReleaseTheSlot) {
    AudioSM* ring = rings.make();
    ASSERT_EQ(attach(0, ring), 0);
    ClientData__setRingState(data->slot(0), kAudioSMClientRunning);
    ASSERT_TRUE(ClientData__isAttachedLocked(data->slot(0)));  // the real-time thread's hold

    std::atomic<bool> done{false};
    sim::startThread([&] {
        data->detachClient(clients[0]);
        done = true;
    });
    sim::Clock::advance(5 * sim::kNsPerMs);
    EXPECT_FALSE(done);
    EXPECT_TRUE(data->isClientAttached(clients[0]));
    EXPECT_TRUE(sim::KernelLog::contains("ClientData__detach OSAtomicAdd32 returned 2"));

    ClientData__release(data->slot(0));
    ASSERT_TRUE(sim::waitForThreadsToEnd(10 * sim::kNsPerMs));
    EXPECT_TRUE(done);
    EXPECT_FALSE(data->isClientAttached(clients[0]));
}

TEST_F(DriverDataTest, BusySlotIsSkippedByTheMixer) {
    AudioSM* ring = rings.make();
    ASSERT_EQ(attach(0, ring), 0);
    ClientData__setRingState(data->slot(0), kAudioSMClientRunning);
    ASSERT_TRUE(ClientData__isAttachedLocked(data->slot(0)));
    EXPECT_FALSE(ClientData__isAttachedLocked(data->slot(0)));
    EXPECT_TRUE(sim::KernelLog::contains("ClientData__isAttachedLocked OSAtomicAdd32 returned 2"));
    ClientData__release(data->slot(0));
    EXPECT_TRUE(ClientData__isAttachedLocked(data->slot(0)));
    ClientData__release(data->slot(0));
}

// On real threads: the real-time thread's passes read the slots while a
// request thread attaches and detaches and the exclusive owner changes. The
// pass reads a slot only under its hold, which attach and detach wait for.
TEST_F(DriverDataTest, TheRealTimeThreadReadsASlotOnlyUnderItsHold) {
    AudioSM* ring = rings.make();
    std::atomic<bool> stop{false};
    std::thread realtime([&] {
        SInt32 mix[64] = {};
        while (!stop) {
            data->rtsCheckAttachClients(0, 0, 0);
            int frames = 0, clients = 0;
            data->rtsGetMinAvailableFrames(frames, clients, 0);
            data->rtsBulkOutput(mix, 64, 0, 32);
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(attach(0, ring), 0);
        data->setOutputsExclusiveOwner(UInt64(i));
        data->detachClient(clients[0]);
    }
    stop = true;
    realtime.join();
    EXPECT_EQ(data->countClients(), 0);
}

TEST_F(DriverDataTest, AfterTheDriverBlockIsGoneNothingHappens) {
    ASSERT_EQ(attach(0, rings.make()), 0);
    data->detachAllClients();
    data->sharedMemoryDestroyed();
    EXPECT_EQ(data->countClients(), 0);
    EXPECT_EQ(attach(1, rings.make()), -1);
    EXPECT_FALSE(data->isClientAttached(clients[0]));
}

TEST(DriverDataCreate, InitialMixerTablesAndReferenceCount) {
    DriverSM sm{};
    DriverData* data = DriverData::create(&sm);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->fractionTableA()[0].numerator, 1);
    EXPECT_EQ(data->fractionTableA()[1].numerator, 0);
    EXPECT_EQ(data->fractionTableB()[30].numerator, 0);
    EXPECT_EQ(data->fractionTableB()[31].numerator, 1);
    EXPECT_EQ(data->fractionTableB()[31].denominator, 1);
    EXPECT_EQ(data->routingTable()[17], 17);
    const size_t live = sim::KernelAlloc::liveBlocks();
    data->retain();
    data->release();
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), live);
    data->release();
    EXPECT_LT(sim::KernelAlloc::liveBlocks(), live);
}

TEST(DriverDataCreate, FailsWithoutMemory) {
    sim::KernelAlloc::failSize(sizeof(DriverData), 1);
    DriverSM sm{};
    EXPECT_EQ(DriverData::create(&sm), nullptr);
    sim::KernelAlloc::reset();
}

}  // namespace

namespace {

TEST(KernelClientID, OpaqueAndDistinct) {
    EXPECT_EQ(kernelClientIDOf(nullptr), 0u);
    std::vector<char> objects(4096);
    std::vector<UInt64> ids;
    for (size_t i = 0; i < objects.size(); i += 8) {
        const UInt64 id = kernelClientIDOf(&objects[i]);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, UInt64(reinterpret_cast<uintptr_t>(&objects[i])));
        EXPECT_EQ(id, kernelClientIDOf(&objects[i]));
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace

namespace {

// The same, with the driver block in shared memory and a client process
// writing through its own mapping of it.
TEST(DriverDataShared, AClientWritingItsMappingConfusesOnlyItself) {
    SharedMemory block;
    ASSERT_TRUE(block.init(sizeof(DriverSM)));
    auto* sm = static_cast<DriverSM*>(block.getBuffer());
    DriverData* data = DriverData::create(sm);
    ASSERT_NE(data, nullptr);
    OSString* client = OSString::withCString("client");
    auto ring = std::make_unique<AudioSM>();
    std::memset(ring.get(), 0, sizeof(AudioSM));
    KVAudioRing handle;
    handle.bind(ring.get());

    int index = -1;
    ASSERT_TRUE(data->attachClient(client, &handle, 321, index, 256));
    ClientData__setRingState(data->slot(index), kAudioSMClientRunning);

    task_t task = sim::createTask(321, "scribbler");
    IOMemoryMap* map = block.map(task, kIOMapAnywhere, 0);
    ASSERT_NE(map, nullptr);
    auto* view = reinterpret_cast<uint8_t*>(map->getAddress());
    std::memset(view + offsetof(DriverSM, mClients), 0x5A, sizeof(ClientData) * kDriverSMClientSlots);
    std::memset(view + offsetof(DriverSM, mNumAttachedClients), 0, 4);
    EXPECT_EQ(sm->mClients[0].mBusy, 0x5A5A5A5A);  // the kernel's view sees the scribbles

    ASSERT_TRUE(ClientData__isAttachedLocked(data->slot(0)));
    ClientData__release(data->slot(0));
    // The mirror claims every slot busy and in use; the kernel's records do not.
    OSString* other = OSString::withCString("other");
    int second = -1;
    EXPECT_TRUE(data->attachClient(other, nullptr, 654, second, 256));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(data->countClients(), 2);  // the client zeroed the copy; the kernel counts itself
    EXPECT_EQ(sm->mNumAttachedClients, 2);
    data->detachClient(other);
    other->release();
    data->detachClient(client);
    EXPECT_FALSE(data->isClientAttached(client));
    EXPECT_EQ(UInt64(sm->mClients[0].mClientID), 0u);
    EXPECT_EQ(sm->mClients[0].mBusy, 0);

    map->release();
    sim::releaseTask(task);
    data->detachAllClients();
    data->sharedMemoryDestroyed();
    data->release();
    client->release();
}

}  // namespace
