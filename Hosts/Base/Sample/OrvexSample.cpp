/*
 * A small CFPlugIn type: its factory returns reference-counted instances that share one function
 * table in the COM layout. The counter belongs to the loaded copy, while the preference belongs to
 * the current user. Writes go asynchronously through a serial queue and reads run at once on the
 * caller's thread, so a read right after a write may still give the old value.
 */
#include "OrvexSample.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <syslog.h>

namespace {

const CFStringRef kDomain = CFSTR("com.tembra.orvex.sample");
int gCount = 0;  // one per loaded copy
dispatch_queue_t gQueue = nullptr;

struct Instance {
    // Must stay first: COM callers treat the instance pointer as a pointer to the table pointer.
    OrvexSampleInterface* interface;
    ULONG refs;
};

HRESULT queryInterface(void* self, REFIID iid, LPVOID* out) {
    CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, iid);
    const bool known = CFEqual(asked, IUnknownUUID) || CFEqual(asked, kOrvexSampleTypeID);
    CFRelease(asked);
    if (!out) return E_POINTER;
    *out = known ? self : nullptr;
    if (!known) return E_NOINTERFACE;
    // Each successful query adds a reference that the caller must release.
    ++static_cast<Instance*>(self)->refs;
    return S_OK;
}

ULONG addRef(void* self) {
    return ++static_cast<Instance*>(self)->refs;
}

ULONG release(void* self) {
    auto* i = static_cast<Instance*>(self);
    // From 2 this returns 1; from 1 it goes on to unregister and delete the instance.
    if (--i->refs) return i->refs;
    CFPlugInRemoveInstanceForFactory(CFUUIDGetConstantUUIDWithBytes(nullptr, 0xA4, 0x3D, 0x1E, 0x62, 0x90,
                                                                    0x7B, 0x4C, 0x55, 0x8E, 0x13, 0x6F, 0x2D,
                                                                    0xB0, 0x47, 0xC9, 0x1A));
    delete i;
    return 0;
}

int count(void*) {
    return ++gCount;
}

void writePreference(void*, int value) {
    if (!gQueue) gQueue = dispatch_queue_create("com.tembra.orvex.sample", DISPATCH_QUEUE_SERIAL);
    // The value is captured by copy because this function returns before the block runs.
    dispatch_async(gQueue, [value] {
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberIntType, &value);
        CFPreferencesSetValue(CFSTR("SampleValue"), n, kDomain, kCFPreferencesCurrentUser,
                              kCFPreferencesAnyHost);
        CFPreferencesSynchronize(kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
        CFRelease(n);
        syslog(LOG_WARNING, "sample: wrote %d", value);
    });
}

int readPreference(void*) {
    CFPreferencesSynchronize(kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    CFTypeRef v = CFPreferencesCopyValue(CFSTR("SampleValue"), kDomain, kCFPreferencesCurrentUser,
                                         kCFPreferencesAnyHost);
    // -1 is the answer for a missing value or one that is not a number.
    int value = -1;
    if (v && CFGetTypeID(v) == CFNumberGetTypeID())
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &value);
    if (v) CFRelease(v);
    return value;
}

OrvexSampleInterface gInterface = {nullptr, queryInterface,  addRef,        release,
                                   count,   writePreference, readPreference};

}  // namespace

// The bundle's factory (A43D1E62-907B-4C55-8E13-6F2DB047C91A in its Info.plist).
extern "C" void* OrvexSampleFactory(CFAllocatorRef, CFUUIDRef type) {
    if (!CFEqual(type, kOrvexSampleTypeID)) return nullptr;
    // Pairs with the removal in release(), which must name the same factory UUID.
    CFPlugInAddInstanceForFactory(CFUUIDGetConstantUUIDWithBytes(nullptr, 0xA4, 0x3D, 0x1E, 0x62, 0x90, 0x7B,
                                                                 0x4C, 0x55, 0x8E, 0x13, 0x6F, 0x2D, 0xB0,
                                                                 0x47, 0xC9, 0x1A));
    syslog(LOG_WARNING, "sample: factory called");
    // The first reference belongs to the caller.
    return new Instance{&gInterface, 1};
}
