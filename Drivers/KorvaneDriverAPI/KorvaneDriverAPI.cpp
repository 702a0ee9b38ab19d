/*
 * Tracks matching IOKit services as USBDevice objects and carries the application's requests to
 * them. qsapiInit registers for arrivals and removals on the caller's run loop; the callbacks fill
 * and clear qsapiDeviceMap and report through notify. Once open has succeeded, a device call packs
 * a control code and arguments into a QS_Dispatch block, which dispatch sends to the driver and
 * overwrites with the reply. The map holds one reference to each listed device, and the
 * application can hold more. qsapiTerm undoes the registration and drops the map's references.
 */
#include "KorvaneDriverAPI.h"

#include <IOKit/IOMessage.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstring>

#include <OSXDispatch.h>
#include <QS_StateChange.h>

// ---- module state (one set per process) ----

USBDevice* qsapiDeviceMap[kQsapiMaxDevices];

namespace {

QSAPI_Callback _qsapiCallbackFunction = nullptr;
void* qsapiCallbackContext = nullptr;
GUID m_cGuid;
CFMutableDictionaryRef mMatchingDict = nullptr;
CFRunLoopRef _qsapiRunLoop = nullptr;
// Doubles as the "initialised" mark: qsapiInit does nothing while it is non-zero.
mach_port_t _qsapiMasterDevicePort = 0;
IONotificationPortRef _qsapiNotifyPort = nullptr;
CFRunLoopSourceRef _qsapiRunLoopSource = nullptr;
io_iterator_t _qsapiServicePublishIterator = 0;
io_iterator_t mServiceTerminateIterator = 0;
// True from the moment both notifications are registered until _qsapiScanServices has started its
// one pass over the iterators.
bool mIteratorsNeedEmptying = false;
int32_t qsapiNumDevices = 0;

constexpr useconds_t kPublishDelayUs = 100000;

// The control codes the client sends.
enum : uint32_t {
    // These numbers are the contract with the driver, which receives them in the block's code
    // field, so they must not be renumbered.
    kGetDigitalOutSelector = 2,
    kSetDigitalOutSelector = 3,
    kGetPomekCpld = 4,
    kSetPomekCpld = 5,
    kGetCountConfigurations = 6,
    kGetConfiguration = 7,
    kGetCurrentConfiguration = 8,
    kSetConfiguration = 9,
    kGetCountBufferSizes = 10,
    kGetBufferSize = 11,
    kGetCurrentBufferSize = 12,
    kCanClockSource = 14,
    kGetClockSource = 15,
    kSetClockSource = 16,
    kGetDigitalStatus = 17,
    kGetVendorString = 18,
    kGetProductString = 19,
    kGetHighSpeed = 20,
    kGetDeviceDescriptor = 21,
    kGetDriverVersion = 22,
    kGetFirmwareVersion = 23,
    kGetFirmwareText = 24,
    kGetUSB1Mode = 25,
    kSetUSB1Mode = 26,
    kGetDigitalOutMode = 27,
    kSetDigitalOutMode = 28,
    kPrepareFirmwareUpdate = 33,
    kDeviceRequest = 34,
    kReadLevelInfo = 35,
    kSendCPortData = 36,
    kResumeStreaming = 37,
    kSuspendStreaming = 38,
    kGetRouting = 39,
    kSetRouting = 40,
    kGetWMCodecValues = 41,
    kSetWMCodecValues = 42,
    kGetConfigStatus = 45,
    kGetRegisters = 48,
};

// Single-bit masks within the one CPLD byte, bits 4 and 3.
constexpr uint8_t kPomekDigitalMon = 0x10, kPomekMixOutSel = 0x08;
constexpr uint8_t kRequestReplug = 0x52, kRequestFirmwareVersion = 0x56;
// The chunk's byte count travels in a single payload byte, so 255 is the most one block can
// announce.
constexpr uint32_t kCPortChunk = 255;

void notify(USBDevice* device, QSAPI_CBEvent event) {
    if (_qsapiCallbackFunction) _qsapiCallbackFunction(qsapiCallbackContext, device, event);
}

// The state changes the application hears of, and their events.
struct EventRow {
    uint32_t stateChange;
    QSAPI_CBEvent event;
};
// ServiceInterestCallback searches this table and drops a state change that has no row.
constexpr EventRow kEvents[] = {
    {STC_NewConfig, QSAPI_NewConfiguration},
    {STC_CONFIGURATIONDONE, QSAPI_ConfigurationDone},
    {STC_REGISTERSCHANGED, QSAPI_RegistersChanged},
    {STC_LAUNCHCONTROLPANEL, QSAPI_OpenControlPanel},
    {STC_MIXERVALUESCHANGED, QSAPI_MixerValuesChanged},
};

// Walks both iterators to the end by calling the callbacks directly. This reports devices that are
// already present, and it arms the notifications: IOKit delivers no further ones until the
// iterator has been emptied.
void _qsapiScanServices() {
    if (!mIteratorsNeedEmptying) return;
    mIteratorsNeedEmptying = false;
    ServicePublishCallback(nullptr, _qsapiServicePublishIterator);
    ServiceTerminateCallback(nullptr, mServiceTerminateIterator);
}

}  // namespace

