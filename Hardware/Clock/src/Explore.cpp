/*
 * Keeps the process-wide state of seeded exploration: one random stream per Draw kind and one
 * failure plan per AllocationSite, all behind one mutex. explore() reseeds the streams and then
 * raises an atomic flag that the draw functions test before they take the lock. While the flag is
 * down, draws and delays come back as 0. Failures planned by call number work without exploration,
 * whereas random ones need it.
 */
#include "sim/Explore.h"

#include <array>
#include <mutex>

#include "ExploreCore.h"

namespace sim {

namespace detail {
std::atomic<bool> gExploring{false};
std::atomic<bool> gReorder{false};
std::atomic<uint64_t> gSeed{0};
}  // namespace detail

namespace {

// xoshiro256**, seeded through splitmix64: small, fast, and the same on
// every machine.
class Stream {
  public:
    void seed(uint64_t seed, uint64_t salt) {
        // The multiplier is odd, so different salts give one seed different starting points, and
        // each stream gets its own sequence.
        uint64_t x = seed ^ (salt * 0x9E3779B97F4A7C15ull);
        for (uint64_t& word : m_s) word = splitmix(x);
    }
    uint64_t next() {
        const uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }
    // Unbiased in [0, bound).
    uint64_t below(uint64_t bound) {
        // The largest multiple of bound that fits; values from there up are redrawn, since keeping
        // them would favour small remainders. For bound 10 the top 6 values are rejected. bound
        // must not be 0.
        const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
        for (;;) {
            const uint64_t v = next();
            if (v < limit) return v % bound;
        }
    }

  private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    static uint64_t splitmix(uint64_t& x) {
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t m_s[4] = {};
};

// The defaults make an empty range, so no call number fails until one is planned.
struct Plan {
    uint64_t calls = 0;
    uint64_t failures = 0;
    uint64_t failFrom = UINT64_MAX;  // call numbers [failFrom, failTo) fail
    uint64_t failTo = 0;
    uint32_t randomOneIn = 0;
};

struct State {
    std::mutex m;
    ExploreOptions options;
    std::array<Stream, size_t(Draw::kCount)> streams;
    std::array<Plan, size_t(AllocationSite::kCount)> plans;
};
State& state() {
    static State* s = new State;  // never destroyed: fibers may draw late in the process's end
    return *s;
}

// The caller holds s.m, which is not recursive, so code already under the lock draws here and not
// through exploreDraw().
uint64_t drawLocked(State& s, Draw stream, uint64_t bound) {
    if (bound == 0) return 0;
    return s.streams[size_t(stream)].below(bound);
}

}  // namespace

void explore(uint64_t seed) {
    ExploreOptions o;
    o.seed = seed;
    explore(o);
}

void explore(const ExploreOptions& options) {
    State& s = state();
    {
        std::lock_guard<std::mutex> g(s.m);
        s.options = options;
        for (size_t i = 0; i < s.streams.size(); ++i) s.streams[i].seed(options.seed, i + 1);
    }
    detail::gSeed.store(options.seed);
    detail::gReorder.store(options.reorder);
    detail::gExploring.store(true);
    detail::startHangWatch(options.hangSeconds);
}

void exploreOff() {
    // The options stay as they were, so exploreSeed() still tells the last seed afterwards.
    detail::gExploring.store(false);
    detail::stopHangWatch();
    clearAllocationFailures();
}

bool exploring() {
    return detail::exploringNow();
}

uint64_t exploreSeed() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return s.options.seed;
}

ExploreOptions exploreOptions() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return s.options;
}

uint64_t exploreDraw(Draw stream, uint64_t bound) {
    if (!detail::exploringNow() || stream >= Draw::kCount) return 0;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return drawLocked(s, stream, bound);
}

bool exploreChance(Draw stream, uint64_t oneIn) {
    // exploreDraw() answers 0 while exploration is off, which would read as a hit, hence the check
    // before it.
    return oneIn > 0 && detail::exploringNow() && exploreDraw(stream, oneIn) == 0;
}

uint64_t handoffDelayNs(Handoff kind) {
    if (!detail::exploringNow() || Clock::mode() != ClockMode::Stepped) return 0;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    const uint64_t most = kind == Handoff::Completion ? s.options.completionJitterNs
                          : kind == Handoff::Message  ? s.options.messageJitterNs
                                                      : s.options.wakeJitterNs;
    // Leaves before the roll, so a kind without jitter does not advance the Jitter stream.
    if (most == 0) return 0;
    // Mostly on time; now and then a little late; rarely as late as allowed.
    const uint64_t roll = drawLocked(s, Draw::Jitter, 16);
    // Of 16 rolls, 11 give no delay, 4 a short one and 1 the full range. With most = 1000 the
    // short delay is 0 to 250 and the long one 0 to 1000, both ends included.
    if (roll < 11) return 0;
    if (roll < 15) return drawLocked(s, Draw::Jitter, most / 4 + 1);
    return drawLocked(s, Draw::Jitter, most + 1);
}

// ---- allocation failures ---------------------------------------------------

namespace {
// Made on first use: allocators ask before this file's statics are made.
ThreadLocal<int>& platformAllocations() {
    static ThreadLocal<int>* depth = new ThreadLocal<int>;
    return *depth;
}
}  // namespace

// A depth and not a flag, so that the end of an inner scope leaves the outer one in force.
PlatformAllocations::PlatformAllocations() {
    ++*platformAllocations();
}
PlatformAllocations::~PlatformAllocations() {
    --*platformAllocations();
}

bool allocationFails(AllocationSite site) {
    // Exempt calls return before the counter, so they do not shift the numbers of planned
    // failures.
    if (site >= AllocationSite::kCount || *platformAllocations() > 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    Plan& p = s.plans[size_t(site)];
    const uint64_t n = p.calls++;
    bool fail = n >= p.failFrom && n < p.failTo;
    // A planned failure takes no draw from the Allocation stream.
    if (!fail && p.randomOneIn && detail::exploringNow())
        fail = drawLocked(s, Draw::Allocation, p.randomOneIn) == 0;
    if (fail) ++p.failures;
    return fail;
}

uint64_t allocationCalls(AllocationSite site) {
    if (site >= AllocationSite::kCount) return 0;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return s.plans[size_t(site)].calls;
}

uint64_t allocationFailures(AllocationSite site) {
    if (site >= AllocationSite::kCount) return 0;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return s.plans[size_t(site)].failures;
}

void failAllocations(AllocationSite site, uint64_t first, uint64_t count) {
    if (site >= AllocationSite::kCount) return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    Plan& p = s.plans[size_t(site)];
    // Counted from the calls made so far: after 5 calls, first = 2 and count = 3 fail calls 7, 8
    // and 9, numbered from 0. A new range replaces the old one.
    p.failFrom = p.calls + first;
    // Stops at UINT64_MAX, as a wrapped sum would end the range before it starts.
    p.failTo = count > UINT64_MAX - p.failFrom ? UINT64_MAX : p.failFrom + count;
}

void failAllocationsAtRandom(AllocationSite site, uint32_t oneIn) {
    if (site >= AllocationSite::kCount) return;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.plans[size_t(site)].randomOneIn = oneIn;
}

void clearAllocationFailures() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // calls and failures are kept, so the totals run on across plans.
    for (Plan& p : s.plans) {
        p.failFrom = UINT64_MAX;
        p.failTo = 0;
        p.randomOneIn = 0;
    }
}

}  // namespace sim
