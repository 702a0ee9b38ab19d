// Stage: the control panel's view. A process of the control panel opens the
// control connection and reads what the panel shows: the device and its
// versions, the configuration (before and after it configures the device with
// a control code), the clock source and digital status, the levels and
// peaks, the registers; it switches the clock source once and shows what the
// device heard, and reads the service's registry properties.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// A failed request does not end the stage: m_ok starts true, can only turn false, and runPanel
// returns it at the end, so the later reads still print. The class keeps a reference, so the
// connection has to outlive it.
class Panel {
  public:
    explicit Panel(sim::OrvexConnection& c) : m_c(c) {}

    // The same block carries the question in and the answer out. It is returned even after a
    // failure, so a caller cannot tell from the block alone; ok() holds the verdict.
    QS_Dispatch ask(uint32_t code, uint32_t word = 0) {
        QS_Dispatch block = sim::orvexControl(code, word);
        m_last = m_c.control(block);
        if (m_last != kIOReturnSuccess) {
            orvexsim::say("   !! control code %u: 0x%08X\n", code, unsigned(m_last));
            m_ok = false;
        }
        return block;
    }
    // The request takes its input word from "in", and the answer's word is read at byte offset
    // "at". With EPT_CanClockSource and 2, the 2 travels with the request and the word at byte 4
    // comes back.
    uint32_t word(uint32_t code, uint32_t in = 0, size_t at = 4) {
        return sim::controlWord(ask(code, in), at);
    }
    std::string text(uint32_t code) {
        const QS_Dispatch block = ask(code);
        return std::string(reinterpret_cast<const char*>(block.payload),
                           strnlen(reinterpret_cast<const char*>(block.payload), sizeof block.payload));
    }
    bool ok() const { return m_ok; }
    void fail(const char* what) {
        orvexsim::say("   !! %s\n", what);
        m_ok = false;
    }

  private:
    sim::OrvexConnection& m_c;
    IOReturn m_last = kIOReturnSuccess;
    bool m_ok = true;
};

// Gives -1 when the property is absent, is no dictionary, lacks the key or holds something other
// than a number there, so callers take a negative result as "not published".
int64_t dictionaryNumber(io_service_t service, const char* dictionary, const char* key) {
    CFTypeRef value = sim::copyOrvexProperty(service, dictionary);
    int64_t result = -1;
    if (value && CFGetTypeID(value) == CFDictionaryGetTypeID()) {
        CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
        // The number found still belongs to the dictionary (CFDictionaryGetValue hands over no
        // reference), so it is not released, and it must be read before the dictionary is released
        // below.
        const void* n = CFDictionaryGetValue(static_cast<CFDictionaryRef>(value), name);
        if (n && CFGetTypeID(n) == CFNumberGetTypeID())
            CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt64Type, &result);
        CFRelease(name);
    }
    if (value) CFRelease(value);
    return result;
}

// The five figures lie at byte offsets 4 to 20 in the order in which runPanel writes them for
// EPT_SetConfiguration, so the printouts before and after that request can be compared field by
// field.
void showConfiguration(Panel& panel) {
    const QS_Dispatch c = panel.ask(EPT_GetCurrentConfiguration);
    orvexsim::say("   configuration: status 0x%08X, %u Hz, %u inputs at %u bits, %u outputs at %u bits\n",
                  panel.word(EPT_GetConfigStatus), sim::controlWord(c, 4), sim::controlWord(c, 8),
                  sim::controlWord(c, 12), sim::controlWord(c, 16), sim::controlWord(c, 20));
}

