// The simulated machine's USB bus as IOKit sees it: an IOUSBController (a
// V2 controller unless asked otherwise) with its root hub in the registry,
// driving a sim::usb::HostController. Plugging a device in enumerates it and
// publishes its IOUSBDevice (registerService, so IOKit matching runs on the
// calling thread); unplugging terminates it.
//
// Threads: any thread may call these; plug and unplug run matching and
// termination on the calling thread.
#pragma once

#include <memory>
#include <vector>

#include <IOKit/IOReturn.h>
#include <sim/usb/HostController.h>

class IOUSBController;
class IOUSBDevice;
struct USBFamilyCore;

namespace sim {

struct USBBusOptions {
    usb::ControllerOptions controller;
    bool controllerV2 = true;  // false: a plain IOUSBController
    // How long a device that re-enumerates stays off the bus.
    uint32_t reEnumerateDelayMs = 100;
};

class USBBus {
  public:
    explicit USBBus(const USBBusOptions& options = {});
    // Unplugs every device and takes the controller out of the registry.
    ~USBBus();
    USBBus(const USBBus&) = delete;
    USBBus& operator=(const USBBus&) = delete;

    usb::HostController& controller();
    IOUSBController* ioController();
    IOUSBDevice* rootHub();

    // Plugs `device` in at `path` (root port, then hub ports). Returns its
    // IOUSBDevice (the bus holds the reference; valid until it is unplugged),
    // or null with the reason in *status.
    IOUSBDevice* plug(std::shared_ptr<usb::Function> device, const std::vector<uint8_t>& path = {1},
                      IOReturn* status = nullptr);
    // A hub with `ports` ports, for devices further down; a bus-powered one
    // gives each port 100 mA instead of 500.
    IOUSBDevice* plugHub(const std::vector<uint8_t>& path, uint8_t ports, usb::Speed speed = usb::Speed::High,
                         bool selfPowered = true);
    // Takes the device (and whatever hangs below it) off the bus; its
    // transfers end with kIOReturnNotResponding and its nub is terminated.
    void unplug(IOUSBDevice* device);
    void unplug(const std::vector<uint8_t>& path);
    // The connected device at `path`, or null.
    IOUSBDevice* deviceAt(const std::vector<uint8_t>& path);

    // Stepped clock: moves it to just past the start of `frame`, so that the
    // bus work due then (entries, completions) has run.
    void runToFrame(uint64_t frame);
    void runFrames(uint64_t frames);

  private:
    std::shared_ptr<USBFamilyCore> m_core;
};

}  // namespace sim
