// What the players play: every sample says which position of the stream it
// belongs to, so the checker needs nothing else to see a sample lost,
// repeated, shifted or corrupted.
//
// A frame of the product's two channels carries three fields, one byte of
// each channel per field (field f is bits 8f..8f+7 of both 24-bit samples),
// and each field belongs to one player at a time. A player's field holds a
// 14-bit code of the stream position p: x = (a * p + b) mod M, M = 16381 (a
// prime, so the ring's 65536 frames are not a multiple of it: a sample one
// ring too old shows as another position), with a and b the player's own; the
// low 7 bits go to channel 0, the high 7 to channel 1, each byte with its top
// bit set, so a field is never zero while its player is heard. The fields of
// the players add up without carries and without saturation (the third
// field's top bit is the sign: the sum is still the bytes side by side).
#pragma once

#include <cstdint>

namespace sim::soak {

constexpr uint32_t kFields = 3;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kModulus = 16381;

constexpr uint32_t powMod(uint64_t base, uint32_t exponent) {
    uint64_t result = 1;
    base %= kModulus;
    while (exponent) {
        if (exponent & 1) result = result * base % kModulus;
        base = base * base % kModulus;
        exponent >>= 1;
    }
    return uint32_t(result);
}

constexpr bool isPrime(uint32_t n) {
    for (uint32_t d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return n > 1;
}
static_assert(isPrime(kModulus));
static_assert(65536 % kModulus != 0);

// One player's code.
struct FieldCode {
    uint32_t a = 1, b = 0;
    uint32_t aInverse = 1;

    static FieldCode make(uint32_t a, uint32_t b) {
        FieldCode c;
        c.a = 1 + a % (kModulus - 1);
        c.b = b % kModulus;
        c.aInverse = powMod(c.a, kModulus - 2);
        return c;
    }
    uint32_t code(uint32_t position) const {
        return uint32_t((uint64_t(a) * (position % kModulus) + b) % kModulus);
    }
    // The position (mod M) a code says.
    uint32_t position(uint32_t x) const {
        return uint32_t(uint64_t(aInverse) * ((x + kModulus - b) % kModulus) % kModulus);
    }
};

// The field's byte on a channel for a code.
inline uint32_t fieldByte(uint32_t x, uint32_t channel) {
    return 0x80u | ((channel == 0 ? x : x >> 7) & 0x7Fu);
}

// The 24-bit sample a player writes for its field: its byte in place, as a
// signed 24-bit value.
inline int32_t fieldSample(uint32_t field, uint32_t x, uint32_t channel) {
    const uint32_t v = fieldByte(x, channel) << (8 * field);
    return int32_t(v << 8) >> 8;
}

// What a received frame says of one field.
struct FieldReading {
    bool zero = true;    // nobody heard
    bool valid = false;  // a code (both bytes marked and below M)
    uint32_t x = 0;
    uint32_t bytes[kChannels] = {0, 0};
};

inline FieldReading readField(const int32_t* frame, uint32_t field) {
    FieldReading r;
    for (uint32_t c = 0; c < kChannels; ++c) r.bytes[c] = (uint32_t(frame[c]) >> (8 * field)) & 0xFFu;
    r.zero = r.bytes[0] == 0 && r.bytes[1] == 0;
    if (r.zero) return r;
    r.x = (r.bytes[0] & 0x7Fu) | (r.bytes[1] & 0x7Fu) << 7;
    r.valid = (r.bytes[0] & 0x80u) && (r.bytes[1] & 0x80u) && r.x < kModulus;
    return r;
}

// The 24-bit sample a frame should have on a channel for the codes heard.
inline int32_t expectedSample(const uint32_t* codes, const bool* heard, uint32_t channel) {
    uint32_t v = 0;
    for (uint32_t f = 0; f < kFields; ++f)
        if (heard[f]) v |= fieldByte(codes[f], channel) << (8 * f);
    return int32_t(v << 8) >> 8;
}

}  // namespace sim::soak
