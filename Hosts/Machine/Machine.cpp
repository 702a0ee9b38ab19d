/*
 * Applies a machine's options to the shared clock, kernel log and kernel version, moves the clock
 * on for a long uptime, and at the first halt waits up to two seconds for threads to end.
 */
#include "Machine.h"

#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

namespace sim {

bool bootAtUptime(uint64_t uptimeNs) {
    return uptimeNs <= Clock::now() || Clock::jumpTo(uptimeNs);
}

Machine::Machine(const MachineOptions& options) : m_options(options) {
    Clock::setMode(options.realTime ? ClockMode::Real : ClockMode::Stepped);
    KernelLog::setEcho(options.echoKernelLog);
    setKernelMajorVersion(options.kernelMajorVersion);
    if (options.uptimeNs) bootAtUptime(options.uptimeNs);
}

Machine::~Machine() {
    halt();
}

bool Machine::halt() {
    if (m_halted) return true;
    m_halted = true;
    return waitForThreadsToEnd(2000 * kNsPerMs);
}

}  // namespace sim
