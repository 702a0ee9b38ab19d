/*
 * Simulates a USB host controller: a bus thread steps through microframes ("ticks", 8 to a frame)
 * and moves queued transfers between host buffers and the Function objects that play the devices.
 * A submission takes Core's single mutex, joins a Pipe's queue and wakes the bus thread if its
 * work comes before the tick planned next; runTick then serves the pipes that are due. An ended
 * transfer passes through complete, where the device may delay or withhold it, and deliver, which
 * hands it to the completion pool or a blocked caller. Functions do their bus work with that mutex
 * held; a thread-local marks this, so that their calls back through Link skip the locking. A
 * device that goes is first marked and its transfers ended, then its Slot is taken out and
 * destroyed outside the lock.
 */
#include "sim/usb/HostController.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/usb/HostMemory.h>
#include <sim/usb/Hub.h>

#include "CompletionPool.h"
#include "PriorityInheritance.h"

namespace sim::usb {

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr unsigned kMaxIsocEntries = 8 * 1024;    // 1 s of microframes in one transfer
constexpr uint64_t kMaxFramesAhead = 1ull << 32;  // some 49 days

// Rounds up to a multiple of `grid`, which need not be a power of two but must not be 0. With a
// grid of 8, 13 gives (13 + 7) / 8 * 8 = 16, and 16 stays 16. The sum wraps near the top of the
// range, so kNever must not come in here.
uint64_t alignUp(uint64_t tick, uint64_t grid) {
    return (tick + grid - 1) / grid * grid;
}

uint64_t ticksOfMs(uint32_t ms) {
    return uint64_t(ms) * 8;
}

// The first bus tick at or after `ms` milliseconds from `nowNs`.
uint64_t deadlineTick(uint64_t nowNs, uint32_t ms) {
    // Rounded up so that a time-out does not fire early: 1 ms from 1,000,100 ns is 2,000,100 ns,
    // which goes up to 2,125,000 ns, tick 17.
    return alignUp(nowNs + uint64_t(ms) * 1000000ull, kMicroframeNs) / kMicroframeNs;
}

// IN data land as a controller's DMA writes them: in address order, so a
// driver that reads a packet's last bytes with acquire ordering while the
// transfer runs sees every byte before them. The last (up to) 8 bytes go
// last, as aligned words where they can.
void landInOrder(uint8_t* dst, const uint8_t* src, size_t n) {
    // With n = 20 the first 12 bytes go by memcpy and the last 8 by release stores; with n = 5 the
    // head is empty and all 5 bytes go one at a time.
    const size_t tail = n < 8 ? n : 8;
    const size_t head = n - tail;
    std::memcpy(dst, src, head);
    uint8_t* end = dst + head;
    // Word stores need a target aligned to 4 bytes; the source may lie anywhere and is copied into
    // `words` first. The lower word is stored before the upper one, so whoever sees the upper also
    // sees everything in front of it.
    if (tail == 8 && reinterpret_cast<uintptr_t>(end) % 4 == 0) {
        uint32_t words[2];
        std::memcpy(words, src + head, 8);
        __atomic_store_n(reinterpret_cast<uint32_t*>(end), words[0], __ATOMIC_RELEASE);
        __atomic_store_n(reinterpret_cast<uint32_t*>(end) + 1, words[1], __ATOMIC_RELEASE);
    } else {
        for (size_t i = 0; i < tail; ++i) __atomic_store_n(end + i, src[head + i], __ATOMIC_RELEASE);
    }
}

}  // namespace

// Lives on the stack of the thread blocked in runSynchronously. It is written and read under the
// controller's lock; once `done` is set and the lock let go, the waiter may return, so nothing may
// touch it after that.
struct SyncWait {
    WaitQueue queue;
    bool done = false;
    TransferResult result;
};

// One request of any kind; `kind` says which of ctl, dat and iso counts. It has one owner at a
// time: its pipe's queue, the deferred or suppressed list, or the completion job that gives it
// back to the pool.
struct Transfer {
    enum class Kind : uint8_t { Control, Data, Isoc };
    Kind kind = Kind::Data;
    uint64_t seq = 0;
    PipeId pipe = kNoPipe;
    uint8_t address = 0;

    ControlTransfer ctl;
    bool started = false;
    bool answered = false;  // the device's reply is in `reply`
    uint64_t startTick = 0;
    // Stays kNever when the device gave no answer, so that a deadline or an abort has to end the
    // transfer.
    uint64_t answerTick = kNever;
    ControlReply reply;

    DataTransfer dat;
    uint32_t actual = 0;

    uint32_t noDataMs = 0;  // 0: none
    uint32_t completionMs = 0;
    uint64_t noDataDeadline = kNever;  // ticks
    uint64_t completionDeadline = kNever;

    IsocTransfer iso;
    std::vector<IsocFrame> frames;
    std::vector<uint32_t> offsets;
    uint32_t cursor = 0;    // next entry to serve
    uint32_t reported = 0;  // entries handed to framesUpdated
    uint64_t baseTick = 0;
    uint32_t period = 1;
    // First tick after the frame that holds the last entry; the transfer ends there even when that
    // entry was served earlier in the frame.
    uint64_t completeTick = 0;
    uint64_t nextReportTick = kNever;

    Status status = Status::Ok;
    uint64_t finishNs = 0;
    CompletionFn done;
    IsocCompletionFn isocDone;
    SyncWait* waiter = nullptr;

    // With baseTick 80, entry 3 falls on tick 83 at period 1 and on tick 104 at period 8.
    uint64_t entryTick(uint32_t i) const { return baseTick + uint64_t(i) * period; }

    // Isochronous: the first tick at which serving it does anything (an
    // entry, a report point, its completion), and what it adds to its pipe's
    // next tick (report points only with entries to report).
    uint64_t isocDue() const {
        // Counts a report point even with nothing new to report, since serveIsoc must still move
        // nextReportTick past it. isocNext leaves such a point out, so that the bus does not wake
        // for it alone.
        uint64_t due = completeTick;
        if (cursor < frames.size()) due = std::min(due, entryTick(cursor));
        if (iso.updateFrequency && nextReportTick < completeTick) due = std::min(due, nextReportTick);
        return due;
    }
    uint64_t isocNext() const {
        uint64_t next = completeTick;
        if (cursor < frames.size()) next = std::min(next, entryTick(cursor));
        if (reported < cursor) next = std::min(next, nextReportTick);
        return next;
    }

    // Back to new, keeping the frame lists' memory.
    void reset() {
        // The vectors are moved out first, as assigning a fresh Transfer would free their storage.
        // The assignment also destroys the callbacks and whatever they captured.
        std::vector<IsocFrame> f = std::move(frames);
        std::vector<uint32_t> o = std::move(offsets);
        *this = Transfer{};
        f.clear();
        o.clear();
        frames = std::move(f);
        offsets = std::move(o);
    }
};

// Transfers of every controller, used again once their completion has run.
class TransferPool {
  public:
    static TransferPool& get() {
        static TransferPool* p = new TransferPool;  // never destroyed: completions may outlive main
        return *p;
    }
    std::unique_ptr<Transfer> take() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (!m_free.empty()) {
                std::unique_ptr<Transfer> t(m_free.back());
                m_free.pop_back();
                return t;
            }
        }
        return std::make_unique<Transfer>();
    }
    void give(Transfer* t) {
        // Reset before the lock is taken: destroying the callbacks may run code of their captures,
        // and other threads should not wait for that.
        t->reset();
        std::lock_guard<std::mutex> g(m_lock);
        if (m_free.size() < kKept)
            m_free.push_back(t);
        else
            delete t;
    }

  private:
    // Made on first use: on the stepped clock nobody is preempted, and the plain lock is cheaper.
    TransferPool() {
        if (Clock::mode() == ClockMode::Real) inheritPriority(m_lock);
    }
    static constexpr size_t kKept = 1024;
    std::mutex m_lock;
    std::vector<Transfer*> m_free;
};

struct Slot;

// One endpoint's queue and schedule. It can outlive its device: after the slot is reaped the pipe
// stays in Core::pipes until closed, so that a submission on it is told NoDevice and not NotFound.
struct Pipe {
    PipeId id = kNoPipe;
    DeviceId device = kNoDeviceId;
    Slot* owner = nullptr;  // the device's slot; null once the device has gone
    EndpointDescriptor endpoint;
    Speed speed = Speed::Full;
    uint32_t period = 1;  // microframes between polls of a periodic pipe
    // First tick of the poll grid: a periodic pipe is polled at phase, phase + period, phase + 2 *
    // period and so on.
    uint64_t phase = 0;
    uint32_t bandwidth = 0;
    uint16_t policyPacket = 0;
    // Set by a stall. While it is set, submit refuses data transfers and serveData polls nothing;
    // clearPipeHalt and resetDevice clear it.
    bool halted = false;
    bool waitReady = false;  // the device asked to be left alone until endpointReady
    // Earliest tick of the next poll; 0 means as soon as the poll grid allows.
    uint64_t nextPoll = 0;
    std::deque<std::unique_ptr<Transfer>> queue;
    // Isochronous: isocDue() and isocNext() of each transfer in the queue, in
    // its order, so a microframe looks only at the transfers it has work for.
    struct IsocKeys {
        uint64_t due, next;
    };
    // Index k here and in `queue` must name the same transfer, so whatever adds to or removes from
    // one must do so to the other.
    std::vector<IsocKeys> isocKeys;
    std::vector<uint8_t> scratch;
    // The pipe's next tick as last worked out, from `cachedFrom` on; it holds
    // until the pipe changes (dirty) or the bus passes it.
    uint64_t cachedNext = kNever;
    bool dirty = true;
    // Exploring: the tick its latest completion held back is due; later ones never come before it.
    uint64_t heldUntil = 0;
};

