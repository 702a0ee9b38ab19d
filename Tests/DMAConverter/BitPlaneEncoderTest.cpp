// Bulk output encoders, every routine of every set against the position-rule
// oracle, plus the worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "BitPlaneOracle.h"
#include "ConverterCases.h"

namespace {

using cases::Encoder;
using cases::EncoderLayout;
using cases::Variant;

// 0xC3 differs from 0x00, 0x03 and 0xFF, the bytes the null-source and all-ones tests expect, so a
// byte left alone cannot pass for a cleared or encoded one.
constexpr uint8_t kUntouched = 0xC3;

// `result` counts host bytes at four per sample: dmaEncode02 reports 80, so its block takes 20
// samples, two channels over ten frames.
int hostSamples(const Encoder& e) {
    return int(e.result / 4);
}

// Slot s of frame f as the encoder's layout fills it from `host`.
uint32_t slotValue(const Encoder& e, const std::vector<int32_t>& host, int32_t carry, int f, int s) {
    // Host samples are interleaved by the host channel count, not by the slot count: the ten-slot
    // layouts step by 8, or by 10 for dmaEncode10_QK.
    auto at = [&](int frame, int channel) { return uint32_t(host[size_t(frame * e.channels + channel)]); };
    // Slots past the channel count must be written as zero, not skipped: for dmaEncode02 that is
    // slots 2 to 15.
    if (e.layout == EncoderLayout::Plain) return s < e.channels ? at(f, s) : 0;
    if (s < 8) return at(f, s);
    if (s == 9) return at(f, e.right);
    // Slot 8 runs one frame behind. Frame 0 takes the word carried in and frame f the late channel
    // of frame f-1, so frame 9's late sample has no place in this block and has to leave through
    // the carry.
    if (s == 8) return f == 0 ? uint32_t(carry) : at(f - 1, e.late);
    return 0;
}

// The full state to compare after a call. A routine that leaves the carry alone is checked as
// strictly as one that updates it.
struct Expect {
    std::vector<uint8_t> block;
    int32_t carry;
};

// What a normal call leaves: the audio part from the oracle, bytes 480..511 as
// they were, the carried word from the layout.
Expect expected(const Encoder& e, const std::vector<int32_t>& host, const std::vector<uint8_t>& before,
                int32_t carry) {
    // Starting from `before` makes the tail expectation automatic, since both oracle encoders
    // clear and fill bytes 0..479 only.
    Expect x{before, carry};
    if (e.layout == EncoderLayout::Pravel) {
        oracle::encodePravel(e.channels, host.data(), x.block.data());
    } else {
        oracle::encodeBitPlane([&](int f, int s) { return slotValue(e, host, carry, f, s); }, x.block.data());
        // The late channel of the last frame, for example host[9 * 8 + 3] = host[75] for
        // dmaEncode10_34. The other layouts keep the carry they were given.
        if (e.layout == EncoderLayout::TenSlot) x.carry = host[size_t(9 * e.channels + e.late)];
    }
    return x;
}

// One call's private copies of block and carry, together with the parameter block, so a test can
// look at everything the routine could have written.
struct Call {
    std::vector<uint8_t> block;
    int32_t carry;
    uint32_t result;
    DMA_CONV_DATA data;
};

// Runs one routine on a copy of `before`, which lets a test call it repeatedly from the same
// starting state.
Call encode(const Encoder& e, const int32_t* host, const std::vector<uint8_t>& before, int32_t carry,
            bool withDst = true) {
    Call r{before, carry, 0, {}};
    // The fill marks the scratch area so that later writes to it show up. It covers the pointers
    // as well, so they have to be set after it.
    std::memset(&r.data, 0xA5, sizeof r.data);
    r.data.pSrc = host;
    // Without a destination, r.block still holds the copy of `before`, and the null-pointer test
    // can check that it did not change.
    r.data.pDst = withDst ? r.block.data() : nullptr;
    r.data.pCarry = &r.carry;
    r.result = e.fn(&r.data);
    return r;
}

class BitPlaneEncoder : public ::testing::TestWithParam<Encoder> {};

TEST_P(BitPlaneEncoder, RandomSamplesMatchTheOracle) {
    const Encoder& e = GetParam();
    // The seed depends on the channel count alone, so the portable and optimised routines of one
    // converter get the same data and a failing round can be repeated.
    std::mt19937 rng(0xE0C0 + e.channels);
    for (int round = 0; round < 48; ++round) {
        // An exact-size source: a sanitizer stops any read past the block's samples.
        std::vector<int32_t> host(size_t(hostSamples(e)));
        for (auto& s : host) s = int32_t(rng());
        // All ones sets every carried bit and also the low eight that must be dropped. The random
        // draws are made first, so the later rounds keep their data.
        if (round == 1) std::fill(host.begin(), host.end(), int32_t(0xFFFFFFFF));
        std::vector<uint8_t> before(512);
        // Random old contents show two things at once: the audio part is replaced rather than ORed
        // into, and the tail is preserved.
        for (auto& b : before) b = uint8_t(rng());
        const int32_t carry = int32_t(rng());
        Call r = encode(e, host.data(), before, carry);
        const Expect x = expected(e, host, before, carry);
        ASSERT_EQ(r.result, e.result);
        ASSERT_EQ(r.block, x.block) << "round " << round;
        ASSERT_EQ(r.carry, x.carry);
        EXPECT_EQ(r.data.pSrc, host.data());
        EXPECT_EQ(r.data.pDst, r.block.data());
        EXPECT_EQ(r.data.pCarry, &r.carry);
    }
}

// Host bits 7..0 have no position in the block. Only the blocks are compared, because a ten-slot
// carry keeps the whole word and would rightly differ between the two inputs.
TEST_P(BitPlaneEncoder, LowHostBitsNeverReachTheBlock) {
    const Encoder& e = GetParam();
    std::vector<int32_t> clean(size_t(hostSamples(e))), noisy;
    std::mt19937 rng(5);
    for (auto& s : clean) s = int32_t(rng() & 0xFFFFFF00u);
    noisy = clean;
    for (auto& s : noisy) s |= 0xFF;
    const std::vector<uint8_t> before(512, kUntouched);
    EXPECT_EQ(encode(e, clean.data(), before, 0).block, encode(e, noisy.data(), before, 0).block);
}

TEST_P(BitPlaneEncoder, NullPointers) {
    const Encoder& e = GetParam();
    EXPECT_EQ(e.fn(nullptr), e.result);

    // The samples differ from the carry passed below, so a ten-slot routine that advanced the
    // carry without a destination would leave 0x7FFFFF00 instead of 0x11111100.
    std::vector<int32_t> host(size_t(hostSamples(e)), 0x7FFFFF00);
    const std::vector<uint8_t> before(512, kUntouched);
    Call noDst = encode(e, host.data(), before, 0x11111100, false);
    EXPECT_EQ(noDst.result, e.result);
    EXPECT_EQ(noDst.block, before);
    EXPECT_EQ(noDst.carry, 0x11111100);

    // Null source: portable bit-plane encoders clear the audio part, optimised
    // ones the whole block, Pravel encoders nothing; the carried word stays.
    Call noSrc = encode(e, nullptr, before, 0x11111100);
    EXPECT_EQ(noSrc.result, e.result);
    EXPECT_EQ(noSrc.carry, 0x11111100);
    // For a portable bit-plane routine this gives 480: byte 479 must be zero and byte 480 still
    // 0xC3. With 0 the whole block must be unchanged.
    const size_t cleared = e.layout == EncoderLayout::Pravel ? 0 : e.variant == Variant::Portable ? 480 : 512;
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(noSrc.block[i], i < cleared ? 0 : kUntouched) << "byte " << i;
}

TEST_P(BitPlaneEncoder, ScratchUseStaysWithinItsShare) {
    const Encoder& e = GetParam();
    std::vector<int32_t> host(size_t(hostSamples(e)), 0x00123400);
    const std::vector<uint8_t> before(512, 0);
    // All four combinations of null and non-null source and destination run, so the early-exit
    // paths are held to the same scratch limit as a full conversion.
    for (const int32_t* src :
         {static_cast<const int32_t*>(host.data()), static_cast<const int32_t*>(nullptr)}) {
        for (bool withDst : {true, false}) {
            Call r = encode(e, src, before, 0, withDst);
            const uint8_t* scratch = reinterpret_cast<const uint8_t*>(r.data.scratch);
            // Portable routines may not touch the scratch area at all, so the check starts at byte
            // 0. Optimised ones may use the first kDMAScratchBytesUsed bytes and must leave the
            // rest at 0xA5.
            const size_t untouchedFrom = e.variant == Variant::Portable ? 0 : kDMAScratchBytesUsed;
            for (size_t i = untouchedFrom; i < sizeof r.data.scratch; ++i)
                ASSERT_EQ(scratch[i], 0xA5) << "byte " << i;
            EXPECT_EQ(r.data.pSrc, src);
        }
    }
}

// The label becomes part of the test name, so it has to be unique within the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryRoutine, BitPlaneEncoder, ::testing::ValuesIn(cases::encoders()),
                         [](const auto& info) { return info.param.label(); });