void qsapiInit(QSAPI_Callback callback, void* context, const GUID& className) {
    // A repeated call must stop here, as the lines below would clear the device map and lose the
    // references it holds.
    if (_qsapiMasterDevicePort) return;
    std::fill(std::begin(qsapiDeviceMap), std::end(qsapiDeviceMap), nullptr);
    qsapiNumDevices = 0;
    _qsapiCallbackFunction = callback;
    qsapiCallbackContext = context;
    // The name up to its terminator; the buffer may hold anything after it.
    const size_t n = strnlen(className, sizeof m_cGuid - 1);
    // Clearing the whole buffer first supplies the terminator, since at most sizeof - 1 bytes are
    // copied.
    std::memset(m_cGuid, 0, sizeof m_cGuid);
    std::memcpy(m_cGuid, className, n);
    // Arrival and removal callbacks run on this thread, and only while its run loop runs in the
    // default mode.
    _qsapiRunLoop = CFRunLoopGetCurrent();
    _qsapiNotifyPort = nullptr;
    _qsapiRunLoopSource = nullptr;
    _qsapiServicePublishIterator = 0;
    mServiceTerminateIterator = 0;
    mIteratorsNeedEmptying = false;

    mMatchingDict = IOServiceMatching(m_cGuid);
    if (IOMasterPort(bootstrap_port, &_qsapiMasterDevicePort) != KERN_SUCCESS) {
        _qsapiMasterDevicePort = 0;
        return;
    }
    _qsapiNotifyPort = IONotificationPortCreate(_qsapiMasterDevicePort);
    _qsapiRunLoopSource = _qsapiNotifyPort ? IONotificationPortGetRunLoopSource(_qsapiNotifyPort) : nullptr;
    // An early return from here on leaves the handles obtained so far in place; qsapiTerm tests
    // each one and can clean up after a partial start.
    if (!_qsapiRunLoopSource) return;
    CFRunLoopAddSource(_qsapiRunLoop, _qsapiRunLoopSource, kCFRunLoopDefaultMode);
    if (!mMatchingDict) return;

    // Each registration consumes a reference; the module keeps its own.
    CFRetain(mMatchingDict);
    if (IOServiceAddMatchingNotification(_qsapiNotifyPort, kIOPublishNotification, mMatchingDict,
                                         ServicePublishCallback, nullptr,
                                         &_qsapiServicePublishIterator) != KERN_SUCCESS)
        return;
    CFRetain(mMatchingDict);
    if (IOServiceAddMatchingNotification(_qsapiNotifyPort, kIOTerminatedNotification, mMatchingDict,
                                         ServiceTerminateCallback, nullptr,
                                         &mServiceTerminateIterator) != KERN_SUCCESS)
        return;
    // Set only when both registrations have succeeded, so the scan has two valid iterators to
    // drain.
    mIteratorsNeedEmptying = true;
    _qsapiScanServices();
}

