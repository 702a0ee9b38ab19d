// The setup's objects. One mutex guards the whole store and is never held
// while a driver or the server runs; the endpoint locks are waits on the
// machine's clock, since a send holding one may sleep.
#include <CoreMIDI/MIDIDriver.h>
#include <sim/Clock.h>
#include <sim/CoreMIDI.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// MIDIDeviceCreate and MIDIDeviceAddEntity write "name", "manufacturer" and "model" into the
// property map as plain literals, so the strings here must stay equal to those.
const CFStringRef kMIDIPropertyName = CFSTR("name");
const CFStringRef kMIDIPropertyManufacturer = CFSTR("manufacturer");
const CFStringRef kMIDIPropertyModel = CFSTR("model");
const CFStringRef kMIDIPropertyUniqueID = CFSTR("uniqueID");
const CFStringRef kMIDIPropertyOffline = CFSTR("offline");
const CFStringRef kMIDIPropertyMaxSysExSpeed = CFSTR("maxSysExSpeed");

namespace {

enum class Kind { Device, Entity, Endpoint };

// isString tells which of the other two fields counts; the property setters reset the one that
// does not.
struct Value {
    bool isString = false;
    SInt32 integer = 0;
    std::string text;  // UTF-8
};

// One struct serves all three kinds, and kind decides which group of fields has a meaning. Objects
// refer to each other by ref, not by pointer, so every step along the tree is a lookup in the
// store.
struct Object {
    Kind kind = Kind::Device;
    // An endpoint's parent is its entity, an entity's is its device; a device has 0, which ends
    // the upward search in lookUp.
    MIDIObjectRef parent = 0;
    std::map<std::string, Value> properties;
    // device
    MIDIDriverRef owner = nullptr;
    // Outlives the owner pointer: unbinding clears owner but leaves this name, by which a later
    // bindMIDIDriver finds the device again.
    std::string driverName;
    // Mirrors membership in Store::setup; the two must change together.
    bool inSetup = false;
    std::vector<MIDIObjectRef> entities;
    // entity
    bool embedded = false;
    std::vector<MIDIObjectRef> sources, destinations;
    // endpoint
    bool isSource = false;
    void* refCon1 = nullptr;
    void* refCon2 = nullptr;
    // Read and written under the store's mutex, but it may stay true while the mutex is free: that
    // is how a running send keeps the endpoint to itself.
    bool locked = false;
    // Created by make for endpoints only; null for devices and entities.
    std::unique_ptr<sim::WaitQueue> waiters;
};

struct Store {
    std::mutex mutex;
    // A std::map leaves its elements in place when others are added, so an Object pointer stays
    // good until its entry is erased. Once the mutex has been released, find the object again by
    // its ref.
    std::map<MIDIObjectRef, Object> objects;
    std::vector<MIDIObjectRef> setup;  // devices in the order they joined
    std::map<MIDIDeviceListRef, std::vector<MIDIDeviceRef>> lists;
    // The name each bound driver was loaded under; MIDIDeviceCreate copies it into new devices.
    std::map<MIDIDriverRef, std::string> bindings;
    // Counts up only, and neither a reset nor a restore turns it back, so refs from before do not
    // come to name new objects. It starts above 0, which stands for no object.
    MIDIObjectRef next = 0x10000;
    MIDIDeviceListRef nextList = 0x7F000000;
    sim::MIDIReceiveHandler handler;
    OSStatus addFailure = 0;
    // How many more MIDISetupAddDevice calls return addFailure.
    int addFailures = 0;
};

// Allocated once and never destroyed, so it can still be used while other statics are torn down at
// exit.
Store& store() {
    static Store* s = new Store;
    return *s;
}

std::string utf8(CFStringRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) return {};
    // Room for the longest possible encoding plus the terminator. The string is cut back to the
    // bytes written afterwards, so "name" ends with length 4 however big the buffer was.
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(size), '\0');
    if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) return {};
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Returns a new reference, which the caller must release or pass on, as copyProperties does with
// put.
CFStringRef cfString(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

// Under the store's mutex.
Object* find(Store& s, MIDIObjectRef ref, Kind kind) {
    auto it = s.objects.find(ref);
    // A ref of another kind is treated like an unknown one: looking up an entity as a Device gives
    // null.
    return it != s.objects.end() && it->second.kind == kind ? &it->second : nullptr;
}

Object* findAny(Store& s, MIDIObjectRef ref) {
    auto it = s.objects.find(ref);
    return it != s.objects.end() ? &it->second : nullptr;
}

// Sets only the link from child to parent. The caller must add the returned ref to the parent's
// own list, or walks down from the device will miss it.
MIDIObjectRef make(Store& s, Kind kind, MIDIObjectRef parent) {
    const MIDIObjectRef ref = s.next++;
    Object& o = s.objects[ref];
    o.kind = kind;
    o.parent = parent;
    if (kind == Kind::Endpoint) o.waiters = std::make_unique<sim::WaitQueue>(sim::WaitKind::Lock);
    return ref;
}

// The property, looked up on the object and then on its parents.
const Value* lookUp(Store& s, MIDIObjectRef ref, const std::string& key, OSStatus& status) {
    Object* o = findAny(s, ref);
    if (!o) {
        status = kMIDIObjectNotFound;
        return nullptr;
    }
    // Goes from endpoint to entity to device and stops at the first object that has the key. If a
    // source and its entity lack "offline" but the device has it as 1, the source reads 1.
    while (o) {
        auto it = o->properties.find(key);
        if (it != o->properties.end()) {
            status = noErr;
            // The nearest value wins whatever its type, so a string on the entity hides an integer
            // on the device and the integer getter reports a wrong type. The pointer leads into
            // the store and is good only while the mutex is held.
            return &it->second;
        }
        o = o->parent ? findAny(s, o->parent) : nullptr;
    }
    status = kMIDIUnknownProperty;
    return nullptr;
}

// Endpoints of one direction of the setup's devices.
std::vector<MIDIEndpointRef> setupEndpoints(Store& s, bool sources) {
    // Built anew on each call, so it follows changes to the setup at once. The order is by device,
    // then entity, then endpoint: with one source on the first device and two on the second, index
    // 1 is the second device's first source.
    std::vector<MIDIEndpointRef> out;
    for (MIDIDeviceRef d : s.setup) {
        Object* device = find(s, d, Kind::Device);
        if (!device) continue;
        for (MIDIEntityRef e : device->entities) {
            Object* entity = find(s, e, Kind::Entity);
            if (!entity) continue;
            const auto& list = sources ? entity->sources : entity->destinations;
            out.insert(out.end(), list.begin(), list.end());
        }
    }
    return out;
}

// The endpoint's lock: a wait on the machine's clock (the holder may sleep).
Object* lockEndpoint(Store& s, std::unique_lock<std::mutex>& lock, MIDIEndpointRef ref) {
    Object* o = find(s, ref, Kind::Endpoint);
    while (o && o->locked) {
        o->waiters->wait(&lock);
        // The setup may have been reset or restored during the wait, so the object is looked up
        // again rather than trusting the old pointer; null means the endpoint is gone.
        o = find(s, ref, Kind::Endpoint);
    }
    // Set under the same hold of the mutex that saw it false, so two threads cannot both take the
    // endpoint.
    if (o) o->locked = true;
    return o;
}

// Call with the store's mutex held, on an endpoint taken by lockEndpoint. A woken waiter tests
// locked again in its loop, since another thread may have got there first.
void unlockEndpoint(Object* o) {
    o->locked = false;
    o->waiters->notifyOne();
}

}  // namespace

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32* outValue) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    OSStatus status = noErr;
    const Value* v = lookUp(s, obj, utf8(propertyID), status);
    if (!v) return status;
    if (v->isString) return kMIDIWrongPropertyType;
    // With a null outValue the call still tells whether the property exists as an integer.
    if (outValue) *outValue = v->integer;
    return noErr;
}

