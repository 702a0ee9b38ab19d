// User-space Mach and BSD services: POSIX threads that are simulated threads,
// their Mach threads, policies and thread information, and the atomic counters.
#include <gtest/gtest.h>

#include <CoreServices/CoreServices.h>
#include <atomic>
#include <cerrno>
#include <mach/mach.h>
#include <pthread.h>
#include <sim/Clock.h>

using sim::Clock;
using sim::kNsPerMs;

namespace {

// Reads the priority in two steps, because the record that holds it depends on the policy: the
// basic information names the policy, and that picks the timeshare or the round-robin record.
// Whatever is not timeshare is asked for as round robin. A failure gives -1, which cannot be
// mistaken for a priority, as the lowest one expected here is 0.
int basePriority(thread_act_t t) {
    thread_basic_info_data_t basic;
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    if (thread_info(t, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count) != KERN_SUCCESS)
        return -1;
    if (basic.policy == POLICY_TIMESHARE) {
        policy_timeshare_info_data_t info;
        // The count is read and written by thread_info, so it is set again to the capacity of the
        // next record before the next call.
        count = POLICY_TIMESHARE_INFO_COUNT;
        if (thread_info(t, THREAD_SCHED_TIMESHARE_INFO, reinterpret_cast<thread_info_t>(&info), &count))
            return -1;
        return info.base_priority;
    }
    policy_rr_info_data_t info;
    count = POLICY_RR_INFO_COUNT;
    if (thread_info(t, THREAD_SCHED_RR_INFO, reinterpret_cast<thread_info_t>(&info), &count)) return -1;
    return info.base_priority;
}

// The importance is relative to the default priority, not a priority in itself: 7 means seven
// above it.
kern_return_t setImportance(thread_act_t t, int importance) {
    thread_precedence_policy_data_t p{importance};
    return thread_policy_set(t, THREAD_PRECEDENCE_POLICY, reinterpret_cast<thread_policy_t>(&p),
                             THREAD_PRECEDENCE_POLICY_COUNT);
}

// Shared between a test and its thread. It lives on the test's stack, so the thread has to end
// before the test returns. A wokeAt of 0 means that the thread is still asleep.
struct Sleeper {
    semaphore_t started = SEMAPHORE_NULL;
    std::atomic<thread_act_t> self{THREAD_NULL};
    std::atomic<uint64_t> wokeAt{0};
};

void* sleeperBody(void* p) {
    auto* s = static_cast<Sleeper*>(p);
    // Stored before the signal, so a waiter that has been let through finds the port already set.
    s->self = pthread_mach_thread_np(pthread_self());
    semaphore_signal(s->started);
    sim::sleepFor(5 * kNsPerMs);
    s->wokeAt = Clock::now();
    return nullptr;
}

TEST(PosixThreads, ACreatedThreadIsASimulatedThreadWithItsOwnMachThread) {
    Sleeper s;
    ASSERT_EQ(semaphore_create(mach_task_self(), &s.started, SYNC_POLICY_FIFO, 0), KERN_SUCCESS);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A detached thread cannot be joined, so the test waits for its end through
    // waitForThreadsToEnd instead.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, &attr, sleeperBody, &s), 0);
    pthread_attr_destroy(&attr);
    // The count is 1 with two threads in play: the test's own thread is not included.
    EXPECT_EQ(sim::liveThreads(), 1);
    ASSERT_EQ(semaphore_wait(s.started), KERN_SUCCESS);

    // The creator and the thread itself name the same Mach thread.
    EXPECT_NE(s.self.load(), THREAD_NULL);
    EXPECT_EQ(pthread_mach_thread_np(thread), s.self.load());
    EXPECT_NE(pthread_mach_thread_np(thread), pthread_mach_thread_np(pthread_self()));

    // Counted: its sleep waits for the clock instead of moving it.
    uint64_t t0 = Clock::now();
    // Lets the new thread run until it blocks in its sleep. Its deadline is then t0 + 5 ms, and
    // the clock has not moved, so wokeAt is still 0.
    Clock::settle();
    EXPECT_EQ(s.wokeAt.load(), 0u);
    Clock::advance(5 * kNsPerMs);
    EXPECT_EQ(s.wokeAt.load(), t0 + 5 * kNsPerMs);
    // Needed before the semaphore and s go away, since the thread works with both.
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    semaphore_destroy(mach_task_self(), s.started);
}

// Takes its input from v[0], leaves its own handle in v[1] and returns the doubled input as a
// pointer: 21 comes back as 42. The sleep keeps it alive past its creation, so join really has to
// wait.
void* selfAndDouble(void* p) {
    auto* v = static_cast<uintptr_t*>(p);
    v[1] = uintptr_t(pthread_self());
    sim::sleepFor(kNsPerMs);
    return reinterpret_cast<void*>(v[0] * 2);
}

// On the stepped clock a POSIX thread is a fiber: it still has a handle of
// its own that pthread_self gives inside it, and it can be joined.
TEST(PosixThreads, AJoinableThreadKnowsItselfAndGivesItsResultToJoin) {
    uintptr_t a[2] = {21, 0}, b[2] = {50, 0};
    pthread_t ta, tb;
    ASSERT_EQ(::pthread_create(&ta, nullptr, selfAndDouble, a), 0);
    ASSERT_EQ(::pthread_create(&tb, nullptr, selfAndDouble, b), 0);
    EXPECT_FALSE(pthread_equal(ta, tb));
    void* ra = nullptr;
    void* rb = nullptr;
    uint64_t t0 = Clock::now();
    ASSERT_EQ(pthread_join(ta, &ra), 0);
    // Waiting in join lets the clock run to the end of the thread's sleep, so exactly 1 ms has
    // passed.
    EXPECT_EQ(Clock::now(), t0 + kNsPerMs);
    ASSERT_EQ(pthread_join(tb, &rb), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ra), 42u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rb), 100u);
    // The handles are read after both joins, when the threads have certainly written them.
    EXPECT_TRUE(pthread_equal(pthread_t(a[1]), ta));
    EXPECT_TRUE(pthread_equal(pthread_t(b[1]), tb));
    EXPECT_FALSE(pthread_equal(pthread_self(), ta));
    EXPECT_EQ(pthread_join(ta, nullptr), ESRCH);  // joined already
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
}

