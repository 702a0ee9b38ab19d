// The four connection types as user space opens them: creation and refusal,
// the memory each hands out, the sizes of the request blocks, close and
// death.
#include <gtest/gtest.h>

#include <MidiSM.h>

#include "ClientFixture.h"

namespace {

using sim::OrvexConnection;

// Adds nothing to the fixture but the suite name. GoogleTest builds a new fixture object for each
// test, so connections opened in one test body are not handed on to the next.
class UserClients : public ClientFixture {};

// Types 0 to 3 are the whole accepted range, so 4 is the first number past it and the one tried
// for the refusal.
TEST_F(UserClients, EachTypeOpensAndAnUnknownTypeIsRefused) {
    for (uint32_t type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        // Starts as an error so that the success expected below must have been written by open.
        // The refusal further down starts from success for the same reason.
        IOReturn status = kIOReturnError;
        auto c = open(type, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        ASSERT_NE(c, nullptr);
        io_name_t cls;
        ASSERT_EQ(IOObjectGetClass(c->connect(), cls), kIOReturnSuccess);
        // Indexed by connection type, so the order of the names must follow the type numbers:
        // entry 2 is the class expected for type 2.
        const char* names[] = {"AudioUserClientTEMBRAORVEX", "MidiUserClientTEMBRAORVEX",
                               "CtrlUserClientTEMBRAORVEX", "ASClientTEMBRAORVEX"};
        EXPECT_STREQ(cls, names[type]);
    }
    IOReturn status = kIOReturnSuccess;
    EXPECT_EQ(open(4, &status), nullptr);
    EXPECT_EQ(status, kIOReturnBadArgument);
    EXPECT_TRUE(logged("USBDriver: newUserClient Invalid type 4"));
    EXPECT_TRUE(logged("kIOReturnBadArgument"));
}

// The mode shuts out types 0 and 1 only; types 2 and 3 must still open while the flag is set.
TEST_F(UserClients, FirmwareUpdateModeRefusesAudioAndMidiConnections) {
    device->mbFirmwareUpdateMode = 1;
    const IOReturn expected[] = {kIOReturnBadArgument, kIOReturnBadArgument, kIOReturnSuccess,
                                 kIOReturnSuccess};
    for (uint32_t type = 0; type < 4; ++type) {
        SCOPED_TRACE(type);
        IOReturn status = kIOReturnError;
        auto c = open(type, &status);
        EXPECT_EQ(status, expected[type]);
        // Status and pointer must agree: a refused type yields null, an accepted one a connection.
        EXPECT_EQ(c != nullptr, expected[type] == kIOReturnSuccess);
    }
    EXPECT_TRUE(logged("USBDriver: abort Audio - FirmwareUpdater is active"));
    EXPECT_TRUE(logged("USBDriver: abort Midi - FirmwareUpdater is active"));
}

TEST_F(UserClients, ATerminatingServiceMakesNoConnection) {
    service->m_bTerminateRequested = true;
    IOReturn status = kIOReturnSuccess;
    EXPECT_EQ(open(3, &status), nullptr);
    EXPECT_EQ(status, kIOReturnNoDevice);
    EXPECT_TRUE(logged("abort newUserClient - service is terminating"));
    // Cleared again so that whatever runs after the test body finds the service no longer marked
    // as terminating.
    service->m_bTerminateRequested = false;
}

// Which memory types each connection hands out, and at which size.
TEST_F(UserClients, MemoryTypesPerConnection) {
    // One attempt: the connection type to open, the memory type to ask it for, and the status the
    // mapping must return.
    struct Case {
        uint32_t connection;
        uint32_t memoryType;
        IOReturn result;
    };
    // The accepted sets are 1, 4 and 5 for connection 0, 3 for connection 1, and 1, 6 and 7 for
    // connection 3. Connection 2 is refused both types tried on it. Memory type 1 is the one that
    // two connections share; the ring types of connection 0 are refused on connection 3 and the
    // other way round.
    const Case cases[] = {
        {0, 1, kIOReturnSuccess},     {0, 4, kIOReturnSuccess},     {0, 5, kIOReturnSuccess},
        {0, 3, kIOReturnBadArgument}, {0, 6, kIOReturnBadArgument}, {0, 7, kIOReturnBadArgument},
        {0, 0, kIOReturnBadArgument}, {1, 3, kIOReturnSuccess},     {1, 1, kIOReturnBadArgument},
        {1, 5, kIOReturnBadArgument}, {2, 1, kIOReturnBadArgument}, {2, 3, kIOReturnBadArgument},
        {3, 1, kIOReturnSuccess},     {3, 6, kIOReturnSuccess},     {3, 7, kIOReturnSuccess},
        {3, 4, kIOReturnBadArgument}, {3, 5, kIOReturnBadArgument}, {3, 8, kIOReturnBadArgument},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "connection " << k.connection << " memory " << k.memoryType);
        // Each row gets a connection of its own, so a mapping made for one row can't influence the
        // next.
        auto c = open(k.connection);
        ASSERT_NE(c, nullptr);
        void* at = nullptr;
        uint64_t size = 0;
        EXPECT_EQ(c->map(k.memoryType, &at, &size), k.result);
        // Address and size are checked only for a mapping that succeeded; for a refusal the status
        // alone counts.
        if (k.result == kIOReturnSuccess) {
            EXPECT_NE(at, nullptr);
            EXPECT_EQ(size, sim::orvexMemorySize(k.memoryType));
        }
    }
    EXPECT_TRUE(logged("unsupported type"));
}

TEST_F(UserClients, TheSharedBlocksAreTheKernelsOwnAtAnotherAddress) {
    auto hal = open(0);
    auto as = open(3);
    auto midi = open(1);
    DriverSM* halBlock = mapDriverBlock(*hal);
    DriverSM* asBlock = mapDriverBlock(*as);
    ASSERT_NE(halBlock, nullptr);
    ASSERT_NE(asBlock, nullptr);
    // The addresses must differ, or the checks below would merely read back the same pointer and
    // prove nothing about sharing.
    EXPECT_NE(static_cast<void*>(halBlock), static_cast<void*>(device->mpDriverSM));
    EXPECT_EQ(halBlock->mMagic, DriverSM::kMagic);
    EXPECT_EQ(halBlock->devDesc.m_uVendorID, 0x6B39);
    EXPECT_EQ(halBlock->devDesc.m_uProductID, 0x0026);
    // What one client writes, the kernel and the other client see.
    halBlock->cDriverConfigData.bIsConfiguring = 1;
    // The write went through the mapping of connection 0. Seeing it both in the kernel's block and
    // through connection 3 shows that all three views lie on the same memory and none is a copy.
    EXPECT_EQ(device->mpDriverSM->cDriverConfigData.bIsConfiguring, 1u);
    EXPECT_EQ(asBlock->cDriverConfigData.bIsConfiguring, 1u);

    // The input ring is the device's one ring for every client.
    void* halIn = nullptr;
    void* asIn = nullptr;
    // The two connections ask for the input ring under different memory types, yet both must reach
    // the one buffer of the device.
    ASSERT_EQ(hal->map(sim::kOrvexHALInputRing, &halIn), kIOReturnSuccess);
    ASSERT_EQ(as->map(sim::kOrvexASInputRing, &asIn), kIOReturnSuccess);
    // This time the kernel side writes and the clients read, the opposite direction to the driver
    // block check above.
    static_cast<AudioSM*>(device->mcAudioSM_In.getBuffer())->mSamples[7] = 0x1234;
    EXPECT_EQ(static_cast<AudioSM*>(halIn)->mSamples[7], 0x1234);
    EXPECT_EQ(static_cast<AudioSM*>(asIn)->mSamples[7], 0x1234);

    // The MIDI block carries the device's identity.
    void* midiBlock = nullptr;
    ASSERT_EQ(midi->map(sim::kOrvexMidiBlock, &midiBlock), kIOReturnSuccess);
    auto* m = static_cast<MidiSM*>(midiBlock);
    EXPECT_EQ(m->mVendorID, 0x6B39);
    EXPECT_EQ(m->mProductID, 0x0026);
    // The texts are compared with the kernel's driver block instead of literals, so the two blocks
    // must agree whatever the device is called.
    EXPECT_STREQ(m->mVendorText, device->mpDriverSM->mVendorText);
    EXPECT_STREQ(m->mDeviceUID, device->mpDriverSM->mDeviceUID);
}

TEST_F(UserClients, TheOutputRingIsTheConnectionsOwnAndMadeOnce) {
    auto a = open(0);
    auto b = open(0);
    void* first = nullptr;
    void* second = nullptr;
    void* other = nullptr;
    ASSERT_EQ(a->map(sim::kOrvexHALOutputRing, &first), kIOReturnSuccess);
    ASSERT_EQ(a->map(sim::kOrvexHALOutputRing, &second), kIOReturnSuccess);
    ASSERT_EQ(b->map(sim::kOrvexHALOutputRing, &other), kIOReturnSuccess);
    // A mark of 77 written through the first mapping must show in the second, as both came from
    // connection a. In b's ring the same sample must still be 0, which also requires a new ring to
    // start out zeroed there.
    static_cast<AudioSM*>(first)->mSamples[3] = 77;
    EXPECT_EQ(static_cast<AudioSM*>(second)->mSamples[3], 77);  // the same ring twice
    EXPECT_EQ(static_cast<AudioSM*>(other)->mSamples[3], 0);    // another connection's ring
}

TEST_F(UserClients, AMappingOfAnotherSizeIsRefusedByTheMappingSide) {
    auto c = open(3);
    // A memory type, the size the caller insists on, and the result of that mapping.
    struct Case {
        uint32_t type;
        uint64_t expected;
        IOReturn result;
    };
    // Type 1 is 26384 bytes, types 6 and 7 are 536572 each. A larger size fails just as a smaller
    // one does: 26384 + 4096 = 30480 is refused for type 1, and 26384 is refused for type 7.
    const Case cases[] = {
        {1, 26384, kIOReturnSuccess},      {1, 26384 + 4096, kIOReturnBadArgument},
        {1, 536572, kIOReturnBadArgument}, {6, 536572, kIOReturnSuccess},
        {7, 26384, kIOReturnBadArgument},  {7, 536572, kIOReturnSuccess},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "type " << k.type << " expecting " << k.expected);
        // Starts as a non-null junk address, so a refused mapping passes the null check below only
        // if the call itself cleared the pointer.
        void* at = reinterpret_cast<void*>(1);
        uint64_t size = 0;
        EXPECT_EQ(c->mapExpecting(k.type, k.expected, &at, &size), k.result);
        // Checked for refused rows too: the size reported is the real one, not the one the caller
        // expected.
        EXPECT_EQ(size, sim::orvexMemorySize(k.type));  // what the kernel handed out
        EXPECT_EQ(at != nullptr, k.result == kIOReturnSuccess);
    }
    EXPECT_EQ(sim::orvexMemorySize(2), 0u);  // no such type: every size is wrong
}