OSStatus MIDIObjectSetIntegerProperty(MIDIObjectRef obj, CFStringRef propertyID, SInt32 value) {
    const std::string key = utf8(propertyID);
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* o = findAny(s, obj);
    if (!o) return kMIDIObjectNotFound;
    if (key.empty()) return kMIDIUnknownProperty;
    // Writes to the object itself, never to a parent, so an entity's value set here hides its
    // device's. An existing property is overwritten even if it was a string.
    Value& v = o->properties[key];
    v.isString = false;
    v.integer = value;
    v.text.clear();
    return noErr;
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef* str) {
    std::string text;
    {
        Store& s = store();
        std::lock_guard<std::mutex> g(s.mutex);
        OSStatus status = noErr;
        const Value* v = lookUp(s, obj, utf8(propertyID), status);
        if (!v) return status;
        if (!v->isString) return kMIDIWrongPropertyType;
        // Copied while the mutex is held, because v points into the store; the CFString is then
        // made after the mutex has been released.
        text = v->text;
    }
    if (str) *str = cfString(text);
    return noErr;
}

OSStatus MIDIObjectSetStringProperty(MIDIObjectRef obj, CFStringRef propertyID, CFStringRef str) {
    const std::string key = utf8(propertyID);
    // A null or non-string value is refused before the object is looked up, so it gives a wrong
    // type even for an unknown object.
    if (!str || CFGetTypeID(str) != CFStringGetTypeID()) return kMIDIWrongPropertyType;
    const std::string text = utf8(str);
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* o = findAny(s, obj);
    if (!o) return kMIDIObjectNotFound;
    if (key.empty()) return kMIDIUnknownProperty;
    Value& v = o->properties[key];
    v.isString = true;
    v.integer = 0;
    v.text = text;
    return noErr;
}