// A derived fixture forms a suite of its own, which can be given the ten-slot rows alone. The
// BitPlaneEncoder tests are not run again for it.
class TenSlotEncoder : public BitPlaneEncoder {};

TEST_P(TenSlotEncoder, WithoutACarryWordTheCarryIsSilence) {
    const Encoder& e = GetParam();
    // Full-scale samples make a wrong source visible: if slot 8 of frame 0 came from the host data
    // instead of silence, its bits would be set.
    std::vector<int32_t> host(size_t(hostSamples(e)), int32_t(0xFFFFFF00));
    const std::vector<uint8_t> before(512, 0);
    Call withZero = encode(e, host.data(), before, 0);
    // The call is set up by hand because encode() always supplies a carry pointer.
    Call r{before, 0, 0, {}};
    r.data = {host.data(), r.block.data(), nullptr, {}};
    EXPECT_EQ(e.fn(&r.data), e.result);
    EXPECT_EQ(r.block, withZero.block);
}

INSTANTIATE_TEST_SUITE_P(TenSlotRoutines, TenSlotEncoder,
                         ::testing::ValuesIn(cases::where<Encoder>(cases::encoders(),
                                                                   [](const Encoder& e) {
                                                                       return e.layout ==
                                                                              EncoderLayout::TenSlot;
                                                                   })),
                         [](const auto& info) { return info.param.label(); });

