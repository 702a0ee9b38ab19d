/*
 * Holds 128-bit UUIDs as runtime objects and converts them to and from text, single bytes and the
 * CFUUIDBytes struct. The creating functions end in a new __CFUUID over a 16-byte array, and
 * equality, hash and text form all derive from that array. Constant UUIDs take another path: a
 * table keyed by the bytes hands out one shared object per value. The random generator and that
 * table are the shared state, each behind its own mutex.
 */
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "CFRuntime.h"

using UUIDBytes = std::array<UInt8, 16>;

struct __CFUUID : __CFObject {
    explicit __CFUUID(const UUIDBytes& b, bool counted = true) : __CFObject(counted), bytes(b) {}
    CFTypeID typeID() const override { return kCFTypeIDUUID; }
    bool equal(const __CFObject* other) const override {
        // The cast is unchecked, so other must already be known to be a UUID.
        return bytes == static_cast<const __CFUUID*>(other)->bytes;
    }
    CFHashCode hash() const override {
        CFHashCode h = 1469598103934665603ull;
        // Xor before multiply makes a byte's position count, and the unsigned product simply
        // wraps. Equal bytes give equal hashes, in step with equal().
        for (UInt8 b : bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
    std::string describe() const override {
        // 32 hex digits, 4 hyphens and the terminator make 37.
        char text[37];
        const UInt8* b = bytes.data();
        std::snprintf(
            text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
            b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return text;
    }
    UUIDBytes bytes;
};

namespace {

UUIDBytes fromStruct(const CFUUIDBytes& s) {
    UUIDBytes b;
    std::memcpy(b.data(), &s, 16);
    return b;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

static_assert(sizeof(CFUUIDBytes) == 16);

CFTypeID CFUUIDGetTypeID(void) {
    return kCFTypeIDUUID;
}

CFUUIDRef CFUUIDCreate(CFAllocatorRef) {
    static std::mutex m;
    static std::mt19937_64 random{std::random_device{}()};
    UUIDBytes b;
    {
        // The generator's state is shared by all callers, so drawing from it is locked.
        std::lock_guard<std::mutex> g(m);
        for (auto& x : b) x = UInt8(random());
    }
    // Keeps the low four bits and sets the high ones to 4: 0xAB becomes 0x4B.
    b[6] = UInt8((b[6] & 0x0F) | 0x40);  // version 4
    // Forces the top two bits to 10, so 0xFF becomes 0xBF.
    b[8] = UInt8((b[8] & 0x3F) | 0x80);
    return new __CFUUID(b);
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                UInt8 b13, UInt8 b14, UInt8 b15) {
    return new __CFUUID(UUIDBytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15});
}

CFUUIDRef CFUUIDCreateFromString(CFAllocatorRef, CFStringRef uuidStr) {
    char text[64];
    if (!uuidStr || !CFStringGetCString(uuidStr, text, sizeof text, kCFStringEncodingASCII)) return nullptr;
    if (std::strlen(text) != 36) return nullptr;
    UUIDBytes b{};
    size_t n = 0;
    // The groups between hyphens have even lengths (8, 4, 4, 4, 12), so text[i + 1] stays inside
    // its group and n ends at 16.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return nullptr;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return nullptr;
        b[n++] = UInt8(hi << 4 | lo);
        i += 2;
    }
    return new __CFUUID(b);
}

CFStringRef CFUUIDCreateString(CFAllocatorRef, CFUUIDRef uuid) {
    if (!uuid) return nullptr;
    return CFStringCreateWithCString(nullptr, uuid->describe().c_str(), kCFStringEncodingASCII);
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
                                         UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10,
                                         UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14, UInt8 b15) {
    static std::mutex* m = new std::mutex;
    static auto* table = new std::map<UUIDBytes, __CFUUID*>;
    const UUIDBytes b{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    // Lookup and insertion share one lock, so two threads asking for the same new bytes get the
    // same object.
    std::lock_guard<std::mutex> g(*m);
    auto& slot = (*table)[b];
    if (!slot) {
        slot = new __CFUUID(b, false);
        slot->immortal = true;
    }
    return slot;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid) {
    CFUUIDBytes out{};
    if (uuid) std::memcpy(&out, uuid->bytes.data(), 16);
    return out;
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
    return new __CFUUID(fromStruct(bytes));
}