struct Slot;
struct Link;

// The controller's state, shared by the public methods and the bus thread. What is fixed at
// construction may be read freely; the rest is guarded by m.
struct HostController::Core {
    // On the stepped clock nobody is preempted: the plain lock is cheaper.
    Core() {
        if (Clock::mode() == ClockMode::Real) inheritPriority(m);
    }
    ControllerOptions options;
    mutable std::mutex m;
    WaitQueue busWake;
    WaitQueue busEnded;
    bool stopping = false;
    bool busRunning = false;
    // Latest tick run. Ticks rise strictly, as nextTick gives at least lastTick + 1, so none is
    // served twice.
    uint64_t lastTick = 0;
    uint64_t plannedTick = 0;  // the tick the bus thread sleeps until (kNever: until woken); 0 while it works
    uint64_t seq = 0;
    uint32_t bandwidthTotal = 0;
    uint32_t bandwidthUsed = 0;
    uint32_t nextId = 1;
    std::map<DeviceId, std::unique_ptr<Slot>> slots;  // attached devices, and detached ones until reaped
    std::vector<DeviceId> detached;                   // slots to reap
    // The links handed to functions, by function: a function may call its
    // link a while after it was detached, so a link lives as long as its
    // function and speaks for the slot it was last given.
    struct Links {
        std::weak_ptr<Function> function;
        std::vector<std::unique_ptr<Link>> links;
    };
    std::unordered_map<const Function*, Links> links;
    std::map<PipeId, std::unique_ptr<Pipe>> pipes;
    std::vector<Pipe*> pipesByType[4];  // by EndpointType, oldest first: the order a frame serves them in
    // A multimap keeps entries of the same tick in the order they were added, so completions due
    // together leave in that order.
    std::multimap<uint64_t, std::unique_ptr<Transfer>> deferred;  // late completions, by tick
    // Kept so that they have an owner until an abort of their pipe ends them.
    std::vector<std::unique_ptr<Transfer>> suppressed;            // completions that never come
    // Filled by Link::requestDetach and emptied by the bus thread, which does the detaching
    // between two ticks.
    std::vector<DeviceId> detachRequests;
    std::function<void(DeviceId)> detachListener;
    DeviceId root = kNoDeviceId;
    BusStats stats;
    std::unique_ptr<CompletionPool> pool;

    uint64_t nowTick() const { return Clock::now() / kMicroframeNs; }
    // With a frameOffset of 1000, tick 85 lies in frame 85 / 8 + 1000 = 1010.
    uint64_t frameOfTick(uint64_t tick) const { return tick / 8 + options.frameOffset; }
    BusTime busTime(uint64_t tick, Speed speed) const {
        BusTime t;
        t.timeNs = tick * kMicroframeNs;
        t.frame = frameOfTick(tick);
        t.microframe = speed == Speed::High ? uint8_t(tick % 8) : 0;
        return t;
    }

    Slot* slot(DeviceId id) const;
    Pipe* pipe(PipeId id) const {
        auto it = pipes.find(id);
        return it == pipes.end() ? nullptr : it->second.get();
    }
    bool deviceConnected(DeviceId id) const;

    // All of these: caller holds m.
    void busLoop();
    uint64_t nextTick();
    uint64_t nextTickOf(Pipe& p, uint64_t from);
    uint64_t computeNextTick(const Pipe& p, uint64_t from) const;
    void wakeBusFor(Pipe& p);
    void runTick(uint64_t tick);
    void serveControl(Pipe& p, uint64_t tick);
    void serveData(Pipe& p, uint64_t tick);
    void serveIsoc(Pipe& p, uint64_t tick);
    void activate(Transfer& t, uint64_t nowNs);
    void finishHead(Pipe& p, Status status, uint64_t tick);
    void finishControl(Pipe& p, Transfer& t, uint64_t tick);
    void complete(Pipe* p, std::unique_ptr<Transfer> t, bool askDevice, uint64_t tick);
    void deliver(std::unique_ptr<Transfer> t);
    void reportFrames(Transfer& t, uint32_t upTo);
    void failTransfer(Transfer& t, Status status);
    void abortLocked(Pipe& p, Status status);
    void detachLocked(DeviceId id);
    std::vector<std::unique_ptr<Slot>> reapLocked();
    Link* linkFor(const std::shared_ptr<Function>& function);
    bool wasDevice(DeviceId id) const;
    void releaseBandwidth(Pipe& p);
    uint64_t pollGrid(const Pipe& p, uint64_t tick) const;
    Status submit(PipeId pipeId, std::unique_ptr<Transfer> t);
    ControlReply hostRequest(Slot& s, const SetupPacket& setup, uint8_t* data);
    Status enumerate(Slot& s);
    PipeId newPipe(DeviceId device, const EndpointDescriptor& endpoint, Speed speed);
};

namespace {
// The controller whose lock the calling thread holds while it calls into a Function.
ThreadLocal<HostController::Core*> tInFunction;

// Put around calls into a Function that may call back through its Link. The mutex is not
// recursive, so such a call would deadlock if it locked again; the marker tells it that the lock
// is held. The previous value is restored, so scopes can nest.
struct FunctionScope {
    HostController::Core* previous;
    explicit FunctionScope(HostController::Core* core) : previous(*tInFunction) { *tInFunction = core; }
    ~FunctionScope() { *tInFunction = previous; }
};
}  // namespace

struct Slot {
    HostController::Core* core = nullptr;
    std::shared_ptr<Function> function;
    Link* link = nullptr;
    DeviceInfo info;
    PipeId pipe0 = kNoPipe;
    std::vector<PipeId> pipes;
    uint8_t portsInUse[16] = {};

    // Ends the wait that a Nak without a retry time began. Pipes that are not waiting are left as
    // they are, and a nextPoll of 0 lets the pipe be polled at its next grid tick.
    void ready(uint8_t address) {
        for (PipeId id : pipes) {
            Pipe* p = core->pipe(id);
            if (p && p->endpoint.bEndpointAddress == address && p->waitReady) {
                p->waitReady = false;
                p->nextPoll = 0;
                p->dirty = true;
            }
        }
        core->busWake.notifyAll();
    }
};

// A function's handle on the bus. Caller of its operations: the function,
// from its bus callbacks (the controller's lock held) or from any other thread.
struct Link : BusLink {
    HostController::Core* core = nullptr;
    DeviceId id = kNoDeviceId;  // the slot it speaks for; none once that has been reaped

    void endpointReady(uint8_t address) override {
        // Inside a bus callback this thread already holds core->m. A callback of another
        // controller compares unequal here and takes the lock as any other thread does.
        if (*tInFunction == core) {
            ready(address);
            return;
        }
        std::lock_guard<std::mutex> g(core->m);
        ready(address);
    }
    void requestDetach() override {
        if (*tInFunction == core) {
            // Queued and not carried out at once: detaching ends the device's transfers, and the
            // code that made this callback may still be working on one of them.
            if (id != kNoDeviceId) core->detachRequests.push_back(id);
            return;
        }
        std::lock_guard<std::mutex> g(core->m);
        if (id != kNoDeviceId) core->detachRequests.push_back(id);
        core->busWake.notifyAll();
    }
    void ready(uint8_t address) {
        if (Slot* s = core->slot(id))
            s->ready(address);
        else
            core->busWake.notifyAll();
    }
};

Slot* HostController::Core::slot(DeviceId id) const {
    auto it = slots.find(id);
    return it == slots.end() ? nullptr : it->second.get();
}

bool HostController::Core::deviceConnected(DeviceId id) const {
    Slot* s = slot(id);
    return s && s->info.connected;
}

// ---- the bus thread -------------------------------------------------------

void HostController::Core::busLoop() {
    requestRealTimeScheduling();
    setExactWakes(true);  // the bus keeps its frames
    std::unique_lock<std::mutex> g(m);
    while (!stopping) {
        // Requests go before the next tick, so that a device that asked to leave is not served in
        // it.
        if (!detachRequests.empty()) {
            std::vector<DeviceId> ids;
            ids.swap(detachRequests);
            for (DeviceId id : ids) {
                // The device may have asked twice, or the host may have detached it in the
                // meantime; then there is nothing to do and the listener is not called.
                if (!deviceConnected(id)) continue;
                detachLocked(id);
                // As the hub's own thread hears of it, not the workloop:
                // what the listener ends (a service and its threads) may wait.
                if (detachListener) {
                    // The new thread works on its own copy, since setDetachListener may replace
                    // the member while it runs.
                    auto listener = detachListener;
                    startThread([listener, id] { listener(id); }, "usb-hub");
                }
            }
            auto gone = reapLocked();
            g.unlock();
            gone.clear();  // a function may go with its slot: not under the controller's lock
            g.lock();
            continue;
        }
        uint64_t next = nextTick();
        if (next == kNever) {
            // Work at any real tick lies before kNever, so wakeBusFor will wake the bus for it.
            plannedTick = kNever;
            busWake.wait(&g);
            plannedTick = 0;
            continue;
        }
        uint64_t at = next * kMicroframeNs;
        // Ticks that are due run back to back; on the stepped clock a sleep
        // to the next one that nothing else comes before moves the clock
        // without a switch.
        if (Clock::now() >= at) {
            runTick(next);
            continue;
        }
        plannedTick = next;
        // Waking early does no harm: the loop works out the next tick afresh, which takes in
        // whatever changed during the wait.
        busWake.wait(&g, at);
        plannedTick = 0;
    }
    // The destructor waits for this before it stops the completion pool.
    busRunning = false;
    busEnded.notifyAll();
}

