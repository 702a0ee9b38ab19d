// The audio requests as the two CoreAudio plug-ins send them: the HAL
// plug-in's connection (type 0) and the Audio Server plug-in's (type 3).
#include <gtest/gtest.h>

#include <KVClientID.h>
#include <cstring>

#include "ClientFixture.h"

namespace {

using sim::OrvexConnection;

class AudioRequests : public ClientFixture {
  protected:
    // One connection of each kind, HAL first.
    struct Pair {
        std::unique_ptr<OrvexConnection> hal, as;
    };
    Pair both() { return {open(0), open(3)}; }
};

TEST_F(AudioRequests, TheCapabilityBlockComesInChunksOf256Bytes) {
    auto c = open(3);
    const auto* kernel = reinterpret_cast<const uint8_t*>(device->getAPIDeviceInfoPtr());
    ASSERT_NE(kernel, nullptr);
    std::vector<uint8_t> read;
    for (uint32_t chunk = 0;; ++chunk) {
        OSXDispatch reply{};
        const IOReturn r = send(*c, 4, chunk, &reply);
        if (r != kIOReturnSuccess) {
            EXPECT_EQ(r, kIOReturnBadArgument);
            EXPECT_EQ(chunk, 386u);
            break;
        }
        ASSERT_LE(reply.iReq, 256);
        EXPECT_EQ(reply.iReq, chunk < 385 ? 256 : 24) << chunk;
        read.insert(read.end(), reply.payload, reply.payload + reply.iReq);
    }
    ASSERT_EQ(read.size(), sizeof(APIDeviceInfo));
    EXPECT_EQ(std::memcmp(read.data(), kernel, read.size()), 0);
}

TEST_F(AudioRequests, AChunkNumberThatWouldWrapIsRefused) {
    auto c = open(0);
    // 0x01000000 * 256 and 0x01000001 * 256 wrap to the first two chunks.
    for (uint32_t chunk : {386u, 0x01000000u, 0x01000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(chunk);
        OSXDispatch reply{};
        EXPECT_EQ(send(*c, 4, chunk, &reply), kIOReturnBadArgument);
    }
}

TEST_F(AudioRequests, IdentityAndSmallValues) {
    Pair p = both();
    const uint64_t hal = identityOf(*p.hal), as = identityOf(*p.as);
    EXPECT_NE(hal, 0u);
    EXPECT_NE(hal, as);
    // The Audio Server connection's class-ID method gives the same identity.
    std::vector<uint64_t> out;
    ASSERT_EQ(p.as->call(7, {0}, &out, 1), kIOReturnSuccess);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], as);

    for (OrvexConnection* c : {p.hal.get(), p.as.get()}) {
        OSXDispatch reply{};
        ASSERT_EQ(send(*c, 26, 0, &reply), kIOReturnSuccess);
        EXPECT_EQ(payloadU32(reply), 0x03020000u);
        ASSERT_EQ(send(*c, 28, 0, &reply), kIOReturnSuccess);
        EXPECT_EQ(payloadU32(reply), 0u);  // on the root hub
        ASSERT_EQ(send(*c, 29, 0, &reply), kIOReturnSuccess);
        EXPECT_EQ(payloadU32(reply), 0xE0000001u);  // not configured yet
        ASSERT_EQ(send(*c, 33, 0, &reply), kIOReturnSuccess);
        EXPECT_EQ(reply.payload[0], 0);
        EXPECT_EQ(reply.payload[1], 0xFF);
        EXPECT_EQ(reply.payload[2], 0);
    }
    EXPECT_TRUE(logged("Requesting status: 0xe0000001"));
    EXPECT_TRUE(logged("USB: Reg_GetUSBversion"));  // the Audio Server connection names it

    // The plug-in's version is kept from the first time it is told.
    OSXDispatch reply{};
    ASSERT_EQ(send(*p.hal, 24, 0x0205), kIOReturnSuccess);
    ASSERT_EQ(send(*p.as, 24, 0x0300), kIOReturnSuccess);
    ASSERT_EQ(send(*p.as, 25, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(reply), 0x0205u);

    ASSERT_EQ(send(*p.hal, 30, 777), kIOReturnSuccess);
    EXPECT_TRUE(logged("*** Connected to client 777 ***"));
}

TEST_F(AudioRequests, UnhandledRequestsDifferByConnection) {
    Pair p = both();
    struct Case {
        int32_t request;
        IOReturn hal, as;
    };
    const Case cases[] = {
        {0, kIOReturnBadArgument, kIOReturnSuccess},  {45, kIOReturnBadArgument, kIOReturnSuccess},
        {5, kIOReturnBadArgument, kIOReturnSuccess},  {-1, kIOReturnBadArgument, kIOReturnSuccess},
        {41, kIOReturnBadArgument, kIOReturnSuccess},  // the Audio Server connection's own requests
        {42, kIOReturnBadArgument, kIOReturnSuccess}, {36, kIOReturnSuccess, kIOReturnSuccess},
        {37, kIOReturnSuccess, kIOReturnSuccess},  // the HAL connection's own requests
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request);
        EXPECT_EQ(send(*p.hal, k.request), k.hal);
        EXPECT_EQ(send(*p.as, k.request), k.as);
    }
    EXPECT_TRUE(logged("unhandled inStruct->iReq 45"));
}

