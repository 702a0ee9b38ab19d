// Stage: the control panel. The panel is installed under the machine's file
// root with the kernel extension's Info.plist at its System location; it
// runs in a process of its own and shows the plugged Orvex (status, name,
// channels, width, rate, firmware, driver), then, after the Orvex is
// unplugged, the NO DEVICE state with the installed driver version.
#include <cstdio>
#include <string>

#include <sim/Clock.h>
#include <sim/ControlPanelHost.h>
#include <sim/OrvexStation.h>

#include "Stage.h"

namespace {

// Converts seconds to the nanoseconds that sleepFor takes: 1.5 becomes 1500000000.
void pass(double seconds) {
    sim::sleepFor(uint64_t(seconds * 1e9));
}

}  // namespace

bool runPanelStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    const orvexsim::KernelCensus census;
    bool ok = true;
    {
        sim::OrvexStation station;
        std::string error;
        // The three steps run in order and stop at the first failure. The message is the station's
        // when the station is not ready, otherwise the text an installer left in error.
        if (!station.ready() || !sim::installControlPanel(&error) || !sim::installKextInfoPlist(&error)) {
            orvexsim::say("== %s\n", station.ready() ? error.c_str() : station.error().c_str());
            return false;
        }
        orvexsim::say("== installed %s and %s\n", sim::kControlPanelPath, sim::kSystemKextInfoPlist);
        sim::OrvexOptions options;
        options.firmwareBuild = 'a';
        // The option's own default speed stays unless the stage was asked for full speed.
        if (stage.fullSpeed) options.maxSpeed = sim::usb::Speed::Full;
        const int orvex = station.plug(options);
        // A negative result means the plug failed. The stage goes on, and the field checks below
        // then decide the result.
        orvexsim::say("== plugging in the Tembra Orvex: %s\n", orvex >= 0 ? "ok" : "FAILED");
        sim::ControlPanelProcess panel;
        if (!panel.launch()) {
            orvexsim::say("== the panel did not start: %s\n", panel.error().c_str());
            return false;
        }
        // Gives the panel time to fill its fields before they are read.
        pass(1.5);
        // Compares one field with the text wanted. A mismatch clears ok but does not stop the
        // stage, and the text really shown is returned, so the report quotes the panel and not the
        // expectation.
        auto check = [&](const char* id, const std::string& want) {
            const std::string got = panel.text(id);
            if (got != want) {
                orvexsim::say("   !! %s shows \"%s\", not \"%s\"\n", id, got.c_str(), want.c_str());
                ok = false;
            }
            return got;
        };
        if (auto w = panel.window()) orvexsim::sayText(sim::renderText(*w).c_str());
        check("MrStatusField", "Status: CONNECTED");
        const std::string device = check("MrDeviceField", "Orvex");
        const std::string rate = check("MrSampleRateField", "44.1 kHz");
        const std::string driver = check("MrDriverVersionField", "3.2.0");
        const std::string firmware = check("MrFirmwareVersionField", "1.1.2(ka)");
        // Inputs, outputs and sample width are quoted here without being compared with anything.
        report.add("CONNECTED: " + device + ", " + panel.text("MrInputsField") + "/" +
                   panel.text("MrOutputsField") + " channels, " + panel.text("MrSampleWidthField") +
                   " bits, " + rate + ", driver " + driver + ", firmware " + firmware);

        orvexsim::say("== unplugging the Tembra Orvex\n");
        station.unplug(orvex);
        // The panel needs time to notice the removal; checked at once, the status could still read
        // CONNECTED.
        pass(1);
        if (auto w = panel.window()) orvexsim::sayText(sim::renderText(*w).c_str());
        check("MrStatusField", "Status: NO DEVICE");
        // The driver version must stay the same with no device plugged in, since the extension's
        // Info.plist is still installed.
        check("MrDriverVersionField", "3.2.0");
        report.add(panel.text("MrStatusField") + " with driver " + panel.text("MrDriverVersionField"));

        panel.click("CloseButton");
        const bool ended = panel.waitForExit(5);
        orvexsim::say("== Close: the panel %s\n", ended ? "ended" : "did NOT end");
        // A panel that does not exit after the click fails the stage; end() is called in either
        // case.
        ok = ended && ok;
        panel.end();
    }
    return census.check("panel", report) && ok;
}