// The first tick from `tick` on at which the pipe may be polled. With phase 16 and period 8, tick
// 30 gives 16 + alignUp(14, 8) = 32. Control and bulk pipes below high speed are polled on frame
// boundaries, so for them tick 30 gives 32 as well.
uint64_t HostController::Core::pollGrid(const Pipe& p, uint64_t tick) const {
    switch (p.endpoint.type()) {
        case EndpointType::Interrupt:
        case EndpointType::Isochronous:
            if (tick <= p.phase) return p.phase;
            return p.phase + alignUp(tick - p.phase, p.period);
        default:
            return p.speed == Speed::High ? tick : alignUp(tick, 8);
    }
}

// The first tick from `from` on at which the pipe has work (earlier when it
// is overdue); kNever when it has none.
uint64_t HostController::Core::computeNextTick(const Pipe& p, uint64_t from) const {
    if (p.queue.empty() || !p.owner || !p.owner->info.connected) return kNever;
    uint64_t next = kNever;
    const uint64_t earliest = from;
    if (p.endpoint.type() == EndpointType::Isochronous) {
        for (const Pipe::IsocKeys& k : p.isocKeys) next = std::min(next, k.next);
        return next;
    }
    const Transfer& head = *p.queue.front();
    // Deadlines count even while the pipe is halted or waits for endpointReady, so that a transfer
    // the device ignores still times out.
    next = std::min(head.noDataDeadline, head.completionDeadline);
    // A request that has started and got no answer adds nothing here; its deadline alone brings
    // the bus back to it.
    if (head.kind == Transfer::Kind::Control) {
        if (!head.started)
            next = std::min(next, head.startTick);
        else if (head.answered)
            next = std::min(next, head.answerTick);
    } else if (!p.halted && !p.waitReady) {
        next = std::min(next, pollGrid(p, std::max(earliest, p.nextPoll)));
    }
    return next;
}

// A pipe's next tick is worked out again only when it changed, or when the
// one worked out lies before `from` (a pipe's work is served when it is due,
// which makes it dirty, so that happens only within a tick).
uint64_t HostController::Core::nextTickOf(Pipe& p, uint64_t from) {
    if (p.dirty || p.cachedNext < from) {
        p.cachedNext = computeNextTick(p, from);
        p.dirty = false;
    }
    return p.cachedNext;
}

uint64_t HostController::Core::nextTick() {
    const uint64_t earliest = lastTick + 1;
    uint64_t next = kNever;
    for (auto& byType : pipesByType)
        for (Pipe* p : byType) next = std::min(next, nextTickOf(*p, earliest));
    if (!deferred.empty()) next = std::min(next, deferred.begin()->first);
    // Overdue work gives a tick in the past and is moved to the first tick not yet run.
    return next == kNever ? kNever : std::max(next, earliest);
}

// After a submission: the bus thread hears of it only when the pipe's new
// work comes before the tick it sleeps until.
void HostController::Core::wakeBusFor(Pipe& p) {
    uint64_t next = std::max(nextTickOf(p, lastTick + 1), lastTick + 1);
    // A plannedTick of 0 means that the bus thread is not asleep. The wake-up is then harmless, as
    // it goes through the pipes again before it sleeps.
    if (plannedTick == 0 || next < plannedTick) busWake.notifyAll();
}

void HostController::Core::runTick(uint64_t tick) {
    lastTick = tick;
    // Control first, then the periodic schedule, then bulk: as a frame is
    // laid out. Only pipes with work due are served; a pipe that the work of
    // an earlier one made ready is served in the same tick.
    static constexpr EndpointType order[] = {EndpointType::Control, EndpointType::Isochronous,
                                             EndpointType::Interrupt, EndpointType::Bulk};
    for (EndpointType type : order) {
        std::vector<Pipe*>& list = pipesByType[size_t(type)];
        for (size_t i = 0; i < list.size(); ++i) {
            Pipe& p = *list[i];
            if (nextTickOf(p, tick) > tick || !p.owner || !p.owner->info.connected) continue;
            // Serving changes the queue or the poll time, so the cached tick is spent. serveIsoc
            // works out the new one itself and clears the flag again.
            p.dirty = true;
            switch (type) {
                case EndpointType::Control:
                    serveControl(p, tick);
                    break;
                case EndpointType::Isochronous:
                    serveIsoc(p, tick);
                    break;
                default:
                    serveData(p, tick);
                    break;
            }
        }
    }
    // Done last, so that held-back completions come after those that ended in this tick without a
    // delay.
    while (!deferred.empty() && deferred.begin()->first <= tick) {
        auto t = std::move(deferred.begin()->second);
        deferred.erase(deferred.begin());
        deliver(std::move(t));
    }
}

// The transfer becomes the one its pipe works on: its time-outs start now.
void HostController::Core::activate(Transfer& t, uint64_t nowNs) {
    // A time-out of 0 leaves the deadline at kNever. Transfers further back in the queue have no
    // deadline yet, so waiting behind a slow one does not use up their time.
    if (t.noDataMs) t.noDataDeadline = deadlineTick(nowNs, t.noDataMs);
    if (t.completionMs) t.completionDeadline = deadlineTick(nowNs, t.completionMs);
}

// Starts the head request, finishes it once its answer is due, or times it out. The loop goes on
// after a finish, but finishHead puts the next start in a later frame, so a pipe starts at most
// one request per frame.
void HostController::Core::serveControl(Pipe& p, uint64_t tick) {
    while (!p.queue.empty()) {
        Transfer& t = *p.queue.front();
        if (!t.started) {
            if (t.startTick > tick) return;
            Slot* s = p.owner;
            ControlRequest req;
            req.setup = t.ctl.setup;
            req.outData = (!t.ctl.setup.isIn() && t.ctl.setup.wLength) ? t.ctl.data : nullptr;
            req.origin = t.ctl.origin;
            req.when = busTime(tick, p.speed);
            t.started = true;
            ++stats.controlRequests;
            {
                FunctionScope scope(this);
                t.reply = s->function->control(req);
            }
            // A Timeout from the function means that it stays silent: no answer is due, and the
            // deadline ends the request.
            if (t.reply.status != Status::Timeout) {
                t.answered = true;
                t.answerTick = tick + ticksOfMs(t.reply.delayMs);
            }
        }
        // The answer's own tick is held against the deadline, and a tie goes to the answer. With a
        // deadline of 104, an answer due at 120 is lost and the transfer times out at 104, while
        // one due at 104 still counts.
        if (t.answered && t.answerTick <= tick &&
            t.answerTick <= std::min(t.noDataDeadline, t.completionDeadline)) {
            finishControl(p, t, tick);
            continue;
        }
        if (std::min(t.noDataDeadline, t.completionDeadline) <= tick) {
            t.actual = 0;
            finishHead(p, Status::Timeout, tick);
            continue;
        }
        return;
    }
}

void HostController::Core::finishControl(Pipe& p, Transfer& t, uint64_t tick) {
    Status status = t.reply.status;
    uint32_t actual = 0;
    if (status == Status::Ok) {
        if (t.ctl.setup.isIn()) {
            // The reply is cut to what the caller asked for, and a longer one ends as Overrun: 20
            // bytes for a wLength of 18 copy 18, and actual is 18.
            size_t n = std::min<size_t>(t.reply.data.size(), t.ctl.setup.wLength);
            if (n && t.ctl.data) std::memcpy(t.ctl.data, t.reply.data.data(), n);
            actual = uint32_t(n);
            if (t.reply.data.size() > t.ctl.setup.wLength) status = Status::Overrun;
        } else {
            actual = t.ctl.setup.wLength;
        }
    }
    t.actual = actual;
    finishHead(p, status, tick);
}

