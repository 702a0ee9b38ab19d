/*
 * Implements the calls that work on a CF object of whatever type: retain, release, equality, hash,
 * type and description. Each takes the opaque reference, turns it into the object behind it and
 * uses that object's own count or its virtual typeID, equal, hash and describe. Constructor and
 * destructor keep a global tally of counted objects, which liveCFObjects reports.
 */
#include <cstdio>
#include <cstdlib>

#include "CFRuntime.h"
#include <sim/CoreFoundationSim.h>

namespace {
std::atomic<long> gLive{0};
}

__CFObject::__CFObject(bool c) : counted(c) {
    if (counted) gLive.fetch_add(1);
}

__CFObject::~__CFObject() {
    if (counted) gLive.fetch_sub(1);
}

std::string __CFObject::describe() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "<CFType %lu %p>", typeID(), static_cast<const void*>(this));
    return buf;
}

std::string cfDescribe(CFTypeRef cf) {
    return cf ? cfObject(cf)->describe() : "(null)";
}

long sim::liveCFObjects() {
    return gLive.load();
}

CFTypeRef CFRetain(CFTypeRef cf) {
    if (!cf) std::abort();  // as CF does: retaining null is a crash
    const __CFObject* o = cfObject(cf);
    // An immortal object's count is left alone, and CFRelease returns early for it.
    if (!o->immortal) const_cast<__CFObject*>(o)->refs.fetch_add(1);
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (!cf) std::abort();
    const __CFObject* o = cfObject(cf);
    if (o->immortal) return;
    // The old count stays in a local, because the object may be gone by the last test. An old
    // count of 1 means this was the last reference.
    CFIndex before = const_cast<__CFObject*>(o)->refs.fetch_sub(1);
    if (before == 1) delete o;
    if (before <= 0) std::abort();  // released more often than retained
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    if (!cf) return 0;
    const __CFObject* o = cfObject(cf);
    return o->immortal ? CFIndex(0x7FFFFFFF) : o->refs.load();
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
    if (a == b) return true;
    if (!a || !b) return false;
    const __CFObject* x = cfObject(a);
    const __CFObject* y = cfObject(b);
    // The types are compared first because equal() casts its argument to its own type.
    return x->typeID() == y->typeID() && x->equal(y);
}

CFHashCode CFHash(CFTypeRef cf) {
    return cf ? cfObject(cf)->hash() : 0;
}
CFTypeID CFGetTypeID(CFTypeRef cf) {
    return cf ? cfObject(cf)->typeID() : 0;
}

CFStringRef CFCopyDescription(CFTypeRef cf) {
    return CFStringCreateWithCString(nullptr, cfDescribe(cf).c_str(), kCFStringEncodingUTF8);
}

void CFShow(CFTypeRef obj) {
    std::fprintf(stderr, "%s\n", cfDescribe(obj).c_str());
}
