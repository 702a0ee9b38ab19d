/*
 * Runs the uninstall behind the window's buttons. doUninstall creates one authorization, removeAll
 * uses it to go through a table of installed items and then the receipt files, and the window
 * shows the outcome before the authorization is freed. The remove methods start system tools with
 * administrator rights through one shared helper and depend on authorizationRef being set. Success
 * throughout means that a tool could be started, not that its work was done.
 */
#include "controller.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

constexpr const char* kPackagePrefix = "com.korvane.pkg.";
constexpr const char* kReceiptBaseName = "Tembra_Orvex";
constexpr const char* kReceiptFilePrefix = "/var/db/receipts/com.korvane.pkg.";
constexpr const char* kReceiptSuffixes[] = {".control.bom",  ".control.plist",   ".driver.bom",
                                            ".driver.plist", ".midi.plugin.bom", ".midi.plugin.plist",
                                            ".plugin.bom",   ".plugin.plist"};
constexpr useconds_t kPauseUs = 500000;

constexpr const char* kRm = "/bin/rm";
constexpr const char* kPkgutil = "/usr/sbin/pkgutil";
constexpr const char* kBash = "/bin/bash";
// A newer date on the extensions folder tells the system to rebuild its cache of kernel
// extensions.
constexpr const char* kTouchExtensions = "sudo touch /System/Library/Extensions";
constexpr const char* kForgetError = "\nError forgetting receipt %d";

// Tools are started without waiting for them to end. The half second gives one time to work before
// the next starts, but does not guarantee that it has finished.
void pauseBetweenCommands() {
    usleep(kPauseUs);
}

// The file name without its extension.
std::string baseName(const std::string& path) {
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole text is the
    // name. "/Library/Audio/Plug-Ins/HAL/Tembra_Orvex.driver" gives "Tembra_Orvex".
    std::string name = path.substr(path.find_last_of('/') + 1);
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// "com.korvane.pkg." + the deliverable's file name without its extension + the kind.
NSString* packageIdentifier(const char* installedPath, const char* kind) {
    return NSString::stringWithUTF8String((kPackagePrefix + baseName(installedPath) + kind).c_str());
}

void logText(const char* text) {
    syslog(LOG_WARNING, "%s", text);
}

// Starts one tool with administrator rights and returns the status of its
// start; the tool's own result is never seen. `log` writes the command's
// error line for a status that is worth one.
template <class Log>
OSStatus run(AuthorizationRef authorization, const char* tool, std::initializer_list<const char*> arguments,
             Log log) {
    // The list holds only the arguments, not the tool's name, and must end with a null pointer.
    // The texts are not copied, so they have to live until the call returns.
    std::vector<char*> argv;
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    const OSStatus status = AuthorizationExecuteWithPrivileges(
        authorization, tool, kAuthorizationFlagDefaults, argv.data(), nullptr);
    // A tool environment error is not logged, but it is still returned, so callers comparing with
    // success treat it as a failure.
    if (status != errAuthorizationSuccess && status != errAuthorizationToolEnvironmentError) log(status);
    return status;
}

// The text is used as a format with a single int, so it must contain exactly one %d. Only the
// pointer is captured, which suits string literals.
auto errorLine(const char* errorFormat) {
    return [errorFormat](OSStatus status) { syslog(LOG_WARNING, errorFormat, int(status)); };
}

}  // namespace

// The null reference marks that no authorization is held; doUninstall sets it for the length of
// one run.
NSObject* controller::init() {
    NSObject::init();
    authorizationRef = nullptr;
    return this;
}

void controller::awakeFromNib() {
    setText(NSSTR("Click 'Uninstall' to\ncompletely remove\nthe Tembra Orvex audio drivers."));
}

void controller::doCancel(NSObject*) {
    NSApp->terminate(this);
}

void controller::setText(NSString* text) {
    // Does nothing while the text field is not connected or when there is no text.
    if (textField && text) textField->setStringValue(text);
}