// Request blocks of any other size are refused before anything runs.
TEST_F(UserClients, RequestBlocksOfTheWrongSizeAreRefused) {
    // Input and output sizes for a single request, with the status they must bring on the given
    // connection.
    struct Case {
        uint32_t connection;
        size_t inSize, outSize;
        IOReturn result;
    };
    // Connections 0 and 3 take 268 bytes each way, connection 2 takes 260 each way. One byte more
    // or less is enough for a refusal, and the size that suits one kind fails on the other.
    // Connection 2 refuses with kIOReturnNotPrivileged where the others return
    // kIOReturnBadArgument. Connection 1 has refusal rows only.
    const Case cases[] = {
        {0, 268, 268, kIOReturnSuccess},
        {0, 267, 268, kIOReturnBadArgument},
        {0, 269, 268, kIOReturnBadArgument},
        {0, 268, 267, kIOReturnBadArgument},
        {0, 268, 0, kIOReturnBadArgument},
        {0, 0, 268, kIOReturnBadArgument},
        {0, 260, 260, kIOReturnBadArgument},
        {1, 267, 268, kIOReturnBadArgument},
        {1, 268, 269, kIOReturnBadArgument},
        {2, 260, 260, kIOReturnSuccess},  // code 27: the digital-out mode
        {2, 259, 260, kIOReturnNotPrivileged},
        {2, 261, 260, kIOReturnNotPrivileged},
        {2, 260, 259, kIOReturnNotPrivileged},
        {2, 268, 268, kIOReturnNotPrivileged},
        {3, 268, 268, kIOReturnSuccess},
        {3, 267, 268, kIOReturnBadArgument},
        {3, 268, 261, kIOReturnBadArgument},
        {3, 260, 260, kIOReturnBadArgument},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message()
                     << "connection " << k.connection << " in " << k.inSize << " out " << k.outSize);
        auto c = open(k.connection);
        ASSERT_NE(c, nullptr);
        // At least 8 bytes are allocated even for a size of 0, so that writing in[0] and taking
        // data() stay valid. The call is still given the sizes from the table, not those of the
        // vectors.
        std::vector<uint8_t> in(std::max<size_t>(k.inSize, 8), 0), out(std::max<size_t>(k.outSize, 8), 0);
        in[0] = 27;  // a request every audio connection serves
        // A copy, because the call takes the output size by pointer and the table row is const.
        size_t outSize = k.outSize;
        EXPECT_EQ(c->requestSized(k.inSize ? in.data() : nullptr, k.inSize, out.data(), &outSize), k.result);
    }
    EXPECT_TRUE(logged("USB: userDispatch invalid param"));
    EXPECT_TRUE(logged("userDispatch invalid param"));
}

