#include "InputPostprocessors.h"

namespace {

// Channels 2 and 3 of every one of `frames` frames of Width channels set to 0.
template <uint32_t Width>
void silenceChannels2And3(int32_t* pSamples, uint32_t frames) {
    if (!pSamples) return;
    for (uint32_t f = 0; f < frames; ++f, pSamples += Width) {
        pSamples[2] = 0;
        pSamples[3] = 0;
    }
}

// Output pair p takes input pair Sources[p] of the frame as it was before.
template <uint32_t... Sources>
void reroutePairs(int32_t* pSamples, uint32_t count) {
    constexpr uint32_t kWidth = 2 * sizeof...(Sources);
    if (!pSamples) return;
    for (uint32_t f = 0; f < count / kWidth; ++f, pSamples += kWidth) {
        int32_t before[kWidth];
        for (uint32_t c = 0; c < kWidth; ++c) before[c] = pSamples[c];
        uint32_t p = 0;
        ((pSamples[2 * p] = before[2 * Sources], pSamples[2 * p + 1] = before[2 * Sources + 1], ++p), ...);
    }
}

}  // namespace

void postprocessBWT0BugFix(int32_t* pSamples, uint32_t count) {
    silenceChannels2And3<4>(pSamples, count / 4);
}
void postprocessKT580_4_BugFix(int32_t* pSamples, uint32_t count) {
    silenceChannels2And3<4>(pSamples, count);
}
void postprocessKT580_6_BugFix(int32_t* pSamples, uint32_t count) {
    silenceChannels2And3<6>(pSamples, count);
}

void postprocessKT340_00(int32_t* pSamples, uint32_t count) {
    reroutePairs<0, 0>(pSamples, count);
}
void postprocessKT340_10(int32_t* pSamples, uint32_t count) {
    reroutePairs<1, 0>(pSamples, count);
}
void postprocessKT340_11(int32_t* pSamples, uint32_t count) {
    reroutePairs<1, 1>(pSamples, count);
}

// The digits of the name, a b c, are the template arguments.
#define ORVEX_DEFINE_KT650(digits)                                      \
    void postprocessKT650_##digits(int32_t* pSamples, uint32_t count) { \
        constexpr int d = 1##digits - 1000;                             \
        reroutePairs<d / 100, d / 10 % 10, d % 10>(pSamples, count);    \
    }
ORVEX_KT650_POSTPROCESSORS(ORVEX_DEFINE_KT650)
#undef ORVEX_DEFINE_KT650
