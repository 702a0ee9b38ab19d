/*
 * Connects the MIDI server to the USB devices that the device manager reports. The server gets the
 * driver object from the factory function, and Start then marks the known setup devices offline
 * and creates the manager. Each reported device is matched to an offline setup entry by its
 * VID/PID key and UID, or gets a new entry, and is attached last. Removal only marks the entry
 * offline, which is what lets a later arrival find it again. Outgoing packets go straight to the
 * device whose pointer the server hands back with them.
 */
#include "QsUSBMIDI.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DebugMidi.h"
#include "MidiDevMgr.h"
#include "MidiDevice.h"

namespace {

// Both properties are written in MidiDeviceAdded and compared in findDeviceByVIDPID. If these
// names change, entries in existing setups no longer match and new ones are created beside them.
const CFStringRef kKorvaneVIDPID = CFSTR("KorvaneVIDPID");
const CFStringRef kKorvaneUID = CFSTR("KorvaneUID");

constexpr int kVIDWaits = 41;  // about 2 s
constexpr unsigned kVIDWaitUs = 50000;
constexpr size_t kDeviceNameSize = 128;
constexpr size_t kEntityNameSize = 64;
constexpr size_t kUIDTextSize = 256;

// CoreMIDI names by device family; a null name is the block's product text.
struct MidiNameRow {
    UInt16 vendor;
    UInt16 products[3];  // 0 ends the list
    const char* deviceName;
    const char* entityName;
};

const MidiNameRow kNameRows[] = {
    {0x6B39, {0x0075}, "Tembra R5", "Tembra R5"},
    {0x6B39, {0x0040}, "Tembra BRALLOW", "Tembra BRALLOW"},
    {0x7C42, {0x0018, 0x0019, 0x001A}, nullptr, nullptr},
};
// Every other device: the product text, and one entity "MIDI".
const MidiNameRow kDefaultNames = {0, {}, nullptr, "MIDI"};

// Returns the row for exactly this vendor and product. A known vendor with an unlisted product
// gets the default names. Unused product slots are zero and are skipped, so product 0 matches no
// row.
const MidiNameRow& namesFor(UInt16 vendor, UInt16 product) {
    for (const MidiNameRow& row : kNameRows) {
        if (row.vendor != vendor) continue;
        for (UInt16 p : row.products)
            if (p && p == product) return row;
    }
    return kDefaultNames;
}

// VID in the high and PID in the low 16 bits: 0x7C42 and 0x0018 give 0x7C420018. A VID from 0x8000
// up makes the value negative, which does no harm as keys are only compared for equality.
SInt32 keyOf(MidiDevice* device) {
    return SInt32((UInt32(device->getVID()) << 16) | device->getPID());
}

}  // namespace

extern "C" void* NewMIDIDriver(CFAllocatorRef, CFUUIDRef typeID) {
    KVIOTrace trace("NewMIDIDriver ", nullptr);
    // A plug-in factory is asked by type and must answer null for a type it does not provide.
    if (!typeID || !CFEqual(typeID, kMIDIDriverTypeID)) return nullptr;
    auto* driver = new QsUSBMIDIDriver;
    return driver->Self();
}

QsUSBMIDIDriver::QsUSBMIDIDriver() : MIDIDriverBase(kQsUSBMIDIDriverFactoryID) {
    KVIOTrace trace("QsUSBMIDIDriver::QsUSBMIDIDriver", this);
}

QsUSBMIDIDriver::~QsUSBMIDIDriver() {
    KVIOTrace trace("QsUSBMIDIDriver::~QsUSBMIDIDriver", this);
    // Stop may already have run; deleting a null manager does nothing, so the second call is
    // harmless.
    Stop();
}

