// How fast the simulated machine runs: the bare stepped clock, and the
// high-speed streaming load of the simulated Orvex on the simulated host
// controller (isochronous OUT, 8 transfers of 8 microframe entries in flight
// and resubmitted from their completions; feedback IN every 4 microframes; a
// continuous bulk IN read; a 1 ms stand-in for the kernel's real-time
// thread), for one device and for 16 devices on one bus. The stepped figures
// are simulated seconds per wall second, context switches (the host's, and
// the stepped clock's own between fibers) and CPU time per simulated
// millisecond; the real-time ones are the bus's lateness (how long
// after its microframe began an OUT entry was taken) and refused
// submissions. The reference is an OS thread handing off to another through
// a condition variable and back, measured in the same run.
//
//   SimClockBench [--benchmark_filter=...]   (ORVEX_BENCH_REAL_S: seconds per real-time case, default 3)
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sim/Clock.h>
#include <sim/device/OrvexDevice.h>
#include <sim/usb/HostController.h>
#include <sim/usb/Hub.h>

namespace {

using namespace sim;
using namespace sim::usb;

// A snapshot of running totals. None of the values means much alone; report() subtracts one
// snapshot from a later one, so the work between the two calls of now() is what gets measured.
struct Usage {
    std::chrono::steady_clock::time_point wall;
    double cpuS = 0;
    long switches = 0;           // the host's context switches
    uint64_t fiberSwitches = 0;  // the stepped clock's, in user space
    uint64_t machineNs = 0;

    static Usage now() {
        Usage u;
        u.wall = std::chrono::steady_clock::now();
        // RUSAGE_SELF covers the whole process, so CPU time and switches of threads other than the
        // caller's are included. User and system time are added, and so are voluntary and
        // involuntary switches.
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        u.cpuS = double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                 double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
        u.switches = r.ru_nvcsw + r.ru_nivcsw;
        u.fiberSwitches = schedulerStats().switches;
        u.machineNs = Clock::now();
        return u;
    }
};

// Sets the figures of a stepped run from the usage before and after it.
void report(benchmark::State& state, const Usage& a, const Usage& b) {
    const double wallS = std::chrono::duration<double>(b.wall - a.wall).count();
    const double simMs = double(b.machineNs - a.machineNs) / 1e6;
    // Both spans are divisors below. When either did not move, the counters are left unset rather
    // than showing infinity.
    if (simMs <= 0 || wallS <= 0) return;
    // For example, 100 simulated ms that took 0.05 s of wall time give 100 / 1000 / 0.05 = 2
    // simulated seconds per wall second.
    state.counters["sim_s/wall_s"] = simMs / 1000 / wallS;
    state.counters["switches/sim_ms"] = double(b.switches - a.switches) / simMs;
    state.counters["fiber_sw/sim_ms"] = double(b.fiberSwitches - a.fiberSwitches) / simMs;
    // Seconds of CPU become microseconds before the division: 0.02 s over 100 simulated ms is 200
    // us per simulated ms.
    state.counters["cpu_us/sim_ms"] = (b.cpuS - a.cpuS) * 1e6 / simMs;
}

// ---- the load -------------------------------------------------------------

constexpr unsigned kOutTransfers = 8, kOutEntries = 8, kOutBytes = 36;
constexpr unsigned kFeedbackTransfers = 8, kFeedbackBytes = 4;
constexpr unsigned kBulkTransfers = 2, kBulkBytes = 4096;

// Shared by the loads of one machine and raised from completions, hence atomics. Relaxed order is
// enough because the counters are plain tallies that guard no other data.
struct Counts {
    std::atomic<uint64_t> completions{0}, refused{0}, tooOld{0};
    void submitted(Status s) {
        // A submission that came too late counts twice, here and in refused, so tooOld is a subset
        // of refused and the two must not be added.
        if (s == Status::TooOld) tooOld.fetch_add(1, std::memory_order_relaxed);
        if (s != Status::Ok) refused.fetch_add(1, std::memory_order_relaxed);
    }
};

// One device's streams: every transfer is resubmitted from its own completion.
class DeviceLoad {
  public:
    DeviceLoad(HostController& bus, std::shared_ptr<OrvexDevice> device, DeviceId id, Counts& counts)
        : m_bus(bus), m_device(std::move(device)), m_id(id), m_counts(counts) {}