OSStatus MIDIObjectRemoveProperty(MIDIObjectRef obj, CFStringRef propertyID) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* o = findAny(s, obj);
    if (!o) return kMIDIObjectNotFound;
    // Removes only the object's own entry. A later read may still succeed with a parent's value,
    // while removing an inherited property reports it as unknown.
    return o->properties.erase(utf8(propertyID)) ? OSStatus(noErr) : OSStatus(kMIDIUnknownProperty);
}

ItemCount MIDIGetNumberOfDevices(void) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    return ItemCount(s.setup.size());
}

MIDIDeviceRef MIDIGetDevice(ItemCount deviceIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // The count and this call lock separately, so the setup may shrink in between; an index that
    // is now too high gives 0.
    return deviceIndex0 < s.setup.size() ? s.setup[deviceIndex0] : 0;
}

ItemCount MIDIGetNumberOfSources(void) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    return ItemCount(setupEndpoints(s, true).size());
}

MIDIEndpointRef MIDIGetSource(ItemCount sourceIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // The index counts through all devices of the setup, so adding or removing a device can shift
    // it. The endpoint ref itself does not change.
    const auto all = setupEndpoints(s, true);
    return sourceIndex0 < all.size() ? all[sourceIndex0] : 0;
}

ItemCount MIDIGetNumberOfDestinations(void) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    return ItemCount(setupEndpoints(s, false).size());
}

MIDIEndpointRef MIDIGetDestination(ItemCount destIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    const auto all = setupEndpoints(s, false);
    return destIndex0 < all.size() ? all[destIndex0] : 0;
}

ItemCount MIDIDeviceGetNumberOfEntities(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    return d ? ItemCount(d->entities.size()) : 0;
}

MIDIEntityRef MIDIDeviceGetEntity(MIDIDeviceRef device, ItemCount entityIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    return d && entityIndex0 < d->entities.size() ? d->entities[entityIndex0] : 0;
}

ItemCount MIDIEntityGetNumberOfSources(MIDIEntityRef entity) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, entity, Kind::Entity);
    return e ? ItemCount(e->sources.size()) : 0;
}

MIDIEndpointRef MIDIEntityGetSource(MIDIEntityRef entity, ItemCount sourceIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, entity, Kind::Entity);
    return e && sourceIndex0 < e->sources.size() ? e->sources[sourceIndex0] : 0;
}

