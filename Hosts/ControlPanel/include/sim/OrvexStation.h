// The desk a person sits at: the machine's USB bus with the kernel
// extension from the build in the driver catalogue, and simulated Orvexes
// plugged into its root ports and out again.
//
// Threads: the host's own (plug and unplug run IOKit matching and
// termination on it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sim/device/OrvexDevice.h>

class IOUSBDevice;
class KVKernelDeviceTEMBRAORVEX;

namespace sim {

class USBBus;

class OrvexStation {
  public:
    // Boots IOKit, loads TembraOrvexAudio.kext from the build, makes the bus.
    OrvexStation();
    // Unplugs every device, forgets the extension's personalities.
    ~OrvexStation();
    OrvexStation(const OrvexStation&) = delete;
    OrvexStation& operator=(const OrvexStation&) = delete;

    bool ready() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // A new Orvex in the next free root port; its number, or -1.
    int plug(const OrvexOptions& options = {});
    // The same with a device made (and scripted) by the caller.
    int plug(std::shared_ptr<OrvexDevice> device);
    void unplug(int number);
    void unplugAll();
    bool plugged(int number) const;
    std::shared_ptr<OrvexDevice> device(int number) const;
    // The kernel extension's service on the device (null when none started).
    KVKernelDeviceTEMBRAORVEX* service(int number) const;

  private:
    struct Slot {
        std::shared_ptr<OrvexDevice> device;
        IOUSBDevice* nub = nullptr;
    };
    std::string m_error;
    std::unique_ptr<USBBus> m_bus;
    std::vector<Slot> m_slots;
};

// The built kernel extension's bundle (host path).
std::string builtKextPath();

}  // namespace sim