// Stops discovery first, then releases the devices, so no callback can refill the map during the
// clean-up. The application gets no removal events for devices dropped here. A device it has
// retained is closed but stays allocated until its own release.
void qsapiTerm() {
    // The source belongs to the notification port, so it is taken off the run loop before the port
    // is destroyed and is not released separately.
    if (_qsapiRunLoop && _qsapiRunLoopSource)
        CFRunLoopRemoveSource(_qsapiRunLoop, _qsapiRunLoopSource, kCFRunLoopDefaultMode);
    if (_qsapiNotifyPort) IONotificationPortDestroy(_qsapiNotifyPort);
    _qsapiNotifyPort = nullptr;
    _qsapiRunLoopSource = nullptr;
    if (_qsapiServicePublishIterator) IOObjectRelease(_qsapiServicePublishIterator);
    if (mServiceTerminateIterator) IOObjectRelease(mServiceTerminateIterator);
    _qsapiServicePublishIterator = 0;
    mServiceTerminateIterator = 0;
    if (_qsapiMasterDevicePort) mach_port_deallocate(mach_task_self(), _qsapiMasterDevicePort);
    // Cleared so that a later qsapiInit starts discovery again.
    _qsapiMasterDevicePort = 0;
    if (mMatchingDict) CFRelease(mMatchingDict);
    mMatchingDict = nullptr;
    for (USBDevice*& device : qsapiDeviceMap) {
        if (!device) continue;
        device->close();
        device->release();
        device = nullptr;
    }
}

void ServicePublishCallback(void*, io_iterator_t iterator) {
    // The kernel extension's service needs a moment after it is published.
    usleep(kPublishDelayUs);
    // IOIteratorNext hands over a reference for each service, which the loop gives back; the
    // USBDevice has taken its own by then. Running until the iterator is empty also arms the next
    // notification.
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServicePublished(service);
        IOObjectRelease(service);
    }
}

// Wraps the service in a USBDevice, puts it in the first free slot and then tells the application.
// The device is not opened here; that is left to the application.
void ServicePublished(io_service_t service) {
    auto* device = new USBDevice(service);
    USBDevice** slot = std::find(std::begin(qsapiDeviceMap), std::end(qsapiDeviceMap), nullptr);
    if (slot == std::end(qsapiDeviceMap)) {
        // No room: the application hears of it but its removal never comes;
        // unless the application kept it, it goes now.
        notify(device, QSAPI_DeviceArrived);
        if (device->m_RefCount == 0) delete device;
        return;
    }
    *slot = device;
    // The map's reference is taken before the event goes out, so a callback that retains and
    // releases the device does not delete it.
    device->retain();
    // The device pointer is the callback's refCon. The notification object is released in the
    // destructor, so it lasts as long as the device does.
    if (_qsapiNotifyPort)
        IOServiceAddInterestNotification(_qsapiNotifyPort, service, kIOGeneralInterest,
                                         USBDevice::ServiceInterestCallback, device,
                                         &device->m_InterestNotification);
    notify(device, QSAPI_DeviceArrived);
}

void ServiceTerminateCallback(void*, io_iterator_t iterator) {
    while (io_service_t service = IOIteratorNext(iterator)) {
        ServiceTerminated(service);
        IOObjectRelease(service);
    }
}

// Finds the slot whose service is the same kernel object and retires its device. A service without
// a slot is ignored, which is why a device that found no room gets no removal event.
void ServiceTerminated(io_service_t service) {
    for (USBDevice*& device : qsapiDeviceMap) {
        if (!device || !IOObjectIsEqualTo(device->getDeviceInstance(), service)) continue;
        // `device` is a reference to the slot, so the pointer must be saved before the slot is
        // cleared.
        USBDevice* gone = device;
        // The application hears of the removal while the device is still listed and not yet
        // closed. The release comes last because it may delete the object.
        notify(gone, QSAPI_DeviceRemoved);
        gone->close();
        device = nullptr;
        gone->release();
        return;
    }
}

// Builds the driver version's text. Stage 4 shows no suffix: 1, 5, 4, 7 gives "1.05". Other stages
// add a letter code and the build: 1, 5, 2, 7 gives "1.05b7". A stage outside 1 to 4 is shown as
// "d".
void _qsapiMakeVersionString(QsVersion& v) {
    if (v.mStage == 4) {
        std::snprintf(v.mText, sizeof v.mText, "%d.%02d", int(v.mMajor), int(v.mMinor));
        return;
    }
    const char* stage = v.mStage == 1 ? "a" : v.mStage == 2 ? "b" : v.mStage == 3 ? "rc" : "d";
    std::snprintf(v.mText, sizeof v.mText, "%d.%02d%s%d", int(v.mMajor), int(v.mMinor), stage, int(v.mBuild));
}

// Firmware uses the stage field as its third number and leaves out the build: 1, 2, 3 gives
// "1.2.3".
void _qsapiMakeVersionStringFirmware(QsVersion& v) {
    std::snprintf(v.mText, sizeof v.mText, "%d.%d.%d", int(v.mMajor), int(v.mMinor), int(v.mStage));
}