OSStatus QsUSBMIDIDriver::Start(MIDIDeviceListRef devList) {
    KVIOTrace trace("QsUSBMIDIDriver::Start", this);
    const ItemCount count = MIDIDeviceListGetNumberOfDevices(devList);
    trace.trace("MIDIDeviceListGetNumberOfDevices returned", int(count));
    // findDeviceByVIDPID accepts only offline entries. An entry still marked online from an
    // earlier run would be passed over, and its device would get a second entry.
    if (mVersion >= 2) {
        // Devices kept from earlier runs are absent until they are reported.
        for (ItemCount i = 0; i < count; ++i)
            MIDIObjectSetIntegerProperty(MIDIDeviceListGetDevice(devList, i), kMIDIPropertyOffline, 1);
    }
    // A second Start without a Stop keeps the existing manager.
    if (!mManager) mManager = new MidiDevMgr(this);
    return noErr;
}

OSStatus QsUSBMIDIDriver::Stop() {
    KVIOTrace trace("QsUSBMIDIDriver::Stop", this);
    delete mManager;
    mManager = nullptr;
    return noErr;
}

// refCon1 is the MidiDevice and refCon2 the port number, carried in a pointer. Without a device
// the endpoint is reported as unknown.
OSStatus QsUSBMIDIDriver::Send(const MIDIPacketList* pktlist, void* refCon1, void* refCon2) {
    if (!refCon1) return kMIDIUnknownEndpoint;
    return static_cast<MidiDevice*>(refCon1)->Send(pktlist, int(reinterpret_cast<intptr_t>(refCon2)));
}

void QsUSBMIDIDriver::MidiDeviceAdded(MidiDevice* device) {
    KVIOTrace trace("QsUSBMIDIDriver::MidiDeviceAdded", this);
    // The block's identity may be written a little after the block exists.
    UInt16 vid = device->getVID();
    int sleeps = 0;
    // This blocks the reporting thread for at most 41 × 50 ms = 2050 ms. The VID is part of the
    // key, so going on too early would search and store under the wrong one. A failing usleep ends
    // the wait.
    while (vid == 0 && sleeps < kVIDWaits) {
        if (usleep(kVIDWaitUs) != 0) break;
        ++sleeps;
        if (sleeps < kVIDWaits) vid = device->getVID();
    }
    if (sleeps > 0)
        syslog(LOG_WARNING, "VID set to %04X after %d ms\n", unsigned(vid),
               int(sleeps * (kVIDWaitUs / 1000)));

    // An entry with the same UID is preferred, so two units of one model each get their own entry
    // back. Only then is any offline entry with the same VID and PID taken.
    MIDIDeviceRef midiDevice = findDeviceByVIDPID(device, true);
    if (!midiDevice) midiDevice = findDeviceByVIDPID(device, false);
    if (midiDevice) {
        trace.trace("old device found");
        device->setMIDIDevice(midiDevice);
    } else {
        trace.trace("creating new device");
        midiDevice = CreateDevice(device);
        const OSStatus status = MIDISetupAddDevice(midiDevice);
        // An entry that could not be added to the setup is not marked online, and the device is
        // not attached.
        if (status != noErr) {
            trace.trace("QsUSBMIDIDriver::MidiDeviceAdded error", int(status));
            return;
        }
    }
    // Written for reused entries too. After a match without the UID, the entry takes over the new
    // device's UID and is found by the strict search next time.
    MIDIObjectSetIntegerProperty(midiDevice, kKorvaneVIDPID, keyOf(device));
    CFStringRef uid = CFStringCreateWithCString(nullptr, device->getUID(), kCFStringEncodingMacRoman);
    if (uid) {
        MIDIObjectSetStringProperty(midiDevice, kKorvaneUID, uid);
        CFRelease(uid);
    }
    MIDIObjectSetIntegerProperty(midiDevice, kMIDIPropertyOffline, 0);
    // Attaching comes last, once the device has its setup entry and the entry is described and
    // online.
    device->attach();
}