TEST_F(UserClients, TheControlConnectionAnswersInTheBlockItSent) {
    auto c = open(2);
    QS_Dispatch block{};
    block.code = 22;
    // The fill pattern separates what was written from what was left alone: the answer takes the
    // first four payload bytes, and byte 4 must still be 0xAB.
    std::memset(block.payload, 0xAB, sizeof block.payload);
    EXPECT_EQ(c->control(block), kIOReturnSuccess);
    uint32_t version;
    std::memcpy(&version, block.payload, sizeof version);
    EXPECT_EQ(version, 0x03020000u);
    EXPECT_EQ(block.payload[4], 0xAB);  // the rest of the block as it came
    EXPECT_TRUE(logged("pDevice->onDispatch returned"));
}

TEST_F(UserClients, ClosingAConnectionReleasesEverythingItHeld) {
    // Taken before any connection exists, as the figure the count has to come back to.
    const int before = service->getRetainCount();
    {
        auto hal = open(0);
        auto as = open(3);
        auto ctrl = open(2);
        auto midi = open(1);
        void* p = nullptr;
        ASSERT_EQ(hal->map(sim::kOrvexHALOutputRing, &p), kIOReturnSuccess);
        ASSERT_EQ(as->map(sim::kOrvexASOutputRing, &p), kIOReturnSuccess);
        ASSERT_EQ(midi->map(sim::kOrvexMidiBlock, &p), kIOReturnSuccess);
        // Proves that open connections do hold references; without it, the equality at the end
        // could pass with nothing ever retained.
        EXPECT_GT(service->getRetainCount(), before);
    }
    EXPECT_TRUE(logged("AUDIOUSERCLIENTCLASS::clientClose mKernelDevice retain count:"));
    EXPECT_TRUE(logged("AUDIOSERVERCLIENTCLASS::clientClose mKernelDevice retain count:"));
    EXPECT_TRUE(logged("CTRLUSERCLIENTCLASS::clientClose mKernelDevice retain count:"));
    EXPECT_TRUE(logged("MIDIUSERCLIENTCLASS::clientClose mKernelDevice retain count:"));
    // The close messages are expected as soon as the scope has ended, but the retain count is
    // compared only after settling.
    sim::Clock::settle();
    EXPECT_EQ(service->getRetainCount(), before);
}

