// The uninstaller on the simulated machine: its bundle on a mounted disk
// image, the sandbox that lets it remove the package under the install root
// (the machine's file root) and nothing else, and an installed package to
// remove (a fixture: the deliverables, their receipts and package
// registrations, next to files of other software that must stay).
#pragma once

#include <sim/ApplicationProcess.h>
#include <sim/Security.h>

#include <string>
#include <vector>

namespace sim {

constexpr const char* kUninstallerPath = "/Volumes/Tembra Orvex/UnInstall.app";

// Copies the built uninstaller bundle to kUninstallerPath.
bool installUninstaller(std::string* error = nullptr);

// What the uninstaller may do under the sandbox: rm -r of its 11 targets,
// rm -f of its 8 receipt files, pkgutil --forget of its 5 identifiers, and
// the time update of /System/Library/Extensions.
security::SandboxPolicy uninstallerPolicy();
// Record mode, or the sandbox with that policy; records and scripts cleared.
void useRecordMode();
void useSandbox();

// Which parts of the package a fixture install holds.
struct FixtureOptions {
    bool systemKext = true;
    bool libraryKext = true;
    bool halPlugIn = true;
    bool audioServerPlugIn = true;
    bool controlPanel = true;
    bool midiDriver = true;
    bool receipts = true;  // the old receipt packages, the receipt files, the registrations
    bool others = true;    // other software's files beside them
};
// Writes the install under the file root; false when a file cannot be written.
bool installFixture(const FixtureOptions& options = {});
// The fixture's paths of the package (what must go) and of other software
// (what must stay), as machine paths.
std::vector<std::string> fixturePackagePaths(const FixtureOptions& options = {});
std::vector<std::string> fixtureOtherPaths();

// Every file and folder under the file root (machine paths, sorted); links
// are listed, not followed.
std::vector<std::string> listMachineFiles();

class UninstallerProcess : public ApplicationProcess {
  public:
    explicit UninstallerProcess(int pid = 405, int uid = -1) : ApplicationProcess(pid, "UnInstall", uid) {}
    bool launch(std::shared_ptr<CocoaDisplay> display = nullptr) {
        return ApplicationProcess::launch(kUninstallerPath, std::move(display));
    }
};

}  // namespace sim