// ---- USBDevice ----

USBDevice::USBDevice(io_service_t service) : m_Service(service) {
    std::memset(&m_DriverVersion, 0, sizeof m_DriverVersion);
    std::memset(m_VendorString, 0, sizeof m_VendorString);
    std::memset(m_ProductString, 0, sizeof m_ProductString);
    // The caller releases its own reference after ServicePublished, so the object needs one for
    // its lifetime.
    if (m_Service) IOObjectRetain(m_Service);
}

USBDevice::~USBDevice() {
    close();
    if (m_InterestNotification) IOObjectRelease(m_InterestNotification);
    if (m_Service) IOObjectRelease(m_Service);
}

void USBDevice::retain() {
    ++m_RefCount;
}

// The object may be gone when this returns, so a caller must not use its pointer again unless it
// holds another reference.
void USBDevice::release() {
    if (--m_RefCount == 0) delete this;
}

// Connects to the driver and caches its version, strings and speed. The argument is ignored, and
// an open device returns true without asking again.
bool USBDevice::open(bool) {
    if (isOpen()) return true;
    if (!m_Service) return false;
    if (IOServiceOpen(m_Service, mach_task_self(), 2, &m_Connection) != KERN_SUCCESS) {
        m_Connection = 0;
        return false;
    }
    // The version is required, because request picks its record layout from the major number. If
    // it cannot be read, the connection is closed again.
    if (!getDriverVersion(m_DriverVersion)) {
        close();
        return false;
    }
    // These three queries are optional: a failed one does not stop the open, and a failed speed
    // query counts as not high speed.
    unsigned long returned = 0;
    DeviceIoControl(m_Connection, IOCTL_VendorString, nullptr, 0, m_VendorString, sizeof m_VendorString,
                    &returned, nullptr);
    DeviceIoControl(m_Connection, IOCTL_ProductString, nullptr, 0, m_ProductString, sizeof m_ProductString,
                    &returned, nullptr);
    uint32_t highSpeed = 0;
    DeviceIoControl(m_Connection, IOCTL_HighSpeed, nullptr, 0, &highSpeed, sizeof highSpeed, &returned,
                    nullptr);
    m_bHighSpeed = highSpeed != 0;
    return isOpen();
}

void USBDevice::close() {
    CloseHandle(m_Connection);
    // Zeroing the connection makes a second close harmless, as CloseHandle skips 0; the destructor
    // relies on this.
    m_Connection = 0;
}

void USBDevice::CloseHandle(io_connect_t handle) {
    if (handle) IOServiceClose(handle);
}

// Sends the block and receives the reply in the same memory, so the arguments are gone afterwards.
// With sizeCheck the driver must return a full block; without it a shorter reply is accepted.
bool USBDevice::dispatch(QS_Dispatch& block, bool sizeCheck) {
    if (!isOpen()) return false;
    // Holds the reply buffer's capacity on the way in and the number of bytes returned on the way
    // out.
    IOByteCount size = sizeof(QS_Dispatch);
    const kern_return_t status =
        IOConnectMethodStructureIStructureO(m_Connection, 0, sizeof(QS_Dispatch), &size, &block, &block);
    if (status != KERN_SUCCESS) return false;
    return !sizeCheck || size == sizeof(QS_Dispatch);
}

// Translates an IOCTL number into a control code and copies the reply to `output`. The input
// buffer and the last argument are ignored. An unknown IOCTL fails without reaching the driver.
bool USBDevice::DeviceIoControl(io_connect_t handle, unsigned long ioctl, void*, unsigned long, void* output,
                                unsigned long outputSize, unsigned long* returned, void*) {
    if (!handle) return false;
    // Limits the copy to the smaller of the payload and the caller's buffer. A null output gives
    // 0: the request is still sent, but nothing is copied.
    const unsigned long length = output ? std::min<unsigned long>(kQSDispatchPayloadSize, outputSize) : 0;
    if (returned) *returned = 0;
    uint32_t code;
    bool text = false;
    switch (ioctl) {
        case IOCTL_VendorString:
            code = kGetVendorString;
            text = true;
            break;
        case IOCTL_ProductString:
            code = kGetProductString;
            text = true;
            break;
        case IOCTL_DeviceDescriptor:
            code = kGetDeviceDescriptor;
            break;
        case IOCTL_HighSpeed:
            code = kGetHighSpeed;
            break;
        case IOCTL_DriverVersion:
            code = kGetDriverVersion;
            break;
        case IOCTL_Registers:
            code = kGetRegisters;
            break;
        default:
            return false;
    }
    QS_Dispatch block{};
    block.code = code;
    if (!dispatch(block, true)) return false;
    if (length) {
        std::memcpy(output, block.payload, length);
        // Forces a terminator into the last copied byte, so a string that fills the buffer loses
        // its final character.
        if (text) static_cast<char*>(output)[length - 1] = 0;
        if (returned) *returned = length;
    }
    return true;
}

