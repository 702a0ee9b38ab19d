// Device and interface nubs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <sim/usb/Descriptors.h>

#include "USBFamily.h"

using sim::usb::Status;

// Builds the registry nubs for simulated USB devices and their interfaces, and turns driver calls
// on them into control requests and pipe operations on the host controller. makeDevice snapshots
// the descriptors read at enumeration, SetConfiguration has makeInterface build the nubs of the
// chosen configuration, and opening an interface makes the pipes of its current setting. Each nub
// keeps its data in a state object whose mutex guards the interface list or the pipe list. Lists
// are swapped out under that mutex and torn down after it is released. An interface retains its
// device and the device's list holds the interfaces, so that cycle has to be broken by
// termination, reconfiguration or reset before either can be freed.
OSDefineMetaClassAndStructors(IOUSBDevice, IOUSBNub);
OSDefineMetaClassAndStructors(IOUSBInterface, IOUSBNub);

namespace usbfamily {

const IORegistryPlane* usbPlane() {
    return IORegistryEntry::makePlane(kIOUSBPlane);
}

namespace {
void setNumber(IORegistryEntry* e, const char* key, unsigned long long value, unsigned bits) {
    e->setProperty(key, value, bits);
}

// Index 0 means the device has no such string, so no request is sent. A failed request also gives
// an empty text, which lets makeDevice carry on without the name. The descriptor's length field is
// one byte, so 255 bytes hold the longest one.
std::string readString(const std::shared_ptr<USBFamilyCore>& core, sim::usb::PipeId pipeZero, uint8_t index) {
    if (!index) return {};
    uint8_t buffer[255] = {};
    // The value carries the descriptor type in the high byte and the index in the low byte: string
    // 2 gives 3 << 8 | 2 = 0x0302. Request type 0x80 is device-to-host, standard, addressed to the
    // device.
    IOUSBDevRequest req{
        0x80, kUSBRqGetDescriptor, UInt16(kUSBStringDesc << 8 | index), 0x0409, sizeof buffer, buffer, 0};
    if (request(core, pipeZero, req, kUSBDefaultControlNoDataTimeoutMS, 0, sim::usb::Origin::Host)) return {};
    return sim::usb::parseStringDescriptor(buffer, req.wLenDone);
}
}  // namespace

// Returns the nub with its creation reference, attached in both planes but not yet registered, so
// matching has not started when the caller gets it. Null means the bus is gone or the object could
// not be set up. The strings are read over pipe zero here, so the call waits for the device.
IOUSBDevice* makeDevice(const std::shared_ptr<USBFamilyCore>& core, sim::usb::DeviceId id,
                        IOService* provider, IORegistryEntry* usbParent) {
    auto hc = core->bus();
    if (!hc) return nullptr;
    IOUSBDevice* d = new IOUSBDevice;
    if (!d) return nullptr;
    if (!d->init()) {
        // The state is not attached yet, which is why free() and the getters have to cope with a
        // null m_state.
        d->release();
        return nullptr;
    }
    auto* st = new IOUSBDeviceState;
    USBFamilyAccess::state(d) = st;
    st->core = core;
    st->id = id;
    st->info = hc->info(id);
    st->pipeZeroId = hc->pipeZero(id);
    const sim::usb::DeviceDescriptor& dd = st->info.descriptor;
    std::vector<uint8_t> bytes = dd.bytes();
    // Relies on the packed 18-byte layout of IOUSBDeviceDescriptor matching the bytes on the bus.
    // The numeric getters answer from this copy and never ask the device again.
    std::memcpy(&st->descriptor, bytes.data(), sizeof st->descriptor);
    // One entry is pushed per raw configuration, in order, so configs[i] and
    // info.configurations[i] describe the same one. GetConfigurationDescriptor depends on this
    // when it sends i as the descriptor index.
    for (auto& raw : st->info.configurations) {
        sim::usb::ConfigurationDescriptor c;
        sim::usb::parseConfiguration(raw.data(), raw.size(), c);
        st->configs.push_back(std::move(c));
    }
    // No endpoint descriptor is read for pipe zero, so one is made up from defaults plus the
    // packet size in the device descriptor. The pipe's own id and the id of its control pipe are
    // the same here, whereas makePipes passes two different ones.
    sim::usb::EndpointDescriptor ep0;
    ep0.wMaxPacketSize = dd.bMaxPacketSize0;
    st->pipeZero = makePipe(core, id, st->pipeZeroId, st->pipeZeroId, ep0);

    std::string product = readString(core, st->pipeZeroId, dd.iProduct);
    std::string vendor = readString(core, st->pipeZeroId, dd.iManufacturer);
    std::string serial = readString(core, st->pipeZeroId, dd.iSerialNumber);
    d->setName(!product.empty() ? product.c_str() : "IOUSBDevice");
    setNumber(d, kUSBVendorID, dd.idVendor, 16);
    setNumber(d, kUSBProductID, dd.idProduct, 16);
    setNumber(d, kUSBDeviceReleaseNumber, dd.bcdDevice, 16);
    setNumber(d, kUSBDeviceClass, dd.bDeviceClass, 8);
    setNumber(d, kUSBDeviceSubClass, dd.bDeviceSubClass, 8);
    setNumber(d, kUSBDeviceProtocol, dd.bDeviceProtocol, 8);
    setNumber(d, "bMaxPacketSize0", dd.bMaxPacketSize0, 8);
    setNumber(d, "bNumConfigurations", dd.bNumConfigurations, 8);
    setNumber(d, "iManufacturer", dd.iManufacturer, 8);
    setNumber(d, "iProduct", dd.iProduct, 8);
    setNumber(d, "iSerialNumber", dd.iSerialNumber, 8);
    setNumber(d, kUSBDevicePropertyLocationID, st->info.locationID, 32);
    setNumber(d, kUSBDevicePropertyAddress, st->info.address, 16);
    setNumber(d, kUSBDevicePropertySpeed, UInt8(st->info.speed), 8);
    // A string that is absent or unreadable leaves its key out of the registry instead of
    // publishing an empty text.
    if (!vendor.empty()) d->setProperty(kUSBVendorString, vendor.c_str());
    if (!product.empty()) d->setProperty(kUSBProductString, product.c_str());
    if (!serial.empty()) d->setProperty(kUSBSerialNumberString, serial.c_str());
    // A 32-bit value takes at most 8 hex digits and a terminator, so 16 bytes are enough:
    // 0x14100000 becomes "14100000".
    char location[16];
    snprintf(location, sizeof location, "%x", st->info.locationID);
    d->setLocation(location);

    d->attachToParent(usbParent, usbPlane());
    d->attach(provider);
    return d;
}

// Builds the nub without attaching or registering it; SetConfiguration does both once the new list
// is in place. Returns null if the configuration has no setting for that interface number. The
// caller owns the creation reference.
IOUSBInterface* makeInterface(const std::shared_ptr<USBFamilyCore>& core, IOUSBDevice* device,
                              const sim::usb::ConfigurationDescriptor& config, uint8_t number) {
    const sim::usb::InterfaceDescriptor* d = config.find(number, 0);
    if (!d)  // an interface without alternate 0 starts in its first setting
        for (auto& i : config.interfaces)
            if (i.bInterfaceNumber == number) {
                d = &i;
                break;
            }
    if (!d) return nullptr;
    IOUSBInterface* itf = new IOUSBInterface;
    if (!itf) return nullptr;
    if (!itf->init()) {
        itf->release();
        return nullptr;
    }
    auto* st = new IOUSBInterfaceState;
    USBFamilyAccess::state(itf) = st;
    st->core = core;
    st->device = device;
    // Keeps the device alive for as long as the interface exists, since requests such as
    // SET_INTERFACE go through it. The matching release is in IOUSBInterface::free().
    device->retain();
    st->deviceId = USBFamilyAccess::state(device)->id;
    st->config = config;
    st->number = number;
    st->alternate = d->bAlternateSetting;
    // The leading 9 is the descriptor's size in bytes. The endpoint count comes from the endpoints
    // that were parsed, so it agrees with the number of pipes makePipes tries to open.
    st->image = {9,
                 kUSBInterfaceDesc,
                 d->bInterfaceNumber,
                 d->bAlternateSetting,
                 UInt8(d->endpoints.size()),
                 d->bInterfaceClass,
                 d->bInterfaceSubClass,
                 d->bInterfaceProtocol,
                 d->iInterface};
    char name[32];
    snprintf(name, sizeof name, "IOUSBInterface@%u", number);
    itf->setName(name);
    const IOUSBDeviceDescriptor* dd = device->GetDeviceDescriptor();
    // The device's vendor, product and release numbers are repeated on the interface, so a driver
    // can match on them without looking at the parent.
    setNumber(itf, kUSBVendorID, dd->idVendor, 16);
    setNumber(itf, kUSBProductID, dd->idProduct, 16);
    setNumber(itf, kUSBDeviceReleaseNumber, dd->bcdDevice, 16);
    setNumber(itf, kUSBConfigurationValue, config.bConfigurationValue, 8);
    setNumber(itf, kUSBInterfaceNumber, number, 8);
    setNumber(itf, kUSBAlternateSetting, d->bAlternateSetting, 8);
    setNumber(itf, kUSBNumEndpoints, d->endpoints.size(), 8);
    setNumber(itf, kUSBInterfaceClass, d->bInterfaceClass, 8);
    setNumber(itf, kUSBInterfaceSubClass, d->bInterfaceSubClass, 8);
    setNumber(itf, kUSBInterfaceProtocol, d->bInterfaceProtocol, 8);
    setNumber(itf, kUSBDevicePropertyLocationID, device->GetLocationID(), 32);
    return itf;
}

}  // namespace usbfamily