ItemCount MIDIEntityGetNumberOfDestinations(MIDIEntityRef entity) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, entity, Kind::Entity);
    return e ? ItemCount(e->destinations.size()) : 0;
}

MIDIEndpointRef MIDIEntityGetDestination(MIDIEntityRef entity, ItemCount destIndex0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, entity, Kind::Entity);
    return e && destIndex0 < e->destinations.size() ? e->destinations[destIndex0] : 0;
}

OSStatus MIDIEntityGetDevice(MIDIEntityRef inEntity, MIDIDeviceRef* outDevice) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, inEntity, Kind::Entity);
    if (!e) return kMIDIObjectNotFound;
    // An entity is only ever made with a device as its parent, so the parent ref can be returned
    // without a further check.
    if (outDevice) *outDevice = e->parent;
    return noErr;
}

OSStatus MIDIEndpointGetEntity(MIDIEndpointRef inEndpoint, MIDIEntityRef* outEntity) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* e = find(s, inEndpoint, Kind::Endpoint);
    if (!e) return kMIDIObjectNotFound;
    if (outEntity) *outEntity = e->parent;
    return noErr;
}

OSStatus MIDISetupAddDevice(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    if (!d) return kMIDIObjectNotFound;
    // Comes after the lookup, so an unknown device does not use up an injected failure. A device
    // already in the setup does.
    if (s.addFailures > 0) {
        --s.addFailures;
        return s.addFailure;
    }
    // Adding twice succeeds without a second entry, which would list the device's endpoints twice.
    if (!d->inSetup) {
        d->inSetup = true;
        s.setup.push_back(device);
    }
    return noErr;
}

OSStatus MIDISetupRemoveDevice(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    if (!d) return kMIDIObjectNotFound;
    // The device only leaves the list: the object, its entities and its owner stay, and its refs
    // go on working. Adding it again puts it at the end.
    if (d->inSetup) {
        d->inSetup = false;
        std::erase(s.setup, device);
    }
    return noErr;
}

OSStatus MIDIDeviceCreate(MIDIDriverRef owner, CFStringRef name, CFStringRef manufacturer, CFStringRef model,
                          MIDIDeviceRef* outDevice) {
    // Refused before anything is made, since the caller would have no ref to the new device.
    if (!outDevice) return kMIDIUnknownEndpoint;
    const std::string n = utf8(name), m = utf8(manufacturer), mo = utf8(model);
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    const MIDIDeviceRef ref = make(s, Kind::Device, 0);
    Object& d = s.objects[ref];
    d.owner = owner;
    // An owner that is not bound is still recorded, but driverName then stays empty. The device
    // joins the setup only through MIDISetupAddDevice.
    auto bound = s.bindings.find(owner);
    if (bound != s.bindings.end()) d.driverName = bound->second;
    d.properties["name"] = Value{true, 0, n};
    d.properties["manufacturer"] = Value{true, 0, m};
    d.properties["model"] = Value{true, 0, mo};
    *outDevice = ref;
    return noErr;
}

OSStatus MIDIDeviceAddEntity(MIDIDeviceRef device, CFStringRef name, Boolean embedded,
                             ItemCount numSourceEndpoints, ItemCount numDestinationEndpoints,
                             MIDIEntityRef* newEntity) {
    const std::string n = utf8(name);
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // Both checks come before the first make, so a refused call leaves no half-built entity
    // behind.
    if (!find(s, device, Kind::Device)) return kMIDIObjectNotFound;
    // Sixteen of each is more than any device has; a bigger count is a wrong argument.
    if (numSourceEndpoints > 16 || numDestinationEndpoints > 16) return kMIDIUnknownProperty;
    const MIDIEntityRef ref = make(s, Kind::Entity, device);
    s.objects[ref].embedded = embedded != 0;
    s.objects[ref].properties["name"] = Value{true, 0, n};
    // One loop makes both directions, sources first. With 2 sources and 1 destination, i = 0 and 1
    // are sources and i = 2 is the destination.
    for (ItemCount i = 0; i < numSourceEndpoints + numDestinationEndpoints; ++i) {
        const bool source = i < numSourceEndpoints;
        const MIDIEndpointRef ep = make(s, Kind::Endpoint, ref);
        s.objects[ep].isSource = source;
        (source ? s.objects[ref].sources : s.objects[ref].destinations).push_back(ep);
    }
    // The entity is linked to its device once its endpoints exist; the mutex is held throughout,
    // so no other thread sees a step in between.
    find(s, device, Kind::Device)->entities.push_back(ref);
    if (newEntity) *newEntity = ref;
    return noErr;
}