// Word n lies at payload bytes 4n to 4n + 3, so word 2 is bytes 8 to 11. Copying avoids any demand
// on the payload's type or alignment.
uint32_t USBDevice::word(const QS_Dispatch& block, size_t n) {
    uint32_t v;
    std::memcpy(&v, block.payload + 4 * n, sizeof v);
    return v;
}

void USBDevice::setWord(QS_Dispatch& block, size_t n, uint32_t value) {
    std::memcpy(block.payload + 4 * n, &value, sizeof value);
}

// The common form of a request: one word out, at most one word back. `reply` is left untouched on
// failure.
bool USBDevice::ask(uint32_t code, uint32_t word0, bool sizeCheck, uint32_t* reply) {
    QS_Dispatch block{};
    block.code = code;
    setWord(block, 0, word0);
    if (!dispatch(block, sizeCheck)) return false;
    if (reply) *reply = word(block, 0);
    return true;
}

long USBDevice::askSigned(uint32_t code, uint32_t word0, long failed) {
    uint32_t v;
    // Going through int32_t keeps the sign where long is 64 bits wide: 0xFFFFFFFF becomes -1. With
    // `failed` at -1, such a reply looks the same as a failed call.
    return ask(code, word0, true, &v) ? long(int32_t(v)) : failed;
}

long USBDevice::getDigitalOutSelector() {
    return askSigned(kGetDigitalOutSelector, 0, -1);
}

bool USBDevice::setDigitalOutSelector(long selector) {
    return ask(kSetDigitalOutSelector, uint32_t(selector), false, nullptr);
}

bool USBDevice::readPomekCpld(uint8_t& byte) {
    uint32_t v;
    if (!ask(kGetPomekCpld, 0, false, &v)) return false;
    byte = uint8_t(v);
    return true;
}

// False means either that the bit is clear or that the byte could not be read.
bool USBDevice::getPomekCpldDigitalMon() {
    uint8_t byte;
    return readPomekCpld(byte) && (byte & kPomekDigitalMon);
}

bool USBDevice::getPomekCpldMixOutSel() {
    uint8_t byte;
    return readPomekCpld(byte) && (byte & kPomekMixOutSel);
}

// Reads the byte, changes one bit and writes it back, so the other bits keep their state: 0x08
// with bit 0x10 turned on becomes 0x18. If the read fails nothing is written, since the other bits
// would be unknown.
bool USBDevice::writePomekCpldBit(uint8_t bit, bool on) {
    uint8_t byte;
    if (!readPomekCpld(byte)) return false;
    byte = on ? uint8_t(byte | bit) : uint8_t(byte & ~bit);
    return ask(kSetPomekCpld, byte, false, nullptr);
}

bool USBDevice::setPomekCpldDigitalMon(bool on) {
    return writePomekCpldBit(kPomekDigitalMon, on);
}

bool USBDevice::setPomekCpldMixOutSel(bool on) {
    return writePomekCpldBit(kPomekMixOutSel, on);
}

long USBDevice::getCountConfigurations() {
    return askSigned(kGetCountConfigurations, 0, 0);
}

// The index goes out in word 0, and the reply replaces it with the structure from the start of the
// payload. On failure `configuration` keeps its old content.
bool USBDevice::getConfiguration(long index, QS_DeviceConfiguration& configuration) {
    QS_Dispatch block{};
    block.code = kGetConfiguration;
    setWord(block, 0, uint32_t(index));
    if (!dispatch(block, true)) return false;
    std::memcpy(&configuration, block.payload, sizeof configuration);
    return true;
}

bool USBDevice::getCurrentConfiguration(QS_DeviceConfiguration& configuration) {
    QS_Dispatch block{};
    block.code = kGetCurrentConfiguration;
    if (!dispatch(block, true)) return false;
    std::memcpy(&configuration, block.payload, sizeof configuration);
    return true;
}

