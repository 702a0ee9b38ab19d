// Key-value collections. With the CFType callbacks keys and values are
// retained and keys compared with CFEqual/CFHash; insertion order is kept.
#pragma once

#include <CoreFoundation/CFBase.h>

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
// Keys that the equal callback treats as the same must give the same hash, or a lookup can miss an
// entry that is present.
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);

// Keys need a hash callback as well as equality because they are looked up; the value callbacks
// below have no hash.
struct CFDictionaryKeyCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
    CFDictionaryHashCallBack hash;
};
struct CFDictionaryValueCallBacks {
    CFIndex version;
    CFDictionaryRetainCallBack retain;
    CFDictionaryReleaseCallBack release;
    CFDictionaryCopyDescriptionCallBack copyDescription;
    CFDictionaryEqualCallBack equal;
};
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
// Copies string keys instead of retaining them, so a mutable string used as a key can be changed
// later without disturbing the entry stored under its old text.
extern const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;
typedef void (*CFDictionaryApplierFunction)(const void* key, const void* value, void* context);

CFTypeID CFDictionaryGetTypeID(void);
// keys and values are parallel arrays of numValues pointers: keys[i] belongs to values[i]. Both
// are read during the call, so the C arrays can go afterwards.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef allocator, CFDictionaryRef theDict);
// The caller owns the result. Null callbacks store plain pointers, so the keys and values must
// then outlive their entries.
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                                     CFDictionaryRef theDict);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
// The result is borrowed: retain it before using it beyond the entry's removal or the dictionary's
// release. Null means an absent key or a stored null pointer.
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
// Tells those two cases apart: the return value reports presence, and the stored pointer goes to
// *value without a reference for the caller.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value);
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
// Searches by value, which the key hash cannot speed up, so the cost grows with the number of
// entries.
Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value);
// Each non-null array needs CFDictionaryGetCount slots, and the same index in both belongs to one
// entry. Pass null for an array that is not wanted.
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values);
// The applier must not add or remove entries of the dictionary being walked; collect the keys
// first and change it afterwards.
void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier, void* context);
// Add: only when the key is absent. Replace: only when present. Set: either.
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
// With only key A present, replacing B leaves the dictionary unchanged, whereas
// CFDictionarySetValue would add B.
void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);
void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict);
