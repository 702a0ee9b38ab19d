// The bus in the registry: controller, root hub, and plugging devices in and out.
#include <algorithm>

#include <sim/Clock.h>
#include <sim/usb/Hub.h>

#include "USBFamily.h"

using sim::usb::DeviceId;

namespace usbfamily {

namespace {
// The hub a nub hangs on, as the bus told it when the nub was made (the bus
// forgets a device once it is gone). Caller holds core.lock.
DeviceId parentOf(const USBFamilyCore& core, DeviceId id) {
    // An id that isn't in the map gives kNoDeviceId, which also ends the upward walk in unplug.
    auto it = core.devices.find(id);
    if (it == core.devices.end()) return sim::usb::kNoDeviceId;
    const IOUSBDeviceState* st = USBFamilyAccess::state(it->second);
    return st ? st->info.parent : sim::usb::kNoDeviceId;
}
}  // namespace

// Attaches the function to the bus, builds its nub below the parent hub's nub and publishes it.
// The returned nub isn't retained for the caller; the reference belongs to the device map.
IOUSBDevice* plug(const std::shared_ptr<USBFamilyCore>& core, std::shared_ptr<sim::usb::Function> function,
                  const std::vector<uint8_t>& path, IOReturn* status) {
    auto hc = core->bus();
    if (!hc) {
        if (status) *status = kIOReturnNoDevice;
        return nullptr;
    }
    sim::usb::Status s;
    DeviceId id = hc->attach(function, path, &s);
    if (id == sim::usb::kNoDeviceId) {
        if (status) *status = toIOReturn(s);
        return nullptr;
    }
    IOUSBDevice* parent = nullptr;
    {
        std::lock_guard<std::mutex> g(core->lock);
        auto it = core->devices.find(hc->info(id).parent);
        if (it != core->devices.end()) {
            parent = it->second;
            // Retained under the lock, because an unplug on another thread could release the hub
            // as soon as the lock is dropped.
            parent->retain();
        }
    }
    IOUSBDevice* nub = parent ? makeDevice(core, id, parent, parent) : nullptr;
    if (parent) parent->release();
    if (!nub) {
        // Without a parent or a nub the attach is undone, so the bus doesn't keep a device the
        // registry can't show. Both cases report kIOReturnNoMemory.
        hc->detach(id);
        if (status) *status = kIOReturnNoMemory;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(core->lock);
        // Entered before registerService, so a driver that matches there already finds the device
        // in the map. The lock is released first, since bus() takes the same non-recursive mutex
        // and would deadlock.
        core->devices[id] = nub;
        core->functions[id] = std::move(function);
    }
    if (status) *status = kIOReturnSuccess;
    // Published: IOKit matching runs now, on this thread.
    nub->registerService();
    return nub;
}

void unplug(const std::shared_ptr<USBFamilyCore>& core, DeviceId id, bool busSideDone) {
    auto hc = core->bus();
    if (hc && !busSideDone) hc->detach(id);
    // The device and every device below it; the hub's clients go with it.
    std::vector<IOUSBDevice*> gone;
    IOUSBDevice* top = nullptr;
    {
        std::lock_guard<std::mutex> g(core->lock);
        auto it = core->devices.find(id);
        // Makes a repeated unplug harmless to the nubs: whoever comes second finds no entry and
        // leaves.
        if (it == core->devices.end()) return;
        top = it->second;
        std::vector<DeviceId> ids;
        for (auto& [other, nub] : core->devices) {
            // Each device's parents are followed upwards until id turns up or the chain ends. With
            // device 5 on hub 2, unplug(2) takes 2 because it is id itself, and 5 because its
            // parent is 2.
            bool below = other == id;
            for (DeviceId p = parentOf(*core, other); !below && p != sim::usb::kNoDeviceId;
                 p = parentOf(*core, p))
                below = p == id;
            if (below) ids.push_back(other);
        }
        // Erased only after the search, since the walk looks up the hubs in between and erasing
        // inside the range loop would invalidate its iterator. The map's references move to gone.
        for (DeviceId other : ids) {
            gone.push_back(core->devices[other]);
            core->functions.erase(other);
            core->devices.erase(other);
        }
    }
    // Runs without the lock, as terminating can call into drivers that use the bus. top is also in
    // gone, so it must not be touched after the loop.
    top->terminate();
    for (IOUSBDevice* d : gone) {
        d->terminate();  // already inactive when it hung below `top`
        d->release();
    }
}

}  // namespace usbfamily

