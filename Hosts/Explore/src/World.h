// What the scenarios share: the machine set up for one run (its file root,
// IOKit, the kernel extension from the build in the catalogue, the plug-ins
// installed, a USB bus), Orvexes to plug in and out, simulated processes,
// actors that run as simulated threads, and the kernel's census, which must
// be what it was once every device is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mach/mach_types.h>
#include <sim/ExploreScenarios.h>
#include <sim/device/OrvexDevice.h>

class IOUSBDevice;
class KVKernelDeviceTEMBRAORVEX;

namespace sim {
class USBBus;
}

namespace sim::explorer {

constexpr uint64_t kMs = 1000000ull;

struct Census {
    long objects = 0, blocks = 0, names = 0, mappings = 0;
    bool operator==(const Census&) const = default;
    std::string text() const;
};
Census takeCensus();

struct WorldOptions {
    int darwin = 13;  // the Audio Server plug-in serves 10.9 and later
    // Boots this long after the clocks began (host time, bus frames).
    uint64_t uptimeNs = 0;
};

class World {
  public:
    World(Run& run, const WorldOptions& options = {});
    // Unplugs what is left, ends the processes, waits for the threads and
    // checks the census.
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    bool ready() const { return m_ready; }
    Run& run() { return m_run; }
    USBBus& bus() { return *m_bus; }

    // The machine paths of the installed plug-ins.
    std::string audioServerBundle() const { return m_asBundle; }
    std::string halBundle() const { return m_halBundle; }

    // An Orvex in root port `port` (1..4); false when no service started.
    bool plug(int port, std::shared_ptr<OrvexDevice> device);
    bool plug(int port, const OrvexOptions& options = {}) {
        return plug(port, std::make_shared<OrvexDevice>(options));
    }
    void unplug(int port);
    // Lets what an unplug set going finish.
    void settleAfterUnplug();
    bool plugged(int port) const;
    std::shared_ptr<OrvexDevice> device(int port) const;
    KVKernelDeviceTEMBRAORVEX* service(int port) const;

    // A simulated thread that runs `body` (in `task` when given) and is
    // counted until it ends.
    void actor(const std::string& name, task_t task, std::function<void()> body);
    int actorsRunning() const { return *m_actors; }
    // Machine time passes (the actors run) until every actor ended or
    // `timeoutMs` passed; false (and a failure) when some still run.
    bool waitForActors(uint64_t timeoutMs, const char* what);

    // The census with the bus up, before the first plug.
    const Census& before() const { return m_before; }
    // Checks that the census is back where it was (after every unplug).
    void checkCensus(const char* when);

  private:
    Run& m_run;
    bool m_ready = false;
    int m_darwin = 10;
    std::string m_root;
    std::string m_asBundle, m_halBundle;
    std::unique_ptr<USBBus> m_bus;
    struct Slot {
        std::shared_ptr<OrvexDevice> device;
        IOUSBDevice* nub = nullptr;
    };
    Slot m_slots[5];
    std::shared_ptr<int> m_actors = std::make_shared<int>(0);
    Census m_boot;    // before the machine was set up
    Census m_before;  // with the bus up, before the first plug
};

// Runs `body` once every `periodMs` of machine time until `until` returns
// true or `limitMs` passed (machine time); the number of rounds.
unsigned every(uint64_t periodMs, uint64_t limitMs, const std::function<bool()>& until,
               const std::function<void()>& body);

}  // namespace sim::explorer