TEST(ThreadInfo, BasePriorityFollowsPrecedenceAndTimeConstraint) {
    thread_act_t self = pthread_mach_thread_np(pthread_self());
    ASSERT_NE(self, THREAD_NULL);
    struct Case {
        int importance;
        int priority;
    };
    // The priority is 31 plus the importance, held between 0 and 63: -11 gives 20, while 50 would
    // give 81 and stops at 63, and -40 would give -9 and stops at 0.
    for (Case c : {Case{0, 31}, Case{32, 63}, Case{-11, 20}, Case{50, 63}, Case{-40, 0}}) {
        ASSERT_EQ(setImportance(self, c.importance), KERN_SUCCESS);
        EXPECT_EQ(basePriority(self), c.priority) << "importance " << c.importance;
    }

    // The fields are period, computation, constraint and preemptible. Setting this policy takes
    // the thread out of timesharing, so it reports round robin and a priority above the 63 that
    // precedence can reach.
    thread_time_constraint_policy_data_t tc{1000000, 200000, 400000, 1};
    ASSERT_EQ(thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&tc),
                                THREAD_TIME_CONSTRAINT_POLICY_COUNT),
              KERN_SUCCESS);
    thread_basic_info_data_t basic;
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
    ASSERT_EQ(thread_info(self, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count),
              KERN_SUCCESS);
    EXPECT_EQ(basic.policy, POLICY_RR);
    EXPECT_EQ(basePriority(self), 97);

    // Back to the standard policy, which gives 31 and not the 0 left by the last importance. It
    // also keeps the real-time priority from following this thread into later tests.
    thread_standard_policy_data_t standard{};
    thread_policy_set(self, THREAD_STANDARD_POLICY, reinterpret_cast<thread_policy_t>(&standard), 1);
    EXPECT_EQ(basePriority(self), 31);
}

