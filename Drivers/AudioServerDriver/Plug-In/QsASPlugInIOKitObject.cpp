/*
 * Wraps a service in the IO Registry: reads and writes its properties, finds related services, and
 * holds the connection through which driver methods, traps and shared memory are reached. Instance
 * getters go through CacheProperties, which refills one owned dictionary, and then check the
 * value's CF type before handing it out; static getters ask the registry for a single key instead.
 * Driver calls need OpenConnection first and fail without a connection. The iterator class feeds
 * the searches one service at a time, each with a reference that the search either returns to its
 * caller or releases.
 */
#include "QsASPlugInIOKitObject.h"

#include <CACFString.h>
#include <CAException.h>
#include <CoreAudio/AudioHardwareBase.h>
#include <KVIOTrace.h>

#include <mach/mach.h>
#include <syslog.h>

namespace {

// Selector that CallDriver passes to the kernel; it is part of the interface with the driver, so
// both sides have to change together.
constexpr UInt32 kMethodCallDriver = 6;
// Request code that CallDetach has CallDriver store in the block's iReq.
constexpr SInt32 kReqDetachClient = 3;

// A number property's value as T; false for anything else.
template <class T>
bool numberValue(CFTypeRef value, CFNumberType type, T& out) {
    // The null test comes first because CFGetTypeID crashes on null. CFNumberGetValue also returns
    // false when an integer does not fit the requested type, and may have written a truncated
    // value to out by then, so callers must go by the result and not by out.
    return value && CFGetTypeID(value) == CFNumberGetTypeID() &&
           CFNumberGetValue(static_cast<CFNumberRef>(value), type, &out);
}

// Accepts a CFBoolean or a number, where any nonzero number counts as true: 2 gives true, 0 gives
// false. A number that does not fit 32 bits, such as 4294967296, is a failure. On failure out
// keeps its old value.
bool boolValue(CFTypeRef value, bool& out) {
    if (value && CFGetTypeID(value) == CFBooleanGetTypeID()) {
        out = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
        return true;
    }
    SInt32 n;
    if (!numberValue(value, kCFNumberSInt32Type, n)) return false;
    out = n != 0;
    return true;
}

// Keeps `value` for the caller when it has the type; releases it otherwise.
template <class Ref>
bool keepIfType(CFTypeRef value, CFTypeID type, Ref& out) {
    // Static getters pass the registry's answer straight in, so a missing key arrives here as null
    // and must not reach CFGetTypeID.
    if (!value) return false;
    if (CFGetTypeID(value) != type) {
        CFRelease(value);
        return false;
    }
    out = static_cast<Ref>(value);
    return true;
}

// What each holder holds: its reference type and the CF type it takes (0:
// any).
template <class Holder>
struct HolderKind;
// The specializations let holdIfKind pick the type check and the cast from the holder argument
// alone. A new holder class needs its own specialization, since the primary template is only
// declared.
template <>
struct HolderKind<CACFString> {
    using Ref = CFStringRef;
    static CFTypeID type() { return CFStringGetTypeID(); }
};
template <>
struct HolderKind<CACFArray> {
    using Ref = CFArrayRef;
    static CFTypeID type() { return CFArrayGetTypeID(); }
};
template <>
struct HolderKind<CACFDictionary> {
    using Ref = CFDictionaryRef;
    static CFTypeID type() { return CFDictionaryGetTypeID(); }
};
template <>
struct HolderKind<CACFObject> {
    using Ref = CFTypeRef;
    // Zero makes holdIfKind skip the type check, so this holder accepts whatever the property
    // contains.
    static CFTypeID type() { return 0; }
};

// Hands `value` (one reference, or null) to the holder when it is of the
// holder's kind; releases it otherwise.
template <class Holder>
bool holdIfKind(CFTypeRef value, Holder& holder) {
    using Kind = HolderKind<Holder>;
    // With no value the holder is left as it was, and the same goes for a value of the wrong type;
    // only a match replaces its content.
    if (!value) return false;
    if (Kind::type() != 0 && CFGetTypeID(value) != Kind::type()) {
        CFRelease(value);
        return false;
    }
    holder.Take(static_cast<typename Kind::Ref>(value));
    return true;
}

}  // namespace

// --- QsASPlugInIOKitObject

