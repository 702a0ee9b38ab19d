// The object base of the CoreFoundation stand-in.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>

enum : CFTypeID {
    kCFTypeIDString = 7,
    kCFTypeIDDictionary = 18,
    kCFTypeIDArray = 19,
    kCFTypeIDData = 20,
    kCFTypeIDBoolean = 21,
    kCFTypeIDNumber = 22,
    kCFTypeIDRunLoop = 43,
    kCFTypeIDRunLoopSource = 46,
    kCFTypeIDRunLoopTimer = 47,
    kCFTypeIDUUID = 32,
    kCFTypeIDURL = 29,
    kCFTypeIDError = 61,
    kCFTypeIDBundle = 31,
    kCFTypeIDPlugInInstance = 34,
};

struct __CFObject {
    explicit __CFObject(bool counted = true);
    virtual ~__CFObject();
    __CFObject(const __CFObject&) = delete;
    __CFObject& operator=(const __CFObject&) = delete;

    virtual CFTypeID typeID() const = 0;
    // The string and URL overrides cast other without checking its type, so the two typeIDs must
    // be known to match before this is called.
    virtual bool equal(const __CFObject* other) const { return this == other; }
    // Hashes the address, to match identity equality. A type that overrides equal needs a hash
    // that agrees with it, so that equal objects hash alike.
    virtual CFHashCode hash() const { return CFHashCode(reinterpret_cast<uintptr_t>(this)); }
    virtual std::string describe() const;

    // A new object already holds one reference, which belongs to whoever called the Create
    // function.
    std::atomic<CFIndex> refs{1};
    bool immortal = false;  // constants: retain and release do nothing
    bool counted;
};

inline const __CFObject* cfObject(CFTypeRef cf) {
    return static_cast<const __CFObject*>(cf);
}

// A C string of the object's description.
std::string cfDescribe(CFTypeRef cf);
