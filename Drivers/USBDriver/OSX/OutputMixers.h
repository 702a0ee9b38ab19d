// Output mixers: run on the real-time thread over the mixed client output just
// before the isochronous encoder (OUT_MIXER shape, see DMAConverter.h). Each
// output pair becomes the weighted mix of all channels, a copy of one input
// pair, or silence, as its selector says; every sample comes back with bits
// 7..0 zero. The tables are read without a lock; no pointer is ever null, and
// no denominator is 0. Always return 0xFFFFFFFF.
//
// Selectors, one byte per output pair: 0 the mix (mix A left, mix B right);
// 1 to the number of pairs a copy of input pair (value - 1); any other value
// silence. outMixer2CH knows only the mix (0) and "leave the pair" (any other).
#pragma once

#include <DMAConverter.h>

uint32_t outMixer2CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors);
uint32_t outMixer4CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors);
uint32_t outMixer6CH(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA, const QS_Fraction* pMixB,
                     const uint8_t* pSelectors);
