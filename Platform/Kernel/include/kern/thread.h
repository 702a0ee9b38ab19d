// Kernel threads.
#pragma once
#include <mach/mach_types.h>
#include <mach/thread_policy.h>

typedef void (*thread_continue_t)(void* parameter, int wait_result);

// Starts a kernel thread at `continuation`; the new thread holds its own
// reference and the caller gets one in *new_thread (thread_deallocate).
kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* new_thread);
// On the calling thread: marks it ended; it finishes when its function returns.
kern_return_t thread_terminate(thread_t thread);
void thread_deallocate(thread_t thread);
