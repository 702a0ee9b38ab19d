/*
 * Routes CoreMIDI's C function-table calls into a C++ object. The table entries recover the object
 * from the reference through GetMIDIDriver and forward to its virtual methods, so a derived driver
 * overrides just the operations it needs. Lifetime follows COM counting: construction counts as
 * the first reference, QueryInterface and AddRef add to it, and the Release that reaches zero
 * deletes the object. The plug-in instance stays registered with its factory from constructor to
 * destructor.
 */
#include "MIDIDriverBase.h"

#include "DebugMidi.h"

namespace {

// The out-pointer is checked before the CFUUID is created, so that early return has nothing to
// release. An unknown interface leaves *ppv null and the count untouched; a match adds one
// reference, which the caller must release.
HRESULT MIDIDriverQueryInterface(void* self, REFIID iid, LPVOID* ppv) {
    auto ref = static_cast<MIDIDriverRef>(self);
    MIDIDriverBase* driver = GetMIDIDriver(ref);
    if (!ppv) return E_POINTER;
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, iid);
    HRESULT result = E_NOINTERFACE;
    *ppv = nullptr;
    if (CFEqual(asked, kMIDIDriverInterface2ID)) {
        (*ref)->AddRef(ref);
        *ppv = ref;
        // Asking for IUnknown does not touch the version, which is 0 in a new object.
        driver->mVersion = 2;
        result = S_OK;
    } else if (CFEqual(asked, IUnknownUUID)) {
        (*ref)->AddRef(ref);
        *ppv = ref;
        result = S_OK;
    }
    CFRelease(asked);
    return result;
}

ULONG MIDIDriverAddRef(void* self) {
    MIDIDriverBase* driver = GetMIDIDriver(static_cast<MIDIDriverRef>(self));
    return ULONG(++driver->mRefCount);
}

ULONG MIDIDriverRelease(void* self) {
    MIDIDriverBase* driver = GetMIDIDriver(static_cast<MIDIDriverRef>(self));
    // A new object counts 1, so one QueryInterface makes it 2 and two releases delete it. The
    // literal 0 is returned because the count is gone with the object.
    if (--driver->mRefCount == 0) {
        delete driver;
        return 0;
    }
    return ULONG(driver->mRefCount);
}

OSStatus MIDIDriverFindDevices(MIDIDriverRef self, MIDIDeviceListRef devList) {
    KVIOTrace trace("MIDIDriverFindDevices", self);
    return GetMIDIDriver(self)->FindDevices(devList);
}

OSStatus MIDIDriverStart(MIDIDriverRef self, MIDIDeviceListRef devList) {
    KVIOTrace trace("MIDIDriverStart", self);
    return GetMIDIDriver(self)->Start(devList);
}

OSStatus MIDIDriverStop(MIDIDriverRef self) {
    KVIOTrace trace("MIDIDriverStop", self);
    return GetMIDIDriver(self)->Stop();
}

OSStatus MIDIDriverConfigure(MIDIDriverRef self, MIDIDeviceRef device) {
    KVIOTrace trace("MIDIDriverConfigure", self);
    return GetMIDIDriver(self)->Configure(device);
}

OSStatus MIDIDriverSend(MIDIDriverRef self, const MIDIPacketList* pktlist, void* refCon1, void* refCon2) {
    return GetMIDIDriver(self)->Send(pktlist, refCon1, refCon2);
}

OSStatus MIDIDriverEnableSource(MIDIDriverRef self, MIDIEndpointRef src, Boolean enabled) {
    return GetMIDIDriver(self)->EnableSource(src, enabled);
}

OSStatus MIDIDriverFlush(MIDIDriverRef self, MIDIEndpointRef dest, void* refCon1, void* refCon2) {
    return GetMIDIDriver(self)->Flush(dest, refCon1, refCon2);
}

OSStatus MIDIDriverMonitor(MIDIDriverRef self, MIDIEndpointRef dest, const MIDIPacketList* pktlist) {
    return GetMIDIDriver(self)->Monitor(dest, pktlist);
}

// The initialisers are positional: the reserved slot, the three IUnknown entries, then the driver
// operations in the order of CoreMIDI's struct. FindDevices and Start share a signature, so
// swapping them would still compile and misroute calls.
MIDIDriverInterface MIDIDriverInterfaceFtbl = {
    nullptr,         MIDIDriverQueryInterface, MIDIDriverAddRef,    MIDIDriverRelease, MIDIDriverFindDevices,
    MIDIDriverStart, MIDIDriverStop,           MIDIDriverConfigure, MIDIDriverSend,    MIDIDriverEnableSource,
    MIDIDriverFlush, MIDIDriverMonitor,
};

}  // namespace

MIDIDriverBase* GetMIDIDriver(MIDIDriverRef ref) {
    // The reference is the address of the first member of Interface, so the cast recovers the
    // whole pair. Moving table from the front would break this lookup.
    return ref ? reinterpret_cast<MIDIDriverBase::Interface*>(ref)->owner : nullptr;
}

MIDIDriverBase::MIDIDriverBase(CFUUIDRef factoryID)
    : mInterface{&MIDIDriverInterfaceFtbl, this}, mFactoryID(factoryID), mRefCount(1), mVersion(0) {
    CFPlugInAddInstanceForFactory(mFactoryID);
}

MIDIDriverBase::~MIDIDriverBase() {
    CFPlugInRemoveInstanceForFactory(mFactoryID);
}

OSStatus MIDIDriverBase::FindDevices(MIDIDeviceListRef) {
    KVIOTrace trace("MIDIDriverBase::FindDevices", this);
    return noErr;
}

OSStatus MIDIDriverBase::Start(MIDIDeviceListRef) {
    KVIOTrace trace("MIDIDriverBase::Start", this);
    return noErr;
}

OSStatus MIDIDriverBase::Stop() {
    KVIOTrace trace("MIDIDriverBase::Stop", this);
    return noErr;
}

OSStatus MIDIDriverBase::Configure(MIDIDeviceRef) {
    KVIOTrace trace("MIDIDriverBase::Configure", this);
    return noErr;
}

OSStatus MIDIDriverBase::Send(const MIDIPacketList*, void*, void*) {
    KVIOTrace trace("MIDIDriverBase::Send", this);
    return noErr;
}

OSStatus MIDIDriverBase::EnableSource(MIDIEndpointRef, Boolean) {
    KVIOTrace trace("MIDIDriverBase::EnableSource", this);
    return noErr;
}

OSStatus MIDIDriverBase::Flush(MIDIEndpointRef, void*, void*) {
    KVIOTrace trace("MIDIDriverBase::Flush", this);
    return noErr;
}

OSStatus MIDIDriverBase::Monitor(MIDIEndpointRef, const MIDIPacketList*) {
    KVIOTrace trace("MIDIDriverBase::Monitor", this);
    return noErr;
}
