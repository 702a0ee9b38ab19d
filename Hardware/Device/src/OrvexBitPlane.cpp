#include "sim/device/OrvexBitPlane.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kBits = 24;

int32_t signExtend24(uint32_t v) {
    return int32_t(v << 8) >> 8;
}

// One half-frame: `units` of `unitBytes` (1 or 2, little endian); bit k of
// unit j carries bit 23 - j of slot first + 2k.
void gather(uint8_t* units, unsigned unitBytes, unsigned lanes, const int32_t* frame, uint32_t channels,
            unsigned first) {
    // Only the lanes that carry a slot: a long soak sends two channels in 16 or 32 slots.
    const unsigned used = channels > first ? (channels - first + 1) / 2 : 0;
    const unsigned carried = used < lanes ? used : lanes;
    for (uint32_t j = 0; j < kBits; ++j) {
        uint32_t unit = 0;
        for (unsigned k = 0; k < carried; ++k)
            unit |= ((uint32_t(frame[first + 2 * k]) >> (kBits - 1 - j)) & 1u) << k;
        uint8_t* p = units + j * unitBytes;
        p[0] = uint8_t(unit);
        if (unitBytes == 2) p[1] = uint8_t(unit >> 8);
    }
}

void scatter(const uint8_t* units, unsigned unitBytes, unsigned lanes, int32_t* frame, uint32_t channels,
             unsigned first) {
    for (unsigned k = 0; k < lanes; ++k) {
        const uint32_t slot = first + 2 * k;
        if (slot >= channels) continue;
        uint32_t v = 0;
        for (uint32_t j = 0; j < kBits; ++j) {
            const uint8_t* p = units + j * unitBytes;
            const uint32_t unit = unitBytes == 2 ? uint32_t(p[0]) | uint32_t(p[1]) << 8 : p[0];
            v = v << 1 | ((unit >> k) & 1u);
        }
        frame[slot] = signExtend24(v);
    }
}

}  // namespace

void writeBulkInBlock(uint8_t* block, unsigned slots, const int32_t* samples, uint32_t channels) {
    std::memset(block, 0, kBulkBlockBytes);
    const bool wide = slots != 16;
    const unsigned unitBytes = wide ? 2 : 1;
    const unsigned lanes = wide ? 16 : 8;
    const size_t frameBytes = wide ? 128 : 64;
    const uint32_t sent = channels < slots ? channels : slots;
    for (uint32_t f = 0; f < bulkInFrames(slots); ++f) {
        uint8_t* frame = block + f * frameBytes;
        const int32_t* s = samples + size_t(f) * channels;
        gather(frame, unitBytes, lanes, s, sent, 0);
        gather(frame + 32 * unitBytes, unitBytes, lanes, s, sent, 1);
    }
}

void readBulkInBlock(const uint8_t* block, unsigned slots, int32_t* samples, uint32_t channels) {
    const bool wide = slots != 16;
    const unsigned unitBytes = wide ? 2 : 1;
    const unsigned lanes = wide ? 16 : 8;
    const size_t frameBytes = wide ? 128 : 64;
    for (uint32_t f = 0; f < bulkInFrames(slots); ++f) {
        const uint8_t* frame = block + f * frameBytes;
        int32_t* s = samples + size_t(f) * channels;
        for (uint32_t c = 0; c < channels; ++c) s[c] = 0;
        const uint32_t kept = channels < slots ? channels : slots;
        scatter(frame, unitBytes, lanes, s, kept, 0);
        scatter(frame + 32 * unitBytes, unitBytes, lanes, s, kept, 1);
    }
}

void readBulkOutBlock(const uint8_t* block, int32_t* samples, uint32_t channels) {
    for (uint32_t f = 0; f < kBulkOutFrames; ++f) {
        const uint8_t* frame = block + f * 48;
        int32_t* s = samples + size_t(f) * channels;
        for (uint32_t c = 0; c < channels; ++c) s[c] = 0;
        const uint32_t kept = channels < 16 ? channels : 16;
        scatter(frame, 1, 8, s, kept, 0);
        scatter(frame + 24, 1, 8, s, kept, 1);
    }
}

void writeBulkOutBlock(uint8_t* block, const int32_t* samples, uint32_t channels) {
    std::memset(block, 0, kBulkOutMidiByte);
    const uint32_t sent = channels < 16 ? channels : 16;
    for (uint32_t f = 0; f < kBulkOutFrames; ++f) {
        uint8_t* frame = block + f * 48;
        const int32_t* s = samples + size_t(f) * channels;
        gather(frame, 1, 8, s, sent, 0);
        gather(frame + 24, 1, 8, s, sent, 1);
    }
}

}  // namespace sim