// Without a broken stream the first recovery stage has nothing to take:
// both connections are told someone else does it.
TEST_F(AudioRequests, RecoveryWithoutABreakIsRefused) {
    Pair p = both();
    EXPECT_EQ(send(*p.hal, 31), kIOReturnNotPrivileged);
    EXPECT_EQ(send(*p.as, 31), kIOReturnNotPrivileged);
    EXPECT_EQ(loggedCount("done by someone else"), 2u);
    EXPECT_EQ(device->mStateChangeLatch, 0u);
    EXPECT_FALSE(device->isConfigured());
}

TEST_F(AudioRequests, Request35GivesTheDispatchersStatusAndWholeBlock) {
    Pair p = both();
    for (OrvexConnection* c : {p.hal.get(), p.as.get()}) {
        // A code the audio connections may not send comes back refused and unchanged.
        OSXDispatch block = sim::orvexRequest(35);
        QS_Dispatch control{};
        control.code = 4;
        control.payload[0] = 0x5A;
        std::memcpy(block.payload, &control, sizeof control);
        OSXDispatch sent = block;
        EXPECT_EQ(c->request(block), kIOReturnBadArgument);
        EXPECT_EQ(std::memcmp(&block, &sent, sizeof block), 0);

        control.code = 22;
        std::memcpy(block.payload, &control, sizeof control);
        EXPECT_EQ(c->request(block), kIOReturnSuccess);
        EXPECT_EQ(payloadU32(block, 4), 0x03020000u);
    }
}

// Request 13: one raw control request to the device.
TEST_F(AudioRequests, RawDeviceRequests) {
    Pair p = both();
    auto deviceRequest = [](uint32_t length, uint32_t direction = 0x80, uint32_t level = 0x40,
                            uint32_t recipient = 0) {
        OSXDispatch block = sim::orvexRequest(13);
        QS_DeviceRequest r{};
        r.length = length;
        r.direction = direction;
        r.level = level;
        r.recipient = recipient;
        r.bRequest = 0x56;  // the firmware version: 8 bytes
        std::memcpy(block.payload, &r, sizeof r);
        return block;
    };
    auto replyOf = [](const OSXDispatch& block) {
        QS_DeviceRequest r;
        std::memcpy(&r, block.payload, sizeof r);
        return r;
    };

    m_orvex->clearRequests();
    OSXDispatch hal = deviceRequest(128);
    ASSERT_EQ(p.hal->request(hal), kIOReturnSuccess);
    OSXDispatch as = deviceRequest(128);
    ASSERT_EQ(p.as->request(as), kIOReturnSuccess);
    auto sent = m_orvex->requests();
    ASSERT_EQ(sent.size(), 2u) << sim::describeRequests(sent);
    EXPECT_EQ(sent[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.bRequest, 0x56);
    EXPECT_EQ(sent[0].setup.wLength, 128);
    const size_t answered = sent[0].data.size();
    ASSERT_GT(answered, 0u);
    // The HAL connection learns the count transferred, the Audio Server
    // connection the count it asked for, with zeros past the answer.
    EXPECT_EQ(replyOf(hal).length, answered);
    EXPECT_EQ(replyOf(as).length, 128u);
    EXPECT_EQ(std::memcmp(replyOf(hal).data, sent[0].data.data(), answered), 0);
    EXPECT_EQ(std::memcmp(replyOf(as).data, sent[0].data.data(), answered), 0);
    EXPECT_EQ(replyOf(as).data[answered], 0);
    EXPECT_TRUE(logged("mKernelDevice->deviceRequest success with length"));

    // More than the data area, or fields outside their values: refused
    // before anything is sent.
    m_orvex->clearRequests();
    const OSXDispatch refused[] = {deviceRequest(129), deviceRequest(0xFFFFFFFF), deviceRequest(8, 0x81),
                                   deviceRequest(8, 0x80, 0x60), deviceRequest(8, 0x80, 0x40, 3)};
    for (const OSXDispatch& r : refused) {
        OSXDispatch block = r;
        EXPECT_EQ(p.hal->request(block), kIOReturnBadArgument);
        block = r;
        EXPECT_EQ(p.as->request(block), kIOReturnBadArgument);
    }
    EXPECT_TRUE(m_orvex->requests().empty()) << sim::describeRequests(m_orvex->requests());

    // A request the device stalls: the HAL connection hears of it, the Audio
    // Server connection does not.
    OSXDispatch stalled = deviceRequest(8);
    QS_DeviceRequest r = replyOf(stalled);
    r.bRequest = 0x77;
    std::memcpy(stalled.payload, &r, sizeof r);
    OSXDispatch block = stalled;
    EXPECT_EQ(p.hal->request(block), kIOReturnBadArgument);
    block = stalled;
    EXPECT_EQ(p.as->request(block), kIOReturnSuccess);
    EXPECT_TRUE(logged("mKernelDevice->deviceRequest failed with status"));
}

TEST_F(AudioRequests, MixerValuesGoToTheDeviceTheRegistryAndTheClients) {
    Pair p = both();
    OSXDispatch set = sim::orvexRequest(40);
    const uint16_t bitmap = 0x0005, knob = 0x0033;
    std::memcpy(set.payload, &bitmap, 2);
    std::memcpy(set.payload + 2, &knob, 2);
    orvex->clearStateChanges();
    ASSERT_EQ(p.as->request(set), kIOReturnSuccess);
    EXPECT_EQ(m_orvex->state().mixerValues, (std::vector<std::pair<uint16_t, uint16_t>>{{knob, bitmap}}));
    OSNumber* values = OSDynamicCast(OSNumber, service->getProperty("MixerValues"));
    OSNumber* knobs = OSDynamicCast(OSNumber, service->getProperty("MixerKnob"));
    ASSERT_NE(values, nullptr);
    ASSERT_NE(knobs, nullptr);
    EXPECT_EQ(values->unsigned32BitValue(), bitmap);
    EXPECT_EQ(values->numberOfBits(), 16u);
    EXPECT_EQ(knobs->unsigned32BitValue(), knob);
    EXPECT_TRUE(orvex->waitForStateChange(STC_MIXERVALUESCHANGED));
    EXPECT_TRUE(logged("Req_SetMixerValues bitmap 05 (5) knob 33 (51)"));

    OSXDispatch reply{};
    ASSERT_EQ(send(*p.hal, 39, 0, &reply), kIOReturnSuccess);
    uint16_t got[2];
    std::memcpy(got, reply.payload, sizeof got);
    EXPECT_EQ(got[0], bitmap);
    EXPECT_EQ(got[1], knob);
}

class MixerMode : public AudioRequests, public testing::WithParamInterface<bool> {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.mixerRegister = 0x0A;
        if (GetParam()) {  // the family whose mixer register has the 2x2 mode bit
            o.customize = [](sim::usb::Speed, sim::DeviceModel& model) {
                model.device.idVendor = 0x4E82;
                model.device.idProduct = 0x8041;
            };
        }
        return o;
    }
    bool startedByHand() override { return GetParam(); }
};

