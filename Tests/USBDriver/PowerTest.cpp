// System sleep and wake as the started service hears them from the root
// domain on the power thread.
#include <gtest/gtest.h>

#include <DriverData.h>
#include <IOKit/pwr_mgt/RootDomain.h>
#include <atomic>

#include "ServiceFixture.h"
#include "StateChanges.h"

namespace {

// Starts the service on a plugged-in device and then checks what sleep, wake and stop do to it.
// Sleep and wake mostly come through the simulated system power, while a few tests call the
// service's power callbacks or systemSleep directly to reach states a normal cycle does not give.
// Results are read from the kernel log, the service's suspended flag and the state changes sent to
// clients, so tests clear the log between phases to keep the counts of each apart.
class ServicePower : public ServiceFixture {
  protected:
    KVKernelDeviceTEMBRAORVEX* startService() {
        loadExtension();
        KVKernelDeviceTEMBRAORVEX* service = serviceOn(plug());
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed start can
        // still return null and each caller asserts the pointer itself.
        EXPECT_NE(service, nullptr);
        sim::KernelLog::clear();
        return service;
    }
};

TEST_F(ServicePower, SleepTearsDownOnceAndWakeTellsTheClients) {
    KVKernelDeviceTEMBRAORVEX* service = startService();
    ASSERT_NE(service, nullptr);
    KVDevice* device = service->m_pDevice;
    StateChanges changes(service);
    uint64_t t0 = sim::Clock::now();
    ASSERT_TRUE(sim::SystemPower::sleep());
    EXPECT_GE(sim::Clock::now() - t0, 300 * sim::kNsPerMs);  // three pauses of 100 ms
    EXPECT_TRUE(service->mpSystemSuspended);
    const char* lines[] = {"USB: Power OFF(sleep)", "USB: Power OFF(stopStreaming)",
                           "USB: Power OFF(unconfigureDevice)", "USB: Power OFF(sendDeepSleep)"};
    for (const char* line : lines) EXPECT_EQ(loggedCount(line), 1u) << line;
    EXPECT_EQ(loggedCount("+KVDevice::stopStreaming"), 1u);
    EXPECT_EQ(m_orvex->state().deepSleepRequests, 1u);  // vendor 0x44 after the unconfigure
    EXPECT_TRUE(logged("USB: KVDevice::sendDeepSleep returned 0x0"));
    // Comparing the whole list also rules out a second or an extra notification.
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{54});
    EXPECT_EQ(loggedCount("+KVKernelDeviceTEMBRAORVEX::unconfigureDevice"), 1u);

    // A second sleep request while suspended (audio request 43 again) only logs.
    sim::KernelLog::clear();
    {
        UserDispatchLock hold(service, "audio request 43");
        service->systemSleep();
    }
    // The text is a prefix of every teardown line, so a count of 1 means that the first line was
    // logged and no later step ran.
    EXPECT_EQ(loggedCount("USB: Power OFF"), 1u);
    // The power callback does not even get to it while suspended.
    IOPMrootDomain* root = IOService::getPMRootDomain();
    service->powerStateWillChangeTo(kIOPMSleepCapability, kIOPMRootDomainSleepState, root);
    // The log was not cleared since the direct call, so an unchanged count shows that the callback
    // added nothing.
    EXPECT_EQ(loggedCount("USB: Power OFF"), 1u);

    sim::KernelLog::clear();
    changes.clear();
    sim::SystemPower::wake();
    EXPECT_TRUE(logged("USB: Power ON(wake up)"));
    EXPECT_FALSE(service->mpSystemSuspended);
    EXPECT_EQ(device->mbWasPowerDownMode, 1);
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{13});
    EXPECT_EQ(device->mStateChangeLatch, 1u);  // the stream-broken recovery may start
    EXPECT_FALSE(logged("USB: Power OFF"));    // not reconfigured or torn down again
}

