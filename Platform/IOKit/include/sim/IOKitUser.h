// Test and platform hooks of user-space IOKit.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstddef>

namespace sim {

// Names (io_object_t) that all tasks hold now.
size_t liveIOKitHandles();

// How a notification port set to a dispatch queue gets its deliveries onto
// that queue. The dispatch stand-in installs its asynchronous call; until one
// is installed IOKit runs each queue's deliveries in order on a simulated
// thread of its own for that queue.
typedef void (*DispatchAsyncFunction)(dispatch_queue_t queue, void* context, void (*work)(void* context));
void setDispatchAsyncFunction(DispatchAsyncFunction function);

}  // namespace sim
