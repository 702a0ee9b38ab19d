#include "KVHALPending.h"

#include <CoreAudio/CoreAudio.h>

#include <deque>
#include <mutex>

namespace KVHALPending {
namespace {

constexpr int64_t kWho = int64_t(kAudioHardwareUnknownPropertyError);
constexpr int64_t kNotRunning = int64_t(kAudioHardwareNotRunningError);

// What an absent operation answers until a test says otherwise.
constexpr int64_t defaultResult(Op op) {
    switch (op) {
        case Op::GetCurrentTime:
            return kNotRunning;  // no clock without the IO thread's passes
        case Op::GetPropertyInfo:
        case Op::GetProperty:
        case Op::SetProperty:
            return kWho;
        default:
            return 0;  // not done: no IOProc, no IO buffers
    }
}

struct Journal {
    std::mutex m;
    std::deque<Entry> entries;
    int64_t results[int(Op::Count)];
    Journal() { resetLocked(); }
    void resetLocked() {
        for (int i = 0; i < int(Op::Count); ++i) results[i] = defaultResult(Op(i));
    }
};
// An object of the library, not of the heap: a process's copy of the bundle
// takes it along when it is unloaded.
Journal& journal() {
    static Journal j;
    return j;
}

}  // namespace

int64_t call(const Entry& e) {
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    j.entries.push_back(e);
    if (j.entries.size() > kCapacity) j.entries.pop_front();
    return e.op < Op::Count ? j.results[int(e.op)] : 0;
}

uint32_t count() {
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    return uint32_t(j.entries.size());
}

bool entry(uint32_t index, Entry& out) {
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    if (index >= j.entries.size()) return false;
    out = j.entries[index];
    return true;
}

void clear() {
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    j.entries.clear();
}

void setResult(Op op, int64_t result) {
    if (op >= Op::Count) return;
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    j.results[int(op)] = result;
}

void resetResults() {
    Journal& j = journal();
    std::lock_guard<std::mutex> g(j.m);
    j.resetLocked();
}

}  // namespace KVHALPending
