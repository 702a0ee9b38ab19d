/*
 * Supplies the constant table that tells buildDummyDescriptor which audio formats to write for a
 * device. syntheticRowFor picks a row by ID, the row points to a step list that several products
 * may share, and syntheticChannels turns a step's channel code into a number for the current
 * speed. Steps are applied from top to bottom, so their order within a list is part of the data.
 */
#include "USBSyntheticFormats.h"

namespace USB {

namespace {

// Tested on the row's side only: a row with kAny takes every release of its product.
constexpr uint16_t kAny = 0xFFFF;
// The codes are negative, so a list can mix them with fixed counts, as in {2, ROW_OUT}.
constexpr int8_t OUT = kChannelsDeviceOutputs;
constexpr int8_t IN = kChannelsDeviceInputs;
constexpr int8_t ROW_OUT = kChannelsRowOutputs;
constexpr int8_t ROW_IN = kChannelsRowInputs;

using S = SyntheticStep;

// These are macros because an array member takes a braced list, not another array. Entries left
// out become 0, which ends the list: RATES_44_48 fills two of the eight and leaves six at 0.
#define RATES_44 \
    { 44100 }
#define RATES_44_48 \
    { 44100, 48000 }
#define RATES_44_88 \
    { 44100, 88200 }
#define RATES_44_96 \
    { 44100, 48000, 88200, 96000 }

// The maker's own family: output on interface 0, input on interface 1, both
// alternate 1, 24 bits, channel counts as the device reports them. Interface 0
// is optional; a missing interface 1 ends the build.
constexpr SyntheticFormat kFamily44k[] = {
    {S::Format, 0, 1, true, {OUT, OUT}, 24, {RATES_44, RATES_44}},
    {S::Format, 1, 1, false, {IN, IN}, 24, {RATES_44, RATES_44}},
};
// As kFamily44k, with 88200 Hz added at high speed only.
constexpr SyntheticFormat kFamily44kHigh88k[] = {
    {S::Format, 0, 1, true, {OUT, OUT}, 24, {RATES_44, RATES_44_88}},
    {S::Format, 1, 1, false, {IN, IN}, 24, {RATES_44, RATES_44_88}},
};
// Full speed stops at 48000 Hz; high speed adds 88200 and 96000.
constexpr SyntheticFormat kFamily48k[] = {
    {S::Format, 0, 1, true, {OUT, OUT}, 24, {RATES_44_48, RATES_44_96}},
    {S::Format, 1, 1, false, {IN, IN}, 24, {RATES_44_48, RATES_44_96}},
};
// The same two rates at both speeds, without 48000 Hz.
constexpr SyntheticFormat kFamilyBrallow[] = {
    {S::Format, 0, 1, true, {OUT, OUT}, 24, {RATES_44_88, RATES_44_88}},
    {S::Format, 1, 1, false, {IN, IN}, 24, {RATES_44_88, RATES_44_88}},
};

// Bulk devices: 2 channels at 44100 Hz at full speed; the row's counts at four
// rates at high speed.
constexpr SyntheticFormat kBulk[] = {
    {S::Format, 0, 1, false, {2, ROW_OUT}, 24, {RATES_44, RATES_44_96}},
    {S::Format, 1, 1, false, {2, ROW_IN}, 24, {RATES_44, RATES_44_96}},
};
// As kBulk, but high speed ends at 48000 Hz for output and input alike.
constexpr SyntheticFormat kBulk48k[] = {
    {S::Format, 0, 1, false, {2, ROW_OUT}, 24, {RATES_44, RATES_44_48}},
    {S::Format, 1, 1, false, {2, ROW_IN}, 24, {RATES_44, RATES_44_48}},
};
// The output loses channels as the rate rises: 32 up to 48000 Hz, 16 up to 96000 and 8 at 176400,
// so 32 * 48000 and 16 * 96000 both come to 1536000 samples a second. The further formats have
// empty full-speed lists and are skipped there, so their channel count of 0 is never used.
constexpr SyntheticFormat kBulkD064[] = {
    {S::Format, 0, 1, false, {2, 32}, 24, {RATES_44, RATES_44_48}},
    {S::FurtherFormat, 0, 1, false, {0, 16}, 24, {{}, {88200, 96000}}},
    {S::FurtherFormat, 0, 1, false, {0, 8}, 24, {{}, {176400}}},
    {S::Format, 1, 1, false, {2, ROW_IN}, 24, {RATES_44, RATES_44_96}},
};

// Output only, with no step for an input. The 4 channels are a fixed count, so the full-speed cut
// to 2 doesn't touch them.
constexpr SyntheticFormat kOutput4ch[] = {
    {S::Format, 0, 1, false, {4, 4}, 24, {{44100, 48000, 88200}, {44100, 48000, 88200}}},
};

// Alternate 1 is cleared on both interfaces and the formats go on alternate 2. Interface 1 splits
// its six rates over two descriptors, the second made by FurtherFormat because another Format step
// would rewrite the first.
constexpr SyntheticFormat kRvm2[] = {
    {S::Clear, 1, 1, false, {0, 0}, 0, {{}, {}}},
    {S::Format, 1, 2, false, {2, 2}, 24, {RATES_44_96, RATES_44_96}},
    {S::FurtherFormat, 1, 2, false, {2, 2}, 24, {{176400, 192000}, {176400, 192000}}},
    {S::Clear, 2, 1, false, {0, 0}, 0, {{}, {}}},
    {S::Format,
     2,
     2,
     false,
     {2, 2},
     24,
     {{44100, 48000, 88200, 96000, 176400}, {44100, 48000, 88200, 96000, 176400}}},
};

// Interface 1 takes six rates and interface 2 only two, both on alternate 1 and the same at either
// speed.
constexpr SyntheticFormat kStereo32Bit[] = {
    {S::Format,
     1,
     1,
     false,
     {2, 2},
     32,
     {{44100, 48000, 88200, 96000, 176400, 192000}, {44100, 48000, 88200, 96000, 176400, 192000}}},
    {S::Format, 2, 1, false, {2, 2}, 32, {RATES_44_48, RATES_44_48}},
};

// Output on interface 1 alternate 2; the input on interface 2 alternate 2
// where the device has it (its rates are not listed apart: the output's).
constexpr SyntheticFormat kAlternate2[] = {
    {S::Clear, 1, 1, false, {0, 0}, 0, {{}, {}}},
    {S::Format, 1, 2, false, {2, 2}, 24, {RATES_44_96, RATES_44_96}},
    {S::Clear, 2, 1, true, {0, 0}, 0, {{}, {}}},
    {S::Format, 2, 2, true, {2, 2}, 24, {RATES_44_96, RATES_44_96}},
};
// As kAlternate2, with the rates ending at 48000 Hz. Both steps for interface 2 are optional, so a
// device without it still keeps its interface 1 format.
constexpr SyntheticFormat kAlternate2At48k[] = {
    {S::Clear, 1, 1, false, {0, 0}, 0, {{}, {}}},
    {S::Format, 1, 2, false, {2, 2}, 24, {RATES_44_48, RATES_44_48}},
    {S::Clear, 2, 1, true, {0, 0}, 0, {{}, {}}},
    {S::Format, 2, 2, true, {2, 2}, 24, {RATES_44_48, RATES_44_48}},
};

// The zero channels, bits and rates are never read, because MakeStreaming writes no format.
constexpr SyntheticFormat kOwnFormat[] = {
    {S::MakeStreaming, 1, 1, false, {0, 0}, 0, {{}, {}}},
};

// Other devices of the family: output and input on interfaces 0 and 1,
// alternate 1, with the row's counts; the rates are not given apart, so 44100 Hz.
constexpr SyntheticFormat kFamilyOther[] = {
    {S::Format, 0, 1, false, {ROW_OUT, ROW_OUT}, 24, {RATES_44, RATES_44}},
    {S::Format, 1, 1, false, {ROW_IN, ROW_IN}, 24, {RATES_44, RATES_44}},
};

// The alternate selects the sample size: 16 bits on 1, 24 on 2. No step is optional, so a missing
// alternate also drops the steps after it.
constexpr SyntheticFormat kPimbro[] = {
    {S::Format, 1, 1, false, {2, 2}, 16, {RATES_44_96, RATES_44_96}},
    {S::Format, 1, 2, false, {2, 2}, 24, {RATES_44_96, RATES_44_96}},
    {S::Format, 2, 1, false, {2, 2}, 16, {RATES_44_96, RATES_44_96}},
    {S::Format, 2, 2, false, {2, 2}, 24, {RATES_44_96, RATES_44_96}},
};

// Interface 0 alternate 1 cleared; the fixed descriptor for alternate 2 is not
// part of this table (incomplete row).
constexpr SyntheticFormat kClearOutput1[] = {
    {S::Clear, 0, 1, false, {0, 0}, 0, {{}, {}}},
};

// Fills steps and stepCount together. The argument must be the array itself, since sizeof on a
// pointer would give a wrong count, and stepCount holds at most 255.
#define STEPS(list) list, uint8_t(sizeof(list) / sizeof(list[0]))
// The row is still found, but with a count of 0 the step loop never runs and the null pointer
// isn't followed.
#define NO_STEPS nullptr, 0

// Shared by the ten rows that use the device's own counts; these also log each interface and
// alternate found.
constexpr const char* kTembra = "product tembra/trundel...";

// The counts stand inputs first, the reverse of the interface order in kBulk: 16, 8 for
// 0x5C17/0x0003 means 8 channels on interface 0 and 16 on interface 1 at high speed. They matter
// only to lists that use ROW_OUT or ROW_IN. The first match wins, so a row for one release has to
// stand above a kAny row for the same product.
constexpr SyntheticRow kRows[] = {
    // The product and its siblings.
    {0x6B39, 0x0040, kAny, STEPS(kFamilyBrallow), 0, 0, kTembra, true},
    {0x6B39, 0x0070, kAny, STEPS(kFamily44kHigh88k), 0, 0, kTembra, true},
    {0x6B39, 0x0079, kAny, STEPS(kFamily44k), 0, 0, kTembra, true},
    {0x6B39, 0x0026, kAny, STEPS(kFamily44k), 0, 0, kTembra, true},
    {0x6B39, 0x0071, kAny, STEPS(kFamily44k), 0, 0, kTembra, true},
    {0x6B39, 0x002C, kAny, STEPS(kFamily44k), 0, 0, kTembra, true},
    {0x6B39, 0x0075, kAny, STEPS(kFamily44k), 0, 0, kTembra, true},
    {0x6B39, 0x0074, kAny, STEPS(kFamily48k), 0, 0, kTembra, true},
    {0x6B39, 0x0078, kAny, STEPS(kFamily48k), 0, 0, kTembra, true},
    {0x3F2C, 0x0030, kAny, STEPS(kFamily48k), 0, 0, kTembra, true},

    // Bulk devices, with their high-speed input and output counts.
    {0x5C17, 0x0003, kAny, STEPS(kBulk), 16, 8, nullptr, false},
    {0x5C17, 0xAFFE, kAny, STEPS(kBulk), 6, 6, nullptr, false},
    {0x5C17, 0xD064, kAny, STEPS(kBulkD064), 16, 32, nullptr, false},
    {0x5C17, 0xDA01, kAny, STEPS(kBulk), 16, 16, nullptr, false},
    {0x5C17, 0xFF01, kAny, STEPS(kBulk), 8, 10, nullptr, false},
    {0x5C17, 0xFF4D, kAny, STEPS(kBulk), 10, 10, nullptr, false},
    {0x5C17, 0xFFDD, kAny, STEPS(kBulk), 10, 10, nullptr, false},
    {0x5C17, 0xFFD2, kAny, STEPS(kBulk48k), 8, 8, nullptr, false},
    {0x5C17, 0xFFDB, kAny, STEPS(kBulk), 8, 8, nullptr, false},
    {0x5C17, 0xFFAD, kAny, STEPS(kBulk), 16, 2, nullptr, false},
    {0x5C17, 0xCF00, kAny, STEPS(kBulk), 2, 2, nullptr, false},
    {0x3A6E, 0x0111, kAny, STEPS(kBulk), 16, 8, nullptr, false},
    {0x57D6, 0x100A, kAny, STEPS(kBulk), 2, 10, nullptr, false},
    {0x57D6, 0x1006, kAny, STEPS(kBulk), 6, 6, nullptr, false},
    {0x57D6, 0x1005, kAny, STEPS(kBulk), 4, 4, nullptr, false},
    {0x57D6, 0x1009, kAny, STEPS(kBulk), 6, 4, nullptr, false},
    {0x57D6, 0x1019, kAny, STEPS(kBulk), 6, 4, nullptr, false},
    {0x57D6, 0x1037, kAny, STEPS(kBulk), 6, 4, nullptr, false},
    {0x6D2A, 0x0102, kAny, STEPS(kBulk), 4, 4, nullptr, false},
    {0x6D2A, 0x0103, kAny, STEPS(kBulk), 6, 6, nullptr, false},
    {0x39B4, 0x005C, kAny, STEPS(kBulk), 2, 2, nullptr, false},

    {0x5C17, 0x0014, kAny, STEPS(kOutput4ch), 0, 4, nullptr, false},
    {0x5C17, 0x6A02, kAny, STEPS(kRvm2), 2, 2, nullptr, false},
    {0x5C17, 0xF1A0, kAny, STEPS(kRvm2), 2, 2, nullptr, false},
    {0x2C9E, 0x0002, kAny, STEPS(kStereo32Bit), 2, 2, nullptr, false},
    {0x5C17, 0xA192, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x5C17, 0xC150, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x5C17, 0x2416, kAny, STEPS(kAlternate2At48k), 2, 2, nullptr, false},
    {0x5C17, 0x1016, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x4A63, 0x0008, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x4E82, 0x8040, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x4E82, 0x8041, kAny, STEPS(kAlternate2), 2, 2, nullptr, false},
    {0x4E82, 0x8046, kAny, STEPS(kOwnFormat), 0, 0, nullptr, false},
    {0x4E82, 0x8048, kAny, STEPS(kOwnFormat), 0, 0, nullptr, false},

    // Other devices of the family, with their counts (high speed where the
    // device has a high-speed count; the full-speed cut to 2 applies as well).
    {0x4E82, 0x800E, kAny, STEPS(kFamilyOther), 2, 2, nullptr, false},
    {0x4E82, 0x8021, kAny, STEPS(kFamilyOther), 2, 2, nullptr, false},
    {0x4E82, 0x800F, kAny, STEPS(kFamilyOther), 4, 4, nullptr, false},
    {0x4E82, 0x8020, kAny, STEPS(kFamilyOther), 4, 4, nullptr, false},
    {0x4E82, 0x8017, kAny, STEPS(kFamilyOther), 16, 4, nullptr, false},
    {0x4E82, 0x8030, kAny, STEPS(kFamilyOther), 16, 4, nullptr, false},
    {0x4E82, 0x8025, kAny, STEPS(kFamilyOther), 16, 4, nullptr, false},
    {0x4E82, 0x801E, kAny, STEPS(kFamilyOther), 16, 2, nullptr, false},
    {0x4E82, 0x8034, kAny, STEPS(kFamilyOther), 2, 4, nullptr, false},
    {0x4E82, 0x8035, kAny, STEPS(kFamilyOther), 6, 4, nullptr, false},
    {0x7C42, 0x0018, kAny, STEPS(kFamilyOther), 6, 4, nullptr, false},
    {0x7C42, 0x0019, kAny, STEPS(kFamilyOther), 10, 4, nullptr, false},
    {0x7C42, 0x001A, kAny, STEPS(kFamilyOther), 2, 2, nullptr, false},
    {0x74E5, 0x0020, kAny, STEPS(kFamilyOther), 2, 2, nullptr, false},
    {0x74E5, 0x0021, kAny, STEPS(kFamilyOther), 2, 2, nullptr, false},
    {0x3D58, 0x4002, kAny, STEPS(kFamilyOther), 4, 4, nullptr, false},
    {0x58F3, 0x0010, kAny, STEPS(kFamilyOther), 4, 4, nullptr, false},
    {0x58F3, 0x207F, kAny, STEPS(kFamilyOther), 4, 4, nullptr, false},
    {0x5C17, 0x5B01, kAny, STEPS(kFamilyOther), 6, 4, nullptr, false},

    {0x57D6, 0x1030, kAny, STEPS(kPimbro), 2, 2, nullptr, false},
    // Incomplete rows: their fixed 14-byte format descriptors are not part of this table.
    {0x52E7, 0x1000, kAny, NO_STEPS, 0, 0, nullptr, false},
    {0x52E7, 0x3000, kAny, NO_STEPS, 0, 0, nullptr, false},
    {0x3B72, 0x8006, kAny, STEPS(kClearOutput1), 0, 0, nullptr, false},
};

#undef STEPS
#undef NO_STEPS
#undef RATES_44
#undef RATES_44_48
#undef RATES_44_88
#undef RATES_44_96

}  // namespace

// Compares from the top of the table. The result points into constant data, so it stays valid and
// must not be freed.
const SyntheticRow* syntheticRowFor(uint16_t vendor, uint16_t product, uint16_t release) {
    for (const SyntheticRow& row : kRows)
        if (row.vendor == vendor && row.product == product && (row.release == kAny || row.release == release))
            return &row;
    return nullptr;
}

// Device counts are passed through as given; buildDummyDescriptor has already made the full-speed
// cut before it calls this.
int32_t syntheticChannels(const SyntheticRow& row, const SyntheticFormat& step, bool highSpeed,
                          int32_t deviceInputs, int32_t deviceOutputs) {
    const int8_t code = step.channels[highSpeed ? kHighSpeed : kFullSpeed];
    switch (code) {
        case kChannelsDeviceOutputs:
            return deviceOutputs;
        case kChannelsDeviceInputs:
            return deviceInputs;
        case kChannelsRowOutputs:
            // Row counts hold for high speed only: the 10 outputs of 0x57D6/0x100A give 10 there
            // and 2 at full speed.
            return highSpeed ? row.rowOutputs : 2;
        case kChannelsRowInputs:
            return highSpeed ? row.rowInputs : 2;
        default:
            // A fixed count is its own answer: the first step of kBulkD064 gives 2 at full speed
            // and 32 at high speed.
            return code;
    }
}

}  // namespace USB
