// The kernel's side of the MIDI input rings.
#include "MidiSM.h"

#include <mach/mach_time.h>

uint32_t MidiIO::putFrame(const uint8_t* bytes, uint32_t n, uint32_t& writeIndex) {
    if (!bytes) return 0;
    uint32_t stored = 0;
    uint32_t at = 0;
    writeIndex %= kMidiIOElements;
    while (at < n) {
        MidiIOElement& e = mElements[writeIndex];
        __atomic_store_n(&e.mCount, 0u, __ATOMIC_RELEASE);
        uint32_t count = 0;
        // Fillers use up input but no room: ten bytes, two of them fillers, still make one element
        // of 8.
        while (at < n && count < MidiIOElement::kMaxBytes) {
            const uint8_t byte = bytes[at++];
            if (byte != kFiller) e.mBytes[count++] = byte;
        }
        // The write index stays put, so the next group goes into this same slot, whose count is
        // already 0.
        if (count == 0) break;  // only fillers were left
        e.mHostTime = mach_absolute_time();
        __atomic_store_n(&e.mCount, count, __ATOMIC_RELEASE);
        writeIndex = (writeIndex + 1) % kMidiIOElements;
        // Follows the count, so the index never passes an element still being filled.
        __atomic_store_n(&mWriteIndex, writeIndex, __ATOMIC_RELEASE);
        stored += count;
    }
    return stored;
}