void HostController::Core::serveData(Pipe& p, uint64_t tick) {
    if (p.queue.empty()) return;
    {
        Transfer& head = *p.queue.front();
        // Checked before the poll, so that a transfer at its deadline gets no packet in the same
        // tick. The next transfer then starts in a later one.
        if (std::min(head.noDataDeadline, head.completionDeadline) <= tick) {
            finishHead(p, Status::Timeout, tick);
            return;
        }
    }
    // The tick may have come for a deadline alone, so the poll must be due by nextPoll and also
    // lie on the pipe's grid.
    if (p.halted || p.waitReady || tick < p.nextPoll || pollGrid(p, tick) != tick) return;
    Slot* s = p.owner;
    const EndpointDescriptor& e = p.endpoint;
    const size_t packet = std::max<size_t>(e.packetBytes(), 1);
    unsigned budget;
    // An option of 0 picks the default for bulk. At high speed that is 13 packets per tick;
    // otherwise the pipe is polled once in 8 ticks, so the 19 packets are those of a whole frame.
    if (e.type() == EndpointType::Interrupt)
        budget = p.speed == Speed::High ? e.transactionsPerMicroframe() : 1;
    else
        budget = options.bulkPacketsPerTick ? options.bulkPacketsPerTick : (p.speed == Speed::High ? 13 : 19);
    const BusTime when = busTime(tick, p.speed);
    for (unsigned i = 0; i < budget && !p.queue.empty(); ++i) {
        Transfer& t = *p.queue.front();
        PacketResult r;
        size_t n = 0;
        if (e.isIn()) {
            // The device is offered a full packet even when the transfer has less room left. Data
            // past the end then shows up as an overrun and does not run over the caller's buffer.
            if (p.scratch.size() < packet) p.scratch.resize(packet);
            FunctionScope scope(this);
            r = s->function->in(e.type(), e.bEndpointAddress, when, p.scratch.data(), packet);
            n = std::min(r.length, packet);
        } else {
            // For an empty transfer n is 0: one packet without data goes out, and the transfer
            // ends once the device takes it.
            n = std::min<size_t>(packet, t.dat.length - t.actual);
            FunctionScope scope(this);
            r = s->function->out(e.type(), e.bEndpointAddress, when, t.dat.data + t.actual, n);
        }
        switch (r.kind) {
            case PacketResult::Kind::Data: {
                ++stats.packets;
                if (e.isIn()) {
                    // With room for 10 bytes and a packet of 64, 10 bytes land, actual counts them
                    // and the transfer ends as Overrun.
                    size_t room = t.dat.length - t.actual;
                    size_t take = std::min(n, room);
                    if (take) landInOrder(t.dat.data + t.actual, p.scratch.data(), take);
                    t.actual += uint32_t(take);
                    if (n > room) {
                        finishHead(p, Status::Overrun, tick);
                        return;
                    }
                } else {
                    t.actual += uint32_t(n);
                }
                // Each packet restarts the no-data time-out, counted in bus time; the completion
                // time-out runs on unchanged.
                if (t.noDataMs) t.noDataDeadline = deadlineTick(tick * kMicroframeNs, t.noDataMs);
                // An IN packet below the full size ends the transfer early with Ok: with 64-byte
                // packets, 64 + 64 + 30 bytes into a buffer of 200 end it with actual 158. After
                // finishHead `t` must not be used, hence the return.
                bool shortPacket = e.isIn() && n < packet;
                if (shortPacket || t.actual >= t.dat.length) {
                    finishHead(p, Status::Ok, tick);
                    return;  // the next transfer starts with the next poll
                }
                // The device said it would Nak the next ask, which this
                // microframe would make: as if it had.
                if (e.isIn() && r.retryAtNs > when.timeNs && i + 1 < budget) {
                    p.nextPoll = std::max(tick + 1, alignUp(r.retryAtNs, kMicroframeNs) / kMicroframeNs);
                    return;
                }
                break;
            }
            case PacketResult::Kind::Dropped:
            case PacketResult::Kind::Nak:
                // A Nak without a retry time parks the pipe until endpointReady. After a dropped
                // packet, or a Nak whose time has passed, the device is asked again at the first
                // poll after this tick.
                if (r.kind == PacketResult::Kind::Nak && r.retryAtNs == kNoDeadline) {
                    p.waitReady = true;
                } else {
                    uint64_t retry = r.kind == PacketResult::Kind::Nak
                                         ? alignUp(r.retryAtNs, kMicroframeNs) / kMicroframeNs
                                         : 0;
                    p.nextPoll = std::max(tick + 1, retry);
                }
                return;
            case PacketResult::Kind::Failed:
                // A stall halts the pipe and ends everything queued on it. Another failure ends
                // the head alone, and the next transfer is tried at a later poll.
                if (r.status == Status::Stall) {
                    p.halted = true;
                    finishHead(p, Status::Stall, tick);
                    while (!p.queue.empty()) {  // the pipe is halted: hand the rest back
                        auto rest = std::move(p.queue.front());
                        p.queue.pop_front();
                        rest->status = Status::Returned;
                        rest->finishNs = tick * kMicroframeNs;
                        // The device is not asked about these, as none of their packets has
                        // reached it.
                        complete(&p, std::move(rest), false, tick);
                    }
                } else {
                    finishHead(p, r.status, tick);
                }
                return;
        }
    }
}

// Serves each transfer whose key says it is due: first its entries up to this tick, then its
// report points, then its end. Transfers are looked at one by one, so one queued later can end
// first if its frames come first.
void HostController::Core::serveIsoc(Pipe& p, uint64_t tick) {
    Slot* s = p.owner;
    const EndpointDescriptor& e = p.endpoint;
    uint64_t next = kNever;  // the pipe's next tick, as computeNextTick finds it
    for (size_t k = 0; k < p.isocKeys.size();) {
        if (p.isocKeys[k].due > tick) {  // nothing to do for it in this microframe
            next = std::min(next, p.isocKeys[k].next);
            ++k;
            continue;
        }
        Transfer& t = *p.queue[k];
        // If the bus is late this catches up: each missed entry is still served, with its own bus
        // time and not the current one.
        while (t.cursor < t.frames.size() && t.entryTick(t.cursor) <= tick) {
            uint64_t at = t.entryTick(t.cursor);
            IsocFrame& f = t.frames[t.cursor];
            // A null buffer gets past submit just when the counts add up to 0, so there is nothing
            // to move then.
            uint8_t* bytes = t.iso.data ? t.iso.data + t.offsets[t.cursor] : nullptr;
            if (bytes && !e.isIn()) {  // taken now, filled or not
                if (p.scratch.size() < f.reqCount) p.scratch.resize(f.reqCount);
                readHostMemory(p.scratch.data(), bytes, f.reqCount);
                bytes = p.scratch.data();
            }
            BusTime when = busTime(at, p.speed);
            PacketResult r;
            {
                FunctionScope scope(this);
                r = e.isIn() ? s->function->in(EndpointType::Isochronous, e.bEndpointAddress, when, bytes,
                                               f.reqCount)
                             : s->function->out(EndpointType::Isochronous, e.bEndpointAddress, when, bytes,
                                                f.reqCount);
            }
            switch (r.kind) {
                case PacketResult::Kind::Data:
                    f.actCount = e.isIn() ? uint16_t(std::min<size_t>(r.length, f.reqCount)) : f.reqCount;
                    f.status = (e.isIn() && f.actCount < f.reqCount) ? Status::Underrun : Status::Ok;
                    break;
                case PacketResult::Kind::Nak:
                case PacketResult::Kind::Dropped:
                    // Nothing arrived (IN) or the device never saw it (OUT, invisible to the host).
                    f.actCount = e.isIn() ? 0 : f.reqCount;
                    f.status = e.isIn() && f.reqCount ? Status::Underrun : Status::Ok;
                    break;
                case PacketResult::Kind::Failed:
                    f.actCount = 0;
                    f.status = r.status;
                    break;
            }
            f.timeNs = when.timeNs;
            ++stats.isocEntries;
            ++t.cursor;
        }
        // With baseTick 80, period 1 and a report each 1 ms, the first point is tick 88. The entry
        // of tick 88 has been served by then but does not lie before the point, so entries 0 to 7
        // are reported and the point moves to 96. A point that falls on completeTick is left to
        // the final report below.
        while (t.iso.updateFrequency && t.nextReportTick <= tick && t.nextReportTick < t.completeTick) {
            // Entries of the frames before the report point; the current frame is still running.
            uint32_t upTo = t.reported;
            while (upTo < t.cursor && t.entryTick(upTo) < t.nextReportTick) ++upTo;
            reportFrames(t, upTo);
            t.nextReportTick += ticksOfMs(t.iso.updateFrequency);
        }
        if (t.cursor == t.frames.size() && t.completeTick <= tick) {
            // Reported before the completion goes out, so that framesUpdated has been given all
            // entries by then.
            reportFrames(t, t.cursor);
            // The first real error wins over any Underrun, and a single Underrun is enough to keep
            // the result from being Ok.
            Status overall = Status::Ok;
            for (auto& f : t.frames) {
                if (f.status != Status::Ok && f.status != Status::Underrun) {
                    overall = f.status;
                    break;
                }
                if (f.status == Status::Underrun) overall = Status::Underrun;
            }
            auto done = std::move(p.queue[k]);
            // Queue and keys lose the same index, and k stays, since the following transfer has
            // moved into its place.
            p.queue.erase(p.queue.begin() + std::ptrdiff_t(k));
            p.isocKeys.erase(p.isocKeys.begin() + std::ptrdiff_t(k));
            done->status = overall;
            done->finishNs = tick * kMicroframeNs;
            complete(&p, std::move(done), true, tick);
            continue;
        }
        p.isocKeys[k] = {t.isocDue(), t.isocNext()};
        next = std::min(next, p.isocKeys[k].next);
        ++k;
    }
    // Nothing else changes the pipe before the bus looks again.
    p.cachedNext = next;
    p.dirty = false;
}

