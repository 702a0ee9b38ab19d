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

// The conversation of user space with its connections: while recording is
// on, every method call with a structure input (IOConnectCallMethod,
// IOConnectCallStructMethod, IOConnectMethodStructureIStructureO) is kept
// with the calling process, the selector, the input bytes, the status and
// the output bytes that came back.
struct ConnectCall {
    int pid = 0;
    io_connect_t connection = 0;
    uint32_t selector = 0;
    std::vector<uint8_t> input;
    kern_return_t status = 0;
    std::vector<uint8_t> output;
};
void recordConnectCalls(bool on);
std::vector<ConnectCall> connectCalls();
void clearConnectCalls();

}  // namespace sim
