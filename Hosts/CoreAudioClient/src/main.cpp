// coreaudioclient: one CoreAudio client process on the simulated machine with
// the Orvex plugged in. It loads the HAL plug-in bundle as the system's audio
// hardware layer does and prints what the plug-in told its host.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <IOKit/usb/IOUSBDevice.h>
#include <Machine.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: coreaudioclient [options]\n"
                 "\n"
                 "Boots the simulated machine with the Tembra Orvex plugged in, starts one\n"
                 "CoreAudio client process that loads TembraOrvexAudioHAL.plugin, and prints\n"
                 "every call the plug-in made to its host.\n"
                 "\n"
                 "options:\n"
                 "  --name NAME   the process's name (default \"SystemUIServer\")\n"
                 "  --pid N       its process ID (default 640)\n"
                 "  --darwin N    the kernel's major release (default 13)\n"
                 "  --unplug      unplug the Orvex while the process runs\n"
                 "  --log         also print the process's system log\n"
                 "  --real-time   run on the real-time clock instead of the stepped one\n"
                 "  --help        show this text\n");
}

// Takes the bytes from the highest down, so the text reads as the code is written in source:
// 0x676F696E gives 'g' at shift 24, then 'o', 'i' and 'n', hence "goin". The cast to char keeps
// just the low eight bits of each shifted value.
std::string fourCC(UInt32 code) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += char(code >> shift);
    return s;
}

// The call's kind decides which of its fields get printed; the status and the thread mark close
// the line for every kind.
void print(const sim::HALHostCall& c) {
    std::printf("   %-36s", sim::kindName(c.kind));
    switch (c.kind) {
        case sim::HALHostCall::Kind::ClaimDeviceID:
            std::printf(" device %u", c.device);
            break;
        case sim::HALHostCall::Kind::ClaimStreamID:
            // A claim that recorded no object prints stream 0 instead of reading past an empty
            // list.
            std::printf(" stream %u of device %u", c.objects.empty() ? 0 : c.objects[0], c.device);
            break;
        case sim::HALHostCall::Kind::DevicePropertyChanged:
            std::printf(" device %u '%s' element %u %s", c.device, fourCC(c.selector).c_str(), c.channel,
                        c.isInput ? "input" : "output");
            break;
        case sim::HALHostCall::Kind::ListenerAdded:
        case sim::HALHostCall::Kind::ListenerRemoved:
            std::printf(" '%s'", fourCC(c.selector).c_str());
            break;
        default:
            // Device 0 counts as no device here and is left out; the object IDs follow, however
            // many there are.
            if (c.device) std::printf(" device %u,", c.device);
            for (AudioObjectID o : c.objects) std::printf(" %u", o);
            break;
    }
    std::printf("  -> %d%s\n", int(c.status), c.onMainThread ? "  (main thread)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering has to be set before the first output. It keeps progress lines visible as
    // they happen when stdout is a pipe or a file, and in step with what goes to stderr.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string name = "SystemUIServer";
    int pid = 640, darwin = 13;
    bool unplug = false, showLog = false, realTime = false;
    for (int i = 1; i < argc; ++i) {
        // A value option that comes last fails this test and drops to the final else, which
        // reports it: with "--pid" alone, argc is 2 and i + 1 is 2.
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--help")) {
            usage(stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--name") && hasValue) {
            name = argv[++i];
        } else if (!std::strcmp(argv[i], "--pid") && hasValue) {
            // Text that is no number becomes 0 here, which the check after the loop turns away.
            pid = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--darwin") && hasValue) {
            darwin = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--unplug")) {
            unplug = true;
        } else if (!std::strcmp(argv[i], "--log")) {
            showLog = true;
        } else if (!std::strcmp(argv[i], "--real-time")) {
            realTime = true;
        } else {
            std::fprintf(stderr, "coreaudioclient: unknown option or missing value: %s\n", argv[i]);
            usage(stderr);
            // Status 2 means a bad command line; status 1 is kept for a run that failed.
            return 2;
        }
    }
    if (pid <= 0) {
        std::fprintf(stderr, "coreaudioclient: the process ID must be positive\n");
        return 2;
    }

    sim::MachineOptions options;
    options.realTime = realTime;
    options.echoKernelLog = false;
    options.kernelMajorVersion = darwin;
    sim::Machine machine(options);
    sim::bootIOKit();
    std::string error;
    // The extension is loaded before the device is plugged in, so its driver is already there when
    // the device appears.
    if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error)) {
        std::fprintf(stderr, "coreaudioclient: the kernel extension did not load: %s\n", error.c_str());
        return 1;
    }
    const std::string bundle =
        sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin", "/Library/Audio/Plug-Ins/HAL");
    if (bundle.empty()) {
        std::fprintf(stderr, "coreaudioclient: the HAL plug-in could not be installed\n");
        return 1;
    }

    bool ok = true;
    {
        // This scope ends the client and then the bus, in reverse order of declaration, before the
        // catalogue is reset and the machine halted.
        sim::USBBus bus;
        IOUSBDevice* nub = bus.plug(std::make_shared<sim::OrvexDevice>(sim::OrvexOptions{}), {1}, nullptr);
        std::printf("== the Tembra Orvex is plugged in (Darwin %d)\n", darwin);
        sim::CoreAudioClient client(pid, name);
        std::printf("== process %d \"%s\" loads %s\n", pid, name.c_str(), bundle.c_str());
        if (!client.start(bundle)) {
            std::printf("   not loaded: %s\n", client.error().c_str());
            ok = false;
        } else {
            std::printf("   Initialize: %d\n", int(client.initializeStatus()));
            // Lets 200 ms of machine time pass after the start, so that work the plug-in does
            // later also gets into the list of calls.
            sim::Clock::advance(200 * sim::kNsPerMs);
            if (unplug && nub) {
                std::printf("== unplugging the Tembra Orvex\n");
                bus.unplug(nub);
                // Cleared so that the cleanup at the end of the scope does not unplug the same
                // device twice.
                nub = nullptr;
                sim::Clock::advance(500 * sim::kNsPerMs);
            }
            std::printf("== what the plug-in told its host\n");
            // Read before the client is stopped, so the list holds nothing that teardown causes.
            for (const sim::HALHostCall& c : client.calls()) print(c);
            std::printf("   devices now: %zu\n", client.devices().size());
            const long count = client.stop();
            std::printf("== Teardown and Release: %ld references left\n", count);
            // Any reference left after Release fails the run, even if all else went well.
            ok = count == 0;
        }
        // Printed after a failed load too, when the log may help most.
        if (showLog)
            for (const sim::LogLine& l : client.process().log())
                std::printf("   [%d] %s\n", pid, l.text.c_str());
        client.end();
        if (nub) bus.unplug(nub);
    }
    sim::KextCatalogue::reset();
    // Halted in a statement of its own: inside the return expression, a false ok would skip the
    // call.
    const bool halted = machine.halt();
    return ok && halted ? 0 : 1;
}
