/*
 * Implements arrays and dictionaries as vectors of untyped pointers. What it means to hold or
 * compare a value is decided by the callbacks given at creation, which are reduced to one internal
 * Callbacks form that both containers use. Values are retained through keep() on the way in and
 * released through drop() on removal, replacement or destruction of the container. Mutable and
 * immutable containers share one struct, and a flag set at creation makes the mutating calls do
 * nothing on an immutable one. Getters hand out the stored pointer without retaining it.
 */
#include <algorithm>
#include <vector>

#include "CFRuntime.h"

namespace {

// CFRetain and CFRelease abort on null, so these wrappers let a collection hold null values.
const void* typeRetain(CFAllocatorRef, const void* v) {
    return v ? CFRetain(v) : v;
}
void typeRelease(CFAllocatorRef, const void* v) {
    if (v) CFRelease(v);
}
CFStringRef typeDescription(const void* v) {
    return CFCopyDescription(v);
}
Boolean typeEqual(const void* a, const void* b) {
    return CFEqual(a, b);
}
CFHashCode typeHash(const void* v) {
    return CFHash(v);
}

// What a collection does with the values it holds.
struct Callbacks {
    // A missing callback has a meaning: without retain and release the pointers are merely stored,
    // without equal they match by address alone, and without hash the address itself is the hash.
    CFArrayRetainCallBack retain = nullptr;
    CFArrayReleaseCallBack release = nullptr;
    CFArrayEqualCallBack equal = nullptr;
    CFDictionaryHashCallBack hash = nullptr;

    // The result has to be stored in place of the argument, since a retain callback may return a
    // different pointer.
    const void* keep(const void* v) const { return retain ? retain(nullptr, v) : v; }
    void drop(const void* v) const {
        if (release) release(nullptr, v);
    }
    // Identical pointers match without asking the callback, so a null value matches null.
    bool same(const void* a, const void* b) const { return a == b || (equal && equal(a, b)); }
    CFHashCode hashOf(const void* v) const {
        return hash ? hash(v) : CFHashCode(reinterpret_cast<uintptr_t>(v));
    }
};

// A null callback struct leaves the members null, which gives a collection of plain pointers that
// it does not own.
Callbacks fromArray(const CFArrayCallBacks* cb) {
    Callbacks c;
    if (cb) {
        c.retain = cb->retain;
        c.release = cb->release;
        c.equal = cb->equal;
    }
    return c;
}

Callbacks fromKeys(const CFDictionaryKeyCallBacks* cb) {
    Callbacks c;
    if (cb) {
        c.retain = cb->retain;
        c.release = cb->release;
        c.equal = cb->equal;
        c.hash = cb->hash;
    }
    return c;
}

Callbacks fromValues(const CFDictionaryValueCallBacks* cb) {
    Callbacks c;
    if (cb) {
        c.retain = cb->retain;
        c.release = cb->release;
        c.equal = cb->equal;
    }
    return c;
}

// Both parts are known to be non-negative before the casts, so the unsigned sum cannot wrap. An
// empty range at the very end is accepted: with 3 values, location 3 and length 0 pass, while
// location 2 and length 2 fail.
bool rangeOk(CFRange r, size_t count) {
    return r.location >= 0 && r.length >= 0 && size_t(r.location) + size_t(r.length) <= count;
}

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, typeDescription, typeEqual};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, typeRetain, typeRelease, typeDescription, typeEqual, typeHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = kCFTypeDictionaryKeyCallBacks;
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease,
                                                                    typeDescription, typeEqual};

// --- arrays

