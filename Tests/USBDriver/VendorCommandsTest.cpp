// The vendor commands of the device object on the simulated product: the
// input-select register update with its pauses, the refusals under a
// running stream, and the commands that belong to other devices and send
// nothing to this one.
#include <gtest/gtest.h>

#include "ControlsFixture.h"

namespace {

class VendorCommands : public ControlsFixture {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.inputSelect = inputSelect();
        return o;
    }
    virtual uint8_t inputSelect() { return 0x02; }

    // The register update as the configuration and the setters run it.
    bool update(unsigned* reg = nullptr) {
        m_orvex->clearRequests();
        return device->updateWqInputSelector(reg);
    }
};

TEST_F(VendorCommands, TheRegisterMatchesTheClockSourceAlready) {
    unsigned reg = 0xAA;
    EXPECT_TRUE(update(&reg));
    EXPECT_EQ(reg, 0x02u);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{kReadInputSelect, kGetClockRate})) << requestLog();
    EXPECT_TRUE(logged("USB: READ INPUT SELECT 1 returned 0x0 0x2"));
    EXPECT_TRUE(logged("USB: READ INPUT SELECT 3 returned 0x0 0x2"));
    EXPECT_TRUE(logged("wqHasNoDigital is true -> disable digital lock detection"));
    EXPECT_EQ(device->getWqExtData()->mClockSource, 0u);
}

class LockedVendorCommands : public VendorCommands {
  protected:
    uint8_t inputSelect() override { return 0x06; }  // internal clock, digital input locked
};

// A locked digital input is read twice, 20 ms apart; the product has no
// digital input, so the lock is never kept.
TEST_F(LockedVendorCommands, TheProductNeverKeepsADigitalLock) {
    unsigned reg = 0;
    EXPECT_TRUE(update(&reg));
    EXPECT_EQ(reg, 0x06u);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{kReadInputSelect, kReadInputSelect, kGetClockRate}))
        << requestLog();
    const auto log = m_orvex->requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_GE(log[1].timeNs - log[0].timeNs, 20 * sim::kNsPerMs);
    EXPECT_EQ(device->getWqExtData()->mDigitalLock, 0);
    EXPECT_TRUE(logged("SECOND READ INPUT SELECT 1 returned"));
}

class HighBitVendorCommands : public VendorCommands {
  protected:
    uint8_t inputSelect() override { return 0x80; }  // external clock, bit 7 set
};

// The written byte goes out sign-extended; the device's answer after the
// write is what the clock source becomes.
TEST_F(HighBitVendorCommands, ARegisterWithBit7IsWrittenSignExtended) {
    unsigned reg = 0;
    EXPECT_TRUE(update(&reg));
    const std::vector<RequestWords> expected = {kReadInputSelect, writeInputSelect(0xFF82),
                                                kGetClockRate,    kReadInputSelect,
                                                kGetClockRate,    kGetClockRate};
    EXPECT_EQ(exchange(), expected) << requestLog();
    EXPECT_EQ(m_orvex->state().inputSelect, 0x82);
    EXPECT_EQ(reg, 0x82u);
    EXPECT_EQ(device->getWqExtData()->mClockSource, 0u);
}

class InputModeVendorCommands : public VendorCommands {
  protected:
    uint8_t inputSelect() override { return 0x83; }
};

// The bulk input mode: bit 0x20 for up to 16 channels, bit 0x10 always, the
// other bits as read; the byte goes out sign-extended. A failed read builds
// the value from 0.
TEST_F(InputModeVendorCommands, TheBulkInputModeFollowsTheChannelCount) {
    struct Case {
        uint32_t channels;
        bool readFails;
        uint16_t written;
        uint32_t mode;
    };
    for (const Case& k :
         {Case{8, false, 0xFFB3, 16}, Case{16, false, 0xFFB3, 16}, Case{18, false, 0xFF93, 32},
          Case{8, true, 0x0030, 16}, Case{32, true, 0x0010, 32}}) {
        SCOPED_TRACE(std::to_string(k.channels) + (k.readFails ? " after a failed read" : ""));
        m_orvex->clearRequests();
        m_orvex->clearScripts();
        if (k.readFails)
            m_orvex->scriptRequest(sim::RequestMatch(0xC0, 0x49),
                                   sim::repeat(sim::ScriptedReply::stall(), 6));
        sim::KernelLog::clear();
        EXPECT_EQ(device->setWQDMAInputChannels(k.channels), k.mode);
        EXPECT_EQ(exchange(), (std::vector<RequestWords>{kReadInputSelect, writeInputSelect(k.written)}))
            << requestLog();
        EXPECT_TRUE(logged(k.readFails ? "USB: READ INPUT SELECT returned 0xE000404F 0x0"
                                       : "USB: READ INPUT SELECT returned 0x0 0x83"));
        char line[64];
        std::snprintf(line, sizeof line, "USB: NEW INPUT SELECT is 0x%X", unsigned(k.written & 0xFF));
        EXPECT_TRUE(logged(line));
        EXPECT_TRUE(logged("USB: WRITE INPUT SELECT returned 0x0"));
        m_orvex->clearScripts();
        // The device keeps what was written; put its register back for the next case.
        uint32_t length = 0;
        service->deviceRequest(KVKernelDeviceTEMBRAORVEX::kHostToDevice, KVKernelDeviceTEMBRAORVEX::kVendor,
                               KVKernelDeviceTEMBRAORVEX::kDevice, 0x49, 0x83, 0, nullptr, length, false, 1);
    }
}

