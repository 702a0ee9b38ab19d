// The routines behind the converter table: the portable set (suffix _C), the
// optimised x86-64 set (_ASM) and the optimised bit-plane decoders that gather
// eight bytes at a time (_SSE), which no set installs. Callers normally go
// through the table in DMAConverter.h; these names are for the table's
// initialisation, tests and benchmarks.
//
// The optimised routines give the bytes, samples, counts and carried word of
// their portable twins. What differs outside, for a non-null parameter block:
//   - they overwrite the first kDMAScratchBytesUsed bytes of `scratch`;
//   - with a null pSrc and a non-null pDst an encoder zeroes all 512 bytes of
//     the block (the portable one bytes 0..479), a decoder writes its count of
//     zero samples (the portable one writes nothing).
#pragma once

#include <DMAConverter.h>

#define ORVEX_DECLARE_DMA_C(number, name, optimised) uint32_t name##_C(DMA_CONV_DATA* pData);
ORVEX_DMA_CONVERTER_TABLE(ORVEX_DECLARE_DMA_C)
#undef ORVEX_DECLARE_DMA_C

// The entries with an optimised routine.
#define ORVEX_DMA_OPTIMISED_TABLE(X) \
    X(dmaDecode16To02At32Bit)        \
    X(dmaDecode16To04At32Bit)        \
    X(dmaDecode16To06At32Bit)        \
    X(dmaDecode16To08At32Bit)        \
    X(dmaDecode16To10At32Bit)        \
    X(dmaDecode16To12At32Bit)        \
    X(dmaDecode16To14At32Bit)        \
    X(dmaDecode16To16At32Bit)        \
    X(dmaDecode32To18At32Bit)        \
    X(dmaDecode32To20At32Bit)        \
    X(dmaDecode32To22At32Bit)        \
    X(dmaDecode32To24At32Bit)        \
    X(dmaDecode32To26At32Bit)        \
    X(dmaDecode32To28At32Bit)        \
    X(dmaDecode32To30At32Bit)        \
    X(dmaDecode32To32At32Bit)        \
    X(dmaEncode02)                   \
    X(dmaEncode04)                   \
    X(dmaEncode06)                   \
    X(dmaEncode08)                   \
    X(dmaEncode10_12)                \
    X(dmaEncode10_34)                \
    X(dmaEncode10_56)                \
    X(dmaEncode10_78)                \
    X(dmaEncode10_QK)

#define ORVEX_DECLARE_DMA_ASM(name) uint32_t name##_ASM(DMA_CONV_DATA* pData);
ORVEX_DMA_OPTIMISED_TABLE(ORVEX_DECLARE_DMA_ASM)
#undef ORVEX_DECLARE_DMA_ASM

// The bit-plane decoders' third variant.
#define ORVEX_DMA_SSE_TABLE(X) \
    X(dmaDecode16To02At32Bit)  \
    X(dmaDecode16To04At32Bit)  \
    X(dmaDecode16To06At32Bit)  \
    X(dmaDecode16To08At32Bit)  \
    X(dmaDecode16To10At32Bit)  \
    X(dmaDecode16To12At32Bit)  \
    X(dmaDecode16To14At32Bit)  \
    X(dmaDecode16To16At32Bit)  \
    X(dmaDecode32To18At32Bit)  \
    X(dmaDecode32To20At32Bit)  \
    X(dmaDecode32To22At32Bit)  \
    X(dmaDecode32To24At32Bit)  \
    X(dmaDecode32To26At32Bit)  \
    X(dmaDecode32To28At32Bit)  \
    X(dmaDecode32To30At32Bit)  \
    X(dmaDecode32To32At32Bit)

#define ORVEX_DECLARE_DMA_SSE(name) uint32_t name##_SSE(DMA_CONV_DATA* pData);
ORVEX_DMA_SSE_TABLE(ORVEX_DECLARE_DMA_SSE)
#undef ORVEX_DECLARE_DMA_SSE
