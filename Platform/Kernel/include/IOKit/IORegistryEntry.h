// The registry: every object IOKit publishes is an entry with a property
// table, a name and, per plane, links to its parents and children. A link
// holds a reference on both ends until it is undone.
//
// Threads: every operation may be called from any thread; the registry keeps
// its own locks and never holds one while it calls out.
#pragma once

#include <IOKit/IOKitKeys.h>
#include <IOKit/IOTypes.h>
#include <libkern/c++/OSContainers.h>

struct IORegistryEntryState;
namespace sim {
struct IOKitAccess;
}

class IORegistryPlane : public OSObject {
    OSDeclareDefaultStructors(IORegistryPlane);
    typedef OSObject super;

  public:
    const char* getName() const;

  protected:
    void free() override;

  private:
    friend class IORegistryEntry;
    const OSSymbol* m_name;
};

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry);
    typedef OSObject super;

  public:
    using OSObject::init;
    bool init() override;
    // The entry's property table starts as a copy of `dictionary` (or empty).
    virtual bool init(OSDictionary* dictionary);

    // Planes exist once made; making a plane twice gives the same one.
    static const IORegistryPlane* makePlane(const char* name);
    static const IORegistryPlane* getPlane(const char* name);
    static IORegistryEntry* getRegistryRoot();

    // Properties. Each setter replaces the key's value; the table retains it.
    bool setProperty(const OSSymbol* key, OSObject* object);
    bool setProperty(const OSString* key, OSObject* object);
    bool setProperty(const char* key, OSObject* object);
    bool setProperty(const char* key, const char* string);
    bool setProperty(const char* key, bool value);
    bool setProperty(const char* key, unsigned long long number, unsigned int numberOfBits);
    bool setProperty(const char* key, void* bytes, unsigned int length);
    void removeProperty(const OSSymbol* key);
    void removeProperty(const OSString* key);
    void removeProperty(const char* key);
    // The value without a new reference: valid while the key keeps it.
    OSObject* getProperty(const OSSymbol* key) const;
    OSObject* getProperty(const OSString* key) const;
    OSObject* getProperty(const char* key) const;
    // The value with a reference for the caller.
    OSObject* copyProperty(const char* key) const;
    // A copy of the whole table for the caller.
    OSDictionary* dictionaryWithProperties() const;
    // Properties that user space asks to set (IORegistryEntrySetCFProperty);
    // an entry that accepts any overrides this. The base refuses.
    virtual IOReturn setProperties(OSObject* properties);

    virtual const char* getName(const IORegistryPlane* plane = nullptr) const;
    virtual void setName(const char* name, const IORegistryPlane* plane = nullptr);
    virtual const char* getLocation(const IORegistryPlane* plane = nullptr) const;
    virtual void setLocation(const char* location, const IORegistryPlane* plane = nullptr);

    // Links. attachToParent fails for a null parent or plane and for a link
    // that exists already.
    virtual bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    virtual void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);
    void detachAll(const IORegistryPlane* plane);
    // First parent or child (no reference taken), or null.
    IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
    IORegistryEntry* getChildEntry(const IORegistryPlane* plane) const;
    // Iterators over a snapshot of the links; the caller releases them.
    OSIterator* getParentIterator(const IORegistryPlane* plane) const;
    OSIterator* getChildIterator(const IORegistryPlane* plane) const;
    // Snapshot arrays (caller releases; never null).
    OSArray* copyParentEntries(const IORegistryPlane* plane) const;
    OSArray* copyChildEntries(const IORegistryPlane* plane) const;
    bool isParent(const IORegistryEntry* parent, const IORegistryPlane* plane, bool onlyParent = false) const;
    bool isChild(const IORegistryEntry* child, const IORegistryPlane* plane, bool onlyChild = false) const;
    bool inPlane(const IORegistryPlane* plane = nullptr) const;

  protected:
    void free() override;

  private:
    friend struct sim::IOKitAccess;
    friend class IOService;
    IORegistryEntryState* state() const;
    IORegistryEntryState* m_state;
};

#define gIOServicePlane (IORegistryEntry::makePlane(kIOServicePlane))
#define gIOPowerPlane (IORegistryEntry::makePlane(kIOPowerPlane))