// The owners are the kernel's records (set here as the control codes will
// set them); the block's owner words only show them.
TEST_F(UserClients, ClosingGivesUpTheExclusiveOwnershipsOfThatConnectionOnly) {
    auto a = open(0);
    auto b = open(3);
    DriverSM* block = mapDriverBlock(*b);
    ASSERT_NE(block, nullptr);
    const uint64_t idA = identityOf(*a), idB = identityOf(*b);
    // With equal identities the test could not tell whose ownership was given up.
    ASSERT_NE(idA, idB);
    device->setOutputsExclusiveOwner(idA);
    device->setInputsExclusiveOwner(idB);
    EXPECT_EQ(uint64_t(block->mOutputsExclusiveOwner), idA);
    // Outputs belong to a and inputs to b, but the shared word now names a for both. If closing a
    // went by that word, b would lose its inputs. The kernel's record must stay at idB, and the
    // word itself must be put right again.
    block->mInputsExclusiveOwner = idA;  // a client's word over the copy names nobody
    a->close();
    EXPECT_EQ(device->mOutputsExclusiveOwner, 0u);
    EXPECT_EQ(device->mInputsExclusiveOwner, idB);
    EXPECT_EQ(uint64_t(block->mOutputsExclusiveOwner), 0u);
    EXPECT_EQ(uint64_t(block->mInputsExclusiveOwner), idB);
    // Now b owns both directions, so a single close has to release two ownerships.
    device->setOutputsExclusiveOwner(idB);
    b->close();
    EXPECT_EQ(device->mOutputsExclusiveOwner, 0u);
    EXPECT_EQ(device->mInputsExclusiveOwner, 0u);
    // Read through the device's own pointer, since the earlier mapping came from connection b,
    // which is now closed.
    EXPECT_EQ(uint64_t(device->mpDriverSM->mOutputsExclusiveOwner), 0u);
    EXPECT_EQ(uint64_t(device->mpDriverSM->mInputsExclusiveOwner), 0u);
}

