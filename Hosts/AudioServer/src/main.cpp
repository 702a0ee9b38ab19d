// orvex-audioserver: boots a simulated Mac (Darwin 13, macOS 10.9) with the
// kernel extension and the Orvex plugged in, runs the audio server process
// "coreaudiod", which loads the Audio Server plug-in from the machine's
// "/Library/Audio/Plug-Ins/HAL" through CFPlugIn, initialises it and lists
// every object with its properties as the server reads them; then the Orvex
// is unplugged and the server shows what the plug-in announced.
#include <cstdio>
#include <cstring>
#include <string>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <Machine.h>
#include <sim/AudioServer.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/USBBus.h>
#include <sim/Users.h>
#include <sim/device/OrvexDevice.h>

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: orvex-audioserver [options]\n"
                 "\n"
                 "Runs the simulated audio server with the Tembra Orvex plug-in on a simulated\n"
                 "Mac with the Orvex plugged in, and lists the plug-in's objects and properties.\n"
                 "\n"
                 "options:\n"
                 "  --root DIR    the machine's file system lives in DIR (kept between runs, so a\n"
                 "                later run reads the plug-in storage an earlier one wrote);\n"
                 "                default: a fresh temporary folder\n"
                 "  --no-device   run without the Orvex plugged in\n"
                 "  --full-speed  plug the Orvex into a full-speed port\n"
                 "  --stepped     run on the stepped clock instead of real time\n"
                 "  --log         also print the plug-in's system-log lines\n"
                 "  --help        show this text\n");
}

void printObjects(const std::vector<sim::WalkedObject>& objects) {
    for (const sim::WalkedObject& o : objects)
        for (const std::string& line : sim::PropertyWalker::describe(o)) std::printf("   %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    sim::MachineOptions machineOptions;
    machineOptions.echoKernelLog = false;
    machineOptions.kernelMajorVersion = 13;
    bool device = true, fullSpeed = false, showLog = false;
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--root") && i + 1 < argc) {
            root = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-device")) {
            device = false;
        } else if (!std::strcmp(argv[i], "--full-speed")) {
            fullSpeed = true;
        } else if (!std::strcmp(argv[i], "--stepped")) {
            machineOptions.realTime = false;
        } else if (!std::strcmp(argv[i], "--log")) {
            showLog = true;
        } else {
            std::fprintf(stderr, "orvex-audioserver: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    if (!root.empty()) sim::setFileRoot(root);
    sim::Machine machine(machineOptions);
    sim::bootIOKit();
    std::printf("== machine: Darwin %d, files in %s\n", machineOptions.kernelMajorVersion,
                sim::fileRoot().c_str());

    std::string error;
    if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                        sim::KextCatalogue::Load::Never)) {
        std::fprintf(stderr, "orvex-audioserver: kernel extension not loaded: %s\n", error.c_str());
        return 1;
    }
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", sim::AudioServer::kPlugInFolder);
    if (bundle.empty()) {
        std::fprintf(stderr, "orvex-audioserver: the plug-in could not be installed\n");
        return 1;
    }
    std::printf("== installed %s\n", bundle.c_str());

    bool ok = true;
    {
        sim::USBBus bus;
        IOUSBDevice* nub = nullptr;
        if (device) {
            sim::OrvexOptions options;
            if (fullSpeed) options.maxSpeed = sim::usb::Speed::Full;
            nub = bus.plug(std::make_shared<sim::OrvexDevice>(options), {1}, nullptr);
            const bool started = nub && OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient());
            std::printf("== the Tembra Orvex is plugged in; the kernel extension's service %s\n",
                        started ? "started" : "did NOT start");
            ok = started && ok;
        }
        sim::AudioServer server;
        if (!server.load(bundle)) {
            std::fprintf(stderr, "orvex-audioserver: %s\n", server.error().c_str());
            return 1;
        }
        CFDictionaryRef stored = server.copyStorage();
        std::printf("== process %d \"coreaudiod\" loaded %s; its storage holds %ld entries\n",
                    server.process().pid(), server.bundleIdentifier().c_str(),
                    stored ? long(CFDictionaryGetCount(stored)) : 0L);
        if (stored) CFRelease(stored);
        const OSStatus status = server.initialize();
        server.settle();
        std::printf("== Initialize: %d; %zu notice(s)\n", int(status), server.notices().size());
        ok = status == 0 && ok;
        printObjects(server.walk());
        size_t shown = 0;
        auto showEvents = [&] {
            const std::vector<std::string> events = server.events();
            for (; shown < events.size(); ++shown)
                std::printf("== the server sees: %s\n", events[shown].c_str());
        };
        showEvents();
        if (nub) {
            std::printf("== unplugging the Tembra Orvex\n");
            bus.unplug(nub);
            server.settle();
            showEvents();
            printObjects(server.walk());
        }
        if (showLog)
            for (const sim::LogLine& l : server.process().log())
                std::printf("   [%d] %s\n", server.process().pid(), l.text.c_str());
        server.end();
    }
    sim::KextCatalogue::reset();
    const bool halted = machine.halt();
    std::printf("== machine %s\n", halted ? "halted" : "halted with threads still running");
    return ok && halted ? 0 : 1;
}