struct __CFArray : __CFObject {
    ~__CFArray() override {
        for (const void* v : values) cb.drop(v);
    }
    CFTypeID typeID() const override { return kCFTypeIDArray; }
    // CFEqual has already checked that both are arrays. The order of the values counts, and they
    // are compared with this array's callbacks, not the other's.
    bool equal(const __CFObject* other) const override {
        auto* o = static_cast<const __CFArray*>(other);
        if (o->values.size() != values.size()) return false;
        for (size_t i = 0; i < values.size(); ++i)
            if (!cb.same(values[i], o->values[i])) return false;
        return true;
    }
    // Equal arrays have equal lengths, so the length is a valid hash, though arrays of the same
    // length all collide.
    CFHashCode hash() const override { return values.size(); }
    std::string describe() const override {
        std::string s = "(";
        for (size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + cfDescribe(values[i]);
        return s + ")";
    }
    Callbacks cb;
    // The caller's struct is kept whole beside the reduced form so that a copy can be created with
    // the same callbacks. hasCallbacks tells a null struct from one that was given.
    CFArrayCallBacks publicCallbacks{};
    bool hasCallbacks = false;
    std::vector<const void*> values;
    bool mutableArray = false;
};

CFTypeID CFArrayGetTypeID(void) {
    return kCFTypeIDArray;
}

static __CFArray* newArray(const CFArrayCallBacks* callBacks, bool isMutable) {
    __CFArray* a = new __CFArray;
    a->cb = fromArray(callBacks);
    if (callBacks) {
        a->publicCallbacks = *callBacks;
        a->hasCallbacks = true;
    }
    a->mutableArray = isMutable;
    return a;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
    // A null value list is accepted only for an empty array.
    if (numValues < 0 || (!values && numValues)) return nullptr;
    __CFArray* a = newArray(callBacks, false);
    for (CFIndex i = 0; i < numValues; ++i) a->values.push_back(a->cb.keep(values[i]));
    return a;
}

// The capacity is ignored, and the array grows as needed.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    return newArray(callBacks, true);
}

// The copy is shallow: it holds the same values, each retained once more through the source's
// callbacks, so either array can be released first. The source's own mutability does not matter.
static __CFArray* copyArray(CFArrayRef source, bool isMutable) {
    if (!source) return nullptr;
    __CFArray* a = newArray(source->hasCallbacks ? &source->publicCallbacks : nullptr, isMutable);
    for (const void* v : source->values) a->values.push_back(a->cb.keep(v));
    return a;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
    return copyArray(theArray, false);
}
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray) {
    return copyArray(theArray, true);
}

CFIndex CFArrayGetCount(CFArrayRef a) {
    return a ? CFIndex(a->values.size()) : 0;
}

// Null is returned for a bad index as well as for a stored null. The caller gets no reference of
// its own, so it must retain a value that has to outlive its place in the array.
const void* CFArrayGetValueAtIndex(CFArrayRef a, CFIndex idx) {
    if (!a || idx < 0 || size_t(idx) >= a->values.size()) return nullptr;
    return a->values[size_t(idx)];
}

// The buffer needs room for range.length pointers. A range that does not fit copies nothing at all
// and leaves the buffer as it was.
void CFArrayGetValues(CFArrayRef a, CFRange range, const void** values) {
    if (!a || !values || !rangeOk(range, a->values.size())) return;
    std::copy_n(a->values.begin() + range.location, range.length, values);
}

// The index returned counts from the start of the array, not of the range. With values a, b, a and
// a range of location 1 and length 2, looking for a gives 2.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef a, CFRange range, const void* value) {
    if (!a || !rangeOk(range, a->values.size())) return kCFNotFound;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (a->cb.same(a->values[size_t(i)], value)) return i;
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef a, CFRange range, const void* value) {
    return CFArrayGetFirstIndexOfValue(a, range, value) != kCFNotFound;
}

// The range is checked once, before the first call, so the applier must not shrink the array while
// it runs.
void CFArrayApplyFunction(CFArrayRef a, CFRange range, CFArrayApplierFunction applier, void* context) {
    if (!a || !applier || !rangeOk(range, a->values.size())) return;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        applier(a->values[size_t(i)], context);
}

void CFArrayAppendValue(CFMutableArrayRef a, const void* value) {
    if (a && a->mutableArray) a->values.push_back(a->cb.keep(value));
}

// An index equal to the count is allowed and appends.
void CFArrayInsertValueAtIndex(CFMutableArrayRef a, CFIndex idx, const void* value) {
    if (!a || !a->mutableArray || idx < 0 || size_t(idx) > a->values.size()) return;
    a->values.insert(a->values.begin() + idx, a->cb.keep(value));
}

