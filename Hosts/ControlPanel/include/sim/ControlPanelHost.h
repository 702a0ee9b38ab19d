// The control panel on the simulated machine: installed under the machine's
// file root (the install root) as it would be on a Mac - the application
// bundle in /Applications and the kernel extension's Info.plist at its
// System location, where the panel reads its version - and run as a process.
#pragma once

#include <sim/ApplicationProcess.h>

#include <string>

namespace sim {

constexpr const char* kControlPanelPath = "/Applications/Tembra Orvex USB Audio Panel.app";
constexpr const char* kSystemKextInfoPlist =
    "/System/Library/Extensions/TembraOrvexAudio.kext/Contents/Info.plist";

// Copies the built panel bundle into /Applications; false with *error.
bool installControlPanel(std::string* error = nullptr);
// Copies the built kernel extension's Info.plist to its System location
// (only the property list: IOKit loads the extension from the build).
bool installKextInfoPlist(std::string* error = nullptr);
// Writes the file at the System location with other contents (for a
// property list that is odd or damaged); empty contents remove it.
bool writeKextInfoPlist(const std::string& contents);

class ControlPanelProcess : public ApplicationProcess {
  public:
    explicit ControlPanelProcess(int pid = 301, int uid = -1)
        : ApplicationProcess(pid, "Tembra Orvex USB Audio Panel", uid) {}
    bool launch(std::shared_ptr<CocoaDisplay> display = nullptr) {
        return ApplicationProcess::launch(kControlPanelPath, std::move(display));
    }
};

}  // namespace sim