void HostController::Core::reportFrames(Transfer& t, uint32_t upTo) {
    if (upTo <= t.reported) return;
    // Runs with the controller's lock held, so the callback must not call a method that takes it.
    // The range starts at the first entry not yet reported, so each is handed out once.
    if (t.iso.framesUpdated) t.iso.framesUpdated(t.frames.data(), t.reported, upTo - t.reported);
    t.reported = upTo;
}

// Ends the transfer at the front, so the queue must not be empty, and makes the one behind it
// current. The old head may be freed in here; callers must not use their reference to it
// afterwards.
void HostController::Core::finishHead(Pipe& p, Status status, uint64_t tick) {
    auto t = std::move(p.queue.front());
    p.queue.pop_front();
    t->status = status;
    t->finishNs = tick * kMicroframeNs;
    complete(&p, std::move(t), true, tick);
    if (!p.queue.empty()) {
        Transfer& next = *p.queue.front();
        activate(next, tick * kMicroframeNs);
        // The next request starts at a frame boundary after this tick: one that ends at tick 40 or
        // 43 lets it start at 48.
        if (next.kind == Transfer::Kind::Control && !next.started)
            next.startTick = std::max(next.startTick, alignUp(tick + 1, 8));
    }
}

// Lets the device decide how the host hears of the end: at once, later or not at all. finishNs was
// set before, so a late completion still carries the time at which the transfer really ended.
void HostController::Core::complete(Pipe* p, std::unique_ptr<Transfer> t, bool askDevice, uint64_t tick) {
    CompletionEffect effect;
    if (askDevice && p) {
        Slot* s = slot(p->device);
        if (s && s->info.connected) {
            FunctionScope scope(this);
            effect = s->function->transferFinished(t->address, t->status);
        }
    }
    if (effect.suppress) {
        suppressed.push_back(std::move(t));
        return;
    }
    uint64_t at = tick + ticksOfMs(effect.delayMs);
    if (p && exploring()) {
        // Late by a seeded delay, and never before an earlier one of its pipe.
        const uint64_t late = handoffDelayNs(Handoff::Completion);
        // Rounded up to whole ticks: a delay of 300,000 ns is 3. While an earlier completion of
        // the pipe is held, this one moves to that one's tick or later.
        at += (late + kMicroframeNs - 1) / kMicroframeNs;
        if (p->heldUntil >= tick) at = std::max(at, p->heldUntil);
        if (at > tick || p->heldUntil >= tick) p->heldUntil = at;
    }
    // Even one due in this very tick is deferred while an earlier one is held for it: runTick
    // empties the map after serving, so the two leave in order.
    if (at > tick || (p && p->heldUntil >= tick && exploring()))
        deferred.emplace(at, std::move(t));
    else
        deliver(std::move(t));
}

// Hands the result over; the caller holds m. A blocked caller is woken directly, or on a workloop
// through a posted job, while other transfers have their callback run by the pool.
void HostController::Core::deliver(std::unique_ptr<Transfer> t) {
    ++stats.completions;
    if (t->waiter && pool->workloop()) {
        // On the real system a synchronous request completes through the workloop too.
        pool->post([this, x = t.release()] {
            {
                // The job runs later, when the lock is no longer held for it, and must take it to
                // set `done`. The wake-up stays inside, because the queue lies in the waiter's
                // stack frame, which may be gone as soon as the waiter sees `done`.
                std::lock_guard<std::mutex> g(m);
                x->waiter->result = TransferResult{x->status, x->actual, x->finishNs};
                x->waiter->done = true;
                x->waiter->queue.notifyAll();
            }
            TransferPool::get().give(x);
        });
        return;
    }
    if (t->waiter) {
        t->waiter->result = TransferResult{t->status, t->actual, t->finishNs};
        t->waiter->done = true;
        t->waiter->queue.notifyAll();
        TransferPool::get().give(t.release());
        return;
    }
    // The job owns the transfer from here on; it goes back to the pool once
    // the completion has run.
    pool->post([x = t.release()] {
        if (x->kind == Transfer::Kind::Isoc) {
            if (x->isocDone) x->isocDone(x->status, x->frames.data(), uint32_t(x->frames.size()));
        } else if (x->done) {
            x->done(TransferResult{x->status, x->actual, x->finishNs});
        }
        TransferPool::get().give(x);
    });
}

void HostController::Core::failTransfer(Transfer& t, Status status) {
    t.status = status;
    t.finishNs = Clock::now();
    if (t.kind == Transfer::Kind::Isoc) {
        // Entries served before keep their results. The rest get the given status and no bytes and
        // are reported, so framesUpdated hears of them before the completion runs.
        for (uint32_t i = t.cursor; i < t.frames.size(); ++i) {
            t.frames[i].actCount = 0;
            t.frames[i].status = status;
        }
        t.cursor = uint32_t(t.frames.size());
        reportFrames(t, t.cursor);
    }
}

// Ends all that the pipe still has: queued transfers, delayed completions and suppressed ones. The
// device is not asked, so it cannot hold any of them back again. The pipe stays open, and a halt
// stays set.
void HostController::Core::abortLocked(Pipe& p, Status status) {
    p.dirty = true;
    std::deque<std::unique_ptr<Transfer>> queue;
    queue.swap(p.queue);
    p.isocKeys.clear();
    for (auto& t : queue) {
        failTransfer(*t, status);
        deliver(std::move(t));
    }
    for (auto it = deferred.begin(); it != deferred.end();) {
        if (it->second->pipe == p.id) {
            auto t = std::move(it->second);
            it = deferred.erase(it);
            if (status != Status::NotResponding)
                t->status = status;  // a gone device does not take back what happened
            deliver(std::move(t));
        } else {
            ++it;
        }
    }
    for (auto it = suppressed.begin(); it != suppressed.end();) {
        if ((*it)->pipe == p.id) {
            auto t = std::move(*it);
            it = suppressed.erase(it);
            t->status = status;
            deliver(std::move(t));
        } else {
            ++it;
        }
    }
    p.waitReady = false;
    busWake.notifyAll();
}

void HostController::Core::releaseBandwidth(Pipe& p) {
    // Clamped so that the sum cannot wrap below zero. Clearing the share makes a second call
    // harmless, as when a pipe is closed after its device was detached.
    bandwidthUsed -= std::min(bandwidthUsed, p.bandwidth);
    p.bandwidth = 0;
}

// Ends the device's transfers, frees its bandwidth and port, and tells the function. The slot is
// just marked here and stays in the map until reapLocked, which keeps the loop over slots valid
// through the recursion.
void HostController::Core::detachLocked(DeviceId id) {
    Slot* s = slot(id);
    if (!s || !s->info.connected) return;
    // Everything below a hub goes with it, deepest first.
    for (auto& [otherId, other] : slots)
        if (other->info.parent == id && other->info.connected) detachLocked(otherId);
    for (PipeId pid : s->pipes)
        if (Pipe* p = pipe(pid)) {
            abortLocked(*p, Status::NotResponding);
            releaseBandwidth(*p);
        }
    s->info.connected = false;
    if (Slot* parent = slot(s->info.parent); parent && !s->info.path.empty())
        parent->portsInUse[s->info.path.back() & 15] = 0;
    {
        FunctionScope scope(this);
        s->function->disconnected();
    }
    detached.push_back(id);
}

// Detached devices go once their transfers have ended, which detaching them
// does: their pipes stay known until closed (a transfer on them finds no
// device), their slots and functions go. Returns the slots, for the caller to
// destroy once it has let go of the lock.
std::vector<std::unique_ptr<Slot>> HostController::Core::reapLocked() {
    std::vector<std::unique_ptr<Slot>> gone;
    for (DeviceId id : detached) {
        auto it = slots.find(id);
        if (it == slots.end()) continue;
        Slot& s = *it->second;
        for (PipeId pid : s.pipes) {
            Pipe* p = pipe(pid);
            if (!p) continue;
            p->owner = nullptr;
            p->dirty = true;
            std::vector<uint8_t>().swap(p->scratch);
            std::vector<Pipe::IsocKeys>().swap(p->isocKeys);
            // The pipe leaves the serving lists but stays in `pipes`, so that its id is still
            // known.
            std::vector<Pipe*>& byType = pipesByType[size_t(p->endpoint.type())];
            byType.erase(std::remove(byType.begin(), byType.end(), p), byType.end());
        }
        // The function may still hold this link; without an id its calls no longer reach a slot,
        // and linkFor can give it out again.
        if (s.link) s.link->id = kNoDeviceId;
        gone.push_back(std::move(it->second));
        slots.erase(it);
    }
    detached.clear();
    return gone;
}

// The link for a function being attached: one it had before and no longer
// uses, or a new one. Links of functions that no longer exist go here.
Link* HostController::Core::linkFor(const std::shared_ptr<Function>& function) {
    // Purged before the lookup: the key is a bare address, and a new function may get the address
    // of one that is gone and would then find the old entry.
    for (auto it = links.begin(); it != links.end();)
        it = it->second.function.expired() ? links.erase(it) : std::next(it);
    Links& entry = links[function.get()];
    entry.function = function;
    for (auto& l : entry.links)
        if (l->id == kNoDeviceId) return l.get();
    entry.links.push_back(std::make_unique<Link>());
    entry.links.back()->core = this;
    return entry.links.back().get();
}

