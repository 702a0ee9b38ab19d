/*
 * Turns raw reply bytes into a packed version word and corrected channel counts, and tells by
 * vendor and product ID which replies a device gives. It works on plain values and constant
 * tables, so no request is sent here and no state is kept. channelCountsFromReply doubles and
 * limits the pair counts first, then applies at most one input rule.
 */
#include "USBFirmwareReply.h"

namespace USB {

namespace {

struct DeviceID {
    uint16_t vendor;
    uint16_t product;
};

// N is taken from the array, so a table can grow without a count to update.
template <unsigned N>
bool listed(const DeviceID (&list)[N], uint16_t vendorID, uint16_t productID) {
    for (const DeviceID& d : list)
        if (d.vendor == vendorID && d.product == productID) return true;
    return false;
}

// These ten products are also the ones whose synthetic formats use the device's reported counts,
// so the two tables go together.
constexpr DeviceID kExtendedDataDevices[] = {
    {0x6B39, 0x0070}, {0x6B39, 0x0079}, {0x6B39, 0x0026}, {0x6B39, 0x0071}, {0x6B39, 0x002C},
    {0x6B39, 0x0075}, {0x6B39, 0x0074}, {0x6B39, 0x0078}, {0x6B39, 0x0040}, {0x3F2C, 0x0030},
};

// How a device's reported input count is corrected.
enum class InputRule : uint8_t {
    FourWhenZero,  // 0 inputs reported: 4
    AlwaysTwo,
    TwoWhenFour,  // 4 inputs reported: 2
};

struct InputRuleRow {
    DeviceID device;
    InputRule rule;
};

constexpr InputRuleRow kInputRules[] = {
    {{0x6B39, 0x0070}, InputRule::FourWhenZero}, {{0x6B39, 0x0074}, InputRule::FourWhenZero},
    {{0x6B39, 0x0040}, InputRule::FourWhenZero}, {{0x6B39, 0x0078}, InputRule::FourWhenZero},
    {{0x6B39, 0x0071}, InputRule::AlwaysTwo},    {{0x6B39, 0x0026}, InputRule::AlwaysTwo},
    {{0x6B39, 0x0079}, InputRule::TwoWhenFour},
};

constexpr DeviceID kFirmwareTextDevices[] = {
    {0x4E82, 0x800E}, {0x4E82, 0x8021}, {0x4E82, 0x800F}, {0x4E82, 0x8020}, {0x4E82, 0x8017},
    {0x4E82, 0x8030}, {0x4E82, 0x8025}, {0x4E82, 0x8034}, {0x4E82, 0x8035}, {0x4E82, 0x801E},
    {0x4E82, 0x8041}, {0x4E82, 0x8048}, {0x4E82, 0x8040}, {0x4E82, 0x8046},
};

int32_t countFromPairs(uint8_t pairs, int32_t limit) {
    // The doubled count wraps like a byte before the limit applies: 130 pairs give 260 % 256 = 4,
    // while 20 input pairs give 40, cut to 32.
    const int32_t count = (2 * pairs) % 256;
    return count > limit ? limit : count;
}

}  // namespace

uint32_t firmwareVersionWord(uint8_t build, uint8_t major, uint8_t minor) {
    // Build 5, major 1 and minor 23 give 0x01020305. minor / 10 is at most 25, so no field spills
    // into the next.
    return uint32_t(major) << 24 | uint32_t(minor / 10) << 16 | uint32_t(minor % 10) << 8 | build;
}

bool readsExtendedChannelData(uint16_t vendorID, uint16_t productID) {
    return listed(kExtendedDataDevices, vendorID, productID);
}

void channelCountsFromReply(uint16_t vendorID, uint16_t productID, uint8_t outputPairs, uint8_t inputPairs,
                            int32_t& inputs, int32_t& outputs) {
    outputs = countFromPairs(outputPairs, kMaxReportedOutputs);
    inputs = countFromPairs(inputPairs, kMaxReportedInputs);
    // The rules see the limited count and change inputs only; a product with no row keeps what it
    // reported.
    for (const InputRuleRow& row : kInputRules) {
        if (row.device.vendor != vendorID || row.device.product != productID) continue;
        switch (row.rule) {
            case InputRule::FourWhenZero:
                if (inputs == 0) inputs = 4;
                break;
            case InputRule::AlwaysTwo:
                inputs = 2;
                break;
            case InputRule::TwoWhenFour:
                if (inputs == 4) inputs = 2;
                break;
        }
        break;
    }
}

bool readsFirmwareText(uint16_t vendorID, uint16_t productID) {
    return listed(kFirmwareTextDevices, vendorID, productID);
}

}  // namespace USB
