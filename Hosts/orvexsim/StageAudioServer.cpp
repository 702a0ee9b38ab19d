// Stage: the audio server. On a machine that runs macOS 10.9 (Darwin 13),
// with the Orvex plugged in and the kernel extension's service started, the
// audio server process "coreaudiod" loads the Audio Server plug-in bundle
// from "/Library/Audio/Plug-Ins/HAL" through CFPlugIn, initialises it with
// its host interface and reads every object's properties as the real server
// does: the plug-in object 1 and the Orvex as device 32. Unplugging the
// Orvex makes the plug-in announce that its device list changed.
#include <cstdio>
#include <string>
#include <vector>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <libkern/version.h>
#include <sim/AudioServer.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include "Stage.h"

namespace {

// Puts a plug-in host through two halves, the device's arrival and its removal, and judges each by
// the notices the plug-in sends and the objects or device list the host sees. This predicate
// serves both halves: a notice counts only if it concerns the plug-in object and carries both
// selectors, in any order and among others. Failed checks are printed and remembered while the run
// mostly goes on; a missing bundle or extension ends it early. The census starts once IOKit is
// booted and is compared after the inner block has destroyed server and bus.
bool announcesDeviceList(const sim::PropertyNotice& n) {
    bool owned = false, list = false;
    for (const AudioObjectPropertyAddress& a : n.addresses) {
        owned = owned || a.mSelector == kAudioObjectPropertyOwnedObjects;
        list = list || a.mSelector == kAudioPlugInPropertyDeviceList;
    }
    return n.objectID == kAudioObjectPlugInObject && owned && list;
}

}  // namespace

bool runAudioServerStage(const orvexsim::StageOptions& stage, orvexsim::StageReport& report) {
    sim::bootIOKit();
    const orvexsim::KernelCensus census;
    // The kernel version outlives this function, so the old value is kept and put back before
    // either return. Only a lower version is raised: 12 becomes 13, while 16 stays 16.
    const int darwin = version_major;
    if (darwin < 13) sim::setKernelMajorVersion(13);  // the Audio Server plug-in serves 10.9 and later
    bool ok = true;
    // A failure sticks in ok, but the result is that of this one check, so a caller can branch on
    // it without being misled by an earlier failure.
    auto check = [&](bool good, const char* what) {
        if (!good) orvexsim::say("   !! %s\n", what);
        ok = good && ok;
        return good;
    };

    std::string error;
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
    // The extension is loaded first in this condition, so it is tried even when the plug-in is
    // missing, and the message below can carry both reasons.
    if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error) ||
        bundle.empty()) {
        orvexsim::say("== not ready: %s%s\n", error.c_str(),
                      bundle.empty() ? "the plug-in is not installed" : "");
        sim::setKernelMajorVersion(darwin);
        return false;
    }
    orvexsim::say("== the machine runs Darwin %d; %s is installed\n", int(version_major), bundle.c_str());
    size_t properties = 0;
    {
        // The bus is declared before the server, so at the end of the block the server is
        // destroyed first.
        sim::USBBus bus;
        sim::OrvexOptions options;
        if (stage.fullSpeed) options.maxSpeed = sim::usb::Speed::Full;
        IOUSBDevice* nub = bus.plug(std::make_shared<sim::OrvexDevice>(options), {1}, nullptr);
        // The cast gives null for a client of another class, so a wrong driver fails here just
        // like none at all. The stage goes on after a failure; nub is needed again for the
        // unplugging.
        check(nub && OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()), "no service started");
        orvexsim::say("== the Tembra Orvex is plugged in\n");

        sim::AudioServer server;
        if (check(server.load(bundle), "the plug-in did not load")) {
            const OSStatus status = server.initialize();
            // Settling comes before the notices are read, so that work still queued by initialize
            // has run and its notices are counted.
            check(server.settle(), "the queues did not run dry");
            orvexsim::say("   process %d \"coreaudiod\" loaded %s; Initialize returned %d\n",
                          server.process().pid(), server.bundleIdentifier().c_str(), int(status));
            check(status == 0, "Initialize failed");
            const std::vector<sim::PropertyNotice> notices = server.notices();
            orvexsim::say("   %zu notice(s) from the plug-in while it initialised\n", notices.size());
            size_t lists = 0;
            // Each match adds 1. Other notices may come as well: three notices with one
            // device-list announcement pass, two announcements fail.
            for (const sim::PropertyNotice& n : notices) lists += announcesDeviceList(n);
            check(lists == 1, "no single device-list notice");

            const std::vector<sim::WalkedObject> objects = server.walk();
            for (const sim::WalkedObject& o : objects) {
                for (const std::string& line : sim::PropertyWalker::describe(o))
                    orvexsim::say("     %s\n", line.c_str());
                properties += o.properties.size();
            }
            // The plug-in, the device and its two streams and six controls.
            check(objects.size() == 10 && objects[0].objectID == 1 && objects[1].objectID == 32,
                  "the walker did not find objects 1 and 32 to 40");
            // The value is compared as the walker's text, and the emptiness test keeps objects[0]
            // from being read when the walk found nothing.
            check(!objects.empty() && objects[0].value(kAudioPlugInPropertyDeviceList) == "32",
                  "'dev#' is not 32");

            orvexsim::say("== unplugging the Tembra Orvex\n");
            // Without this the notices from initialisation would still be in the list, and the
            // count of exactly one after the removal would fail.
            server.clearNotices();
            bus.unplug(nub);
            check(server.settle(), "the queues did not run dry");
            const std::vector<sim::PropertyNotice> after = server.notices();
            const std::vector<std::string> events = server.events();
            for (const std::string& e : events) orvexsim::say("   the server sees: %s\n", e.c_str());
            // Stricter than on arrival: the removal must bring one notice in all, not just one
            // that announces the list.
            check(after.size() == 1 && announcesDeviceList(after[0]), "the removal was not announced");
            // Only the last event is compared, so the server may log others before it.
            check(!events.empty() && events.back() == "device 32 removed", "device 32 is still listed");
            check(server.deviceList().empty(), "the device list is not empty");
            server.end();
            report.add("objects 1 and 32 to 40 with " + std::to_string(properties) + " properties");
            report.add(after.size() == 1 ? "removal announced" : "removal NOT announced");
        }
    }
    sim::KextCatalogue::reset();
    sim::setKernelMajorVersion(darwin);
    // The census stands on the left so that it runs and reports even when a check has already
    // failed.
    return census.check("audio-server", report) && ok;
}
