/*
 * Brings the USB service up, takes it down and carries it through system sleep. start collects the
 * USB device, the power registration, the bus controller and the parsed configurations in a fixed
 * order, and publishes the service only once all of them are in place; a failing step goes through
 * startFailed, which undoes what was acquired. terminate ends streaming and closes the device,
 * while free gives back the last USB reference and deletes the device object. Sleep stops
 * streaming and unconfigures the device; waking only marks the device object and notifies, with
 * mpSystemSuspended pairing the two.
 */
#include "KVKernelDeviceTEMBRAORVEX.h"

#include <DMAConverter.h>

#include <IOKit/IOLib.h>
#include <IOKit/pwr_mgt/RootDomain.h>
#include <IOKit/usb/IOUSBController.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <cstdio>
#include <cstdlib>
#include <libkern/version.h>

#include <KVDevice.h>
#include <KVDeviceFamily.h>
#include <KVIOTrace.h>
#include <USBByteBuffer.h>

namespace {
constexpr uint32_t kConfigStatusUnconfigured = 0xE0000001;  // kIOReturnInvalid
constexpr uint32_t kStateChangeSleep = 54;
constexpr uint32_t kStateChangeWakeUp = 13;
// The USB class code of hubs, as it appears in bDeviceClass of a device descriptor.
constexpr uint8_t kHubClass = 9;

// Device-family steps of start; every other device takes neither.
constexpr KVDeviceRow kQualdoPreamp = {0x62C4, kAnyRelease, {0x0100}};
// The preamp's PIC: its power-on and read commands, and the bus power (in
// 2 mA units, 500 mA) its analogue stage needs before it is switched on.
constexpr uint8_t kQualdoPowerOn = 0x81;
constexpr uint8_t kQualdoRead = 0x82;
constexpr UInt32 kQualdoPowerNeeded = 250;

// Names serve the trace only. A type that is not listed gives nullptr, which the caller has to
// replace before printing.
const char* messageName(UInt32 type) {
    switch (type) {
        case kIOMessageServiceIsTerminated:
            return "kIOMessageServiceIsTerminated";
        case kIOMessageServiceIsSuspended:
            return "kIOMessageServiceIsSuspended";
        case kIOMessageServiceIsResumed:
            return "kIOMessageServiceIsResumed";
        case kIOMessageServiceIsRequestingClose:
            return "kIOMessageServiceIsRequestingClose";
        case kIOMessageServiceIsAttemptingOpen:
            return "kIOMessageServiceIsAttemptingOpen";
        case kIOMessageServiceWasClosed:
            return "kIOMessageServiceWasClosed";
        case kIOMessageServiceBusyStateChange:
            return "kIOMessageServiceBusyStateChange";
        case kIOMessageServicePropertyChange:
            return "kIOMessageServicePropertyChange";
        case kIOMessageCanDevicePowerOff:
            return "kIOMessageCanDevicePowerOff";
        case kIOMessageDeviceWillPowerOff:
            return "kIOMessageDeviceWillPowerOff";
        case kIOMessageDeviceHasPoweredOn:
            return "kIOMessageDeviceHasPoweredOn";
        case kIOMessageCanSystemSleep:
            return "kIOMessageCanSystemSleep";
        case kIOMessageSystemWillSleep:
            return "kIOMessageSystemWillSleep";
        case kIOMessageSystemWillNotSleep:
            return "kIOMessageSystemWillNotSleep";
        case kIOMessageSystemHasPoweredOn:
            return "kIOMessageSystemHasPoweredOn";
        case kIOMessageSystemWillRestart:
            return "kIOMessageSystemWillRestart";
        case kIOMessageSystemWillPowerOn:
            return "kIOMessageSystemWillPowerOn";
        default:
            return nullptr;
    }
}

}  // namespace

// ---- locks

UserDispatchLock::UserDispatchLock(KVKernelDeviceTEMBRAORVEX* service, const char* name)
    : m_pService(service) {
    if (!m_pService) return;
    // The reference comes before the lock because the mutex is a member of the service: a request
    // waiting here must not see the service freed under it.
    m_pService->retain();
    m_pService->mUserDispatchLock.lock(name);
}

// Unlocks before releasing, since the release may free the service and the mutex with it.
UserDispatchLock::~UserDispatchLock() {
    if (!m_pService) return;
    m_pService->mUserDispatchLock.unlock();
    m_pService->release();
}

// ---- life cycle

