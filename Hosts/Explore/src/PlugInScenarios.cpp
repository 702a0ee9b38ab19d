// Scenarios of the CoreAudio plug-ins as their hosts drive them: the audio
// server activating the Audio Server plug-in's device while it is unplugged
// or put into firmware-update mode, a host polling every property while it
// runs IO and the device goes, sleep and wake while it streams, and HAL
// processes electing who configures while the device comes and goes.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CoreAudio/AudioHardware.h>
#include <DriverSM.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QS_ControlRequests.h>
#include <sim/AudioServer.h>
#include <sim/AudioServerIO.h>
#include <sim/Clock.h>
#include <sim/CoreAudioClient.h>
#include <sim/Explore.h>
#include <sim/OrvexClient.h>
#include <sim/SystemPower.h>
#include <sim/Task.h>

#include "KernelScenarios.h"
#include "World.h"

namespace sim::explorer {

namespace {

int gNextPid = 30000;

std::string num(uint64_t v) {
    return std::to_string(v);
}

// The audio server of the run, with the plug-in loaded.
std::unique_ptr<AudioServer> startServer(World& w) {
    AudioServerOptions o;
    o.pid = ++gNextPid;
    auto server = std::make_unique<AudioServer>(o);
    if (!server->load(w.audioServerBundle())) {
        w.run().fail("the audio server did not load the plug-in: " + server->error());
        return nullptr;
    }
    return server;
}

// After things have settled: the plug-in lists a device exactly when one is
// plugged in, and a listed device is alive.
void checkDeviceList(World& w, AudioServer& server, const char* when) {
    Run& run = w.run();
    const std::vector<AudioObjectID> devices = server.deviceList();
    const bool plugged = w.plugged(1);
    run.mix(devices.size());
    if (!plugged) {
        run.check(devices.empty(), std::string("the plug-in still lists ") + num(devices.size()) +
                                       " device(s) with none plugged in, " + when);
        return;
    }
    if (!run.check(devices.size() == 1, std::string("the plug-in lists ") + num(devices.size()) +
                                            " devices with one plugged in, " + when))
        return;
    const WalkedObject d = server.readObject(devices[0]);
    run.check(d.value(kAudioDevicePropertyDeviceIsAlive) == "1",
              std::string("the listed device is not alive ('livn' ") +
                  d.value(kAudioDevicePropertyDeviceIsAlive) + "), " + when);
}

// A firmware updater: its control connection asks the kernel for
// firmware-update mode.
IOReturn prepareFirmwareUpdate() {
    task_t updater = createTask(++gNextPid, "Firmware Updater");
    IOReturn status = kIOReturnNoDevice;
    {
        TaskScope in(updater);
        if (auto found = OrvexService::find())
            if (auto c = OrvexConnection::open(found->service(), kOrvexControlClient, &status)) {
                QS_Dispatch block = orvexControl(EPT_PrepareFirmwareUpdate);
                status = c->control(block);
            }
    }
    killTask(updater);
    releaseTask(updater);
    return status;
}

// ---- the audio server's activation ------------------------------------------

// The audio server initialises the plug-in, which activates the device,
// while the device is unplugged (and perhaps plugged in again) or put into
// firmware-update mode at a time the seed picks: the activation ends
// cleanly, the plug-in lists the device exactly when one is there, and it is
// alive.
void activation(Run& run, bool firmware) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    if (!run.check(w.plug(1, o), "no service started")) return;
    std::unique_ptr<AudioServer> server = startServer(w);
    if (!server) return;
    // Within the activation (its pieces, its 100-ms wait for the
    // configuration) or right at its start, where only the schedule decides.
    // An updater that asks before the plug-in has heard of the device is not
    // one it could know of from its state changes (a real updater also sets
    // the marker the plug-in checks): from 2 ms on.
    const uint64_t at = firmware ? 2 + run.draw(180) : run.chance(4) ? 0 : run.draw(180);
    const bool replug = !firmware && run.chance(2);
    const uint64_t replugAfter = run.draw(300);
    run.note(std::string(firmware ? "firmware-update mode" : "unplug") + " at " + num(at) + " ms" +
             (replug ? ", plugged in again " + num(replugAfter) + " ms later" : ""));
    OSStatus status = -1;
    w.actor("coreaudiod-init", nullptr, [&] { status = server->initialize(); });
    w.actor(firmware ? "firmware-updater" : "unplugger", nullptr, [&] {
        sleepFor(at * kMs);
        if (firmware) {
            const IOReturn s = prepareFirmwareUpdate();
            run.check(s == kIOReturnSuccess, "the firmware-update request answered " + num(uint32_t(s)));
            return;
        }
        w.unplug(1);
        if (!replug) return;
        sleepFor(replugAfter * kMs);
        w.plug(1, o);
    });
    w.waitForActors(10000, "(the activation or the unplug did not end)");
    run.mix(uint64_t(uint32_t(status)));
    run.check(server->settle(), "the audio server's queues did not run dry");
    sleepFor(2000 * kMs);  // a device plugged in again is activated
    server->settle();
    if (firmware) {
        // In firmware-update mode the plug-in has let the device go.
        run.check(server->deviceList().empty(), "the plug-in still lists the device in firmware-update mode");
    } else {
        checkDeviceList(w, *server, "after the activation");
    }
    server->end();
    server.reset();
    w.unplug(1);
}

void activationUnplug(Run& run) {
    activation(run, false);
}
void activationFirmwareUpdate(Run& run) {
    activation(run, true);
}

// ---- a host that polls while IO runs, and the device goes -------------------

// The audio server runs IO with a tone client while a second host thread
// walks every property of every object, over and over; the device is
// unplugged at a time the seed picks. Nothing crashes, IO stops, every call
// returns, and the plug-in lists no device.
void unplugWhilePolling(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    o.audio.input = InputSignal::Loopback;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    if (!run.check(w.plug(1, o), "no service started")) return;
    std::unique_ptr<AudioServer> server = startServer(w);
    if (!server) return;
    run.check(server->initialize() == 0, "the plug-in's Initialize failed");
    run.check(server->settle(), "the audio server's queues did not run dry");
    const std::vector<AudioObjectID> devices = server->deviceList();
    if (!run.check(devices.size() == 1, "the plug-in lists " + num(devices.size()) + " devices")) return;
    ToneClient tone;
    const IOReport started = server->startIOThread(devices[0], tone);
    run.check(started.startStatus == 0, "StartIO answered " + num(uint32_t(started.startStatus)));
    const uint64_t at = 100 + run.draw(1500);
    run.note("unplug " + num(at) + " ms into the IO");
    bool stop = false;
    unsigned walks = 0;
    w.actor("poller", server->process().task(), [&] {
        while (!stop) {
            server->walk();
            ++walks;
            sleepFor((5 + run.draw(40)) * kMs);
        }
    });
    w.actor("unplugger", nullptr, [&] {
        sleepFor(at * kMs);
        w.unplug(1);
    });
    sleepFor((at + 300 + run.draw(300)) * kMs);
    stop = true;
    w.waitForActors(5000, "(a property call did not return)");
    const IOReport done = server->stopIOThread(devices[0]);
    run.mix(done.cycles);
    run.note(num(walks) + " walks, " + num(done.cycles) + " IO cycles");
    run.check(server->settle(), "the audio server's queues did not run dry");
    checkDeviceList(w, *server, "after the unplug");
    server->end();
    server.reset();
}

// ---- sleep and wake while streaming ----------------------------------------

// The audio server streams a tone through the looped-back device, and a
// "SystemUIServer" process runs the HAL plug-in (which recovers the stream
// the kernel unconfigured for sleep, 3 s after the wake); the machine sleeps
// and wakes at times the seed picks, and the notices of the wake (the
// kernel's state changes and the system's power messages) reach the
// plug-ins in whatever order their delays make. After the wake IO runs
// again: the device is played to.
void sleepWakeStreaming(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    o.audio.input = InputSignal::Loopback;
    o.audio.frameRecordCapacity = 0;
    o.audio.packetRecordCapacity = 0;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    if (!run.check(w.plug(1, o), "no service started")) return;
    std::unique_ptr<AudioServer> server = startServer(w);
    if (!server) return;
    run.check(server->initialize() == 0, "the plug-in's Initialize failed");
    server->settle();
    const std::vector<AudioObjectID> devices = server->deviceList();
    if (!run.check(devices.size() == 1, "the plug-in lists " + num(devices.size()) + " devices")) return;
    CoreAudioClient hal(++gNextPid, "SystemUIServer");
    run.check(hal.start(w.halBundle()), "the HAL process did not start: " + hal.error());
    ToneClient tone;
    const IOReport started = server->startIOThread(devices[0], tone);
    run.check(started.startStatus == 0, "StartIO answered " + num(uint32_t(started.startStatus)));
    const uint64_t asleepAfter = 300 + run.draw(700), asleepFor = 200 + run.draw(3000);
    run.note("sleep after " + num(asleepAfter) + " ms for " + num(asleepFor) + " ms");
    sleepFor(asleepAfter * kMs);
    bool slept = false;
    w.actor("power", nullptr, [&] {
        slept = SystemPower::sleep();
        sleepFor(asleepFor * kMs);
        SystemPower::wake();
    });
    w.waitForActors(60000, "(sleep or wake did not end)");
    run.check(slept, "the machine did not sleep");
    // Within five seconds of the wake the device is played to again.
    sleepFor(5000 * kMs);
    const uint64_t before = w.device(1)->audio().outputStats().packets;
    sleepFor(500 * kMs);
    const uint64_t played = w.device(1)->audio().outputStats().packets - before;
    run.mix(played);
    run.check(played > 0,
              "IO did not run again after the wake: no packet reached the device in half a second, "
              "five seconds after it");
    const IOReport done = server->stopIOThread(devices[0]);
    hal.stop();
    run.note(num(done.cycles) + " IO cycles, " + num(played) + " packets in the last half second");
    server->settle();
    server->end();
    server.reset();
}

// ---- the HAL plug-in's election ---------------------------------------------

// Two CoreAudio processes that may configure the device start together and
// elect the one that does; the device is unplugged (and perhaps plugged in
// again) at a time the seed picks. Both end their start, and once things
// have settled each lists the device exactly when it is there.
void halElectionUnplug(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    if (!run.check(w.plug(1, o), "no service started")) return;
    const uint64_t at = run.chance(4) ? 0 : run.draw(2000);
    const bool replug = run.chance(2);
    const uint64_t replugAfter = run.draw(500);
    run.note("unplug at " + num(at) + " ms" +
             (replug ? ", plugged in again " + num(replugAfter) + " ms later" : ""));
    std::vector<std::unique_ptr<CoreAudioClient>> clients;
    clients.push_back(std::make_unique<CoreAudioClient>(++gNextPid, "SystemUIServer"));
    clients.push_back(std::make_unique<CoreAudioClient>(++gNextPid, "loginwindow"));
    for (auto& c : clients) c->startAsync(w.halBundle());
    w.actor("unplugger", nullptr, [&] {
        sleepFor(at * kMs);
        w.unplug(1);
        if (!replug) return;
        sleepFor(replugAfter * kMs);
        w.plug(1, o);
    });
    w.waitForActors(10000, "(the unplug did not end)");
    for (auto& c : clients) run.check(c->finishStart(), "a process did not start: " + c->error());
    sleepFor(3000 * kMs);  // the election, and a device plugged in again found
    for (auto& c : clients) {
        const size_t n = c->devices().size();
        run.mix(n);
        run.check(n == (w.plugged(1) ? 1u : 0u), "process " + num(uint64_t(c->pid())) + " lists " + num(n) +
                                                     " devices with " + (w.plugged(1) ? "one" : "none") +
                                                     " plugged in");
    }
    if (KVKernelDeviceTEMBRAORVEX* s = w.service(1))
        run.check(s->m_pDevice && s->m_pDevice->mpDriverSM &&
                      s->m_pDevice->mpDriverSM->cDriverConfigData.bIsConfigured,
                  "nobody configured the device");
    for (auto& c : clients) c->stop();
    clients.clear();
}

// ---- the plug-ins' allocations fail ----------------------------------------

// The audio server initialises the Audio Server plug-in, or a CoreAudio
// process starts the HAL plug-in, while the plug-in's checked allocations
// fail where the seed says (a dry run first counts them): the start answers
// (success or an error), nothing crashes or hangs, a host that reads every
// property afterwards gets answers, and once the process has ended and the
// device is gone nothing is left.
void plugInAllocationFailures(Run& run) {
    World w(run);
    if (!w.ready()) return;
    if (!run.check(w.plug(1), "no service started")) return;
    const bool hal = run.chance(2);
    auto pass = [&](bool arm, uint64_t index, uint64_t count) {
        const uint64_t before = allocationCalls(AllocationSite::PlugIn);
        if (hal) {
            CoreAudioClient client(++gNextPid, "SystemUIServer");
            if (arm) failAllocations(AllocationSite::PlugIn, index, count);
            const bool started = client.start(w.halBundle());
            clearAllocationFailures();
            run.mix(uint64_t(started));
            sleepFor(2000 * kMs);
            for (AudioDeviceID d : client.devices()) {
                UInt32 alive = 0;
                client.get(d, false, kAudioDevicePropertyDeviceIsAlive, alive);
                run.mix(alive);
            }
            client.stop();
        } else {
            std::unique_ptr<AudioServer> server = startServer(w);
            if (!server) return uint64_t(0);
            if (arm) failAllocations(AllocationSite::PlugIn, index, count);
            const OSStatus status = server->initialize();
            clearAllocationFailures();
            run.mix(uint64_t(uint32_t(status)));
            server->settle();
            server->walk();
            server->end();
        }
        return allocationCalls(AllocationSite::PlugIn) - before;
    };
    const uint64_t calls = pass(false, 0, 0);
    const uint64_t index = run.draw(calls + 1), count = run.chance(4) ? 2 + run.draw(3) : 1;
    run.note(std::string(hal ? "the HAL plug-in's start" : "the Audio Server plug-in's Initialize") +
             ": calls " + num(index) + ".." + num(index + count - 1) + " of " + num(calls) + " fail");
    const uint64_t failedBefore = allocationFailures(AllocationSite::PlugIn);
    pass(true, index, count);
    run.note(num(allocationFailures(AllocationSite::PlugIn) - failedBefore) + " failed");
    w.unplug(1);
}

}  // namespace