    // Brings the device from attached to ready for streaming: control requests first, then the
    // descriptors, then the pipes. It returns false at the first step that fails, and start()
    // relies on the pipes opened here.
    bool configure() {
        // The order matters: USB accepts SET_INTERFACE only in the configured state, so
        // configuration 1 is selected first. The two requests after it select alternate setting 1
        // of interfaces 0 and 1.
        PipeId p0 = m_bus.pipeZero(m_id);
        for (SetupPacket s :
             {SetupPacket{0x00, kSetConfiguration, 1, 0, 0}, SetupPacket{0x01, kSetInterface, 1, 0, 0},
              SetupPacket{0x01, kSetInterface, 1, 1, 0}}) {
            ControlTransfer t;
            t.setup = s;
            t.completionTimeoutMs = 500;
            if (m_bus.control(p0, t).status != Status::Ok) return false;
        }
        auto info = m_bus.info(m_id);
        ConfigurationDescriptor config;
        if (info.configurations.empty() ||
            !parseConfiguration(info.configurations[0].data(), info.configurations[0].size(), config).ok)
            return false;
        // Bit 7 of an endpoint address gives the direction, so 0x01 is an OUT endpoint while 0x85
        // and 0x84 are IN endpoints. A missing endpoint fails the setup before its descriptor is
        // dereferenced.
        for (auto [address, pipe] : {std::pair{uint8_t(0x01), &m_out}, std::pair{uint8_t(0x85), &m_feedback},
                                     std::pair{uint8_t(0x84), &m_bulk}}) {
            const EndpointDescriptor* e = config.anyEndpoint(address);
            if (!e || m_bus.openPipe(m_id, *e, pipe) != Status::Ok) return false;
        }
        // Feedback entries needed to fill one frame of 8 microframes. A period of 4 microframes
        // gives 8 / 4 = 2 entries; the max with 1 keeps a period of 0 from dividing by zero.
        m_feedbackPerFrame =
            8 / std::max<uint32_t>(config.anyEndpoint(0x85)->periodMicroframes(Speed::High), 1);
        return true;
    }

    void start() {
        // Starting two frames ahead leaves time to queue the transfers before the first one is
        // due. With the bus at frame 10, the eight OUT transfers take frames 12 to 19, one frame
        // each.
        m_out0 = m_bus.frameNumber() + 2;
        // The buffers are sized once, before the first submission, because the transfers carry raw
        // pointers into them. Resizing these vectors while transfers are in flight would leave
        // those pointers dangling.
        m_outBuffers.assign(kOutTransfers, std::vector<uint8_t>(kOutEntries * kOutBytes, 0x11));
        // Room for an entry in each of the 8 microframes, the most that m_feedbackPerFrame can be.
        // With 2 entries per frame only 8 of the 32 bytes are requested.
        m_feedbackBuffers.assign(kFeedbackTransfers, std::vector<uint8_t>(8 * kFeedbackBytes));
        m_bulkBuffers.assign(kBulkTransfers, std::vector<uint8_t>(kBulkBytes));
        m_nextOut = m_nextFeedback = m_out0;
        for (unsigned i = 0; i < kOutTransfers; ++i) submitOut(i);
        for (unsigned i = 0; i < kFeedbackTransfers; ++i) submitFeedback(i);
        for (unsigned i = 0; i < kBulkTransfers; ++i) submitBulk(i);
    }

    // Only stops the resubmission; transfers already queued stay with the bus until they complete
    // or are aborted.
    void stop() { m_stopping = true; }

  private:
    // The next free frame of a stream; a stream that fell behind starts again
    // a little ahead of the bus.
    uint64_t takeFrame(std::atomic<uint64_t>& next) {
        // Each submission claims one frame by advancing the counter, so transfers completing close
        // together still get different frames.
        uint64_t f = next.fetch_add(1);
        uint64_t now = m_bus.frameNumber();
        // The frame must lie after the current one. If the counter gives 98 while the bus is at
        // 100, the transfer takes 102 and the counter moves to 103, so the following transfer
        // continues from there instead of falling behind as well.
        if (f <= now) {
            f = now + 2;
            next = f + 1;
        }
        return f;
    }

