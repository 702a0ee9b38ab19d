/*
 * Prepares an install root for an uninstaller run and tells the command sandbox what may be
 * removed there. The same tables of trees, receipt suffixes and package identifiers feed the
 * sandbox policy, the fixture and the list of paths expected to go, which keeps the three in
 * agreement. Paths are written as the machine sees them and turned into host paths under the file
 * root, so that root has to be set first. A caller installs the files, picks record or sandbox
 * mode, and compares listings of the root from before and after.
 */
#include <sim/PlugIns.h>
#include <sim/UninstallerHost.h>
#include <sim/Users.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace sim {

namespace {

// The order matters: kParts refers to entries 0 to 5 by index, and the fixture treats everything
// from 6 on as receipt packages. An entry inserted among the first six shifts both.
const char* const kTrees[] = {
    "/System/Library/Extensions/TembraOrvexAudio.kext",
    "/Library/Extensions/TembraOrvexAudio.kext",
    "/Library/Audio/Plug-Ins/HAL/TembraOrvexAudioHAL.plugin",
    "/Library/Audio/Plug-Ins/HAL/Tembra_Orvex.driver",
    "/Applications/Tembra Orvex USB Audio Panel.app",
    "/Library/Audio/MIDI Drivers/Tembra Orvex MIDI Driver.plugin",
    "/Library/Receipts/Tembra_Orvex_driver.pkg",
    "/Library/Receipts/Tembra_Orvex_plugin.pkg",
    "/Library/Receipts/Tembra_Orvex_coreaudio.pkg",
    "/Library/Receipts/Tembra_Orvex_control.pkg",
    "/Library/Receipts/Tembra_Orvex_midi.pkg",
};
// Each is appended to "com.korvane.pkg.Tembra_Orvex", so ".driver.bom" stands for
// /var/db/receipts/com.korvane.pkg.Tembra_Orvex.driver.bom.
const char* const kReceiptSuffixes[] = {".control.bom",  ".control.plist",   ".driver.bom",
                                        ".driver.plist", ".midi.plugin.bom", ".midi.plugin.plist",
                                        ".plugin.bom",   ".plugin.plist"};
// The spaces belong to the identifiers. The fixture gives each one a .bom and a .plist in the
// receipts folder.
const char* const kPackages[] = {
    "com.korvane.pkg.TembraOrvexAudiodriver",       "com.korvane.pkg.TembraOrvexAudioHALplugin",
    "com.korvane.pkg.Tembra_Orvexplugin",           "com.korvane.pkg.Tembra Orvex USB Audio Panelcontrol",
    "com.korvane.pkg.Tembra Orvex MIDI Drivermidi",
};
constexpr const char* kReceipts = "/var/db/receipts";

// Replaces a file that is already there. An error in making the parent folders is not reported by
// itself; it shows when the file then cannot be opened and the stream tests false.
bool writeFile(const std::string& machinePath, const std::string& contents) {
    const fs::path host = hostPath(machinePath);
    std::error_code ec;
    fs::create_directories(host.parent_path(), ec);
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << contents;
    return bool(out);
}

// A bundle folder with an Info.plist and an executable.
bool writeBundle(const std::string& path, const std::string& identifier) {
    // The bundle's name without its extension names the executable: TembraOrvexAudio.kext gets
    // Contents/MacOS/TembraOrvexAudio.
    const std::string name = fs::path(path).stem().string();
    return writeFile(path + "/Contents/Info.plist",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                     "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                         identifier + "</string>\n</dict>\n</plist>\n") &&
           writeFile(path + "/Contents/MacOS/" + name, "executable of " + name + "\n");
}

// Ties a bundle to the switch in FixtureOptions that includes it. The member pointer lets one loop
// test every switch as o.*p.present.
struct Part {
    bool FixtureOptions::*present;
    const char* path;
    const char* identifier;
};
const Part kParts[] = {
    {&FixtureOptions::systemKext, kTrees[0], "com.tembra.orvex.usb"},
    {&FixtureOptions::libraryKext, kTrees[1], "com.tembra.orvex.usb"},
    {&FixtureOptions::halPlugIn, kTrees[2], "com.tembra.orvex.hal"},
    {&FixtureOptions::audioServerPlugIn, kTrees[3], "com.tembra.orvex"},
    {&FixtureOptions::controlPanel, kTrees[4], "com.korvane.control"},
    {&FixtureOptions::midiDriver, kTrees[5], "com.tembra.orvex.midi"},
};

}  // namespace

// An empty path from installBundle means failure. The error pointer may be null, and the string is
// left alone on success.
bool installUninstaller(std::string* error) {
    const std::string path = installBundle(ORVEX_APPLICATIONS_DIR "/UnInstall.app", "/Volumes/Tembra Orvex");
    if (path.empty() && error) *error = "the uninstaller could not be copied to /Volumes/Tembra Orvex";
    return !path.empty();
}

// Built from the tables the fixture uses, so a path added there becomes both removable and
// expected to go.
security::SandboxPolicy uninstallerPolicy() {
    security::SandboxPolicy p;
    for (const char* t : kTrees) p.removableTrees.insert(t);
    for (const char* s : kReceiptSuffixes)
        p.removableFiles.insert(std::string(kReceipts) + "/com.korvane.pkg.Tembra_Orvex" + s);
    for (const char* id : kPackages) p.packages.insert(id);
    p.shellLines.insert("sudo touch /System/Library/Extensions");
    p.receiptsFolder = kReceipts;
    return p;
}

// No mode or policy is set after the reset; recording is the state it leaves.
void useRecordMode() {
    security::reset();
}

// The reset has to come first, or it would undo the policy and mode set here.
void useSandbox() {
    security::reset();
    security::setSandboxPolicy(uninstallerPolicy());
    security::setMode(security::Mode::Sandbox);
}

// Must name what installFixture writes for the same options. With every part and the receipts on,
// that is 6 bundles, 5 receipt packages, 8 suffixed receipts and 2 files for each of 5
// identifiers, 29 paths in all.
std::vector<std::string> fixturePackagePaths(const FixtureOptions& o) {
    std::vector<std::string> out;
    for (const Part& p : kParts)
        if (o.*p.present) out.push_back(p.path);
    if (o.receipts) {
        for (size_t i = 6; i < std::size(kTrees); ++i) out.push_back(kTrees[i]);
        for (const char* s : kReceiptSuffixes)
            out.push_back(std::string(kReceipts) + "/com.korvane.pkg.Tembra_Orvex" + s);
        for (const char* id : kPackages) {
            out.push_back(std::string(kReceipts) + "/" + id + ".bom");
            out.push_back(std::string(kReceipts) + "/" + id + ".plist");
        }
    }
    return out;
}

// These sit in the same folders as the package's files. The last one even shares the
// "com.korvane.pkg." prefix, so a removal by prefix alone would show up.
std::vector<std::string> fixtureOtherPaths() {
    return {
        "/System/Library/Extensions/OtherAudio.kext",
        "/Library/Extensions/OtherAudio.kext",
        "/Library/Audio/Plug-Ins/HAL/OtherAudioHAL.plugin",
        "/Library/Audio/MIDI Drivers/Other MIDI Driver.plugin",
        "/Applications/Other Panel.app",
        "/Library/Receipts/Other_driver.pkg",
        "/var/db/receipts/com.other.pkg.driver.bom",
        "/var/db/receipts/com.other.pkg.driver.plist",
        "/var/db/receipts/com.korvane.pkg.Other.driver.plist",
    };
}

bool installFixture(const FixtureOptions& o) {
    bool ok = true;
    std::error_code ec;
    // Made whatever the options say, so both folders exist even when no part is put into them; the
    // policy names them too.
    fs::create_directories(hostPath("/System/Library/Extensions"), ec);
    fs::create_directories(hostPath(kReceipts), ec);
    // The write stands before "&& ok" so that it is still attempted after an earlier failure; the
    // other way round, one failure would skip all the rest.
    for (const Part& p : kParts)
        if (o.*p.present) ok = writeBundle(p.path, p.identifier) && ok;
    if (o.receipts) {
        for (size_t i = 6; i < std::size(kTrees); ++i)
            ok = writeFile(std::string(kTrees[i]) + "/Contents/Archive.bom", "bill of materials\n") && ok;
        for (const char* s : kReceiptSuffixes)
            ok = writeFile(std::string(kReceipts) + "/com.korvane.pkg.Tembra_Orvex" + s, "receipt\n") && ok;
        for (const char* id : kPackages) {
            ok = writeFile(std::string(kReceipts) + "/" + id + ".bom", "bill of materials\n") && ok;
            ok = writeFile(std::string(kReceipts) + "/" + id + ".plist", "receipt\n") && ok;
        }
    }
    if (o.others)
        for (const std::string& p : fixtureOtherPaths()) {
            if (fs::path(p).extension() == ".bom" || fs::path(p).extension() == ".plist")
                ok = writeFile(p, "another package's receipt\n") && ok;
            else
                ok = writeBundle(p, "com.other." + fs::path(p).stem().string()) && ok;
        }
    return ok;
}

// Gives files and folders as sorted machine paths, such as "/Applications". A root that cannot be
// opened gives an empty list, and an error on the way ends the walk with what was found so far.
std::vector<std::string> listMachineFiles() {
    std::vector<std::string> out;
    const fs::path root = fileRoot();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back("/" + fs::relative(it->path(), root, ec).string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace sim
