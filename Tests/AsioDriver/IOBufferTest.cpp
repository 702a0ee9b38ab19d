// The HAL device's IO buffers and sample converters.
#include <gtest/gtest.h>

#include <AudioIOBuffer.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

int32_t bitsOf(Float32 f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i;
}

int32_t convertedLow(Float32 f) {
    Float32 buffer[1] = {f};
    audioConvertFloatToSInt32LowAligned(buffer, 1, 1);
    return bitsOf(buffer[0]);
}

int32_t convertedFull(Float32 f) {
    Float32 buffer[1] = {f};
    audioConvertFloatToSInt32(buffer, 1, 1);
    return bitsOf(buffer[0]);
}

}  // namespace

TEST(IOConverters, InputWordsToFloats) {
    const struct Case {
        int32_t word;
        Float32 value;
    } cases[] = {
        {0x7FFFFF00, 0.99999994f},  // the float just below 1.0
        {0x7FFFFFFF, 1.0000001f},   // rounded to 2^31 first: one step beyond 1.0
        {INT32_MIN, -1.0000001f},   //
        {0x7FFFFF80, 1.0f},         // the scale itself
        {0, 0.0f},                  //
        {0x40000000, 0.50000006f},  // 2^30 / 2147483520
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        Float32 out = -7;
        convertIntToFloat(&c.word, 1, &out, 1, 1);
        EXPECT_EQ(out, c.value);
    }
}

TEST(IOConverters, FloatsToIntegersTruncateAndSaturate) {
    const Float32 nan = std::numeric_limits<Float32>::quiet_NaN();
    const Float32 inf = std::numeric_limits<Float32>::infinity();
    const struct Case {
        Float32 value;
        int32_t low;   // x 2^23
        int32_t full;  // x 2^31
    } cases[] = {
        {0.5f, 4194304, 1073741824},
        {-1.0f, -8388608, INT32_MIN},
        {1.0f, 8388608, INT32_MAX},  // 2^31 has no 32-bit value: saturated
        {2.0f, 16777216, INT32_MAX},
        {-2.0f, -16777216, INT32_MIN},
        {0.99999994f, 8388607, 2147483520},
        {-0.1f / 8388608.0f, 0, -25},  // toward zero, not down
        {nan, 0, 0},
        {inf, INT32_MAX, INT32_MAX},
        {-inf, INT32_MIN, INT32_MIN},
        {1e30f, INT32_MAX, INT32_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(convertedLow(c.value), c.low);
        EXPECT_EQ(convertedFull(c.value), c.full);
    }
}

TEST(IOConverters, IntegersToTheLowBitsTruncateTowardZero) {
    int32_t samples[] = {-255, -256, -257, 255, 256, INT32_MIN, INT32_MAX};
    audioConvertSint32ToSInt32LowAligned(samples, 7, 1);
    const int32_t expected[] = {0, -1, -1, 0, 1, -8388608, 8388607};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(samples[i], expected[i]) << i;
}

TEST(IOConverters, ChannelsMapPerFrameAndTheAddWraps) {
    // 2 client channels into 4 hardware ones: channels 3 and 4 keep what
    // they had.
    const int32_t client[] = {1, 2, 3, 4, 5, 6};
    int32_t hardware[12] = {};
    audioMapChannelsSet(client, 2, hardware, 4, 3);
    const int32_t set[] = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    EXPECT_EQ(std::memcmp(hardware, set, sizeof set), 0);
    audioMapChannelsAdd(client, 2, hardware, 4, 3);
    EXPECT_EQ(hardware[0], 2);
    EXPECT_EQ(hardware[9], 12);
    EXPECT_EQ(hardware[3], 0);
    // 4 into 2: the first two of each frame.
    int32_t narrow[6] = {};
    audioMapChannelsSet(set, 4, narrow, 2, 3);
    const int32_t firstTwo[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(narrow, firstTwo, sizeof narrow), 0);
    // The sum wraps as unsigned addition does.
    const int32_t big[] = {INT32_MAX};
    int32_t sum[] = {1};
    audioMapChannelsAdd(big, 1, sum, 1, 1);
    EXPECT_EQ(sum[0], INT32_MIN);
    // Null pointers and empty counts do nothing.
    audioMapChannelsSet(nullptr, 2, hardware, 4, 3);
    audioMapChannelsAdd(client, 2, nullptr, 4, 3);
    convertIntToFloat(client, 2, nullptr, 2, 3);
    audioConvertFloatToSInt32(nullptr, 3, 2);
    audioConvertFloatToSInt32LowAligned(hardware, 0, 4);
    EXPECT_EQ(hardware[0], 2);
}

TEST(IOBuffer, CreateAllocatesOnlyForNewChannelCounts) {
    AudioIOBuffer b;
    b.init();
    EXPECT_EQ(b.mList.mNumberBuffers, 1u);
    EXPECT_EQ(b.clientData(), nullptr);
    EXPECT_EQ(b.mHardwareData, nullptr);

    ASSERT_TRUE(b.create(2, 2, 256));
    EXPECT_EQ(b.mBufferChannels, 2u);
    EXPECT_EQ(b.clientChannels(), 2u);
    EXPECT_EQ(b.clientBytes(), 256u * 2 * 4);
    EXPECT_EQ(b.mHardwareSamples, 512u);
    void* client = b.clientData();
    int32_t* hardware = b.mHardwareData;
    // The largest buffer fits without new memory.
    std::memset(client, 0x11, 1024 * 2 * 4);
    std::memset(hardware, 0x22, 1024 * 2 * 4);

    ASSERT_TRUE(b.create(2, 2, 1024));
    EXPECT_EQ(b.clientData(), client);
    EXPECT_EQ(b.mHardwareData, hardware);
    EXPECT_EQ(b.clientBytes(), 1024u * 2 * 4);
    EXPECT_EQ(b.mHardwareSamples, 2048u);

    // New channel counts: the old memory goes to the retired list, not away.
    RetiredBlocks retired;
    ASSERT_TRUE(b.create(4, 2, 64, &retired));
    EXPECT_EQ(retired.count(), 2u);
    EXPECT_EQ(b.mBufferChannels, 4u);
    EXPECT_EQ(b.mHardwareSamples, 256u);
    EXPECT_EQ(static_cast<uint8_t*>(client)[0], 0x11);  // still there to read
    retired.freeAll();
    EXPECT_EQ(retired.count(), 0u);

    // A direction that is off has no memory on either side.
    ASSERT_TRUE(b.create(0, 0, 256));
    EXPECT_EQ(b.clientData(), nullptr);
    EXPECT_EQ(b.mHardwareData, nullptr);
    EXPECT_EQ(b.clientBytes(), 0u);
    b.term();
    EXPECT_EQ(b.mBufferChannels, 0u);
}
