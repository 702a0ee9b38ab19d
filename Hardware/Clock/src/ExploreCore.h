// What the clock's scheduler and the exploration mode share.
#pragma once

#include <atomic>
#include <cstdint>

#include <sim/Explore.h>

namespace sim::detail {

extern std::atomic<bool> gExploring;
extern std::atomic<bool> gReorder;
extern std::atomic<uint64_t> gSeed;  // also for signal handlers
inline bool exploringNow() {
    return gExploring.load(std::memory_order_relaxed);
}

// The hang watchdog of the clock (Clock.cpp): started and stopped with exploration.
void startHangWatch(unsigned seconds);
void stopHangWatch();

}  // namespace sim::detail
