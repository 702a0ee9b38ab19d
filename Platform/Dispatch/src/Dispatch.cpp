/*
 * Runs a queue's items one by one on a worker thread that lasts only while there is work. enqueue
 * appends an item and starts a worker if none is running; runQueue drains the items in the owning
 * task's scope, then wakes those waiting for idle queues. Items and workers hold references, and a
 * registry lists the live queues for waitForQueuesIdle, which takes the registry's lock before a
 * queue's.
 */
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include <dispatch/dispatch.h>
#include <sim/Clock.h>
#include <sim/Dispatch.h>
#include <sim/Explore.h>
#include <sim/IOKitUser.h>
#include <sim/Task.h>

struct dispatch_queue_s {
    std::atomic<int> refs{1};
    std::string label;
    task_t task = nullptr;  // retained
    std::mutex m;
    std::deque<std::function<void()>> work;
    bool running = false;  // a worker thread is on the queue
    std::atomic<const void*> worker{nullptr};
};

namespace {

struct Registry {
    std::mutex m;
    std::set<dispatch_queue_t> live;
    sim::WaitQueue idle;  // notified when any queue runs dry
};
Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: threads may outlive main
    return *r;
}

thread_local int tWorkerTag;

void retain(dispatch_queue_t q) {
    q->refs.fetch_add(1);
}

void release(dispatch_queue_t q) {
    if (q->refs.fetch_sub(1) != 1) return;
    {
        // Unlisting under the registry lock before the delete keeps waitForQueuesIdle from
        // reaching a freed queue while it walks the set.
        std::lock_guard<std::mutex> g(registry().m);
        registry().live.erase(q);
    }
    sim::releaseTask(q->task);
    delete q;
}

bool busy(dispatch_queue_t q) {
    std::lock_guard<std::mutex> g(q->m);
    return q->running || !q->work.empty();
}

void runQueue(dispatch_queue_t q) {
    q->worker = &tWorkerTag;
    sim::TaskScope in(q->task);
    std::unique_lock<std::mutex> g(q->m);
    while (!q->work.empty()) {
        std::function<void()> job = std::move(q->work.front());
        q->work.pop_front();
        g.unlock();
        job();
        release(q);  // each item held a reference
        g.lock();
    }
    q->running = false;
    // Cleared before unlocking: a new worker can start right after, and a later store would wipe
    // its mark.
    q->worker = nullptr;
    g.unlock();
    // Waiters check and go to sleep under this lock, so the wakeup can't fall between the two.
    std::lock_guard<std::mutex> r(registry().m);
    registry().idle.notifyAll();
}

void enqueue(dispatch_queue_t q, std::function<void()> job) {
    if (!q || !job) return;
    retain(q);  // released once the item has run
    bool start = false;
    {
        std::lock_guard<std::mutex> g(q->m);
        q->work.push_back(std::move(job));
        if (!q->running) q->running = start = true;
    }
    if (start) {
        // The worker's own reference, since runQueue still uses the queue after releasing the last
        // item. A new queue's first item brings the count from 1 to 3; if the creator then
        // releases, it goes to 2, to 1 after the item, and the worker's release deletes the queue.
        retain(q);
        sim::startThread(
            [q] {
                runQueue(q);
                release(q);
            },
            q->label);
    }
    sim::yieldPoint();
}

void iokitAsync(dispatch_queue_t q, void* context, void (*work)(void*)) {
    dispatch_async_f(q, context, work);
}

}  // namespace

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
    auto* q = new dispatch_queue_s;
    q->label = label ? label : "";
    q->task = current_task();
    sim::retainTask(q->task);
    std::lock_guard<std::mutex> g(registry().m);
    registry().live.insert(q);
    return q;
}

const char* dispatch_queue_get_label(dispatch_queue_t q) {
    return q ? q->label.c_str() : "";
}

void dispatch_retain(dispatch_queue_t q) {
    if (q) retain(q);
}

void dispatch_release(dispatch_queue_t q) {
    if (q) release(q);
}

void dispatch_async(dispatch_queue_t q, dispatch_block_t block) {
    enqueue(q, std::move(block));
}

void dispatch_async_f(dispatch_queue_t q, void* context, dispatch_function_t work) {
    if (work) enqueue(q, [context, work] { work(context); });
}

void dispatch_sync(dispatch_queue_t q, dispatch_block_t block) {
    if (!q || !block) return;
    // Queueing here would block the very thread that has to run the item, so the block runs at
    // once, ahead of items still queued.
    if (q->worker.load() == &tWorkerTag) {
        block();
        return;
    }
    struct Done {
        std::mutex m;
        sim::WaitQueue wake;
        bool done = false;
    } done;
    enqueue(q, [&] {
        block();
        // The caller's stack holds done; notifying under its lock keeps the caller from returning
        // while notifyAll still uses it.
        std::lock_guard<std::mutex> g(done.m);
        done.done = true;
        done.wake.notifyAll();
    });
    std::unique_lock<std::mutex> g(done.m);
    while (!done.done) done.wake.wait(&g);
}

void dispatch_sync_f(dispatch_queue_t q, void* context, dispatch_function_t work) {
    if (work) dispatch_sync(q, [context, work] { work(context); });
}

namespace sim {

void installDispatch() {
    setDispatchAsyncFunction(iokitAsync);
}

bool waitForQueuesIdle(task_t task, uint64_t timeoutNs) {
    const uint64_t deadline = Clock::now() + timeoutNs;
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.m);
    for (;;) {
        bool any = false;
        for (dispatch_queue_t q : r.live)
            if (q->task == task && busy(q)) any = true;
        if (!any) return true;
        // Another task's queue may have caused the wakeup, so the set is scanned again; only a
        // failed wait past the deadline gives up.
        if (!r.idle.wait(&g, deadline) && Clock::now() >= deadline) return false;
    }
}

int liveDispatchQueues() {
    std::lock_guard<std::mutex> g(registry().m);
    return int(registry().live.size());
}

}  // namespace sim