namespace sim {

USBBus::USBBus(const USBBusOptions& options) : m_core(std::make_shared<USBFamilyCore>()) {
    // A weak pointer, since a shared one would make the core keep itself alive.
    m_core->self = m_core;
    m_core->options = options;
    m_core->hc = std::make_shared<usb::HostController>(options.controller);
    IOUSBController* c = options.controllerV2 ? new IOUSBControllerV2 : new IOUSBController;
    c->init();
    USBFamilyAccess::state(c) = new IOUSBControllerState{m_core};
    c->setName(options.controllerV2 ? "USB2 Controller Simulation" : "USB Controller Simulation");
    char location[16];
    // The bus number becomes the top byte of the location, printed without leading zeros: bus 2
    // gives 0x02000000, shown as "2000000".
    snprintf(location, sizeof location, "%x", unsigned(options.controller.busNumber) << 24);
    c->setLocation(location);
    c->attachToParent(IORegistryEntry::getRegistryRoot(), usbfamily::usbPlane());
    c->attach(IOService::getServiceRoot());
    // Takes over the reference from new, which the destructor releases.
    m_core->controller = c;
    c->registerService();

    usb::HostController& hc = *m_core->hc;
    // The root hub hangs directly on the controller, which is both its provider and its parent in
    // the USB plane.
    IOUSBDevice* root = usbfamily::makeDevice(m_core, hc.rootHub(), c, c);
    m_core->devices[hc.rootHub()] = root;
    root->registerService();

    // A device that leaves by itself (cable pulled by a script) is taken out of the registry.
    std::weak_ptr<USBFamilyCore> weak = m_core;
    // The core owns the controller and the controller owns this listener, so a shared pointer here
    // would close a cycle and none of them would be freed. The true says the device has already
    // left the bus.
    hc.setDetachListener([weak](usb::DeviceId id) {
        if (auto core = weak.lock()) usbfamily::unplug(core, id, true);
    });
}

USBBus::~USBBus() {
    std::vector<usb::DeviceId> roots;
    std::shared_ptr<usb::HostController> hc = m_core->bus();
    {
        std::lock_guard<std::mutex> g(m_core->lock);
        // Only devices directly on the root hub are collected, as unplug takes everything below
        // them along. The calls wait until the lock is dropped because unplug takes it itself.
        for (auto& [id, nub] : m_core->devices)
            if (hc && usbfamily::parentOf(*m_core, id) == hc->rootHub()) roots.push_back(id);
    }
    for (usb::DeviceId id : roots) usbfamily::unplug(m_core, id, false);
    IOUSBDevice* root = nullptr;
    IOUSBController* controller = nullptr;
    {
        std::lock_guard<std::mutex> g(m_core->lock);
        if (hc) {
            auto it = m_core->devices.find(hc->rootHub());
            if (it != m_core->devices.end()) root = it->second;
        }
        // Clearing the map releases nothing. The root hub's reference lives on in root and is
        // dropped below, after the devices that hung on it have gone.
        m_core->devices.clear();
        m_core->functions.clear();
        controller = m_core->controller;
        m_core->controller = nullptr;
    }
    if (root) {
        root->terminate();
        root->release();
    }
    if (controller) {
        controller->terminate();
        controller->detachFromParent(IORegistryEntry::getRegistryRoot(), usbfamily::usbPlane());
        controller->release();
    }
    hc->setDetachListener(nullptr);
    {
        std::lock_guard<std::mutex> g(m_core->lock);
        // Nubs and pipes that clients still hold keep the core alive. From here on bus() gives
        // them null, and their calls end in errors such as kIOReturnNoDevice.
        m_core->hc.reset();
    }
    hc.reset();  // the controller's threads end here, unless a transfer in progress still holds it
}

usb::HostController& USBBus::controller() {
    return *m_core->hc;
}

IOUSBController* USBBus::ioController() {
    std::lock_guard<std::mutex> g(m_core->lock);
    // Not retained for the caller, and null once the destructor has taken the controller out.
    return m_core->controller;
}

IOUSBDevice* USBBus::rootHub() {
    std::lock_guard<std::mutex> g(m_core->lock);
    // Reads hc directly, since bus() would lock the mutex this thread already holds.
    auto it = m_core->devices.find(m_core->hc->rootHub());
    return it == m_core->devices.end() ? nullptr : it->second;
}

IOUSBDevice* USBBus::plug(std::shared_ptr<usb::Function> device, const std::vector<uint8_t>& path,
                          IOReturn* status) {
    return usbfamily::plug(m_core, std::move(device), path, status);
}

IOUSBDevice* USBBus::plugHub(const std::vector<uint8_t>& path, uint8_t ports, usb::Speed speed,
                             bool selfPowered) {
    return plug(std::make_shared<usb::Hub>(ports, speed, false, selfPowered), path);
}

void USBBus::unplug(IOUSBDevice* device) {
    if (!device) return;
    IOUSBDeviceState* st = USBFamilyAccess::state(device);
    // Goes by the id stored in the nub, so the caller's pointer is not used again after this.
    if (st) usbfamily::unplug(m_core, st->id, false);
}

void USBBus::unplug(const std::vector<uint8_t>& path) {
    usb::DeviceId id = m_core->hc->deviceAt(path);
    // An empty path unplugs nothing, even if the controller finds a device for it.
    if (id != usb::kNoDeviceId && !path.empty()) usbfamily::unplug(m_core, id, false);
}

IOUSBDevice* USBBus::deviceAt(const std::vector<uint8_t>& path) {
    usb::DeviceId id = m_core->hc->deviceAt(path);
    std::lock_guard<std::mutex> g(m_core->lock);
    auto it = m_core->devices.find(id);
    return it == m_core->devices.end() ? nullptr : it->second;
}

void USBBus::runToFrame(uint64_t frame) {
    // One nanosecond past the frame's time, so the clock has moved beyond the boundary and doesn't
    // stop right on it.
    Clock::advanceTo(m_core->hc->frameTimeNs(frame) + 1);
}

void USBBus::runFrames(uint64_t frames) {
    // Counted from the current frame: at frame 100, runFrames(5) runs to frame 105.
    runToFrame(m_core->hc->frameNumber() + frames);
}

}  // namespace sim