// ---- IOUSBDevice ----

namespace {
// The interfaces leave the registry; their pipes close (pending transfers end aborted).
void dropInterfaces(std::vector<IOUSBInterface*> interfaces) {
    // The release gives up the reference the device's list held, so callers must have taken the
    // interfaces out of that list first. They also call this without the state lock, because
    // termination runs code of other objects.
    for (IOUSBInterface* i : interfaces) {
        i->terminate();
        i->release();
    }
}
}  // namespace

void IOUSBDevice::free() {
    if (m_state) {
        std::vector<IOUSBInterface*> left;
        {
            // The list is emptied under the lock and the references are dropped outside it, so no
            // interface's teardown runs with the mutex held.
            std::lock_guard<std::mutex> g(m_state->lock);
            left.swap(m_state->interfaces);
        }
        for (IOUSBInterface* i : left) i->release();
        if (m_state->pipeZero) {
            // finalize() may have closed this pipe already, so closePipe has to accept a second
            // call on the same pipe.
            usbfamily::closePipe(m_state->pipeZero);
            m_state->pipeZero->release();
        }
        delete m_state;
        m_state = nullptr;
    }
    super::free();
}

// Interfaces go before pipe zero, because their teardown comes first in the dependency order: they
// sit on top of the device. Dropping them also gives back the references they hold on this device,
// without which its count could not reach zero.
bool IOUSBDevice::finalize(IOOptionBits options) {
    if (m_state) {
        std::vector<IOUSBInterface*> left;
        {
            std::lock_guard<std::mutex> g(m_state->lock);
            left.swap(m_state->interfaces);
        }
        dropInterfaces(left);
        usbfamily::closePipe(m_state->pipeZero);
    }
    // makeDevice attached the nub to the USB plane separately from the service plane, so that link
    // is undone separately too.
    if (IORegistryEntry* parent = getParentEntry(usbfamily::usbPlane()))
        detachFromParent(parent, usbfamily::usbPlane());
    return super::finalize(options);
}

