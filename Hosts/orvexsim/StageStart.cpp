// Stage: device start. The simulated Orvex is plugged in, the service starts
// it, and this prints what the driver learnt: the device's identity as the
// driver block holds it, its firmware version and channel counts, and the
// capability block the plug-ins will choose formats from.
#include <cstdio>
#include <memory>
#include <string>

#include <APIDeviceInfo.h>
#include <DriverSM.h>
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

// Codes 1 to 3 are the subclasses of the USB audio class. Whatever else an interface carries, 0
// included, is shown as "vendor".
const char* subclassName(uint8_t subclass) {
    switch (subclass) {
        case 1:
            return "audio control";
        case 2:
            return "audio streaming";
        case 3:
            return "MIDI streaming";
        default:
            return "vendor";
    }
}

// Describes one format's sample rates: a continuous format gives its two bounds, as in "44100 to
// 96000 Hz", otherwise the discrete rates are listed.
std::string rates(const APIStreamingInfo& f) {
    if (f.m_bContinuous)
        return std::to_string(f.m_uLowerRate) + " to " + std::to_string(f.m_uUpperRate) + " Hz";
    std::string text;
    // The count comes from the block, so kAPIMaxRates caps it as well; a larger count cannot take
    // the loop past that limit. Two rates, 44100 and 48000, give "44100, 48000", and the unit is
    // added once at the end.
    for (int r = 0; r < f.m_uNumRates && r < kAPIMaxRates; ++r)
        text += (r ? ", " : "") + std::to_string(f.m_uRates[r]);
    return text.empty() ? "no rates" : text + " Hz";
}

// Reads through mpDriverSM without a test, so the caller must have checked it, as runStartStage
// does.
void showIdentity(const KVDevice& device) {
    const DriverSM& sm = *device.mpDriverSM;
    // The release number is binary-coded decimal, so its two bytes are printed in hexadecimal:
    // 0x0123 reads as "1.23". A speed code of 2 is high speed; other codes print as full.
    orvexsim::say("== device start: \"%s\" by \"%s\", %04X:%04X release %X.%02X, %s speed%s\n",
                  sm.mProductText, sm.mVendorText, sm.devDesc.m_uVendorID, sm.devDesc.m_uProductID,
                  sm.devDesc.m_uRelease >> 8, sm.devDesc.m_uRelease & 0xFF,
                  sm.devDesc.m_uSpeed == 2 ? "high" : "full",
                  sm.mIsUSB2Device ? " (driven as a USB 2 device)" : "");
    orvexsim::say("   device UID %s, driver block %u bytes (marker %u)\n", sm.mDeviceUID,
                  unsigned(sizeof(DriverSM)), sm.mMagic);
    // One byte for each part, highest first: 0x01020304 prints as "1.2.3 build 4".
    const uint32_t v = device.mFirmwareVersion;
    orvexsim::say("   firmware %u.%u.%u build %u (0x%08X); the device reports %d outputs and %d inputs\n",
                  v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, v,
                  device.mDeviceSpecific.mReadNumOutputs, device.mDeviceSpecific.mReadNumInputs);
    const QsChannelSettings& s = sm.mCurrentSettings;
    orvexsim::say("   start settings: %u Hz, %u inputs of %u bits, %u outputs of %u bits, configuration %u\n",
                  s.iFrequency, s.iInChannels, s.iInResolution, s.iOutChannels, s.iOutResolution,
                  s.iConfiguration);
}

