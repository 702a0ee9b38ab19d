// Exploration mode of the stepped clock: one seed chooses, among the
// schedules the real machine could run, the one this run takes.
//
// Off by default: every run takes the one fixed schedule the stepped clock
// has always taken. With a seed:
//  - among the fibers that can run at one machine time (woken together, due
//    at the same deadline, or let go by a yield point), the seed picks which
//    runs next;
//  - at the platform's yield points (a lock or mutex taken or let go, a
//    semaphore or condition signalled, a queue's hand-off, an IOKit message
//    delivered, a USB completion delivered) the seed may let another ready
//    fiber run first, as a processor that is preempted there would;
//  - completions and messages arrive late by a seeded delay within what the
//    real system allows: a completion never before its transfer's frames
//    and never overtaking an earlier one of its pipe, a message never before
//    it was sent and never overtaking an earlier one of its port;
//  - a thread whose timed wait is over wakes a little late now and then, as
//    on a loaded processor (the hardware's own threads wake on time);
//  - allocations that the code checks fail where the plan says (a chosen
//    call, or calls drawn from the seed);
//  - a run in which no fiber switches for a while of wall time (a thread
//    that spins without end) is reported with the seed and the spinning
//    thread's stack.
// All draws come from the seed's own streams, one per purpose, on the one OS
// thread that runs the fibers: the same seed gives the same run, bit for bit.
//
// Exploration needs the stepped clock; in real mode the yield points do
// nothing and nothing is drawn.
#pragma once

#include <cstdint>
#include <string>

#include <sim/Clock.h>

namespace sim {

struct ExploreOptions {
    uint64_t seed = 1;
    // The seed orders what can run at one time (false: the fixed order, for
    // telling a fault of one schedule from one of every schedule).
    bool reorder = true;
    // At a yield point with another fiber ready: the chance, one in this,
    // that it runs first (0: never).
    uint32_t switchOneIn = 4;
    // The most a completion or a message is held back.
    uint64_t completionJitterNs = 1 * kNsPerMs;
    uint64_t messageJitterNs = 2 * kNsPerMs;
    uint64_t wakeJitterNs = 200 * kNsPerUs;
    // Wall seconds without a single switch, while a fiber runs, after which
    // the run is reported as hung (0: never).
    unsigned hangSeconds = 60;
};

// Turns exploration on (for the seed alone, the other options as they come).
void explore(uint64_t seed);
void explore(const ExploreOptions& options);
// Back to the fixed schedule; allocation plans are dropped too.
void exploreOff();
bool exploring();
uint64_t exploreSeed();
ExploreOptions exploreOptions();

// The seed's streams: each purpose draws from its own, so a change in how
// often one is drawn leaves the others as they were.
enum class Draw : uint8_t { Order, Switch, Jitter, Allocation, Scenario, kCount };
// A number in [0, bound) (0 when bound is 0 or exploration is off).
uint64_t exploreDraw(Draw stream, uint64_t bound);
// True one time in `oneIn` (never when oneIn is 0 or exploration is off).
bool exploreChance(Draw stream, uint64_t oneIn);

// A place where a real processor could switch to another thread. Exploring,
// on a fiber: the seed may let another ready fiber run first. The caller
// holds no host mutex here (it may be a wait).
void yieldPoint(WaitSite site = WaitSite::here());

// How late a hand-off of this kind comes: a delay drawn from the seed
// (mostly none), 0 when not exploring.
enum class Handoff : uint8_t { Completion, Message, Wake };
uint64_t handoffDelayNs(Handoff kind);

// ---- allocation failures ---------------------------------------------------

// The allocators whose failures the code checks: the kernel's (IOMalloc,
// IOMallocAligned and what is built on them, OSObject creation, IOLockAlloc)
// and the plug-ins' (their nothrow new, malloc and calloc).
enum class AllocationSite : uint8_t { Kernel, PlugIn, kCount };

// The allocator asks: true when this call must fail. Every call counts.
bool allocationFails(AllocationSite site);
// Calls counted at the site since the process began.
uint64_t allocationCalls(AllocationSite site);
// The calls numbered [first, first + count) counted from now fail (first 0:
// the next call).
void failAllocations(AllocationSite site, uint64_t first, uint64_t count = 1);
// Each call fails one time in `oneIn`, drawn from the seed's Allocation
// stream (exploration must be on); 0 stops it.
void failAllocationsAtRandom(AllocationSite site, uint32_t oneIn);
// Calls that failed at the site since the process began.
uint64_t allocationFailures(AllocationSite site);
void clearAllocationFailures();

// While one lives, the calling thread's allocations neither fail nor count:
// the platform's own books (the registry's lists it copies to walk them),
// which are not the code under test.
class PlatformAllocations {
  public:
    PlatformAllocations();
    ~PlatformAllocations();
    PlatformAllocations(const PlatformAllocations&) = delete;
    PlatformAllocations& operator=(const PlatformAllocations&) = delete;
};

}  // namespace sim
