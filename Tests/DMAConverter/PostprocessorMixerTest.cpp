// Input post-processors and output mixers.
#include <gtest/gtest.h>

#include <InputPostprocessors.h>
#include <OutputMixers.h>

#include <vector>

namespace {

using Samples = std::vector<int32_t>;

// The post-processor works in place, so taking s by value leaves the caller's input intact for the
// next check. What count means depends on the function under test, samples for some and frames for
// others, and nothing here checks it against s.size().
Samples run(INPUT_POSTPROCESSOR p, Samples s, uint32_t count) {
    p(s.data(), count);
    return s;
}

// --- post-processors

TEST(InputPostprocessor, ChannelFixesCountSamplesOrFrames) {
    Samples in(32);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int32_t(i + 1);
    // Builds the expected buffer: channels 2 and 3 of the first frames are zero and the rest stays
    // as it was, so touching any later frame fails the comparison.
    auto silenced = [&](uint32_t frames, uint32_t width) {
        Samples s = in;
        for (uint32_t f = 0; f < frames; ++f) s[f * width + 2] = s[f * width + 3] = 0;
        return s;
    };
    EXPECT_EQ(run(postprocessBWT0BugFix, in, 8), silenced(2, 4));      // 8 samples: 2 frames
    EXPECT_EQ(run(postprocessBWT0BugFix, in, 11), silenced(2, 4));     // the partial frame is left
    EXPECT_EQ(run(postprocessKT580_4_BugFix, in, 8), silenced(8, 4));  // 8 frames
    EXPECT_EQ(run(postprocessKT580_6_BugFix, in, 5), silenced(5, 6));  // 5 frames of 6
    // A null buffer with a non-zero count has to return without being dereferenced.
    postprocessBWT0BugFix(nullptr, 8);
    postprocessKT580_4_BugFix(nullptr, 8);
    postprocessKT580_6_BugFix(nullptr, 8);
}

TEST(InputPostprocessor, KT340RoutesPairsFromTheFrameAsItWas) {
    const Samples in = {1, 2, 3, 4, 5, 6, 7, 8};
    // Swapping pairs needs the original frame: writing pair 0 first and then reading it back would
    // give 3, 4, 3, 4. The count is in samples, so 7 covers one whole frame and leaves 5 to 8
    // alone.
    EXPECT_EQ(run(postprocessKT340_10, in, 8), (Samples{3, 4, 1, 2, 7, 8, 5, 6}));
    EXPECT_EQ(run(postprocessKT340_10, in, 7), (Samples{3, 4, 1, 2, 5, 6, 7, 8}));
    EXPECT_EQ(run(postprocessKT340_00, in, 4), (Samples{1, 2, 1, 2, 5, 6, 7, 8}));
    EXPECT_EQ(run(postprocessKT340_11, in, 4), (Samples{3, 4, 3, 4, 5, 6, 7, 8}));
    postprocessKT340_10(nullptr, 8);
}

TEST(InputPostprocessor, KT650FamilyIsOneRuleOverItsDigits) {
    struct Row {
        INPUT_POSTPROCESSOR fn;
        int a, b, c;
    };
    // The leading 1 pasted onto the digits keeps a name such as 012 from being read as an octal
    // literal: 1012 - 1000 = 12, which splits into 0, 1 and 2.
    const std::vector<Row> family = {
#define ORVEX_ROW(digits)                                                               \
    {postprocessKT650_##digits, (1##digits - 1000) / 100, (1##digits - 1000) / 10 % 10, \
     (1##digits - 1000) % 10},
        ORVEX_KT650_POSTPROCESSORS(ORVEX_ROW)
#undef ORVEX_ROW
    };
    // Three digits, each naming one of three input pairs, give 3 * 3 * 3 combinations.
    ASSERT_EQ(family.size(), 27u);
    const Samples in = {10, 11, 20, 21, 30, 31, 40, 41, 50, 51, 60, 61, 99};  // two frames and one spare
    for (const Row& r : family) {
        SCOPED_TRACE(std::to_string(r.a) + std::to_string(r.b) + std::to_string(r.c));
        // Starting from a copy of the input means the spare 99 after the second frame is expected
        // to survive.
        Samples want = in;
        const int digits[3] = {r.a, r.b, r.c};
        for (int f = 0; f < 2; ++f)
            for (int p = 0; p < 3; ++p) {
                // Output pair p comes from input pair digits[p] of the same frame. For 201 with f
                // = 1 and p = 0, want[6] = in[10] = 60.
                want[size_t(6 * f + 2 * p)] = in[size_t(6 * f + 2 * digits[p])];
                want[size_t(6 * f + 2 * p + 1)] = in[size_t(6 * f + 2 * digits[p] + 1)];
            }
        EXPECT_EQ(run(r.fn, in, 13), want);
        EXPECT_EQ(run(r.fn, in, 5), in);  // less than one frame
        r.fn(nullptr, 12);
    }
    // Spelled out by hand, so that a mistake shared by the loop and the row macro would still
    // show.
    EXPECT_EQ(run(postprocessKT650_201, {1, 2, 3, 4, 5, 6}, 6), (Samples{5, 6, 1, 2, 3, 4}));
    EXPECT_EQ(run(postprocessKT650_012, in, 13), in);
}

// --- output mixers

struct Tables {
    QS_Fraction a[32], b[32];
    uint8_t selectors[32];
    // As the output mixing sets them up: mix A takes the even channels, mix B
    // the odd ones, selector p = p.
    Tables() {
        for (int i = 0; i < 32; ++i) {
            a[i] = {i % 2 == 0 ? 1 : 0, 1};
            b[i] = {i % 2 == 1 ? 1 : 0, 1};
            selectors[i] = uint8_t(i);
        }
    }
};

// Also checks the mixer's return value, which is expected to be 0xFFFFFFFF even when there are no
// frames.
Samples mix(OUT_MIXER m, Samples s, uint32_t frames, const Tables& t) {
    EXPECT_EQ(m(s.data(), frames, t.a, t.b, t.selectors), 0xFFFFFFFFu);
    return s;
}

TEST(OutputMixer, InitialTablesHalveTowardZeroAndDouble) {
    const Tables t;
    // The sample is the upper 24 bits of each word: 0x300 is 3, 3 / 2 = 1, doubled 2, or 0x200.
    // The negative one is -3, which gives -1 and then -2; rounding down would give -4.
    EXPECT_EQ(mix(outMixer2CH, {0x00000300, int32_t(0xFFFFFD00)}, 1, t),
              (Samples{0x00000200, int32_t(0xFFFFFE00)}));
    EXPECT_EQ(mix(outMixer2CH, {0x000003FF, 0x00000400}, 1, t), (Samples{0x00000200, 0x00000400}));
}

TEST(OutputMixer, FourChannelsMixPairsAndCopy) {
    const Tables t;
    // Pair 0: the mix of both input pairs (each value halved toward zero, then
    // doubled); pair 1: a copy of input pair 0.
    const Samples in = {0x300, 0x500, int32_t(0xFFFFF900), 0x100, 0x3C3, 0x10000, 0, 0};
    EXPECT_EQ(mix(outMixer4CH, in, 2, t),
              (Samples{int32_t(0xFFFFFC00), 0x400, 0x300, 0x500, 0x200, 0x10000, 0x300, 0x10000}));
}

TEST(OutputMixer, SixChannelSelectorsCopyMixOrSilence) {
    Tables t;
    // Selector 0 gives the mix, 3 copies input pair 2, and 7 lies past the three input pairs and
    // gives silence. The copied 0x5FF loses its low byte and comes out as 0x500.
    t.selectors[0] = 3;
    t.selectors[1] = 0;
    t.selectors[2] = 7;
    const Samples in = {0x100, 0x200, 0x300, 0x400, 0x5FF, 0x600};
    // mix A = 2 * (1/2 + 3/2 + 5/2) = 2 * (0 + 1 + 2); mix B = 2 * (2/2 + 4/2 + 6/2).
    EXPECT_EQ(mix(outMixer6CH, in, 1, t), (Samples{0x500, 0x600, 0x600, 0xC00, 0, 0}));
}

TEST(OutputMixer, TwoChannelsWithAnotherSelectorOnlyClearTheLowBits) {
    Tables t;
    t.selectors[0] = 5;
    EXPECT_EQ(mix(outMixer2CH, {0x123456FF, int32_t(0x876543A1)}, 1, t),
              (Samples{0x12345600, int32_t(0x87654300)}));
}

TEST(OutputMixer, NoFramesWritesNothing) {
    const Tables t;
    // The low bytes are non-zero, so even a mixer that merely cleared them would be caught.
    const Samples in = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(mix(outMixer2CH, in, 0, t), in);
    EXPECT_EQ(mix(outMixer4CH, in, 0, t), in);
    EXPECT_EQ(mix(outMixer6CH, in, 0, t), in);
}

TEST(OutputMixer, FractionsTruncateAndWrapWithoutSaturating) {
    Tables t;
    t.a[0] = {3, 2};  // ((v / 2) * 3) / 2
    t.a[1] = {0, 1};
    t.b[0] = {0, -3};
    t.b[1] = {1, -3};  // ((v / -3) * 1) / 2
    // v0 = -7: -7/2 = -3, *3 = -9, /2 = -4, mix A = -8. v1 = 100: 100/-3 = -33, /2 = -16, mix B = -32.
    EXPECT_EQ(mix(outMixer2CH, {int32_t(0xFFFFF900), 0x6400}, 1, t),
              (Samples{int32_t(0xFFFFF800), int32_t(0xFFFFE000)}));
    // A numerator that overflows 32 bits wraps: v0 = 2^22, (2^21 * 2^12) wraps to 2^33 mod 2^32 = 0.
    t.a[0] = {1 << 12, 2};
    EXPECT_EQ(mix(outMixer2CH, {0x40000000, 0}, 1, t)[0], 0);
    // The largest sum moves past 24 bits and wraps when shifted back up.
    t.a[0] = {1, 1};
    t.a[1] = {1, 1};
    const Samples top = mix(outMixer2CH, {0x7FFFFF00, 0x7FFFFF00}, 1, t);
    // 0x7FFFFF / 2 = 0x3FFFFF, two of them doubled make 0xFFFFFC, and the shift gives 0xFFFFFC00:
    // two full-scale positive samples come out as a small negative one. Shifting as uint32_t
    // avoids shifting a signed value into its sign bit.
    EXPECT_EQ(top[0], int32_t(uint32_t(2 * (0x7FFFFF / 2) * 2) << 8));
}

}  // namespace
