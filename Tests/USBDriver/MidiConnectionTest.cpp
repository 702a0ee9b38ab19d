// The MIDI driver's connection (type 1): its four requests, the one MIDI
// client the transport holds, and what an attach resets.
#include <gtest/gtest.h>

#include <USBMidiDevice.h>
#include <sim/OrvexMidiClient.h>

#include "ClientFixture.h"
#include "MidiFixture.h"

namespace {

// Checks who may hold the transport's one client slot and what claiming it does to the shared MIDI
// block. The tests open one or two connections on the same service, send requests through them,
// and compare the returned status with the state of device->mWQ, the kernel's side of that block.
// An attach claims the slot and empties the block; a detach by the owner, or closing it, frees the
// slot. The last fixture starts a service by hand with one allocation made to fail.
class MidiConnection : public ClientFixture {
  protected:
    std::unique_ptr<sim::OrvexMidiClient> client(IOReturn* status = nullptr) {
        return sim::OrvexMidiClient::open(orvex->service(), status);
    }
};

TEST_F(MidiConnection, RequestsAndRefusals) {
    auto a = client();
    auto b = client();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    WQ& wq = device->mWQ;
    struct Step {
        const char* what;
        sim::OrvexMidiClient* on;
        int32_t request;
        uint32_t word;
        IOReturn result;
        bool aAttached;
    };
    // The order matters, as each step starts from the attachment the previous one left. Request 23
    // attaches with word 1 and detaches with word 0. A detach by b returns success yet leaves a
    // attached, so success alone does not mean the slot was freed.
    const Step steps[] = {
        {"connect, any number of connections", b.get(), 22, 0, kIOReturnSuccess, false},
        {"the first attach", a.get(), 23, 1, kIOReturnSuccess, true},
        {"a second connection's attach", b.get(), 23, 1, kIOReturnBadArgument, true},
        {"the same connection again", a.get(), 23, 1, kIOReturnBadArgument, true},
        {"a detach by a connection not attached", b.get(), 23, 0, kIOReturnSuccess, true},
        {"process MIDI while not streaming", b.get(), 21, 0, kIOReturnSuccess, true},
        {"request 24", a.get(), 24, 0, kIOReturnBadArgument, true},
        {"request 25", a.get(), 25, 0, kIOReturnBadArgument, true},
        {"request 26", a.get(), 26, 0, kIOReturnBadArgument, true},
        {"the owner's detach", a.get(), 23, 0, kIOReturnSuccess, false},
        {"a detach again", a.get(), 23, 0, kIOReturnSuccess, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.on->request(s.request, s.word), s.result);
        EXPECT_EQ(wq.hasClient(), s.aAttached);
    }
    EXPECT_TRUE(logged("bDispatch = mWQDevice->clientAttach(this); failed"));
    EXPECT_TRUE(logged("WQ::clientAttach - already attached"));
    EXPECT_TRUE(logged("MIDIUSERCLIENTCLASS - unhandled inStruct->iReq 25"));
    EXPECT_TRUE(logged("Req_MidiAttach"));

    // Request 27: an identity of its own per connection, never an address.
    const uint64_t idA = a->identity(), idB = b->identity();
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idA, idB);
    EXPECT_TRUE(logged("Req_GetKernelClientPtr"));
}

TEST_F(MidiConnection, TheAttachedConnectionIsTheTransportsUntilItGoes) {
    auto a = client();
    auto b = client();
    ASSERT_EQ(a->attach(), kIOReturnSuccess);
    EXPECT_EQ(b->attach(), kIOReturnBadArgument);
    // Taken while a is attached. The count must end lower although b attaches later, so closing a
    // has to give back what it held on the service.
    const int before = service->getRetainCount();
    a.reset();  // closing detaches
    EXPECT_EQ(b->attach(), kIOReturnSuccess);
    // Lets work the close left pending run before the count is read.
    sim::Clock::settle();
    EXPECT_LT(service->getRetainCount(), before);
}