bool KVKernelDeviceTEMBRAORVEX::init(OSDictionary* dictionary) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::init", this);
    CriticalSection section(mDeviceLock, "KVKernelDeviceTEMBRAORVEX::init");
    DMAConverterInit(0);  // the hand-optimised set
    m_uConfigStatus = kConfigStatusUnconfigured;
    // The device object is built before any USB device is known, so its constructor cannot use
    // m_pUSBDevice; it gets the device later, through onServiceStart.
    m_pDevice = new KVDevice(*this);
    if (!m_pDevice) return false;
    m_pUSBDevice = nullptr;
    mpUSBController = nullptr;
    m_pInterestNotifier = nullptr;
    m_bTerminateRequested = false;
    m_bPMRegistered = false;
    mpSystemSuspended = false;
    m_pDevice->KT580Registers[2] = 0xFFFF;
    // The device object already exists if the base class refuses; free deletes it.
    if (!super::init(dictionary)) {
        trace.trace("super::init failed");
        return false;
    }
    return true;
}

IOService* KVKernelDeviceTEMBRAORVEX::probe(IOService* provider, SInt32* score) {
    IOService* result = super::probe(provider, score);
    // Raises only a positive score, for example 1000 to 1100, so this driver wins over an equally
    // matched one. A zero or negative score stays as the base class left it.
    if (score && *score > 0) *score += 100;
    return result;
}

bool KVKernelDeviceTEMBRAORVEX::start(IOService* provider) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::start", provider);
    CriticalSection section(mDeviceLock, "KVKernelDeviceTEMBRAORVEX::start");
    // Every early return below goes through this, so that references, the open device and the
    // power registration are given back while mDeviceLock is still held.
    auto fail = [this](const char* reason) {
        startFailed(reason);
        return false;
    };

    if (!super::start(provider)) return fail("Provider start failed");

    m_pUSBDevice = OSDynamicCast(IOUSBDevice, provider);
    // The cast also gives null when the provider is of another class, and nothing has been
    // retained at that point.
    if (!m_pUSBDevice) return fail("no usb device");
    // This reference belongs to the service and outlasts terminate; startFailed or free gives it
    // back.
    m_pUSBDevice->retain();

    // From here on the root domain calls powerStateWillChangeTo and powerStateDidChangeTo. The
    // flag records that there is a registration to undo.
    if (IOPMrootDomain* root = getPMRootDomain()) {
        root->registerInterestedDriver(this);
        m_bPMRegistered = true;
    }

    if (!m_pDevice) return fail("m_pDevice is NULL");

    mpUSBController = m_pUSBDevice->GetBus();
    if (!mpUSBController) return fail("mpUSBController is NULL");
    // GetBus hands out the pointer without a reference for the caller, so the service takes its
    // own; terminate or startFailed drops it.
    mpUSBController->retain();

    char uid[128];
    // The number, 0 to 99999, is drawn anew at each start, so the property does not stay the same
    // for a device across starts.
    std::snprintf(uid, sizeof uid, "CH -%d", int(::random() % 100000));
    bool published = setProperty("deviceUID", uid);
    IOLog("%s %s %s\n", "deviceUID", uid, published ? "Success" : "Failed");

    // Seizing asks a client that already has the device open to give it up, instead of failing
    // straight away.
    if (!m_pUSBDevice->open(this, kIOServiceSeize)) return fail("open failed");

    if (!m_pDevice->onServiceStart(m_pUSBDevice)) return fail("m_pDevice->onServiceStart() failed");

    if (!usbLoadConfigurations()) return fail("usbLoadConfigurations failed");

    if (kQualdoPreamp.matches(m_pDevice->getVIDPID()))
        qualdoPowerOn();
    else
        IOLog("no Qualdo\n");

    trace.trace("build APIDeviceInfo");
    if (!m_pDevice->buildInternalAPIDeviceInfo()) return fail("buildInternalAPIDeviceInfo is NULL");

    // terminate sets this flag before it waits for the lock held here, so a start that has lost
    // its device gives up before it configures anything.
    if (m_bTerminateRequested) return fail("m_bTerminateRequested is true");

    APIDeviceInfo* info = getAPIDeviceInfoPtr();
    if (!info) return fail("APIDeviceInfo* pDevInfo is NULL");

    m_pDevice->startupHalvornKrelt2();

    if (!m_pUSBDevice || info->m_uNumConfigurations == 0) return fail("m_uNumConfigurations < 1");

    // The first configuration is used, by the value in its descriptor and not by its index, since
    // SetConfiguration expects that value.
    uint8_t configuration = info->m_cConfigurations[0].m_uConfigurationValue;
    IOLog("USB: %s 0x%X\n", "Start SetConfiguration Number ", configuration);
    if (m_pDevice->isZTR192Compatible()) {
        // Standard request 11 is SET_INTERFACE: it selects alternate setting 2 on interface 1,
        // then on interface 2. There is no data stage, so length is 0. The results are not looked
        // at, and a refusal does not end the start.
        for (uint16_t interface : {uint16_t(1), uint16_t(2)}) {
            uint32_t length = 0;
            deviceRequest(kHostToDevice, kStandard, kInterface, 11, 2, interface, nullptr, length, false, 3);
        }
    }
    // The false keeps IOKit from starting driver matching on the interfaces, which this service
    // binds itself through matchInterface.
    IOReturn status = m_pUSBDevice->SetConfiguration(this, configuration, false);
    IOLog("USB: %s 0x%X\n", "m_pUSBDevice->SetConfiguration returned", status);

    countHubs();

    // Comes last because registering makes the service visible to matching and to clients, which
    // must find the device object and its info complete.
    registerService(0);
    trace.trace("success");
    IOLog("start KVKernelDeviceTEMBRAORVEX v3.2.0 success\n");
    return true;
}

