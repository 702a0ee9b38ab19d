/*
 * Copies values between CoreFoundation and the kernel's container classes, walking arrays and
 * dictionaries recursively. Strings, booleans, numbers, data, arrays and dictionaries have a form
 * on both sides, and other types give null. The directions differ when an element cannot be
 * converted: osFromCF gives up the whole container, while cfFromOS leaves that element out and
 * goes on. In both, the container takes its own reference to an element, so the loop drops the one
 * it got from the recursive call.
 */
#include "CFConversion.h"

#include <vector>

#include <sim/Explore.h>

namespace sim::iokit {

// What crosses between user space and the kernel is the platform's to copy.
OSObject* osFromCF(CFTypeRef value) {
    // Lives until the function returns and so spans each allocation below; a recursive call makes
    // its own.
    PlatformAllocations books;
    if (!value) return nullptr;
    CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID()) {
        CFStringRef s = static_cast<CFStringRef>(value);
        // A string for which CoreFoundation gives no direct UTF-8 pointer yields null, and that
        // null also rejects a container holding the string.
        if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) return OSString::withCString(p);
        return nullptr;
    }
    if (type == CFBooleanGetTypeID())
        return CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? kOSBooleanTrue : kOSBooleanFalse;
    if (type == CFNumberGetTypeID()) {
        CFNumberRef n = static_cast<CFNumberRef>(value);
        SInt64 v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);  // a fraction is cut off: the kernel has no floats
        // The width is kept so that cfFromOS can choose a number type again. An SInt32 of 7 has 4
        // bytes and becomes a 32-bit OSNumber; a float of 2.9 becomes 2 with 64 bits.
        unsigned bits = CFNumberIsFloatType(n) ? 64 : unsigned(CFNumberGetByteSize(n) * 8);
        return OSNumber::withNumber((unsigned long long)v, bits);
    }
    if (type == CFDataGetTypeID()) {
        CFDataRef d = static_cast<CFDataRef>(value);
        return OSData::withBytes(CFDataGetBytePtr(d), unsigned(CFDataGetLength(d)));
    }
    if (type == CFArrayGetTypeID()) {
        CFArrayRef a = static_cast<CFArrayRef>(value);
        CFIndex n = CFArrayGetCount(a);
        OSArray* out = OSArray::withCapacity(unsigned(n));
        for (CFIndex i = 0; i < n; ++i) {
            OSObject* item = osFromCF(CFArrayGetValueAtIndex(a, i));
            // One bad element rejects the array: for a string, a CFNull and a number, the loop
            // stops at the CFNull, and releasing the array also frees the string already added.
            if (!item) {
                out->release();
                return nullptr;
            }
            out->setObject(item);
            item->release();
        }
        return out;
    }
    if (type == CFDictionaryGetTypeID()) {
        CFDictionaryRef d = static_cast<CFDictionaryRef>(value);
        CFIndex n = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        // Fills both vectors in matching positions; the pointers are borrowed from the dictionary
        // and are not released here.
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        OSDictionary* out = OSDictionary::withCapacity(unsigned(n));
        for (CFIndex i = 0; i < n; ++i) {
            const char* key =
                CFGetTypeID(keys[size_t(i)]) == CFStringGetTypeID()
                    ? CFStringGetCStringPtr(static_cast<CFStringRef>(keys[size_t(i)]), kCFStringEncodingUTF8)
                    : nullptr;
            // A key that is not a string leaves its value unconverted and ends in the same failure
            // as a value without a kernel form.
            OSObject* item = key ? osFromCF(values[size_t(i)]) : nullptr;
            if (!item) {
                out->release();
                return nullptr;
            }
            out->setObject(key, item);
            item->release();
        }
        return out;
    }
    return nullptr;
}

CFTypeRef cfFromOS(const OSObject* object) {
    if (!object) return nullptr;
    // OSSymbol derives from OSString, so symbols come out as plain strings too.
    if (auto* s = OSDynamicCast(OSString, object))
        return CFStringCreateWithCString(nullptr, s->getCStringNoCopy(), kCFStringEncodingUTF8);
    if (auto* b = OSDynamicCast(OSBoolean, object)) return b->isTrue() ? kCFBooleanTrue : kCFBooleanFalse;
    if (auto* n = OSDynamicCast(OSNumber, object)) {
        // Numbers of up to 32 bits become SInt32 and wider ones SInt64. The bits 0xFFFFFFFF
        // therefore read as -1 from a 32-bit number, but as 4294967295 from a 64-bit one.
        if (n->numberOfBits() <= 32) {
            SInt32 v = SInt32(n->unsigned32BitValue());
            return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
        }
        SInt64 v = SInt64(n->unsigned64BitValue());
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }
    if (auto* d = OSDynamicCast(OSData, object))
        return CFDataCreate(nullptr, static_cast<const UInt8*>(d->getBytesNoCopy()), CFIndex(d->getLength()));
    if (auto* a = OSDynamicCast(OSArray, object)) {
        CFMutableArrayRef out = CFArrayCreateMutable(nullptr, CFIndex(a->getCount()), &kCFTypeArrayCallBacks);
        // Skipped elements leave no gap: if the second of three has no CF form, the result has two
        // elements and the third moves to index 1.
        for (unsigned i = 0; i < a->getCount(); ++i)
            if (CFTypeRef item = cfFromOS(a->getObject(i))) {
                CFArrayAppendValue(out, item);
                CFRelease(item);
            }
        return out;
    }
    if (auto* d = OSDynamicCast(OSDictionary, object)) {
        CFMutableDictionaryRef out =
            CFDictionaryCreateMutable(nullptr, CFIndex(d->getCount()), &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
        for (unsigned i = 0; i < d->getCount(); ++i) {
            CFTypeRef item = cfFromOS(d->objectAt(i));
            if (!item) continue;  // a kernel object that does not serialise
            CFStringRef key =
                CFStringCreateWithCString(nullptr, d->keyAt(i)->getCStringNoCopy(), kCFStringEncodingUTF8);
            // The dictionary's callbacks retain key and value, so both local references can go
            // right after.
            CFDictionarySetValue(out, key, item);
            CFRelease(key);
            CFRelease(item);
        }
        return out;
    }
    return nullptr;
}

}  // namespace sim::iokit