void QsUSBMIDIDriver::MidiDeviceRemoved(MidiDevice* device) {
    KVIOTrace trace("QsUSBMIDIDriver::MidiDeviceRemoved", this);
    trace.tracex("shutting down removed device", static_cast<const void*>(device));
    // A device that never got a setup entry has nothing to mark offline.
    if (!device->getMIDIDevice()) return;
    trace.trace("set property kMIDIPropertyOffline true");
    MIDIObjectSetIntegerProperty(device->getMIDIDevice(), kMIDIPropertyOffline, 1);
    device->setMIDIDevice(0);
}

MIDIDeviceRef QsUSBMIDIDriver::findDeviceByVIDPID(MidiDevice* device, bool strict) {
    KVIOTrace trace(nullptr, this);
    const MIDIDeviceListRef list = MIDIGetDriverDeviceList(Self());
    const SInt32 key = keyOf(device);
    const char* uid = device->getUID();
    MIDIDeviceRef found = 0;
    const ItemCount count = MIDIDeviceListGetNumberOfDevices(list);
    for (ItemCount i = 0; i < count && !found; ++i) {
        const MIDIDeviceRef candidate = MIDIDeviceListGetDevice(list, i);
        SInt32 value = 0;
        if (MIDIObjectGetIntegerProperty(candidate, kKorvaneVIDPID, &value) != noErr) value = 0;
        char text[kUIDTextSize] = "";
        CFStringRef stored = nullptr;
        if (MIDIObjectGetStringProperty(candidate, kKorvaneUID, &stored) == noErr && stored) {
            // A text that is not ASCII counts as none.
            if (!CFStringGetCString(stored, text, sizeof text, kCFStringEncodingASCII)) text[0] = 0;
            // The property call hands over a reference to the string, so it is released here
            // whether or not the conversion worked.
            CFRelease(stored);
        }
        if (value != key) continue;
        if (strict && std::strcmp(text, uid) != 0) continue;
        SInt32 offline = 0;
        // An online entry belongs to another connected unit of the same model; taking it would put
        // two devices on one entry.
        if (MIDIObjectGetIntegerProperty(candidate, kMIDIPropertyOffline, &offline) == noErr && offline)
            found = candidate;
    }
    MIDIDeviceListDispose(list);
    return found;
}

// Creates the entry and links it to the device, but leaves adding it to the setup to the caller.
// Names too long for the buffers are cut by snprintf.
MIDIDeviceRef QsUSBMIDIDriver::CreateDevice(MidiDevice* device) {
    const MidiNameRow& names = namesFor(device->getVID(), device->getPID());
    const char* product = device->getProduct();
    char name[kDeviceNameSize];
    std::snprintf(name, sizeof name, "%s", names.deviceName ? names.deviceName : product);
    std::printf("overloading name to %s\n", name);
    CFStringRef manufacturer =
        CFStringCreateWithCString(nullptr, device->getVendor(), kCFStringEncodingMacRoman);
    CFStringRef deviceName = CFStringCreateWithCString(nullptr, name, kCFStringEncodingMacRoman);
    MIDIDeviceRef midiDevice = 0;
    // The device name is passed twice, as the name and as the model.
    MIDIDeviceCreate(Self(), deviceName, manufacturer, deviceName, &midiDevice);

    char entityName[kEntityNameSize];
    std::snprintf(entityName, sizeof entityName, "%s", names.entityName ? names.entityName : product);
    std::printf("overloading name to %s\n", entityName);
    CFStringRef entityString = CFStringCreateWithCString(nullptr, entityName, kCFStringEncodingMacRoman);
    MIDIEntityRef entity = 0;
    MIDIDeviceAddEntity(midiDevice, entityString, false, 1, 1, &entity);

    device->setMIDIDevice(midiDevice);
    // A text that cannot be converted gives a null string, and CFRelease must not be called with
    // null.
    if (entityString) CFRelease(entityString);
    if (deviceName) CFRelease(deviceName);
    if (manufacturer) CFRelease(manufacturer);
    return midiDevice;
}