bool runPanel(sim::OrvexService& orvex, sim::OrvexConnection& c, sim::OrvexDevice& device,
              orvexsim::StageReport& report) {
    Panel panel(c);

    // The strings are temporaries that live until say() returns, which keeps their c_str()
    // pointers valid. C++ fixes no order for arguments, so the requests may be sent in another
    // order than they print.
    orvexsim::say("   device: \"%s\" \"%s\", %s speed\n", panel.text(EPT_GetVendorString).c_str(),
                  panel.text(EPT_GetProductString).c_str(), panel.word(EPT_GetIsHighSpeed) ? "high" : "full");
    const QS_Dispatch d = panel.ask(EPT_GetDeviceDescriptor);
    QS_DeviceDescriptor descriptor;
    std::memcpy(&descriptor, d.payload, sizeof descriptor);
    orvexsim::say("   USB: %04X:%04X release %04X, %u configuration(s)\n", descriptor.idVendor,
                  descriptor.idProduct, descriptor.bcdDevice, descriptor.bNumConfigurations);
    const uint32_t driver = panel.word(EPT_GetDriverVersion);
    const uint32_t firmware = panel.word(EPT_GetFirmwareVersion);
    const QS_Dispatch t = panel.ask(EPT_GetFirmwareText);
    const std::string firmwareText(reinterpret_cast<const char*>(t.payload),
                                   strnlen(reinterpret_cast<const char*>(t.payload), 16));
    // Each version packs one number per byte, highest first: 0x01020304 prints as 1.2.3, with
    // build 4 for the firmware, while the driver's lowest byte shows only in the hexadecimal form.
    // The shift binds tighter than the &, so it comes first.
    orvexsim::say(
        "   versions: driver %u.%u.%u (0x%08X), firmware %u.%u.%u build %u (0x%08X), firmware text %s\n",
        driver >> 24, driver >> 16 & 0xFF, driver >> 8 & 0xFF, driver, firmware >> 24, firmware >> 16 & 0xFF,
        firmware >> 8 & 0xFF, firmware & 0xFF, firmware,
        firmwareText.empty() ? "none (the product's start reads none)"
                             : ("\"" + firmwareText + "\"").c_str());

    showConfiguration(panel);
    orvexsim::say("   the panel configures the device: 44100 Hz, 2 in and 2 out at 24 bits (code 9)\n");
    // ask() can pass only one word and this request takes five, so the block is built by hand and
    // sent past the panel; a failure has to be handed to fail() for ok() to know of it.
    QS_Dispatch configure = sim::orvexControl(EPT_SetConfiguration);
    const uint32_t format[] = {44100, 2, 24, 2, 24};
    // format[0] goes to byte 4 and format[4] to byte 4 + 4 * 4 = 20; the order is rate, input
    // channels and bits, then output channels and bits.
    for (size_t i = 0; i < 5; ++i) sim::setControlWord(configure, format[i], 4 + 4 * i);
    const IOReturn configured = c.control(configure);
    if (configured != kIOReturnSuccess) panel.fail("the configuration failed");
    showConfiguration(panel);

    orvexsim::say("   clock: source %u (sources 0/1/2 available: %u/%u/%u)", panel.word(EPT_GetClockSource),
                  panel.word(EPT_CanClockSource, 0), panel.word(EPT_CanClockSource, 1),
                  panel.word(EPT_CanClockSource, 2));
    const QS_Dispatch status = panel.ask(EPT_GetDigitalStatus);
    orvexsim::say(", digital input %s, running at %u Hz\n",
                  sim::controlWord(status) == 2 ? "locked" : "not locked", sim::controlWord(status, 8));
    orvexsim::say("   USB 1.1 mode %u, digital-out mode %u\n", panel.word(EPT_GetUSB1Mode),
                  panel.word(EPT_GetDigitalOutMode));

    // One switch of the clock source, as the panel's pop-up makes it.
    orvex.clearStateChanges();
    // Both records are emptied before the switch: otherwise earlier requests would be counted as
    // the switch's, and an earlier announcement could satisfy the wait below.
    device.clearRequests();
    const uint32_t stored = panel.word(EPT_SetClockSource, 1);
    // Taken before the source is switched back, so the count in the report covers only the switch
    // to source 1.
    const auto heard = device.requests();
    orvexsim::say("   clock source set to 1: stored %u, the device heard %zu requests:\n", stored,
                  heard.size());
    for (const sim::RequestRecord& r : heard) orvexsim::say("     %s\n", r.describe().c_str());
    const bool announced = orvex.waitForStateChange(STC_SampleCkSrcChanged);
    orvexsim::say("   state change 50 (clock source changed) %s; registry \"WqExtData\" ClockSource = %lld\n",
                  announced ? "heard" : "NOT heard",
                  static_cast<long long>(dictionaryNumber(orvex.service(), "WqExtData", "ClockSource")));
    if (!announced || stored != 1) panel.fail("the clock source did not change");
    panel.word(EPT_SetClockSource, 0);
    orvexsim::say("   clock source back to %u\n", panel.word(EPT_GetClockSource));

    // Levels and peaks.
    const QS_Dispatch levels = panel.ask(EPT_ReadLevelInfo);
    const QS_Dispatch peaks = panel.ask(EPT_GetOutputPeaks);
    bool zero = true;
    // One index runs over both answers: 0 to 63 reads the levels, and 64 reads peaks.payload[0].
    // The 64 has to match sizeof(QS_LevelInfo), or bytes would be taken from the wrong answer.
    for (size_t i = 0; i < sizeof(QS_LevelInfo) + sizeof(QS_OutputPeaks); ++i)
        zero = zero && (i < 64 ? levels.payload[i] : peaks.payload[i - 64]) == 0;
    orvexsim::say(
        "   levels (32 in, 32 out) and output peaks: %s\n",
        zero ? "all zero - the product has no level meter and no client plays here" : "some non-zero");

    const QS_Dispatch registers = panel.ask(EPT_Get_Registers);
    orvexsim::say("   registers: %u of them: %02X %02X %02X\n", registers.payload[0], registers.payload[1],
                  registers.payload[2], registers.payload[3]);
    const int64_t rate = dictionaryNumber(orvex.service(), "ChannelSettings", "Frequency");
    if (rate < 0)
        orvexsim::say(
            "   registry \"ChannelSettings\": not published yet (code 9 configures without it; audio\n"
            "     requests 6 and 7 and the start of a stream publish it)\n");
    else
        orvexsim::say("   registry \"ChannelSettings\": %lld Hz\n", static_cast<long long>(rate));

    report.add("firmware " + std::to_string(firmware >> 24) + "." + std::to_string(firmware >> 16 & 0xFF) +
               "." + std::to_string(firmware >> 8 & 0xFF));
    report.add(std::to_string(format[0]) + " Hz by code 9");
    report.add("clock switch: " + std::to_string(heard.size()) + " device requests");
    report.add(zero ? "levels zero (no meter, no client playing)" : "levels");
    return panel.ok() && configured == kIOReturnSuccess;
}

}  // namespace

