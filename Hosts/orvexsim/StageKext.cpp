// Stage: the kernel extension. Its bundle goes into the kernel's driver
// catalogue, the simulated Orvex is plugged into the machine's USB bus, IOKit
// matches the personality and starts the service; then the device is
// unplugged and the service is terminated and freed.
#include <cstdio>
#include <memory>
#include <string>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// Reads the driver's own objects through the live service, so runKextStage calls it between
// plugging and unplugging; after the unplug these pointers may no longer be followed.
void showService(KVKernelDeviceTEMBRAORVEX* service) {
    KVDevice* device = service->m_pDevice;
    const QS_DeviceDescriptor& d = device->mDevDesc;
    // OSDynamicCast yields null both for an absent property and for one that is not an OSString;
    // the line then prints an empty deviceUID.
    OSString* uid = OSDynamicCast(OSString, service->getProperty("deviceUID"));
    orvexsim::say("== service %s started on %04X:%04X release %04X (%s speed), deviceUID \"%s\"\n",
                  service->getMetaClass()->getClassName(), d.idVendor, d.idProduct, d.bcdDevice,
                  device->mbIsUSB2Device ? "high" : "full", uid ? uid->getCStringNoCopy() : "");
    orvexsim::say(
        "   device families: Zentrope %s, raw MIDI %s, bulk in/isochronous out %s, no digital %s; hubs %u\n",
        device->isZentropeCompatible() ? "yes" : "no",
        device->isZentropeCompatibleWithRawMidi() ? "yes" : "no",
        device->isKorvaneBulkInIsocOutDevice() ? "yes" : "no", device->wqHasNoDigital() ? "yes" : "no",
        device->mNumHubs);
    const APIDeviceInfo* info = device->getAPIDeviceInfoPtr();
    // A null info ends the loop before its first pass. The index c is not the number printed: that
    // is the configuration value from the device information.
    for (int c = 0; info && c < info->m_uNumConfigurations; ++c) {
        const APIConfigInfo& config = info->m_cConfigurations[c];
        orvexsim::say("   configuration %d: %d interfaces\n", config.m_uConfigurationValue,
                      config.m_uNumInterfaces);
        for (int i = 0; i < config.m_uNumInterfaces; ++i) {
            // The interface count comes from the API information, the details from the parsed
            // descriptor at the same index. An interface that the parsed side lacks is skipped.
            const KVConfigurationDescriptor* parsed = device->getConfigurationDescriptor(c);
            const KVInterfaceDescriptor* interface = parsed ? parsed->getInterface(uint8_t(i)) : nullptr;
            if (!interface) continue;
            orvexsim::say("     interface %d: class %d subclass %d, %d alternate(s)\n", i,
                          interface->bInterfaceClass, interface->bInterfaceSubClass,
                          interface->mAlternates.getCount());
        }
    }
}

// Counts by walking the iterator to its end, so a result of 0 covers both an empty and a null
// iterator.
unsigned servicesOfClass() {
    OSDictionary* matching = IOService::serviceMatching("KVKernelDeviceTEMBRAORVEX");
    OSIterator* found = IOService::getMatchingServices(matching);
    // The lookup does not consume the dictionary, so the reference from serviceMatching is given
    // back here; the iterator is released below for the same reason.
    matching->release();
    unsigned n = 0;
    while (found && found->getNextObject()) ++n;
    if (found) found->release();
    return n;
}

}  // namespace

// Plugs the device in at the given speed, shows the service that IOKit
// started for it, unplugs it; false when no service started or something of
// it stayed behind.
bool runKextStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    sim::bootIOKit();
    // Taken after the boot and before the bundle is loaded, so what booting sets up belongs to the
    // starting state.
    const orvexsim::KernelCensus census;
    bool ok = true;

    std::string error;
    const char* bundle = ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext";
    if (!sim::KextCatalogue::loadBundle(bundle, &error)) {
        orvexsim::say("== kernel extension not loaded: %s\n", error.c_str());
        return false;
    }
    orvexsim::say("== kernel extension %s loaded from %s\n",
                  sim::KextCatalogue::loadedBundles().back().c_str(), bundle);
    {
        // The bus and the device live in this block, so they are destroyed before the catalogue is
        // reset and the census checked.
        sim::USBBus bus;
        sim::OrvexOptions options;
        options.maxSpeed = stage.fullSpeed ? sim::usb::Speed::Full : sim::usb::Speed::High;
        auto orvex = std::make_shared<sim::OrvexDevice>(options);
        orvexsim::say("== plugging in the Tembra Orvex\n");
        IOReturn status = kIOReturnError;
        IOUSBDevice* nub = bus.plug(orvex, {1}, &status);
        // A nub whose client is of another class counts as no service, the same as a failed plug.
        auto* service = nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()) : nullptr;
        if (service) {
            showService(service);
            report.add("service started");
        } else {
            orvexsim::say("== no service started (plug status 0x%08X)\n", unsigned(status));
            ok = false;
        }
        orvexsim::say("== unplugging the Tembra Orvex\n");
        if (nub) bus.unplug(nub);
        // Counted after the unplug; a single service still registered fails the stage.
        const unsigned registered = servicesOfClass();
        orvexsim::say("== services of the extension's class still registered: %u\n", registered);
        ok = ok && registered == 0;
    }
    sim::KextCatalogue::reset();
    // The census check stands first in the condition, so it runs and reports even when an earlier
    // step has set ok to false.
    return census.check("kernel extension", report) && ok;
}
