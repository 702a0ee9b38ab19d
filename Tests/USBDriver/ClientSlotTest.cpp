// Attaching and detaching the connections' output rings to the mixer's
// slots, and the Audio Server connection's method table.
#include <gtest/gtest.h>

#include "ClientFixture.h"

namespace {

using sim::OrvexConnection;

// Drives type 0 (HAL) and type 3 (Audio Server) connections through one set of helpers, so a test
// can loop over both although one attaches by numbered request and the other by method selector. A
// ring has to be mapped before attaching, which is why most tests start from withRing. Outcomes
// are read from the returned status and slot, from the driver block, and from the state changes
// that orvex collects. SetUp plugs in a device for each test, so slot numbers start again at 0.
class ClientSlots : public ClientFixture {
  protected:
    // An audio connection of `type` with its output ring mapped.
    std::unique_ptr<OrvexConnection> withRing(uint32_t type) {
        auto c = open(type);
        void* ring = nullptr;
        EXPECT_EQ(c->map(type == 0 ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &ring),
                  kIOReturnSuccess);
        return c;
    }
    // Both paths use their helper's default frame size of 512. On the Audio Server path the slot
    // is -99 when the call returned no output value.
    static IOReturn attach(OrvexConnection& c, int64_t* slot = nullptr) {
        IOReturn status = kIOReturnError;
        int64_t s = c.type() == 0 ? attachHAL(c, &status) : startHardware(c, &status);
        if (slot) *slot = s;
        return status;
    }
    static IOReturn detach(OrvexConnection& c) {
        return c.type() == 0 ? send(c, 3) : c.call(3, {}, nullptr, 0);
    }
};

TEST_F(ClientSlots, AttachAndDetachAreAnnouncedWithTheConnectionsIdentity) {
    for (uint32_t type : {0u, 3u}) {
        SCOPED_TRACE(type);
        auto c = withRing(type);
        DriverSM* block = mapDriverBlock(*c);
        const uint64_t id = identityOf(*c);
        // The count of two further down must cover only this pass's attach and detach.
        orvex->clearStateChanges();
        int64_t slot = -1;
        ASSERT_EQ(attach(*c, &slot), kIOReturnSuccess);
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(block->mNumAttachedClients, 1);
        // The HAL path sends the process ID as the first payload word of request 2; the Audio
        // Server path sends only a frame size, so its client gets a fixed identity.
        EXPECT_EQ(block->mClients[0].mIdentity, type == 0 ? kPid : kAudioServerClientIdentity);
        EXPECT_EQ(block->mClients[0].mBufferFrameSize, 512u);
        EXPECT_EQ(uint64_t(block->mClients[0].mClientID), id);
        ASSERT_TRUE(orvex->waitForStateChange(STC_ClientAttached));
        ASSERT_EQ(detach(*c), kIOReturnSuccess);
        EXPECT_EQ(block->mNumAttachedClients, 0);
        EXPECT_EQ(uint64_t(block->mClients[0].mClientID), 0u);
        ASSERT_TRUE(orvex->waitForStateChange(STC_ClientDetached));
        // Copied only after both waits, so that the attach and the detach have arrived.
        const auto changes = orvex->stateChanges();
        ASSERT_EQ(changes.size(), 2u);
        for (const QS_StateChange& r : changes) {
            EXPECT_EQ(r.size, 36u);
            EXPECT_EQ(uint64_t(r.issuer), id);
            EXPECT_EQ(r.param2, 0);
            for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
        }
        EXPECT_EQ(changes[0].param1, 1);  // attached clients afterwards
        EXPECT_EQ(changes[1].param1, 0);  // none left
        EXPECT_EQ(orvex->malformedMessages(), 0);
    }
}

TEST_F(ClientSlots, AttachRefusals) {
    for (uint32_t type : {0u, 3u}) {
        SCOPED_TRACE(type);
        // Kept open without a ring, so that it can also serve below as the connection that was
        // never attached.
        auto bare = open(type);
        EXPECT_EQ(attach(*bare), kIOReturnNoMemory);  // no output ring requested yet
        auto c = withRing(type);
        ASSERT_EQ(attach(*c), kIOReturnSuccess);
        EXPECT_EQ(attach(*c), kIOReturnBusy);  // twice
        // From here on only the detach of c may be counted; the failed detaches of bare must add
        // nothing.
        orvex->clearStateChanges();
        // Detaching what is not attached: the HAL request says so, the Audio
        // Server method does not, and nobody is told.
        EXPECT_EQ(detach(*bare), type == 0 ? kIOReturnNotAttached : kIOReturnSuccess);
        if (type == 3) {
            EXPECT_EQ(send(*bare, 3), kIOReturnNotAttached);  // request 3 gives the detach's status
        }
        ASSERT_EQ(detach(*c), kIOReturnSuccess);
        EXPECT_TRUE(orvex->waitForStateChange(STC_ClientDetached));
        EXPECT_EQ(orvex->stateChanges().size(), 1u);
    }
    EXPECT_TRUE(logged("no memory for audio output"));
    EXPECT_TRUE(logged("AUDIOSERVERCLIENTCLASS::method_StartHardware: already attached"));
}

TEST_F(ClientSlots, AFullTableRefusesTheNinthAndAFreedSlotIsTakenAgain) {
    std::vector<std::unique_ptr<OrvexConnection>> clients;
    // Types alternate, so HAL and Audio Server clients share one table: even slots are HAL, odd
    // ones Audio Server.
    for (int i = 0; i < 8; ++i) {
        clients.push_back(withRing(i % 2 ? 3 : 0));
        int64_t slot = -1;
        ASSERT_EQ(attach(*clients.back(), &slot), kIOReturnSuccess) << i;
        EXPECT_EQ(slot, i);
    }
    // Both late connections have a ring, so their refusal comes from the full table and not from
    // kIOReturnNoMemory.
    auto ninth = withRing(0);
    EXPECT_EQ(attach(*ninth), kIOReturnNotAttached);
    auto tenth = withRing(3);
    EXPECT_EQ(attach(*tenth), kIOReturnNotAttached);
    EXPECT_TRUE(logged("attachClient failed"));
    EXPECT_EQ(device->mpDriverSM->mNumAttachedClients, 8);

    clients[5]->close();  // closing detaches
    // Slot 5 is the only free one, so the connection refused before must get it on a second try,
    // and the count goes from 8 to 7 and back to 8.
    int64_t slot = -1;
    ASSERT_EQ(attach(*ninth, &slot), kIOReturnSuccess);
    EXPECT_EQ(slot, 5);
    EXPECT_EQ(device->mpDriverSM->mNumAttachedClients, 8);
}

TEST_F(ClientSlots, AttachInitialisesTheRingForTheCurrentSettings) {
    // The fields are rate, input channels, input bits, output channels, output bits and
    // configuration, so the ring must show 6 channels, the output count, and not 2.
    device->mCurrentSettings = {48000, 2, 24, 6, 24, 0};
    device->mpDriverSM->mCurrentSettings = {96000, 1, 24, 1, 24, 0};  // the block's copy decides nothing
    auto c = open(3);
    void* p = nullptr;
    ASSERT_EQ(c->map(sim::kOrvexASOutputRing, &p), kIOReturnSuccess);
    auto* ring = static_cast<AudioSM*>(p);
    // A mark left in the ring before attaching; it must read 0 afterwards.
    ring->mSamples[0] = 99;
    ASSERT_EQ(attach(*c), kIOReturnSuccess);
    EXPECT_EQ(ring->mChannels, 6u);
    EXPECT_EQ(ring->mSampleRate, 48000u);
    EXPECT_EQ(ring->mSamples[0], 0);
    EXPECT_EQ(ring->mClientState, uint32_t(kAudioSMClientAttachPendingAS));
    ASSERT_EQ(detach(*c), kIOReturnSuccess);

    // With 0 outputs the ring takes the input count instead, here 4.
    device->mCurrentSettings = {44100, 4, 24, 0, 24, 0};  // inputs only
    auto h = open(0);
    ASSERT_EQ(h->map(sim::kOrvexHALOutputRing, &p), kIOReturnSuccess);
    ASSERT_EQ(attach(*h), kIOReturnSuccess);
    EXPECT_EQ(static_cast<AudioSM*>(p)->mChannels, 4u);
    EXPECT_EQ(static_cast<AudioSM*>(p)->mClientState, uint32_t(kAudioSMClientAttachPending));
}

// ---- the Audio Server connection's method table

TEST_F(ClientSlots, TheMethodTableChecksItsCounts) {
    auto c = withRing(3);
    struct Case {
        uint32_t selector;
        std::vector<uint64_t> in;
        uint32_t outs;
        IOReturn result;
    };
    // Selector 2 takes one input and one output, and its rows each miss that by one value. The
    // rows {4, {2}, 1} and {5, {2, 7}, 0} have the same counts as the rows that succeed, so they
    // are refused for their values. Selector 8 gets a status of its own, kIOReturnUnsupported.
    const Case cases[] = {
        {0, {1}, 0, kIOReturnBadArgument},      {1, {}, 1, kIOReturnBadArgument},
        {2, {}, 1, kIOReturnBadArgument},       {2, {512}, 0, kIOReturnBadArgument},
        {2, {512, 1}, 1, kIOReturnBadArgument}, {3, {1}, 0, kIOReturnBadArgument},
        {4, {}, 1, kIOReturnBadArgument},       {5, {0}, 0, kIOReturnBadArgument},
        {6, {}, 0, kIOReturnBadArgument},       {7, {}, 1, kIOReturnBadArgument},
        {8, {}, 0, kIOReturnUnsupported},       {4, {2}, 1, kIOReturnBadArgument},
        {4, {1}, 1, kIOReturnSuccess},          {5, {0, 7}, 0, kIOReturnSuccess},
        {5, {2, 7}, 0, kIOReturnBadArgument},   {3, {}, 0, kIOReturnSuccess},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "selector " << k.selector << " inputs " << k.in.size() << " outputs " << k.outs);
        std::vector<uint64_t> out;
        EXPECT_EQ(c->call(k.selector, k.in, &out, k.outs), k.result);
        if (k.selector == 4 && k.result == kIOReturnSuccess) {
            EXPECT_EQ(out, std::vector<uint64_t>{0});
        }
    }
    EXPECT_EQ(device->mpDriverSM->mNumAttachedClients, 0);  // nothing ran with the wrong counts
}

