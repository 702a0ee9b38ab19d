// The Audio Server plug-in and the HAL plug-in share the first configuration
// of an unconfigured Orvex through the driver block's election: the audio
// server's device and a "SystemUIServer" process (a HAL candidate) that
// start together configure the product once, whichever of them comes first.
// The HAL plug-in waits 100 ms after the service's publication and its
// configuration request takes the kernel's request lock for its whole run,
// so an audio server that starts while it runs finds the device configured.
#include <gmock/gmock.h>

#include <DriverSM.h>
#include <KVDevice.h>
#include <OSXDispatch.h>
#include <sim/CoreAudioClient.h>
#include <sim/IOKitUser.h>
#include <sim/ProcessLog.h>

#include <cstring>

#include "PlugInFixture.h"

namespace {

struct Together {
    const char* name;
    uint64_t serverAfterMs;  // the audio server initialises this long after the client began
    bool serverConfigures;   // else the client does
};

std::ostream& operator<<(std::ostream& out, const Together& t) {
    return out << t.name;
}

// Audio request 1 (configure) of every process, in the order they came back.
std::vector<sim::ConnectionCall> configureRequests() {
    std::vector<sim::ConnectionCall> out;
    for (const sim::ConnectionCall& c : sim::connectionCalls()) {
        if (c.structIn.size() != sizeof(OSXDispatch)) continue;
        int32_t number = 0;
        std::memcpy(&number, c.structIn.data(), sizeof number);
        if (number == 1) out.push_back(c);
    }
    return out;
}

class Election : public PlugInFixture, public ::testing::WithParamInterface<Together> {
  protected:
    void SetUp() override {
        PlugInFixture::SetUp();
        hal = sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin",
                                 sim::AudioServer::kPlugInFolder);
        ASSERT_FALSE(hal.empty());
    }
    void TearDown() override {
        sim::recordConnectionCalls(false);
        sim::clearConnectionCalls();
        PlugInFixture::TearDown();
    }
    bool serverLogged(const std::string& text) const { return count(text) > 0; }

    std::string hal;
};

TEST_P(Election, TheAudioServerAndASystemUIServerStartedTogetherConfigureOnce) {
    const Together& t = GetParam();
    KVKernelDeviceTEMBRAORVEX* service = plug();
    ASSERT_NE(service, nullptr);
    const DriverSM* block = service->m_pDevice->mpDriverSM;
    ASSERT_EQ(block->cDriverConfigData.bIsConfigured, 0u);
    sim::recordConnectionCalls(true);
    sim::CoreAudioClient client(7101, "SystemUIServer");
    start();
    client.startAsync(hal);
    if (t.serverAfterMs) sim::Clock::advance(t.serverAfterMs * sim::kNsPerMs);
    EXPECT_EQ(server->initialize(), 0);
    EXPECT_TRUE(client.finishStart()) << client.error();
    EXPECT_TRUE(server->settle());

    const std::vector<sim::ConnectionCall> requests = configureRequests();
    ASSERT_EQ(requests.size(), 1u) << "one configuration reaches the kernel";
    EXPECT_EQ(requests[0].task, t.serverConfigures ? server->process().task() : client.task());
    EXPECT_EQ(serverLogged("Configuring!"), t.serverConfigures);
    EXPECT_EQ(serverLogged("device is not configured"), t.serverConfigures) << "no election once configured";
    EXPECT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
    EXPECT_EQ(block->cDriverConfigData.bIsConfiguring, 0u) << "the winner gave its count back";
    EXPECT_EQ(client.devices().size(), 1u);
    EXPECT_EQ(server->deviceList().size(), 1u);
    client.end();
}

INSTANTIATE_TEST_SUITE_P(Orders, Election,
                         ::testing::Values(Together{"AtTheSameMoment", 0, true},
                                           Together{"WhileTheClientConfigures", 130, false},
                                           Together{"AfterTheClientConfigured", 300, false}));

}  // namespace