// The preamp switches its analogue stage on only from a port that can feed
// it; behind a bus-powered hub it stays off. Runs in start, under the device
// lock; the PIC commands wait for their answers.
void KVKernelDeviceTEMBRAORVEX::qualdoPowerOn() {
    const UInt32 power = m_pUSBDevice->GetBusPowerAvailable();
    IOLog("The Power available to the device is %d \n", int(power));
    // A port offering 50 units (100 mA) leaves the stage off; one offering exactly 250 passes.
    if (power < kQualdoPowerNeeded) return;
    m_pDevice->sendSetPicCommand(kQualdoPowerOn);
    IOSleep(20);
    IOLog("Sent Power On command\n");
    m_pDevice->sendGetPicCommand(kQualdoRead);
    IOLog("Sent Power Off command\n");
    IOLog("The power available to the device after booting is %d \n",
          int(m_pUSBDevice->GetBusPowerAvailable()));
}

// Hubs between the device and the root hub: the root hub counts too, so the
// device's own number is one less.
void KVKernelDeviceTEMBRAORVEX::countHubs() {
    const IORegistryPlane* usbPlane = IORegistryEntry::getPlane(kIOUSBPlane);
    int hubs = 0;
    // Climbs the USB plane from the device itself and ends at the first entry that is not an
    // IOUSBDevice, or at once after the first step when the plane is not found.
    for (IORegistryEntry* entry = m_pUSBDevice; entry;) {
        IOUSBDevice* device = OSDynamicCast(IOUSBDevice, entry);
        if (!device) break;
        const IOUSBDeviceDescriptor* descriptor = device->GetDeviceDescriptor();
        if (descriptor && descriptor->bDeviceClass == kHubClass) ++hubs;
        entry = usbPlane ? entry->getParentEntry(usbPlane) : nullptr;
    }
    IOLog("...%d HUB(s) in path detected (including root hub)\n", hubs);
    // With one external hub the walk counts 2 and stores 1; directly on a root port it counts 1
    // and stores 0. The test keeps a count of 0 from wrapping to a huge unsigned number.
    m_pDevice->mNumHubs = hubs > 0 ? uint32_t(hubs - 1) : 0;
}

// Works from any stage of start: each resource is tested before it is given back, and its pointer
// is cleared so that a later free does not release it again. The caller holds mDeviceLock.
void KVKernelDeviceTEMBRAORVEX::startFailed(const char* reason) {
    IOLog("start KVKernelDeviceTEMBRAORVEX v3.2.0 failed. reason:%s\n", reason);
    if (m_pUSBDevice) {
        if (m_pUSBDevice->isOpen(this)) m_pUSBDevice->close(this);
        m_pUSBDevice->release();
        m_pUSBDevice = nullptr;
    }
    // By now m_pUSBDevice is closed and null, so the destructor of the device object must not
    // count on it. free keeps the same order.
    delete m_pDevice;
    m_pDevice = nullptr;
    if (mpUSBController) {
        mpUSBController->release();
        mpUSBController = nullptr;
    }
    // IOKit does not stop a service whose start failed: nothing else would
    // take it off the root domain's list.
    deregisterPowerManagement();
}

// May be called repeatedly and without a registration: the flag is cleared before the call to the
// root domain, so a second caller returns early.
void KVKernelDeviceTEMBRAORVEX::deregisterPowerManagement() {
    IOPMrootDomain* root = getPMRootDomain();
    if (!root || !m_bPMRegistered) return;
    m_bPMRegistered = false;
    root->deRegisterInterestedDriver(this);
}

