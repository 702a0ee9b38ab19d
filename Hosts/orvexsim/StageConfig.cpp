// Stage: the first configuration. The Orvex is plugged in, its service
// starts, and a client's configuration request (as audio request 6 makes it)
// configures the device: the stage prints the stream format it got, the
// interfaces and pipes the driver opened and the requests the device saw;
// a second request shows the reconfiguration, then the device is unplugged.
#include <cstdio>
#include <memory>
#include <string>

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

const char* transferName(const KVPipeDescriptor* p) {
    switch (p->getTransferType()) {
        case KVPipeDescriptor::kTransferIsochronous:
            return "isochronous";
        case KVPipeDescriptor::kTransferBulk:
            return "bulk";
        case KVPipeDescriptor::kTransferInterrupt:
            return "interrupt";
        default:
            return "control";
    }
}

void showPipe(const char* role, const KVPipeDescriptor* p) {
    if (!p) return;
    orvexsim::say("     %-22s endpoint 0x%02X %s %s, %u bytes%s\n", role, p->m_uAddressByte,
                  p->isIn() ? "IN" : "OUT", transferName(p), unsigned(p->m_uMaxPacketSize),
                  p->mUSBPipe ? "" : " (not open)");
}

void showInterface(const char* role, const KVInterfaceDescriptor* i) {
    if (!i) return;
    orvexsim::say("     %-22s interface %u alternate %u%s\n", role, i->bInterfaceNumber, i->bAlternateSetting,
                  i->getInterface() ? ", open" : "");
}

void showConfiguration(KVKernelDeviceTEMBRAORVEX* service, IOReturn result, sim::OrvexDevice& orvex) {
    KVDevice& d = *service->m_pDevice;
    const QsChannelSettings& s = d.mpDriverSM->mCurrentSettings;
    orvexsim::say("   request returned 0x%08X, configuration status 0x%08X, configured %u\n",
                  unsigned(result), unsigned(service->m_uConfigStatus),
                  unsigned(d.mpDriverSM->cDriverConfigData.bIsConfigured));
    orvexsim::say(
        "   stream format: %u Hz, %u inputs at %u bits, %u outputs at %u bits (configuration index %u)\n",
        unsigned(s.iFrequency), unsigned(s.iInChannels), unsigned(s.iInResolution), unsigned(s.iOutChannels),
        unsigned(s.iOutResolution), unsigned(s.iConfiguration));
    showInterface("output", d.m_pcOutInterface);
    showInterface("input", d.m_pcInInterface);
    showInterface("MIDI (transport)", d.m_pcMidiInterface);
    showPipe("isochronous OUT", d.m_pcOutPipeIsoc);
    showPipe("isochronous IN", d.m_pcInPipeIsoc);
    showPipe("feedback IN", d.m_pcInPipeFeedback);
    showPipe("bulk IN", d.m_pcBulkInPipe);
    showPipe("bulk OUT", d.m_pcBulkOutPipe);
    if (d.m_pcOutInterface) {
        showPipe("transport OUT", d.m_pcOutInterface->getBulkOutPipe());
        showPipe("transport IN", d.m_pcOutInterface->getInterruptInPipe());
    }
    orvexsim::say("   the device saw:\n");
    for (const sim::RequestRecord& r : orvex.requests()) orvexsim::say("     %s\n", r.describe().c_str());
    orvexsim::say("   port resets so far: %u\n", orvex.state().resets);
}

IOReturn configure(KVKernelDeviceTEMBRAORVEX* service) {
    UserDispatchLock hold(service, "audio request 6");
    return service->reqConfigureDevice();
}

}  // namespace

// Plugs the Orvex in at the given speed and configures it twice. False when
// the service did not start, a configuration failed or something was left
// behind.
bool runConfigStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = true;
    {
        orvexsim::PluggedOrvex plug(stage, {}, "== plugging in the Tembra Orvex\n");
        if (!plug.loaded()) return false;
        auto* service = plug.service();
        if (!service || !service->m_pDevice || !service->m_pDevice->mpDriverSM) {
            ok = false;
        } else {
            for (int round = 1; round <= 2; ++round) {
                plug.orvex().clearRequests();
                orvexsim::say("== configuration request %d (%s speed)\n", round,
                              stage.fullSpeed ? "full" : "high");
                IOReturn result = configure(service);
                showConfiguration(service, result, plug.orvex());
                ok = ok && result == kIOReturnSuccess;
                char figure[48];
                std::snprintf(figure, sizeof figure, "round %d 0x%08X", round, unsigned(result));
                report.add(figure);
            }
        }
        plug.unplug();
    }
    return census.check("configuration", report) && ok;
}
