/*
 * Sets up a simulated machine for one run, plugs devices in and out of it, and compares object
 * counts to show that nothing was left behind. The constructor takes one census before the
 * extension, plug-ins and bus exist and another once the bus is up; checkCensus compares with the
 * second, the destructor with the first. plug refuses until the constructor has got to its end.
 * Actors share a counter, which the destructor waits on before it takes the ports and the bus
 * down.
 */
#include "World.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <Machine.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/IOKitUser.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/PlugIns.h>
#include <sim/SharedMemory.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/Users.h>

namespace sim::explorer {

Census takeCensus() {
    Census c;
    c.objects = liveOSObjects();
    c.blocks = long(KernelAlloc::liveBlocks());
    c.names = long(liveIOKitHandles());
    c.mappings = long(liveMemoryViews());
    return c;
}

std::string Census::text() const {
    char b[160];
    std::snprintf(b, sizeof b, "%ld objects, %ld memory blocks, %ld IOKit names, %ld mappings", objects,
                  blocks, names, mappings);
    return b;
}

World::World(Run& run, const WorldOptions& options) : m_run(run) {
    if (options.uptimeNs && !bootAtUptime(options.uptimeNs))
        run.fail("the machine did not boot at its uptime");
    // Process id and seed together name the root, so runs that differ in either keep their files
    // apart.
    m_root = (std::filesystem::temp_directory_path() /
              ("orvex-explore-" + std::to_string(::getpid()) + "-" + std::to_string(run.seed())))
                 .string();
    std::filesystem::remove_all(m_root);
    setFileRoot(m_root);
    bootIOKit();
    KextCatalogue::reset();
    removeAllSharedMemorySegments();
    m_darwin = 10;
    setKernelMajorVersion(options.darwin);
    // Taken only after the catalogue and shared memory are emptied, because the destructor empties
    // both again before it compares.
    m_boot = takeCensus();
    std::string error;
    if (!KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                   KextCatalogue::Load::Never)) {
        run.fail("the kernel extension did not load: " + error);
        return;
    }
    m_asBundle = installBundle(ORVEX_PLUGINS_DIR "/Tembra_Orvex.driver", "/Library/Audio/Plug-Ins/HAL");
    m_halBundle =
        installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin", "/Library/Audio/Plug-Ins/HAL");
    if (m_asBundle.empty() || m_halBundle.empty()) {
        run.fail("the plug-ins are not installed");
        return;
    }
    m_bus = std::make_unique<USBBus>();
    // The bus's own objects belong in this baseline, as the bus stays up during checkCensus.
    m_before = takeCensus();
    m_ready = true;
}

World::~World() {
    // Actors may still be using the devices, so they get up to 10 s to end before the ports are
    // emptied.
    if (*m_actors > 0) waitForActors(10000, "at the end");
    for (int port = 1; port <= 4; ++port) unplug(port);
    // The first census was taken without a bus, so the bus has to go before the last one.
    m_bus.reset();
    Clock::settle();
    if (!waitForThreadsToEnd(5000 * kMs)) m_run.fail("simulated threads still run at the end");
    KextCatalogue::reset();
    removeAllSharedMemorySegments();
    const Census end = takeCensus();
    if (!(end == m_boot))
        m_run.fail("the machine's census at the end: " + end.text() + ", at the start " + m_boot.text());
    setKernelMajorVersion(m_darwin);
    // With an error code the removal reports failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
}

bool World::plug(int port, std::shared_ptr<OrvexDevice> device) {
    if (!m_ready || port < 1 || port > 4) return false;
    if (m_slots[port].nub) unplug(port);
    IOReturn status = kIOReturnError;
    IOUSBDevice* nub = m_bus->plug(device, {uint8_t(port)}, &status);
    if (!nub) {
        m_run.fail("the Orvex did not enumerate: " + std::to_string(status));
        return false;
    }
    // The slot is filled even when no service started: plug then returns false, yet plugged() is
    // true and the port still needs unplug.
    m_slots[port] = {std::move(device), nub};
    return OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()) != nullptr;
}

void World::unplug(int port) {
    if (port < 1 || port > 4 || !m_slots[port].nub) return;
    m_bus->unplug(m_slots[port].nub);
    // Only the nub is cleared; device(port) still returns the last device after an unplug.
    m_slots[port].nub = nullptr;
}

void World::settleAfterUnplug() {
    // Termination finishes on the kernel's threads.
    sleepFor(500 * kMs);
}

bool World::plugged(int port) const {
    return port >= 1 && port <= 4 && m_slots[port].nub;
}

std::shared_ptr<OrvexDevice> World::device(int port) const {
    return port >= 1 && port <= 4 ? m_slots[port].device : nullptr;
}

KVKernelDeviceTEMBRAORVEX* World::service(int port) const {
    if (!plugged(port)) return nullptr;
    return OSDynamicCast(KVKernelDeviceTEMBRAORVEX, m_slots[port].nub->getClient());
}

void World::actor(const std::string& name, task_t task, std::function<void()> body) {
    // Counted before the thread starts, so a waitForActors right after this call can't miss it.
    // The thread holds its own reference to the counter and can still decrement it if the World is
    // gone.
    ++*m_actors;
    auto count = m_actors;
    if (task) retainTask(task);
    startThread(
        [count, task, body = std::move(body)] {
            {
                // The inner block makes the scope leave the task before the thread's reference to
                // it is released.
                TaskScope in(task ? task : current_task());
                body();
            }
            if (task) releaseTask(task);
            --*count;
        },
        name);
}

bool World::waitForActors(uint64_t timeoutMs, const char* what) {
    const uint64_t deadline = Clock::now() + timeoutMs * kMs;
    while (*m_actors > 0 && Clock::now() < deadline) sleepFor(kMs);
    // The count decides, not the clock: an actor that ends just at the deadline is no failure.
    if (*m_actors == 0) return true;
    m_run.fail(std::to_string(*m_actors) + " actors still run " + what + " after " +
               std::to_string(timeoutMs) + " ms");
    return false;
}

void World::checkCensus(const char* when) {
    settleAfterUnplug();
    const Census now = takeCensus();
    if (!(now == m_before))
        m_run.fail(std::string("the kernel's census ") + when + ": " + now.text() + ", before the plug " +
                   m_before.text());
}

unsigned every(uint64_t periodMs, uint64_t limitMs, const std::function<bool()>& until,
               const std::function<void()>& body) {
    const uint64_t deadline = Clock::now() + limitMs * kMs;
    unsigned rounds = 0;
    // `until` is tested before the first round, so a condition that already holds gives 0. With a
    // period of 10 ms, a limit of 30 ms, a body that takes no time and exact sleeps, rounds run at
    // 0, 10 and 20 ms and the result is 3.
    while (!until() && Clock::now() < deadline) {
        body();
        ++rounds;
        sleepFor(periodMs * kMs);
    }
    return rounds;
}

}  // namespace sim::explorer
