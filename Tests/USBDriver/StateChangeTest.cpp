// State changes as user space receives them, the device object's two
// notifiers, and a new stream format that the device cannot take.
#include <gtest/gtest.h>

#include <cstring>

#include "ClientFixture.h"
#include "StateChanges.h"

namespace {

class StateChangeMessages : public ClientFixture {};

TEST_F(StateChangeMessages, TheRecordCarriesItsFieldsAndNothingElse) {
    service->messageToClients(STC_ChangeWolfson, 0, 1, 0x0005001F);
    service->messageToClients(STC_ClientDetached, 0x1122334455667788ull, 0, 0);
    ASSERT_TRUE(orvex->waitForStateChange(STC_ClientDetached));
    const auto changes = orvex->stateChanges();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(orvex->malformedMessages(), 0);
    uint8_t bytes[36];
    std::memcpy(bytes, &changes[0], sizeof bytes);
    const uint8_t wolfson[36] = {36, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1F, 0, 5, 0};
    EXPECT_EQ(std::memcmp(bytes, wolfson, sizeof bytes), 0);
    std::memcpy(bytes, &changes[1], sizeof bytes);
    const uint8_t detached[36] = {36, 0, 0,    0,    12,   0,    0,    0,    0,    0,
                                  0,  0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(std::memcmp(bytes, detached, sizeof bytes), 0);
}

TEST_F(StateChangeMessages, TheStreamingNotifierArmsTheLatchOnlyForABrokenStream) {
    struct Case {
        uint32_t type;
        bool streaming;
        uint32_t latchBefore, latchAfter;
    };
    const Case cases[] = {
        {STC_STREAM_BROKEN, true, 0, 1},  {STC_STREAM_AT_POWER_ON, true, 0, 1},
        {STC_STREAM_BROKEN, true, 1, 1},  {STC_NewConfig, true, 0, 0},
        {STC_STREAM_BROKEN, false, 0, 0}, {STC_WAS_POWER_DOWN, false, 0, 0},
    };
    StateChanges heard(service);
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.type << (k.streaming ? " streaming" : ""));
        heard.clear();
        device->mStateChangeLatch = k.latchBefore;
        if (k.streaming)
            device->stcNotifyStreaming(k.type, 5);
        else
            device->stcNotify(k.type, 5);
        EXPECT_EQ(device->mStateChangeLatch, k.latchAfter);
        const auto records = heard.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, k.type);
        EXPECT_EQ(records[0].param1, 5);
        EXPECT_EQ(uint64_t(records[0].issuer), 0u);
    }
    device->mStateChangeLatch = 0;
}

// A new format the device cannot take, after a good one: the device goes
// back to the format it had, and the clients still learn that their
// request failed.
TEST_F(StateChangeMessages, AFailedNewFormatFallsBackToThePreviousOne) {
    auto c = open(3);
    DriverSM* block = mapDriverBlock(*c);
    OSXDispatch good = configureRequest(6, 44100, 2, 24);
    ASSERT_EQ(c->request(good), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
    orvex->clearStateChanges();

    // The new format fails: the device stalls selecting its output
    // interface once; the old format is set up again after it.
    m_orvex->scriptRequest(sim::RequestMatch(0x01, 0x0B, 1, 0), {sim::ScriptedReply::stall()});
    OSXDispatch bad = configureRequest(6, 44100, 2, 16);
    ASSERT_EQ(c->request(bad), kIOReturnSuccess);  // the request itself always succeeds
    ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
    EXPECT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
    EXPECT_EQ(block->mCurrentSettings.iInChannels, 2u);
    EXPECT_EQ(block->mCurrentSettings.iOutChannels, 2u);
    EXPECT_EQ(block->mCurrentSettings.iInResolution, 24u);
    OSXDispatch status{};
    ASSERT_EQ(send(*c, 29, 0, &status), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(status), 0xE00002BCu);
    size_t newConfigs = 0;
    for (const QS_StateChange& s : orvex->stateChanges()) newConfigs += s.type == STC_NewConfig;
    EXPECT_EQ(newConfigs, 1u);
    EXPECT_TRUE(logged("onPrepareNewConfig: reqConfigureDevice (2) returns 0"));
}

TEST_F(StateChangeMessages, AFailedFirstFormatLeavesTheDeviceUnconfigured) {
    auto c = open(0);
    hogBandwidth(100);  // other streams leave too little for the pipes
    OSXDispatch bad = configureRequest(7, 44100, 2, 24);
    ASSERT_EQ(c->request(bad), kIOReturnSuccess);
    ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
    EXPECT_EQ(device->mpDriverSM->cDriverConfigData.bIsConfigured, 0u);
    EXPECT_EQ(service->m_uConfigStatus, 0xE00002BCu);
    for (const QS_StateChange& s : orvex->stateChanges()) EXPECT_NE(s.type, STC_CONFIGURATIONDONE);
}

}  // namespace
