/*
 * Implements the two boolean constants and immutable numbers. A number keeps its value in one of
 * two fields, a 64-bit integer or a double, and its type says which one is in use. The many public
 * type names are first folded into six canonical kinds, and both creating a number and reading it
 * back switch on those. Reading converts to the type asked for and reports whether the value
 * survived unchanged.
 */
#include <cmath>
#include <cstring>

#include "CFRuntime.h"

struct __CFBoolean : __CFObject {
    // The base is told not to count it as a live object, and being immortal it ignores retain and
    // release, as befits a static object that must never be deleted.
    explicit __CFBoolean(bool v) : __CFObject(false), value(v) { immortal = true; }
    CFTypeID typeID() const override { return kCFTypeIDBoolean; }
    std::string describe() const override { return value ? "true" : "false"; }
    bool value;
};

struct __CFNumber : __CFObject {
    CFTypeID typeID() const override { return kCFTypeIDNumber; }
    bool isFloat() const { return type == kCFNumberFloat32Type || type == kCFNumberFloat64Type; }
    // Two integers are compared exactly. As soon as one side is floating point both are compared
    // as doubles, so the integer 3 equals 3.0.
    bool equal(const __CFObject* other) const override {
        auto* o = static_cast<const __CFNumber*>(other);
        if (isFloat() || o->isFloat()) return asDouble() == o->asDouble();
        return i == o->i;
    }
    CFHashCode hash() const override {
        double d = asDouble();
        // A whole floating-point value hashes like the integer it equals, so 3.0 and 3 both give
        // 3. A value with a fraction, such as 2.5, is hashed by its bit pattern.
        if (!isFloat() || d == std::floor(d)) return CFHashCode(isFloat() ? (long long)d : i);
        CFHashCode h;
        std::memcpy(&h, &d, sizeof h);
        return h;
    }
    std::string describe() const override { return isFloat() ? std::to_string(f) : std::to_string(i); }
    double asDouble() const { return isFloat() ? f : double(i); }
    // Decides which of the two fields below is valid; the other stays 0.
    CFNumberType type = kCFNumberSInt64Type;  // one of the canonical kinds
    long long i = 0;
    double f = 0;
};

namespace {

__CFBoolean gTrue(true), gFalse(false);

// The canonical kind and byte size of each number type.
CFNumberType canonical(CFNumberType t) {
    // Names that depend on the platform get a fixed width here: long, CFIndex and NSInteger count
    // as 64 bits, and CGFloat as a double. An unknown type falls out of the switch and gives 0,
    // which callers treat as failure.
    switch (t) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return kCFNumberSInt8Type;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return kCFNumberSInt16Type;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return kCFNumberSInt32Type;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType:
            return kCFNumberSInt64Type;
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return kCFNumberFloat32Type;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            return kCFNumberFloat64Type;
    }
    return CFNumberType(0);
}

}  // namespace

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeID CFBooleanGetTypeID(void) {
    return kCFTypeIDBoolean;
}
Boolean CFBooleanGetValue(CFBooleanRef b) {
    return b && b->value;
}

CFTypeID CFNumberGetTypeID(void) {
    return kCFTypeIDNumber;
}

// valuePtr must point to a value of exactly the width the type names, because that many bytes are
// read through it. Integers are widened with their sign and a Float32 is widened to double.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
    CFNumberType kind = canonical(theType);
    if (!valuePtr || kind == 0) return nullptr;
    __CFNumber* n = new __CFNumber;
    n->type = kind;
    switch (kind) {
        case kCFNumberSInt8Type:
            n->i = *static_cast<const SInt8*>(valuePtr);
            break;
        case kCFNumberSInt16Type:
            n->i = *static_cast<const SInt16*>(valuePtr);
            break;
        case kCFNumberSInt32Type:
            n->i = *static_cast<const SInt32*>(valuePtr);
            break;
        case kCFNumberSInt64Type:
            n->i = *static_cast<const SInt64*>(valuePtr);
            break;
        case kCFNumberFloat32Type:
            n->f = *static_cast<const Float32*>(valuePtr);
            break;
        // Only Float64 can arrive here, since kind 0 was turned away above.
        default:
            n->f = *static_cast<const Float64*>(valuePtr);
            break;
    }
    return n;
}

// Gives the canonical kind, not the name used at creation: a number made as kCFNumberIntType
// reports kCFNumberSInt32Type.
CFNumberType CFNumberGetType(CFNumberRef n) {
    return n ? n->type : CFNumberType(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef n) {
    if (!n) return 0;
    switch (n->type) {
        case kCFNumberSInt8Type:
            return 1;
        case kCFNumberSInt16Type:
            return 2;
        case kCFNumberSInt32Type:
        case kCFNumberFloat32Type:
            return 4;
        default:
            return 8;
    }
}

Boolean CFNumberIsFloatType(CFNumberRef n) {
    return n && n->isFloat();
}

namespace {

// Converts the number to T, writes it out and returns whether converting back gives the original.
// The result is written even when it is not exact: 300 read as SInt8 stores 44 and returns false,
// and 1.5 read as SInt32 stores 1 and returns false.
template <class T>
bool store(const __CFNumber* n, void* out) {
    T v;
    bool exact;
    if (n->isFloat()) {
        v = T(n->f);
        exact = double(v) == n->f;
    } else {
        v = T(n->i);
        // Catches lost precision as well as lost range: 9007199254740993 becomes 9007199254740992
        // as a Float64, so the result is false.
        exact = (long long)v == n->i;
    }
    // Copied as bytes, so the caller's buffer need not be aligned for T.
    std::memcpy(out, &v, sizeof v);
    return exact;
}

}  // namespace

Boolean CFNumberGetValue(CFNumberRef n, CFNumberType theType, void* valuePtr) {
    if (!n || !valuePtr) return false;
    switch (canonical(theType)) {
        case kCFNumberSInt8Type:
            return store<SInt8>(n, valuePtr);
        case kCFNumberSInt16Type:
            return store<SInt16>(n, valuePtr);
        case kCFNumberSInt32Type:
            return store<SInt32>(n, valuePtr);
        case kCFNumberSInt64Type:
            return store<SInt64>(n, valuePtr);
        case kCFNumberFloat32Type:
            return store<Float32>(n, valuePtr);
        case kCFNumberFloat64Type:
            return store<Float64>(n, valuePtr);
        // An unknown type leaves the caller's buffer untouched.
        default:
            return false;
    }
}

// Both numbers must be non-null. Integers are compared as such, so large values that would round
// to the same double still order correctly. A NaN is neither less nor greater, so comparing with
// one gives kCFCompareEqualTo.
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
    if (a->isFloat() || b->isFloat()) {
        double x = a->asDouble(), y = b->asDouble();
        return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
    }
    return a->i < b->i ? kCFCompareLessThan : a->i > b->i ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
