// Where each host bit lives in a bulk block, written as position rules rather
// than as a conversion loop, and the expected conversions built from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace oracle {

struct BitPos {
    size_t byte;
    unsigned bit;
};

// Bulk IN, 16-slot stream (8 frames of 64 bytes): host bit b (8..31) of slot s
// of frame f is bit s/2 of frame byte 32*(s%2) + (31-b).
inline BitPos in16(int f, int s, int b) {
    return {size_t(64 * f + 32 * (s % 2) + (31 - b)), unsigned(s / 2)};
}

// Bulk IN, 32-slot stream (4 frames of 128 bytes, read as little-endian words):
// host bit b of slot s of frame f is bit s/2 of word 32*(s%2) + (31-b).
inline BitPos in32(int f, int s, int b) {
    const int word = 32 * (s % 2) + (31 - b);
    const int wordBit = s / 2;
    return {size_t(128 * f + 2 * word + wordBit / 8), unsigned(wordBit % 8)};
}

// Bulk OUT (10 frames of 48 bytes): host bit b of slot s of frame f is bit s/2
// of frame byte 24*(s%2) + (31-b).
inline BitPos out16(int f, int s, int b) {
    return {size_t(48 * f + 24 * (s % 2) + (31 - b)), unsigned(s / 2)};
}

// Pravel IN: wire slot s of wire frame w is the little-endian word at 128w + 4s.
inline BitPos pravelIn(int w, int s, int b) {
    return {size_t(128 * w + 4 * s + b / 8), unsigned(b % 8)};
}
// Pravel OUT: wire slot s of wire frame w is 3 bytes at 96w + 3s: host bits
// 15..8, 23..16, 31..24.
inline BitPos pravelOut(int w, int s, int b) {
    return {size_t(96 * w + 3 * s + (b / 8 - 1)), unsigned(b % 8)};
}

inline bool bitAt(const uint8_t* block, BitPos p) {
    return (block[p.byte] >> p.bit) & 1u;
}
inline void setBit(uint8_t* block, BitPos p) {
    block[p.byte] |= uint8_t(1u << p.bit);
}

enum class Stream { Slot16, Slot32 };

inline int framesPerBlock(Stream s) {
    return s == Stream::Slot16 ? 8 : 4;
}

// Host samples of an N-channel bit-plane decoder: audio bits 31..8 gathered by
// the rule, bits 7..0 zero.
inline std::vector<int32_t> decodeBitPlane(Stream stream, int channels, const uint8_t* block) {
    const int frames = framesPerBlock(stream);
    std::vector<int32_t> out(size_t(frames * channels), 0);
    for (int f = 0; f < frames; ++f)
        for (int s = 0; s < channels; ++s) {
            uint32_t v = 0;
            for (int b = 8; b < 32; ++b) {
                const BitPos p = stream == Stream::Slot16 ? in16(f, s, b) : in32(f, s, b);
                if (bitAt(block, p)) v |= 1u << b;
            }
            out[size_t(f * channels + s)] = int32_t(v);
        }
    return out;
}

// Host samples of an N-channel Pravel decoder: channel c of host frame h is
// wire slot c*R + t of wire frame w, with R = 32/N, h = w*R + t; all 32 bits.
inline std::vector<int32_t> decodePravel(int channels, const uint8_t* block) {
    const int r = 32 / channels;
    std::vector<int32_t> out(128, 0);
    for (int h = 0; h < 128 / channels; ++h)
        for (int c = 0; c < channels; ++c) {
            uint32_t v = 0;
            for (int b = 0; b < 32; ++b)
                if (bitAt(block, pravelIn(h / r, c * r + h % r, b))) v |= 1u << b;
            out[size_t(h * channels + c)] = int32_t(v);
        }
    return out;
}

// The audio part (bytes 0..479) of a bit-plane OUT block whose slot s of frame
// f holds slot(f, s); only host bits 31..8 are carried.
inline void encodeBitPlane(const std::function<uint32_t(int f, int s)>& slot, uint8_t* block) {
    for (size_t i = 0; i < 480; ++i) block[i] = 0;
    for (int f = 0; f < 10; ++f)
        for (int s = 0; s < 16; ++s) {
            const uint32_t v = slot(f, s);
            for (int b = 8; b < 32; ++b)
                if ((v >> b) & 1u) setBit(block, out16(f, s, b));
        }
}

// The audio part of a Pravel OUT block from N-channel host frames.
inline void encodePravel(int channels, const int32_t* host, uint8_t* block) {
    const int r = 32 / channels;
    for (size_t i = 0; i < 480; ++i) block[i] = 0;
    for (int w = 0; w < 5; ++w)
        for (int s = 0; s < 32; ++s) {
            const uint32_t v = uint32_t(host[(w * r + s % r) * channels + s / r]);
            for (int b = 8; b < 32; ++b)
                if ((v >> b) & 1u) setBit(block, pravelOut(w, s, b));
        }
}

}  // namespace oracle