// --- worked examples, each over every routine of the named converter

std::vector<uint8_t> encodeOne(const Encoder& e, const std::vector<int32_t>& host, int32_t* carry = nullptr) {
    // Without a caller's carry the routine still gets a valid pointer, to a word starting at 0;
    // the updated word is then dropped.
    Call r = encode(e, host.data(), std::vector<uint8_t>(512, kUntouched), carry ? *carry : 0);
    if (carry) *carry = r.carry;
    return r.block;
}

TEST(BitPlaneEncoderExamples, SignOfChannelZeroIsBitZeroOfTheFirstByte) {
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode02")) {
        SCOPED_TRACE(e.label());
        std::vector<int32_t> host(20, 0);
        host[0] = int32_t(0x80000000);
        const std::vector<uint8_t> block = encodeOne(e, host);
        EXPECT_EQ(block[0], 0x01);
        // 479 zero bytes out of 480 means that the byte checked above is the only one with a bit
        // set.
        EXPECT_EQ(std::count(block.begin(), block.begin() + 480, 0), 479);
    }
}

TEST(BitPlaneEncoderExamples, LastAudioBitOfChannel15InFrame9) {
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode16")) {
        std::vector<int32_t> host(160, 0);
        // By the position rule, bit 8 of slot 15 in frame 9 lies in byte 48*9 + 24*1 + 23 = 479,
        // at bit 15/2 = 7, hence 0x80.
        host[9 * 16 + 15] = 0x100;
        const std::vector<uint8_t> block = encodeOne(e, host);
        EXPECT_EQ(block[479], 0x80);
        EXPECT_EQ(std::count(block.begin(), block.begin() + 480, 0), 479);
        EXPECT_EQ(std::count(block.begin() + 480, block.end(), kUntouched), 32);
    }
}

// Even slots fill the first 24 bytes of a frame and odd slots the second 24. With four channels
// each half holds two slots, bits 0 and 1, so every audio byte is 0x03; sixteen channels fill all
// eight bits.
TEST(BitPlaneEncoderExamples, PlaneBytesUseOneBitPerPairOfChannels) {
    std::vector<int32_t> ones(40, int32_t(0xFFFFFF00));
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode04")) {
        const std::vector<uint8_t> block = encodeOne(e, ones);
        EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 480, [](uint8_t b) { return b == 0x03; }));
    }
    ones.assign(160, int32_t(0xFFFFFF00));
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode16")) {
        const std::vector<uint8_t> block = encodeOne(e, ones);
        EXPECT_TRUE(std::all_of(block.begin(), block.begin() + 480, [](uint8_t b) { return b == 0xFF; }));
    }
}

