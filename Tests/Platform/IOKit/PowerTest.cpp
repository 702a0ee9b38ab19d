// System sleep and wake through the root domain.
#include <gmock/gmock.h>

#include <IOKit/pwr_mgt/RootDomain.h>
#include <sim/Clock.h>
#include <sim/SystemPower.h>

#include "KernelTestSupport.h"

using ::testing::ElementsAre;

namespace {

// Puts the simulated machine to sleep, wakes it, and checks who hears of it, in what order and on
// which thread. A PowerDriver registered with the root domain keeps its callbacks in its own list,
// appHandler keeps messages in the App it gets as target, and both add to the shared gOrder, which
// shows the two kinds of listener in one sequence. Either may answer later from a simulated
// thread, and a sleep then waits for the answer or for the response timeout. The fixture registers
// one driver per test and waits for those threads at the end.
struct PowerCall {
    bool will;
    IOPMPowerFlags flags;
    unsigned long state;
    bool onSimulatedThread;
    bool operator==(const PowerCall& o) const {
        return will == o.will && flags == o.flags && state == o.state &&
               onSimulatedThread == o.onSimulatedThread;
    }
};

std::vector<std::string> gOrder;  // drivers and applications, in the order they heard

class PowerDriver : public IOService {
    OSDeclareDefaultStructors(PowerDriver);
    typedef IOService super;

  public:
    std::vector<PowerCall> calls;
    // Zero answers at once. Any other value is returned to the root domain as the microseconds it
    // may wait, and the 20 ms delay does not depend on it.
    IOReturn answerLaterUs = 0;  // ask for time, then acknowledge after 20 ms

    IOReturn powerStateWillChangeTo(IOPMPowerFlags flags, unsigned long state, IOService* root) override {
        return record(true, flags, state, root);
    }
    IOReturn powerStateDidChangeTo(IOPMPowerFlags flags, unsigned long state, IOService* root) override {
        return record(false, flags, state, root);
    }

  private:
    IOReturn record(bool will, IOPMPowerFlags flags, unsigned long state, IOService* root) {
        calls.push_back({will, flags, state, sim::isSimulatedThread()});
        gOrder.push_back(will ? "driver-will" : "driver-did");
        if (!answerLaterUs) return kIOPMAckImplied;
        // This reference keeps the driver alive until the thread has acknowledged. The release at
        // the end of the thread pairs with it.
        retain();
        sim::startThread([this, root] {
            sim::sleepFor(20 * sim::kNsPerMs);
            root->acknowledgePowerChange(this);
            release();
        });
        return answerLaterUs;
    }
};

OSDefineMetaClassAndStructors(PowerDriver, IOService)

    struct App {
    // Later allows and Veto cancels the change, both from a thread after 200 ms. Never reports
    // that it is not ready and then stays silent, so only the timeout ends the wait.
    enum Answer { AtOnce, Later, Never, Veto } answer = AtOnce;
    std::vector<UInt32> heard;
};

// Records the message, then answers according to the App. The argument is not followed as a
// pointer: its value is the id that must be handed back when the change is allowed or cancelled.
IOReturn appHandler(void* target, void*, UInt32 type, IOService* root, void* argument, vm_size_t) {
    auto* app = static_cast<App*>(target);
    app->heard.push_back(type);
    gOrder.push_back("app");
    auto* domain = OSDynamicCast(IOPMrootDomain, root);
    uintptr_t id = reinterpret_cast<uintptr_t>(argument);
    // Only these two messages wait for a reply. The others return success whatever answer is set.
    bool asks = type == kIOMessageSystemWillSleep || type == kIOMessageCanSystemSleep;
    if (!asks || app->answer == App::AtOnce) return kIOReturnSuccess;
    if (app->answer == App::Never) return kIOReturnNotReady;
    // The answer is copied because the App lives on the test's stack, and the thread should not
    // depend on it 200 ms later.
    App::Answer answer = app->answer;
    domain->retain();
    sim::startThread([domain, id, answer] {
        sim::sleepFor(200 * sim::kNsPerMs);
        if (answer == App::Veto)
            domain->cancelPowerChange(id);
        else
            domain->allowPowerChange(id);
        domain->release();
    });
    return kIOReturnNotReady;
}

class PowerTest : public IOKitKernelTest {
  protected:
    void SetUp() override {
        IOKitKernelTest::SetUp();
        gOrder.clear();
        root = IOService::getPMRootDomain();
        ASSERT_NE(root, nullptr);
        driver = new PowerDriver;
        driver->init();
        root->registerInterestedDriver(driver);
    }
    void TearDown() override {
        // The first test has already deregistered the driver. The call then returns
        // kIOReturnNotFound, which is ignored here.
        root->deRegisterInterestedDriver(driver);
        driver->release();
        // The timeout is shared state that one test shortens to 1000 ms, so it is put back for the
        // tests that follow.
        sim::SystemPower::setResponseTimeout(30000 * sim::kNsPerMs);
        EXPECT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs * 1000));
        IOKitKernelTest::TearDown();
    }
    IOPMrootDomain* root = nullptr;
    PowerDriver* driver = nullptr;
};

}  // namespace