// The pointer leads into the nub's own state, so it is valid only while the caller keeps the
// device alive.
const IOUSBDeviceDescriptor* IOUSBDevice::GetDeviceDescriptor() const {
    return m_state ? &m_state->descriptor : nullptr;
}
UInt16 IOUSBDevice::GetbcdUSB() const {
    return m_state ? m_state->descriptor.bcdUSB : 0;
}
UInt8 IOUSBDevice::GetDeviceClass() const {
    return m_state ? m_state->descriptor.bDeviceClass : 0;
}
UInt8 IOUSBDevice::GetDeviceSubClass() const {
    return m_state ? m_state->descriptor.bDeviceSubClass : 0;
}
UInt8 IOUSBDevice::GetDeviceProtocol() const {
    return m_state ? m_state->descriptor.bDeviceProtocol : 0;
}
UInt8 IOUSBDevice::GetMaxPacketSize() const {
    return m_state ? m_state->descriptor.bMaxPacketSize0 : 0;
}
UInt16 IOUSBDevice::GetVendorID() const {
    return m_state ? m_state->descriptor.idVendor : 0;
}
UInt16 IOUSBDevice::GetProductID() const {
    return m_state ? m_state->descriptor.idProduct : 0;
}
UInt16 IOUSBDevice::GetDeviceRelease() const {
    return m_state ? m_state->descriptor.bcdDevice : 0;
}
UInt8 IOUSBDevice::GetManufacturerStringIndex() const {
    return m_state ? m_state->descriptor.iManufacturer : 0;
}
UInt8 IOUSBDevice::GetProductStringIndex() const {
    return m_state ? m_state->descriptor.iProduct : 0;
}
UInt8 IOUSBDevice::GetSerialNumberStringIndex() const {
    return m_state ? m_state->descriptor.iSerialNumber : 0;
}
UInt8 IOUSBDevice::GetNumConfigurations() const {
    return m_state ? m_state->descriptor.bNumConfigurations : 0;
}
UInt8 IOUSBDevice::GetSpeed() const {
    // Without state the answer is full speed, not 0 as in the other getters, because 0 would mean
    // low speed. The cast needs the simulator's speed values to be numbered like the
    // kUSBDeviceSpeed constants.
    return m_state ? UInt8(m_state->info.speed) : UInt8(kUSBDeviceSpeedFull);
}
USBDeviceAddress IOUSBDevice::GetAddress() const {
    return m_state ? m_state->info.address : 0;
}
UInt32 IOUSBDevice::GetLocationID() const {
    return m_state ? m_state->info.locationID : 0;
}
UInt32 IOUSBDevice::GetBusPowerAvailable() const {
    // In 2-mA units a 500 mA port reads as 250 and a 100 mA port as 50.
    return m_state ? m_state->info.busPower : 0;
}
IOUSBPipe* IOUSBDevice::GetPipeZero() const {
    return m_state ? m_state->pipeZero : nullptr;
}

