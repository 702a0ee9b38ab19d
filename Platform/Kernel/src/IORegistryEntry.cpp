/*
 * Keeps the registry graph, in which entries are joined as parents and children within named
 * planes and carry properties, names and locations. An entry's data sits in a state block built on
 * first use; the block's own lock covers properties, names and locations, while one global lock
 * covers the links of all entries. attachToParent writes both ends of a link and takes a reference
 * on each entry, and detachFromParent undoes exactly that. Queries give either borrowed pointers
 * or retained snapshot arrays, so callers must know which kind they hold.
 */
#include <algorithm>

#include "IOKitPrivate.h"
#include <sim/Explore.h>
#include <sim/IOKitKernel.h>

OSDefineMetaClassAndStructors(IORegistryPlane, OSObject)
    OSDefineMetaClassAndStructors(IORegistryEntry, OSObject)

        namespace {
    struct PlaneTable {
        std::mutex m;
        std::map<std::string, IORegistryPlane*> planes;  // permanent
    };
    // The table is allocated once and never destroyed, so it stays usable while other static
    // objects are being torn down.
    PlaneTable& planeTable() {
        static PlaneTable* t = new PlaneTable;
        return *t;
    }

    // Compares pointers only. The caller holds the registry lock.
    bool contains(const std::vector<IORegistryEntry*>& v, const IORegistryEntry* e) {
        return std::find(v.begin(), v.end(), e) != v.end();
    }

    // Removes the first match and keeps the order of the rest, which matters because the front
    // element is what getParentEntry and getChildEntry return.
    bool removeLink(std::vector<IORegistryEntry*> & v, const IORegistryEntry* e) {
        auto it = std::find(v.begin(), v.end(), e);
        if (it == v.end()) return false;
        v.erase(it);
        return true;
    }

}  // namespace

// One lock for the whole graph, because a link changes two entries at once. It is not recursive:
// code that holds it must not call a method here that takes it. state() does not take it and may
// be called under it.
std::mutex& sim::registryLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// --- planes

const char* IORegistryPlane::getName() const {
    return m_name ? m_name->getCStringNoCopy() : "";
}

void IORegistryPlane::free() {
    if (m_name) m_name->release();
    m_name = nullptr;
    super::free();
}

// Gives the same object each time for one name, which is why planes can be compared and used as
// map keys by pointer. A null or empty name gives null.
const IORegistryPlane* IORegistryEntry::makePlane(const char* name) {
    if (!name || !*name) return nullptr;
    PlaneTable& t = planeTable();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.planes.find(name);
    if (it != t.planes.end()) return it->second;
    IORegistryPlane* plane = new IORegistryPlane;
    plane->m_name = OSSymbol::withCString(name);
    t.planes[name] = plane;
    return plane;
}

// Only looks up; a plane that makePlane has not yet created gives null.
const IORegistryPlane* IORegistryEntry::getPlane(const char* name) {
    if (!name) return nullptr;
    PlaneTable& t = planeTable();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.planes.find(name);
    return it == t.planes.end() ? nullptr : it->second;
}

IORegistryEntry* IORegistryEntry::getRegistryRoot() {
    sim::bootIOKit();
    return sim::serviceRoot();
}

// --- state and properties

