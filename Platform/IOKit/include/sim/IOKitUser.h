// Test and platform hooks of user-space IOKit.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// Names (io_object_t) that all tasks hold now.
size_t liveIOKitHandles();

// How a notification port set to a dispatch queue gets its deliveries onto
// that queue. The dispatch stand-in installs its asynchronous call; until one
// is installed IOKit runs each queue's deliveries in order on a simulated
// thread of its own for that queue.
typedef void (*DispatchAsyncFunction)(dispatch_queue_t queue, void* context, void (*work)(void* context));
void setDispatchAsyncFunction(DispatchAsyncFunction function);

// The method calls that user space makes on its connections, as a test
// reads them back. Only calls made while recording is on are kept.
struct ConnectionCall {
    task_t task = nullptr;    // the calling process
    io_connect_t connection;  // its name in that process
    uint32_t type;            // the type it was opened with (while recording), else ~0u
    uint32_t selector;
    std::vector<uint64_t> scalarsIn;
    std::vector<uint8_t> structIn;
    std::vector<uint64_t> scalarsOut;  // what came back (only on success)
    std::vector<uint8_t> structOut;
    kern_return_t result;
    uint64_t returnedAt;  // machine time when the call came back
};
void recordConnectionCalls(bool on);
void clearConnectionCalls();
// In the order they came back; of every process, or of one process and
// (when not 0) one of its connections.
std::vector<ConnectionCall> connectionCalls();
std::vector<ConnectionCall> connectionCalls(task_t task, io_connect_t connection = 0);

}  // namespace sim
