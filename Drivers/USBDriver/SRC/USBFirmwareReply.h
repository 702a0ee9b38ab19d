// What the device's firmware-version vendor request (0x56) answers, byte 0
// first: build number, major version, minor version as two decimal digits
// (23 for x.2.3), output channel pairs, input channel pairs. Which devices are
// asked what is data, keyed by vendor and product ID.
#pragma once

#include <cstdint>

namespace USB {

constexpr uint8_t kRequestFirmwareVersion = 0x56;
constexpr uint32_t kFirmwareVersionLength = 8;
constexpr uint32_t kExtendedDataLength = 5;
constexpr uint32_t kFirmwareTextLength = 15;

// Channel counts a device may report; larger reports are cut to these.
constexpr int32_t kMaxReportedOutputs = 16;
constexpr int32_t kMaxReportedInputs = 32;

// major << 24 | (minor / 10) << 16 | (minor % 10) << 8 | build.
uint32_t firmwareVersionWord(uint8_t build, uint8_t major, uint8_t minor);

// The devices that report their own channel counts (the 5-byte reply).
bool readsExtendedChannelData(uint16_t vendorID, uint16_t productID);

// Channel counts from the pair counts of the 5-byte reply, with the product's
// own input rule applied. Counts stay within kMaxReportedOutputs/Inputs.
void channelCountsFromReply(uint16_t vendorID, uint16_t productID, uint8_t outputPairs, uint8_t inputPairs,
                            int32_t& inputs, int32_t& outputs);

// The devices whose firmware answers a version text (the 15-byte reply).
bool readsFirmwareText(uint16_t vendorID, uint16_t productID);

}  // namespace USB
