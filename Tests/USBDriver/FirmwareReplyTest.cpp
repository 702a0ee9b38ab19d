// Reading the firmware-version request's reply: the version word and the
// device's own channel counts.
#include <gtest/gtest.h>

#include <USBFirmwareReply.h>

namespace {

struct VersionCase {
    uint8_t build, major, minor;
    uint32_t word;
};

TEST(FirmwareReply, VersionWord) {
    const VersionCase cases[] = {
        {7, 1, 23, 0x01020307},   // 1.2.3 build 7
        {0, 2, 7, 0x02000700},    // minor 7: second byte 0, third byte 7
        {1, 1, 123, 0x010C0301},  // minor 123: 12 and 3
        {0, 0, 0, 0},             // a failed request leaves the buffer zero
        {255, 255, 255, 0xFF1905FF},
    };
    for (const VersionCase& c : cases)
        EXPECT_EQ(USB::firmwareVersionWord(c.build, c.major, c.minor), c.word)
            << int(c.build) << " " << int(c.major) << " " << int(c.minor);
}

struct PairsCase {
    uint16_t product;
    uint8_t outputPairs, inputPairs;
    int32_t outputs, inputs;
};

TEST(FirmwareReply, ChannelCountsFromPairs) {
    const PairsCase cases[] = {
        {0x0026, 2, 1, 4, 2},  // the product always has 2 inputs
        {0x0026, 3, 1, 6, 2},
        {0x0026, 9, 0, 16, 2},      // 18 outputs cut to 16; 0 input pairs still 2 inputs
        {0x0026, 200, 200, 16, 2},  // (2 x 200) mod 256 = 144, cut to 16
        {0x0026, 128, 0, 0, 2},     // 256 mod 256 = 0
        {0x0070, 2, 0, 4, 4},       // no inputs reported: 4
        {0x0070, 2, 3, 4, 6},
        {0x0070, 2, 20, 4, 32},  // 40 inputs cut to 32
        {0x0079, 1, 2, 2, 2},    // 4 inputs reported: 2
        {0x0079, 1, 3, 2, 6},
        {0x002C, 2, 6, 4, 12},  // no input rule
    };
    for (const PairsCase& c : cases) {
        int32_t inputs = -1, outputs = -1;
        USB::channelCountsFromReply(0x6B39, c.product, c.outputPairs, c.inputPairs, inputs, outputs);
        EXPECT_EQ(outputs, c.outputs) << std::hex << c.product << " " << int(c.outputPairs);
        EXPECT_EQ(inputs, c.inputs) << std::hex << c.product << " " << int(c.inputPairs);
    }
}

TEST(FirmwareReply, WhichDevicesAreAsked) {
    EXPECT_TRUE(USB::readsExtendedChannelData(0x6B39, 0x0026));
    EXPECT_TRUE(USB::readsExtendedChannelData(0x3F2C, 0x0030));
    EXPECT_FALSE(USB::readsExtendedChannelData(0x5C17, 0x6A02));
    EXPECT_FALSE(USB::readsFirmwareText(0x6B39, 0x0026));
    EXPECT_TRUE(USB::readsFirmwareText(0x4E82, 0x8046));
}

}  // namespace
