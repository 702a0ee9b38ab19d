// The bit-plane layouts of the Orvex family's 512-byte bulk audio blocks, as
// the device writes and reads them: each byte (or 16-bit word) of a frame
// carries the same bit of 8 (or 16) channels, the most significant audio bit
// first. Samples here are the device's signed 24-bit values.
//
// Input blocks (device to host): 16 slots in 8 frames of 64 bytes (bytes j
// and 32 + j, j = 0..23, bit k: bit 23 - j of slots 2k and 2k + 1), or 32
// slots in 4 frames of 128 bytes read as little-endian words (words j and
// 32 + j, bit k: slots 2k and 2k + 1). The bytes between carry nothing and
// are written as 0.
//
// Output blocks (host to device): 10 frames of 48 bytes with 16 slots (bytes
// j and 24 + j, bit k: slots 2k and 2k + 1), then the MIDI byte (480) and
// the control-port byte (481).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

constexpr size_t kBulkBlockBytes = 512;
constexpr uint32_t kBulkOutFrames = 10;
constexpr size_t kBulkOutMidiByte = 480;
constexpr size_t kBulkOutControlPortByte = 481;

// Frames of an input block with `slots` (16 or 32) slots.
constexpr uint32_t bulkInFrames(unsigned slots) {
    return slots == 16 ? 8 : 4;
}

// Writes one input block from bulkInFrames(slots) frames of `channels`
// samples each (channel c into slot c; slots past the channels hold 0,
// channels past the slots are not sent).
void writeBulkInBlock(uint8_t* block, unsigned slots, const int32_t* samples, uint32_t channels);
// The inverse, for tests: `channels` samples per frame.
void readBulkInBlock(const uint8_t* block, unsigned slots, int32_t* samples, uint32_t channels);

// Reads the 10 frames of an output block: slot c into channel c, `channels`
// (at most 16) samples per frame.
void readBulkOutBlock(const uint8_t* block, int32_t* samples, uint32_t channels);
// The inverse, for tests.
void writeBulkOutBlock(uint8_t* block, const int32_t* samples, uint32_t channels);

}  // namespace sim
