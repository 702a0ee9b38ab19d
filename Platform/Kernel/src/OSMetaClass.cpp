/*
 * Implements runtime type information and reference counting for kernel objects. A metaclass
 * enters a mutex-guarded name table when constructed and leaves it when destroyed; lookups by name
 * use that table, while casts walk the chain of super class pointers. An OSObject starts from
 * zeroed memory, and the release that drops its last reference calls free(), which deletes it. Its
 * constructor and destructor keep the root class's instance count and a process-wide count of live
 * objects.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <libkern/c++/OSObject.h>
#include <sim/Explore.h>
#include <sim/KernelAlloc.h>

namespace {
struct Registry {
    std::mutex m;
    std::map<std::string, const OSMetaClass*> byName;
};
Registry& registry() {
    // Allocated once and never deleted, so metaclasses with static storage can still register or
    // unregister in any order at program start and exit.
    static Registry* r = new Registry;
    return *r;
}
std::atomic<int> gLiveObjects{0};
}  // namespace

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, unsigned int classSize,
                         Allocator alloc)
    : m_name(className), m_super(superClass), m_size(classSize), m_alloc(alloc) {
    std::lock_guard<std::mutex> g(registry().m);
    registry().byName[className] = this;
}

OSMetaClass::~OSMetaClass() {
    std::lock_guard<std::mutex> g(registry().m);
    auto it = registry().byName.find(m_name);
    // A later metaclass of the same name takes over the entry, so only the one still registered
    // may erase it.
    if (it != registry().byName.end() && it->second == this) registry().byName.erase(it);
}

unsigned int OSMetaClass::getInstanceCount() const {
    return unsigned(__atomic_load_n(&m_instances, __ATOMIC_SEQ_CST));
}

bool OSMetaClass::isSubclassOf(const OSMetaClass* other) const {
    // The walk starts at this class, so a class counts as its own subclass; a null other matches
    // nothing, because the loop ends before comparing it.
    for (const OSMetaClass* c = this; c; c = c->m_super)
        if (c == other) return true;
    return false;
}

void OSMetaClass::instanceConstructed() const {
    __atomic_fetch_add(&m_instances, 1, __ATOMIC_SEQ_CST);
}
void OSMetaClass::instanceDestructed() const {
    __atomic_fetch_sub(&m_instances, 1, __ATOMIC_SEQ_CST);
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> g(registry().m);
    auto it = registry().byName.find(name);
    return it == registry().byName.end() ? nullptr : it->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* name) {
    const OSMetaClass* meta = getMetaClassWithName(name);
    return meta ? meta->alloc() : nullptr;
}

OSObject* OSMetaClass::safeMetaCast(const OSObject* object, const OSMetaClass* toType) {
    if (!object || !toType) return nullptr;
    return object->getMetaClass()->isSubclassOf(toType) ? const_cast<OSObject*>(object) : nullptr;
}

bool OSMetaClass::checkMetaCastWithName(const char* name, const OSObject* object) {
    const OSMetaClass* meta = getMetaClassWithName(name);
    return meta && safeMetaCast(object, meta);
}

// OSObject: the root has no super class.
const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, sizeof(OSObject), nullptr);
const OSMetaClass* const OSObject::metaClass = &OSObject::gMetaClass;
const OSMetaClass* OSObject::getMetaClass() const {
    return &gMetaClass;
}

OSObject::OSObject() {
    gMetaClass.instanceConstructed();
    gLiveObjects.fetch_add(1);
}

OSObject::~OSObject() {
    gMetaClass.instanceDestructed();
    gLiveObjects.fetch_sub(1);
}

bool OSObject::init() {
    return true;
}
void OSObject::free() {
    delete this;
}

void OSObject::retain() const {
    m_retainCount.fetch_add(1);
}

void OSObject::release() const {
    // fetch_sub returns the count before the decrement: 1 means the last reference went, 0 or less
    // aborts. Only this local copy is read afterwards, since free() may have deleted the object.
    int before = m_retainCount.fetch_sub(1);
    if (before == 1) const_cast<OSObject*>(this)->free();
    if (before <= 0) std::abort();  // released more often than retained
}

int OSObject::getRetainCount() const {
    return m_retainCount.load();
}
bool OSObject::isEqualTo(const OSObject* other) const {
    return this == other;
}

bool OSObject::metaCast(const OSMetaClass* toType) const {
    return getMetaClass()->isSubclassOf(toType);
}
bool OSObject::metaCast(const char* className) const {
    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName(className);
    return meta && metaCast(meta);
}

void* OSObject::operator new(size_t size) noexcept {
    // As operator new is noexcept, a null from here makes the new expression skip the constructor
    // and yield null.
    if (sim::allocationFails(sim::AllocationSite::Kernel)) return nullptr;
    void* p = std::malloc(size);
    if (!p) std::abort();
    std::memset(p, 0, size);  // the kernel hands out zeroed objects
    return p;
}

void OSObject::operator delete(void* mem, size_t) {
    std::free(mem);
}

int sim::liveOSObjects() {
    return gLiveObjects.load();
}