TEST_F(ServicePower, WakeRulesByKernelVersion) {
    struct Case {
        int kernel;
        IOPMPowerFlags flags;
        bool wakes;
    };
    const Case cases[] = {
        {10, sim::kRootDomainOnFlags, true},
        {11, kIOPMPowerOn | kIOPMSleepCapability, false},  // no 0x80 before 12
        {12, kIOPMPowerOn | kIOPMSleepCapability, true},
        {13, kIOPMPowerOn, true},
    };
    KVKernelDeviceTEMBRAORVEX* service = startService();
    ASSERT_NE(service, nullptr);
    StateChanges changes(service);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.kernel);
        sim::setKernelMajorVersion(k.kernel);
        ASSERT_TRUE(sim::SystemPower::sleep());
        ASSERT_TRUE(service->mpSystemSuspended);
        sim::KernelLog::clear();
        changes.clear();
        sim::SystemPower::wake(k.flags);
        EXPECT_EQ(logged("USB: Power ON(wake up)"), k.wakes);
        EXPECT_EQ(service->mpSystemSuspended, !k.wakes);
        EXPECT_EQ(changes.countOf(13), k.wakes ? 1u : 0u);
        EXPECT_TRUE(logged("system version=" + std::to_string(k.kernel)));
        // The kernel 11 row leaves the flag set. Without this reset the next row's sleep would
        // count as a repeat and skip the teardown, and the check for suspension would pass on the
        // old value.
        service->mpSystemSuspended = false;  // as if it had woken after all
    }
}

TEST_F(ServicePower, WakeWithoutAHandledSleepOnlyLogs) {
    KVKernelDeviceTEMBRAORVEX* service = startService();
    ASSERT_NE(service, nullptr);
    IOPMrootDomain* root = IOService::getPMRootDomain();
    StateChanges changes(service);
    // No sleep came first, so the wake is logged but clients are not notified and
    // mbWasPowerDownMode stays 0, where a wake after a real sleep sets it to 1.
    service->powerStateDidChangeTo(sim::kRootDomainOnFlags, kIOPMRootDomainOnState, root);
    EXPECT_TRUE(logged("USB: Power ON(wake up)"));
    EXPECT_TRUE(changes.types().empty());
    EXPECT_EQ(service->m_pDevice->mbWasPowerDownMode, 0);
}

TEST_F(ServicePower, SleepWaitsForTheRequestInProgress) {
    KVKernelDeviceTEMBRAORVEX* service = startService();
    ASSERT_NE(service, nullptr);
    // A request is configuring the device: it holds the user-dispatch lock.
    service->mUserDispatchLock.lock("configuring request");
    std::atomic<bool> slept{false}, done{false};
    // Sleep blocks on the lock held here, so it needs its own thread; called directly, it would
    // keep this thread from ever reaching the unlock.
    sim::startThread([&] {
        slept = sim::SystemPower::sleep();
        done = true;
    });
    // 500 ms is longer than the teardown's three 100 ms pauses, so a sleep that ignored the lock
    // would have logged its steps by now.
    sim::Clock::advance(500 * sim::kNsPerMs);
    EXPECT_TRUE(logged("powerStateWillChangeTo pmFlags:4 ul:2"));
    EXPECT_FALSE(logged("USB: Power OFF(sleep)"));
    EXPECT_EQ(loggedCount("+KVKernelDeviceTEMBRAORVEX::unconfigureDevice"), 0u);
    service->mUserDispatchLock.unlock();
    // The teardown's pauses pass only as the clock is advanced. The limit of 200 steps of 10 ms, 2
    // s in all, makes a stuck sleep fail the check below instead of looping forever.
    for (int i = 0; i < 200 && !done; ++i) sim::Clock::advance(10 * sim::kNsPerMs);
    ASSERT_TRUE(done);
    EXPECT_TRUE(slept);
    EXPECT_TRUE(logged("USB: Power OFF(sendDeepSleep)"));
    EXPECT_EQ(loggedCount("+KVKernelDeviceTEMBRAORVEX::unconfigureDevice"), 1u);
    // And gave it back.
    EXPECT_TRUE(service->mUserDispatchLock.trylock());
    service->mUserDispatchLock.unlock();
    sim::SystemPower::wake();
}

TEST_F(ServicePower, AFailedStartHearsNoPowerChange) {
    // Must be set before the plug, because the allocation to fail happens while the service
    // starts.
    sim::KernelAlloc::failSize(sizeof(DriverData), 1);
    loadExtension();
    IOUSBDevice* nub = plug();
    ASSERT_TRUE(logged("failed. reason:m_pDevice->onServiceStart() failed"));
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
    sim::KernelLog::clear();
    ASSERT_TRUE(sim::SystemPower::sleep());
    sim::SystemPower::wake();
    EXPECT_FALSE(logged("powerStateWillChangeTo"));
    EXPECT_FALSE(logged("powerStateDidChangeTo"));
    EXPECT_FALSE(logged("USB: Power"));
    m_bus->unplug(nub);
}

TEST_F(ServicePower, StopDeregisters) {
    KVKernelDeviceTEMBRAORVEX* service = startService();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 1u);
    m_bus->unplug({1});
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 0u);
    EXPECT_TRUE(logged("+KVKernelDeviceTEMBRAORVEX::stop"));
}

}  // namespace