void KVKernelDeviceTEMBRAORVEX::stop(IOService* provider) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::stop", provider);
    super::stop(provider);
    deregisterPowerManagement();
}

bool KVKernelDeviceTEMBRAORVEX::terminate(IOOptionBits options) {
    // Set before the lock is requested, because a start or a control request in progress polls it
    // and would otherwise keep this thread waiting longer.
    m_bTerminateRequested = true;
    IOLog("ENTER terminate KVKernelDeviceTEMBRAORVEX v3.2.0\n");
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::terminate", int(options));
    // The base may drop the last reference; the lock lives in this object.
    retain();
    bool result;
    {
        CriticalSection section(mDeviceLock, "KVKernelDeviceTEMBRAORVEX::terminate");
        if (m_pDevice) {
            // The real-time thread ends first, then streaming, and only then are the request
            // blocks torn down, so that the thread is no longer working on them. Clients are
            // detached last.
            m_pDevice->mRTThread.term();
            m_pDevice->stopStreaming(true);
            m_pDevice->terminateIsocRqBs();
            m_pDevice->terminateBulkRqBs(m_pDevice->mBulkInRequests);
            m_pDevice->terminateBulkRqBs(m_pDevice->mBulkOutRequests);
            m_pDevice->detachAllClients();
        }
        unconfigureDevice(false);
        if (m_pInterestNotifier) {
            m_pInterestNotifier->remove();
            m_pInterestNotifier = nullptr;
        }
        // Closes the device but keeps the pointer and its reference, which free gives back. The
        // device object stays until then as well.
        if (m_pUSBDevice && m_pUSBDevice->isOpen(this)) {
            trace.trace("close usb");
            m_pUSBDevice->close(this);
        }
        if (mpUSBController) {
            mpUSBController->release();
            mpUSBController = nullptr;
        }
        IOLog("EXIT terminate KVKernelDeviceTEMBRAORVEX v3.2.0\n");
        result = super::terminate(options);
    }
    // Must stay outside the block above: the critical section has to unlock mDeviceLock before
    // this release, which may free the object that contains it.
    release();
    return result;
}

// Runs when the last reference goes. It repeats the notifier removal and the close, each behind
// its own test, for an object that never went through terminate.
void KVKernelDeviceTEMBRAORVEX::free() {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::free", this);
    if (m_pInterestNotifier) {
        m_pInterestNotifier->remove();
        m_pInterestNotifier = nullptr;
    }
    if (m_pUSBDevice) {
        if (m_pUSBDevice->isOpen(this)) {
            trace.trace("close usb");
            m_pUSBDevice->close(this);
        }
        trace.trace("release usb");
        m_pUSBDevice->release();
        m_pUSBDevice = nullptr;
    }
    delete m_pDevice;
    m_pDevice = nullptr;
    super::free();
}

bool KVKernelDeviceTEMBRAORVEX::finalize(IOOptionBits options) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::finalize", int(options));
    return super::finalize(options);
}

bool KVKernelDeviceTEMBRAORVEX::attach(IOService* provider) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::attach", provider);
    return super::attach(provider);
}

void KVKernelDeviceTEMBRAORVEX::detach(IOService* provider) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::detach", provider);
    super::detach(provider);
}

IOReturn KVKernelDeviceTEMBRAORVEX::message(UInt32 type, IOService* provider, void* argument) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::message", provider);
    // The base class handles the message and its result is returned unchanged; everything after
    // this only traces.
    IOReturn result = super::message(type, provider, argument);
    const char* name = messageName(type);
    trace.traces("message", name ? name : "unsupported message");
    if (result != kIOReturnSuccess) trace.tracex("message failed with error", int(result));
    return result;
}

IOReturn KVKernelDeviceTEMBRAORVEX::generalInterestHandler(void* target, void* refCon, UInt32 messageType,
                                                           IOService* provider, void*, vm_size_t) {
    KVIOTrace trace("KVKernelDeviceTEMBRAORVEX::generalInterestHandler", target);
    trace.traceptr2("target refCon", target, refCon);
    trace.tracex("messageType", int(messageType));
    trace.traceptr1("provider", provider);
    if (messageType == kIOMessageServiceIsAttemptingOpen) trace.trace("kIOMessageServiceIsAttemptingOpen");
    if (messageType == kIOMessageServiceWasClosed) trace.trace("kIOMessageServiceWasClosed");
    return target ? kIOReturnSuccess : kIOReturnError;
}

// ---- power (power thread)