IOUSBController* IOUSBDevice::GetBus() const {
    if (!m_state) return nullptr;
    // The controller pointer is shared by the whole bus, so it is read under the core's lock, not
    // this device's. No reference is taken for the caller.
    std::lock_guard<std::mutex> g(m_state->core->lock);
    return m_state->core->controller;
}

IOReturn IOUSBDevice::DeviceRequest(IOUSBDevRequest* request, UInt32 noDataTimeout, UInt32 completionTimeout,
                                    IOUSBCompletion* completion) {
    // A null data pointer is accepted when wLength is 0, as in SET_CONFIGURATION, which has no
    // data stage.
    if (!m_state || !request || (request->wLength && !request->pData)) return kIOReturnBadArgument;
    if (!completion)
        return usbfamily::request(m_state->core, m_state->pipeZeroId, *request, noDataTimeout,
                                  completionTimeout);
    if (!completion->action) return kIOReturnBadArgument;
    auto hc = m_state->core->bus();
    if (!hc) return kIOReturnNoDevice;
    request->wLenDone = 0;
    sim::usb::ControlTransfer t;
    t.setup = {request->bmRequestType, request->bRequest, request->wValue, request->wIndex, request->wLength};
    t.data = static_cast<uint8_t*>(request->pData);
    t.noDataTimeoutMs = noDataTimeout;
    t.completionTimeoutMs = completionTimeout;
    // The completion is copied, so the caller's structure may go out of scope after this call
    // returns. The request and its data buffer are used by pointer and must stay valid until the
    // action has run.
    IOUSBCompletion c = *completion;
    // The reference is taken before submission because the completion may run on another thread
    // before submitControl returns. The completion gives it back, or the failure branch below does
    // when nothing was submitted.
    retain();
    Status s =
        hc->submitControl(m_state->pipeZeroId, t, [this, request, c](const sim::usb::TransferResult& r) {
            request->wLenDone = r.actual;
            // The action receives what was left over, not what moved: a request for 64 bytes that
            // got 18 reports 46 remaining and sets wLenDone to 18.
            c.action(c.target, c.parameter, toIOReturn(r.status), UInt32(request->wLength - r.actual));
            release();
        });
    if (s != Status::Ok) release();
    return toIOReturn(s);
}

IOReturn IOUSBDevice::DeviceRequest(IOUSBDevRequest* request, IOUSBCompletion* completion) {
    return DeviceRequest(request, kUSBDefaultControlNoDataTimeoutMS, kUSBDefaultControlCompletionTimeoutMS,
                         completion);
}