// Attaching empties what the block held: nothing from before it is delivered.
TEST_F(MidiConnection, AnAttachStartsWithEmptyQueuesAndRings) {
    auto a = client();
    MidiSM* block = a->block();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->mVendorID, 0x6B39);
    EXPECT_STREQ(block->mDeviceUID, device->mpDriverSM->mDeviceUID);
    a->queue({1, 2, 3}, 0);
    a->queue({4, 5}, 1);
    // Stale state is planted by hand: a busy word of 7, and a write index of 5 that makes input
    // ring 1 look as if it held unread elements.
    block->mOutputBusy = 7;
    block->mIn[0].mElements[0].mCount = 3;
    block->mIn[1].mWriteIndex = 5;
    ASSERT_EQ(a->attach(), kIOReturnSuccess);
    EXPECT_EQ(block->mOutputBusy, 0);
    EXPECT_EQ(block->mOut[0].fill(), 0u);
    EXPECT_EQ(block->mOut[1].fill(), 0u);
    EXPECT_FALSE(block->mIn[0].readyForRead());
    EXPECT_FALSE(block->mIn[1].readyForRead());
}

// An attach while an output chain is in flight empties the queues all the
// same: the chain takes only what the new client puts.
TEST_F(MidiConnection, AnAttachEmptiesTheQueuesUnderAChainInFlight) {
    auto a = client();
    WQ& wq = device->mWQ;
    // Claims the chain with no real transfer under way, which is enough for the transport to count
    // as busy during the attach.
    ASSERT_TRUE(wq.takeChain());
    a->queue({0x90, 0x40, 0x40});
    ASSERT_EQ(wq.pendingBytes(), 3u);
    ASSERT_EQ(a->attach(), kIOReturnSuccess);
    EXPECT_EQ(a->block()->mOut[0].fill(), 0u);
    EXPECT_EQ(wq.pendingBytes(), 0u);
    // The attach empties the queue but leaves the chain claimed, so its holder still has to end
    // it.
    EXPECT_TRUE(wq.chainBusy());
    a->queue({0x80, 0x40, 0x00});
    // 3 and not 6: the bytes queued before the attach no longer count.
    EXPECT_EQ(wq.pendingBytes(), 3u);
    wq.endChain();  // not streaming: nothing goes out
    EXPECT_FALSE(wq.chainBusy());
}

TEST_F(MidiConnection, TheMidiBlockIsMappedByAnyConnectionOfTheType) {
    auto a = client();
    auto b = client();
    ASSERT_NE(a->block(), nullptr);
    ASSERT_NE(b->block(), nullptr);
    // The client's address differs from the kernel's, so the 0x42 written through a and seen
    // through both other pointers shows one memory behind three mappings. Neither connection has
    // attached, so mapping does not depend on it.
    EXPECT_NE(static_cast<void*>(a->block()), static_cast<void*>(device->mWQ.getMidiSM()));
    a->block()->mOut[0].mData[5] = 0x42;
    EXPECT_EQ(device->mWQ.getMidiSM()->mOut[0].mData[5], 0x42);
    EXPECT_EQ(b->block()->mOut[0].mData[5], 0x42);
}

// ---- the raw USB MIDI object at start

class MidiDeviceStart : public ServiceFixture {};

// The service is started by hand on a device no loaded personality matched.
TEST_F(MidiDeviceStart, WithoutItsBlockTheStartFails) {
    IOUSBDevice* nub = plug();
    ASSERT_NE(nub, nullptr);
    struct Case {
        const char* name;
        size_t size;
        const char* logs;
    };
    const Case cases[] = {
        {"no memory for the object", sizeof(USBMidiDevice), nullptr},
        {"no memory for its block", kMidiSMSize, "USBMidiDevice init: could not allocate Shared memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::KernelLog::clear();
        KVKernelDeviceTEMBRAORVEX* s = newService();  // its transport's block is made here
        // Armed after newService and for a single allocation. Set earlier, the failure for
        // kMidiSMSize would hit the transport's block instead of the one made during start.
        sim::KernelAlloc::failSize(c.size, 1);
        EXPECT_FALSE(s->start(nub));
        EXPECT_TRUE(logged(
            "start KVKernelDeviceTEMBRAORVEX v3.2.0 failed. reason:m_pDevice->onServiceStart() failed"));
        if (c.logs) {
            EXPECT_TRUE(logged(c.logs));
        }
        sim::KernelAlloc::reset();
        s->release();
    }
    m_bus->unplug(nub);
}

}  // namespace
