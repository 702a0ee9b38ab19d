// A CoreAudio plug-in's first steps with the product, as a process does them
// through its connection: configure with a new stream format, hear the
// configuration announced, see it in the driver block, attach and detach its
// slot, and read the capability block.
#include <gtest/gtest.h>

#include <cstring>

#include "ClientFixture.h"

namespace {

using sim::OrvexConnection;

class ClientConfiguration : public ClientFixture, public testing::WithParamInterface<uint32_t> {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        if (GetParam() == 0) o.maxSpeed = sim::usb::Speed::Full;  // the HAL case runs at full speed
        return o;
    }

    static const QS_StateChange* find(const std::vector<QS_StateChange>& changes, uint32_t type) {
        for (const QS_StateChange& c : changes)
            if (c.type == type) return &c;
        return nullptr;
    }

    std::vector<uint8_t> readCapabilityBlock(OrvexConnection& c) {
        std::vector<uint8_t> bytes;
        for (uint32_t chunk = 0; chunk < 400; ++chunk) {
            OSXDispatch reply{};
            if (send(c, 4, chunk, &reply) != kIOReturnSuccess) break;
            bytes.insert(bytes.end(), reply.payload, reply.payload + reply.iReq);
        }
        return bytes;
    }
};

TEST_P(ClientConfiguration, ConfigureAttachDetachAndReadTheCapabilityBlock) {
    const uint32_t type = GetParam();
    const bool hal = type == sim::kOrvexAudioClient;
    auto c = open(type);
    ASSERT_NE(c, nullptr);
    if (!hal) {
        ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);  // the Audio Server plug-in opens first
    }
    DriverSM* block = mapDriverBlock(*c);
    ASSERT_NE(block, nullptr);
    void* input = nullptr;
    void* output = nullptr;
    ASSERT_EQ(c->map(hal ? sim::kOrvexHALInputRing : sim::kOrvexASInputRing, &input), kIOReturnSuccess);
    ASSERT_EQ(c->map(hal ? sim::kOrvexHALOutputRing : sim::kOrvexASOutputRing, &output), kIOReturnSuccess);
    const uint64_t id = identityOf(*c);
    EXPECT_EQ(block->cDriverConfigData.bIsConfigured, 0u);

    // Request 6 with the product's format.
    m_orvex->clearRequests();
    orvex->clearStateChanges();
    OSXDispatch configure = configureRequest(6, 44100, 2, 24);
    ASSERT_EQ(c->request(configure), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
    ASSERT_TRUE(orvex->waitForStateChange(STC_CONFIGURATIONDONE));
    const auto changes = orvex->stateChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].type, STC_CONFIGURATIONDONE);  // the USB configuration, then the new format
    EXPECT_EQ(uint64_t(changes[0].issuer), 0u);
    EXPECT_EQ(changes[1].type, STC_NewConfig);
    EXPECT_EQ(uint64_t(changes[1].issuer), id);  // the requesting connection recognises its own change
    EXPECT_FALSE(find(changes, STC_INITCOMPLETE));

    const auto sent = m_orvex->requests();
    auto has = [&](uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
        for (const sim::RequestRecord& r : sent)
            if (r.setup.bmRequestType == type && r.setup.bRequest == request && r.setup.wValue == value &&
                r.setup.wIndex == index && r.status == sim::usb::Status::Ok)
                return true;
        return false;
    };
    EXPECT_TRUE(has(0x00, 9, 1, 0)) << sim::describeRequests(sent);   // SET_CONFIGURATION 1
    EXPECT_TRUE(has(0x01, 11, 1, 0)) << sim::describeRequests(sent);  // SET_INTERFACE 0, alternate 1
    EXPECT_TRUE(has(0x01, 11, 1, 1)) << sim::describeRequests(sent);  // SET_INTERFACE 1, alternate 1
    EXPECT_EQ(m_orvex->state().alternates.at(0), 1);
    EXPECT_EQ(m_orvex->state().alternates.at(1), 1);

    // The configuration in the driver block as the process sees it.
    EXPECT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
    const QsChannelSettings& s = block->mCurrentSettings;
    EXPECT_EQ(s.iFrequency, 44100u);
    EXPECT_EQ(s.iInChannels, 2u);
    EXPECT_EQ(s.iOutChannels, 2u);
    EXPECT_EQ(s.iInResolution, 24u);
    EXPECT_EQ(s.iOutResolution, 24u);
    OSXDispatch status{};
    ASSERT_EQ(send(*c, 29, 0, &status), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(status), 0u);

    // The same format again: already configured, nothing sent, nobody told.
    m_orvex->clearRequests();
    orvex->clearStateChanges();
    configure = configureRequest(6, 44100, 2, 24);
    ASSERT_EQ(c->request(configure), kIOReturnSuccess);
    EXPECT_TRUE(m_orvex->requests().empty()) << sim::describeRequests(m_orvex->requests());
    EXPECT_TRUE(orvex->stateChanges().empty());
    EXPECT_TRUE(logged("already configured"));

    // Attach and detach the connection's slot.
    IOReturn r = kIOReturnError;
    const int64_t slot = hal ? attachHAL(*c, &r) : startHardware(*c, &r);
    ASSERT_EQ(r, kIOReturnSuccess);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(block->mNumAttachedClients, 1);
    EXPECT_EQ(uint64_t(block->mClients[0].mClientID), id);
    EXPECT_EQ(static_cast<AudioSM*>(output)->mChannels, 2u);
    EXPECT_EQ(static_cast<AudioSM*>(output)->mSampleRate, 44100u);
    ASSERT_TRUE(orvex->waitForStateChange(STC_ClientAttached));
    ASSERT_EQ(hal ? send(*c, 3) : c->call(3, {}, nullptr, 0), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_ClientDetached));
    EXPECT_EQ(block->mNumAttachedClients, 0);

    // The capability block, 256 bytes at a time, as the kernel built it.
    const std::vector<uint8_t> bytes = readCapabilityBlock(*c);
    ASSERT_EQ(bytes.size(), sizeof(APIDeviceInfo));
    EXPECT_EQ(std::memcmp(bytes.data(), device->getAPIDeviceInfoPtr(), bytes.size()), 0);
    APIDeviceInfo info;
    std::memcpy(&info, bytes.data(), sizeof info);
    EXPECT_EQ(info.m_uVendorID, 0x6B39);
    EXPECT_EQ(info.m_uProductID, 0x0026);
    EXPECT_EQ(info.m_uNumConfigurations, 1);

    if (!hal) {
        EXPECT_EQ(c->call(1, {}, nullptr, 0), kIOReturnSuccess);
    }
}

TEST_P(ClientConfiguration, TheOtherConfigurationRequests) {
    const bool hal = GetParam() == sim::kOrvexAudioClient;
    auto c = open(GetParam());
    orvex->clearStateChanges();
    // Request 1 configures with the driver block's settings; the HAL plug-in
    // is told the initialisation is complete.
    ASSERT_EQ(send(*c, 1), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_CONFIGURATIONDONE));
    EXPECT_EQ(orvex->waitForStateChange(STC_INITCOMPLETE, 0.1), hal);
    EXPECT_EQ(device->mpDriverSM->cDriverConfigData.bIsConfigured, 1u);

    // Request 7 asks anonymously.
    orvex->clearStateChanges();
    OSXDispatch anonymous = configureRequest(7, 44100, 2, 16);
    ASSERT_EQ(c->request(anonymous), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
    for (const QS_StateChange& change : orvex->stateChanges()) EXPECT_EQ(uint64_t(change.issuer), 0u);
}

INSTANTIATE_TEST_SUITE_P(Connections, ClientConfiguration,
                         testing::Values(sim::kOrvexAudioClient, sim::kOrvexAudioServerClient),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             return i.param == 0 ? "HAL" : "AudioServer";
                         });

}  // namespace
