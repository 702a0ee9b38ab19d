// Bulk input decoders, every routine of every set against the position-rule
// oracle, plus the worked examples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "BitPlaneOracle.h"
#include "ConverterCases.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang is asked through __has_feature, in a nested #if because other compilers cannot parse that
// call. GCC defines __SANITIZE_ADDRESS__ instead; if both apply, the identical second definition
// is legal.
#define ORVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORVEX_ASAN 1
#endif
#ifdef ORVEX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

using cases::Decoder;
using cases::DecoderLayout;
using cases::Variant;

// Bit-plane samples have a zero low byte, so none of them can equal this pattern and be mistaken
// for a slot that was never written.
constexpr int32_t kUntouched = 0x5A5A5A5A;
// 16 samples are 64 bytes, enough to catch one 64-byte store past the end.
constexpr size_t kGuard = 16;  // samples after the decoder's count that must stay

// 512 bytes hold eight 64-byte frames of the 16-slot layout or four 128-byte frames of the 32-slot
// one.
struct alignas(64) Block {
    uint8_t bytes[512];
};

std::vector<int32_t> expected(const Decoder& d, const uint8_t* block) {
    if (d.layout == DecoderLayout::Pravel) return oracle::decodePravel(d.channels, block);
    return oracle::decodeBitPlane(
        d.layout == DecoderLayout::Slot16 ? oracle::Stream::Slot16 : oracle::Stream::Slot32, d.channels,
        block);
}

// Frame bytes that no bit-plane decoder reads.
bool neverRead(DecoderLayout layout, size_t offset) {
    if (layout == DecoderLayout::Slot16) {
        // Each half of a frame is 24 bytes, one per bit of a sample, then 8 unused bytes. Offset
        // 90 is byte 26 of its frame and so skipped.
        const size_t b = offset % 64;
        return (b >= 24 && b < 32) || b >= 56;
    }
    if (layout == DecoderLayout::Slot32) {
        // The same pattern with 16-bit words: 48 bytes used and 16 unused per half, so offset 240
        // is byte 112 of its frame and skipped.
        const size_t b = offset % 128;
        return (b >= 48 && b < 64) || b >= 112;
    }
    return false;
}

// Runs a decoder on `block` into a destination prefilled with kUntouched.
struct Call {
    std::vector<int32_t> out;  // count + kGuard samples
    uint32_t result;
    // Kept after the call so that tests can check the pointers and the scratch area the routine
    // left behind.
    DMA_CONV_DATA data;
};

// The returned data.pDst still points into the returned out, because moving a vector keeps its
// buffer. Copying a Call would break that link.
Call decode(const Decoder& d, const void* block, bool withDst = true) {
    Call r;
    r.out.assign(d.samples() + kGuard, kUntouched);
    // Must come before the pointers are set, since it covers the whole struct; it also gives the
    // scratch area the 0xA5 that the scratch test looks for.
    std::memset(&r.data, 0xA5, sizeof r.data);
    r.data.pSrc = block;
    r.data.pDst = withDst ? r.out.data() : nullptr;
    r.data.pCarry = nullptr;
    r.result = d.fn(&r.data);
    return r;
}

class BitPlaneDecoder : public ::testing::TestWithParam<Decoder> {};

TEST_P(BitPlaneDecoder, RandomBlocksMatchTheOracleAndWriteNothingElse) {
    const Decoder& d = GetParam();
    // A fixed seed per channel count makes a failing round repeatable and gives decoders with
    // equal channel counts the same blocks.
    std::mt19937 rng(0xD1CE + d.channels);
    Block block;
    for (int round = 0; round < 64; ++round) {
        for (auto& b : block.bytes) b = uint8_t(rng());
        // The special rounds overwrite the block after the random bytes are drawn, so the later
        // rounds get the same data with or without them.
        if (round == 1) std::memset(block.bytes, 0, 512);
        if (round == 2) std::memset(block.bytes, 0xFF, 512);
        // Offset 504 falls in the unused end of a frame in both bit-plane layouts, so there these
        // bytes must vanish; the Pravel decoders must pass them on as ordinary data.
        if (round == 3) {  // sentinel words of an unfilled transfer in the last 8 bytes
            const uint8_t tail[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0x0D, 0xF0, 0xAD, 0xBA};
            std::memcpy(block.bytes + 504, tail, 8);
        }
        Call r = decode(d, block.bytes);
        ASSERT_EQ(r.result, d.samples());
        std::vector<int32_t> got(r.out.begin(), r.out.begin() + d.samples());
        ASSERT_EQ(got, expected(d, block.bytes)) << "round " << round;
        for (size_t i = d.samples(); i < r.out.size(); ++i) ASSERT_EQ(r.out[i], kUntouched) << "sample " << i;
        // The routine may not advance the pointers in the struct it is given.
        EXPECT_EQ(r.data.pSrc, block.bytes);
        EXPECT_EQ(r.data.pDst, r.out.data());
        EXPECT_EQ(r.data.pCarry, nullptr);
    }
}

