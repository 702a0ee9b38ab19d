// Where completions run. On a controller whose completions run as the real
// system's USB workloop does, a completion may wait for a lock (and every
// completion behind it waits too), but one that sleeps, waits for anything
// else or sends a synchronous request is a fault, named with its thread and
// stack. Exploring, completions come late by a seeded delay, never before
// their transfer ended and never before an earlier one of their pipe.
#include <gtest/gtest.h>

#include <sim/Explore.h>

#include "BusRig.h"

namespace {

using namespace simtest;

const SetupPacket kGetDevice{0x80, kGetDescriptor, 0x0100, 0, 18};

RigOptions workloop() {
    RigOptions o;
    o.controller.completionContext = CompletionContext::Workloop;
    return o;
}

// Submits a request whose completion runs `body`.
void completeWith(Rig& rig, std::function<void()> body) {
    static uint8_t data[18];
    ControlTransfer t;
    t.setup = kGetDevice;
    t.data = data;
    ASSERT_EQ(rig.bus->submitControl(rig.pipe0, t, [body](const TransferResult&) { body(); }), Status::Ok);
}

TEST(CompletionContextDeathTest, ACompletionThatSleepsOnTheWorkloopIsNamedWithItsStack) {
    auto scenario = [] {
        Rig rig(workloop());
        completeWith(rig, [] { sleepFor(4 * kNsPerMs); });
        rig.frames(10);
    };
    EXPECT_DEATH(scenario(),
                 "a USB completion sleeps on the controller's workloop, which stalls every pipe of the "
                 "controller: in .*\n.*in simulated thread [0-9]+ 'usb-workloop' at machine time [0-9]+ ns"
                 ".*stack:\n +#0 ");
}

TEST(CompletionContextDeathTest, ACompletionThatSendsASynchronousRequestIsAFault) {
    auto scenario = [] {
        Rig rig(workloop());
        Rig* r = &rig;
        completeWith(rig, [r] { r->request({0x00, kClearFeature, 0, 0x81, 0}); });
        rig.frames(10);
    };
    EXPECT_DEATH(scenario(),
                 "a USB completion sends a synchronous device request \\(pipe [0-9]+, request 00 01\\) "
                 "on the controller's workloop.*'usb-workloop'");
}

TEST(CompletionContextDeathTest, ACompletionThatWaitsForOtherWorkIsAFault) {
    auto scenario = [] {
        Rig rig(workloop());
        auto done = std::make_shared<WaitQueue>();
        completeWith(rig, [done] {
            std::mutex m;
            std::unique_lock<std::mutex> g(m);
            done->wait(&g);
        });
        rig.frames(10);
    };
    EXPECT_DEATH(scenario(), "a USB completion waits on the controller's workloop.*'usb-workloop'");
}

// A held lock: the completion waits for it, and the next completion waits
// behind it, as on one workloop; a synchronous request completes through
// the workloop too, so it waits as well.
TEST(CompletionContext, ACompletionMayWaitForALockAndEverythingBehindItWaits) {
    Rig rig(workloop());
    struct Lock {
        std::mutex m;
        bool held = true;
        WaitQueue waiters{WaitKind::Lock};
    };
    auto lock = std::make_shared<Lock>();
    auto order = std::make_shared<std::vector<std::string>>();
    std::string faults;
    setFaultHandler([&](const std::string& r) { faults += r; });
    completeWith(rig, [lock, order] {
        std::unique_lock<std::mutex> g(lock->m);
        while (lock->held) lock->waiters.wait(&g);
        order->push_back("first");
    });
    completeWith(rig, [order] { order->push_back("second"); });
    rig.frames(10);
    EXPECT_TRUE(order->empty());
    uint64_t syncDone = 0;
    startThread([&] {
        uint8_t d[18];
        ControlTransfer t;
        t.setup = kGetDevice;
        t.data = d;
        EXPECT_EQ(rig.bus->control(rig.pipe0, t).status, Status::Ok);
        syncDone = Clock::now();
    });
    rig.frames(10);
    EXPECT_EQ(syncDone, 0u) << "a synchronous request completes through the workloop";
    const uint64_t release = Clock::now();
    {
        std::lock_guard<std::mutex> g(lock->m);
        lock->held = false;
        lock->waiters.notifyAll();
    }
    rig.frames(2);
    setFaultHandler(nullptr);
    EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));
    EXPECT_GE(syncDone, release);
    EXPECT_EQ(faults, "");
}

// With a handler that goes on, the run goes on: the fault is reported and the
// completions behind the sleeper run meanwhile, as with completion threads.
TEST(CompletionContext, AReportedFaultIsHandedOffSoTheRunGoesOn) {
    Rig rig(workloop());
    std::vector<std::string> faults;
    setFaultHandler([&](const std::string& r) { faults.push_back(r); });
    auto order = std::make_shared<std::vector<std::string>>();
    completeWith(rig, [order] {
        sleepFor(20 * kNsPerMs);
        order->push_back("sleeper");
    });
    completeWith(rig, [order] { order->push_back("next"); });
    rig.frames(5);
    EXPECT_EQ(*order, std::vector<std::string>{"next"});
    rig.frames(30);
    setFaultHandler(nullptr);
    EXPECT_EQ(*order, (std::vector<std::string>{"next", "sleeper"}));
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("sleeps on the controller's workloop"), std::string::npos) << faults[0];
}

// A controller's completion threads hand a sleeper's followers to another
// thread and report nothing.
TEST(CompletionContext, CompletionThreadsLetACompletionSleep) {
    RigOptions o;
    o.controller.completionContext = CompletionContext::Threads;
    Rig rig(o);
    std::string faults;
    setFaultHandler([&](const std::string& r) { faults += r; });
    auto order = std::make_shared<std::vector<std::string>>();
    completeWith(rig, [order] {
        sleepFor(20 * kNsPerMs);
        order->push_back("sleeper");
    });
    completeWith(rig, [order] { order->push_back("next"); });
    rig.frames(30);
    setFaultHandler(nullptr);
    EXPECT_EQ(*order, (std::vector<std::string>{"next", "sleeper"}));
    EXPECT_EQ(faults, "");
}

TEST(CompletionContext, ExploringCompletionsComeLateButNeverEarlyNorOutOfTheirPipesOrder) {
    for (uint64_t seed : {3, 4, 5}) {
        ExploreOptions o;
        o.seed = seed;
        o.completionJitterNs = 2 * kNsPerMs;
        explore(o);
        {
            Rig rig;
            auto seen = std::make_shared<std::vector<std::pair<int, uint64_t>>>();
            auto late = std::make_shared<uint64_t>(0);
            for (int i = 0; i < 40; ++i) {
                static uint8_t data[40][18];
                ControlTransfer t;
                t.setup = kGetDevice;
                t.data = data[i];
                ASSERT_EQ(rig.bus->submitControl(rig.pipe0, t,
                                                 [seen, late, i](const TransferResult& r) {
                                                     EXPECT_GE(Clock::now(), r.timeNs);
                                                     *late += Clock::now() - r.timeNs;
                                                     seen->push_back({i, Clock::now()});
                                                 }),
                          Status::Ok);
            }
            rig.frames(100);
            ASSERT_EQ(seen->size(), 40u);
            for (int i = 0; i < 40; ++i) EXPECT_EQ((*seen)[size_t(i)].first, i) << "seed " << seed;
            EXPECT_GT(*late, 0u) << "seed " << seed;
        }
        exploreOff();
    }
}

}  // namespace
