/*
 * Puts the panel bundle and the extension's property list where the simulated machine expects
 * them, turning machine paths into host paths on the way. Failures come back as false, with a text
 * in *error where the caller passed one.
 */
#include <sim/ControlPanelHost.h>
#include <sim/OrvexStation.h>
#include <sim/PlugIns.h>
#include <sim/Users.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sim {

bool installControlPanel(std::string* error) {
    const std::string path =
        installBundle(ORVEX_APPLICATIONS_DIR "/Tembra Orvex USB Audio Panel.app", "/Applications");
    if (path.empty() && error) *error = "the control panel could not be installed in /Applications";
    return !path.empty();
}

bool installKextInfoPlist(std::string* error) {
    const fs::path to = hostPath(kSystemKextInfoPlist);
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    // Skipped after a failed create_directories, because copy_file sets ec anew and would replace
    // the first error.
    if (!ec)
        fs::copy_file(builtKextPath() + "/Contents/Info.plist", to, fs::copy_options::overwrite_existing, ec);
    if (ec && error) *error = std::string(kSystemKextInfoPlist) + ": " + ec.message();
    return !ec;
}

bool writeKextInfoPlist(const std::string& contents) {
    const fs::path to = hostPath(kSystemKextInfoPlist);
    std::error_code ec;
    if (contents.empty()) {
        fs::remove(to, ec);
        // Judged by absence, so removing a file that was never there also succeeds.
        return !fs::exists(to);
    }
    fs::create_directories(to.parent_path(), ec);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << contents;
    return bool(out);
}

}  // namespace sim
