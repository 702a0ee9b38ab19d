// The bit-plane decoders' third variant: eight plane units at a time, each
// group of eight planes gathered with one byte-mask extraction into one byte
// of the slot's sample (bits 31..24, 23..16 or 15..8); byte 0 is written 0.
// Same samples, counts, source bytes and null-pointer behaviour as the _ASM
// routines; no converter set installs them.
#include <BitPlaneSSE2.h>
#include <DMAConverterRoutines.h>

using namespace dmaopt;

namespace {

// Byte `Byte` (0 = bits 7..0) of the sample at `sample`.
template <int Byte>
inline void putByte(int32_t* sample, uint32_t value) {
    reinterpret_cast<uint8_t*>(sample)[Byte] = uint8_t(value);
}

// The eight bytes at p in reverse order, in lanes 0..7 (first) and 8..15 (second).
inline __m128i reversedPair(const uint8_t* first, const uint8_t* second) {
    uint64_t a, b;
    std::memcpy(&a, first, 8);
    std::memcpy(&b, second, 8);
    return _mm_set_epi64x(int64_t(__builtin_bswap64(b)), int64_t(__builtin_bswap64(a)));
}

// Planes K-1 .. 0 of `bytes`: the low byte of each mask goes to byte Byte of
// sample 2k of `lowBase`, the high byte to sample 2k of `highBase`.
template <int K, int Byte>
inline ORVEX_INLINE void gatherGroup(__m128i bytes, int32_t* lowBase, int32_t* highBase, int highPlanes) {
    if constexpr (K < 8) bytes = _mm_slli_epi16(bytes, 8 - K);
    unroll<K>([&](auto i) ORVEX_INLINE {
        constexpr int k = K - 1 - decltype(i)::value;
        const uint32_t m = topBits(bytes);
        putByte<Byte>(lowBase + 2 * k, m & 0xFF);
        if (k < highPlanes) putByte<Byte>(highBase + 2 * k, m >> 8);
        if constexpr (k > 0) bytes = nextPlane(bytes);
    });
}

template <int N>
inline ORVEX_INLINE void decodeFrame16(const uint8_t* frame, int32_t* out) {
    constexpr int K = N / 2;
    // Group g: plane bytes 8g..8g+7 of both halves, i.e. sample byte 3-g.
    gatherGroup<K, 3>(reversedPair(frame, frame + 32), out, out + 1, K);
    gatherGroup<K, 2>(reversedPair(frame + 8, frame + 40), out, out + 1, K);
    gatherGroup<K, 1>(reversedPair(frame + 16, frame + 48), out, out + 1, K);
    unroll<N>([&](auto s) ORVEX_INLINE { putByte<0>(out + decltype(s)::value, 0); });
}

// Words 8g..8g+7 of one half: lanes 0..7 their even bytes, 8..15 their odd
// bytes, both in reverse word order.
inline __m128i splitGroup32(const uint8_t* words) {
    const __m128i v = reverseWords(load16(words));
    return _mm_packus_epi16(_mm_and_si128(v, _mm_set1_epi16(0x00FF)), _mm_srli_epi16(v, 8));
}

template <int K2, int Byte>
inline ORVEX_INLINE void gatherGroup32(const uint8_t* frame, int32_t* out) {
    constexpr int g = 3 - Byte;
    // The even bytes carry slots 2k+h (8 planes), the odd bytes slots 16+2k+h.
    const __m128i h0 = splitGroup32(frame + 16 * g);
    const __m128i h1 = splitGroup32(frame + 64 + 16 * g);
    gatherGroup<8, Byte>(h0, out, out + 16, K2);
    gatherGroup<8, Byte>(h1, out + 1, out + 17, K2);
}

template <int N>
inline ORVEX_INLINE void decodeFrame32(const uint8_t* frame, int32_t* out) {
    constexpr int K2 = (N - 16) / 2;
    gatherGroup32<K2, 3>(frame, out);
    gatherGroup32<K2, 2>(frame, out);
    gatherGroup32<K2, 1>(frame, out);
    unroll<N>([&](auto s) ORVEX_INLINE { putByte<0>(out + decltype(s)::value, 0); });
}

template <int Stream, int N>
uint32_t decodeBlock(DMA_CONV_DATA* pData) {
    constexpr int kFrames = Stream == 16 ? 8 : 4;
    constexpr int kFrameBytes = Stream == 16 ? 64 : 128;
    constexpr uint32_t kSamples = kFrames * N;
    if (!pData || !beginConversion(pData, kSamples * sizeof(int32_t))) return kSamples;
    int32_t* out = static_cast<int32_t*>(pData->pDst);
    const uint8_t* frame = static_cast<const uint8_t*>(pData->pSrc);
    for (int f = 0; f < kFrames; ++f, frame += kFrameBytes, out += N) {
        if constexpr (Stream == 16)
            decodeFrame16<N>(frame, out);
        else
            decodeFrame32<N>(frame, out);
    }
    storeFrameCounter(pData, kFrames);
    return kSamples;
}

}  // namespace

uint32_t dmaDecode16To02At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 2>(pData);
}
uint32_t dmaDecode16To04At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 4>(pData);
}
uint32_t dmaDecode16To06At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 6>(pData);
}
uint32_t dmaDecode16To08At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 8>(pData);
}
uint32_t dmaDecode16To10At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 10>(pData);
}
uint32_t dmaDecode16To12At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 12>(pData);
}
uint32_t dmaDecode16To14At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 14>(pData);
}
uint32_t dmaDecode16To16At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 16>(pData);
}
uint32_t dmaDecode32To18At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 18>(pData);
}
uint32_t dmaDecode32To20At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 20>(pData);
}
uint32_t dmaDecode32To22At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 22>(pData);
}
uint32_t dmaDecode32To24At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 24>(pData);
}
uint32_t dmaDecode32To26At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 26>(pData);
}
uint32_t dmaDecode32To28At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 28>(pData);
}
uint32_t dmaDecode32To30At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 30>(pData);
}
uint32_t dmaDecode32To32At32Bit_SSE(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 32>(pData);
}