ItemCount MIDIDeviceListGetNumberOfDevices(MIDIDeviceListRef devList) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.lists.find(devList);
    // An unknown list and an empty one both give 0.
    return it != s.lists.end() ? ItemCount(it->second.size()) : 0;
}

MIDIDeviceRef MIDIDeviceListGetDevice(MIDIDeviceListRef devList, ItemCount index0) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.lists.find(devList);
    return it != s.lists.end() && index0 < it->second.size() ? it->second[index0] : 0;
}

OSStatus MIDIDeviceListAddDevice(MIDIDeviceListRef devList, MIDIDeviceRef dev) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.lists.find(devList);
    // The device must exist but need not be in the setup, and adding it twice lists it twice.
    if (it == s.lists.end() || !find(s, dev, Kind::Device)) return kMIDIObjectNotFound;
    it->second.push_back(dev);
    return noErr;
}

OSStatus MIDIDeviceListDispose(MIDIDeviceListRef devList) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // Only the list goes; the devices it named stay in the store.
    return s.lists.erase(devList) ? OSStatus(noErr) : OSStatus(kMIDIObjectNotFound);
}

MIDIDeviceListRef MIDIGetDriverDeviceList(MIDIDriverRef driver) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    const MIDIDeviceListRef ref = s.nextList++;
    // The entry is made before the search, so a null driver or one without devices still gets a
    // valid, empty list that has to be disposed of.
    std::vector<MIDIDeviceRef>& list = s.lists[ref];
    for (MIDIDeviceRef d : s.setup) {
        Object* o = find(s, d, Kind::Device);
        // Only devices in the setup are visited; one the driver created but has not added is left
        // out. The list is a snapshot and does not follow later changes.
        if (o && driver && o->owner == driver) list.push_back(d);
    }
    return ref;
}

OSStatus MIDIEndpointSetRefCons(MIDIEndpointRef endpt, void* ref1, void* ref2) {
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Waits until a running send to the endpoint has ended. The lock does not know its holder, so
    // calling this for the same endpoint from inside that send would wait for itself.
    Object* o = lockEndpoint(s, lock, endpt);
    if (!o) return kMIDIObjectNotFound;
    o->refCon1 = ref1;
    o->refCon2 = ref2;
    unlockEndpoint(o);
    return noErr;
}

OSStatus MIDIEndpointGetRefCons(MIDIEndpointRef endpt, void** ref1, void** ref2) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* o = find(s, endpt, Kind::Endpoint);
    if (!o) return kMIDIObjectNotFound;
    // Does not take the endpoint's lock, so it answers during a send too. Both values are written
    // under one hold of the mutex, so a pair is never half old and half new.
    if (ref1) *ref1 = o->refCon1;
    if (ref2) *ref2 = o->refCon2;
    return noErr;
}

OSStatus MIDIReceived(MIDIEndpointRef src, const MIDIPacketList* pktlist) {
    sim::MIDIReceiveHandler handler;
    {
        Store& s = store();
        std::lock_guard<std::mutex> g(s.mutex);
        Object* o = find(s, src, Kind::Endpoint);
        if (!o) return kMIDIObjectNotFound;
        if (!o->isSource) return kMIDIWrongEndpointType;
        // Copied so that it can run with the mutex released: the handler may then call back into
        // these functions, and replacing it meanwhile does not disturb the call under way.
        handler = s.handler;
    }
    if (!pktlist) return kMIDIMessageSendErr;
    // Without a handler the packets are dropped and the call still succeeds. The source need not
    // belong to a device in the setup.
    if (handler) handler(src, pktlist);
    return noErr;
}