// Whether `id` named a device that has gone (ids are never used again).
bool HostController::Core::wasDevice(DeviceId id) const {
    // Devices and pipes draw their ids from one counter, so an id that names an open pipe is ruled
    // out.
    return id != kNoDeviceId && id < nextId && !slot(id) && !pipe(id);
}

PipeId HostController::Core::newPipe(DeviceId device, const EndpointDescriptor& endpoint, Speed speed) {
    auto p = std::make_unique<Pipe>();
    p->id = nextId++;
    p->device = device;
    p->owner = slot(device);
    p->endpoint = endpoint;
    p->speed = speed;
    p->period = std::max<uint32_t>(endpoint.periodMicroframes(speed), 1);
    uint64_t now = std::max(nowTick() + 1, lastTick + 1);
    // Periods of a frame or more start on a frame boundary, shorter ones at the next tick: with
    // `now` at 21, a period of 8 gets phase 24 and a period of 4 gets 21.
    p->phase = p->period >= 8 ? alignUp(now, 8) : now;
    PipeId id = p->id;
    pipesByType[size_t(endpoint.type())].push_back(p.get());
    pipes[id] = std::move(p);
    slot(device)->pipes.push_back(id);
    return id;
}

// Calls the function directly, past pipe zero's queue and the bus schedule, and ignores a delay in
// the reply. So attach and resetDevice can get answers while they hold the lock that the bus
// thread would need.
ControlReply HostController::Core::hostRequest(Slot& s, const SetupPacket& setup, uint8_t* data) {
    ControlRequest req;
    req.setup = setup;
    req.outData = setup.isIn() ? nullptr : data;
    req.origin = Origin::Host;
    req.when = busTime(nowTick(), s.info.speed);
    ++stats.controlRequests;
    FunctionScope scope(this);
    ControlReply r = s.function->control(req);
    if (r.status == Status::Ok && setup.isIn() && r.data.size() > setup.wLength) r.status = Status::Overrun;
    return r;
}

// Sets the address and reads the descriptors into s.info, stopping at the first failure, which
// leaves there what was read so far.
Status HostController::Core::enumerate(Slot& s) {
    SetupPacket setAddress{0x00, kSetAddress, s.info.address, 0, 0};
    ControlReply r = hostRequest(s, setAddress, nullptr);
    if (r.status != Status::Ok) return r.status;
    r = hostRequest(s, SetupPacket{0x80, kGetDescriptor, kDescDevice << 8, 0, 18}, nullptr);
    if (r.status != Status::Ok) return r.status;
    auto device = DeviceDescriptor::parse(r.data.data(), r.data.size());
    if (!device) return Status::DeviceError;
    s.info.descriptor = *device;
    s.info.configurations.clear();
    for (uint8_t i = 0; i < device->bNumConfigurations; ++i) {
        uint16_t value = uint16_t(kDescConfiguration << 8 | i);
        r = hostRequest(s, SetupPacket{0x80, kGetDescriptor, value, 0, 9}, nullptr);
        if (r.status != Status::Ok) return r.status;
        // Bytes 2 and 3 of the header hold the total length, low byte first: 09 01 is 0x0109, 265
        // bytes. The second request then reads the configuration in full.
        if (r.data.size() < 4) return Status::DeviceError;
        uint16_t total = uint16_t(r.data[2] | r.data[3] << 8);
        r = hostRequest(s, SetupPacket{0x80, kGetDescriptor, value, 0, total}, nullptr);
        if (r.status != Status::Ok) return r.status;
        s.info.configurations.push_back(r.data);
    }
    // Pipe zero learns the real packet size.
    if (Pipe* p0 = pipe(s.pipe0)) p0->endpoint.wMaxPacketSize = device->bMaxPacketSize0;
    return Status::Ok;
}

// Checks a transfer, works out its timing and queues it; the caller holds m. A refused transfer is
// destroyed and its completion is not called, so the returned status is the caller's sole answer.
Status HostController::Core::submit(PipeId pipeId, std::unique_ptr<Transfer> t) {
    Pipe* p = pipe(pipeId);
    if (!p) return Status::NotFound;
    p->dirty = true;
    if (!deviceConnected(p->device)) return Status::NoDevice;
    t->seq = ++seq;
    t->pipe = pipeId;
    t->address = p->endpoint.bEndpointAddress;
    const uint64_t now = nowTick();
    if (t->kind == Transfer::Kind::Isoc) {
        if (p->endpoint.type() != EndpointType::Isochronous) return Status::BadArgument;
        const size_t n = t->iso.reqCounts.size();
        if (n == 0 || n > kMaxIsocEntries) return Status::BadArgument;
        const uint32_t maxEntry = p->endpoint.packetBytes() *
                                  (p->speed == Speed::High ? p->endpoint.transactionsPerMicroframe() : 1);
        size_t total = 0;
        t->frames.resize(n);
        t->offsets.resize(n);
        for (size_t i = 0; i < n; ++i) {
            uint16_t req = t->iso.reqCounts[i];
            if (req > maxEntry) return Status::BadArgument;
            // Counts of 100, 0 and 200 get offsets 0, 100 and 100 and a total of 300. Even 8192
            // entries of 65535 bytes stay below 4 GB, so 32 bits hold the offset.
            t->offsets[i] = uint32_t(total);
            t->frames[i].reqCount = req;
            total += req;
        }
        if (total > t->iso.length || (total && !t->iso.data)) return Status::BadArgument;
        const uint64_t current = frameOfTick(now);
        // The start must lie in a frame after the current one; a frame that has begun is too late.
        if (t->iso.frameStart <= current || t->iso.frameStart < options.frameOffset) return Status::TooOld;
        if (t->iso.frameStart - current > kMaxFramesAhead)
            return Status::BadArgument;  // keeps the tick arithmetic in range
        t->period = p->period;
        // From frame number back to tick: frame 1010 with a frameOffset of 1000 is tick 80.
        t->baseTick = (t->iso.frameStart - options.frameOffset) * 8;
        // Ten entries at period 1 from tick 80 end at tick 89, in the frame that starts at 88, so
        // the transfer completes at 96.
        uint64_t lastFrameTick = t->entryTick(uint32_t(n - 1)) / 8 * 8;
        t->completeTick = lastFrameTick + 8;
        t->nextReportTick =
            t->iso.updateFrequency ? t->baseTick + ticksOfMs(t->iso.updateFrequency) : t->completeTick;
        p->isocKeys.push_back({t->isocDue(), t->isocNext()});
        p->queue.push_back(std::move(t));
    } else {
        if (t->kind == Transfer::Kind::Control) {
            if (p->endpoint.type() != EndpointType::Control) return Status::BadArgument;
            if (t->ctl.setup.wLength && !t->ctl.data) return Status::BadArgument;
            // The first frame boundary after both the clock and the last tick run: from tick 40 it
            // is alignUp(41, 8) = 48.
            t->startTick = alignUp(std::max(now, lastTick) + 1, 8);
            // A control request has one deadline, the shorter of the time-outs that are set: 50
            // and 20 give 20, 50 and 0 give 50.
            uint32_t ms = 0;
            if (t->ctl.noDataTimeoutMs) ms = t->ctl.noDataTimeoutMs;
            if (t->ctl.completionTimeoutMs && (!ms || t->ctl.completionTimeoutMs < ms))
                ms = t->ctl.completionTimeoutMs;
            t->completionMs = ms;
        } else {
            EndpointType type = p->endpoint.type();
            if (type != EndpointType::Bulk && type != EndpointType::Interrupt) return Status::BadArgument;
            if (t->dat.length && !t->dat.data) return Status::BadArgument;
            if (p->halted) return Status::Stall;
            t->noDataMs = t->dat.noDataTimeoutMs;
            t->completionMs = t->dat.completionTimeoutMs;
        }
        bool head = p->queue.empty();
        Transfer& ref = *t;
        p->queue.push_back(std::move(t));
        if (head) {
            // Time-outs start here for a transfer that goes straight to the head; for the others
            // finishHead starts them. Taking the later of the two times keeps a deadline from
            // being counted from before a tick already run.
            activate(ref, std::max(Clock::now(), lastTick * kMicroframeNs));
            // A pipe that had nothing to do is polled from the next tick on,
            // never at the bus times it slept through.
            if (ref.kind == Transfer::Kind::Data)
                p->nextPoll = std::max(p->nextPoll, std::max(now, lastTick) + 1);
        }
    }
    // Comes last, since the pipe's next tick is worked out from the queue and the deadlines set
    // above.
    wakeBusFor(*p);
    return Status::Ok;
}

// ---- HostController -------------------------------------------------------

namespace {
std::atomic<CompletionContext> gDefaultContext{CompletionContext::Workloop};
}

uint64_t frameOffsetFor(uint64_t frame) {
    // With 500 frames elapsed and 2000 wanted, the offset is 1500, so the current frame reads
    // 2000. A number already passed gives 0.
    const uint64_t elapsed = Clock::now() / kFrameNs;
    return frame > elapsed ? frame - elapsed : 0;
}

CompletionContext defaultCompletionContext() {
    return gDefaultContext.load();
}

void setDefaultCompletionContext(CompletionContext context) {
    gDefaultContext.store(context);
}