IOReturn IOUSBDevice::GetStringDescriptor(UInt8 index, char* buf, int maxLen, UInt16 language) {
    if (!buf || maxLen <= 0) return kIOReturnBadArgument;
    // Terminated before anything else can fail, so a caller that ignores the result still finds an
    // empty text.
    buf[0] = 0;
    if (!index) return kIOReturnBadArgument;
    uint8_t bytes[255] = {};
    IOUSBDevRequest req{
        0x80, kUSBRqGetDescriptor, UInt16(kUSBStringDesc << 8 | index), language, sizeof bytes, bytes, 0};
    IOReturn r = DeviceRequest(&req);
    if (r) return r;
    std::string text = sim::usb::parseStringDescriptor(bytes, req.wLenDone);
    // One byte is kept for the terminator: with maxLen 8, the text "Keyboard" is cut to "Keyboar".
    // With maxLen 1 the result is an empty text and still success.
    size_t n = std::min(text.size(), size_t(maxLen - 1));
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
    return kIOReturnSuccess;
}

IOReturn IOUSBDevice::GetConfigurationDescriptor(UInt8 configValue, void* data, UInt32 length) {
    if (!m_state || !data || !length) return kIOReturnBadArgument;
    // Callers name a configuration by its bConfigurationValue, but the request wants its position.
    // If value 3 belongs to the second configuration, i is 1 and the request's value is 2 << 8 | 1
    // = 0x0201. The length is capped at 0xFFFF because wLength has 16 bits; an uncapped 0x10000
    // would turn into 0.
    for (size_t i = 0; i < m_state->configs.size(); ++i) {
        if (m_state->configs[i].bConfigurationValue != configValue) continue;
        IOUSBDevRequest req{0x80,
                            kUSBRqGetDescriptor,
                            UInt16(kUSBConfDesc << 8 | i),
                            0,
                            UInt16(std::min<UInt32>(length, 0xFFFF)),
                            data,
                            0};
        return DeviceRequest(&req);
    }
    return kIOUSBConfigNotFound;
}

const IOUSBConfigurationDescriptor* IOUSBDevice::GetFullConfigurationDescriptor(UInt8 configIndex) {
    // The index is a position, not a bConfigurationValue. The result points into the bytes saved
    // at enumeration, so no bus traffic happens and the memory belongs to the device. An entry
    // shorter than the 9-byte header gives null, so the header fields can be read.
    if (!m_state || configIndex >= m_state->info.configurations.size()) return nullptr;
    const auto& bytes = m_state->info.configurations[configIndex];
    if (bytes.size() < sizeof(IOUSBConfigurationDescriptor)) return nullptr;
    return reinterpret_cast<const IOUSBConfigurationDescriptor*>(bytes.data());
}

IOReturn IOUSBDevice::SetConfiguration(IOService* forClient, UInt8 configValue, bool startInterfaceMatching) {
    if (!m_state) return kIOReturnNoDevice;
    if (!forClient || !isOpen(forClient)) return kIOReturnExclusiveAccess;
    // Stays null for value 0, which is legal: the device is then unconfigured and the interface
    // list ends up empty.
    const sim::usb::ConfigurationDescriptor* config = nullptr;
    for (auto& c : m_state->configs)
        if (c.bConfigurationValue == configValue) config = &c;
    if (configValue && !config) return kIOUSBConfigNotFound;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        for (IOUSBInterface* i : m_state->interfaces)
            if (i->isOpen()) return kIOReturnBusy;  // the old configuration's interfaces are still in use
    }
    // The device is asked before any host-side state changes. If it refuses, the old interfaces
    // and the recorded configuration value remain as they were.
    IOUSBDevRequest req{0x00, kUSBRqSetConfig, configValue, 0, 0, nullptr, 0};
    IOReturn r = DeviceRequest(&req);
    if (r) return r;
    std::vector<IOUSBInterface*> made;
    if (config)
        for (uint8_t number : config->interfaceNumbers())
            if (IOUSBInterface* i = usbfamily::makeInterface(m_state->core, this, *config, number))
                made.push_back(i);
    std::vector<IOUSBInterface*> old;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        old.swap(m_state->interfaces);
        // The list takes over the creation references; the local vector keeps plain pointers for
        // the attach and register passes below.
        m_state->interfaces = made;
        m_state->configValue = configValue;
    }
    // The old nubs leave the registry before the new ones enter it, so interfaces of two
    // configurations do not appear under the device together.
    dropInterfaces(old);
    for (IOUSBInterface* i : made) {
        i->attachToParent(this, usbfamily::usbPlane());
        i->attach(this);
    }
    // Registering is a second pass because it may start drivers on this thread. By then the whole
    // set is attached and listed, so a driver for the first interface can find its siblings with
    // FindNextInterface.
    if (startInterfaceMatching)
        for (IOUSBInterface* i : made) i->registerService();
    return kIOReturnSuccess;
}