TEST_F(PowerTest, SleepAndWakeReachAnInterestedDriverOnThePowerThread) {
    EXPECT_EQ(sim::SystemPower::interestedDriverCount(), 1u);
    EXPECT_TRUE(sim::SystemPower::sleep());
    EXPECT_TRUE(sim::SystemPower::isAsleep());
    EXPECT_EQ(root->getPowerState(), kIOPMRootDomainSleepState);
    sim::SystemPower::wake();
    EXPECT_FALSE(sim::SystemPower::isAsleep());
    EXPECT_THAT(driver->calls, ElementsAre(PowerCall{true, kIOPMSleepCapability, 2, true},
                                           PowerCall{false, kIOPMSleepCapability, 2, true},
                                           PowerCall{true, sim::kRootDomainOnFlags, 3, true},
                                           PowerCall{false, sim::kRootDomainOnFlags, 3, true}));
    // A wake without the restart capability, as older systems sent it.
    sim::SystemPower::sleep();
    sim::SystemPower::wake(kIOPMPowerOn);
    EXPECT_EQ(driver->calls.back().flags, kIOPMPowerOn);

    root->deRegisterInterestedDriver(driver);
    EXPECT_EQ(root->deRegisterInterestedDriver(driver), kIOReturnNotFound);
    driver->calls.clear();
    sim::SystemPower::sleep();
    sim::SystemPower::wake();
    EXPECT_TRUE(driver->calls.empty());
}

TEST_F(PowerTest, ADriverThatAsksForTimeIsWaitedForUntilItAcknowledges) {
    driver->answerLaterUs = 5000000;  // 5 s allowed, acknowledged after 20 ms
    uint64_t before = sim::Clock::now();
    EXPECT_TRUE(sim::SystemPower::sleep());
    uint64_t took = sim::Clock::now() - before;
    EXPECT_GE(took, 40 * sim::kNsPerMs);  // two callbacks, each acknowledged after 20 ms
    EXPECT_LT(took, 5000 * sim::kNsPerMs);
    // With zero the two wake callbacks are answered at once and start no more threads.
    driver->answerLaterUs = 0;
    sim::SystemPower::wake();
}

TEST_F(PowerTest, ApplicationsHearSleepFirstAndAreWaitedForOrTimedOut) {
    App late, never;
    late.answer = App::Later;
    never.answer = App::Never;
    IONotifier* a = root->registerInterest(gIOAppPowerStateInterest, appHandler, &late);
    IONotifier* b = root->registerInterest(gIOAppPowerStateInterest, appHandler, &never);
    // 1000 ms is well above the 200 ms that the late application takes, so only the silent one can
    // use up the time.
    sim::SystemPower::setResponseTimeout(1000 * sim::kNsPerMs);

    uint64_t before = sim::Clock::now();
    EXPECT_TRUE(sim::SystemPower::sleep());
    EXPECT_GE(sim::Clock::now() - before, 1000 * sim::kNsPerMs);  // the silent one ran out the time
    EXPECT_THAT(gOrder, ElementsAre("app", "app", "driver-will", "driver-did"));
    EXPECT_THAT(late.heard, ElementsAre(kIOMessageSystemWillSleep));

    gOrder.clear();
    sim::SystemPower::wake();
    // On wake the applications are told twice, before the driver's two callbacks and again once
    // the power is on.
    EXPECT_THAT(gOrder, ElementsAre("app", "app", "driver-will", "driver-did", "app", "app"));
    EXPECT_THAT(late.heard, ElementsAre(kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
                                        kIOMessageSystemHasPoweredOn));
    a->remove();
    b->remove();
}

TEST_F(PowerTest, AnIdleSleepThatAnApplicationRefusesDoesNotHappen) {
    App veto;
    veto.answer = App::Veto;
    IONotifier* n = root->registerInterest(gIOAppPowerStateInterest, appHandler, &veto);
    // The argument true makes this an idle sleep, which asks first. The veto comes 200 ms later,
    // the application is told that sleep is off, and the driver is never called.
    EXPECT_FALSE(sim::SystemPower::sleep(true));
    EXPECT_FALSE(sim::SystemPower::isAsleep());
    EXPECT_THAT(veto.heard, ElementsAre(kIOMessageCanSystemSleep, kIOMessageSystemWillNotSleep));
    EXPECT_TRUE(driver->calls.empty());
    // A forced sleep cannot be refused.
    EXPECT_TRUE(sim::SystemPower::sleep());
    sim::SystemPower::wake();
    n->remove();
}

TEST_F(PowerTest, AMachineWithoutARootDomain) {
    sim::SystemPower::setRootDomainPresent(false);
    EXPECT_EQ(IOService::getPMRootDomain(), nullptr);
    EXPECT_FALSE(sim::SystemPower::sleep());
    // The presence of the root domain is shared state too. Later fixtures assert that it exists,
    // so it must be switched back on here.
    sim::SystemPower::setRootDomainPresent(true);
    EXPECT_EQ(IOService::getPMRootDomain(), root);
}
