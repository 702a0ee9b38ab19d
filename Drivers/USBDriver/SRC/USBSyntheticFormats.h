// The audio-streaming formats the driver writes into a parsed configuration
// for devices whose streams sit on vendor-specific interfaces without USB Audio
// Class format descriptors. One table of rows keyed by vendor, product and
// release; each row is a list of steps on interface/alternate numbers of
// configuration 0.
#pragma once

#include <cstdint>

namespace USB {

enum class SyntheticStep : uint8_t {
    Format,         // interface and alternate made audio streaming; first format rewritten
    FurtherFormat,  // a further format descriptor on the same alternate
    Clear,          // the alternate setting is cleared
    MakeStreaming,  // interface and alternate made audio streaming, formats kept
};

// Channel counts that are not fixed numbers.
enum : int8_t {
    kChannelsDeviceOutputs = -1,  // what the device reported (firmware request)
    kChannelsDeviceInputs = -2,
    kChannelsRowOutputs = -3,  // the row's own counts
    kChannelsRowInputs = -4,
};

constexpr int kSyntheticMaxRates = 8;
constexpr int kFullSpeed = 0;
constexpr int kHighSpeed = 1;

struct SyntheticFormat {
    SyntheticStep step;
    uint8_t interface;
    uint8_t alternate;
    bool optional;       // a missing interface/alternate skips this step instead of ending
    int8_t channels[2];  // [kFullSpeed], [kHighSpeed]
    uint8_t bits;
    uint32_t rates[2][kSyntheticMaxRates];  // per speed, 0-terminated
};

struct SyntheticRow {
    uint16_t vendor;
    uint16_t product;
    uint16_t release;  // 0xFFFF: any
    const SyntheticFormat* steps;
    uint8_t stepCount;
    int8_t rowInputs;   // for kChannelsRowInputs
    int8_t rowOutputs;  // for kChannelsRowOutputs
    const char* log;    // "USB: %s\n" line when the row is taken, or null
    bool logFound;      // log each interface and alternate found
};

// The first row for the device, or null.
const SyntheticRow* syntheticRowFor(uint16_t vendor, uint16_t product, uint16_t release);

// The channel count of a step for the device's counts at the given speed.
int32_t syntheticChannels(const SyntheticRow& row, const SyntheticFormat& step, bool highSpeed,
                          int32_t deviceInputs, int32_t deviceOutputs);

}  // namespace USB