IOReturn IOUSBDevice::GetConfiguration(UInt8* configNumber) {
    // The answer comes from the device and not from the recorded configValue. On failure the
    // output is set to 0, so it has to be told apart from "unconfigured" by the return code.
    if (!configNumber) return kIOReturnBadArgument;
    UInt8 value = 0;
    IOUSBDevRequest req{0x80, kUSBRqGetConfig, 0, 0, 1, &value, 0};
    IOReturn r = DeviceRequest(&req);
    *configNumber = r ? 0 : value;
    return r;
}

IOReturn IOUSBDevice::ResetDevice() {
    if (!m_state) return kIOReturnNoDevice;
    auto hc = m_state->core->bus();
    if (!hc) return kIOReturnNoDevice;
    // The interfaces are dropped and the configuration value cleared whether or not the reset
    // succeeds; clients get the message only on success, after the old interfaces have been
    // terminated. A client must call SetConfiguration again to get interfaces back.
    IOReturn r = toIOReturn(hc->resetDevice(m_state->id));
    std::vector<IOUSBInterface*> old;
    {
        std::lock_guard<std::mutex> g(m_state->lock);
        old.swap(m_state->interfaces);
        m_state->configValue = 0;
    }
    dropInterfaces(old);
    if (!r) messageClients(kIOUSBMessagePortHasBeenReset);
    return r;
}

// Success means that the work was handed to a thread, not that the device has returned. The
// outcome of the later plug is not reported to the caller.
IOReturn IOUSBDevice::ReEnumerateDevice(UInt32) {
    if (!m_state) return kIOReturnNoDevice;
    auto hc = m_state->core->bus();
    if (!hc) return kIOReturnNoDevice;
    std::shared_ptr<USBFamilyCore> core = m_state->core;
    sim::usb::DeviceId id = m_state->id;
    std::shared_ptr<sim::usb::Function> function;
    {
        std::lock_guard<std::mutex> g(core->lock);
        auto it = core->functions.find(id);
        if (it == core->functions.end()) return kIOReturnNoDevice;
        // This shared reference keeps the simulated device alive while it is off the bus, after
        // unplugging has removed it from use there.
        function = it->second;
    }
    std::vector<uint8_t> path = m_state->info.path;
    uint32_t delayMs = core->options.reEnumerateDelayMs;
    // Off the bus and on again, never on the caller's stack, on the hub's
    // thread (it waits, which the controller's workloop may not).
    sim::startThread(
        [core, id, function, path, delayMs] {
            usbfamily::unplug(core, id, false);
            // Widened to 64 bits before multiplying: 5000 ms is 5,000,000,000 ns, which no longer
            // fits in 32 bits.
            sim::sleepFor(uint64_t(delayMs) * sim::kNsPerMs);
            usbfamily::plug(core, function, path, nullptr);
        },
        "usb-hub");
    return kIOReturnSuccess;
}

IOUSBInterface* IOUSBDevice::FindNextInterface(IOUSBInterface* current, IOUSBFindInterfaceRequest* request) {
    if (!m_state || !request) return nullptr;
    std::lock_guard<std::mutex> g(m_state->lock);
    auto& list = m_state->interfaces;
    size_t start = 0;
    if (current) {
        auto it = std::find(list.begin(), list.end(), current);
        // A `current` that is no longer listed, for example after a reconfiguration, ends the
        // search instead of restarting it, so a caller's loop terminates.
        if (it == list.end()) return nullptr;
        start = size_t(it - list.begin()) + 1;
    }
    // The wanted value stays 16 bits wide, so 0xFFFF cannot collide with a real one-byte class,
    // and 0x0103 does not match 0x03.
    auto fits = [](UInt16 wanted, UInt8 have) {
        return wanted == kIOUSBFindInterfaceDontCare || wanted == have;
    };
    for (size_t k = start; k < list.size(); ++k) {
        IOUSBInterfaceState* is = USBFamilyAccess::state(list[k]);
        // The setting the request names (or the current one) must fit.
        const sim::usb::InterfaceDescriptor* d = nullptr;
        if (request->bAlternateSetting == kIOUSBFindInterfaceDontCare) {
            // The interface's lock is taken while the device's is held. Code that needs both must
            // keep this order, device first, or two threads could deadlock.
            std::lock_guard<std::mutex> gi(is->lock);
            d = is->config.find(is->number, is->alternate);
        } else if (request->bAlternateSetting <= 0xFF) {
            // The named setting is examined without selecting it, so an interface can match on a
            // setting it is not currently in. Values from 0x100 up to 0xFFFE skip this branch and
            // match nothing; narrowing 0x0101 would wrongly look up setting 1.
            d = is->config.find(is->number, UInt8(request->bAlternateSetting));
        }
        if (d && fits(request->bInterfaceClass, d->bInterfaceClass) &&
            fits(request->bInterfaceSubClass, d->bInterfaceSubClass) &&
            fits(request->bInterfaceProtocol, d->bInterfaceProtocol))
            return list[k];
    }
    return nullptr;
}