// Replaces the value at idx, or appends when idx equals the count.
void CFArraySetValueAtIndex(CFMutableArrayRef a, CFIndex idx, const void* value) {
    if (!a || !a->mutableArray || idx < 0 || size_t(idx) > a->values.size()) return;
    if (size_t(idx) == a->values.size()) {
        a->values.push_back(a->cb.keep(value));
        return;
    }
    // The new value is retained before the old one is released. If both are the same object and
    // the array holds its last reference, the opposite order would destroy it before it is stored
    // again.
    const void* old = a->values[size_t(idx)];
    a->values[size_t(idx)] = a->cb.keep(value);
    a->cb.drop(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef a, CFIndex idx) {
    if (!a || !a->mutableArray || idx < 0 || size_t(idx) >= a->values.size()) return;
    // The value leaves the vector before it is released, so code run by the release no longer
    // finds it in the array.
    const void* old = a->values[size_t(idx)];
    a->values.erase(a->values.begin() + idx);
    a->cb.drop(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef a) {
    if (!a || !a->mutableArray) return;
    // The array is emptied before the first release, so a release that leads back to this array
    // sees it empty and not half released.
    std::vector<const void*> old;
    old.swap(a->values);
    for (const void* v : old) a->cb.drop(v);
}

// --- dictionaries

struct __CFDictionary : __CFObject {
    ~__CFDictionary() override {
        for (auto& e : entries) {
            keyCb.drop(e.key);
            valueCb.drop(e.value);
        }
    }
    CFTypeID typeID() const override { return kCFTypeIDDictionary; }
    // Order does not matter: {a=1, b=2} equals {b=2, a=1}. Keys within a dictionary are unique, so
    // with equal sizes it is enough to find each key of this one in the other with the same value.
    bool equal(const __CFObject* other) const override {
        auto* o = static_cast<const __CFDictionary*>(other);
        if (o->entries.size() != entries.size()) return false;
        for (auto& e : entries) {
            int i = o->find(e.key);
            if (i < 0 || !valueCb.same(e.value, o->entries[size_t(i)].value)) return false;
        }
        return true;
    }
    CFHashCode hash() const override { return entries.size(); }
    std::string describe() const override {
        std::string s = "{";
        for (size_t i = 0; i < entries.size(); ++i)
            s += (i ? ", " : "") + cfDescribe(entries[i].key) + " = " + cfDescribe(entries[i].value);
        return s + "}";
    }
    // A linear search that compares the stored hashes first and calls the equality callback only
    // where they agree. Keys that count as equal must therefore hash alike, and a key must not
    // change its hash while it is in the dictionary. Returns -1 when the key is absent.
    int find(const void* key) const {
        CFHashCode h = keyCb.hashOf(key);
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].hash == h && keyCb.same(entries[i].key, key)) return int(i);
        return -1;
    }
    struct Entry {
        const void* key;
        const void* value;
        // Computed once at insertion, so a lookup hashes only the key it is asked for.
        CFHashCode hash;
    };
    Callbacks keyCb, valueCb;
    CFDictionaryKeyCallBacks publicKeys{};
    CFDictionaryValueCallBacks publicValues{};
    bool hasKeys = false, hasValues = false;
    std::vector<Entry> entries;
    bool mutableDict = false;
};

CFTypeID CFDictionaryGetTypeID(void) {
    return kCFTypeIDDictionary;
}

static __CFDictionary* newDict(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values,
                               bool isMutable) {
    __CFDictionary* d = new __CFDictionary;
    d->keyCb = fromKeys(keys);
    d->valueCb = fromValues(values);
    if (keys) {
        d->publicKeys = *keys;
        d->hasKeys = true;
    }
    if (values) {
        d->publicValues = *values;
        d->hasValues = true;
    }
    d->mutableDict = isMutable;
    return d;
}