void controller::doUninstall(NSObject*) {
    // No particular rights are requested here; the user is asked for them when the first tool is
    // started.
    const OSStatus status =
        AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorizationRef);
    if (status != errAuthorizationSuccess) {
        authorizationRef = nullptr;
        setText(NSSTR("Failed to create the\nauthorization reference."));
        std::fprintf(stderr, "Failed to create the\nauthref: %ld.\n", long(status));
        return;
    }
    if (removeAll()) {
        setText(NSSTR("The driver has been\ncompletly removed.\nYou should reboot your\ncomputer now."));
        // Disabled only after success, so a failed uninstall can be tried again.
        if (uninstallButton) uninstallButton->setEnabled(NO);
    } else {
        setText(NSSTR("The driver has NOT\nbeen removed."));
    }
    // The rights are destroyed with the reference, so the administrator approval does not outlast
    // this run.
    AuthorizationFree(authorizationRef, kAuthorizationFlagDestroyRights);
    authorizationRef = nullptr;
}

// Goes through the whole table even when a step fails, so one failure does not leave the later
// items installed. Steps with `counts` false are logged on failure but do not change the result;
// these are the second driver location and the core audio plug-in.
BOOL controller::removeAll() {
    struct Step {
        BOOL (controller::*remove)(NSString*, NSString*, NSString*);
        const char* installed;
        const char* receiptPackage;
        const char* kind;
        const char* failure;
        bool counts;
    };
    const Step steps[] = {
        {&controller::removeDriverDriverName, "/System/Library/Extensions/TembraOrvexAudio.kext",
         "/Library/Receipts/Tembra_Orvex_driver.pkg", "driver", "Failed to remove driver\n", true},
        {&controller::removeDriverDriverName, "/Library/Extensions/TembraOrvexAudio.kext",
         "/Library/Receipts/Tembra_Orvex_driver.pkg", "driver", "Failed to remove driver\n", false},
        {&controller::removeHalDriverName, "/Library/Audio/Plug-Ins/HAL/TembraOrvexAudioHAL.plugin",
         "/Library/Receipts/Tembra_Orvex_plugin.pkg", "plugin", "Failed to remove HAL\n", true},
        {&controller::removeCoreaudioDriverName, "/Library/Audio/Plug-Ins/HAL/Tembra_Orvex.driver",
         "/Library/Receipts/Tembra_Orvex_coreaudio.pkg", "plugin", "Failed to remove HAL\n", false},
        {&controller::removeControlDriverName, "/Applications/Tembra Orvex USB Audio Panel.app",
         "/Library/Receipts/Tembra_Orvex_control.pkg", "control", "Failed to remove Control\n", true},
        {&controller::removeMidiDriverName, "/Library/Audio/MIDI Drivers/Tembra Orvex MIDI Driver.plugin",
         "/Library/Receipts/Tembra_Orvex_midi.pkg", "midi", "Failed to remove MIDI\n", true},
    };
    BOOL result = YES;
    for (const Step& s : steps) {
        // Each row names its own remove method through a member pointer, and all of them take the
        // installed path, the receipt package and the package identifier.
        if ((this->*s.remove)(NSString::stringWithUTF8String(s.installed),
                              NSString::stringWithUTF8String(s.receiptPackage),
                              packageIdentifier(s.installed, s.kind)))
            continue;
        logText(s.failure);
        if (s.counts) result = NO;
    }
    if (!removeTemplates()) {
        logText("Failed to remove Templates\n");
        result = NO;
    }
    if (!removeVarDbReceipt(NSString::stringWithUTF8String(kReceiptBaseName))) {
        logText("Failed to remove receipts\n");
        result = NO;
    }
    return result;
}

// Removes the kernel extension and its package, forgets the receipt, then touches the extensions
// folder. The result is the start status of that last command; earlier failures to start are only
// logged.
BOOL controller::removeDriverDriverName(NSString* driverName, NSString* packageName, NSString* receiptID) {
    setText(NSSTR("removing USB drivers."));
    OSStatus status = run(authorizationRef, kRm, {"-r", driverName->UTF8String()},
                          errorLine("\nError removing the\ndriver %d"));
    pauseBetweenCommands();
    status = run(authorizationRef, kRm, {"-r", packageName->UTF8String()},
                 errorLine("\nError removing the\npackage (< 10.6) %d"));
    pauseBetweenCommands();
    // -f keeps pkgutil from asking for confirmation, which nobody could answer here.
    status =
        run(authorizationRef, kPkgutil, {"-f", "--forget", receiptID->UTF8String()}, errorLine(kForgetError));
    status = run(authorizationRef, kBash, {"-c", kTouchExtensions},
                 errorLine("\nError removing the\nExtension package %d"));
    return status == errAuthorizationSuccess ? YES : NO;
}

