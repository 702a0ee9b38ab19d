/*
 * Turns matrix indexes into a byte rate, a Darwin release text into a major number, gains into
 * decibels or 0..1 positions and back, and a device's element number into a fixed channel name. No
 * function here keeps state; the tables are compile-time constants. GetMacOSRelease only fetches
 * the text and leaves the parsing to macOSReleaseOfText. The gain conversions to and from the
 * scalar go through the decibel functions, so they share one 72 dB range.
 */
#include "QsAudioPluginCommons.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cmath>

namespace {

// Samples per millisecond at each matrix rate, rounded up.
constexpr int kSamplesPerMs[kQsCapsRates] = {32, 45, 48, 89, 96, 177, 192};
// Indexed like kQsCapsDepth: a 20-bit sample takes three bytes, the same as a 24-bit one.
constexpr int kBytesPerSample[kQsCapsDepths] = {2, 3, 3, 4};

}  // namespace

int calcBW(int rateIndex, int depthIndex, int channelIndex) {
    if (rateIndex < 0 || rateIndex >= kQsCapsRates || depthIndex < 0 || depthIndex >= kQsCapsDepths)
        return 800;
    // Rate index 1, depth index 2 and channel index 1 (44100 Hz, 24 bits, stereo) give 3 * 2 * 45
    // = 270. The channel index is not range-checked.
    return kBytesPerSample[depthIndex] * (channelIndex + 1) * kSamplesPerMs[rateIndex];
}

int macOSReleaseOfText(const char* release) {
    if (!release) return 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(release[0])) return 0;
    // The first character is a digit by now, so release[1] is at worst the terminating zero and
    // may be read.
    if (release[1] == '.') return release[0] - '0';
    // Two-digit majors all begin with 1.
    return digit(release[1]) ? 10 + (release[1] - '0') : release[0] - '0';
}

int GetMacOSRelease() {
    struct utsname name;
    if (uname(&name) != 0) return 0;
    return macOSReleaseOfText(name.release);
}

Float32 volumeFloatToDB(Float32 gain, int) {
    if (gain == 1.0f) return 0.0f;
    // Zero is caught before the division below and set to the floor of the range.
    if (gain == 0.0f) return -72.0f;
    // Each halving of the gain costs 6 dB, so 0.5 gives -6 and 0.25 gives -12. A gain above 1
    // comes out positive: 2.0 gives +6.
    return -std::min(6.0f * std::log2(1.0f / gain), 72.0f);
}

Float32 volumeFloatToScalar(Float32 gain, int) {
    // Maps -72..0 dB onto 0..1; a gain of 0.5 is -6 dB and lands at about 0.917.
    return volumeFloatToDB(gain, 0) / 72.0f + 1.0f;
}

Float32 volumeScalarToDB(Float32 scalar, int) {
    if (scalar == 1.0f) return 0.0f;
    return (scalar - 1.0f) * 72.0f;
}

Float32 volumeScalarToFloat(Float32 scalar, int) {
    const Float32 d = volumeScalarToDB(scalar, 0) / 6.0f;
    // Twelve halvings are the -72 dB floor, which becomes true silence instead of 2^-12. A scalar
    // of 0.5 is -36 dB, hence 2^-6 or about 0.0156.
    return d <= -12.0f ? 0.0f : std::pow(2.0f, d);
}

namespace {

// Elements 1..n of one direction, in order.
struct ChannelNames {
    uint16_t vendor;
    uint16_t product;
    bool input;
    uint32_t first;  // the element of names[0]
    const char* const* names;
    uint32_t count;
};

constexpr const char* k4E82_801E_In[] = {"AUX 1", "AUX 2", "SUB L", "SUB R", "ST L", "ST R"};
constexpr const char* k7C42_001A_In[] = {"Mic/Line/Inst. 1", "Mic/Line 2"};
constexpr const char* k7C42_001A_Out[] = {"Main Left", "Main Right"};
constexpr const char* k7C42_0018_In[] = {"Mic/Line/Inst. 1", "Mic/Line/Inst. 2", "Mic/Line 3",
                                         "Mic/Line 4",       "S/PDIF Left",      "S/PDIF Right"};
constexpr const char* kMainAndSPDIF[] = {"Main Left", "Main Right", "S/PDIF Left", "S/PDIF Right"};
constexpr const char* k7C42_0019_In[] = {"Mic/Line/Inst. 1", "Mic/Line/Inst. 2", "Mic/Line 3", "Mic/Line 4",
                                         "Mic/Line 5",       "Mic/Line 6",       "Mic/Line 7", "Mic/Line 8",
                                         "S/PDIF Left",      "S/PDIF Right"};
constexpr const char* k4E82_8025_In[] = {"mic in 1",   "mic in 2",   "mic in 3",        "mic in 4",
                                         "mic in 5",   "mic in 6",   "mic/inst in 7",   "mic/inst in 8",
                                         "line in 9",  "line in 10", "line in 11",      "line in 12",
                                         "line in 13", "line in 14", "digital in left", "digital in right"};
constexpr const char* k4E82_8025_Out[] = {"out 1", "out 2", "out 3", "out 4"};
constexpr const char* k4E82_8048_In[] = {"Analog 1", "Analog 2", "Digital 1", "Digital 2"};
constexpr const char* k4E82_8048_Out[] = {"Computer 1", "Computer 2", "Computer 3", "Computer 4"};
constexpr const char* k65F8_03EB_In[] = {"MAS-L", "MAS-R", "AUX", "MON"};
constexpr const char* k65F8_03EB_Out[] = {"USB 1", "USB 2", "USB 3", "USB 4"};

// Takes the count from the array's own type, so a name added to a list is counted without a second
// edit.
template <size_t N>
constexpr ChannelNames row(uint16_t vendor, uint16_t product, bool input, uint32_t first,
                           const char* const (&names)[N]) {
    return {vendor, product, input, first, names, uint32_t(N)};
}

// The first row starts at element 11: "AUX 1" is element 11 and "ST R" element 16, while inputs 1
// to 10 of that device get no fixed name.
constexpr ChannelNames kChannelNames[] = {
    row(0x4E82, 0x801E, true, 11, k4E82_801E_In),  row(0x7C42, 0x001A, true, 1, k7C42_001A_In),
    row(0x7C42, 0x001A, false, 1, k7C42_001A_Out), row(0x7C42, 0x0018, true, 1, k7C42_0018_In),
    row(0x7C42, 0x0018, false, 1, kMainAndSPDIF),  row(0x7C42, 0x0019, true, 1, k7C42_0019_In),
    row(0x7C42, 0x0019, false, 1, kMainAndSPDIF),  row(0x4E82, 0x8025, true, 1, k4E82_8025_In),
    row(0x4E82, 0x8025, false, 1, k4E82_8025_Out), row(0x4E82, 0x8048, true, 1, k4E82_8048_In),
    row(0x4E82, 0x8048, false, 1, k4E82_8048_Out), row(0x65F8, 0x03EB, true, 1, k65F8_03EB_In),
    row(0x65F8, 0x03EB, false, 1, k65F8_03EB_Out),
};

}  // namespace

const char* QsFixedChannelName(uint16_t vendor, uint16_t product, bool input, uint32_t element) {
    // The test against first comes before the subtraction, which is unsigned and would wrap for a
    // smaller element.
    for (const ChannelNames& r : kChannelNames)
        if (r.vendor == vendor && r.product == product && r.input == input && element >= r.first &&
            element - r.first < r.count)
            return r.names[element - r.first];
    return nullptr;
}