// The one place where entries are added or changed. The flags give the public calls their meaning:
// add without replace leaves an existing key alone, replace without add ignores a missing key, and
// both together set the value in either case.
static void setValue(__CFDictionary* d, const void* key, const void* value, bool add, bool replace) {
    int i = d->find(key);
    if (i >= 0) {
        if (!replace) return;
        auto& e = d->entries[size_t(i)];
        // The key already stored stays and only the value is exchanged. The new value is retained
        // before the old one is released, in case they are the same object.
        const void* old = e.value;
        e.value = d->valueCb.keep(value);
        d->valueCb.drop(old);
        return;
    }
    if (!add) return;
    d->entries.push_back({d->keyCb.keep(key), d->valueCb.keep(value), d->keyCb.hashOf(key)});
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    // Null key or value lists are accepted only when there are no pairs.
    if (numValues < 0 || ((!keys || !values) && numValues)) return nullptr;
    __CFDictionary* d = newDict(keyCallBacks, valueCallBacks, false);
    // A repeated key keeps its first position and takes the last value: keys a, b, a with values
    // 1, 2, 3 give a=3, b=2.
    for (CFIndex i = 0; i < numValues; ++i) setValue(d, keys[i], values[i], true, true);
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex,
                                                 const CFDictionaryKeyCallBacks* keys,
                                                 const CFDictionaryValueCallBacks* values) {
    return newDict(keys, values, true);
}

// Goes through setValue so that the copy retains each key and value itself. Null callbacks in the
// source stay null in the copy.
static __CFDictionary* copyDict(CFDictionaryRef source, bool isMutable) {
    if (!source) return nullptr;
    __CFDictionary* d = newDict(source->hasKeys ? &source->publicKeys : nullptr,
                                source->hasValues ? &source->publicValues : nullptr, isMutable);
    for (auto& e : source->entries) setValue(d, e.key, e.value, true, true);
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
    return copyDict(theDict, false);
}
CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex, CFDictionaryRef theDict) {
    return copyDict(theDict, true);
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) {
    return d ? CFIndex(d->entries.size()) : 0;
}

// A missing key and a key stored with a null value both give null; CFDictionaryGetValueIfPresent
// tells them apart.
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
    if (!d) return nullptr;
    int i = d->find(key);
    return i < 0 ? nullptr : d->entries[size_t(i)].value;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef d, const void* key, const void** value) {
    if (!d) return false;
    int i = d->find(key);
    if (i < 0) return false;
    if (value) *value = d->entries[size_t(i)].value;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef d, const void* key) {
    return d && d->find(key) >= 0;
}

Boolean CFDictionaryContainsValue(CFDictionaryRef d, const void* value) {
    if (!d) return false;
    for (auto& e : d->entries)
        if (d->valueCb.same(e.value, value)) return true;
    return false;
}

// Either buffer may be null if it is not wanted; the other needs room for CFDictionaryGetCount
// pointers. Position i in both belongs to the same entry, and nothing is retained for the caller.
void CFDictionaryGetKeysAndValues(CFDictionaryRef d, const void** keys, const void** values) {
    if (!d) return;
    for (size_t i = 0; i < d->entries.size(); ++i) {
        if (keys) keys[i] = d->entries[i].key;
        if (values) values[i] = d->entries[i].value;
    }
}

// The loop walks the live entries, so the applier must not add or remove any.
void CFDictionaryApplyFunction(CFDictionaryRef d, CFDictionaryApplierFunction applier, void* context) {
    if (!d || !applier) return;
    for (auto& e : d->entries) applier(e.key, e.value, context);
}

void CFDictionaryAddValue(CFMutableDictionaryRef d, const void* key, const void* value) {
    if (d && d->mutableDict) setValue(d, key, value, true, false);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef d, const void* key, const void* value) {
    if (d && d->mutableDict) setValue(d, key, value, false, true);
}

void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value) {
    if (d && d->mutableDict) setValue(d, key, value, true, true);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef d, const void* key) {
    if (!d || !d->mutableDict) return;
    int i = d->find(key);
    if (i < 0) return;
    // The entry is copied out because the erase destroys it in the vector. The releases come last,
    // since the key passed in may be the stored one and must stay alive for the lookup.
    auto e = d->entries[size_t(i)];
    d->entries.erase(d->entries.begin() + i);
    d->keyCb.drop(e.key);
    d->valueCb.drop(e.value);
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef d) {
    if (!d || !d->mutableDict) return;
    // As with arrays, the dictionary is already empty when the first release runs.
    std::vector<__CFDictionary::Entry> old;
    old.swap(d->entries);
    for (auto& e : old) {
        d->keyCb.drop(e.key);
        d->valueCb.drop(e.value);
    }
}