// Shared by the HAL and core audio steps, which differ only in the status text. The start of the
// final pkgutil command decides the result.
BOOL controller::removePlugIn(NSString* statusText, NSString* driverName, NSString* packageName,
                              NSString* receiptID) {
    setText(statusText);
    pauseBetweenCommands();
    OSStatus status = run(authorizationRef, kRm, {"-r", driverName->UTF8String()},
                          errorLine("\nError removing the\nplugin %d"));
    pauseBetweenCommands();
    // This copy keeps the characters alive for both the argument list and the log line.
    const std::string package = packageName->text();
    status = run(authorizationRef, kRm, {"-r", package.c_str()}, [&](OSStatus s) {
        syslog(LOG_WARNING, "\nError removing the\nplugin package %s %d", package.c_str(), int(s));
    });
    pauseBetweenCommands();
    status =
        run(authorizationRef, kPkgutil, {"-f", "--forget", receiptID->UTF8String()}, errorLine(kForgetError));
    return status == errAuthorizationSuccess ? YES : NO;
}

BOOL controller::removeHalDriverName(NSString* driverName, NSString* packageName, NSString* receiptID) {
    return removePlugIn(NSSTR("removing audio drivers."), driverName, packageName, receiptID);
}

BOOL controller::removeCoreaudioDriverName(NSString* driverName, NSString* packageName, NSString* receiptID) {
    return removePlugIn(NSSTR("removing core audio drivers."), driverName, packageName, receiptID);
}

BOOL controller::removeControlDriverName(NSString* driverName, NSString* packageName, NSString* receiptID) {
    // With an empty application name the path would be the folder itself, and rm -r would delete
    // every application. Nothing is removed then, and the step counts as done.
    if (driverName->text() == "/Applications/") return YES;
    setText(NSSTR("removing control application."));
    pauseBetweenCommands();
    OSStatus status = run(authorizationRef, kRm, {"-r", driverName->UTF8String()},
                          errorLine("\nError removing the\napplication %d"));
    status = run(authorizationRef, kRm, {"-r", packageName->UTF8String()},
                 errorLine("\nError removing the application package %d"));
    pauseBetweenCommands();
    status =
        run(authorizationRef, kPkgutil, {"-f", "--forget", receiptID->UTF8String()}, errorLine(kForgetError));
    return status == errAuthorizationSuccess ? YES : NO;
}

BOOL controller::removeMidiDriverName(NSString* driverName, NSString* packageName, NSString* receiptID) {
    // The same guard as for the application: the bare folder also holds the MIDI drivers of other
    // products.
    if (driverName->text() == "/Library/Audio/MIDI Drivers/") return YES;
    setText(NSSTR("removing MIDI drivers."));
    pauseBetweenCommands();
    OSStatus status = run(authorizationRef, kRm, {"-r", driverName->UTF8String()},
                          errorLine("\nError removing the\nMIDI driver %d"));
    pauseBetweenCommands();
    status = run(authorizationRef, kRm, {"-r", packageName->UTF8String()},
                 errorLine("\nError removing the MIDI package %d"));
    pauseBetweenCommands();
    status =
        run(authorizationRef, kPkgutil, {"-f", "--forget", receiptID->UTF8String()}, errorLine(kForgetError));
    return status == errAuthorizationSuccess ? YES : NO;
}

BOOL controller::removeTemplates() {
    return YES;
}

BOOL controller::removeVarDbReceipt(NSString* receiptBaseName) {
    // Without a base name there are no receipt files to name, and this counts as success.
    if (!receiptBaseName || receiptBaseName->text().empty()) return YES;
    setText(NSSTR("removing receipts."));
    pauseBetweenCommands();
    // The strings are owned by this vector and must outlive the run call, which only gets pointers
    // into them. The first is "/var/db/receipts/com.korvane.pkg.Tembra_Orvex.control.bom".
    std::vector<std::string> paths;
    for (const char* suffix : kReceiptSuffixes)
        paths.push_back(kReceiptFilePrefix + receiptBaseName->text() + suffix);
    // The eight arguments must match the eight entries of kReceiptSuffixes. An added suffix needs
    // another argument here, and with one fewer the last index would be out of range. -f makes rm
    // ignore files that do not exist.
    const OSStatus status = run(authorizationRef, kRm,
                                {"-f", paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str(),
                                 paths[4].c_str(), paths[5].c_str(), paths[6].c_str(), paths[7].c_str()},
                                errorLine("\nError removing the\nfiles %d"));
    return status == errAuthorizationSuccess ? YES : NO;
}