// ---- IOUSBInterface ----

namespace {

// Once the swap is done GetPipeObj answers null, so no new user can pick up a pipe that is being
// closed. A second call finds an empty list and does nothing, which lets close, finalize and free
// each call it.
void closePipes(IOUSBInterfaceState* st) {
    std::vector<IOUSBPipe*> pipes;
    {
        std::lock_guard<std::mutex> g(st->lock);
        pipes.swap(st->pipes);
    }
    for (IOUSBPipe* p : pipes) {
        usbfamily::closePipe(p);
        p->release();
    }
}

// Pipes of the current alternate setting.
IOReturn makePipes(IOUSBInterfaceState* st) {
    auto hc = st->core->bus();
    if (!hc) return kIOReturnNoDevice;
    // Held through the opening of the endpoints, so other threads see either no pipes or the
    // finished list. Pipes that exist already count as success, which makes a repeated call
    // harmless.
    std::lock_guard<std::mutex> g(st->lock);
    if (!st->pipes.empty()) return kIOReturnSuccess;
    const sim::usb::InterfaceDescriptor* d = st->config.find(st->number, st->alternate);
    if (!d) return kIOReturnSuccess;
    sim::usb::PipeId zero = hc->pipeZero(st->deviceId);
    for (auto& e : d->endpoints) {
        sim::usb::PipeId id;
        Status s = hc->openPipe(st->deviceId, e, &id);
        if (s != Status::Ok) {
            // All or nothing: if the third endpoint cannot be opened, the first two pipes are
            // closed and released, and the error goes back with an empty list.
            for (IOUSBPipe* p : st->pipes) {
                usbfamily::closePipe(p);
                p->release();
            }
            st->pipes.clear();
            return toIOReturn(s);
        }
        if (IOUSBPipe* p = usbfamily::makePipe(st->core, st->deviceId, id, zero, e)) st->pipes.push_back(p);
    }
    return kIOReturnSuccess;
}

}  // namespace

void IOUSBInterface::free() {
    if (m_state) {
        // Pipes are closed while the device reference is still held; the release after it may be
        // the last one and free the device.
        closePipes(m_state);
        if (m_state->device) m_state->device->release();
        delete m_state;
        m_state = nullptr;
    }
    super::free();
}

bool IOUSBInterface::finalize(IOOptionBits options) {
    if (m_state) closePipes(m_state);
    if (IORegistryEntry* parent = getParentEntry(usbfamily::usbPlane()))
        detachFromParent(parent, usbfamily::usbPlane());
    return super::finalize(options);
}

bool IOUSBInterface::open(IOService* forClient, IOOptionBits options, void* arg) {
    // The family's own option bit is removed before the base class sees the options. The base open
    // has to come first because SetAlternateInterface insists that the client already holds the
    // interface open.
    if (!m_state || !super::open(forClient, options & ~kIOUSBInterfaceOpenAlt, arg)) return false;
    IOReturn r = (options & kIOUSBInterfaceOpenAlt)
                     ? SetAlternateInterface(forClient, UInt16(reinterpret_cast<uintptr_t>(arg)))
                     : makePipes(m_state);
    if (r) {
        super::close(forClient);
        return false;
    }
    return true;
}

void IOUSBInterface::close(IOService* forClient, IOOptionBits options) {
    // Ownership has to be tested before the base close gives it up. A close from a client that
    // does not hold the interface leaves the pipes of the one that does alone.
    if (m_state && forClient && isOpen(forClient)) closePipes(m_state);
    super::close(forClient, options);
}

