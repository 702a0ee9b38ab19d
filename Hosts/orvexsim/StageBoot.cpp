// Stage: boot. The machine's first kernel thread proves that kernel threads,
// the trace and the log work, and that the clock moves.
#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <kern/thread.h>
#include <mach/semaphore.h>
#include <sim/Clock.h>

#include "Stage.h"

namespace {

// Starts one kernel thread, waits for it and takes the time it noted as proof that it ran. The
// probe lives on the waiting function's stack and carries the semaphore in and the time out, so
// the thread must not touch it after signalling. The initial -1 marks a time never written, which
// fails the stage.
struct BootProbe {
    semaphore_t done;
    int ms = -1;
};

void bootThread(void* p, int) {
    auto* probe = static_cast<BootProbe*>(p);
    {
        // The inner scope ends the trace before the signal, because thread_terminate does not
        // return and would leave its destructor unrun.
        KVIOTrace trace("orvexsim::bootThread", 1);
        trace.trace("kernel thread running");
        IOSleep(1);
        probe->ms = int(sim::Clock::now() / sim::kNsPerMs);
        trace.trace("machine time (ms)", probe->ms);
    }
    semaphore_signal(probe->done);
    thread_terminate(current_thread());
}

}  // namespace

bool runBootStage(const orvexsim::StageOptions&, orvexsim::StageReport& report) {
    BootProbe probe{};
    semaphore_create(current_task(), &probe.done, SYNC_POLICY_FIFO, 0);
    thread_t t = nullptr;
    if (kernel_thread_start(bootThread, &probe, &t) != KERN_SUCCESS) {
        orvexsim::say("== boot: the kernel thread did not start\n");
        semaphore_destroy(current_task(), probe.done);
        return false;
    }
    semaphore_wait(probe.done);
    thread_deallocate(t);
    semaphore_destroy(current_task(), probe.done);
    orvexsim::say("== boot: a kernel thread ran, traced and slept; machine time %d ms\n", probe.ms);
    report.add("kernel thread ran at " + std::to_string(probe.ms) + " ms");
    return probe.ms >= 0;
}