// Builds the controller with its root hub attached and enumerated, then starts the bus thread.
HostController::HostController(const ControllerOptions& options) : m_core(std::make_shared<Core>()) {
    Core& c = *m_core;
    c.options = options;
    // A port must fit the 4 bits it gets in a location and the 16 places of portsInUse, where 0 is
    // no port; hence 1 to 15.
    if (c.options.rootPorts == 0) c.options.rootPorts = 1;
    if (c.options.rootPorts > 15) c.options.rootPorts = 15;
    c.bandwidthTotal =
        options.periodicBandwidth ? options.periodicBandwidth : (options.speed == Speed::High ? 6144 : 1023);
    c.pool = std::make_unique<CompletionPool>(options.completionThreads, options.maxCompletionThreads,
                                              options.completionContext);
    {
        std::lock_guard<std::mutex> g(c.m);
        c.lastTick = c.nowTick();
        auto s = std::make_unique<Slot>();
        s->core = &c;
        s->function = std::make_shared<Hub>(c.options.rootPorts, options.speed, true);
        s->info.id = c.nextId++;
        s->info.speed = options.speed;
        // Address 1 belongs to the root hub; attach gives out 2 to 127.
        s->info.address = 1;
        s->info.locationID = uint32_t(options.busNumber) << 24;
        s->info.connected = true;
        s->info.isHub = true;
        c.root = s->info.id;
        Slot& ref = *s;
        c.slots[ref.info.id] = std::move(s);
        EndpointDescriptor ep0;
        ep0.wMaxPacketSize = 64;
        ref.pipe0 = c.newPipe(ref.info.id, ep0, options.speed);
        ref.link = c.linkFor(ref.function);
        ref.link->id = ref.info.id;
        {
            FunctionScope scope(&c);
            ref.function->connected(ref.link, options.speed);
            ref.function->busReset();
        }
        c.enumerate(ref);
        // Set here and not by the thread, so that a destructor that comes before the thread has
        // run still waits for it.
        c.busRunning = true;
    }
    // The thread's own reference keeps Core alive until busLoop has returned.
    auto core = m_core;
    startThread([core] { core->busLoop(); }, "usb-bus");
}

// Detaches the devices below the root hub, aborts what is left on any pipe, and then lets the bus
// thread end. Waiting for it gives up the lock, which the thread needs to see `stopping`.
HostController::~HostController() {
    Core& c = *m_core;
    {
        std::unique_lock<std::mutex> g(c.m);
        std::vector<DeviceId> ids;
        for (auto& [id, s] : c.slots)
            if (s->info.parent == c.root && s->info.connected) ids.push_back(id);
        for (DeviceId id : ids) c.detachLocked(id);
        for (auto& [id, p] : c.pipes) c.abortLocked(*p, Status::Aborted);
        c.stopping = true;
        c.busWake.notifyAll();
        while (c.busRunning) c.busEnded.wait(&g);
    }
    // After the bus thread has ended, so that it posts nothing more, and outside the lock, which a
    // posted job may have to take.
    c.pool->stop();
}

const ControllerOptions& HostController::options() const {
    return m_core->options;
}
Speed HostController::speed() const {
    return m_core->options.speed;
}

uint64_t HostController::frameNumber() const {
    return m_core->frameOfTick(m_core->nowTick());
}

uint8_t HostController::microframe() const {
    return m_core->options.speed == Speed::High ? uint8_t(m_core->nowTick() % 8) : 0;
}

uint64_t HostController::frameTimeNs(uint64_t frame) const {
    return frame < m_core->options.frameOffset ? 0 : (frame - m_core->options.frameOffset) * kFrameNs;
}

uint32_t HostController::bandwidthTotal() const {
    return m_core->bandwidthTotal;
}

uint32_t HostController::bandwidthAvailable() const {
    std::lock_guard<std::mutex> g(m_core->m);
    return m_core->bandwidthTotal - std::min(m_core->bandwidthTotal, m_core->bandwidthUsed);
}

DeviceId HostController::rootHub() const {
    return m_core->root;
}

// `path` lists port numbers from the root hub down, the last being the new device's own port. The
// device is connected, reset and enumerated under the lock before this returns; if enumeration
// fails it is detached again, which frees the port.
DeviceId HostController::attach(std::shared_ptr<Function> function, const std::vector<uint8_t>& path,
                                Status* status) {
    Core& c = *m_core;
    auto fail = [&](Status s) {
        if (status) *status = s;
        return kNoDeviceId;
    };
    if (!function || path.empty() || path.size() > 6) return fail(Status::BadArgument);
    // Must stand before the lock guard: locals are destroyed in reverse order, so the mutex is
    // released before the slots go.
    std::vector<std::unique_ptr<Slot>> gone;  // destroyed once the lock is let go
    std::lock_guard<std::mutex> g(c.m);
    // For a device on the root hub this is empty, which is the root hub's own path.
    std::vector<uint8_t> parentPath(path.begin(), path.end() - 1);
    DeviceId parentId = kNoDeviceId;
    for (auto& [id, s] : c.slots)
        if (s->info.connected && s->info.path == parentPath) parentId = id;
    Slot* parent = c.slot(parentId);
    if (!parent || !parent->info.isHub) return fail(Status::NotFound);
    uint8_t port = path.back();
    if (port == 0 || port > parent->function->hubPorts() || port > 15) return fail(Status::BadArgument);
    if (parent->portsInUse[port]) return fail(Status::Busy);
    uint8_t address = 0;
    // The lowest address that no connected device has; that of a detached one can be given out
    // again.
    for (uint8_t a = 2; a < 128 && !address; ++a) {
        bool used = false;
        for (auto& [id, s] : c.slots) used |= s->info.connected && s->info.address == a;
        if (!used) address = a;
    }
    if (!address) return fail(Status::NoBandwidth);

    auto s = std::make_unique<Slot>();
    s->core = &c;
    s->function = std::move(function);
    s->info.id = c.nextId++;
    s->info.parent = parentId;
    s->info.path = path;
    s->info.speed = std::min(s->function->maxSpeed(), parent->info.speed);
    s->info.address = address;
    uint32_t location = uint32_t(c.options.busNumber) << 24;
    // Each port takes 4 bits, from bit 20 down: bus 1 with path 2, 3 gives 0x01230000. Six ports
    // fill the 24 bits, which bounds the path's length.
    for (size_t i = 0; i < path.size(); ++i) location |= uint32_t(path[i] & 15) << (20 - 4 * i);
    s->info.locationID = location;
    s->info.connected = true;
    s->info.isHub = s->function->hubPorts() > 0;
    s->info.busPower = parent->function->portPower();
    Slot& ref = *s;
    c.slots[ref.info.id] = std::move(s);
    parent->portsInUse[port] = 1;
    EndpointDescriptor ep0;
    // 8 bytes until enumerate puts in the size that the device reports.
    ep0.wMaxPacketSize = 8;
    ref.pipe0 = c.newPipe(ref.info.id, ep0, ref.info.speed);
    ref.link = c.linkFor(ref.function);
    ref.link->id = ref.info.id;
    {
        FunctionScope scope(&c);
        ref.function->connected(ref.link, ref.info.speed);
        ref.function->busReset();
    }
    Status result = c.enumerate(ref);
    if (result != Status::Ok) {
        c.detachLocked(ref.info.id);
        gone = c.reapLocked();
        return fail(result);
    }
    if (status) *status = Status::Ok;
    return ref.info.id;
}

void HostController::detach(DeviceId device) {
    std::vector<std::unique_ptr<Slot>> gone;  // destroyed once the lock is let go
    std::lock_guard<std::mutex> g(m_core->m);
    if (device == m_core->root) return;
    m_core->detachLocked(device);
    gone = m_core->reapLocked();
}

void HostController::setDetachListener(std::function<void(DeviceId)> listener) {
    std::lock_guard<std::mutex> g(m_core->m);
    m_core->detachListener = std::move(listener);
}

DeviceInfo HostController::info(DeviceId device) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Slot* s = m_core->slot(device);
    return s ? s->info : DeviceInfo{};
}

std::vector<DeviceInfo> HostController::devices() const {
    std::lock_guard<std::mutex> g(m_core->m);
    std::vector<DeviceInfo> out;
    for (auto& [id, s] : m_core->slots)
        if (s->info.connected) out.push_back(s->info);
    return out;
}

std::shared_ptr<Function> HostController::function(DeviceId device) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Slot* s = m_core->slot(device);
    return s ? s->function : nullptr;
}

DeviceId HostController::deviceAt(const std::vector<uint8_t>& path) const {
    std::lock_guard<std::mutex> g(m_core->m);
    for (auto& [id, s] : m_core->slots)
        if (s->info.connected && s->info.path == path) return id;
    return kNoDeviceId;
}

// Pipes stay open but lose their transfers and halts. A bus reset leaves a device without its
// address, so the old one is set again; the descriptors are not read anew.
Status HostController::resetDevice(DeviceId device) {
    Core& c = *m_core;
    std::lock_guard<std::mutex> g(c.m);
    Slot* s = c.slot(device);
    if (!s) return c.wasDevice(device) ? Status::NoDevice : Status::NotFound;
    if (!s->info.connected) return Status::NoDevice;
    for (PipeId pid : s->pipes)
        if (Pipe* p = c.pipe(pid)) {
            c.abortLocked(*p, Status::Aborted);
            p->halted = false;
        }
    {
        FunctionScope scope(&c);
        s->function->busReset();
    }
    ControlReply r = c.hostRequest(*s, SetupPacket{0x00, kSetAddress, s->info.address, 0, 0}, nullptr);
    return r.status == Status::Ok ? Status::Ok : Status::NotResponding;
}

