// Builds raw USB descriptors for the descriptor-model tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace desc {

using Bytes = std::vector<uint8_t>;

// Bytes is an alias for std::vector, so argument-dependent lookup searches std and misses these
// operators. Code outside desc needs a using-directive, as in the test file.
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
    return a += b;
}

// Packs the low 24 bits, least significant byte first: 48000 is 0xBB80 and becomes 80 BB 00.
// Higher bits are dropped.
inline Bytes u24(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

inline Bytes device(uint16_t vid, uint16_t pid, uint16_t release, uint8_t cls = 0xEF,
                    uint8_t numConfigs = 1) {
    return {18,
            1,
            0x00,
            0x02,
            cls,
            2,
            1,
            64,
            uint8_t(vid),
            uint8_t(vid >> 8),
            uint8_t(pid),
            uint8_t(pid >> 8),
            uint8_t(release),
            uint8_t(release >> 8),
            1,
            2,
            3,
            numConfigs};
}

// A configuration descriptor in front of `body`, with the total length filled in.
inline Bytes config(uint8_t numInterfaces, uint8_t value, const Bytes& body) {
    // The total counts these nine header bytes too: a body of one bare interface descriptor gives
    // 18, stored as 18, 0.
    uint16_t total = uint16_t(9 + body.size());
    Bytes b{9, 2, uint8_t(total), uint8_t(total >> 8), numInterfaces, value, 0, 0x80, 50};
    return b + body;
}

inline Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls, uint8_t sub,
                       uint8_t protocol = 0) {
    return {9, 4, number, alternate, endpoints, cls, sub, protocol, 0};
}

// The synchronisation values are already shifted to bits 2 and 3, ready to be ORed with a transfer
// type: kIso | kAdaptive is 9.
enum : uint8_t { kIso = 1, kBulk = 2, kInterrupt = 3, kAsync = 1 << 2, kAdaptive = 2 << 2, kSync = 3 << 2 };

inline Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval,
                      uint8_t length = 7) {
    Bytes b{length, 5, address, attributes, uint8_t(maxPacket), uint8_t(maxPacket >> 8), interval};
    // Only a length of 9 adds the two trailing bytes. Another value changes the length byte alone
    // and still yields seven bytes.
    if (length == 9) b.insert(b.end(), {0, 0});
    return b;
}

inline Bytes classEndpoint(uint8_t attributes = 0, uint8_t lockUnits = 0, uint16_t lockDelay = 0) {
    return {7, 0x25, 1, attributes, lockUnits, uint8_t(lockDelay), uint8_t(lockDelay >> 8)};
}

// A Type I format descriptor with discrete rates.
inline Bytes typeI(uint8_t channels, uint8_t bits, std::initializer_list<uint32_t> rates) {
    // Eight header bytes plus three per rate: two rates give 14. The bit depth is rounded up to
    // whole bytes, so 20 bits take 3.
    Bytes b{uint8_t(8 + 3 * rates.size()), 0x24, 2, 1, channels, uint8_t((bits + 7) / 8), bits,
            uint8_t(rates.size())};
    for (uint32_t r : rates) b += u24(r);
    return b;
}

inline Bytes typeIRange(uint8_t channels, uint8_t bits, uint32_t lower, uint32_t upper) {
    // A rate count of zero marks a continuous range, whose two bounds fill the six bytes after the
    // header.
    Bytes b{14, 0x24, 2, 1, channels, uint8_t((bits + 7) / 8), bits, 0};
    return b + u24(lower) + u24(upper);
}

inline Bytes asGeneral() {
    return {7, 0x24, 1, 1, 1, 1, 0};
}
inline Bytes acHeader() {
    return {9, 0x24, 1, 0, 1, 9, 0, 1, 1};
}

// One streaming alternate: interface descriptor, class descriptors, one
// isochronous endpoint with its class endpoint descriptor.
inline Bytes streamingAlternate(uint8_t number, uint8_t alternate, uint8_t address, uint16_t maxPacket,
                                uint8_t channels, uint8_t bits, std::initializer_list<uint32_t> rates) {
    return interface(number, alternate, 1, 1, 2) + asGeneral() + typeI(channels, bits, rates) +
           endpoint(address, kIso | kAsync, maxPacket, 1) + classEndpoint();
}

}  // namespace desc