QsASPlugInIOKitObject::QsASPlugInIOKitObject()
    : mObject(IO_OBJECT_NULL),
      mConnection(IO_OBJECT_NULL),
      mProperties(nullptr),
      mAlwaysLoadPropertiesFromRegistry(true),
      mIsAlive(true) {}

// Takes over the caller's reference to the service without retaining it; the destructor releases
// it.
QsASPlugInIOKitObject::QsASPlugInIOKitObject(io_object_t service) : QsASPlugInIOKitObject() {
    mObject = service;
}

// Builds an object backed only by a dictionary. With no service, CacheProperties returns early and
// leaves the dictionary in place, so the getters read from it. Being marked not alive, it also
// refuses driver calls.
QsASPlugInIOKitObject::QsASPlugInIOKitObject(CFDictionaryRef properties) : QsASPlugInIOKitObject() {
    mProperties = properties ? static_cast<CFDictionaryRef>(CFRetain(properties)) : nullptr;
    mIsAlive = false;
}

// The connection is not shared: the copy starts without one and needs its own OpenConnection.
// Service and properties are shared by reference, and reloading from the registry is switched on
// whatever the source's setting.
QsASPlugInIOKitObject::QsASPlugInIOKitObject(const QsASPlugInIOKitObject& other)
    : mObject(other.mObject),
      mConnection(IO_OBJECT_NULL),
      mProperties(other.mProperties ? static_cast<CFDictionaryRef>(CFRetain(other.mProperties)) : nullptr),
      mAlwaysLoadPropertiesFromRegistry(true),
      mIsAlive(other.mIsAlive) {
    // Balances the Release in the destructor, since mObject was copied as a bare handle.
    Retain();
}

QsASPlugInIOKitObject& QsASPlugInIOKitObject::operator=(const QsASPlugInIOKitObject& other) {
    // Without this test, Release below would clear the very service and properties that are about
    // to be copied.
    if (this == &other) return *this;
    // The old connection and references go first, because the assignments below overwrite the only
    // handles to them. As with copy construction, the source's connection is not taken over, but
    // here its reload setting is.
    CloseConnection();
    Release();
    mObject = other.mObject;
    mAlwaysLoadPropertiesFromRegistry = other.mAlwaysLoadPropertiesFromRegistry;
    mIsAlive = other.mIsAlive;
    mProperties = other.mProperties ? static_cast<CFDictionaryRef>(CFRetain(other.mProperties)) : nullptr;
    Retain();
    return *this;
}

// Takes over the caller's reference, like the constructor from a service. The reference held so
// far is dropped, so passing the service already held requires a fresh reference to it.
QsASPlugInIOKitObject& QsASPlugInIOKitObject::operator=(io_object_t service) {
    CloseConnection();
    Release();
    mObject = service;
    mIsAlive = true;
    return *this;
}

QsASPlugInIOKitObject::~QsASPlugInIOKitObject() {
    CloseConnection();
    Release();
    EmptyCache();
}

void QsASPlugInIOKitObject::EmptyCache() const {
    if (mProperties) CFRelease(mProperties);
    mProperties = nullptr;
}

// Drops the cached dictionary so that the next getter reloads it. This matters when
// mAlwaysLoadPropertiesFromRegistry is false; an object built from a dictionary has no service to
// reload from and is left without properties.
void QsASPlugInIOKitObject::PropertiesChanged() {
    EmptyCache();
}

// Runs at the start of the instance getters. With mAlwaysLoadPropertiesFromRegistry true, each
// call replaces the dictionary, so an unretained value taken from it may die at the next getter
// call. It is const because only the cache changes.
void QsASPlugInIOKitObject::CacheProperties() const {
    if (mObject == IO_OBJECT_NULL) return;
    if (mProperties && !mAlwaysLoadPropertiesFromRegistry) return;
    // Emptied before the read, so after a registry error the getters report missing properties and
    // not stale ones.
    EmptyCache();
    CFMutableDictionaryRef properties = nullptr;
    const kern_return_t error = IORegistryEntryCreateCFProperties(mObject, &properties, nullptr, 0);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE,
               "QsASPlugInIOKitObject::CacheProperties: failed to get the properties from the IO Registry, "
               "Error: 0x%X",
               unsigned(error));
        if (properties) CFRelease(properties);
        return;
    }
    mProperties = properties;
}

