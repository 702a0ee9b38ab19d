// Boots and halts the simulated machine that the package runs on.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

struct MachineOptions {
    bool realTime = true;       // false: stepped clock, as the tests run it
    bool echoKernelLog = true;  // kernel log lines to standard output as they come
    int kernelMajorVersion = 10;
    // A long uptime: the machine boots this many nanoseconds after its clocks
    // began, so the host clock (mach_absolute_time) is that large and the USB
    // controllers' frame numbers, which count its milliseconds, are near
    // their wraps when asked for (see uptimeBelowFrame). 0: as always, near zero.
    uint64_t uptimeNs = 0;
};

// An uptime at which the USB controllers' frame number is `leadMs` below
// `frame`: 2^31 frames come after 24.9 days, 2^32 after 49.7.
constexpr uint64_t uptimeBelowFrame(uint64_t frame, uint64_t leadMs = 2000) {
    return (frame - leadMs) * 1000000ull;
}
constexpr uint64_t kUptimeBelowFrame2To31 = uptimeBelowFrame(1ull << 31);
constexpr uint64_t kUptimeBelowFrame2To32 = uptimeBelowFrame(1ull << 32);

// Moves the machine's clocks on to `uptimeNs` (forward only, while no
// simulated thread runs); false when it could not.
bool bootAtUptime(uint64_t uptimeNs);

class Machine {
  public:
    explicit Machine(const MachineOptions& options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineOptions& options() const { return m_options; }
    // Waits for the machine's threads to end; false when some are still running.
    bool halt();

  private:
    MachineOptions m_options;
    bool m_halted = false;
};

}  // namespace sim