// Walks the block from configurations to interfaces to alternate settings to endpoints. Each loop
// is held both by the block's own count and by the kAPIMax limit for that level, so keep both
// tests when adding a level. Without a block it prints nothing, and the stage does not fail for
// it.
void showCapabilities(const KVDevice& device) {
    const APIDeviceInfo* info = device.getAPIDeviceInfoPtr();
    if (!info) return;
    orvexsim::say("== capability block (%u bytes): %d configuration(s)\n", unsigned(sizeof(APIDeviceInfo)),
                  info->m_uNumConfigurations);
    for (int c = 0; c < info->m_uNumConfigurations && c < kAPIMaxConfigurations; ++c) {
        const APIConfigInfo& config = info->m_cConfigurations[c];
        orvexsim::say("   configuration %d (value %d):\n", c, config.m_uConfigurationValue);
        for (int i = 0; i < config.m_uNumInterfaces && i < kAPIMaxInterfaces; ++i) {
            const APIInterfaceInfo& interface = config.m_cInterfaces[i];
            orvexsim::say("     interface %d, %s: %d format(s)\n", interface.m_uInterfaceNumber,
                          subclassName(interface.m_uInterfaceSubClass), interface.m_uNumFormats);
            for (int f = 0; f < interface.m_uNumFormats && f < kAPIMaxFormats; ++f) {
                const APIInterfaceAlternateInfo& e = interface.m_cFormats[f];
                orvexsim::say("       alternate %d: %d channels of %d bits at %s;", e.m_uAlternateSetting,
                              e.m_cStreaming.m_uNumChannels, e.m_cStreaming.m_uBitResolution,
                              rates(e.m_cStreaming).c_str());
                // Bit 7 of an endpoint address gives the direction: 0x81 is "in", 0x02 is "out".
                // The endpoints continue the line of their alternate setting, which the newline
                // after the loop ends.
                for (int p = 0; p < e.m_uNumEndpoints && p < kAPIMaxEndpoints; ++p)
                    orvexsim::say(" %s 0x%02X (%d bytes)", e.m_cEndpoints[p].m_uAddress & 0x80 ? "in" : "out",
                                  e.m_cEndpoints[p].m_uAddress, e.m_cEndpoints[p].m_uMaxPacketSize);
                orvexsim::say("\n");
            }
        }
        // What the plug-ins would ask for: the device's own counts at 24 bits, 44100 Hz.
        const uint8_t outputs = uint8_t(device.mDeviceSpecific.mReadNumOutputs);
        const uint8_t inputs = uint8_t(device.mDeviceSpecific.mReadNumInputs);
        // The scan is given the index c, not m_uConfigurationValue; the two are printed side by
        // side above and need not be equal.
        APIDeviceInfoScanResult out = scanAPIDeviceInfo(*info, uint32_t(c), 44100, 24, outputs, false, true);
        APIDeviceInfoScanResult in = scanAPIDeviceInfo(*info, uint32_t(c), 44100, 24, inputs, false, false);
        // A "not found" here is only shown: it does not change the stage's result. Both scan
        // results go into the one bandwidth figure.
        orvexsim::say("     %d outputs %s, %d inputs %s at 44100 Hz, 24 bits: %u bytes per millisecond\n",
                      outputs, out.m_bFound ? "found" : "not found", inputs,
                      in.m_bFound ? "found" : "not found", usbCalculateBandwidth(out, in));
    }
}

}  // namespace

// Plugs the device in, shows what its start read and built, unplugs it;
// false when the service did not start or something of it stayed behind.
bool runStartStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    // Taken before anything is plugged in and checked after the inner block has ended, so that the
    // plug and its options are already destroyed when the census looks for leftovers.
    const orvexsim::KernelCensus census;
    bool ok = true;
    {
        sim::OrvexOptions options;
        options.outputPairs = 2;  // a unit that reports 4 outputs
        orvexsim::PluggedOrvex plug(stage, options, "== plugging in the Tembra Orvex\n");
        // Leaves at once: no figures are added and the census is not checked.
        if (!plug.loaded()) return false;
        KVDevice* device = plug.device();
        // Both pointers are needed by the two show functions. If either is null the stage is
        // marked failed but carries on, so the unplugging and the census still happen.
        if (device && device->mpDriverSM) {
            showIdentity(*device);
            showCapabilities(*device);
            const uint32_t v = device->mFirmwareVersion;
            // The summary figure leaves out the build byte: 0x01020304 becomes "firmware 1.2.3".
            report.add("firmware " + std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
                       std::to_string((v >> 8) & 0xFF));
            report.add(std::to_string(device->mDeviceSpecific.mReadNumOutputs) + " outputs, " +
                       std::to_string(device->mDeviceSpecific.mReadNumInputs) + " inputs");
        } else {
            ok = false;
        }
        // Nothing below uses the device pointer; the figures above were copied into the report as
        // text first.
        plug.unplug();
    }
    // The census check stands first so that it runs even when ok is already false; the other way
    // round, && would skip it.
    return census.check("device start", report) && ok;
}
