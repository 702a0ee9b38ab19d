// Host and test hooks of the dispatch stand-in.
#pragma once

#include <dispatch/dispatch.h>
#include <mach/mach_types.h>

#include <cstdint>

namespace sim {

// Makes IOKit deliver notification ports' messages through dispatch_async_f
// (idempotent).
void installDispatch();
// Waits until no queue of the task holds or runs work, driving the clock in
// stepped mode; false when `timeoutNs` of machine time passed first.
bool waitForQueuesIdle(task_t task, uint64_t timeoutNs = 10'000'000'000ull);
// Queues alive now (of every task).
int liveDispatchQueues();

}  // namespace sim