// `wanted` is passed by value, so one variable can serve as both arguments. `result` receives the
// structure the driver sends back and is written only on success.
bool USBDevice::setConfiguration(QS_DeviceConfiguration wanted, QS_DeviceConfiguration& result) {
    QS_Dispatch block{};
    block.code = kSetConfiguration;
    std::memcpy(block.payload, &wanted, sizeof wanted);
    if (!dispatch(block, true)) return false;
    std::memcpy(&result, block.payload, sizeof result);
    return true;
}

long USBDevice::getCountBufferSizes() {
    return askSigned(kGetCountBufferSizes, 0, 0);
}

long USBDevice::getBufferSize(long index) {
    return askSigned(kGetBufferSize, uint32_t(index), 0);
}

long USBDevice::getCurrentBufferSize() {
    return askSigned(kGetCurrentBufferSize, 0, 0);
}

long USBDevice::setBufferSize(long) {
    // No control code sets a buffer size; code 9 would take the size as a
    // sample rate and reconfigure the device with it.
    return 0;
}

bool USBDevice::canClockSource(QSE_ClockSource source) {
    uint32_t v;
    // Only a reply of exactly 1 counts as yes; a failed call is a no.
    return ask(kCanClockSource, source, true, &v) && v == 1;
}

long USBDevice::getCurrentClockSource() {
    return askSigned(kGetClockSource, 0, -1);
}

long USBDevice::setClockSource(QSE_ClockSource source) {
    return askSigned(kSetClockSource, source, -1);
}

bool USBDevice::getDigitalStatus(QS_DigitalStatus& status) {
    QS_Dispatch block{};
    block.code = kGetDigitalStatus;
    if (!dispatch(block, true)) return false;
    std::memcpy(&status, block.payload, sizeof status);
    return true;
}

long USBDevice::getUSB1Mode() {
    return askSigned(kGetUSB1Mode, 0, -1);
}

long USBDevice::setUSB1Mode(QSE_USB1Mode mode) {
    return askSigned(kSetUSB1Mode, mode, -1);
}

long USBDevice::getDigitalOutMode() {
    return askSigned(kGetDigitalOutMode, 0, -1);
}

long USBDevice::setDigitalOutMode(QSE_DigitalOutMode mode) {
    return askSigned(kSetDigitalOutMode, mode, -1);
}

bool USBDevice::prepareFirmwareUpdate() {
    return ask(kPrepareFirmwareUpdate, 0, true, nullptr);
}

bool USBDevice::readLevelInfo(QS_LevelInfo& levels) {
    // The two failures differ: a closed device leaves `levels` as it was, while a failed exchange
    // zeroes it so that stale levels are not shown.
    if (!isOpen()) return false;
    QS_Dispatch block{};
    block.code = kReadLevelInfo;
    if (!dispatch(block, true)) {
        std::memset(&levels, 0, sizeof levels);
        return false;
    }
    std::memcpy(&levels, block.payload, sizeof levels);
    return true;
}

bool USBDevice::resumeStreaming() {
    return ask(kResumeStreaming, 0, true, nullptr);
}

bool USBDevice::suspendStreaming() {
    uint32_t v;
    // Unlike resumeStreaming, this also needs a non-zero word in the reply; a completed exchange
    // alone is not enough.
    return ask(kSuspendStreaming, 0, true, &v) && v != 0;
}

// Words 0 to 2 are the direction, the index and the routed value. If the call fails, the index
// itself is returned, meaning a straight one-to-one route.
int USBDevice::getRouting(bool input, int index) {
    QS_Dispatch block{};
    block.code = kGetRouting;
    setWord(block, 0, input ? 1 : 0);
    setWord(block, 1, uint32_t(index));
    setWord(block, 2, uint32_t(index));
    return dispatch(block, true) ? int(word(block, 2)) : index;
}

int USBDevice::setRouting(bool input, int index, int value) {
    QS_Dispatch block{};
    block.code = kSetRouting;
    setWord(block, 0, input ? 1 : 0);
    setWord(block, 1, uint32_t(index));
    setWord(block, 2, uint32_t(value));
    // Returns the value in the driver's reply, which the caller should use in place of the one it
    // sent. A failed call returns the index, as in getRouting.
    return dispatch(block, true) ? int(word(block, 2)) : index;
}

