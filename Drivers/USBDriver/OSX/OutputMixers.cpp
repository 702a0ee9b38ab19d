/*
 * Mixes interleaved output samples in place, one frame at a time. The exported functions only fix
 * the channel count of mixFrames, which reduces each sample to its 24-bit value, adds up two
 * weighted sums over all channels, then lets each pair's selector choose what is written back. No
 * state is kept between frames or calls.
 */
#include "OutputMixers.h"

namespace {

// All mixing arithmetic is 32-bit two's complement with wrap-around; the
// wrapping steps are done on unsigned values so that C++ sees no overflow.
inline int32_t wrapMul(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) * uint32_t(b));
}
inline int32_t wrapAdd(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) + uint32_t(b));
}
inline int32_t toSample(int32_t value) {
    return int32_t(uint32_t(value) << 8);
}

// The channel's share of a mix: ((v / den) * num) / 2, each division truncating
// toward zero. |v| < 2^23, so v / den cannot overflow.
inline int32_t term(int32_t v, const QS_Fraction& f) {
    // With v = 1001 and 3/4: 1001 / 4 = 250, times 3 = 750, halved = 375. The caller doubles the
    // finished sum, which brings this share back to 750.
    return wrapMul(v / f.denominator, f.numerator) / 2;
}

template <uint32_t N>
uint32_t mixFrames(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                   const uint8_t* pSelectors) {
    constexpr uint32_t kPairs = N / 2;
    for (uint32_t f = 0; f < frames; ++f, pSamples += N) {
        // A copy of the whole input frame is needed because the output overwrites it: pair 0 may
        // already be replaced when a later pair selects it as its source.
        int32_t v[N];
        int32_t sumA = 0, sumB = 0;
        for (uint32_t i = 0; i < N; ++i) {
            v[i] = pSamples[i] >> 8;
            sumA = wrapAdd(sumA, term(v[i], pMixA[i]));
            sumB = wrapAdd(sumB, term(v[i], pMixB[i]));
        }
        // Undoes the halving in term(), so a mix value is always even before toSample() shifts it
        // up.
        const int32_t mixA = wrapMul(sumA, 2);
        const int32_t mixB = wrapMul(sumB, 2);
        for (uint32_t p = 0; p < kPairs; ++p) {
            const uint32_t selector = pSelectors[p];
            int32_t left = 0, right = 0;
            if (selector == 0) {
                left = mixA;
                right = mixB;
            } else if (N == 2) {
                left = v[0];
                right = v[1];
            } else if (selector <= kPairs) {
                // With six channels, selector 2 copies v[2] and v[3]. A selector above kPairs
                // skips this branch and leaves the zeros set above.
                left = v[2 * (selector - 1)];
                right = v[2 * (selector - 1) + 1];
            }
            pSamples[2 * p] = toSample(left);
            pSamples[2 * p + 1] = toSample(right);
        }
    }
    return 0xFFFFFFFFu;
}

}  // namespace

uint32_t outMixer2CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors) {
    return mixFrames<2>(pSamples, frames, pMixA, pMixB, pSelectors);
}
uint32_t outMixer4CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors) {
    return mixFrames<4>(pSamples, frames, pMixA, pMixB, pSelectors);
}
uint32_t outMixer6CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors) {
    return mixFrames<6>(pSamples, frames, pMixA, pMixB, pSelectors);
}
