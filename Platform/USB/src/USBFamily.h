// What the IOUSBFamily classes keep of the simulated bus. Not part of the
// family's interface: only its own sources include this.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <IOKit/usb/IOUSBControllerV2.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <IOKit/usb/IOUSBInterface.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <sim/USBBus.h>
#include <sim/usb/HostController.h>

IOReturn toIOReturn(sim::usb::Status status);
AbsoluteTime absoluteTime(uint64_t ns);

// One bus: the host controller and the nubs of its connected devices.
struct USBFamilyCore {
    std::mutex lock;
    std::shared_ptr<sim::usb::HostController> hc;  // null once the bus is gone
    sim::USBBusOptions options;
    IOUSBController* controller = nullptr;               // retained
    std::map<sim::usb::DeviceId, IOUSBDevice*> devices;  // retained; connected ones, the root hub too
    std::map<sim::usb::DeviceId, std::shared_ptr<sim::usb::Function>> functions;
    std::weak_ptr<USBFamilyCore> self;

    std::shared_ptr<sim::usb::HostController> bus() {
        std::lock_guard<std::mutex> g(lock);
        return hc;
    }
};

struct IOUSBControllerState {
    std::shared_ptr<USBFamilyCore> core;
};

struct IOUSBDeviceState {
    std::shared_ptr<USBFamilyCore> core;
    sim::usb::DeviceId id = 0;
    sim::usb::PipeId pipeZeroId = 0;
    sim::usb::DeviceInfo info;
    IOUSBDeviceDescriptor descriptor{};
    std::vector<sim::usb::ConfigurationDescriptor> configs;
    IOUSBPipe* pipeZero = nullptr;            // retained
    std::mutex lock;                          // guards what follows
    std::vector<IOUSBInterface*> interfaces;  // retained; of the current configuration
    uint8_t configValue = 0;
};

struct IOUSBInterfaceState {
    std::shared_ptr<USBFamilyCore> core;
    IOUSBDevice* device = nullptr;  // retained
    sim::usb::DeviceId deviceId = 0;
    sim::usb::ConfigurationDescriptor config;
    uint8_t number = 0;
    std::mutex lock;  // guards what follows
    uint8_t alternate = 0;
    IOUSBInterfaceDescriptor image{};
    std::vector<IOUSBPipe*> pipes;  // retained; of the open alternate setting
};

struct IOUSBPipeState {
    std::shared_ptr<USBFamilyCore> core;
    sim::usb::PipeId pipe = 0;
    sim::usb::DeviceId device = 0;
    sim::usb::PipeId pipeZero = 0;
    sim::usb::EndpointDescriptor endpoint;
    IOUSBEndpointDescriptor descriptor{};
    bool control = false;
    std::atomic<bool> closed{false};
};

struct USBFamilyAccess {
    static IOUSBControllerState*& state(IOUSBController* c) { return c->m_state; }
    static IOUSBDeviceState*& state(IOUSBDevice* d) { return d->m_state; }
    static IOUSBInterfaceState*& state(IOUSBInterface* i) { return i->m_state; }
    static IOUSBPipeState*& state(IOUSBPipe* p) { return p->m_state; }
    static const IOUSBDeviceState* state(const IOUSBDevice* d) { return d->m_state; }
    static const IOUSBInterfaceState* state(const IOUSBInterface* i) { return i->m_state; }
    static const IOUSBPipeState* state(const IOUSBPipe* p) { return p->m_state; }
};

// Family internals shared by its sources.
namespace usbfamily {
extern const IORegistryPlane* usbPlane();
IOUSBPipe* makePipe(const std::shared_ptr<USBFamilyCore>& core, sim::usb::DeviceId device,
                    sim::usb::PipeId pipe, sim::usb::PipeId pipeZero,
                    const sim::usb::EndpointDescriptor& endpoint);
// The pipe's bus side goes; transfers still pending end with kIOReturnAborted.
void closePipe(IOUSBPipe* pipe);
IOUSBInterface* makeInterface(const std::shared_ptr<USBFamilyCore>& core, IOUSBDevice* device,
                              const sim::usb::ConfigurationDescriptor& config, uint8_t number);
IOUSBDevice* makeDevice(const std::shared_ptr<USBFamilyCore>& core, sim::usb::DeviceId id,
                        IOService* provider, IORegistryEntry* usbParent);
// A control request on a device's pipe zero; synchronous.
IOReturn request(const std::shared_ptr<USBFamilyCore>& core, sim::usb::PipeId pipeZero, IOUSBDevRequest& req,
                 UInt32 noDataTimeout, UInt32 completionTimeout,
                 sim::usb::Origin origin = sim::usb::Origin::Client);
// Unplug by device id (the bus side first, then the nubs); any thread.
void unplug(const std::shared_ptr<USBFamilyCore>& core, sim::usb::DeviceId id, bool busSideDone);
IOUSBDevice* plug(const std::shared_ptr<USBFamilyCore>& core, std::shared_ptr<sim::usb::Function> function,
                  const std::vector<uint8_t>& path, IOReturn* status);
}  // namespace usbfamily
