// Building blocks of the optimised bit-plane converters (x86-64; SSE2 is part
// of every x86-64 processor, so it is used without a feature test).
//
// Bit planes are gathered with _mm_movemask_epi8, which collects the top bit
// of 16 bytes; adding a vector to itself moves the next plane up to the top.
#pragma once

#include <DMAConverter.h>

#include <bit>
#include <cstring>
#include <utility>

#if !defined(__SSE2__)
#error "the optimised converters are written for x86-64 (SSE2)"
#endif
#include <emmintrin.h>

static_assert(std::endian::native == std::endian::little, "samples are stored byte by byte");

namespace dmaopt {

// Calls f(std::integral_constant<int, I>{}) for I = 0 .. Count-1, fully
// unrolled; f should be marked ORVEX_INLINE so that nothing stays a call.
#define ORVEX_INLINE __attribute__((always_inline))

template <typename F, int... I>
inline ORVEX_INLINE void unrollEach(F& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, I>{}), ...);
}
template <int Count, typename F>
inline ORVEX_INLINE void unroll(F&& f) {
    unrollEach(f, std::make_integer_sequence<int, Count>{});
}

inline __m128i load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load8(const uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline uint32_t topBits(__m128i v) {
    return uint32_t(_mm_movemask_epi8(v));
}
inline __m128i nextPlane(__m128i v) {
    return _mm_add_epi8(v, v);
}

// The eight 16-bit words of v in reverse order.
inline __m128i reverseWords(__m128i v) {
    v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// The 16 bytes of v in reverse order.
inline __m128i reverseBytes(__m128i v) {
    v = reverseWords(v);
    return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Host sample from the gathered bits: top byte (bits 31..24) and the two
// bytes below it (bits 23..8); bits 7..0 are 0.
inline int32_t sampleOf(uint32_t top8, uint32_t mid16) {
    return int32_t(top8 << 24 | mid16 << 8);
}

// The optimised routines keep six words of working state and a frame counter
// in the first 52 bytes of the block's scratch area; callers find those bytes
// undefined after a call.
inline void saveWorkingState(DMA_CONV_DATA* pData) {
    pData->scratch[0] = reinterpret_cast<uintptr_t>(pData->pSrc);
    pData->scratch[1] = reinterpret_cast<uintptr_t>(pData->pDst);
    pData->scratch[2] = reinterpret_cast<uintptr_t>(pData->pCarry);
    pData->scratch[3] = 0;
    pData->scratch[4] = 0;
    pData->scratch[5] = 0;
}

// The null rules every optimised routine keeps, after saving its working
// state: without a destination nothing is converted; without a source the
// destination gets `silentBytes` zero bytes. True when there is work to do.
inline bool beginConversion(DMA_CONV_DATA* pData, size_t silentBytes) {
    saveWorkingState(pData);
    if (!pData->pDst) return false;
    if (!pData->pSrc) {
        std::memset(pData->pDst, 0, silentBytes);
        return false;
    }
    return true;
}
inline void storeFrameCounter(DMA_CONV_DATA* pData, uint32_t frames) {
    std::memcpy(reinterpret_cast<uint8_t*>(pData->scratch) + 48, &frames, sizeof frames);
}
static_assert(6 * sizeof(uint64_t) + sizeof(uint32_t) == kDMAScratchBytesUsed);

}  // namespace dmaopt
