// The try-lock, the real-time thread on the stepped clock, its check of late
// wake-ups, and the table that picks a service for the opened pipes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <KeSimpleLock.h>
#include <KeThread.h>
#include <sim/Clock.h>
#include <sim/KernelLog.h>
#include <sim/Task.h>

#include "DeviceFixture.h"

namespace {

size_t logged(const std::string& text) {
    return sim::KernelLog::linesContaining(text).size();
}

TEST(KeSimpleLockTest, AHeldLockRefusesAndLogsTheCallersId) {
    sim::KernelLog::clear();
    KeSimpleLock lock;
    ASSERT_TRUE(lock.lock(4));
    EXPECT_FALSE(lock.lock(1));
    EXPECT_EQ(lock.count(), 1);  // as it was
    EXPECT_TRUE(sim::KernelLog::contains("KeSimpleLock::lock(1) OSAtomicAdd32 returned 2"));
    lock.unlock();
    EXPECT_EQ(lock.count(), 0);
    EXPECT_TRUE(lock.lock(1));
    lock.unlock();
    EXPECT_EQ(logged("KeSimpleLock::lock"), 1u);
}

struct Calls {
    std::atomic<int> n{0};
};
void countPass(void* argument) {
    ++static_cast<Calls*>(argument)->n;
}

class RealtimeThread : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::KernelLog::clear();
        m_threads = sim::liveThreads();
    }
    void TearDown() override {
        thread.term();
        sim::Clock::settle();
        EXPECT_EQ(sim::liveThreads(), m_threads);
    }
    // Runs the clock on `ms` milliseconds, and a nanosecond more so that a
    // pass due at the very end has run too (the test's own wait would come
    // first in a tie).
    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs + 1);
        sim::Clock::settle();
    }

    KeThread thread;
    Calls calls;
    int m_threads = 0;
};

TEST_F(RealtimeThread, StartsUnderItsPolicyAndPassesOncePerMillisecond) {
    ASSERT_TRUE(thread.create(&calls));
    ASSERT_NE(thread.handle(), nullptr);
    sim::Clock::settle();  // asleep between passes
    const sim::ThreadPolicyRecord policy = sim::threadPolicy(thread.handle());
    EXPECT_TRUE(policy.timeConstraint);
    EXPECT_EQ(policy.period, sim::Clock::ticksFromNs(1000 * sim::kNsPerUs));
    EXPECT_EQ(policy.computation, sim::Clock::ticksFromNs(300 * sim::kNsPerUs));
    EXPECT_EQ(policy.constraint, sim::Clock::ticksFromNs(900 * sim::kNsPerUs));
    EXPECT_TRUE(policy.preemptible);

    run(5);
    EXPECT_EQ(calls.n, 0);  // no service yet: it only sleeps
    thread.setService(countPass);
    run(10);
    EXPECT_EQ(calls.n, 10);
    thread.setService(nullptr);
    run(3);
    EXPECT_EQ(calls.n, 10);
    EXPECT_EQ(logged("KeThread::run - delay"), 0u);  // on time to the microsecond
}

TEST_F(RealtimeThread, AHeldServiceLockSkipsThePasses) {
    ASSERT_TRUE(thread.create(&calls));
    thread.setService(countPass);
    sim::Clock::settle();
    calls.n = 0;
    ASSERT_TRUE(thread.serviceLock(KeThread::kLockStopStreaming));
    sim::KernelLog::clear();
    run(3);
    EXPECT_EQ(calls.n, 0);
    EXPECT_EQ(logged("KeSimpleLock::lock(4) OSAtomicAdd32 returned 2"), 3u);
    thread.serviceUnlock();
    run(2);
    EXPECT_EQ(calls.n, 2);
}

TEST_F(RealtimeThread, StopAndStartAgain) {
    ASSERT_TRUE(thread.create(&calls));
    EXPECT_FALSE(thread.create(&calls));  // one thread only
    EXPECT_TRUE(sim::KernelLog::contains("KeThread::create - thread already exists"));
    EXPECT_EQ(sim::liveThreads(), m_threads + 1);
    thread.setService(countPass);
    run(2);
    sim::KernelLog::clear();
    thread.term();
    EXPECT_EQ(thread.getService(), nullptr);
    sim::Clock::settle();
    EXPECT_EQ(thread.handle(), nullptr);
    EXPECT_EQ(sim::liveThreads(), m_threads);
    // The thread's last line and term's may come in either order.
    const auto lines = sim::KernelLog::lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "KeThread::term ENTER");
    EXPECT_EQ(lines[1], "...must end thread");
    EXPECT_EQ(logged("KeThread::term EXIT"), 1u);
    EXPECT_EQ(logged("KeThread_IOThreadFunc EXIT"), 1u);
    const int before = calls.n;
    run(5);
    EXPECT_EQ(calls.n, before);

    // Started again on the same object, with a fresh handshake.
    ASSERT_TRUE(thread.create(&calls));
    thread.setService(countPass);
    run(3);
    EXPECT_EQ(calls.n, before + 3);
}

TEST_F(RealtimeThread, TermWithoutAThreadOnlyLogs) {
    thread.term();
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{"KeThread::term ENTER", "KeThread::term EXIT"}));
    EXPECT_FALSE(thread.setRealtime(1000, 300, 900));  // no thread to set
    KeThread_IOThreadFunc(nullptr, 0);
    EXPECT_TRUE(sim::KernelLog::contains("KeThread_IOThreadFunc - pThread is NULL"));
}

