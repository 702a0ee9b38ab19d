/*
 * Implements the simulated machine's tasks, threads, clock conversions, thread policies and
 * semaphores. A task is reference counted and stays in a pid table until it is killed or its last
 * reference goes. The calling thread's task and Mach thread sit in per-thread slots; the kernel
 * task or a newly made thread object fills in when a slot is empty. Policies are recorded on the
 * thread object, and only the time constraint reaches the host scheduler, in real mode. Semaphores
 * block on a wait queue under their own mutex.
 */
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include <mach/mach_time.h>
#include <mach/semaphore.h>
#include <mach/thread_policy.h>
#include <mach/thread_switch.h>
#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/Task.h>

struct task {
    std::atomic<int> refs{1};
    int pid = 0;
    std::string name;
    std::atomic<bool> alive{true};
};

struct thread {
    std::atomic<int> refs{1};
    std::mutex m;
    sim::ThreadPolicyRecord policy;
    std::atomic<bool> terminated{false};
    // Real mode: the OS thread it runs on, once bound (guarded by m).
    bool hasHostThread = false;
    pthread_t hostThread{};
};

struct semaphore {
    std::mutex m;
    int count = 0;
    int policy = SYNC_POLICY_FIFO;
    bool destroyed = false;
    // Threads now inside semaphoreWait; semaphore_destroy frees the object only once this is back
    // to zero.
    int waiters = 0;
    sim::WaitQueue queue;
    task_t owner = nullptr;
};

namespace sim {
namespace {

struct TaskTable {
    std::mutex m;
    // Borrowed pointers: the table holds no reference, and the last releaseTask removes the task's
    // own entry before deleting it.
    std::map<int, task_t> live;  // pid -> task
    std::map<int, std::function<void(task_t)>> observers;
    int nextObserver = 1;
};
TaskTable& tasks() {
    static TaskTable* t = new TaskTable;
    return *t;
}

ThreadLocal<task_t> tCurrentTask;

struct CurrentThread {
    thread_t t = nullptr;
    // Gives back the reference the slot owns, taken in bindCurrentThread or created along with the
    // object in current_thread.
    ~CurrentThread() {
        if (t) releaseThread(t);
    }
};
ThreadLocal<CurrentThread> tCurrentThread;

// Real mode: a thread under the time-constraint policy runs with the host's
// real-time scheduling when the process may have it. Caller holds t->m.
void applyHostScheduling(thread_t t) {
    if (!t->hasHostThread || Clock::mode() != ClockMode::Real) return;
    sched_param p{};
    if (t->policy.timeConstraint) {
        // Forty above the lowest FIFO priority, capped at the highest: with Linux's range of 1 to
        // 99 this is 41.
        p.sched_priority =
            std::min(sched_get_priority_min(SCHED_FIFO) + 40, sched_get_priority_max(SCHED_FIFO));
        pthread_setschedparam(t->hostThread, SCHED_FIFO, &p);  // refused without the right: runs as before
    } else {
        pthread_setschedparam(t->hostThread, SCHED_OTHER, &p);
    }
}

}  // namespace

task_t kernelTask() {
    // Not entered in the pid table: findTask answers pid 0 directly, and releaseTask ignores this
    // task, so it is never deleted.
    static task_t k = [] {
        task_t t = new task;
        t->pid = 0;
        t->name = "kernel_task";
        return t;
    }();
    return k;
}

task_t createTask(int pid, const std::string& name) {
    task_t t = new task;
    t->pid = pid;
    t->name = name;
    std::lock_guard<std::mutex> g(tasks().m);
    // A reused pid replaces the earlier task's entry, which is why code that removes an entry
    // first checks that it still points to the same task.
    tasks().live[pid] = t;
    return t;
}

void retainTask(task_t t) {
    if (t) t->refs.fetch_add(1);
}

void releaseTask(task_t t) {
    if (!t || t == kernelTask()) return;
    if (t->refs.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> g(tasks().m);
        auto it = tasks().live.find(t->pid);
        if (it != tasks().live.end() && it->second == t) tasks().live.erase(it);
        delete t;
    }
}

int taskPid(task_t t) {
    return t ? t->pid : -1;
}
std::string taskName(task_t t) {
    return t ? t->name : std::string();
}
bool taskAlive(task_t t) {
    return t && t->alive.load();
}

void killTask(task_t t) {
    // The exchange lets one caller through, so observers hear of a death once even when several
    // threads kill the same task.
    if (!t || !t->alive.exchange(false)) return;
    std::vector<std::function<void(task_t)>> observers;
    {
        std::lock_guard<std::mutex> g(tasks().m);
        auto it = tasks().live.find(t->pid);
        if (it != tasks().live.end() && it->second == t) tasks().live.erase(it);
        // Copied here and called after the lock is dropped, so an observer may use the task table
        // itself. One removed in between can still be called this once.
        for (auto& [id, fn] : tasks().observers) observers.push_back(fn);
    }
    for (auto& fn : observers) fn(t);
}

task_t findTask(int pid) {
    if (pid == 0) return kernelTask();
    std::lock_guard<std::mutex> g(tasks().m);
    auto it = tasks().live.find(pid);
    return it == tasks().live.end() ? nullptr : it->second;
}

void forEachTask(const std::function<void(int, const std::string&)>& fn) {
    // Pids and names are copied first, so fn runs without the lock and may create or kill tasks;
    // it sees the table as it was at the copy.
    std::vector<std::pair<int, std::string>> list;
    {
        std::lock_guard<std::mutex> g(tasks().m);
        for (auto& [pid, t] : tasks().live) list.emplace_back(pid, t->name);
    }
    for (auto& [pid, name] : list) fn(pid, name);
}

int addTaskDeathObserver(std::function<void(task_t)> observer) {
    std::lock_guard<std::mutex> g(tasks().m);
    int id = tasks().nextObserver++;
    tasks().observers[id] = std::move(observer);
    return id;
}

void removeTaskDeathObserver(int id) {
    std::lock_guard<std::mutex> g(tasks().m);
    tasks().observers.erase(id);
}

// Remembers the task in force so that scopes can nest, and the destructor puts it back. No
// reference is taken, so the task must outlive the scope.
TaskScope::TaskScope(task_t t) : m_previous(*tCurrentTask) {
    *tCurrentTask = t;
}
TaskScope::~TaskScope() {
    *tCurrentTask = m_previous;
}

ThreadPolicyRecord threadPolicy(thread_t t) {
    if (!t) return {};
    std::lock_guard<std::mutex> g(t->m);
    return t->policy;
}

void retainThread(thread_t t) {
    if (t) t->refs.fetch_add(1);
}

void releaseThread(thread_t t) {
    if (t && t->refs.fetch_sub(1) == 1) delete t;
}

thread_t newThreadObject() {
    return new thread;
}

void bindCurrentThread(thread_t t) {
    // Retained before the old one is released, so binding the thread that is already bound cannot
    // drop its last reference.
    retainThread(t);
    CurrentThread& current = *tCurrentThread;
    if (current.t) releaseThread(current.t);
    current.t = t;
    if (t && Clock::mode() == ClockMode::Real && isSimulatedThread()) {
        std::lock_guard<std::mutex> g(t->m);
        t->hostThread = pthread_self();
        t->hasHostThread = true;
        // A time constraint set before the host thread was known has only been recorded; it is
        // applied here.
        if (t->policy.timeConstraint) applyHostScheduling(t);
    }
}

bool threadTerminated(thread_t t) {
    return t && t->terminated.load();
}
void markThreadTerminated(thread_t t) {
    if (t) t->terminated.store(true);
}

}  // namespace sim