// A process that dies without closing: its connection hears of it, gives
// up its slot and, as the hog owner, its ownership.
TEST_F(UserClients, AClientDyingMidSessionFreesItsSlot) {
    // Both rounds run against the same device, so the second finds one attached client only if the
    // first round's slot was really freed.
    for (uint32_t type : {0u, 3u}) {
        SCOPED_TRACE(type);
        task_t other = sim::createTask(kPid + 1, "coreaudio client");
        {
            // The connection is opened while the other task is current, so that it belongs to the
            // process that will be killed.
            sim::TaskScope in(other);
            auto c = open(type);
            ASSERT_NE(c, nullptr);
            void* ring = nullptr;
            ASSERT_EQ(c->map(type == 0 ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &ring),
                      kIOReturnSuccess);
            IOReturn status = kIOReturnError;
            if (type == 0)
                attachHAL(*c, &status);
            else
                startHardware(*c, &status);
            ASSERT_EQ(status, kIOReturnSuccess);
            // The id sent is the same number that mHogID is set to below, which ties this
            // connection to the hog owner.
            ASSERT_EQ(send(*c, 30, kPid + 1), kIOReturnSuccess);
            c->abandon();  // the process never closes it
        }
        // Still 1 after the scope has ended: abandoning the connection did not detach the client,
        // so the later drop to 0 comes from the death.
        EXPECT_EQ(device->mpDriverSM->mNumAttachedClients, 1);
        device->mHogID = kPid + 1;
        // Attaching may have raised changes of its own; clearing them here means the waits below
        // can be met only by what the death sets off.
        orvex->clearStateChanges();
        sim::killTask(other);
        sim::releaseTask(other);
        sim::Clock::settle();
        EXPECT_EQ(device->mpDriverSM->mNumAttachedClients, 0);
        EXPECT_EQ(device->mpDriverSM->mClients[0].mIdentity, 0);
        // With no owner left, the hog id reads -1, not 0.
        EXPECT_EQ(device->mHogID, -1);
        ASSERT_TRUE(orvex->waitForStateChange(STC_ClientDetached));
        EXPECT_TRUE(orvex->waitForStateChange(STC_HOGMODECHANGED));
    }
}

// The counterpart of the test above: the dying process is kPid + 2 while the hog id is kPid, so
// the ownership must survive.
TEST_F(UserClients, AHogOwnerOfAnotherProcessStaysWhenAConnectionDies) {
    task_t other = sim::createTask(kPid + 2, "coreaudio client");
    {
        sim::TaskScope in(other);
        auto c = open(0);
        ASSERT_EQ(send(*c, 30, kPid + 2), kIOReturnSuccess);
        c->abandon();
    }
    device->mHogID = kPid;
    sim::killTask(other);
    sim::releaseTask(other);
    sim::Clock::settle();
    EXPECT_EQ(device->mHogID, kPid);
    // This client never attached, so its death frees no slot, and with the hog owner untouched
    // there is nothing to announce.
    EXPECT_EQ(orvex->stateChanges().size(), 0u);
}

// The service goes while connections are open: they go with it, and their
// process can still close them.
TEST_F(UserClients, UnpluggingWithConnectionsOpen) {
    auto hal = open(0);
    auto as = open(3);
    void* p = nullptr;
    ASSERT_EQ(hal->map(sim::kOrvexHALOutputRing, &p), kIOReturnSuccess);
    IOReturn status = kIOReturnError;
    // One connection is attached with its ring mapped and the other has had a call served, so the
    // unplug meets connections in use.
    attachHAL(*hal, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    ASSERT_EQ(as->call(0, {}, nullptr, 0), kIOReturnSuccess);
    m_bus->unplug(m_nub);
    sim::Clock::settle();
    // Closed by hand only after the service has gone and things have settled. Nothing is checked
    // afterwards: the test passes if these late closes run through.
    hal.reset();
    as.reset();
}

}  // namespace