void QsASPlugInIOKitObject::Retain() {
    if (mObject != IO_OBJECT_NULL) IOObjectRetain(mObject);
}

// Gives up the service and also the cached properties, which describe that service. Nulling
// mObject makes a second call harmless. The connection is not touched, so callers run
// CloseConnection first.
void QsASPlugInIOKitObject::Release() {
    if (mObject != IO_OBJECT_NULL) IOObjectRelease(mObject);
    mObject = IO_OBJECT_NULL;
    EmptyCache();
}

// The caller gets its own reference and must release it; the result is IO_OBJECT_NULL when there
// is no service.
io_object_t QsASPlugInIOKitObject::CopyObject() const {
    if (mObject != IO_OBJECT_NULL) IOObjectRetain(mObject);
    return mObject;
}

bool QsASPlugInIOKitObject::IsEqualTo(io_object_t other) const {
    return IOObjectIsEqualTo(mObject, other);
}

bool QsASPlugInIOKitObject::ConformsTo(const io_name_t className) const {
    return IOObjectConformsTo(mObject, className);
}

// Uses a full property read as the probe: the entry counts as alive if the registry still answers.
// The properties themselves are thrown away.
bool QsASPlugInIOKitObject::TestForLiveness(io_object_t service) {
    CFMutableDictionaryRef properties = nullptr;
    const kern_return_t error = IORegistryEntryCreateCFProperties(service, &properties, nullptr, 0);
    if (properties) CFRelease(properties);
    return error == KERN_SUCCESS;
}

// Returns a separate dictionary that the caller must release, so it outlives later cache reloads.
// Null means no properties could be had.
CFDictionaryRef QsASPlugInIOKitObject::CopyProperties() const {
    CacheProperties();
    return mProperties ? CFDictionaryCreateCopy(nullptr, mProperties) : nullptr;
}

bool QsASPlugInIOKitObject::HasProperty(CFStringRef key) const {
    CacheProperties();
    return mProperties && key && CFDictionaryContainsKey(mProperties, key);
}

