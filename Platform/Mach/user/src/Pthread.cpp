#include <pthread.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/Task.h>

namespace {

// What a joinable thread of the stepped clock leaves for pthread_join.
struct Joinable {
    std::mutex m;
    sim::WaitQueue ended;
    bool done = false;
    bool detached = false;
    bool joining = false;
    void* result = nullptr;
};

// POSIX thread -> Mach thread. Entries stay after a thread ends (a handle may
// still be looked up) until its handle is reused; a replaced thread object is
// kept, because callers hold what pthread_mach_thread_np gave them without a
// reference.
struct Registry {
    std::mutex m;
    std::map<pthread_t, thread_t> threads;
    std::vector<thread_t> retired;
    std::map<pthread_t, std::shared_ptr<Joinable>> joinable;  // stepped clock only
    uint64_t nextHandle = 1;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: detached threads may outlive main
    return *r;
}

// Handles of the stepped clock's threads: odd, so never a host thread's
// (those are addresses).
pthread_t newHandle(Registry& r) {
    return pthread_t((r.nextHandle++ << 4) | 0x5);
}
bool isOwnHandle(pthread_t t) {
    return (uint64_t(t) & 0xF) == 0x5;
}

// The handle a fiber answers pthread_self with (0: none given yet).
sim::ThreadLocal<pthread_t> tSelf;

struct Start {
    void* (*start)(void*);
    void* arg;
    thread_t thread;
    task_t task;  // the creator's process, which the thread runs in (one reference)
};

void* runThread(void* p) {
    Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    sim::threadBegins();
    sim::bindCurrentThread(s.thread);
    void* result;
    {
        sim::TaskScope in(s.task);
        result = s.start(s.arg);
    }
    sim::releaseTask(s.task);
    sim::markThreadTerminated(s.thread);
    sim::threadEnds();
    return result;
}

void remember(Registry& r, pthread_t handle, thread_t object) {
    auto [it, inserted] = r.threads.emplace(handle, object);
    if (!inserted) {
        r.retired.push_back(it->second);
        it->second = object;
    }
}

}  // namespace

int sim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (!thread || !start) return EINVAL;
    thread_t object = sim::newThreadObject();  // the registry's reference
    task_t task = current_task();              // the thread runs in its creator's process
    sim::retainTask(task);
    Registry& r = registry();
    if (sim::Clock::mode() == sim::ClockMode::Stepped) {
        int state = PTHREAD_CREATE_JOINABLE;
        if (attr) pthread_attr_getdetachstate(attr, &state);
        auto join = std::make_shared<Joinable>();
        join->detached = state == PTHREAD_CREATE_DETACHED;
        pthread_t handle;
        {
            std::lock_guard<std::mutex> g(r.m);
            handle = newHandle(r);
            remember(r, handle, object);
            if (!join->detached) r.joinable[handle] = join;
        }
        *thread = handle;
        sim::startThread(
            [start, arg, object, handle, join, task] {
                *tSelf = handle;
                sim::bindCurrentThread(object);
                void* result;
                {
                    sim::TaskScope in(task);
                    result = start(arg);
                }
                sim::releaseTask(task);
                sim::markThreadTerminated(object);
                std::lock_guard<std::mutex> g(join->m);
                join->result = result;
                join->done = true;
                join->ended.notifyAll();
            },
            "pthread");
        return 0;
    }
    auto* s = new Start{start, arg, object, task};
    // Held across creation so that the entry exists before anybody can look
    // the new handle up.
    std::lock_guard<std::mutex> g(r.m);
    sim::threadStarting();
    int rc = (pthread_create)(thread, attr, runThread, s);
    if (rc != 0) {
        sim::threadStartFailed();
        sim::releaseTask(task);
        delete s;
        sim::releaseThread(object);
        return rc;
    }
    remember(r, *thread, object);
    return 0;
}

pthread_t sim_pthread_self(void) {
    if (!sim::isSimulatedThread() || sim::Clock::mode() != sim::ClockMode::Stepped) return (pthread_self)();
    pthread_t& self = *tSelf;
    if (self == pthread_t{}) {  // a simulated thread that pthread_create did not make
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.m);
        self = newHandle(r);
    }
    return self;
}

int sim_pthread_join(pthread_t thread, void** result) {
    if (!isOwnHandle(thread)) return (pthread_join)(thread, result);
    if (pthread_equal(thread, sim_pthread_self())) return EDEADLK;
    Registry& r = registry();
    std::shared_ptr<Joinable> join;
    {
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.joinable.find(thread);
        if (it == r.joinable.end()) return ESRCH;
        join = it->second;
    }
    std::unique_lock<std::mutex> g(join->m);
    if (join->detached || join->joining) return EINVAL;
    join->joining = true;
    while (!join->done) join->ended.wait(&g);
    if (result) *result = join->result;
    g.unlock();
    std::lock_guard<std::mutex> rg(r.m);
    r.joinable.erase(thread);
    return 0;
}

int sim_pthread_detach(pthread_t thread) {
    if (!isOwnHandle(thread)) return (pthread_detach)(thread);
    Registry& r = registry();
    std::shared_ptr<Joinable> join;
    {
        std::lock_guard<std::mutex> g(r.m);
        auto it = r.joinable.find(thread);
        if (it == r.joinable.end()) return ESRCH;
        join = it->second;
        r.joinable.erase(it);
    }
    std::lock_guard<std::mutex> g(join->m);
    if (join->detached) return EINVAL;
    join->detached = true;
    return 0;
}

thread_act_t pthread_mach_thread_np(pthread_t thread) {
    if (pthread_equal(thread, sim_pthread_self())) return current_thread();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.threads.find(thread);
    return it == r.threads.end() ? THREAD_NULL : it->second;
}