task_t current_task(void) {
    task_t t = *sim::tCurrentTask;
    return t ? t : sim::kernelTask();
}
task_t mach_task_self(void) {
    return current_task();
}

thread_t current_thread(void) {
    sim::CurrentThread& current = *sim::tCurrentThread;
    // The new object's first reference becomes the slot's own. Callers get a borrowed pointer and
    // must retain it to keep it longer than the slot does.
    if (!current.t) current.t = sim::newThreadObject();
    return current.t;
}

uint64_t mach_absolute_time(void) {
    return sim::Clock::ticksFromNs(sim::Clock::now());
}

kern_return_t mach_timebase_info(mach_timebase_info_t info) {
    if (!info) return KERN_INVALID_ARGUMENT;
    sim::Clock::timebase(info->numer, info->denom);
    return KERN_SUCCESS;
}

void nanoseconds_to_absolutetime(uint64_t ns, uint64_t* result) {
    if (result) *result = sim::Clock::ticksFromNs(ns);
}

void absolutetime_to_nanoseconds(uint64_t abstime, uint64_t* result) {
    if (result) *result = sim::Clock::nsFromTicks(abstime);
}

void clock_interval_to_absolutetime_interval(uint32_t interval, uint32_t scale_factor, uint64_t* result) {
    // Widened before multiplying: an interval of 5000 with a scale of 1000000 is 5000000000 ns,
    // which would wrap in 32 bits.
    nanoseconds_to_absolutetime(uint64_t(interval) * scale_factor, result);
}

kern_return_t thread_policy_set(thread_t t, thread_policy_flavor_t flavor, thread_policy_t info,
                                mach_msg_type_number_t count) {
    if (!t || !info) return KERN_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> g(t->m);
    switch (flavor) {
        case THREAD_TIME_CONSTRAINT_POLICY: {
            if (count < THREAD_TIME_CONSTRAINT_POLICY_COUNT) return KERN_INVALID_ARGUMENT;
            auto* p = reinterpret_cast<thread_time_constraint_policy_data_t*>(info);
            // Checked before anything is stored, so a refused request leaves the earlier policy in
            // force. Computation may equal the constraint but not exceed it.
            if (p->computation > p->constraint || p->constraint == 0) return KERN_INVALID_ARGUMENT;
            t->policy.timeConstraint = true;
            t->policy.period = p->period;
            t->policy.computation = p->computation;
            t->policy.constraint = p->constraint;
            t->policy.preemptible = p->preemptible != 0;
            sim::applyHostScheduling(t);
            return KERN_SUCCESS;
        }
        case THREAD_PRECEDENCE_POLICY: {
            if (count < THREAD_PRECEDENCE_POLICY_COUNT) return KERN_INVALID_ARGUMENT;
            auto* p = reinterpret_cast<thread_precedence_policy_data_t*>(info);
            // Kept beside a time constraint rather than replacing it, and only recorded: the host
            // scheduler is not told.
            t->policy.precedence = true;
            t->policy.importance = p->importance;
            return KERN_SUCCESS;
        }
        case THREAD_STANDARD_POLICY: {
            bool wasTimeConstraint = t->policy.timeConstraint;
            // Clears the precedence as well as the time constraint. The old flag is saved first
            // because the host's scheduling needs resetting only if a time constraint was in
            // force.
            t->policy = {};
            if (wasTimeConstraint) sim::applyHostScheduling(t);
            return KERN_SUCCESS;
        }
        default:
            return KERN_INVALID_ARGUMENT;
    }
}

