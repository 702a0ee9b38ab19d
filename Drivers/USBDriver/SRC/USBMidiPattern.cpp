/*
 * Hands out byte allowances from a 256-entry packet table, and ones and zeros from a bulk pattern
 * computed for the sample rate. The two parts have separate positions and are set up apart: init
 * or initDV9 copies a table and restarts its index, while initForBulk rebuilds the pattern. The
 * constructor does both, so a new object can be used at once.
 */
#include "USBMidiPattern.h"

#include <cstring>

namespace {

struct PacketTables {
    int32_t usb1[USBMidiPattern::kPackets];
    int32_t dv9[USBMidiPattern::kPackets];

    constexpr PacketTables() : usb1(), dv9() {
        for (uint32_t i = 0; i < USBMidiPattern::kPackets; ++i) {
            // Every eighth packet carries a fourth byte, except packet 248.
            usb1[i] = i % 8 == 0 && i != 248 ? 4 : 3;
            dv9[i] = 39;
        }
    }
};

constexpr PacketTables kTables;

}  // namespace

const int32_t (&USBMidiPattern_USB1)[USBMidiPattern::kPackets] = kTables.usb1;
const int32_t (&USBMidiPattern_DV9)[USBMidiPattern::kPackets] = kTables.dv9;

USBMidiPattern::USBMidiPattern() {
    init(false);
    initForBulk(44100);
}

void USBMidiPattern::init(bool isUSB2) {
    (void)isUSB2;  // one table for both speeds
    mPacketIndex = 0;
    std::memcpy(mPacketTable, USBMidiPattern_USB1, sizeof mPacketTable);
}

void USBMidiPattern::initDV9() {
    mPacketIndex = 0;
    std::memcpy(mPacketTable, USBMidiPattern_DV9, sizeof mPacketTable);
}

void USBMidiPattern::initForBulk(uint32_t rate) {
    mBulkLength = 0;
    std::memset(mBulkPattern, 0, sizeof mBulkPattern);
    const int32_t b = int32_t(rate / 4) * 1000;
    if (b >= 6250000) {
        // The ones come at an average spacing of step / 1000 entries; the
        // pattern ends where the accumulator comes back to exactly 0.
        const int32_t step = b / 6250;
        // At 44100 Hz step is 1764. c runs 1000, 236, -528, 472, giving 1, 1, 0, 1, and is back at
        // 0 after 440 entries; the 0 added then closes a cycle of 441 with 250 ones.
        int32_t c = 1000;
        for (;;) {
            if (c > 0) {
                mBulkPattern[mBulkLength++] = 1;
                c -= step;
            } else {
                mBulkPattern[mBulkLength++] = 0;
            }
            c += 1000;
            if (c == 0) {
                if (mBulkLength < kBulkEntries) mBulkPattern[mBulkLength++] = 0;
                break;
            }
            // Ends patterns that don't close within the array, such as 25000 Hz, where c is 1000
            // on every turn.
            if (mBulkLength >= kBulkEntries) break;
        }
    }
    checkBulkRate1K();
}

void USBMidiPattern::checkBulkRate1K() {
    for (mBulkPosition = 0; mBulkPosition < mBulkLength;) ++mBulkPosition;
}

int32_t USBMidiPattern::nextPacketBytes() {
    // The 8-bit index wraps by itself, which works only while kPackets is 256.
    return mPacketTable[mPacketIndex++];
}

uint32_t USBMidiPattern::nextBulkEntry() {
    // Wrapping before the read lets the position rest at mBulkLength, where initForBulk leaves it.
    if (mBulkPosition >= mBulkLength) mBulkPosition = 0;
    if (mBulkLength == 0) return 0;
    return mBulkPattern[mBulkPosition++];
}
