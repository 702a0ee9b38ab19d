// A byte ring that overwrites: when more bytes come than there is room for,
// the oldest are dropped (and the overrun is logged). Kernel only; the raw USB
// MIDI buffers' packet filler reads it. One producer and one consumer on the
// same thread: it takes no lock and uses no atomics.
#pragma once

#include <cstdint>

class MidiQueue {
  public:
    static constexpr int32_t kMinSize = 16;
    static constexpr int32_t kMaxSize = 32768;

    // False for a size outside kMinSize..kMaxSize; else an empty ring of that size.
    bool init(int32_t size);
    // Bytes accepted (a null src only moves the bookkeeping). More than the
    // ring's size keeps the last `size` of them.
    int32_t put(const uint8_t* src, int32_t n);
    // Bytes taken, copied to dst when it is given, skipped otherwise.
    int32_t get(uint8_t* dst, int32_t n);
    int32_t getLength(int32_t& fill, int32_t& free) const;

    int32_t mWritePos = 0;
    int32_t mReadPos = 0;
    int32_t mFill = 0;
    int32_t mSize = 0;
    uint8_t mData[kMaxSize] = {};

  private:
    int32_t append(const uint8_t* src, int32_t k);
};