bool QsASPlugInIOKitObject::CopyProperty_bool(CFStringRef key, bool& outValue) const {
    CacheProperties();
    return mProperties && key && boolValue(CFDictionaryGetValue(mProperties, key), outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_SInt32(CFStringRef key, SInt32& outValue) const {
    CacheProperties();
    return mProperties && key &&
           numberValue(CFDictionaryGetValue(mProperties, key), kCFNumberSInt32Type, outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_UInt32(CFStringRef key, UInt32& outValue) const {
    SInt32 value;
    if (!CopyProperty_SInt32(key, value)) return false;
    // The cast keeps the bit pattern, so a stored -1 comes out as 4294967295. SetProperty_UInt32
    // casts the other way, which lets large values make the round trip.
    outValue = UInt32(value);
    return true;
}

bool QsASPlugInIOKitObject::CopyProperty_UInt64(CFStringRef key, UInt64& outValue) const {
    CacheProperties();
    SInt64 value;
    if (!mProperties || !key ||
        !numberValue(CFDictionaryGetValue(mProperties, key), kCFNumberSInt64Type, value))
        return false;
    outValue = UInt64(value);
    return true;
}

// Reads the number as a floating-point value; no fixed-point scaling takes place here.
bool QsASPlugInIOKitObject::CopyProperty_Fixed32(CFStringRef key, Float32& outValue) const {
    CacheProperties();
    return mProperties && key &&
           numberValue(CFDictionaryGetValue(mProperties, key), kCFNumberFloat32Type, outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_Fixed64(CFStringRef key, Float64& outValue) const {
    CacheProperties();
    return mProperties && key &&
           numberValue(CFDictionaryGetValue(mProperties, key), kCFNumberFloat64Type, outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CFType(CFStringRef key, CFTypeRef& outValue) const {
    CacheProperties();
    CFTypeRef value = mProperties && key ? CFDictionaryGetValue(mProperties, key) : nullptr;
    if (!value) return false;
    // The dictionary owns the value and may be replaced by the next getter call, so the caller
    // gets a reference of its own to release. The typed getters below build on this and drop that
    // reference when the type is wrong.
    outValue = CFRetain(value);
    return true;
}

bool QsASPlugInIOKitObject::CopyProperty_CFString(CFStringRef key, CFStringRef& outValue) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && keepIfType(value, CFStringGetTypeID(), outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CFArray(CFStringRef key, CFArrayRef& outValue) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && keepIfType(value, CFArrayGetTypeID(), outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CFDictionary(CFStringRef key, CFDictionaryRef& outValue) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && keepIfType(value, CFDictionaryGetTypeID(), outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CACFString(CFStringRef key, CACFString& holder) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && holdIfKind(value, holder);
}

bool QsASPlugInIOKitObject::CopyProperty_CACFArray(CFStringRef key, CACFArray& holder) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && holdIfKind(value, holder);
}

bool QsASPlugInIOKitObject::CopyProperty_CACFDictionary(CFStringRef key, CACFDictionary& holder) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && holdIfKind(value, holder);
}

bool QsASPlugInIOKitObject::CopyProperty_CACFType(CFStringRef key, CACFObject& holder) const {
    CFTypeRef value = nullptr;
    return CopyProperty_CFType(key, value) && holdIfKind(value, holder);
}

// The static getters fetch one key from the registry and bypass the cache. The value arrives with
// a reference, which is released here after conversion, whether or not the conversion worked.
bool QsASPlugInIOKitObject::CopyProperty_bool(io_object_t service, CFStringRef key, bool& outValue) {
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, key, nullptr, 0);
    const bool found = boolValue(value, outValue);
    if (value) CFRelease(value);
    return found;
}

bool QsASPlugInIOKitObject::CopyProperty_SInt32(io_object_t service, CFStringRef key, SInt32& outValue) {
    CFTypeRef value = IORegistryEntryCreateCFProperty(service, key, nullptr, 0);
    const bool found = numberValue(value, kCFNumberSInt32Type, outValue);
    if (value) CFRelease(value);
    return found;
}

bool QsASPlugInIOKitObject::CopyProperty_UInt32(io_object_t service, CFStringRef key, UInt32& outValue) {
    SInt32 value;
    if (!CopyProperty_SInt32(service, key, value)) return false;
    outValue = UInt32(value);
    return true;
}

bool QsASPlugInIOKitObject::CopyProperty_CFString(io_object_t service, CFStringRef key,
                                                  CFStringRef& outValue) {
    return keepIfType(IORegistryEntryCreateCFProperty(service, key, nullptr, 0), CFStringGetTypeID(),
                      outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CFArray(io_object_t service, CFStringRef key, CFArrayRef& outValue) {
    return keepIfType(IORegistryEntryCreateCFProperty(service, key, nullptr, 0), CFArrayGetTypeID(),
                      outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CFDictionary(io_object_t service, CFStringRef key,
                                                      CFDictionaryRef& outValue) {
    return keepIfType(IORegistryEntryCreateCFProperty(service, key, nullptr, 0), CFDictionaryGetTypeID(),
                      outValue);
}

bool QsASPlugInIOKitObject::CopyProperty_CACFString(io_object_t service, CFStringRef key,
                                                    CACFString& holder) {
    if (holdIfKind(IORegistryEntryCreateCFProperty(service, key, nullptr, 0), holder)) return true;
    // Differs from the instance getter: on a miss the holder is released, so the caller does not
    // go on with an earlier string.
    holder.Release();
    return false;
}

// Writes to the registry only and throws CAException on failure. The cached dictionary is not
// updated; if reloading is switched off, PropertiesChanged must be called before getters can show
// the new value.
void QsASPlugInIOKitObject::SetProperty(CFStringRef key, CFTypeRef value) {
    const kern_return_t error = IORegistryEntrySetCFProperty(mObject, key, value);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE,
               "QsASPlugInIOKitObject::SetProperty: got an error from the IORegistry, Error: 0x%X",
               unsigned(error));
        throw CAException(OSStatus(error));
    }
}

// Sends the flag as the number 1 or 0, not as a CFBoolean; boolValue understands both forms when
// reading.
void QsASPlugInIOKitObject::SetProperty_bool(CFStringRef key, bool value) {
    const SInt32 n = value ? 1 : 0;
    SetProperty_SInt32(key, n);
}

void QsASPlugInIOKitObject::SetProperty_SInt32(CFStringRef key, SInt32 value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    // SetProperty may throw, so the number is released on both paths.
    try {
        SetProperty(key, number);
    } catch (...) {
        CFRelease(number);
        throw;
    }
    CFRelease(number);
}

void QsASPlugInIOKitObject::SetProperty_UInt32(CFStringRef key, UInt32 value) {
    SetProperty_SInt32(key, SInt32(value));
}

// Returns the first matching service whose property equals value, with a reference the caller must
// release. IO_OBJECT_NULL covers null arguments, a failed search and no match, while failure to
// get the master port throws.
io_object_t QsASPlugInIOKitObject::CopyMatchingObjectWithPropertyValue(CFDictionaryRef matching,
                                                                       CFStringRef key, CFTypeRef value) {
    if (!matching || !key || !value) return IO_OBJECT_NULL;
    mach_port_t master = MACH_PORT_NULL;
    const kern_return_t error = IOMasterPort(bootstrap_port, &master);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE, "HALS_IOA1PlugIn::_Activate: IOMasterPort failed, Error: 0x%X", unsigned(error));
        throw CAException(OSStatus(error));
    }
    // Keeps the caller's own reference to matching intact across the call.
    CFRetain(matching);  // the search consumes one reference
    io_iterator_t found = IO_OBJECT_NULL;
    if (IOServiceGetMatchingServices(master, matching, &found) != KERN_SUCCESS) return IO_OBJECT_NULL;
    // The iterator object owns found and releases it on every way out, including the early return
    // from the loop.
    QsASPlugInIOKitIterator services(found, true);
    while (io_object_t service = services.Next()) {
        CFTypeRef property = IORegistryEntryCreateCFProperty(service, key, nullptr, 0);
        const bool equal = property && CFEqual(property, value);
        if (property) CFRelease(property);
        // The reference from Next passes to the caller here; services that do not match are
        // released below.
        if (equal) return service;
        IOObjectRelease(service);
    }
    return IO_OBJECT_NULL;
}

// Looks only at direct children in the service plane and returns the first one where both
// properties match, with a reference for the caller to release.
io_object_t QsASPlugInIOKitObject::CopyChildWithIntegerPropertyValues(io_object_t parent, CFStringRef key1,
                                                                      UInt32 value1, CFStringRef key2,
                                                                      UInt32 value2) {
    if (parent == IO_OBJECT_NULL || !key1 || !key2) return IO_OBJECT_NULL;
    QsASPlugInIOKitIterator children(parent, kIOServicePlane);
    while (io_object_t child = children.Next()) {
        UInt32 a, b;
        // The short-circuit order matters: a and b are uninitialized until their getter succeeds,
        // so each is compared only after that.
        if (CopyProperty_UInt32(child, key1, a) && a == value1 && CopyProperty_UInt32(child, key2, b) &&
            b == value2)
            return child;
        IOObjectRelease(child);
    }
    return IO_OBJECT_NULL;
}

io_object_t QsASPlugInIOKitObject::CopyParentByClassName(io_object_t child, const char* className,
                                                         const io_name_t plane) {
    if (child == IO_OBJECT_NULL || !className) return IO_OBJECT_NULL;
    // The third argument merely selects the constructor that walks parents instead of children;
    // its value is ignored. Only direct parents in the plane are visited, not further ancestors.
    QsASPlugInIOKitIterator parents(child, plane, false);
    while (io_object_t parent = parents.Next()) {
        if (IOObjectConformsTo(parent, className)) return parent;
        IOObjectRelease(parent);
    }
    return IO_OBJECT_NULL;
}

// Does nothing without a service or when a connection is already open, so a different type in a
// second call has no effect until CloseConnection. A failed open throws and leaves mConnection
// null.
void QsASPlugInIOKitObject::OpenConnection(UInt32 type) {
    if (mObject == IO_OBJECT_NULL || mConnection != IO_OBJECT_NULL) return;
    io_connect_t connection = IO_OBJECT_NULL;
    const kern_return_t error = IOServiceOpen(mObject, mach_task_self(), type, &connection);
    if (error != KERN_SUCCESS) {
        syslog(LOG_NOTICE, "QsASPlugInIOKitObject::OpenConnection: failed to open a connection, Error: 0x%X",
               unsigned(error));
        throw CAException(OSStatus(error));
    }
    mConnection = connection;
}

void QsASPlugInIOKitObject::CloseConnection() {
    if (mConnection == IO_OBJECT_NULL) return;
    IOServiceClose(mConnection);
    mConnection = IO_OBJECT_NULL;
}

void QsASPlugInIOKitObject::SetConnectionNotificationPort(UInt32 type, mach_port_t port, void* reference) {
    if (mConnection == IO_OBJECT_NULL) return;
    const kern_return_t error =
        IOConnectSetNotificationPort(mConnection, type, port, reinterpret_cast<uintptr_t>(reference));
    // Errors are ignored when the port is null, so removing a notification port does not throw.
    if (error != KERN_SUCCESS && port != MACH_PORT_NULL) {
        syslog(LOG_NOTICE,
               "QsASPlugInIOKitObject::SetConnectionNotificationPort: Cannot set the connection's's "
               "notification "
               "port., Error: 0x%X",
               unsigned(error));
        throw CAException(OSStatus(error));
    }
}

// Maps driver memory into this process and returns its address, or null on failure. Undo it with
// ReleaseMemory, using the same memoryType. ioExpectedSize is only read, and the unnamed parameter
// is ignored.
void* QsASPlugInIOKitObject::MapMemory(UInt32 memoryType, UInt32, UInt32& ioExpectedSize) {
    KVIOTrace trace("QsASPlugInIOKitObject::MapMemory", int(memoryType));
    vm_address_t address = 0;
    vm_size_t size = 0;
    const kern_return_t error =
        IOConnectMapMemory(mConnection, memoryType, mach_task_self(), &address, &size, kIOMapAnywhere);
    if (error != KERN_SUCCESS) {
        trace.tracex("IOConnectMapMemory failed with error", int(error));
        return nullptr;
    }
    // The size must match exactly: if 4096 bytes are expected and 8192 get mapped, the mapping is
    // undone and null is returned, so the caller does not work with a layout it did not expect.
    if (size != ioExpectedSize) {
        trace.trace("IOConnectMapMemory size mismatch", int(size), int(ioExpectedSize));
        IOConnectUnmapMemory(mConnection, memoryType, mach_task_self(), address);
        return nullptr;
    }
    return reinterpret_cast<void*>(address);
}

void QsASPlugInIOKitObject::ReleaseMemory(void* address, UInt32 memoryType) {
    // Unmapping needs the open connection, so call this before CloseConnection; afterwards it
    // returns without doing anything.
    if (mConnection == IO_OBJECT_NULL || !address) return;
    IOConnectUnmapMemory64(mConnection, memoryType, mach_task_self(),
                           mach_vm_address_t(reinterpret_cast<uintptr_t>(address)));
}

// Returns kAudioHardwareNotRunningError without entering the kernel when there is no connection or
// the object is not alive; otherwise the kernel's result, cast to OSStatus.
OSStatus QsASPlugInIOKitObject::CallMethod(UInt32 selector, const UInt64* scalarsIn, UInt32 scalarInCount,
                                           const void* structIn, UInt32 structInSize, UInt64* scalarsOut,
                                           UInt32* scalarOutCount, void* structOut, UInt32* structOutSize) {
    if (mConnection == IO_OBJECT_NULL || !mIsAlive) return OSStatus(kAudioHardwareNotRunningError);
    // IOKit wants a size_t here while callers hold a UInt32, hence the local copy. It carries the
    // buffer's capacity in and the used size out: with 64 passed in and 16 bytes returned,
    // *structOutSize becomes 16.
    size_t outSize = structOutSize ? *structOutSize : 0;
    const kern_return_t error =
        IOConnectCallMethod(mConnection, selector, scalarsIn, scalarInCount, structIn, structInSize,
                            scalarsOut, scalarOutCount, structOut, structOutSize ? &outSize : nullptr);
    if (structOutSize) *structOutSize = UInt32(outSize);
    return OSStatus(error);
}

// Sends block to the driver and receives the reply in the same memory, so its previous content is
// lost. iReq is set even if the call is then refused. True means only that the kernel call
// succeeded.
bool QsASPlugInIOKitObject::CallDriver(SInt32 request, OSXDispatch& block) {
    block.iReq = request;
    if (mConnection == IO_OBJECT_NULL || !mIsAlive) return false;
    size_t outSize = sizeof block;
    return IOConnectCallStructMethod(mConnection, kMethodCallDriver, &block, sizeof block, &block,
                                     &outSize) == KERN_SUCCESS;
}

bool QsASPlugInIOKitObject::CallDetach(OSXDispatch& block) {
    return CallDriver(kReqDetachClient, block);
}

OSStatus QsASPlugInIOKitObject::CallTrap(UInt32 index) {
    if (mConnection == IO_OBJECT_NULL || !mIsAlive) return OSStatus(kAudioHardwareNotRunningError);
    return OSStatus(IOConnectTrap0(mConnection, index));
}

// --- QsASPlugInIOKitIterator

QsASPlugInIOKitIterator::QsASPlugInIOKitIterator() : mIterator(IO_OBJECT_NULL), mWillRelease(true) {}

// Adopts the iterator without retaining it. Pass willRelease as false when someone else remains
// responsible for releasing it.
QsASPlugInIOKitIterator::QsASPlugInIOKitIterator(io_iterator_t iterator, bool willRelease)
    : mIterator(iterator), mWillRelease(willRelease) {}

QsASPlugInIOKitIterator::QsASPlugInIOKitIterator(io_object_t parent, const io_name_t plane)
    : QsASPlugInIOKitIterator() {
    // On failure the iterator is null, so Next returns IO_OBJECT_NULL at once and a caller's loop
    // simply does not run. The constructors for parents and for matching do the same.
    if (IORegistryEntryGetChildIterator(parent, plane, &mIterator) != KERN_SUCCESS)
        mIterator = IO_OBJECT_NULL;
}

// The unnamed bool exists only to tell this overload apart from the one for children.
QsASPlugInIOKitIterator::QsASPlugInIOKitIterator(io_object_t child, const io_name_t plane, bool)
    : QsASPlugInIOKitIterator() {
    if (IORegistryEntryGetParentIterator(child, plane, &mIterator) != KERN_SUCCESS)
        mIterator = IO_OBJECT_NULL;
}

// The search consumes one reference to matching, so a caller who needs the dictionary afterwards
// must retain it beforehand.
QsASPlugInIOKitIterator::QsASPlugInIOKitIterator(CFMutableDictionaryRef matching)
    : QsASPlugInIOKitIterator() {
    if (IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &mIterator) != KERN_SUCCESS)
        mIterator = IO_OBJECT_NULL;
}

// Both objects refer to the same kernel iterator, so advancing one also advances the other. The
// copy retains it and therefore releases it, even if the source does not.
QsASPlugInIOKitIterator::QsASPlugInIOKitIterator(const QsASPlugInIOKitIterator& other)
    : mIterator(other.mIterator), mWillRelease(true) {
    if (mIterator != IO_OBJECT_NULL) IOObjectRetain(mIterator);
}

// Unlike the constructor from an iterator, this retains, so the caller still has to release its
// own reference. Assigning the iterator already held changes nothing, not even mWillRelease.
QsASPlugInIOKitIterator& QsASPlugInIOKitIterator::operator=(io_iterator_t iterator) {
    if (iterator == mIterator) return *this;
    // Has to run before mWillRelease is set, because the old flag decides whether the old iterator
    // is released.
    Release();
    mIterator = iterator;
    mWillRelease = true;
    if (mIterator != IO_OBJECT_NULL) IOObjectRetain(mIterator);
    return *this;
}

QsASPlugInIOKitIterator& QsASPlugInIOKitIterator::operator=(const QsASPlugInIOKitIterator& other) {
    if (this == &other) return *this;
    return *this = other.mIterator;
}

QsASPlugInIOKitIterator::~QsASPlugInIOKitIterator() {
    Release();
}

// The caller owns the returned service and must release it; IO_OBJECT_NULL marks the end.
io_object_t QsASPlugInIOKitIterator::Next() {
    return mIterator != IO_OBJECT_NULL ? IOIteratorNext(mIterator) : IO_OBJECT_NULL;
}

void QsASPlugInIOKitIterator::Release() {
    if (mWillRelease && mIterator != IO_OBJECT_NULL) IOObjectRelease(mIterator);
    // Cleared even when the iterator was not owned, so Next yields nothing afterwards and a
    // repeated Release has no effect.
    mIterator = IO_OBJECT_NULL;
}
