/*
 * Kernel thread, clock and version calls built on the simulator's own threads and clock. A started
 * thread binds its thread object, then runs the continuation within the kernel task's scope.
 */
#include <kern/clock.h>
#include <kern/thread.h>
#include <libkern/version.h>

#include <atomic>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/Task.h>

kern_return_t kernel_thread_start(thread_continue_t continuation, void* parameter, thread_t* new_thread) {
    if (!continuation || !new_thread) return KERN_INVALID_ARGUMENT;
    thread_t t = sim::newThreadObject();  // the caller's reference
    // Taken before the start, so the object survives until the new thread has bound it, even if
    // the caller deallocates its reference at once.
    sim::retainThread(t);                 // the running thread's own
    *new_thread = t;
    sim::startThread(
        [continuation, parameter, t] {
            sim::bindCurrentThread(t);
            sim::releaseThread(t);
            sim::TaskScope inKernel(sim::kernelTask());
            continuation(parameter, 0);
        },
        "kernel_thread");
    return KERN_SUCCESS;
}

kern_return_t thread_terminate(thread_t thread) {
    if (!thread) return KERN_INVALID_ARGUMENT;
    // Only a thread ending itself is supported: it returns from its function next.
    sim::markThreadTerminated(thread);
    return KERN_SUCCESS;
}

void thread_deallocate(thread_t thread) {
    sim::releaseThread(thread);
}

void clock_get_uptime(uint64_t* result) {
    if (result) *result = mach_absolute_time();
}

void clock_get_system_nanotime(uint32_t* secs, uint32_t* nanosecs) {
    uint64_t ns = sim::Clock::now();
    // 2,500,000,000 ns gives 2 seconds and 500,000,000 nanoseconds.
    if (secs) *secs = uint32_t(ns / 1000000000ull);
    if (nanosecs) *nanosecs = uint32_t(ns % 1000000000ull);
}

namespace {
int gVersionMajor = 10;
}
// A read-only view of the variable, so a later setKernelMajorVersion shows through it.
const int& version_major = gVersionMajor;

void sim::setKernelMajorVersion(int major) {
    gVersionMajor = major;
}