IORegistryEntryState* IORegistryEntry::state() const {
    // The block is built without a lock. Threads that race here may each build one, but a single
    // compare-exchange succeeds, and the losers destroy theirs. The acquire load makes sure that a
    // reader that sees the pointer also sees the filled block.
    IORegistryEntryState* s = __atomic_load_n(&m_state, __ATOMIC_ACQUIRE);
    if (s) return s;
    sim::PlatformAllocations books;
    IORegistryEntryState* made = new IORegistryEntryState;
    made->properties = OSDictionary::withCapacity(4);
    IORegistryEntryState* expected = nullptr;
    if (!__atomic_compare_exchange_n(const_cast<IORegistryEntryState**>(&m_state), &expected, made, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        made->properties->release();
        delete made;
        // The failed exchange has stored the winner's pointer in expected.
        return expected;
    }
    return made;
}

// Derived classes extend init(dictionary); a plain init() runs theirs.
bool IORegistryEntry::init() {
    return init(nullptr);
}

bool IORegistryEntry::init(OSDictionary* dictionary) {
    if (!OSObject::init()) return false;
    IORegistryEntryState* s = state();
    if (dictionary) {
        // Copied first, so the entry does not share the caller's table, and a failed copy leaves
        // the old properties in place. With a null dictionary the current table stays as it is.
        OSDictionary* copy = OSDictionary::withDictionary(dictionary);
        if (!copy) return false;
        std::lock_guard<std::mutex> g(s->propLock);
        s->properties->release();
        s->properties = copy;
    }
    return true;
}

void IORegistryEntry::free() {
    // Reads the field directly, since state() would build a block just to destroy it. Links need
    // no cleanup here: each one holds a reference on both its ends, so a linked entry does not
    // reach its last release.
    if (IORegistryEntryState* s = m_state) {
        if (s->properties) s->properties->release();
        delete s;
        m_state = nullptr;
    }
    super::free();
}

// The table takes its own reference to the object; the caller keeps the one it came with.
bool IORegistryEntry::setProperty(const OSSymbol* key, OSObject* object) {
    if (!key || !object) return false;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    return s->properties->setObject(key, object);
}

bool IORegistryEntry::setProperty(const OSString* key, OSObject* object) {
    return key && setProperty(key->getCStringNoCopy(), object);
}

bool IORegistryEntry::setProperty(const char* key, OSObject* object) {
    if (!key || !object) return false;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    return s->properties->setObject(key, object);
}

bool IORegistryEntry::setProperty(const char* key, const char* string) {
    if (!key || !string) return false;
    OSString* value = OSString::withCString(string);
    bool ok = setProperty(key, value);
    // Drops the creation reference, leaving the table's. If the string could not be made,
    // setProperty has already refused the null and this does nothing.
    OSSafeReleaseNULL(value);
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
    // The boolean objects are shared constants, so there is no reference to drop.
    return setProperty(key, value ? kOSBooleanTrue : kOSBooleanFalse);
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long number, unsigned int numberOfBits) {
    OSNumber* value = OSNumber::withNumber(number, numberOfBits);
    bool ok = setProperty(key, value);
    OSSafeReleaseNULL(value);
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, void* bytes, unsigned int length) {
    // Null bytes are accepted only with length 0; null with length 16 is refused before anything
    // is read.
    if (!bytes && length) return false;
    OSData* value = OSData::withBytes(bytes, length);
    bool ok = setProperty(key, value);
    OSSafeReleaseNULL(value);
    return ok;
}

void IORegistryEntry::removeProperty(const OSSymbol* key) {
    if (key) removeProperty(key->getCStringNoCopy());
}

void IORegistryEntry::removeProperty(const OSString* key) {
    if (key) removeProperty(key->getCStringNoCopy());
}

// A key that is not present is no error.
void IORegistryEntry::removeProperty(const char* key) {
    if (!key) return;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    s->properties->removeObject(key);
}

OSObject* IORegistryEntry::getProperty(const OSSymbol* key) const {
    return key ? getProperty(key->getCStringNoCopy()) : nullptr;
}

OSObject* IORegistryEntry::getProperty(const OSString* key) const {
    return key ? getProperty(key->getCStringNoCopy()) : nullptr;
}

// Returns a borrowed pointer. The lock is gone when the caller uses it, so if another thread may
// replace or remove the property, use copyProperty.
OSObject* IORegistryEntry::getProperty(const char* key) const {
    if (!key) return nullptr;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    return s->properties->getObject(key);
}

OSObject* IORegistryEntry::copyProperty(const char* key) const {
    if (!key) return nullptr;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    OSObject* o = s->properties->getObject(key);
    // Retained while the lock is still held, so the object cannot be freed between lookup and
    // retain. The caller must release it.
    if (o) o->retain();
    return o;
}

// A separate dictionary that the caller owns; later changes to the entry's table do not show in
// it.
OSDictionary* IORegistryEntry::dictionaryWithProperties() const {
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    return OSDictionary::withDictionary(s->properties);
}

// The base refuses; a class that accepts properties from outside overrides this.
IOReturn IORegistryEntry::setProperties(OSObject*) {
    return kIOReturnUnsupported;
}

// --- names

const char* IORegistryEntry::getName(const IORegistryPlane* plane) const {
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    // Looks for the plane's own name, then the general one stored under the null plane, then falls
    // back to the class name. With only a general name "Root", a query for any plane gives "Root".
    auto it = s->names.find(plane);
    if (it == s->names.end() && plane) it = s->names.find(nullptr);
    // Points into the stored string, so it is good only until that name is set again.
    if (it != s->names.end()) return it->second.c_str();
    return getMetaClass()->getClassName();
}

void IORegistryEntry::setName(const char* name, const IORegistryPlane* plane) {
    if (!name) return;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    s->names[plane] = name;
}

// Same search as getName but without a last resort: null means that no location was set.
const char* IORegistryEntry::getLocation(const IORegistryPlane* plane) const {
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    auto it = s->locations.find(plane);
    if (it == s->locations.end() && plane) it = s->locations.find(nullptr);
    return it == s->locations.end() ? nullptr : it->second.c_str();
}

void IORegistryEntry::setLocation(const char* location, const IORegistryPlane* plane) {
    if (!location) return;
    IORegistryEntryState* s = state();
    std::lock_guard<std::mutex> g(s->propLock);
    s->locations[plane] = location;
}

// --- links

bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    if (!parent || !plane || parent == this) return false;
    IORegistryEntryState* mine = state();
    IORegistryEntryState* theirs = parent->state();
    {
        std::lock_guard<std::mutex> g(sim::registryLock());
        RegistryLinks& up = mine->links[plane];
        // A second link to the same parent in one plane is refused, so a pair is linked at most
        // once per plane and one detach is enough.
        if (contains(up.parents, parent)) return false;
        up.parents.push_back(parent);
        // Both lists change under the same lock, so no reader sees a link from one side only.
        theirs->links[plane].children.push_back(this);
        parent->retain();
        retain();
    }
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
    if (!parent || !plane) return;
    bool removed = false;
    {
        std::lock_guard<std::mutex> g(sim::registryLock());
        auto it = state()->links.find(plane);
        // The parent list decides whether the link exists; the child list is its mirror. An
        // unknown parent therefore leaves the references untouched.
        if (it != state()->links.end() && removeLink(it->second.parents, parent)) {
            removeLink(parent->state()->links[plane].children, this);
            removed = true;
        }
    }
    // The references go only after unlocking, as a free that runs here may call back into methods
    // that take the registry lock.
    if (removed) {
        parent->release();
        release();  // may be the last reference: nothing after this
    }
}

