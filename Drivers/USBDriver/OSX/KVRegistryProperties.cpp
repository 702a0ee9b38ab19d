// The service's registry properties that mirror the driver block's settings,
// so user space reads them without a connection. Each update replaces the
// whole dictionary; the registry entry holds the only references afterwards.
#include <IOKit/IOLib.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSNumber.h>
#include <libkern/c++/OSSymbol.h>

#include "KVDevice.h"
#include "KVKernelDeviceTEMBRAORVEX.h"

namespace {

struct Entry {
    const char* key;
    uint32_t value;
};

// Builds the dictionary from all entries at once and sets it under `name`;
// every key, value and the dictionary are released again here.
template <unsigned N>
void publish(KVKernelDeviceTEMBRAORVEX& service, const char* name, const Entry (&entries)[N]) {
    const OSSymbol* keys[N] = {};
    const OSObject* values[N] = {};
    for (unsigned i = 0; i < N; ++i) {
        keys[i] = OSSymbol::withCString(entries[i].key);
        values[i] = OSNumber::withNumber(entries[i].value, 32);
    }
    if (OSDictionary* dictionary = OSDictionary::withObjects(values, keys, N)) {
        service.setProperty(name, dictionary);
        dictionary->release();
    } else {
        IOLog("USB: %s %s\n", "registry property not published:", name);
    }
    for (unsigned i = 0; i < N; ++i) {
        if (keys[i]) keys[i]->release();
        if (values[i]) values[i]->release();
    }
}

}  // namespace

void KVKernelDeviceTEMBRAORVEX::setWqExtDataProperty() {
    if (!m_pDevice) return;
    // One copy of the shared words, so the dictionary is one consistent reading.
    const QsWqExtData ext = *m_pDevice->getWqExtData();
    const Entry entries[] = {
        {"DigitalLockFrequency", ext.mDigitalLockFrequency},
        {"ClockSource", ext.mClockSource},
        {"USB1Mode", ext.mUSB1Mode},
        {"DigitalOutMode", ext.mDigitalOutMode},
        {"DigitalOutSelector", ext.mDigitalOutSelector},
        {"RoutingIn0", ext.mRoutingIn0},
        {"RoutingIn1", ext.mRoutingIn1},
        {"RoutingIn2", ext.mRoutingIn2},
        {"RoutingOut0", ext.mRoutingOut0},
        {"RoutingOut1", ext.mRoutingOut1},
        {"DigitalLock", ext.mDigitalLock},
    };
    publish(*this, "WqExtData", entries);
}

void KVKernelDeviceTEMBRAORVEX::setChannelSettingsProperty() {
    if (!m_pDevice) return;
    const QsChannelSettings settings = *m_pDevice->getCurrentSettings();
    const Entry entries[] = {
        {"Frequency", settings.iFrequency},         {"InChannels", settings.iInChannels},
        {"InResolution", settings.iInResolution},   {"OutChannels", settings.iOutChannels},
        {"OutResolution", settings.iOutResolution}, {"Configuration", settings.iConfiguration},
    };
    publish(*this, "ChannelSettings", entries);
}