namespace {

// Packs three 16-bit values at payload bytes 0, 2 and 4. The reply keeps the value at byte 4,
// where codecValue reads it.
QS_Dispatch codecBlock(uint32_t code, uint16_t codec, uint16_t reg, uint16_t value) {
    QS_Dispatch block{};
    block.code = code;
    std::memcpy(block.payload, &codec, 2);
    std::memcpy(block.payload + 2, &reg, 2);
    std::memcpy(block.payload + 4, &value, 2);
    return block;
}

uint16_t codecValue(const QS_Dispatch& block) {
    uint16_t v;
    std::memcpy(&v, block.payload + 4, 2);
    return v;
}

}  // namespace

uint16_t USBDevice::getWMRegister(uint16_t codec, uint16_t reg) {
    QS_Dispatch block = codecBlock(kGetWMCodecValues, codec, reg, 0);
    // A failed call gives 0, which cannot be told from a register that holds 0.
    return dispatch(block, true) ? codecValue(block) : 0;
}

uint16_t USBDevice::setWMRegister(uint16_t codec, uint16_t reg, uint16_t value) {
    QS_Dispatch block = codecBlock(kSetWMCodecValues, codec, reg, value);
    return dispatch(block, true) ? codecValue(block) : 0;
}

long USBDevice::getConfigStatus() {
    return askSigned(kGetConfigStatus, 0, 0);
}

// Passes a USB device request through the driver in one of two record layouts. Both branches fill
// in the same fields and leave `area`, `areaSize` and `lengthField` pointing into the chosen
// record, so the code after them need not know the layout.
bool USBDevice::request(EDirection direction, EDRQ_Level type, EDRQ_Recipient recipient, uint8_t bRequest,
                        uint16_t wValue, uint16_t wIndex, void* data, uint32_t length, bool newLayout) {
    if (!isOpen() || length > kQSDispatchPayloadSize) return false;
    // Drivers of major version 1 get the V1 record unless the caller insists on the new one. The
    // version was read in open.
    const bool v1 = m_DriverVersion.mMajor == 1 && !newLayout;
    QS_Dispatch block{};
    block.code = kDeviceRequest;
    uint8_t* area;
    uint32_t areaSize;
    uint32_t* lengthField;
    if (v1) {
        auto* r = reinterpret_cast<QSAPI_DeviceRequestV1*>(block.payload);
        r->direction = direction;
        r->type = type;
        r->recipient = recipient;
        r->bRequest = bRequest;
        r->wValue = wValue;
        r->wIndex = wIndex;
        r->length = length;
        area = r->data;
        areaSize = sizeof r->data;
        lengthField = &r->length;
    } else {
        auto* r = reinterpret_cast<QS_DeviceRequest*>(block.payload);
        r->direction = direction;
        r->level = type;
        r->recipient = recipient;
        r->bRequest = bRequest;
        r->wValue = wValue;
        r->wIndex = wIndex;
        r->length = length;
        area = r->data;
        areaSize = sizeof r->data;
        lengthField = &r->length;
    }
    // More would overwrite the record's own fields or run past the block.
    if (length > areaSize) return false;
    // With null data the area is sent as zeros, even when `length` is not 0.
    if (data)
        std::memcpy(area, data, length);
    else
        std::memset(area, 0, areaSize);
    if (!dispatch(block, true)) return false;
    if (direction == EDIR_In && data) {
        uint32_t replied;
        std::memcpy(&replied, lengthField, sizeof replied);
        // The smallest of the three sizes wins, so a reply length cannot push the copy past the
        // record or the caller's buffer. With 3 bytes asked for and 2 reported, 2 are copied.
        std::memcpy(data, area, std::min({replied, areaSize, length}));
    }
    return true;
}

bool USBDevice::replugDevice(bool newLayout) {
    if (!isOpen()) return false;
    return request(EDIR_Out, EDRQ_Vendor, EDRQ_Device, kRequestReplug, 0, 0, nullptr, 0, newLayout);
}

bool USBDevice::getDriverVersion(QsVersion& version) {
    std::memset(&version, 0, sizeof version);
    if (!isOpen()) return false;
    uint32_t w = 0;
    unsigned long returned = 0;
    if (!DeviceIoControl(m_Connection, IOCTL_DriverVersion, nullptr, 0, &w, sizeof w, &returned, nullptr))
        return false;
    // The word holds one field per byte, major first: 0x01050407 is major 1, minor 5, stage 4,
    // build 7.
    version.mMajor = w >> 24;
    version.mMinor = w >> 16 & 0xFF;
    version.mStage = w >> 8 & 0xFF;
    version.mBuild = w & 0xFF;
    version.mRaw = '0';
    _qsapiMakeVersionString(version);
    return true;
}

