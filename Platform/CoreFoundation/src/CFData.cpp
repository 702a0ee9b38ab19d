/*
 * Implements byte buffers on top of a vector that each object owns. Creation copies the caller's
 * bytes, so the source can be freed or changed afterwards. Mutable and immutable data share one
 * struct, and the calls that change data check its flag and do nothing when it is not set.
 */
#include <cstring>
#include <vector>

#include "CFRuntime.h"

struct __CFData : __CFObject {
    CFTypeID typeID() const override { return kCFTypeIDData; }
    bool equal(const __CFObject* other) const override {
        return bytes == static_cast<const __CFData*>(other)->bytes;
    }
    // The xor comes before the multiplication, so the order of the bytes affects the result. The
    // arithmetic is unsigned and may wrap.
    CFHashCode hash() const override {
        CFHashCode h = 1469598103934665603ull;
        for (UInt8 b : bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
    std::string describe() const override { return "<CFData " + std::to_string(bytes.size()) + " bytes>"; }
    std::vector<UInt8> bytes;
    bool mutableData = false;
};

CFTypeID CFDataGetTypeID(void) {
    return kCFTypeIDData;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
    if (length < 0 || (!bytes && length)) return nullptr;
    __CFData* d = new __CFData;
    if (length) d->bytes.assign(bytes, bytes + length);
    return d;
}

// Makes a new immutable object even when the source is immutable, so later changes to a mutable
// source do not show in the copy.
CFDataRef CFDataCreateCopy(CFAllocatorRef a, CFDataRef d) {
    return d ? CFDataCreate(a, d->bytes.data(), CFIndex(d->bytes.size())) : nullptr;
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity) {
    __CFData* d = new __CFData;
    d->mutableData = true;
    // The capacity only reserves memory: the length starts at 0 and may grow beyond it.
    if (capacity > 0) d->bytes.reserve(size_t(capacity));
    return d;
}

// A null source gives empty mutable data, not null.
CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef a, CFIndex capacity, CFDataRef source) {
    CFMutableDataRef d = CFDataCreateMutable(a, capacity);
    if (source) d->bytes = source->bytes;
    return d;
}

CFIndex CFDataGetLength(CFDataRef d) {
    return d ? CFIndex(d->bytes.size()) : 0;
}
// The pointer belongs to the data object. A change of length may move the buffer, so fetch it
// again after appending or resizing.
const UInt8* CFDataGetBytePtr(CFDataRef d) {
    return d ? d->bytes.data() : nullptr;
}
UInt8* CFDataGetMutableBytePtr(CFMutableDataRef d) {
    return d && d->mutableData ? d->bytes.data() : nullptr;
}

void CFDataGetBytes(CFDataRef d, CFRange range, UInt8* buffer) {
    if (!d || !buffer || range.location < 0 || range.length < 0 ||
        size_t(range.location + range.length) > d->bytes.size())
        return;
    std::memcpy(buffer, d->bytes.data() + range.location, size_t(range.length));
}

void CFDataSetLength(CFMutableDataRef d, CFIndex length) {
    // Growing adds zero bytes and shrinking cuts off the end: 2 bytes set to length 4 keep their
    // values and gain two zeros.
    if (d && d->mutableData && length >= 0) d->bytes.resize(size_t(length), 0);
}

void CFDataAppendBytes(CFMutableDataRef d, const UInt8* bytes, CFIndex length) {
    if (d && d->mutableData && bytes && length > 0) d->bytes.insert(d->bytes.end(), bytes, bytes + length);
}