// A register that cannot be read changes none of the settings and reports 0.
TEST_F(VendorCommands, AFailedReadLeavesTheSettings) {
    device->getWqExtData()->mClockSource = 1;
    m_orvex->scriptRequest(sim::RequestMatch(0xC0, 0x49), sim::repeat(sim::ScriptedReply::stall(), 3));
    unsigned reg = 0xAA;
    EXPECT_TRUE(update(&reg));  // the clock's rate was read
    EXPECT_EQ(reg, 0u);
    EXPECT_EQ(device->getWqExtData()->mClockSource, 1u);
    EXPECT_EQ(m_orvex->state().inputSelect, 0x02);  // nothing written
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{kReadInputSelect, kGetClockRate})) << requestLog();
}

// A device that runs at another rate than the settings say gets the rate set again.
TEST_F(VendorCommands, AFrequencyMismatchSetsTheRateAgain) {
    configure();
    device->stopStreaming(true);  // the register is not touched under a running stream
    m_orvex->allowRate(48000);
    device->mCurrentSettings.iFrequency = 48000;
    const uint64_t t0 = sim::Clock::now();
    EXPECT_TRUE(update());
    const auto log = m_orvex->requests();
    ASSERT_EQ(log.size(), 3u) << requestLog();
    EXPECT_EQ(log[2].setup.bRequest, 0x01);             // SET_CUR of the input pipe's endpoint
    EXPECT_EQ(log[2].setup.wIndex, 0x84);               // bulk IN at high speed, isochronous IN at full speed
    EXPECT_GE(log[2].timeNs - t0, 55 * sim::kNsPerMs);  // 5 ms before the register, 50 before the rate
    EXPECT_TRUE(logged("***** Device Frequency mismatch expected:48000 current:44100"));
    EXPECT_EQ(m_orvex->state().clockRate, 48000u);
}

// Under a running, unsuspended stream the register and the codec are left alone.
TEST_F(VendorCommands, RefusedWhileAStreamRuns) {
    device->m_bStreamingStarted = 1;
    EXPECT_FALSE(update());
    EXPECT_EQ(device->writeWolfsonRegister(0, 1, 2), 0xFFFFFFFFu);
    device->writeDigitalOutMode();
    device->writeDigitalOutSelector();
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_TRUE(logged("****** can't do this while streaming"));
    device->m_bStreamingStarted = 0;
}

TEST_F(VendorCommands, CommandsOfTheProductAndOfOtherDevices) {
    EXPECT_TRUE(device->sendDeepSleep());
    EXPECT_TRUE(device->sendReplugCommand());
    EXPECT_EQ(m_orvex->state().deepSleepRequests, 1u);
    EXPECT_EQ(m_orvex->state().replugRequests, 1u);
    EXPECT_TRUE(logged("KVDevice::sendReplugCommand called"));
    EXPECT_TRUE(logged("USB: KVDevice::sendReplugCommand returned 0x0"));

    // Another firm's preamp, another firm's start-up, selector and CPLD byte: nothing goes out.
    m_orvex->clearRequests();
    const uint64_t t0 = sim::Clock::now();
    EXPECT_FALSE(device->sendPicCommand(0xC1));
    EXPECT_GE(sim::Clock::now() - t0, 5 * 20 * sim::kNsPerMs);  // five attempts, each followed by a pause
    EXPECT_TRUE(logged("USB: --- no qualdo"));
    EXPECT_TRUE(logged("USB: ...pic command failure"));
    device->startupHalvornKrelt2();
    device->initHalvornKrelt();
    device->initHalvornKrelt2();
    device->setDigitalOutSelector(1);
    EXPECT_EQ(device->getDigitalOutSelector(), 0u);
    device->setPomekCpldByte(0x18);
    EXPECT_EQ(device->getPomekCpldByte(), 0);
    device->writeDigitalOutMode();
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
}

}  // namespace
