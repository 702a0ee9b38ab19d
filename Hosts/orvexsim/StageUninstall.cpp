// Stage: the uninstaller. A complete installation of the package (and other
// software's files beside it) is written under the machine's file root; the
// uninstaller runs from its disk image in a process of its own, the user
// clicks Uninstall, and its privileged commands run in the sandbox, which
// removes the package under the root and nothing else.
#include <cstdio>
#include <set>
#include <string>

#include <sim/Clock.h>
#include <sim/UninstallerHost.h>

#include "Stage.h"

bool runUninstallStage(const orvexsim::StageOptions&, orvexsim::StageReport& report) {
    std::string error;
    if (!sim::installFixture() || !sim::installUninstaller(&error)) {
        orvexsim::say("== the installation could not be written: %s\n", error.c_str());
        return false;
    }
    sim::useSandbox();
    orvexsim::say("== a complete installation and %s under the machine's root\n", sim::kUninstallerPath);
    bool ok = true;
    {
        sim::UninstallerProcess app;
        if (!app.launch()) {
            orvexsim::say("== the uninstaller did not start: %s\n", app.error().c_str());
            return false;
        }
        sim::sleepFor(500 * sim::kNsPerMs);
        if (auto w = app.window()) orvexsim::sayText(sim::renderText(*w).c_str());
        const uint64_t started = sim::Clock::now();
        orvexsim::say("== the user clicks Uninstall\n");
        app.click("uninstallButton");
        // Sixteen pauses of half a second between the commands.
        sim::sleepFor(9 * 1000 * sim::kNsPerMs);
        if (auto w = app.window()) orvexsim::sayText(sim::renderText(*w).c_str());
        const auto commands = sim::security::commands();
        size_t refused = 0;
        for (const sim::security::Command& c : commands) {
            orvexsim::say("   %s\n", sim::security::describe(c).c_str());
            for (const std::string& o : c.outcome) orvexsim::say("     %s\n", o.c_str());
            refused += c.refused;
        }
        const double took =
            commands.empty() ? 0 : double(commands.back().timeNs - commands.front().timeNs) / 1e9;
        orvexsim::say("== %zu commands over %.1f s of machine time, the last %.1f s after the click\n",
                      commands.size(), took,
                      double(commands.empty() ? 0 : commands.back().timeNs - started) / 1e9);

        const auto after = sim::listMachineFiles();
        const std::set<std::string> left(after.begin(), after.end());
        size_t stayed = 0, kept = 0;
        for (const std::string& p : sim::fixturePackagePaths()) stayed += left.count(p);
        for (const std::string& p : sim::fixtureOtherPaths()) kept += left.count(p);
        orvexsim::say(
            "== the package's %zu files and folders: %zu still there; other software's %zu: %zu kept\n",
            sim::fixturePackagePaths().size(), stayed, sim::fixtureOtherPaths().size(), kept);
        const bool removed = app.text("textField").rfind("The driver has been", 0) == 0;
        ok = commands.size() == 21 && refused == 0 && stayed == 0 &&
             kept == sim::fixtureOtherPaths().size() && removed && !app.enabled("uninstallButton");
        report.add(std::to_string(commands.size()) + " commands in " + std::to_string(int(took + 0.5)) +
                   " s");
        report.add(stayed == 0 ? "package removed" : "package NOT removed");
        report.add(kept == sim::fixtureOtherPaths().size() ? "nothing else touched" : "other files touched");
        app.click("cancelButton");
        ok = app.waitForExit(5) && ok;
        app.end();
    }
    sim::useRecordMode();
    return ok;
}