TEST_P(BitPlaneDecoder, AllZeroAndAllOneBlocks) {
    const Decoder& d = GetParam();
    Block block;
    std::memset(block.bytes, 0, 512);
    Call zeros = decode(d, block.bytes);
    EXPECT_TRUE(
        std::all_of(zeros.out.begin(), zeros.out.begin() + d.samples(), [](int32_t s) { return s == 0; }));
    std::memset(block.bytes, 0xFF, 512);
    Call ones = decode(d, block.bytes);
    // Bit-plane samples are 24 bits placed at the top of the word, so all ones leave the low byte
    // 0. Pravel samples keep all 32 bits.
    const int32_t full = d.layout == DecoderLayout::Pravel ? int32_t(0xFFFFFFFF) : int32_t(0xFFFFFF00);
    EXPECT_TRUE(
        std::all_of(ones.out.begin(), ones.out.begin() + d.samples(), [&](int32_t s) { return s == full; }));
}

INSTANTIATE_TEST_SUITE_P(EveryRoutine, BitPlaneDecoder, ::testing::ValuesIn(cases::decoders()),
                         [](const auto& info) { return info.param.label(); });

// The Pravel decoders read the whole block; the bit-plane ones skip bytes.
class BitPlaneDecoderSkippedBytes : public BitPlaneDecoder {};

TEST_P(BitPlaneDecoderSkippedBytes, UnreadBytesChangeNothing) {
    const Decoder& d = GetParam();
    std::mt19937 rng(7);
    Block a, b;
    for (auto& x : a.bytes) x = uint8_t(rng());
    std::memcpy(b.bytes, a.bytes, 512);
    // Inverting guarantees that each skipped byte differs from its twin in a; a fresh random byte
    // could happen to be equal.
    for (size_t i = 0; i < 512; ++i)
        if (neverRead(d.layout, i)) b.bytes[i] = uint8_t(~b.bytes[i]);
    EXPECT_EQ(decode(d, a.bytes).out, decode(d, b.bytes).out);

#ifdef ORVEX_ASAN
    // The bytes are not even loaded: poisoned, any read would stop the test.
    for (size_t i = 0; i < 512; i += 8)
        if (neverRead(d.layout, i)) ASAN_POISON_MEMORY_REGION(b.bytes + i, 8);
    // The skipped runs start at multiples of 8 and have lengths of 8 or 16, which suits the 8-byte
    // granules the sanitizer tracks.
    Call r = decode(d, b.bytes);
    // Without this the stack space would stay poisoned after the test, and later code using it
    // would be reported.
    ASAN_UNPOISON_MEMORY_REGION(b.bytes, 512);
    EXPECT_EQ(r.out, decode(d, a.bytes).out);
#endif
}

// For Pravel neverRead is false at every offset, so both blocks would be equal and the test would
// pass without checking a thing.
INSTANTIATE_TEST_SUITE_P(BitPlaneRoutines, BitPlaneDecoderSkippedBytes,
                         ::testing::ValuesIn(cases::where<Decoder>(cases::decoders(),
                                                                   [](const Decoder& d) {
                                                                       return d.layout !=
                                                                              DecoderLayout::Pravel;
                                                                   })),
                         [](const auto& info) { return info.param.label(); });

// Tests added below the instantiation still run for each decoder, since GoogleTest combines them
// only at start-up.
TEST_P(BitPlaneDecoder, NullPointersReturnTheCount) {
    const Decoder& d = GetParam();
    EXPECT_EQ(d.fn(nullptr), d.samples());

    Block block;
    std::memset(block.bytes, 0xFF, 512);
    Call noDst = decode(d, block.bytes, false);
    EXPECT_EQ(noDst.result, d.samples());
    EXPECT_TRUE(std::all_of(noDst.out.begin(), noDst.out.end(), [](int32_t s) { return s == kUntouched; }));

    // Null source: the portable routines write nothing, the optimised ones
    // their count of zero samples.
    Call noSrc = decode(d, nullptr);
    EXPECT_EQ(noSrc.result, d.samples());
    for (size_t i = 0; i < noSrc.out.size(); ++i) {
        // Even the zero fill has to stop at the sample count; the guard samples keep their pattern
        // in both variants.
        const bool zeroed = d.variant != Variant::Portable && i < d.samples();
        ASSERT_EQ(noSrc.out[i], zeroed ? 0 : kUntouched) << "sample " << i;
    }
}

TEST_P(BitPlaneDecoder, ScratchUseStaysWithinItsShare) {
    const Decoder& d = GetParam();
    Block block;
    std::memset(block.bytes, 0x3C, 512);
    // All four combinations of present and null pointers are run, since the early exits must
    // respect the scratch limit too.
    for (const void* src : {static_cast<const void*>(block.bytes), static_cast<const void*>(nullptr)}) {
        for (bool withDst : {true, false}) {
            Call r = decode(d, src, withDst);
            const uint8_t* scratch = reinterpret_cast<const uint8_t*>(r.data.scratch);
            // Portable routines may not touch the scratch area, so checking starts at byte 0; the
            // others own the first kDMAScratchBytesUsed bytes.
            const size_t untouchedFrom = d.variant == Variant::Portable ? 0 : kDMAScratchBytesUsed;
            for (size_t i = untouchedFrom; i < sizeof r.data.scratch; ++i)
                ASSERT_EQ(scratch[i], 0xA5) << "byte " << i;
            EXPECT_EQ(r.data.pSrc, src);
            EXPECT_EQ(r.data.pDst, withDst ? r.out.data() : nullptr);
        }
    }
}

