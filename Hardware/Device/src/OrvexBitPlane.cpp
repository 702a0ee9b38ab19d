#include "sim/device/OrvexBitPlane.h"

#include <bit>
#include <cstring>

namespace sim {

namespace {

// Blocks are read and written as the host's 64-bit words.
static_assert(std::endian::native == std::endian::little);

int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

uint64_t load64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

void or64(uint8_t* p, uint64_t bits) {
    const uint64_t w = load64(p) | bits;
    std::memcpy(p, &w, sizeof w);
}

// Eight bits of a sample, the most significant first, spread by table into
// eight units (bytes, or 16-bit words) at each unit's bit 0; a lane's bits
// are then shifted to its bit and or'ed into the units.
struct SpreadTables {
    uint64_t narrow[256] = {};   // 8 byte units
    uint64_t wide[256][2] = {};  // 8 word units, 4 to a 64-bit word
    constexpr SpreadTables() {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < 8; ++i)
                if ((b >> (7 - i)) & 1u) {
                    narrow[b] |= uint64_t(1) << (8 * i);
                    wide[b][i / 4] |= uint64_t(1) << (16 * (i % 4));
                }
    }
};
constexpr SpreadTables kSpread;

// Or's the 24 bits of `sample` into bit `lane` of the 24 units at `units`
// (unit j: bit 23 - j).
void putLane(uint8_t* units, bool wide, unsigned lane, uint32_t sample) {
    for (unsigned p = 0; p < 3; ++p) {
        const unsigned byte = (sample >> (16 - 8 * p)) & 0xFF;
        if (!byte) continue;
        if (wide) {
            or64(units + 16 * p, kSpread.wide[byte][0] << lane);
            or64(units + 16 * p + 8, kSpread.wide[byte][1] << lane);
        } else {
            or64(units + 8 * p, kSpread.narrow[byte] << lane);
        }
    }
}

// Transposes an 8x8 bit matrix held row by row in the bytes of `x`: bit c of
// byte r goes to bit r of byte c.
uint64_t transpose8(uint64_t x) {
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// The eight 24-bit lanes of 24 byte units (`stride` bytes apart): each group
// of eight units transposed gives one byte of every lane.
void unitsToLanes(const uint8_t* units, size_t stride, uint32_t lanes[8]) {
    uint64_t planes[3];
    for (unsigned p = 0; p < 3; ++p) {
        uint64_t t = 0;
        for (unsigned b = 0; b < 8; ++b) t |= uint64_t(units[(8 * p + b) * stride]) << (8 * (7 - b));
        planes[p] = transpose8(t);
    }
    for (unsigned k = 0; k < 8; ++k)
        lanes[k] = uint32_t((planes[0] >> (8 * k)) & 0xFF) << 16 |
                   uint32_t((planes[1] >> (8 * k)) & 0xFF) << 8 | uint32_t((planes[2] >> (8 * k)) & 0xFF);
}

// One half-frame's slots first, first + 2, ... below `channels` from its 24
// units of `unitBytes` (1 or 2, little endian).
void scatter(const uint8_t* units, unsigned unitBytes, int32_t* frame, uint32_t channels, unsigned first) {
    for (unsigned byte = 0; byte < unitBytes; ++byte) {
        uint32_t lanes[8];
        unitsToLanes(units + byte, unitBytes, lanes);
        for (unsigned k = 0; k < 8; ++k) {
            const uint32_t slot = first + 2 * (8 * byte + k);
            if (slot < channels) frame[slot] = signExtend24(lanes[k]);
        }
    }
}

// Frames of `channels` samples into frames of `frameBytes`, slot c of a
// frame in lane c / 2 of the half (`halfBytes` apart) that c % 2 says.
void writeFrames(uint8_t* block, uint32_t frames, size_t frameBytes, size_t halfBytes, bool wide,
                 const int32_t* samples, uint32_t channels, uint32_t sent) {
    for (uint32_t f = 0; f < frames; ++f) {
        uint8_t* frame = block + f * frameBytes;
        const int32_t* s = samples + size_t(f) * channels;
        for (uint32_t c = 0; c < sent; ++c)
            if (s[c] & 0xFFFFFF) putLane(frame + (c & 1) * halfBytes, wide, c / 2, uint32_t(s[c]));
    }
}

}  // namespace

void writeBulkInBlock(uint8_t* block, unsigned slots, const int32_t* samples, uint32_t channels) {
    std::memset(block, 0, kBulkBlockBytes);
    const bool wide = slots != 16;
    writeFrames(block, bulkInFrames(slots), wide ? 128 : 64, wide ? 64 : 32, wide, samples, channels,
                channels < slots ? channels : slots);
}

void readBulkInBlock(const uint8_t* block, unsigned slots, int32_t* samples, uint32_t channels) {
    const bool wide = slots != 16;
    const unsigned unitBytes = wide ? 2 : 1;
    const size_t frameBytes = wide ? 128 : 64;
    for (uint32_t f = 0; f < bulkInFrames(slots); ++f) {
        const uint8_t* frame = block + f * frameBytes;
        int32_t* s = samples + size_t(f) * channels;
        for (uint32_t c = 0; c < channels; ++c) s[c] = 0;
        const uint32_t kept = channels < slots ? channels : slots;
        scatter(frame, unitBytes, s, kept, 0);
        scatter(frame + 32 * unitBytes, unitBytes, s, kept, 1);
    }
}

void readBulkOutBlock(const uint8_t* block, int32_t* samples, uint32_t channels) {
    for (uint32_t f = 0; f < kBulkOutFrames; ++f) {
        const uint8_t* frame = block + f * 48;
        int32_t* s = samples + size_t(f) * channels;
        for (uint32_t c = 0; c < channels; ++c) s[c] = 0;
        const uint32_t kept = channels < 16 ? channels : 16;
        scatter(frame, 1, s, kept, 0);
        scatter(frame + 24, 1, s, kept, 1);
    }
}

void writeBulkOutBlock(uint8_t* block, const int32_t* samples, uint32_t channels) {
    std::memset(block, 0, kBulkOutMidiByte);
    writeFrames(block, kBulkOutFrames, 48, 24, false, samples, channels, channels < 16 ? channels : 16);
}

}  // namespace sim