bool runControlsStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    // The census is made before the device is plugged in and checked after the block below has
    // ended, so that the plug, the task and the connection are gone by then.
    const orvexsim::KernelCensus census;
    bool ok = false;
    {
        sim::OrvexOptions options;
        orvexsim::PluggedOrvex plug(
            stage, options,
            "== plugging in the Tembra Orvex; the control panel reads it over its control connection\n");
        if (!plug.loaded()) return false;
        sim::OrvexDevice* orvex = &plug.orvex();
        auto* service = plug.service();
        if (service) {
            task_t task = sim::createTask(301, "Tembra Orvex USB Audio Panel");
            {
                // While this scope lives, the code runs as the panel's process. The service and
                // the connection are declared inside it, so they are destroyed before the scope
                // ends and before killTask().
                sim::TaskScope in(task);
                std::unique_ptr<sim::OrvexService> found = sim::OrvexService::find();
                IOReturn status = kIOReturnError;
                auto c = found
                             ? sim::OrvexConnection::open(found->service(), sim::kOrvexControlClient, &status)
                             : nullptr;
                orvexsim::say("   open connection type 2: 0x%08X\n", unsigned(status));
                if (c) {
                    ok = runPanel(*found, *c, *orvex, report);
                    c->close();
                    orvexsim::say("   connection closed\n");
                }
            }
            sim::killTask(task);
            sim::releaseTask(task);
        }
        plug.unplug();
    }
    // check() stands first so that it runs even when the panel has failed.
    return census.check("controls", report) && ok;
}