IOReturn KVKernelDeviceTEMBRAORVEX::powerStateWillChangeTo(IOPMPowerFlags flags, unsigned long stateNumber,
                                                           IOService* service) {
    IOLog(" KERNELDEVICECLASS::powerStateWillChangeTo pmFlags:%d ul:%d pService:%p mpSystemSuspended:%d\n",
          int(flags), int(stateNumber), static_cast<void*>(service), int(mpSystemSuspended));
    // The flag is read here without the lock to skip needless waiting; systemSleep tests it again
    // once the lock is held, as a request may have put the device to sleep meanwhile.
    if ((flags & kIOPMSleepCapability) && stateNumber == kIOPMRootDomainSleepState && !mpSystemSuspended) {
        UserDispatchLock hold(this, "KVKernelDeviceTEMBRAORVEX::powerStateWillChangeTo");
        systemSleep();
    }
    // The base class is told only after the device has been shut down, so that work is finished
    // before the power change is acknowledged.
    IOReturn result = super::powerStateWillChangeTo(flags, stateNumber, service);
    IOLog("...super::powerStateWillChangeTo returned %08X\n", unsigned(result));
    return result;
}

IOReturn KVKernelDeviceTEMBRAORVEX::powerStateDidChangeTo(IOPMPowerFlags flags, unsigned long stateNumber,
                                                          IOService* service) {
    IOLog(
        " KERNELDEVICECLASS::powerStateDidChangeTo pmFlags:%d ul:%d pService:%p mpSystemSuspended:%d system "
        "version=%d\n",
        int(flags), int(stateNumber), static_cast<void*>(service), int(mpSystemSuspended), version_major);
    IOReturn result = super::powerStateDidChangeTo(flags, stateNumber, service);
    IOLog("...super::powerStateDidChangeTo returned %08X\n", unsigned(result));
    // From Darwin 12 (OS X 10.8) on, power-on in the root domain's on state is enough. On Darwin
    // 11 and earlier the restart capability must be set too, otherwise the call is not taken as a
    // wake-up.
    if ((flags & kIOPMPowerOn) && stateNumber >= kIOPMRootDomainOnState &&
        ((flags & kIOPMRestartCapability) || version_major >= 12)) {
        IOLog("USB: Power ON(wake up)\n");
        // Wakes only what systemSleep suspended. The first power-on after boot therefore does
        // nothing here, nor does a service that is terminating.
        if (mpSystemSuspended && !m_bTerminateRequested && result == kIOReturnSuccess) systemWakeUp();
    }
    return result;
}

// Takes no lock itself, because the lock is not recursive and some callers already hold it. The
// three pauses add at least 300 ms, during which other requests wait.
void KVKernelDeviceTEMBRAORVEX::systemSleep() {
    IOLog("USB: Power OFF(sleep)\n");
    if (mpSystemSuspended) return;
    mpSystemSuspended = true;
    if (!m_pDevice) return;
    // Clients hear of the sleep before their streams are stopped. Streaming has to end before the
    // device is unconfigured, and the deep sleep command comes last.
    messageToClients(kStateChangeSleep, 0, 0, 0);
    IOLog("USB: Power OFF(stopStreaming)\n");
    m_pDevice->stopStreaming(true);
    IOSleep(100);
    IOLog("USB: Power OFF(unconfigureDevice)\n");
    unconfigureDevice(false);
    IOSleep(100);
    IOLog("USB: Power OFF(sendDeepSleep)\n");
    m_pDevice->sendDeepSleep();
    IOSleep(100);
}

// Does not configure the device or restart streams itself. The power-down mark is set before the
// notification, so that whoever reacts to it already finds the mark.
void KVKernelDeviceTEMBRAORVEX::systemWakeUp() {
    if (!mpSystemSuspended) return;
    mpSystemSuspended = false;
    if (!m_pDevice) return;
    m_pDevice->mbWasPowerDownMode = 1;
    m_pDevice->stcNotifyStreaming(kStateChangeWakeUp, 0);
}

// ---- operations whose own code comes with the configuration, user-client
// and notification code

APIDeviceInfo* KVKernelDeviceTEMBRAORVEX::getAPIDeviceInfoPtr() const {
    // Null once startFailed has deleted the device object, so callers have to test the result.
    return m_pDevice ? m_pDevice->getAPIDeviceInfoPtr() : nullptr;
}

// IOKit creates the service by name through this metaclass, so a renamed class also needs its
// IOClass entry in the matching dictionary changed.
OSDefineMetaClassAndStructors(KVKernelDeviceTEMBRAORVEX, IOService)