    void submitOut(unsigned i) {
        IsocTransfer t;
        t.data = m_outBuffers[i].data();
        t.length = m_outBuffers[i].size();
        t.frameStart = takeFrame(m_nextOut);
        // Eight entries of 36 bytes, one per microframe, so a transfer fills exactly one frame and
        // its 288-byte buffer. That is why takeFrame() advances by one per transfer.
        t.reqCounts.assign(kOutEntries, kOutBytes);
        Status s = m_bus.submitIsoc(m_out, std::move(t), [this, i](Status st, const IsocFrame*, uint32_t) {
            m_counts.completions.fetch_add(1, std::memory_order_relaxed);
            // An aborted transfer or a device that no longer responds ends this chain, since
            // submitting again could not succeed and would keep teardown busy. After other
            // statuses the stream goes on with the same buffer.
            if (!m_stopping && st != Status::Aborted && st != Status::NotResponding) submitOut(i);
        });
        m_counts.submitted(s);
    }

    void submitFeedback(unsigned i) {
        IsocTransfer t;
        t.data = m_feedbackBuffers[i].data();
        t.length = m_feedbackBuffers[i].size();
        t.frameStart = takeFrame(m_nextFeedback);
        // The entry count must match the endpoint's interval: these entries together have to span
        // one frame, as takeFrame() hands out frames one at a time.
        t.reqCounts.assign(m_feedbackPerFrame, kFeedbackBytes);
        Status s =
            m_bus.submitIsoc(m_feedback, std::move(t), [this, i](Status st, const IsocFrame*, uint32_t) {
                m_counts.completions.fetch_add(1, std::memory_order_relaxed);
                if (!m_stopping && st != Status::Aborted && st != Status::NotResponding) submitFeedback(i);
            });
        m_counts.submitted(s);
    }

    // Bulk has no schedule, so no frame is claimed here. Two reads are kept queued, so one can
    // still be pending while the other is being resubmitted.
    void submitBulk(unsigned i) {
        DataTransfer t;
        t.data = m_bulkBuffers[i].data();
        t.length = kBulkBytes;
        Status s = m_bus.submitData(m_bulk, t, [this, i](const TransferResult& r) {
            m_counts.completions.fetch_add(1, std::memory_order_relaxed);
            if (!m_stopping && r.status != Status::Aborted && r.status != Status::NotResponding)
                submitBulk(i);
        });
        m_counts.submitted(s);
    }

    HostController& m_bus;
    std::shared_ptr<OrvexDevice> m_device;
    DeviceId m_id;
    Counts& m_counts;
    PipeId m_out = kNoPipe, m_feedback = kNoPipe, m_bulk = kNoPipe;
    uint32_t m_feedbackPerFrame = 2;
    uint64_t m_out0 = 0;
    std::atomic<uint64_t> m_nextOut{0}, m_nextFeedback{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::vector<uint8_t>> m_outBuffers, m_feedbackBuffers, m_bulkBuffers;
};

// Stand-in for the kernel's real-time thread: wakes every millisecond and
// does a little work under a lock.
class RealTimeThread {
  public:
    void start() {
        // The thread captures the shared state and not this object, so the state stays alive until
        // the thread has left its function, even if the object is destroyed earlier.
        auto self = m_state;
        startThread(
            [self] {
                requestRealTimeScheduling();  // as the kernel's does under its time-constraint policy
                // Rounds up to the next whole millisecond: at 3.4 ms the first wake is at 4 ms,
                // and at exactly 3 ms it is also 4 ms.
                uint64_t next = Clock::now() / kNsPerMs * kNsPerMs + kNsPerMs;
                while (!self->stop.load()) {
                    sleepUntil(next);
                    // The deadline advances from the previous deadline and not from the time of
                    // waking, so a late wake does not shift the later ones.
                    next += kNsPerMs;
                    std::lock_guard<std::mutex> g(self->m);
                    ++self->cycles;
                }
                // The flag is set and the queue notified under the mutex that the waiter in stop()
                // holds while testing the flag, so the notification cannot fall between its test
                // and its wait.
                std::lock_guard<std::mutex> g(self->m);
                self->ended = true;
                self->endedQueue.notifyAll();
            },
            "rt");
    }
    void stop() {
        m_state->stop = true;
        std::unique_lock<std::mutex> g(m_state->m);
        while (!m_state->ended) m_state->endedQueue.wait(&g, Clock::now() + 100 * kNsPerMs);
    }