void addPlugInScenarios(std::vector<Scenario>& out) {
    out.push_back({"as-activation-unplug",
                   "the Audio Server plug-in's device is unplugged (and plugged in again) while it activates",
                   activationUnplug,
                   {1, 2, 3, 4, 5, 6, 7, 8},
                   {}});
    out.push_back({"as-activation-firmware",
                   "firmware-update mode while the Audio Server plug-in's device activates",
                   activationFirmwareUpdate,
                   {1, 2, 3, 4, 5, 6},
                   {}});
    out.push_back({"as-unplug-polling",
                   "unplug while the audio server polls every property and runs IO",
                   unplugWhilePolling,
                   {1, 2, 3, 4, 5, 6},
                   {}});
    out.push_back(
        {"as-sleep-wake",
         "sleep and wake while the Audio Server plug-in streams, the wake's notices in either order",
         sleepWakeStreaming,
         {1, 2, 3, 4, 5, 6},
         {}});
    out.push_back({"hal-election-unplug",
                   "unplug (and plug in again) while two HAL processes elect who configures",
                   halElectionUnplug,
                   {1, 2, 3, 4, 5, 6},
                   {}});
    out.push_back(
        {"plugin-allocation-failures",
         "the plug-ins' checked allocations fail while the Audio Server plug-in or the HAL plug-in starts",
         plugInAllocationFailures,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {}});
}

}  // namespace sim::explorer
