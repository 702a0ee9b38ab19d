// Serial dispatch queues of the simulated machine. A queue belongs to the
// process (task) that made it; its work items run one at a time, in the order
// they were queued, on a simulated thread of that process. A queue lives while
// it is retained or holds work. Blocks are C++ callables here.
#pragma once

#include <cstdint>
#include <functional>

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void (*dispatch_function_t)(void* context);
typedef std::function<void()> dispatch_block_t;

#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t) nullptr)

// A new serial queue with one reference for the caller.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_retain(dispatch_queue_t queue);
void dispatch_release(dispatch_queue_t queue);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs the work on the queue and waits for it (at once when the caller is
// that queue's own thread).
void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