  private:
    struct State {
        std::atomic<bool> stop{false};
        std::mutex m;
        WaitQueue endedQueue;
        bool ended = false;
        uint64_t cycles = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Entries' lateness on the OUT endpoints, in real-time mode.
struct Lateness {
    // Guards both samples and recording, because the bus side appends while the benchmark switches
    // recording on and off.
    std::mutex m;
    std::vector<uint64_t> samples;
    bool recording = false;
};

// `devices` Orvexes on one high-speed bus (behind hubs past four), each with
// its streams, and one real-time thread per device.
class Machine {
  public:
    Machine(unsigned devices, Lateness* lateness) {
        ControllerOptions o;
        o.rootPorts = 4;
        m_bus = std::make_unique<HostController>(o);
        std::vector<std::vector<uint8_t>> paths;
        if (devices <= 4) {
            for (uint8_t p = 1; p <= devices; ++p) paths.push_back({p});
        } else {
            for (uint8_t h = 1; h <= 4; ++h) m_bus->attach(std::make_shared<Hub>(4, Speed::High), {h});
            // Four devices per hub: device 5 goes to hub port 2 and port 2 behind it, device 15 to
            // {4, 4}. Four hubs of four ports hold at most 16 devices.
            for (unsigned i = 0; i < devices; ++i) paths.push_back({uint8_t(1 + i / 4), uint8_t(1 + i % 4)});
        }
        for (auto& path : paths) {
            OrvexOptions d;
            d.feedbackInterval = 3;  // every 4 microframes
            auto device = std::make_shared<OrvexDevice>(d);
            if (lateness) {
                device->setOutConsumer(0x01, [lateness](const StreamContext& c, const uint8_t*, size_t) {
                    // Time from the scheduled start of the microframe to the moment its data is
                    // consumed, in nanoseconds. It is read before taking the lock so that waiting
                    // for the lock does not count as lateness.
                    uint64_t late = Clock::now() - c.when.timeNs;
                    std::lock_guard<std::mutex> g(lateness->m);
                    if (lateness->recording) lateness->samples.push_back(late);
                    return true;
                });
            }
            DeviceId id = m_bus->attach(device, path);
            if (id == kNoDeviceId) continue;
            m_loads.push_back(std::make_unique<DeviceLoad>(*m_bus, device, id, counts));
            // configure() stands on the left so that it runs for this device even when an earlier
            // one has failed; the other way round, && would skip it.
            ok = m_loads.back()->configure() && ok;
            m_threads.push_back(std::make_unique<RealTimeThread>());
        }
        // A device that failed to attach was skipped above without clearing ok; comparing the
        // counts catches it.
        ok = ok && m_loads.size() == devices;
        if (!ok) return;
        for (auto& l : m_loads) l->start();
        for (auto& t : m_threads) t->start();
    }

    ~Machine() {
        // Resubmission has to end before the bus goes, or completions would keep queueing new
        // transfers during the teardown.
        for (auto& l : m_loads) l->stop();
        for (auto& t : m_threads) t->stop();
        // The explicit reset is needed because members are destroyed in reverse order: m_bus is
        // declared first and would outlive m_loads, while its completions use the loads and their
        // buffers.
        m_bus.reset();  // aborts what is still in flight
        waitForThreadsToEnd(1000 * kNsPerMs);
    }

    HostController& bus() { return *m_bus; }
    bool ok = true;
    Counts counts;

