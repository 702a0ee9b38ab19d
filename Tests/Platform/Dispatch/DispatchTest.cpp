// Serial queues: order, draining, the owning process, synchronous calls, and
// IOKit's notifications delivered through them.
#include <gtest/gtest.h>

#include <dispatch/dispatch.h>
#include <mach/mach.h>
#include <sim/Clock.h>
#include <sim/Dispatch.h>
#include <sim/Task.h>

#include <mutex>
#include <vector>

using sim::Clock;

TEST(Dispatch, SerialQueueRunsInOrderAndDrains) {
    task_t task = sim::createTask(5101, "coreaudiod");
    std::mutex m;
    std::vector<int> order;
    std::vector<int> pids;
    dispatch_queue_t q;
    {
        sim::TaskScope in(task);
        // The queue belongs to the task in scope when it is created. Its work later runs as that
        // task, which is why pid 5101 is expected five times although the scope has closed by
        // then.
        q = dispatch_queue_create("QsASPlugInPlugIn", DISPATCH_QUEUE_SERIAL);
    }
    EXPECT_STREQ(dispatch_queue_get_label(q), "QsASPlugInPlugIn");
    for (int i = 0; i < 5; ++i)
        dispatch_async(q, [&, i] {
            // The first item sleeps: the others still wait their turn.
            if (i == 0) sim::sleepFor(5 * sim::kNsPerMs);
            std::lock_guard<std::mutex> g(m);
            // The block captures i by value, so it keeps its own number after the loop has moved
            // on.
            order.push_back(i);
            pids.push_back(sim::taskPid(current_task()));
        });
    static int fContext = 0;
    // The function form takes a plain pointer, so the lambda captures nothing and reaches the
    // counter through the context.
    dispatch_async_f(q, &fContext, [](void* c) { ++*static_cast<int*>(c); });
    dispatch_release(q);  // the queued work keeps the queue alive
    // The results are read without the lock below, so the queue has to be idle first.
    ASSERT_TRUE(sim::waitForQueuesIdle(task));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(pids, std::vector<int>(5, 5101));
    EXPECT_EQ(fContext, 1);
    EXPECT_GE(Clock::now(), 5 * sim::kNsPerMs);
    Clock::settle();
    EXPECT_EQ(sim::liveDispatchQueues(), 0);
    sim::killTask(task);
    sim::releaseTask(task);
}

TEST(Dispatch, SyncWaitsAndNestedSyncRunsInPlace) {
    dispatch_queue_t q = dispatch_queue_create("sync", nullptr);
    int steps = 0;
    dispatch_sync(q, [&] {
        sim::sleepFor(sim::kNsPerMs);
        ++steps;
        // Waiting for the queue from its own thread could never end, so the inner block must run
        // in place; both increments are then done when the outer call returns.
        dispatch_sync(q, [&] { ++steps; });  // the queue's own thread: at once
    });
    EXPECT_EQ(steps, 2);
    dispatch_release(q);
}

TEST(Dispatch, IdleWaitGivesUpAfterItsTime) {
    task_t task = sim::createTask(5102, "stuck");
    dispatch_queue_t q;
    {
        sim::TaskScope in(task);
        q = dispatch_queue_create("slow", nullptr);
    }
    dispatch_async(q, [] { sim::sleepFor(100 * sim::kNsPerMs); });
    const uint64_t start = Clock::now();
    // The item needs 100 ms and the wait allows 10, so the first wait reports failure. The item is
    // not cancelled, and the second wait sees it finish.
    EXPECT_FALSE(sim::waitForQueuesIdle(task, 10 * sim::kNsPerMs));
    EXPECT_GE(Clock::now() - start, 10 * sim::kNsPerMs);
    EXPECT_TRUE(sim::waitForQueuesIdle(task));
    dispatch_release(q);
    sim::killTask(task);
    sim::releaseTask(task);
}
