// CoreFoundation's object model: every CF object is reference counted with
// CFRetain/CFRelease and compared with CFEqual. Functions named Create or
// Copy give the caller a reference to release; Get functions do not.
// Threads: objects may be shared between threads; a mutable object must not
// be changed while another thread reads it.
#pragma once

#include <MacTypes.h>

#include <cstdint>

typedef const void* CFTypeRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;

typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;

#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)
#define kCFAllocatorSystemDefault ((CFAllocatorRef) nullptr)
// "Do not free": only meaningful as a deallocator argument.
extern const CFAllocatorRef kCFAllocatorNull;

enum : CFIndex { kCFNotFound = -1 };

typedef enum : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
} CFComparisonResult;

typedef CFComparisonResult (*CFComparatorFunction)(const void* val1, const void* val2, void* context);

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    return CFRange{location, length};
}

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CFHashCode CFHash(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);
// A text that describes the object (for logs); the caller releases it.
CFStringRef CFCopyDescription(CFTypeRef cf);
// Writes the description to standard error.
void CFShow(CFTypeRef obj);
