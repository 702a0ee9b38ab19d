// orvexsim: boots the simulated machine and runs the driver package's main
// road as far as it is built, printing what a person would look at.
#include <cstdio>
#include <cstring>
#include <string>

#include <IOKit/IOLib.h>
#include <KVIOTrace.h>
#include <KVMemory.h>
#include <Machine.h>
#include <kern/thread.h>
#include <mach/semaphore.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>

// The stages run in this order after the boot thread has finished, each with the chosen port
// speed, and each reports success as true. One false is enough to make the exit status 1.
bool runUSBStage(bool fullSpeed);
bool runKextStage(bool fullSpeed);
bool runStartStage(bool fullSpeed);
bool runConfigStage(bool fullSpeed);
bool runClientsStage(bool fullSpeed);

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvexsim [options]\n"
                 "\n"
                 "Boots a simulated Intel Mac and runs the Tembra Orvex driver package on it:\n"
                 "the kernel extension's log lines appear as the kernel writes them, followed\n"
                 "by a summary of what ran.\n"
                 "\n"
                 "options:\n"
                 "  --stepped     run on the stepped clock (as the tests do) instead of real time\n"
                 "  --quiet       do not echo kernel log lines\n"
                 "  --speed full|high\n"
                 "                plug the Orvex into a full- or high-speed port (default high)\n"
                 "  --help        show this text\n");
}

struct BootProbe {
    semaphore_t done;
};

// The first kernel thread: proves the kernel's threads, trace and log work.
void bootThread(void* p, int) {
    auto* probe = static_cast<BootProbe*>(p);
    {
        // The inner braces end the trace's life before the semaphore is signalled, so its
        // destructor has run by the time main goes on.
        KVIOTrace trace("orvexsim::bootThread", 1);
        trace.trace("kernel thread running");
        IOSleep(1);
        trace.trace("machine time (ms)", int(sim::Clock::now() / sim::kNsPerMs));
    }
    semaphore_signal(probe->done);
    thread_terminate(current_thread());
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering sends each line out as it ends, even into a pipe or file, which keeps stdout
    // in step with what goes to stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::MachineOptions options;
    bool fullSpeed = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--stepped")) {
            options.realTime = false;
        } else if (!std::strcmp(argv[i], "--quiet")) {
            options.echoKernelLog = false;
        } else if (!std::strcmp(argv[i], "--speed") && i + 1 < argc &&
                   (!std::strcmp(argv[i + 1], "full") || !std::strcmp(argv[i + 1], "high"))) {
            // The ++i consumes the value along with the option. A missing value, or one other than
            // full or high, fails the condition above and ends as an unknown option with status 2.
            fullSpeed = !std::strcmp(argv[++i], "full");
        } else {
            std::fprintf(stderr, "orvexsim: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    std::printf("== booting the simulated machine (%s clock)\n", options.realTime ? "real-time" : "stepped");
    sim::Machine machine(options);

    BootProbe probe{};
    // The count starts at 0, so main blocks until bootThread signals. The probe lives on main's
    // stack, and this wait keeps it valid while the thread uses it.
    semaphore_create(current_task(), &probe.done, SYNC_POLICY_FIFO, 0);
    thread_t t = nullptr;
    if (kernel_thread_start(bootThread, &probe, &t) != KERN_SUCCESS) {
        std::fprintf(stderr, "orvexsim: kernel thread did not start\n");
        return 1;
    }
    semaphore_wait(probe.done);
    thread_deallocate(t);
    semaphore_destroy(current_task(), probe.done);

    // Each result is kept in its own variable so that a failed stage does not stop the later ones.
    // Chaining the calls with && would skip them.
    bool usbOk = runUSBStage(fullSpeed);
    bool kextOk = runKextStage(fullSpeed);
    bool startOk = runStartStage(fullSpeed);
    bool configOk = runConfigStage(fullSpeed);
    bool clientsOk = runClientsStage(fullSpeed);

    // Halting comes before the counters are read, so the summary shows what is left after
    // shutdown. The count of live blocks is printed but does not affect the exit status.
    bool halted = machine.halt();
    std::printf("== kernel trace lines written: %u\n", traceCounterTotal);
    std::printf("== kernel memory still allocated: %zu blocks\n", sim::KernelAlloc::liveBlocks());
    std::printf("== machine %s\n", halted ? "halted" : "halted with threads still running");
    return halted && usbOk && kextOk && startOk && configOk && clientsOk ? 0 : 1;
}
