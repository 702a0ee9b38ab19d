// Boots and halts the simulated machine that the package runs on.
#pragma once

#include <string>

namespace sim {

struct MachineOptions {
    bool realTime = true;       // false: stepped clock, as the tests run it
    bool echoKernelLog = true;  // kernel log lines to standard output as they come
    int kernelMajorVersion = 10;
};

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
