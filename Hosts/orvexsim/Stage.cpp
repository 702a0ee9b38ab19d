/*
 * Loads the kernel extension, plugs a simulated device into a bus of its own and looks up the
 * driver service that starts on it. Teardown runs the other way, from the device back to the
 * driver catalogue. A separate helper sends the product's usual format over an audio connection.
 */
#include "Stage.h"

#include <cstring>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QsDriverSettings.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/USBBus.h>

namespace orvexsim {

PluggedOrvex::PluggedOrvex(const StageOptions& stage, sim::OrvexOptions options, const char* announce) {
    sim::bootIOKit();
    std::string error;
    m_loaded = sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error);
    if (!m_loaded) {
        say("== kernel extension not loaded: %s\n", error.c_str());
        return;
    }
    if (stage.fullSpeed) options.maxSpeed = sim::usb::Speed::Full;
    m_bus = std::make_unique<sim::USBBus>();
    m_orvex = std::make_shared<sim::OrvexDevice>(options);
    say("%s", announce);
    m_nub = m_bus->plug(m_orvex, {1}, nullptr);
    // No nub or a client of another class both leave the service null, which callers have to
    // check.
    m_service = m_nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, m_nub->getClient()) : nullptr;
    if (!m_service) say("== no service started\n");
}

PluggedOrvex::~PluggedOrvex() {
    unplug();
    m_bus.reset();
    m_orvex.reset();
    if (m_loaded) sim::KextCatalogue::reset();
}

KVDevice* PluggedOrvex::device() const {
    return m_service ? m_service->m_pDevice : nullptr;
}

void PluggedOrvex::unplug() {
    // Covers a constructor that stopped before making the bus, and the destructor's call after a
    // stage has already unplugged.
    if (!m_nub) return;
    say("== unplugging the Tembra Orvex\n");
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    m_service = nullptr;
}

IOReturn configureProduct(sim::OrvexConnection& connection) {
    OSXDispatch configure = sim::orvexRequest(6);
    const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
    std::memcpy(configure.payload, &wanted, sizeof wanted);
    return connection.request(configure);
}

}  // namespace orvexsim
