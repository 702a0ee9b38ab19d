#include <pthread.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/Task.h>

namespace {

// POSIX thread -> Mach thread. Entries stay after a thread ends (a handle may
// still be looked up) until its handle is reused; a replaced thread object is
// kept, because callers hold what pthread_mach_thread_np gave them without a
// reference.
struct Registry {
    std::mutex m;
    std::map<pthread_t, thread_t> threads;
    std::vector<thread_t> retired;
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: detached threads may outlive main
    return *r;
}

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

}  // namespace

int sim_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    if (!thread || !start) return EINVAL;
    thread_t object = sim::newThreadObject();  // the registry's reference
    task_t task = current_task();
    sim::retainTask(task);
    auto* s = new Start{start, arg, object, task};
    Registry& r = registry();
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
    auto [it, inserted] = r.threads.emplace(*thread, object);
    if (!inserted) {
        r.retired.push_back(it->second);
        it->second = object;
    }
    return 0;
}

thread_act_t pthread_mach_thread_np(pthread_t thread) {
    if (pthread_equal(thread, pthread_self())) return current_thread();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    auto it = r.threads.find(thread);
    return it == r.threads.end() ? THREAD_NULL : it->second;
}
