/*
 * Keeps the probes fired while recording is on in one process-wide list. Each is stored with its
 * own copy of names and arguments, and readers get a snapshot taken under the same lock.
 */
#include <atomic>
#include <mutex>

#include <dtrace/usdt.h>
#include <sim/Probes.h>

namespace {

std::atomic<int> gRecording{0};
std::mutex& lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::vector<sim::ProbeFire>& fires() {
    static auto* v = new std::vector<sim::ProbeFire>;
    return *v;
}

}  // namespace

extern "C" int __dtrace_recording(void) {
    // A relaxed load is enough for this early check, as __dtrace_record tests the flag again.
    return gRecording.load(std::memory_order_relaxed);
}

extern "C" void __dtrace_record(const char* provider, const char* probe, int count,
                                const uint64_t* arguments) {
    if (!gRecording.load()) return;
    sim::ProbeFire f{provider ? provider : "", probe ? probe : "", {}};
    if (arguments && count > 0) f.arguments.assign(arguments, arguments + count);
    std::lock_guard<std::mutex> g(lock());
    fires().push_back(std::move(f));
}

namespace sim {

void recordProbes(bool on) {
    std::lock_guard<std::mutex> g(lock());
    // Stopping clears the list too, so fetch recordedProbes before turning recording off.
    fires().clear();
    gRecording = on ? 1 : 0;
}

std::vector<ProbeFire> recordedProbes() {
    std::lock_guard<std::mutex> g(lock());
    return fires();
}

}  // namespace sim
