// The HAL device's kernel connection against a driver that is not the
// Orvex's: the platform's dummy, whose shared memory of type 1 has another
// size than the driver block. The connection identifies the process, finds
// the size wrong and closes; a closed connection sends nothing.
#include <gtest/gtest.h>

#include <DriverConnection.h>
#include <QsAudioPluginCommons.h>
#include <IOKit/IOKitLib.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>

#include <cstring>

#include "DummyDriver.h"

namespace {

class Connection : public ::testing::Test {
  protected:
    void SetUp() override {
        m_names = sim::liveIOKitHandles();
        dummy::clearEvents();
        dummy::install();
        dummy::plug();
        task = sim::createTask(kPid, "Audio MIDI Setup");
        scope = std::make_unique<sim::TaskScope>(task);
        service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("DummyService"));
        ASSERT_NE(service, 0u);
        sim::clearConnectionCalls();
        sim::recordConnectionCalls(true);
    }
    void TearDown() override {
        sim::recordConnectionCalls(false);
        sim::clearConnectionCalls();
        if (service) IOObjectRelease(service);
        scope.reset();
        sim::clearProcessLog(kPid);
        sim::killTask(task);
        sim::releaseTask(task);
        dummy::unplug();
        dummy::uninstall();
        EXPECT_EQ(sim::liveIOKitHandles(), m_names);
    }
    bool logged(const std::string& text) const {
        for (const sim::LogLine& l : sim::processLog(kPid))
            if (l.text == text) return true;
        return false;
    }
    static int32_t word(const std::vector<uint8_t>& block, size_t at) {
        int32_t v;
        std::memcpy(&v, block.data() + at, sizeof v);
        return v;
    }

    static constexpr int kPid = 28300;
    task_t task = nullptr;
    std::unique_ptr<sim::TaskScope> scope;
    io_service_t service = 0;

  private:
    size_t m_names = 0;
};

// What the test can see of a connection besides its public face.
struct Open : DriverConnection {
    using DriverConnection::DriverConnection;
    using DriverConnection::m_cDispatch;
};

}  // namespace

TEST_F(Connection, ADriverBlockOfAnotherSizeClosesTheConnection) {
    Open c(service);
    EXPECT_FALSE(c.ioIsOpen());
    EXPECT_EQ(c.getDriverSM(), nullptr);
    EXPECT_EQ(c.getClientID().get(), 0u);
    EXPECT_EQ(c.getClientSlot(), -1);
    EXPECT_TRUE(logged("HAL: IOConnectMapMemory size mismatch 0x2000 0x6710"));
    EXPECT_EQ(dummy::events(), (std::vector<std::string>{"newUserClient 0", "clientClose"}));

    // The process introduced itself first (request 30 with its process ID),
    // then asked for its identity (request 27), in whole 268-byte blocks.
    const auto calls = sim::connectionCalls(task);
    ASSERT_EQ(calls.size(), 2u);
    for (const sim::ConnectionCall& call : calls) {
        EXPECT_EQ(call.type, 0u);
        EXPECT_EQ(call.selector, 0u);
        ASSERT_EQ(call.structIn.size(), 268u);
        EXPECT_EQ(call.structOut.size(), 268u);
    }
    EXPECT_EQ(word(calls[0].structIn, 0), 30);
    EXPECT_EQ(word(calls[0].structIn, 8), kPid);
    EXPECT_EQ(word(calls[1].structIn, 0), 27);

    // Closed: nothing more reaches the kernel, closing again included.
    EXPECT_FALSE(c.callDriver(QsRequest::Req_getConfigStatus));
    EXPECT_FALSE(c.callAttach(512));
    EXPECT_EQ(c.getClientSlot(), -1);
    EXPECT_FALSE(c.callDetach());
    c.ioCloseConnection();
    EXPECT_EQ(c.getClientID().get(), 0u);
    EXPECT_EQ(sim::connectionCalls(task).size(), 2u);
    EXPECT_EQ(dummy::events().size(), 2u);
}

TEST_F(Connection, AServiceThatCannotBeOpenedLeavesItClosed) {
    Open c(0);
    EXPECT_FALSE(c.ioIsOpen());
    EXPECT_FALSE(c.callDriver(QsRequest::Req_getConfigStatus));
    EXPECT_TRUE(sim::connectionCalls(task).empty());
    EXPECT_TRUE(dummy::events().empty());
}