TEST_F(RealtimeThread, ARefusedPolicyIsReported) {
    ASSERT_TRUE(thread.create(&calls));
    EXPECT_FALSE(thread.setRealtime(1000, 900, 300));  // computation above constraint
    EXPECT_TRUE(thread.setRealtime(2000, 500, 1500));
    EXPECT_EQ(sim::threadPolicy(thread.handle()).period, sim::Clock::ticksFromNs(2000 * sim::kNsPerUs));
}

// A 1-ms sleep that lasted more than 1500 us is logged, in whole
// microseconds, on a timebase other than 1/1.
TEST(KeThreadSleep, ALateWakeUpIsLoggedAbove1500Microseconds) {
    uint32_t numer = 1, denom = 1;
    sim::Clock::timebase(numer, denom);
    sim::Clock::setTimebase(125, 3);  // 1 tick = 41.67 ns
    struct Case {
        uint64_t ticks;
        const char* line;
    };
    const Case cases[] = {
        {36024, "KeThread::run - delay:1501us"},  // 1501000 ns
        {36000, nullptr},                         // 1500000 ns
        {36023, nullptr},                         // 1500958 ns: 1500 us
        {240000, "KeThread::run - delay:10000us"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ticks);
        sim::KernelLog::clear();
        KeThread::checkSleep(1000000, 1000000 + k.ticks);
        if (k.line) {
            EXPECT_EQ(sim::KernelLog::lines(), std::vector<std::string>{k.line});
        } else {
            EXPECT_EQ(sim::KernelLog::count(), 0u);
        }
    }
    sim::Clock::setTimebase(numer, denom);
}

// The service the stream start installs for the opened pipes: the first
// matching row of the table.
class RealtimeServiceChoice : public DeviceFixture {};

TEST_F(RealtimeServiceChoice, TheFirstMatchingRowApplies) {
    int fake = 0;
    auto* pipe = reinterpret_cast<KVPipeDescriptor*>(&fake);  // only their presence is looked at
    struct Case {
        bool isocIn, isocOut, bulkIn, bulkOut;
        const char* name;
        KeThreadService service;
    };
    const Case cases[] = {
        {true, false, false, true, "MIXED PROCESSING", nullptr},
        {true, true, true, true, "MIXED PROCESSING", nullptr},
        {false, true, true, false, "MIXED PROCESSING ISOC OUT and BULK IN", KVDevice::rtsIsocOutBulkIn},
        {true, true, true, false, "MIXED PROCESSING ISOC OUT and BULK IN", KVDevice::rtsIsocOutBulkIn},
        {true, true, false, false, "PROCESSING ISOC IN AND OUT", KVDevice::rtsIsocOutIsocIn},
        {false, true, false, false, "PROCESSING ISOC IN AND OUT", KVDevice::rtsIsocOutIsocIn},
        {true, false, false, false, "PROCESSING ISOC IN AND OUT", KVDevice::rtsIsocOutIsocIn},
        {false, true, false, true, "PROCESSING ISOC IN AND OUT", KVDevice::rtsIsocOutIsocIn},
        {false, false, true, true, "PROCESSING BULK IN AND OUT", KVDevice::rtsBulkOutBulkIn},
        {false, false, false, true, "PROCESSING BULK IN AND OUT", KVDevice::rtsBulkOutBulkIn},
        {false, false, false, false, nullptr, nullptr},
    };
    KVDevice& d = device();
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.isocIn << k.isocOut << k.bulkIn << k.bulkOut);
        d.m_pcInPipeIsoc = k.isocIn ? pipe : nullptr;
        d.m_pcOutPipeIsoc = k.isocOut ? pipe : nullptr;
        d.m_pcBulkInPipe = k.bulkIn ? pipe : nullptr;
        d.m_pcBulkOutPipe = k.bulkOut ? pipe : nullptr;
        const KVRealtimeServiceRow* row = d.chooseRealtimeService();
        if (!k.name) {
            EXPECT_EQ(row, nullptr);
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, k.name);
        EXPECT_EQ(row->service, k.service);
    }
    d.m_pcInPipeIsoc = d.m_pcOutPipeIsoc = d.m_pcBulkInPipe = d.m_pcBulkOutPipe = nullptr;
}

// Without a device, or while no stream runs, a service does nothing.
TEST_F(RealtimeServiceChoice, ServicesNeedADeviceAndAStream) {
    KVDevice::rtsIsocOutBulkIn(nullptr);
    KVDevice::rtsIsocOutIsocIn(&device());
    KVDevice::rtsBulkOutBulkIn(&device());
    EXPECT_EQ(device().m_uLastServicedBusFrame, 0u);  // none got to its bus frame
    KVAudioRing* ring = nullptr;
    device().m_bStreamingStarted = 1;
    EXPECT_FALSE(device().rtsPrepareService(nullptr));
    EXPECT_EQ(device().m_uLastServicedBusFrame, 0u);
    // This device was never started: its service finds no bus and no input ring.
    EXPECT_FALSE(device().rtsPrepareService(&ring));
    EXPECT_EQ(ring, nullptr);
    device().m_bStreamingStarted = 0;
}

}  // namespace