TEST_P(MixerMode, RequestThirtyEightReadsTheRegisterAndKeepsIt) {
    const bool kt580 = GetParam();
    auto c = open(0);
    device->mpDriverSM->mCurrentSettings.iInChannels = 6;
    device->mpDriverSM->mCurrentSettings.iOutChannels = 4;

    OSXDispatch mode0 = sim::orvexRequest(38);
    mode0.payload[1] = 0;
    m_orvex->clearRequests();
    ASSERT_EQ(c->request(mode0), kIOReturnSuccess);
    auto sent = m_orvex->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].setup.bmRequestType, 0xC0);
    EXPECT_EQ(sent[0].setup.bRequest, 0x49);
    EXPECT_EQ(sent[0].setup.wIndex, 1);
    OSNumber* published = OSDynamicCast(OSNumber, service->getProperty("MixerMode"));
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(published->unsigned32BitValue(), 0u);
    // Only the family with that mode goes to 2x2; the product keeps its counts.
    EXPECT_EQ(device->KT580Registers[2], kt580 ? 0x1A : 0x0A);
    EXPECT_EQ(device->mpDriverSM->mCurrentSettings.iInChannels, kt580 ? 2u : 6u);
    EXPECT_EQ(device->mpDriverSM->mCurrentSettings.iOutChannels, kt580 ? 2u : 4u);

    m_orvex->clearRequests();
    OSXDispatch mode1 = sim::orvexRequest(38);
    mode1.payload[1] = 1;
    ASSERT_EQ(c->request(mode1), kIOReturnSuccess);
    EXPECT_EQ(device->KT580Registers[2], 0x0A);  // the mode bit cleared from what the device holds
    EXPECT_EQ(m_orvex->requests().size(), 1u);   // read only; nothing written
    OSXDispatch reply{};
    ASSERT_EQ(send(*c, 33, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(reply.payload[1], 0x0A);
}

INSTANTIATE_TEST_SUITE_P(Families, MixerMode, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "KT580" : "Product"; });

TEST_F(AudioRequests, SleepAndWakeOfTheAudioServerConnection) {
    auto as = open(3);
    auto hal = open(0);
    orvex->clearStateChanges();
    ASSERT_EQ(send(*as, 43), kIOReturnSuccess);
    EXPECT_TRUE(service->mpSystemSuspended);
    EXPECT_TRUE(orvex->waitForStateChange(STC_SYSTEMSLEEP));
    ASSERT_EQ(send(*as, 44), kIOReturnSuccess);
    EXPECT_FALSE(service->mpSystemSuspended);
    EXPECT_TRUE(orvex->waitForStateChange(STC_STREAM_AT_POWER_ON));
    EXPECT_EQ(send(*hal, 43), kIOReturnBadArgument);  // not the HAL connection's
}

}  // namespace