namespace sim {

void resetMIDISetup() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // Everything goes but the two ref counters, so a ref kept from before the reset is unknown
    // afterwards rather than naming a new object.
    s.objects.clear();
    s.setup.clear();
    s.lists.clear();
    s.bindings.clear();
    s.handler = nullptr;
    s.addFailure = 0;
    s.addFailures = 0;
}

namespace {

CFMutableDictionaryRef newDictionary() {
    // These callbacks make the dictionary retain its keys and values, which lets put release its
    // own references right after storing.
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                     &kCFTypeDictionaryValueCallBacks);
}

CFMutableArrayRef newArray() {
    return CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
}

// Takes over the caller's reference to value, so pass only something newly created; a borrowed
// object would be released once too often.
void put(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFDictionaryRef copyProperties(const Object& o) {
    CFMutableDictionaryRef d = newDictionary();
    for (const auto& [key, value] : o.properties) {
        if (value.isString) {
            put(d, key.c_str(), cfString(value.text));
        } else {
            put(d, key.c_str(), CFNumberCreate(nullptr, kCFNumberSInt32Type, &value.integer));
        }
    }
    return d;
}

// Saves only the properties. Direction follows from the array an endpoint stands in, and refCons,
// being pointers of a running driver, are not kept.
CFArrayRef copyEndpoints(Store& s, const std::vector<MIDIEndpointRef>& endpoints) {
    CFMutableArrayRef a = newArray();
    for (MIDIEndpointRef ref : endpoints) {
        CFMutableDictionaryRef e = newDictionary();
        put(e, "properties", copyProperties(s.objects[ref]));
        CFArrayAppendValue(a, e);
        CFRelease(e);
    }
    return a;
}

template <class T>
T typed(CFTypeRef value, CFTypeID type) {
    // Gives null for a missing value as well as for one of the wrong type, so the readers below
    // need a single test for both.
    return value && CFGetTypeID(value) == type ? static_cast<T>(value) : nullptr;
}

CFTypeRef get(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    // A borrowed reference, good as long as the dictionary keeps the value; do not release it or
    // pass it to put.
    return v;
}

bool readProperties(CFTypeRef from, Object& o) {
    auto d = typed<CFDictionaryRef>(from, CFDictionaryGetTypeID());
    if (!d) return false;
    const CFIndex n = CFDictionaryGetCount(d);
    std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
    for (CFIndex i = 0; i < n; ++i) {
        auto key = typed<CFStringRef>(keys[size_t(i)], CFStringGetTypeID());
        if (!key) return false;
        Value v;
        if (auto str = typed<CFStringRef>(values[size_t(i)], CFStringGetTypeID())) {
            v.isString = true;
            v.text = utf8(str);
        } else if (auto num = typed<CFNumberRef>(values[size_t(i)], CFNumberGetTypeID())) {
            CFNumberGetValue(num, kCFNumberSInt32Type, &v.integer);
        } else {
            // Only strings and numbers are allowed. Entries already read stay in the object, since
            // restoreMIDISetup discards everything when a read fails.
            return false;
        }
        o.properties[utf8(key)] = v;
    }
    return true;
}

bool readEndpoints(Store& s, CFTypeRef from, MIDIEntityRef entity, bool sources) {
    auto a = typed<CFArrayRef>(from, CFArrayGetTypeID());
    // The same limit of 16 as in MIDIDeviceAddEntity. A missing array is an error too, which is
    // why copyMIDISetup writes an array even for no endpoints.
    if (!a || CFArrayGetCount(a) > 16) return false;
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
        auto e = typed<CFDictionaryRef>(CFArrayGetValueAtIndex(a, i), CFDictionaryGetTypeID());
        if (!e) return false;
        const MIDIEndpointRef ref = make(s, Kind::Endpoint, entity);
        Object& o = s.objects[ref];
        o.isSource = sources;
        if (!readProperties(get(e, "properties"), o)) return false;
        (sources ? s.objects[entity].sources : s.objects[entity].destinations).push_back(ref);
    }
    return true;
}