void IORegistryEntry::detachAll(const IORegistryPlane* plane) {
    // Holds the entry alive while its links, and the references they carry, are dropped.
    retain();
    // Detaching edits the live lists, so the loops walk snapshots.
    OSArray* parents = copyParentEntries(plane);
    OSArray* children = copyChildEntries(plane);
    for (unsigned i = 0; i < parents->getCount(); ++i)
        detachFromParent(static_cast<IORegistryEntry*>(parents->getObject(i)), plane);
    for (unsigned i = 0; i < children->getCount(); ++i)
        static_cast<IORegistryEntry*>(children->getObject(i))->detachFromParent(this, plane);
    parents->release();
    children->release();
    release();
}

// Borrowed pointer to the earliest attached parent that is still linked, or null.
IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it == state()->links.end() || it->second.parents.empty()) return nullptr;
    return it->second.parents.front();
}

IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it == state()->links.end() || it->second.children.empty()) return nullptr;
    return it->second.children.front();
}

// The array retains its entries and belongs to the caller. It is empty, not null, for an entry
// without links in this plane.
OSArray* IORegistryEntry::copyParentEntries(const IORegistryPlane* plane) const {
    sim::PlatformAllocations books;
    OSArray* out = OSArray::withCapacity(2);
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it != state()->links.end())
        for (IORegistryEntry* e : it->second.parents) out->setObject(e);
    return out;
}

OSArray* IORegistryEntry::copyChildEntries(const IORegistryPlane* plane) const {
    sim::PlatformAllocations books;
    OSArray* out = OSArray::withCapacity(2);
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it != state()->links.end())
        for (IORegistryEntry* e : it->second.children) out->setObject(e);
    return out;
}

// Walks a snapshot, so attaching or detaching during the walk does not upset the iterator. The
// iterator keeps the array alive after the release here.
OSIterator* IORegistryEntry::getParentIterator(const IORegistryPlane* plane) const {
    OSArray* a = copyParentEntries(plane);
    OSIterator* it = OSCollectionIterator::withCollection(a);
    a->release();
    return it;
}

OSIterator* IORegistryEntry::getChildIterator(const IORegistryPlane* plane) const {
    OSArray* a = copyChildEntries(plane);
    OSIterator* it = OSCollectionIterator::withCollection(a);
    a->release();
    return it;
}

// With onlyParent the given parent must also be the sole one: an entry below A and B gives true
// for A without the flag and false with it.
bool IORegistryEntry::isParent(const IORegistryEntry* parent, const IORegistryPlane* plane,
                               bool onlyParent) const {
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it == state()->links.end() || !contains(it->second.parents, parent)) return false;
    return !onlyParent || it->second.parents.size() == 1;
}

bool IORegistryEntry::isChild(const IORegistryEntry* child, const IORegistryPlane* plane,
                              bool onlyChild) const {
    std::lock_guard<std::mutex> g(sim::registryLock());
    auto it = state()->links.find(plane);
    if (it == state()->links.end() || !contains(it->second.children, child)) return false;
    return !onlyChild || it->second.children.size() == 1;
}

// A null plane asks about all planes. Detaching leaves an empty record in the map, so the lists
// are tested and not just the presence of the plane.
bool IORegistryEntry::inPlane(const IORegistryPlane* plane) const {
    std::lock_guard<std::mutex> g(sim::registryLock());
    for (auto& [p, links] : state()->links) {
        if (plane && p != plane) continue;
        if (!links.parents.empty() || !links.children.empty()) return true;
    }
    return false;
}