TEST_F(ClientSlots, OneAudioServerConnectionAtATimeHoldsTheServiceOpen) {
    auto a = open(3);
    auto b = open(3);
    EXPECT_EQ(a->call(1, {}, nullptr, 0), kIOReturnNotOpen);  // close without open
    ASSERT_EQ(a->call(0, {}, nullptr, 0), kIOReturnSuccess);
    // Opening again does not nest: the single close further down is enough to let b in.
    EXPECT_EQ(a->call(0, {}, nullptr, 0), kIOReturnSuccess);  // its own again
    EXPECT_EQ(b->call(0, {}, nullptr, 0), kIOReturnExclusiveAccess);
    // Only the holder can close; for b the service counts as not open even while a holds it.
    EXPECT_EQ(b->call(1, {}, nullptr, 0), kIOReturnNotOpen);
    ASSERT_EQ(a->call(1, {}, nullptr, 0), kIOReturnSuccess);
    EXPECT_EQ(b->call(0, {}, nullptr, 0), kIOReturnSuccess);
    // A connection that goes while it holds the service open leaves it free.
    b->close();
    EXPECT_FALSE(service->isOpen());
    EXPECT_EQ(a->call(0, {}, nullptr, 0), kIOReturnSuccess);
    // Attach does not need the open.
    auto c = withRing(3);
    // At this point a holds the service open and c has never called selector 0, yet c can attach.
    EXPECT_EQ(attach(*c), kIOReturnSuccess);
}

}  // namespace
