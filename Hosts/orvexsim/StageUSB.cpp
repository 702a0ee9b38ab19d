// The USB stage: the simulated Orvex is plugged into the machine's bus and
// its descriptors are read through IOUSBFamily, as a driver reads them, and
// printed as a person reads them.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <IOKit/usb/IOUSBDevice.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>
#include <sim/usb/Descriptors.h>

#include "Stage.h"

namespace {

std::string stringOf(IOUSBDevice* device, UInt8 index) {
    char text[256] = {};
    if (index) device->GetStringDescriptor(index, text, sizeof text);
    return text;
}

}  // namespace

// Plugs the device in at the given speed, prints what it says of itself and
// unplugs it again. False when the device could not be read.
bool runUSBStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    using namespace sim;
    USBBus bus;
    OrvexOptions options;
    options.maxSpeed = stage.fullSpeed ? usb::Speed::Full : usb::Speed::High;
    auto orvex = std::make_shared<OrvexDevice>(options);
    IOReturn status = kIOReturnError;
    IOUSBDevice* device = bus.plug(orvex, {1}, &status);
    if (!device) {
        orvexsim::say("== USB: the device did not enumerate (0x%08X)\n", unsigned(status));
        return false;
    }
    const usb::Speed speed = usb::Speed(device->GetSpeed());
    orvexsim::say("== USB: %s plugged into port 1 of bus 0x%02X, %s, address %u, location 0x%08X\n",
                  stringOf(device, device->GetProductStringIndex()).c_str(),
                  bus.controller().options().busNumber, usb::speedName(speed), device->GetAddress(),
                  device->GetLocationID());

    uint8_t bytes[18] = {};
    IOUSBDevRequest request{0x80, kUSBRqGetDescriptor, kUSBDeviceDesc << 8, 0, sizeof bytes, bytes, 0};
    auto descriptor = device->DeviceRequest(&request) ? std::nullopt
                                                      : usb::DeviceDescriptor::parse(bytes, request.wLenDone);
    std::vector<uint8_t> config(4096);
    bool ok = descriptor && device->GetConfigurationDescriptor(1, config.data(), UInt32(config.size())) == 0;
    usb::ConfigurationDescriptor parsed;
    usb::ParseResult result;
    if (ok) result = usb::parseConfiguration(config.data(), config.size(), parsed);
    if (!ok || !result.ok) {
        orvexsim::say("== USB: the descriptors could not be read%s%s\n", result.error.empty() ? "" : ": ",
                      result.error.c_str());
        bus.unplug(device);
        return false;
    }
    orvexsim::say("%s", usb::describeDevice(*descriptor, stringOf(device, descriptor->iManufacturer),
                                            stringOf(device, descriptor->iProduct),
                                            stringOf(device, descriptor->iSerialNumber))
                            .c_str());
    orvexsim::say("%s", usb::describeConfiguration(parsed, speed).c_str());
    bus.unplug(device);
    orvexsim::say("== USB: unplugged\n");
    report.add(usb::speedName(speed));
    report.add(std::to_string(parsed.bNumInterfaces) + " interfaces");
    return true;
}