// Builds straight into the store and stops at the first wrong entry, leaving what it made so far.
// The caller must hold the mutex, start from an empty store and clean up on false.
bool readSetup(Store& s, CFPropertyListRef setup) {
    auto root = typed<CFDictionaryRef>(setup, CFDictionaryGetTypeID());
    auto devices = root ? typed<CFArrayRef>(get(root, "devices"), CFArrayGetTypeID()) : nullptr;
    if (!devices) return false;
    for (CFIndex i = 0; i < CFArrayGetCount(devices); ++i) {
        auto d = typed<CFDictionaryRef>(CFArrayGetValueAtIndex(devices, i), CFDictionaryGetTypeID());
        if (!d) return false;
        const MIDIDeviceRef ref = make(s, Kind::Device, 0);
        // A missing or non-string driver gives an empty name and is no error, unlike missing
        // properties or entities.
        s.objects[ref].driverName = utf8(typed<CFStringRef>(get(d, "driver"), CFStringGetTypeID()));
        s.objects[ref].inSetup = true;
        s.setup.push_back(ref);
        if (!readProperties(get(d, "properties"), s.objects[ref])) return false;
        auto entities = typed<CFArrayRef>(get(d, "entities"), CFArrayGetTypeID());
        if (!entities) return false;
        for (CFIndex j = 0; j < CFArrayGetCount(entities); ++j) {
            auto e = typed<CFDictionaryRef>(CFArrayGetValueAtIndex(entities, j), CFDictionaryGetTypeID());
            if (!e) return false;
            const MIDIEntityRef entity = make(s, Kind::Entity, ref);
            s.objects[ref].entities.push_back(entity);
            // Compares with the one true object, so a missing key or any other value counts as not
            // embedded.
            s.objects[entity].embedded = get(e, "embedded") == kCFBooleanTrue;
            if (!readProperties(get(e, "properties"), s.objects[entity]) ||
                !readEndpoints(s, get(e, "sources"), entity, true) ||
                !readEndpoints(s, get(e, "destinations"), entity, false))
                return false;
        }
    }
    return true;
}

}  // namespace

CFPropertyListRef copyMIDISetup() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // restoreMIDISetup takes null as an empty setup, so the result can be handed back as it is.
    if (s.setup.empty()) return nullptr;
    CFMutableArrayRef devices = newArray();
    for (MIDIDeviceRef ref : s.setup) {
        const Object& device = s.objects[ref];
        CFMutableDictionaryRef d = newDictionary();
        put(d, "driver", cfString(device.driverName));
        put(d, "properties", copyProperties(device));
        CFMutableArrayRef entities = newArray();
        for (MIDIEntityRef e : device.entities) {
            const Object& entity = s.objects[e];
            CFMutableDictionaryRef ed = newDictionary();
            // Not done with put, which would release a boolean constant this function does not
            // own.
            CFDictionarySetValue(ed, CFSTR("embedded"), entity.embedded ? kCFBooleanTrue : kCFBooleanFalse);
            put(ed, "properties", copyProperties(entity));
            put(ed, "sources", copyEndpoints(s, entity.sources));
            put(ed, "destinations", copyEndpoints(s, entity.destinations));
            CFArrayAppendValue(entities, ed);
            CFRelease(ed);
        }
        put(d, "entities", entities);
        CFArrayAppendValue(devices, d);
        CFRelease(d);
    }
    CFMutableDictionaryRef root = newDictionary();
    // put takes over the devices array, so root is the one reference left for the caller to
    // release.
    put(root, "devices", devices);
    return root;
}