// --- worked examples, each over every routine of the named converter

std::vector<int32_t> decodeOne(const Decoder& d, const Block& block) {
    // Drops the guard samples so the result can be compared with a vector of exactly the decoder's
    // count.
    Call r = decode(d, block.bytes);
    return std::vector<int32_t>(r.out.begin(), r.out.begin() + d.samples());
}

// Byte 0 carries the top bit of the even slots, with slot 0 in bit 0, hence 0x80000000 in sample
// 0. The 16 samples are 2 channels over 8 frames.
TEST(BitPlaneDecoderExamples, FirstByteBitZeroIsTheSignOfChannelZero) {
    for (const Decoder& d : cases::named(cases::decoders(), "dmaDecode16To02At32Bit")) {
        SCOPED_TRACE(d.label());
        Block block{};
        block.bytes[0] = 0x01;
        std::vector<int32_t> want(16, 0);
        want[0] = int32_t(0x80000000);
        EXPECT_EQ(decodeOne(d, block), want);
        // Bits 1..7 of every byte belong to slots the 2-channel decoder drops.
        for (auto& b : block.bytes) b |= 0xFE;
        EXPECT_EQ(decodeOne(d, block), want);
    }
}

// The planes run from bit 31 in byte 0 down to bit 8 in byte 23, which gives 0x100. Bit 7 there is
// slot 14, and byte 55 is the same place in the odd half, slot 15.
TEST(BitPlaneDecoderExamples, LastAudioBitsOfSlots14And15) {
    Block byte23{}, byte55{};
    byte23.bytes[23] = 0x80;
    byte55.bytes[55] = 0x80;
    for (const Decoder& d : cases::named(cases::decoders(), "dmaDecode16To16At32Bit")) {
        SCOPED_TRACE(d.label());
        std::vector<int32_t> want(128, 0);
        want[14] = 0x100;
        EXPECT_EQ(decodeOne(d, byte23), want);
        want[14] = 0;
        want[15] = 0x100;
        EXPECT_EQ(decodeOne(d, byte55), want);
    }
    // With 14 channels the last slot kept is 13, so the bit of slot 14 must disappear and not
    // spill into a neighbouring sample.
    for (const Decoder& d : cases::named(cases::decoders(), "dmaDecode16To14At32Bit")) {
        SCOPED_TRACE(d.label());
        EXPECT_EQ(decodeOne(d, byte23), std::vector<int32_t>(112, 0));
    }
}

TEST(BitPlaneDecoderExamples, HighByteOfTheFirstWordIsSlot16) {
    for (const Decoder& d : cases::decoders()) {
        if (d.layout != DecoderLayout::Slot32) continue;
        SCOPED_TRACE(d.label());
        Block block{};
        // Words are little-endian, so byte 1 holds bits 8 to 15, and its lowest bit is the sign of
        // slot 16.
        block.bytes[1] = 0x01;  // word 0 = 0x0100
        std::vector<int32_t> want(d.samples(), 0);
        want[16] = int32_t(0x80000000);
        EXPECT_EQ(decodeOne(d, block), want);
        if (d.channels == 18) {  // bits 9..15 of every word: slots 18..31
            // 0xFE leaves bit 8 alone, which carries slots 16 and 17, the last two this decoder
            // keeps.
            for (size_t i = 1; i < 512; i += 2) block.bytes[i] |= 0xFE;
            EXPECT_EQ(decodeOne(d, block), want);
        }
    }
}

TEST(BitPlaneDecoderExamples, PravelKeepsSamplesBitForBit) {
    for (const Decoder& d : cases::named(cases::decoders(), "dmaDecode16To08At32Bit_PRAVEL")) {
        Block block{};
        // 0x000000FF would become 0 in a decoder that keeps only the top 24 bits, and 0x80000001
        // needs both ends of the word intact.
        const uint32_t words[4] = {0x12345678, 0x9ABCDEF0, 0x000000FF, 0x80000001};
        std::memcpy(block.bytes, words, sizeof words);  // wire slots 0..3 of wire frame 0
        const std::vector<int32_t> out = decodeOne(d, block);
        // Consecutive wire slots become channel 0 of consecutive host frames, 8 samples apart:
        // slot 3 lands at index 24.
        for (int h = 0; h < 4; ++h) EXPECT_EQ(uint32_t(out[size_t(h * 8)]), words[h]) << "host frame " << h;
        // None of the four words is zero, so of the 128 samples exactly 124 must be; a word
        // written twice would lower the count.
        EXPECT_EQ(std::count(out.begin(), out.end(), 0), 124);
    }
}

}  // namespace