IOReturn IOUSBInterface::SetAlternateInterface(IOService* forClient, UInt16 alternateSetting) {
    if (!m_state) return kIOReturnNoDevice;
    // The two errors tell the caller whether another client has the interface or nobody does.
    if (!forClient || !isOpen(forClient)) return isOpen() ? kIOReturnExclusiveAccess : kIOReturnNotOpen;
    // Checked before any pipe is closed, so asking for a setting that does not exist does not
    // disturb running transfers.
    if (alternateSetting > 0xFF || !m_state->config.find(m_state->number, UInt8(alternateSetting)))
        return kIOUSBInterfaceNotFound;
    // Pipes obtained earlier through GetPipeObj are closed from here on, even if the request then
    // fails or names the setting already in use. Callers must fetch their pipes again afterwards.
    closePipes(m_state);
    // Request type 0x01 is host-to-device, standard, addressed to an interface. The value is the
    // setting and the index is the interface number.
    IOUSBDevRequest req{0x01, kUSBRqSetInterface, alternateSetting, m_state->number, 0, nullptr, 0};
    IOReturn r = m_state->device->DeviceRequest(&req);
    if (!r) {
        const sim::usb::InterfaceDescriptor* d =
            m_state->config.find(m_state->number, UInt8(alternateSetting));
        {
            std::lock_guard<std::mutex> g(m_state->lock);
            // The setting used for lookups and the descriptor image handed to callers change under
            // one lock, so they stay in step. makePipes below reads `alternate` to decide which
            // endpoints to open.
            m_state->alternate = UInt8(alternateSetting);
            m_state->image.bAlternateSetting = d->bAlternateSetting;
            m_state->image.bNumEndpoints = UInt8(d->endpoints.size());
            m_state->image.bInterfaceClass = d->bInterfaceClass;
            m_state->image.bInterfaceSubClass = d->bInterfaceSubClass;
            m_state->image.bInterfaceProtocol = d->bInterfaceProtocol;
            m_state->image.iInterface = d->iInterface;
        }
        setProperty(kUSBAlternateSetting, (unsigned long long)alternateSetting, 8);
        setProperty(kUSBNumEndpoints, (unsigned long long)d->endpoints.size(), 8);
    }
    // The setting the device has now gets its pipes (the old one's again when the request failed).
    IOReturn p = makePipes(m_state);
    // A refused request is reported ahead of any trouble in reopening pipes, as it is the first
    // cause.
    return r ? r : p;
}

IOUSBPipe* IOUSBInterface::GetPipeObj(UInt8 index) {
    if (!m_state) return nullptr;
    std::lock_guard<std::mutex> g(m_state->lock);
    // The index counts pipes from 0 and is not an endpoint number: with endpoints 0x81 and 0x02 in
    // that order, index 1 is 0x02. A closed interface has no pipes, so any index gives null.
    return index < m_state->pipes.size() ? m_state->pipes[index] : nullptr;
}

const IOUSBInterfaceDescriptor* IOUSBInterface::GetInterfaceDescriptor() const {
    // This is the live image, not a snapshot: SetAlternateInterface rewrites it in place, so
    // fields read through an old pointer change with the setting.
    return m_state ? &m_state->image : nullptr;
}
UInt8 IOUSBInterface::GetInterfaceNumber() const {
    return m_state ? m_state->number : 0;
}
UInt8 IOUSBInterface::GetAlternateSetting() const {
    return m_state ? m_state->image.bAlternateSetting : 0;
}
UInt8 IOUSBInterface::GetNumEndpoints() const {
    return m_state ? m_state->image.bNumEndpoints : 0;
}
UInt8 IOUSBInterface::GetInterfaceClass() const {
    return m_state ? m_state->image.bInterfaceClass : 0;
}
UInt8 IOUSBInterface::GetInterfaceSubClass() const {
    return m_state ? m_state->image.bInterfaceSubClass : 0;
}
UInt8 IOUSBInterface::GetInterfaceProtocol() const {
    return m_state ? m_state->image.bInterfaceProtocol : 0;
}
UInt8 IOUSBInterface::GetInterfaceStringIndex() const {
    return m_state ? m_state->image.iInterface : 0;
}
UInt8 IOUSBInterface::GetConfigValue() const {
    // The configuration this interface was built for, which does not change if the device is later
    // given another one.
    return m_state ? m_state->config.bConfigurationValue : 0;
}
IOUSBDevice* IOUSBInterface::GetDevice() const {
    // The interface's own reference keeps the device valid while the interface lives; a caller
    // that needs it longer must retain it.
    return m_state ? m_state->device : nullptr;
}