// Slot s of frame f, read back from an OUT block with the position rule.
uint32_t slotOf(const std::vector<uint8_t>& block, int f, int s) {
    // Bits 7..0 stay zero because the block does not carry them, which is why callers mask the
    // host word before comparing.
    uint32_t v = 0;
    for (int b = 8; b < 32; ++b)
        if (oracle::bitAt(block.data(), oracle::out16(f, s, b))) v |= 1u << b;
    return v;
}

TEST(BitPlaneEncoderExamples, TenSlotEncoderRepeatsThePairOneFrameLate) {
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode10_34")) {
        SCOPED_TRACE(e.label());
        std::vector<int32_t> host(80);
        // Every sample is distinct: i = 0 gives 0x0102037F and i = 79 gives 0x50A0F07F, with no
        // overflow. The low byte 0x7F separates the slots, which lose it, from the carry, which
        // keeps it.
        for (int i = 0; i < 80; ++i) host[size_t(i)] = int32_t((uint32_t(i + 1) * 0x010203u) << 8 | 0x7Fu);
        int32_t carry = 0x11111100;
        const std::vector<uint8_t> block = encodeOne(e, host, &carry);
        EXPECT_EQ(slotOf(block, 0, 8), 0x11111100u);
        for (int f = 1; f < 10; ++f)
            EXPECT_EQ(slotOf(block, f, 8), uint32_t(host[size_t(8 * (f - 1) + 3)]) & ~0xFFu);
        for (int f = 0; f < 10; ++f)
            EXPECT_EQ(slotOf(block, f, 9), uint32_t(host[size_t(8 * f + 2)]) & ~0xFFu);
        // This is host[75] = 0x4C98E47F, the word the next block's frame 0 would put in slot 8.
        EXPECT_EQ(carry, host[8 * 9 + 3]);  // the whole word, low byte included
    }
}

TEST(BitPlaneEncoderExamples, PravelSixteenChannelsShareWireFrames) {
    for (const Encoder& e : cases::named(cases::encoders(), "dmaEncode16_PRAVEL")) {
        // The top byte is the sample index, and the bytes below it are 0x02, 0x03 and 0x55. Any
        // wire byte therefore tells which sample and which part of it arrived there.
        std::vector<int32_t> host(160);
        for (int i = 0; i < 160; ++i)
            host[size_t(i)] = int32_t(0x01000000u * uint32_t(i) + 0x00020300u + 0x55);
        const std::vector<uint8_t> block = encodeOne(e, host);
        EXPECT_EQ(block[0], 0x03);  // host frame 0 channel 0: bits 15..8, 23..16, 31..24
        EXPECT_EQ(block[1], 0x02);
        EXPECT_EQ(block[2], 0x00);
        for (int c = 0; c < 16; ++c) {  // wire slots 2c and 2c+1: channel c of host frames 0 and 1
            // The top byte is the last of a slot's three. For c = 1, slot 2 ends at byte 8 with
            // value 1 and slot 3 at byte 11 with value 17.
            EXPECT_EQ(block[size_t(3 * (2 * c) + 2)], uint8_t(c));
            EXPECT_EQ(block[size_t(3 * (2 * c + 1) + 2)], uint8_t(16 + c));
        }
    }
}

TEST(BitPlaneEncoderExamples, NullBlockCounts) {
    // Bit-plane counts are channels * 10 frames * 4 bytes, so dmaEncode10_QK gives 400. Pravel
    // counts are always 5 wire frames * 32 slots * 4 = 640, whatever the channel count.
    const std::pair<const char*, uint32_t> counts[] = {
        {"dmaEncode02", 80},        {"dmaEncode16", 640},        {"dmaEncode08", 320},
        {"dmaEncode10_QK", 400},    {"dmaEncode08_PRAVEL", 640}, {"dmaEncode16_PRAVEL", 640},
        {"dmaEncode32_PRAVEL", 640}};
    for (const auto& [name, count] : counts)
        for (const Encoder& e : cases::named(cases::encoders(), name))
            EXPECT_EQ(e.fn(nullptr), count) << e.label();
}

}  // namespace