bool restoreMIDISetup(CFPropertyListRef setup) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // The old setup goes before the new one is read, so it is lost even if reading fails. Restored
    // objects get new refs; those held from before become unknown.
    s.objects.clear();
    s.setup.clear();
    s.lists.clear();
    if (!setup) return true;
    if (readSetup(s, setup)) {
        // Drivers bound already own their kept devices at once.
        for (MIDIDeviceRef ref : s.setup)
            for (const auto& [driver, name] : s.bindings)
                if (s.objects[ref].driverName == name) s.objects[ref].owner = driver;
        return true;
    }
    // Drops whatever readSetup made before it failed. It makes no device lists, so those are still
    // empty.
    s.objects.clear();
    s.setup.clear();
    return false;
}

void bindMIDIDriver(MIDIDriverRef driver, const std::string& name) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    // Binding a driver again replaces its name; devices it already owns keep theirs.
    s.bindings[driver] = name;
    // Covers devices outside the setup as well. One that already has an owner is left with it,
    // even if the name matches.
    for (auto& [ref, o] : s.objects)
        if (o.kind == Kind::Device && o.driverName == name && !o.owner) o.owner = driver;
}

void unbindMIDIDriver(MIDIDriverRef driver) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    s.bindings.erase(driver);
    // driverName is left alone, so binding under the same name later gives the devices back.
    for (auto& [ref, o] : s.objects)
        if (o.kind == Kind::Device && o.owner == driver) o.owner = nullptr;
}

MIDIDeviceListRef createMIDIDeviceList() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    const MIDIDeviceListRef ref = s.nextList++;
    // The bare lookup creates the empty entry; without it MIDIDeviceListAddDevice would not find
    // the list.
    s.lists[ref];
    return ref;
}

MIDIDriverRef midiDeviceOwner(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    return d ? d->owner : nullptr;
}

std::string midiDeviceDriverName(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    return d ? d->driverName : std::string();
}

std::vector<MIDIDeviceRef> allMIDIDevices() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    std::vector<MIDIDeviceRef> out;
    // The map is sorted by ref and refs count up, so devices come out in the order they were made.
    for (const auto& [ref, o] : s.objects)
        if (o.kind == Kind::Device) out.push_back(ref);
    return out;
}

bool midiDeviceInSetup(MIDIDeviceRef device) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    Object* d = find(s, device, Kind::Device);
    return d && d->inSetup;
}

void setMIDIReceiveHandler(MIDIReceiveHandler handler) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    s.handler = std::move(handler);
}

OSStatus sendWithRefCons(MIDIEndpointRef destination, const std::function<OSStatus(void*, void*)>& send) {
    Store& s = store();
    std::unique_lock<std::mutex> lock(s.mutex);
    // Looked up without regard to kind, to tell an unknown ref from a device, entity or source,
    // which get the wrong-type error.
    Object* probe = findAny(s, destination);
    if (!probe) return kMIDIObjectNotFound;
    if (probe->kind != Kind::Endpoint || probe->isSource) return kMIDIWrongEndpointType;
    Object* o = lockEndpoint(s, lock, destination);
    if (!o) return kMIDIObjectNotFound;
    // Read after the endpoint's lock is taken, so a change that was being waited for is seen, and
    // copied because o must not be used once the mutex is released.
    void* ref1 = o->refCon1;
    void* ref2 = o->refCon2;
    // The mutex is released so that the driver can call other functions here while it sends; only
    // the endpoint's locked flag holds back MIDIEndpointSetRefCons.
    lock.unlock();
    const OSStatus status = send(ref1, ref2);
    lock.lock();
    // A reset or restore during the send may have erased the endpoint; then there is nothing left
    // to unlock.
    if ((o = find(s, destination, Kind::Endpoint))) unlockEndpoint(o);
    return status;
}

void failMIDISetupAddDevice(OSStatus status, int count) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.mutex);
    s.addFailure = status;
    // Replaces any count still pending instead of adding to it. With a count of 2 the next two
    // adds of known devices fail and the third goes through; status 0 cancels the rest.
    s.addFailures = status ? count : 0;
}

}  // namespace sim