// Takes the version word from the driver, or from the device itself when `force` is set or the
// driver's word is 0. Both sources end in the same packed form, so the decoding below is shared.
bool USBDevice::getFirmwareVersion(QsVersion& version, bool force) {
    std::memset(&version, 0, sizeof version);
    if (!isOpen()) return false;
    uint32_t w = 0;
    if (!force && !ask(kGetFirmwareVersion, 0, false, &w)) return false;
    if (force || w == 0) {
        uint8_t b[3] = {};
        if (!request(EDIR_In, EDRQ_Vendor, EDRQ_Device, kRequestFirmwareVersion, 0, 0, b, sizeof b, true))
            return false;
        // Byte 2 carries two decimal digits that become minor and stage. With b = {4, 1, 23} the
        // word is 0x01020304, shown as "1.2.3".
        w = uint32_t(b[1]) << 24 | uint32_t(b[2] / 10) << 16 | uint32_t(b[2] % 10) << 8 | b[0];
        std::printf("fwupdater %08X\n", unsigned(w));
    }
    version.mMajor = w >> 24;
    version.mMinor = w >> 16 & 0xFF;
    version.mStage = w >> 8 & 0xFF;
    version.mBuild = w & 0xFF;
    version.mRaw = uint8_t(w & 0xFF);
    _qsapiMakeVersionStringFirmware(version);
    QS_Dispatch text{};
    text.code = kGetFirmwareText;
    // The text is an extra: if this fails, it stays zeroed from the memset above and the call
    // still succeeds.
    if (dispatch(text, false)) {
        std::memcpy(version.mFirmwareText, text.payload, sizeof version.mFirmwareText);
        version.mFirmwareText[sizeof version.mFirmwareText - 1] = 0;
    }
    return true;
}

bool USBDevice::getDeviceDescriptor(QS_DeviceDescriptor& descriptor) {
    if (!isOpen()) return false;
    // Cleared before the query, so a failed one leaves an empty descriptor and not the previous
    // device's data.
    descriptor.clear();
    unsigned long returned = 0;
    return DeviceIoControl(m_Connection, IOCTL_DeviceDescriptor, nullptr, 0, &descriptor, sizeof descriptor,
                           &returned, nullptr);
}

// Sends the bytes in blocks of at most 255, with the count in payload byte 0 and the data behind
// it: 600 bytes go as 255, 255 and 90. A failure stops the loop, but blocks already sent are not
// taken back. Null data counts as success with nothing sent.
bool USBDevice::sendCPortBytes(uint32_t length, const uint8_t* data) {
    if (!isOpen()) return false;
    if (!data) return true;
    while (length > 0) {
        const uint32_t n = std::min(length, kCPortChunk);
        QS_Dispatch block{};
        block.code = kSendCPortData;
        block.payload[0] = uint8_t(n);
        std::memcpy(block.payload + 1, data, n);
        if (!dispatch(block, false)) return false;
        data += n;
        length -= n;
    }
    return true;
}

// Plain-function form for use as a callback: `context` is the USBDevice, and data and length come
// in the opposite order to the member's.
bool USBDevice::sendCPortBytesStatic(void* context, const uint8_t* data, uint32_t length) {
    if (!context) return false;
    return static_cast<USBDevice*>(context)->sendCPortBytes(length, data);
}

unsigned long USBDevice::writeWQData(WQCPortBase*, unsigned long) {
    return 0;
}

void USBDevice::ServiceInterestCallback(void* refCon, io_service_t, uint32_t messageType, void* argument) {
    auto* device = static_cast<USBDevice*>(refCon);
    if (!device || messageType != kIOMessageServicePropertyChange || !argument) return;
    uint32_t head[2];
    // The first word gives the structure's size. It is read and checked alone, so the state-change
    // word behind it is touched only when the argument has the expected size.
    std::memcpy(head, argument, sizeof head[0]);
    if (head[0] != sizeof(QS_StateChange)) return;
    std::memcpy(head, argument, sizeof head);
    for (const EventRow& row : kEvents)
        if (row.stateChange == head[1]) {
            notify(device, row.event);
            return;
        }
}