kern_return_t thread_switch(mach_port_name_t, int option, mach_msg_timeout_t option_time) {
    if (option == SWITCH_OPTION_WAIT)
        sim::sleepFor(uint64_t(option_time) * sim::kNsPerMs);
    else
        sim::yield();
    return KERN_SUCCESS;
}

namespace {
// The first question about the calling thread makes its per-thread record;
// ask it for the program's first thread before main, so that a sched_yield
// that comes late (the leak checker's, at exit, with the allocator held)
// finds the record made and allocates nothing.
const bool gFirstThreadKnown = sim::isSimulatedThread() || true;
}  // namespace

// The host's own, for every program on the machine: a fiber of the stepped
// clock that spins with it must let the others run.
extern "C" int sched_yield(void) noexcept {
    // Other callers go straight to the system call below, since calling sched_yield by name would
    // come back to this function.
    if (sim::Clock::mode() == sim::ClockMode::Stepped && sim::isSimulatedThread()) {
        sim::yield();
        return 0;
    }
    return int(syscall(SYS_sched_yield));
}

kern_return_t semaphore_create(task_t owner, semaphore_t* out, int policy, int value) {
    if (!out || value < 0) return KERN_INVALID_ARGUMENT;
    semaphore_t s = new semaphore;
    s->count = value;
    s->policy = policy;
    s->owner = owner;
    *out = s;
    return KERN_SUCCESS;
}

kern_return_t semaphore_destroy(task_t, semaphore_t s) {
    if (!s) return KERN_INVALID_ARGUMENT;
    std::unique_lock<std::mutex> g(s->m);
    // Set before the wake-up, so woken waiters see it and leave. The loop below lets go of the
    // lock each round because a waiter needs it to count itself out.
    s->destroyed = true;
    s->queue.notifyAll();
    // Waiters leave with KERN_TERMINATED; the last one out sees an empty queue.
    while (s->waiters > 0) {
        g.unlock();
        sim::yield();
        g.lock();
    }
    // The mutex is a member of the semaphore, so it must be unlocked before the delete.
    g.unlock();
    delete s;
    return KERN_SUCCESS;
}

kern_return_t semaphore_signal(semaphore_t s) {
    if (!s) return KERN_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> g(s->m);
        // Raised even when nobody waits, so a signal that comes first is kept for a later wait.
        ++s->count;
        s->queue.notifyOne();
    }
    sim::yieldPoint();
    return KERN_SUCCESS;
}

kern_return_t semaphore_signal_all(semaphore_t s) {
    if (!s) return KERN_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> g(s->m);
        // Wakes every thread waiting now; the count stays where it was.
        s->count += s->waiters;
        s->queue.notifyAll();
    }
    sim::yieldPoint();
    return KERN_SUCCESS;
}

static kern_return_t semaphoreWait(semaphore_t s, uint64_t deadline) {
    if (!s) return KERN_INVALID_ARGUMENT;
    sim::yieldPoint();
    std::unique_lock<std::mutex> g(s->m);
    ++s->waiters;
    kern_return_t kr = KERN_SUCCESS;
    // Tested again after each wake-up, because another thread may have taken the count before this
    // one got the lock back.
    while (!s->destroyed && s->count <= 0) {
        if (!s->queue.wait(&g, deadline)) {
            kr = KERN_OPERATION_TIMED_OUT;
            break;
        }
    }
    // Destruction takes precedence over a timeout, and only a successful wait takes one from the
    // count.
    if (s->destroyed)
        kr = KERN_TERMINATED;
    else if (kr == KERN_SUCCESS)
        --s->count;
    --s->waiters;
    return kr;
}

kern_return_t semaphore_wait(semaphore_t s) {
    return semaphoreWait(s, sim::kNoDeadline);
}

kern_return_t semaphore_timedwait(semaphore_t s, mach_timespec_t t) {
    if (t.tv_nsec < 0 || t.tv_nsec >= 1000000000) return KERN_INVALID_VALUE;
    uint64_t ns = uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
    // The relative time is turned into an absolute deadline once, so repeated wake-ups do not
    // lengthen the wait: 1 s and 500000000 ns end 1500000000 ns from now.
    return semaphoreWait(s, sim::Clock::now() + ns);
}