PipeId HostController::pipeZero(DeviceId device) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Slot* s = m_core->slot(device);
    return s ? s->pipe0 : kNoPipe;
}

Status HostController::openPipe(DeviceId device, const EndpointDescriptor& endpoint, PipeId* pipe) {
    Core& c = *m_core;
    std::lock_guard<std::mutex> g(c.m);
    if (pipe) *pipe = kNoPipe;
    Slot* s = c.slot(device);
    if (!s) return c.wasDevice(device) ? Status::NoDevice : Status::NotFound;
    if (!s->info.connected) return Status::NoDevice;
    // Control and bulk pipes reserve nothing. A high-speed endpoint of 1024 bytes with 3
    // transactions needs 3072, so two of them use up the default total of 6144.
    uint32_t need = 0;
    if (endpoint.type() == EndpointType::Isochronous || endpoint.type() == EndpointType::Interrupt)
        need = uint32_t(endpoint.packetBytes()) *
               (s->info.speed == Speed::High ? endpoint.transactionsPerMicroframe() : 1);
    if (need > c.bandwidthTotal - std::min(c.bandwidthTotal, c.bandwidthUsed)) return Status::NoBandwidth;
    PipeId id = c.newPipe(device, endpoint, s->info.speed);
    Pipe* p = c.pipe(id);
    p->bandwidth = need;
    p->policyPacket = uint16_t(need);
    c.bandwidthUsed += need;
    if (pipe) *pipe = id;
    return Status::Ok;
}

// The abort comes first, as it finds held-back completions by the pipe's id, and the erase last,
// as it destroys what `p` points to. A pipe whose device has been reaped has no slot to be taken
// from and is closed all the same.
void HostController::closePipe(PipeId pipe) {
    Core& c = *m_core;
    std::lock_guard<std::mutex> g(c.m);
    Pipe* p = c.pipe(pipe);
    if (!p) return;
    c.abortLocked(*p, Status::Aborted);
    c.releaseBandwidth(*p);
    if (Slot* s = c.slot(p->device)) {
        if (s->pipe0 == pipe) s->pipe0 = kNoPipe;
        s->pipes.erase(std::remove(s->pipes.begin(), s->pipes.end(), pipe), s->pipes.end());
    }
    std::vector<Pipe*>& byType = c.pipesByType[size_t(p->endpoint.type())];
    byType.erase(std::remove(byType.begin(), byType.end(), p), byType.end());
    c.pipes.erase(pipe);
}

Status HostController::abortPipe(PipeId pipe) {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    if (!p) return Status::NotFound;
    m_core->abortLocked(*p, Status::Aborted);
    return Status::Ok;
}

Status HostController::setPipePolicy(PipeId pipe, uint16_t maxPacketSize, uint8_t interval) {
    (void)interval;
    Core& c = *m_core;
    std::lock_guard<std::mutex> g(c.m);
    Pipe* p = c.pipe(pipe);
    if (!p) return Status::NotFound;
    EndpointType type = p->endpoint.type();
    if (type != EndpointType::Isochronous && type != EndpointType::Interrupt) return Status::BadArgument;
    uint32_t limit = uint32_t(p->endpoint.packetBytes()) *
                     (p->speed == Speed::High ? p->endpoint.transactionsPerMicroframe() : 1);
    if (maxPacketSize > limit) return Status::BadArgument;
    if (!c.deviceConnected(p->device)) return Status::NoDevice;
    // The pipe's present share counts as free: with a total of 1023, 900 in use and 300 of these
    // its own, 123 + 300 = 423 can be had.
    uint32_t available = c.bandwidthTotal - std::min(c.bandwidthTotal, c.bandwidthUsed) + p->bandwidth;
    if (maxPacketSize > available) return Status::NoBandwidth;
    c.bandwidthUsed = c.bandwidthUsed - p->bandwidth + maxPacketSize;
    p->bandwidth = maxPacketSize;
    p->policyPacket = maxPacketSize;
    return Status::Ok;
}

// Clears the host's side alone; the device is sent nothing. New transfers are accepted again from
// here on.
Status HostController::clearPipeHalt(PipeId pipe) {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    if (!p) return Status::NotFound;
    p->halted = false;
    p->nextPoll = 0;
    p->dirty = true;
    m_core->busWake.notifyAll();
    return Status::Ok;
}

bool HostController::pipeHalted(PipeId pipe) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    return p && p->halted;
}

uint32_t HostController::pipeBandwidth(PipeId pipe) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    return p ? p->bandwidth : 0;
}

EndpointDescriptor HostController::pipeEndpoint(PipeId pipe) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    return p ? p->endpoint : EndpointDescriptor{};
}

DeviceId HostController::pipeDevice(PipeId pipe) const {
    std::lock_guard<std::mutex> g(m_core->m);
    Pipe* p = m_core->pipe(pipe);
    return p ? p->device : kNoDeviceId;
}

// The data pointer refers to the caller's buffer, which must stay valid until the completion runs.
// A refusal means that it will not run.
Status HostController::submitControl(PipeId pipe, const ControlTransfer& transfer, CompletionFn completion) {
    auto t = TransferPool::get().take();
    t->kind = Transfer::Kind::Control;
    t->ctl = transfer;
    t->done = std::move(completion);
    std::lock_guard<std::mutex> g(m_core->m);
    Status s = m_core->submit(pipe, std::move(t));
    if (s != Status::Ok) ++m_core->stats.refused;
    return s;
}

Status HostController::submitData(PipeId pipe, const DataTransfer& transfer, CompletionFn completion) {
    auto t = TransferPool::get().take();
    t->kind = Transfer::Kind::Data;
    t->dat = transfer;
    t->done = std::move(completion);
    std::lock_guard<std::mutex> g(m_core->m);
    Status s = m_core->submit(pipe, std::move(t));
    if (s != Status::Ok) ++m_core->stats.refused;
    return s;
}

// framesUpdated is called by the thread that serves or aborts the transfer, under the controller's
// lock, while the completion runs as a job of the pool.
Status HostController::submitIsoc(PipeId pipe, IsocTransfer transfer, IsocCompletionFn completion) {
    auto t = TransferPool::get().take();
    t->kind = Transfer::Kind::Isoc;
    t->iso = std::move(transfer);
    t->isocDone = std::move(completion);
    std::lock_guard<std::mutex> g(m_core->m);
    Status s = m_core->submit(pipe, std::move(t));
    if (s != Status::Ok) ++m_core->stats.refused;
    return s;
}

// Submits a transfer and blocks the caller until it completes.
static TransferResult runSynchronously(HostController::Core& core, PipeId pipe, std::unique_ptr<Transfer> t) {
    const bool fromWorkloop = core.pool->workloop() && CompletionPool::onPoolThread();
    if (fromWorkloop) {
        char what[256];
        if (t->kind == Transfer::Kind::Control)
            std::snprintf(
                what, sizeof what,
                "a USB completion sends a synchronous device request (pipe %u, request %02X %02X) on "
                "the controller's workloop, which stalls every pipe of the controller",
                unsigned(pipe), unsigned(t->ctl.setup.bmRequestType), unsigned(t->ctl.setup.bRequest));
        else
            std::snprintf(
                what, sizeof what,
                "a USB completion sends a synchronous transfer (pipe %u) on the controller's workloop, "
                "which stalls every pipe of the controller",
                unsigned(pipe));
        reportFault(what);
    }
    SyncWait wait;
    // Must be set before submit takes the transfer over, since deliver goes by it to choose how
    // the result is handed back.
    t->waiter = &wait;
    // Waiting gives up this lock, so that the bus thread can serve the transfer. The wait has no
    // limit of its own: with no time-out in the transfer and a silent device, an abort has to end
    // it. A thread that already holds the lock, as in a bus callback, must not come here.
    std::unique_lock<std::mutex> g(core.m);
    Status s = core.submit(pipe, std::move(t));
    if (s != Status::Ok) {
        ++core.stats.refused;
        return TransferResult{s, 0, Clock::now()};
    }
    std::optional<CompletionPool::SyncRequestScope> reported;
    if (fromWorkloop) reported.emplace();
    while (!wait.done) wait.queue.wait(&g);
    return wait.result;
}

TransferResult HostController::control(PipeId pipe, const ControlTransfer& transfer) {
    auto t = TransferPool::get().take();
    t->kind = Transfer::Kind::Control;
    t->ctl = transfer;
    return runSynchronously(*m_core, pipe, std::move(t));
}

TransferResult HostController::data(PipeId pipe, const DataTransfer& transfer) {
    auto t = TransferPool::get().take();
    t->kind = Transfer::Kind::Data;
    t->dat = transfer;
    return runSynchronously(*m_core, pipe, std::move(t));
}

void HostController::post(std::function<void()> job) {
    m_core->pool->post(std::move(job));
}

bool HostController::onCompletionThread() {
    return CompletionPool::onPoolThread();
}

BusStats HostController::stats() const {
    std::lock_guard<std::mutex> g(m_core->m);
    return m_core->stats;
}

}  // namespace sim::usb
