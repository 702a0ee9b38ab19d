/*
 * Keeps a table of slots that ties each simulated Orvex to its nub on the USB bus. A slot's index
 * is the number callers use, and a slot counts as plugged while its nub is set. The bus exists
 * only after the extension loaded, so plug fails on a station that is not ready.
 */
#include <sim/OrvexStation.h>

#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/USBBus.h>

namespace sim {

std::string builtKextPath() {
    return ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext";
}

OrvexStation::OrvexStation() {
    bootIOKit();
    std::string error;
    if (!KextCatalogue::loadBundle(builtKextPath(), &error)) {
        // ready() tests for an empty m_error, so a failure without a text must be given one.
        m_error = error.empty() ? "the kernel extension did not load" : error;
        return;
    }
    m_bus = std::make_unique<USBBus>();
}

OrvexStation::~OrvexStation() {
    // Devices leave while the bus still exists, then the bus goes, and the personalities come
    // last.
    unplugAll();
    m_bus.reset();
    if (ready()) KextCatalogue::reset();
}

int OrvexStation::plug(const OrvexOptions& options) {
    return plug(std::make_shared<OrvexDevice>(options));
}

int OrvexStation::plug(std::shared_ptr<OrvexDevice> device) {
    if (!m_bus || !device) return -1;
    size_t number = 0;
    while (number < m_slots.size() && m_slots[number].nub) ++number;
    // Free slots are used again first: with 0, 1 and 2 taken and 1 unplugged, the next device gets
    // number 1 and root port 2.
    if (number == m_slots.size()) m_slots.emplace_back();
    Slot& slot = m_slots[number];
    slot.device = std::move(device);
    IOReturn status = kIOReturnError;
    slot.nub = m_bus->plug(slot.device, {uint8_t(number + 1)}, &status);
    if (!slot.nub) {
        // The slot stays in the table with no nub, so the next plug can take it.
        slot.device.reset();
        return -1;
    }
    return int(number);
}

void OrvexStation::unplug(int number) {
    // Covers negative and unknown numbers as well as empty slots, so unplugging twice does
    // nothing.
    if (!plugged(number)) return;
    Slot& slot = m_slots[size_t(number)];
    m_bus->unplug(slot.nub);
    slot.nub = nullptr;
    slot.device.reset();
}

void OrvexStation::unplugAll() {
    // Slots are emptied but not erased, so the table keeps its size during the loop.
    for (size_t i = 0; i < m_slots.size(); ++i) unplug(int(i));
}

bool OrvexStation::plugged(int number) const {
    return number >= 0 && size_t(number) < m_slots.size() && m_slots[size_t(number)].nub;
}

std::shared_ptr<OrvexDevice> OrvexStation::device(int number) const {
    return plugged(number) ? m_slots[size_t(number)].device : nullptr;
}

KVKernelDeviceTEMBRAORVEX* OrvexStation::service(int number) const {
    if (!plugged(number)) return nullptr;
    // The cast gives null when the nub has no client or one of another class.
    return OSDynamicCast(KVKernelDeviceTEMBRAORVEX, m_slots[size_t(number)].nub->getClient());
}

}  // namespace sim
