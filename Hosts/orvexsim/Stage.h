// The stages of the main job: each plugs the simulated Orvex in, shows one
// capability of the package as a person would look at it, and reports a line
// of figures for the summary table.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <mach/mach_types.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/Task.h>
#include <sim/device/OrvexDevice.h>

class IOUSBDevice;
class KVDevice;
class KVKernelDeviceTEMBRAORVEX;
namespace sim {
class USBBus;
class OrvexConnection;
}  // namespace sim

namespace orvexsim {

struct StageOptions {
    bool fullSpeed = false;
};

// What a stage tells the summary table: key figures, separated by ", ".
struct StageReport {
    std::string figures;
    void add(const std::string& figure) { figures += (figures.empty() ? "" : ", ") + figure; }
};

using StageRun = bool (*)(const StageOptions&, StageReport&);

struct Stage {
    const char* name;
    const char* what;
    StageRun run;
};

// Every stage, in the order they run.
const std::vector<Stage>& stages();

// The person's console: the process's standard output as it was when the
// main job began. Inside a simulated process standard output is that
// process's own (it is captured), so stages write here.
FILE* console();
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void sayText(const std::string& text) {
    std::fputs(text.c_str(), console());
}

// Kernel objects and memory blocks alive when it was made; a stage is clean
// when it leaves none of its own behind.
class KernelCensus {
  public:
    KernelCensus()
        : m_objects((sim::bootIOKit(), sim::liveOSObjects())),
          m_blocks(long(sim::KernelAlloc::liveBlocks())) {}
    int objectsLeft() const { return sim::liveOSObjects() - m_objects; }
    long blocksLeft() const { return long(sim::KernelAlloc::liveBlocks()) - m_blocks; }
    // Prints the leftovers (if any), adds them to the report; true when none.
    bool check(const char* stage, StageReport& report) const {
        const int objects = objectsLeft();
        const long blocks = blocksLeft();
        if (objects || blocks) {
            say("== %s: %d kernel objects and %ld memory blocks left over\n", stage, objects, blocks);
            report.add(std::to_string(objects) + " objects and " + std::to_string(blocks) + " blocks left");
            return false;
        }
        report.add("nothing left over");
        return true;
    }

  private:
    int m_objects;
    long m_blocks;
};

// The kernel extension loaded and one simulated Orvex plugged into a bus of
// its own for the length of a stage (at full speed when the stage says so);
// unplugged, and the driver catalogue emptied, when it goes. Says what it
// does on the console.
class PluggedOrvex {
  public:
    PluggedOrvex(const StageOptions& stage, sim::OrvexOptions options, const char* announce);
    ~PluggedOrvex();
    PluggedOrvex(const PluggedOrvex&) = delete;
    PluggedOrvex& operator=(const PluggedOrvex&) = delete;

    bool loaded() const { return m_loaded; }  // the kernel extension's bundle was loaded
    KVKernelDeviceTEMBRAORVEX* service() const { return m_service; }
    KVDevice* device() const;  // the service's device object, when it started
    sim::OrvexDevice& orvex() { return *m_orvex; }
    sim::USBBus& bus() { return *m_bus; }
    void unplug();

  private:
    bool m_loaded = false;
    std::unique_ptr<sim::USBBus> m_bus;
    std::shared_ptr<sim::OrvexDevice> m_orvex;
    IOUSBDevice* m_nub = nullptr;
    KVKernelDeviceTEMBRAORVEX* m_service = nullptr;
};

// A simulated user process for the length of a scope; `run` calls into it.
class Process {
  public:
    Process(int pid, const char* name) : m_task(sim::createTask(pid, name)) {}
    ~Process() {
        sim::killTask(m_task);
        sim::releaseTask(m_task);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    task_t task() const { return m_task; }
    template <class Body>
    void run(Body&& body) {
        sim::TaskScope in(m_task);
        body();
    }

  private:
    task_t m_task;
};

// Audio request 6 for the product's usual format (44100 Hz, 2 in and 2 out at
// 24 bits) on an audio connection.
IOReturn configureProduct(sim::OrvexConnection& connection);

}  // namespace orvexsim

bool runBootStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runUSBStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runKextStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runStartStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runConfigStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runClientsStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runHostsStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runPanelStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runUninstallStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runControlsStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runMidiStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runPlaybackStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runLoopbackStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runAudioServerStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runDeviceLogicStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runCoreMIDIStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runHALStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runHALIOStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runAudioIOStage(const orvexsim::StageOptions&, orvexsim::StageReport&);
bool runAudioChangesStage(const orvexsim::StageOptions&, orvexsim::StageReport&);

namespace orvexsim {
// The soak runs only when asked for (--soak), on the stepped clock.
struct SoakStageOptions {
    double minutes = 60;
    uint64_t seed = 1;
};
bool runSoakStage(const StageOptions&, const SoakStageOptions&, StageReport&);
}  // namespace orvexsim