TEST(ThreadInfo, ARecordTooSmallOrAnUnknownThreadIsRefused) {
    thread_act_t self = pthread_mach_thread_np(pthread_self());
    thread_basic_info_data_t basic;
    // One unit less than the record needs: the call is refused, not answered in part.
    mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT - 1;
    EXPECT_EQ(thread_info(self, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count),
              KERN_INVALID_ARGUMENT);
    // Full size again, so the null thread is the one thing wrong with the next call.
    count = THREAD_BASIC_INFO_COUNT;
    EXPECT_EQ(thread_info(THREAD_NULL, THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&basic), &count),
              KERN_INVALID_ARGUMENT);
    policy_fifo_info_data_t fifo;
    count = POLICY_FIFO_INFO_COUNT;
    // The record is large enough and the flavor exists, but the thread does not run under that
    // policy, hence a different error.
    EXPECT_EQ(thread_info(self, THREAD_SCHED_FIFO_INFO, reinterpret_cast<thread_info_t>(&fifo), &count),
              KERN_INVALID_POLICY);
}

TEST(ThreadPolicy, GetGivesWhatWasSetOrTheDefault) {
    thread_act_t self = pthread_mach_thread_np(pthread_self());
    thread_standard_policy_data_t standard{};
    // The policy belongs to the thread that runs the tests, so it is put into a known state first.
    thread_policy_set(self, THREAD_STANDARD_POLICY, reinterpret_cast<thread_policy_t>(&standard), 1);

    thread_precedence_policy_data_t prec{};
    mach_msg_type_number_t count = THREAD_PRECEDENCE_POLICY_COUNT;
    // Works both ways: 0 going in asks for the value in force, and true coming out says that none
    // was set and the default was given. It is therefore cleared before each further call.
    boolean_t getDefault = 0;
    ASSERT_EQ(thread_policy_get(self, THREAD_PRECEDENCE_POLICY, reinterpret_cast<thread_policy_t>(&prec),
                                &count, &getDefault),
              KERN_SUCCESS);
    EXPECT_EQ(prec.importance, 0);
    EXPECT_TRUE(getDefault);

    ASSERT_EQ(setImportance(self, 7), KERN_SUCCESS);
    getDefault = 0;
    thread_policy_get(self, THREAD_PRECEDENCE_POLICY, reinterpret_cast<thread_policy_t>(&prec), &count,
                      &getDefault);
    EXPECT_EQ(prec.importance, 7);
    EXPECT_FALSE(getDefault);

    // Period, computation and constraint differ from each other, so a mix-up of fields would show
    // in what is read back.
    thread_time_constraint_policy_data_t tc{1000, 100, 500, 0};
    thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&tc),
                      THREAD_TIME_CONSTRAINT_POLICY_COUNT);
    thread_time_constraint_policy_data_t got{};
    count = THREAD_TIME_CONSTRAINT_POLICY_COUNT;
    getDefault = 0;
    ASSERT_EQ(thread_policy_get(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&got),
                                &count, &getDefault),
              KERN_SUCCESS);
    EXPECT_EQ(got.period, 1000u);
    EXPECT_EQ(got.computation, 100u);
    EXPECT_EQ(got.constraint, 500u);
    EXPECT_EQ(got.preemptible, 0);
    EXPECT_EQ(count, THREAD_TIME_CONSTRAINT_POLICY_COUNT);

    thread_policy_set(self, THREAD_STANDARD_POLICY, reinterpret_cast<thread_policy_t>(&standard), 1);
}

TEST(AtomicCounters, ReturnThePreviousValue) {
    SInt32 word = 0;
    EXPECT_EQ(IncrementAtomic(&word), 0);
    EXPECT_EQ(IncrementAtomic(&word), 1);
    EXPECT_EQ(DecrementAtomic(&word), 2);
    EXPECT_EQ(word, 1);

    // Many threads at once: no step is lost.
    for (int t = 0; t < 4; ++t)
        sim::startThread([&] {
            // Each round adds one in the end, so four threads add 40000 to the 1 already there. A
            // lost update would leave another sum.
            for (int i = 0; i < 10000; ++i) {
                IncrementAtomic(&word);
                DecrementAtomic(&word);
                IncrementAtomic(&word);
            }
        });
    // The threads hold word by reference, so they must be done before it is read and before it
    // goes out of scope.
    EXPECT_TRUE(sim::waitForThreadsToEnd(kNsPerMs));
    EXPECT_EQ(word, 1 + 4 * 10000);
}

}  // namespace