  private:
    std::unique_ptr<HostController> m_bus;
    std::vector<std::unique_ptr<DeviceLoad>> m_loads;
    std::vector<std::unique_ptr<RealTimeThread>> m_threads;
};

// ---- stepped --------------------------------------------------------------

void BM_SteppedSleepLoop(benchmark::State& state) {
    Clock::setMode(ClockMode::Stepped);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    startThread(
        [stop] {
            while (!stop->load()) sleepFor(kNsPerMs);
        },
        "sleeper");
    // Lets the sleeper reach its first sleep, so its start-up is not part of the measured span.
    Clock::settle();
    Usage a = Usage::now();
    // One iteration is one simulated second, in which the sleeper wakes about 1000 times.
    for (auto _ : state) Clock::advance(1000 * kNsPerMs);
    Usage b = Usage::now();
    report(state, a, b);
    *stop = true;
    waitForThreadsToEnd(10 * kNsPerMs);
}

void BM_SteppedStreaming(benchmark::State& state) {
    Clock::setMode(ClockMode::Stepped);
    const unsigned devices = unsigned(state.range(0));
    uint64_t completions = 0, refused = 0;
    {
        Machine m(devices, nullptr);
        if (!m.ok) {
            state.SkipWithError("the machine did not come up");
            return;
        }
        Clock::advance(20 * kNsPerMs);  // streams under way
        Usage a = Usage::now();
        // Taken after the run-in, so completions covers only the measured span, whereas refused
        // below counts from the first submission.
        uint64_t c0 = m.counts.completions.load();
        for (auto _ : state) Clock::advance(100 * kNsPerMs);
        Usage b = Usage::now();
        report(state, a, b);
        completions = m.counts.completions.load() - c0;
        refused = m.counts.refused.load();
        state.counters["completions/sim_ms"] =
            double(completions) / (double(b.machineNs - a.machineNs) / 1e6);
    }
    state.counters["refused"] = double(refused);
}

// ---- real time ------------------------------------------------------------

double realSeconds() {
    const char* s = std::getenv("ORVEX_BENCH_REAL_S");
    double v = s ? std::atof(s) : 3.0;
    // atof gives 0 for text that is not a number, so an unreadable, zero or negative setting falls
    // back to 3 seconds.
    return v > 0 ? v : 3.0;
}

void BM_RealTimeStreaming(benchmark::State& state) {
    const unsigned devices = unsigned(state.range(0));
    for (auto _ : state) {
        Clock::setMode(ClockMode::Real);
        // Declared outside the machine's scope because the device's consumer keeps a pointer to
        // it; it must outlive the machine.
        Lateness lateness;
        uint64_t refused = 0;
        {
            Machine m(devices, &lateness);
            if (!m.ok) {
                state.SkipWithError("the machine did not come up");
                break;
            }
            sleepFor(50 * kNsPerMs);
            uint64_t r0 = m.counts.tooOld.load();
            {
                std::lock_guard<std::mutex> g(lateness.m);
                // One OUT entry per microframe makes 8000 samples a second per device. For 3 s and
                // 16 devices, with a fifth to spare, that is 460800, reserved now so that growing
                // the vector does not itself cause lateness.
                lateness.samples.reserve(size_t(realSeconds() * 8000 * devices * 1.2));
                lateness.recording = true;
            }
            sleepFor(uint64_t(realSeconds() * 1e9));
            {
                std::lock_guard<std::mutex> g(lateness.m);
                lateness.recording = false;
            }
            refused = m.counts.tooOld.load() - r0;
        }
        // The mode goes back only after the machine's scope has closed, so its threads and bus are
        // torn down in the mode they ran in.
        Clock::setMode(ClockMode::Stepped);
        std::vector<uint64_t>& v = lateness.samples;
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        // Picks the sample at fraction q of the sorted list, rounded down, and converts it to
        // microseconds. With 1001 samples, 0.99 selects index 990.
        auto at = [&](double q) { return double(v[size_t(q * double(v.size() - 1))]) / 1000.0; };
        // upper_bound finds the first sample greater than 1 ms, so one of exactly 1 ms does not
        // count as over.
        size_t overMs = size_t(v.end() - std::upper_bound(v.begin(), v.end(), kNsPerMs));
        state.counters["late_median_us"] = at(0.5);
        state.counters["late_p99_us"] = at(0.99);
        state.counters["late_max_us"] = double(v.back()) / 1000.0;
        state.counters["over_1ms_%"] = 100.0 * double(overMs) / double(v.size());
        state.counters["refused_too_old"] = double(refused);
    }
}

// ---- reference ------------------------------------------------------------

// Two OS threads handing a token back and forth: two context switches a round.
void BM_ReferenceOsHandoff(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    int turn = 0;
    bool done = false;
    std::thread other([&] {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            // Both threads share one condition variable, so each wait carries its own predicate.
            // It also covers a notification sent before this thread first waits.
            cv.wait(g, [&] { return turn == 1 || done; });
            if (done) return;
            turn = 0;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> g(m);
        turn = 1;
        cv.notify_all();
        cv.wait(g, [&] { return turn == 0; });
    }
    {
        std::lock_guard<std::mutex> g(m);
        // Set under the mutex, with turn back at 0 after the loop, so the other thread wakes
        // because of done and returns; join() would otherwise block.
        done = true;
        cv.notify_all();
    }
    other.join();
}

// Wall time is used because the main thread spends part of each round blocked, which its own CPU
// time would not show.
BENCHMARK(BM_ReferenceOsHandoff)->UseRealTime();
BENCHMARK(BM_SteppedSleepLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SteppedStreaming)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// One iteration, since its length is set by realSeconds() and the counters are assigned afresh
// each time, so a repeat would overwrite the earlier figures.
BENCHMARK(BM_RealTimeStreaming)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The stock main sets no clock mode, so each case that uses the simulated clock selects its own
// mode before it starts threads.
BENCHMARK_MAIN();
