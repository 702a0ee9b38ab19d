// The descriptor model's IOKit side: an interface descriptor holds the
// IOUSBInterface it was matched with (and the service it is open for), a pipe
// descriptor the IOUSBPipe of its endpoint. Bound and given up on the thread
// that configures the device, under the service's user-dispatch lock.
#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBInterface.h>
#include <IOKit/usb/IOUSBPipe.h>

#include <cstdint>

#include "KVConfigurationDescriptor.h"
#include "KVDevice.h"
#include "KVInterfaceDescriptor.h"
#include "KVPipeDescriptor.h"

namespace {

// Every interface and alternate setting of every parsed configuration.
template <typename Visit>
void forEachInterface(const KVSimpleArray& configurations, Visit visit) {
    // Each main interface is visited before its alternate settings, so one interface with two
    // alternates gives three visits. Empty slots are skipped.
    for (int32_t c = 0; c < configurations.getCount(); ++c) {
        auto* config = static_cast<KVConfigurationDescriptor*>(configurations.atPos(c));
        for (int32_t i = 0; config && i < config->mInterfaces.getCount(); ++i) {
            auto* main = static_cast<KVInterfaceDescriptor*>(config->mInterfaces.atPos(i));
            if (!main) continue;
            visit(*main);
            for (int32_t a = 0; a < main->mAlternates.getCount(); ++a)
                if (auto* alternate = static_cast<KVInterfaceDescriptor*>(main->mAlternates.atPos(a)))
                    visit(*alternate);
        }
    }
}

template <typename Visit>
void forEachPipe(const KVInterfaceDescriptor& interface, Visit visit) {
    for (int32_t p = 0; p < interface.mPipes.getCount(); ++p)
        if (KVPipeDescriptor* pipe = interface.getPipeByIndex(p)) visit(*pipe);
}

}  // namespace

// The service reference counts as a binding as well, and configurations that are not in use are
// searched too.
bool KVDevice::hasUSBBindings() const {
    bool bound = false;
    forEachInterface(mConfigurations, [&bound](KVInterfaceDescriptor& interface) {
        if (interface.getInterface() || interface.m_pOpenedFor) bound = true;
        forEachPipe(interface, [&bound](KVPipeDescriptor& pipe) {
            if (pipe.mUSBPipe) bound = true;
        });
    });
    return bound;
}

// Two full passes: every pipe reference is given up before the first interface is closed or
// switched to alternate 0, since both make the interface drop its pipe objects.
void KVDevice::closeAllUSBBindings(bool resetAlternate) {
    forEachInterface(mConfigurations, [](KVInterfaceDescriptor& interface) {
        forEachPipe(interface, [](KVPipeDescriptor& pipe) { pipe.closePipe(); });
    });
    forEachInterface(mConfigurations,
                     [resetAlternate](KVInterfaceDescriptor& interface) { interface.close(resetAlternate); });
}

// Binding the interface already held returns true at once, without looking at `open` or `service`.
// Any other value first gives up the old binding, so null just unbinds. False comes back only when
// an open was tried and failed; an interface someone already has open is bound without opening it,
// and close() then leaves it open.
bool KVInterfaceDescriptor::setInterface(IOService* service, IOUSBInterface* interface, bool open) {
    if (interface == m_pUSBIF) return true;
    close(false);
    m_pUSBIF = interface;
    if (m_pUSBIF) m_pUSBIF->retain();
    mbOpen = open;
    if (!open || !m_pUSBIF || m_pUSBIF->isOpen() || !service) return true;
    if (m_pOpenedFor) m_pOpenedFor->release();
    // Stored before the open, so that close() can give this reference back when the open fails.
    m_pOpenedFor = service;
    m_pOpenedFor->retain();
    // A non-zero alternate setting travels as a pointer value, setting 2 as (void*)2; setting 0
    // takes the plain open.
    const bool opened = bAlternateSetting
                            ? m_pUSBIF->open(service, kIOUSBInterfaceOpenAlt,
                                             reinterpret_cast<void*>(uintptr_t(bAlternateSetting)))
                            : m_pUSBIF->open(service);
    // Unbind what did not open, or the next configuration would take the
    // binding for done and never open the interface again.
    if (!opened) close(false);
    return opened;
}

void KVInterfaceDescriptor::close(bool resetAlternate) {
    if (m_pUSBIF) {
        // Only an interface that is open for our own service is closed here.
        if (mbOpen && m_pOpenedFor && m_pUSBIF->isOpen(m_pOpenedFor)) {
            // Has to come before the close, because selecting an alternate needs the interface
            // open for the caller.
            if (resetAlternate && m_pUSBIF->GetAlternateSetting() != 0)
                m_pUSBIF->SetAlternateInterface(m_pOpenedFor, 0);
            m_pUSBIF->close(m_pOpenedFor);
        }
        m_pUSBIF->release();
        m_pUSBIF = nullptr;
    }
    mbOpen = false;
    if (m_pOpenedFor) {
        m_pOpenedFor->release();
        m_pOpenedFor = nullptr;
    }
}

// Needs the owner bound by setInterface first; without an interface it answers false.
bool KVPipeDescriptor::initPipe() {
    if (mUSBPipe) return true;
    IOUSBInterface* interface = m_pOwner ? m_pOwner->getInterface() : nullptr;
    if (!interface) return false;
    const uint8_t direction = isIn() ? kUSBIn : kUSBOut;
    interface->retain();
    for (uint8_t i = 0; i < m_pOwner->bNumEndpoints && !mUSBPipe; ++i) {
        IOUSBPipe* pipe = interface->GetPipeObj(i);
        if (!pipe) continue;
        const uint8_t d = pipe->GetDirection();
        // Endpoint numbers repeat per direction: an input descriptor with number 1 passes over
        // output pipe 1 and takes input pipe 1.
        if ((d == direction || d == kUSBAnyDirn) && pipe->GetEndpointNumber() == m_uEndpointID) {
            mUSBPipe = pipe;
            mUSBPipe->retain();
        }
    }
    interface->release();
    return mUSBPipe != nullptr;
}

// Clearing the pointer lets initPipe search again and makes abort and clearStall answer
// kIOReturnNotOpen.
void KVPipeDescriptor::closePipe() {
    if (!mUSBPipe) return;
    mUSBPipe->release();
    mUSBPipe = nullptr;
}

IOReturn KVPipeDescriptor::abort() {
    return mUSBPipe ? mUSBPipe->Abort() : kIOReturnNotOpen;
}

IOReturn KVPipeDescriptor::clearStall() {
    // True also sends the device a clear-halt request, so both ends restart with matching data
    // toggles.
    return mUSBPipe ? mUSBPipe->ClearPipeStall(true) : kIOReturnNotOpen;
}
