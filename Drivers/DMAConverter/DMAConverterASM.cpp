// The optimised bit-plane converters installed by dmaConvertInit_ASM. They give
// the bytes, samples, counts and carried word of the portable routines; see
// DMAConverterRoutines.h for what else shows.
//
// Decoders: the 24 plane bytes of a half-frame (or the even and odd bytes of its
// 24 plane words) are loaded in reverse order, so that _mm_movemask_epi8 of 16
// of them yields 16 bits of one slot's sample already in place; one movemask
// per plane and vector, then one store per sample. Two channels use a single
// plane, where reversing three masks by table costs less than reversing the
// plane bytes.
// Encoders: the three audio bytes of 16 slots are packed into three vectors
// (even slots in lanes 0..7, odd slots in 8..15); each movemask is one plane
// byte for the even and one for the odd slots.
#include <BitPlaneSSE2.h>
#include <DMAConverterRoutines.h>

using namespace dmaopt;

namespace {

// --- decoders

// Bit i of a byte moved to bit 7-i (a constant table; the converters keep no
// state).
constexpr struct BitReversal {
    uint8_t of[256];
    constexpr BitReversal() : of() {
        for (int v = 0; v < 256; ++v)
            for (int i = 0; i < 8; ++i)
                if (v & (1 << i)) of[v] |= uint8_t(0x80 >> i);
    }
} kReversed;

// Two channels keep only plane 0: one byte mask per 8 plane bytes, each
// reversed by table instead of reversing the plane bytes themselves.
inline ORVEX_INLINE void decodeFrame16Plane0(const uint8_t* frame, int32_t* out) {
    const uint32_t even = topBits(_mm_slli_epi16(load16(frame), 7));      // bytes 0..15
    const uint32_t odd = topBits(_mm_slli_epi16(load16(frame + 32), 7));  // bytes 32..47
    const uint32_t tail =
        topBits(_mm_slli_epi16(_mm_unpacklo_epi64(load8(frame + 16), load8(frame + 48)), 7));
    out[0] = int32_t(uint32_t(kReversed.of[even & 0xFF]) << 24 | uint32_t(kReversed.of[even >> 8]) << 16 |
                     uint32_t(kReversed.of[tail & 0xFF]) << 8);
    out[1] = int32_t(uint32_t(kReversed.of[odd & 0xFF]) << 24 | uint32_t(kReversed.of[odd >> 8]) << 16 |
                     uint32_t(kReversed.of[tail >> 8]) << 8);
}

// 16-slot stream: frame bytes 0..23 hold the even slots, 32..55 the odd ones,
// slot 2k (or 2k+1) in bit k, host bit 31 first.
template <int N>
inline ORVEX_INLINE void decodeFrame16(const uint8_t* frame, int32_t* out) {
    constexpr int K = N / 2;  // planes kept
    // Lane p: byte 23-p, i.e. sample bit 8+p (even slots, odd slots).
    __m128i even = reverseBytes(load16(frame + 8));
    __m128i odd = reverseBytes(load16(frame + 40));
    // Lanes 0..7: bytes 7..0 (even slots' bits 31..24); lanes 8..15 the same of the odd slots.
    __m128i top = reverseBytes(_mm_unpacklo_epi64(load8(frame + 32), load8(frame)));
    // Plane K-1 to the top bit of every byte; the others follow by doubling.
    if constexpr (K < 8) {
        even = _mm_slli_epi16(even, 8 - K);
        odd = _mm_slli_epi16(odd, 8 - K);
        top = _mm_slli_epi16(top, 8 - K);
    }
    unroll<K>([&](auto i) ORVEX_INLINE {
        constexpr int k = K - 1 - decltype(i)::value;
        const uint32_t t = topBits(top);
        out[2 * k] = sampleOf(t & 0xFF, topBits(even));
        out[2 * k + 1] = sampleOf(t >> 8, topBits(odd));
        if constexpr (k > 0) {
            even = nextPlane(even);
            odd = nextPlane(odd);
            top = nextPlane(top);
        }
    });
}

// One half of a 32-slot frame (24 plane words): the even bytes carry slots
// 2k+h, the odd bytes slots 16+2k+h, bit k of the byte.
struct HalfFrame32 {
    __m128i low;   // lane p: even byte of word 23-p
    __m128i high;  // lane p: odd byte of word 23-p
    __m128i top;   // lanes 0..7: even bytes of words 7..0; lanes 8..15: their odd bytes
};

inline ORVEX_INLINE HalfFrame32 loadHalf32(const uint8_t* half) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i a = reverseWords(load16(half));
    const __m128i b = reverseWords(load16(half + 16));
    const __m128i c = reverseWords(load16(half + 32));
    return {_mm_packus_epi16(_mm_and_si128(c, lowBytes), _mm_and_si128(b, lowBytes)),
            _mm_packus_epi16(_mm_srli_epi16(c, 8), _mm_srli_epi16(b, 8)),
            _mm_packus_epi16(_mm_and_si128(a, lowBytes), _mm_srli_epi16(a, 8))};
}

template <int N>
inline ORVEX_INLINE void decodeFrame32(const uint8_t* frame, int32_t* out) {
    constexpr int K2 = (N - 16) / 2;  // planes kept among slots 16..31
    HalfFrame32 h0 = loadHalf32(frame);
    HalfFrame32 h1 = loadHalf32(frame + 64);
    // The low vectors start at plane 7, the high ones at plane K2-1.
    if constexpr (K2 < 8) {
        h0.high = _mm_slli_epi16(h0.high, 8 - K2);
        h1.high = _mm_slli_epi16(h1.high, 8 - K2);
    }
    unroll<8>([&](auto i) ORVEX_INLINE {
        constexpr int k = 7 - decltype(i)::value;
        const uint32_t t0 = topBits(h0.top);
        const uint32_t t1 = topBits(h1.top);
        out[2 * k] = sampleOf(t0 & 0xFF, topBits(h0.low));
        out[2 * k + 1] = sampleOf(t1 & 0xFF, topBits(h1.low));
        if constexpr (k < K2) {
            out[16 + 2 * k] = sampleOf(t0 >> 8, topBits(h0.high));
            out[17 + 2 * k] = sampleOf(t1 >> 8, topBits(h1.high));
        }
        if constexpr (k > 0) {
            h0.low = nextPlane(h0.low);
            h1.low = nextPlane(h1.low);
            h0.top = nextPlane(h0.top);
            h1.top = nextPlane(h1.top);
            if constexpr (k < K2) {
                h0.high = nextPlane(h0.high);
                h1.high = nextPlane(h1.high);
            }
        }
    });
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
        if constexpr (Stream == 16 && N == 2)
            decodeFrame16Plane0(frame, out);
        else if constexpr (Stream == 16)
            decodeFrame16<N>(frame, out);
        else
            decodeFrame32<N>(frame, out);
    }
    storeFrameCounter(pData, kFrames);
    return kSamples;
}

// --- encoders

// The 8-bit field at `Shift` of four 32-bit lanes, as 32-bit values.
template <int Shift>
inline __m128i fieldAt(__m128i v) {
    if constexpr (Shift == 24)
        return _mm_srli_epi32(v, 24);
    else
        return _mm_and_si128(_mm_srli_epi32(v, Shift), _mm_set1_epi32(0xFF));
}

// Lanes 0..7: byte `Shift` of the even slots 0,2,..,14; lanes 8..15: of the odd.
template <int Shift>
inline __m128i slotBytes(__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
    return _mm_packus_epi16(_mm_packs_epi32(fieldAt<Shift>(e0), fieldAt<Shift>(e1)),
                            _mm_packs_epi32(fieldAt<Shift>(o0), fieldAt<Shift>(o1)));
}

// Eight planes of one byte vector, most significant first; word j holds plane
// j of the even slots in its low byte and of the odd slots in its high byte.
inline ORVEX_INLINE __m128i planesOf(__m128i bytes) {
    __m128i planes = _mm_setzero_si128();
    unroll<8>([&](auto i) ORVEX_INLINE {
        constexpr int j = decltype(i)::value;
        planes = _mm_insert_epi16(planes, int(topBits(bytes)), j);
        if constexpr (j < 7) bytes = nextPlane(bytes);
    });
    return planes;
}

// One 48-byte OUT frame from 16 slots: even slots 0..6 in e0, 8..14 in e1,
// odd slots 1..7 in o0, 9..15 in o1.
inline ORVEX_INLINE void encodeFrame(uint8_t* frame, __m128i e0, __m128i e1, __m128i o0, __m128i o1) {
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const __m128i p31 = planesOf(slotBytes<24>(e0, e1, o0, o1));  // planes 0..7
    const __m128i p23 = planesOf(slotBytes<16>(e0, e1, o0, o1));  // planes 8..15
    const __m128i p15 = planesOf(slotBytes<8>(e0, e1, o0, o1));   // planes 16..23
    store16(frame, _mm_packus_epi16(_mm_and_si128(p31, lowBytes), _mm_and_si128(p23, lowBytes)));
    store16(frame + 16, _mm_packus_epi16(_mm_and_si128(p15, lowBytes), _mm_srli_epi16(p31, 8)));
    store16(frame + 32, _mm_packus_epi16(_mm_srli_epi16(p23, 8), _mm_srli_epi16(p15, 8)));
}

inline __m128i evenLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}
inline __m128i oddLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(3, 1, 3, 1)));
}

// Host frames of N channels (2, 4, 6, 8) into slots 0..N-1; the others are 0.
template <int N>
inline ORVEX_INLINE void encodePlainFrame(uint8_t* frame, const int32_t* in) {
    const __m128i zero = _mm_setzero_si128();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in);
    __m128i a, b;
    if constexpr (N == 2) {
        a = load8(bytes);
        b = zero;
    } else if constexpr (N == 4) {
        a = load16(bytes);
        b = zero;
    } else if constexpr (N == 6) {
        a = load16(bytes);
        b = load8(bytes + 16);
    } else {
        static_assert(N == 8);
        a = load16(bytes);
        b = load16(bytes + 16);
    }
    encodeFrame(frame, evenLanes(a, b), zero, oddLanes(a, b), zero);
}

template <int N>
uint32_t encodeBlock(DMA_CONV_DATA* pData) {
    constexpr uint32_t kBytes = 10 * N * 4;
    if (!pData || !beginConversion(pData, 512)) return kBytes;
    uint8_t* frame = static_cast<uint8_t*>(pData->pDst);
    const int32_t* in = static_cast<const int32_t*>(pData->pSrc);
    for (int f = 0; f < 10; ++f, in += N, frame += 48) encodePlainFrame<N>(frame, in);
    storeFrameCounter(pData, 10);
    return kBytes;
}

// Ten-slot encoders: slots 0..7 = channels 0..7, slot 9 = channel Right of the
// same frame, slot 8 = channel Late of the frame before (the carried word for
// frame 0). Host frames have FrameSamples channels.
template <int FrameSamples, int Right, int Late>
uint32_t encodeTenSlotBlock(DMA_CONV_DATA* pData) {
    constexpr uint32_t kBytes = 10 * FrameSamples * 4;
    if (!pData || !beginConversion(pData, 512)) return kBytes;
    uint8_t* frame = static_cast<uint8_t*>(pData->pDst);
    const int32_t* in = static_cast<const int32_t*>(pData->pSrc);
    // A missing carry word counts as silence and keeps nothing.
    int32_t late = pData->pCarry ? *pData->pCarry : 0;
    for (int f = 0; f < 10; ++f, in += FrameSamples, frame += 48) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in);
        const __m128i a = load16(bytes);
        const __m128i b = load16(bytes + 16);
        encodeFrame(frame, evenLanes(a, b), _mm_cvtsi32_si128(late), oddLanes(a, b),
                    _mm_cvtsi32_si128(in[Right]));
        late = in[Late];
    }
    if (pData->pCarry) *pData->pCarry = late;
    storeFrameCounter(pData, 10);
    return kBytes;
}

}  // namespace

uint32_t dmaDecode16To02At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 2>(pData);
}
uint32_t dmaDecode16To04At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 4>(pData);
}
uint32_t dmaDecode16To06At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 6>(pData);
}
uint32_t dmaDecode16To08At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 8>(pData);
}
uint32_t dmaDecode16To10At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 10>(pData);
}
uint32_t dmaDecode16To12At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 12>(pData);
}
uint32_t dmaDecode16To14At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 14>(pData);
}
uint32_t dmaDecode16To16At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<16, 16>(pData);
}
uint32_t dmaDecode32To18At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 18>(pData);
}
uint32_t dmaDecode32To20At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 20>(pData);
}
uint32_t dmaDecode32To22At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 22>(pData);
}
uint32_t dmaDecode32To24At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 24>(pData);
}
uint32_t dmaDecode32To26At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 26>(pData);
}
uint32_t dmaDecode32To28At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 28>(pData);
}
uint32_t dmaDecode32To30At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 30>(pData);
}
uint32_t dmaDecode32To32At32Bit_ASM(DMA_CONV_DATA* pData) {
    return decodeBlock<32, 32>(pData);
}

uint32_t dmaEncode02_ASM(DMA_CONV_DATA* pData) {
    return encodeBlock<2>(pData);
}
uint32_t dmaEncode04_ASM(DMA_CONV_DATA* pData) {
    return encodeBlock<4>(pData);
}
uint32_t dmaEncode06_ASM(DMA_CONV_DATA* pData) {
    return encodeBlock<6>(pData);
}
uint32_t dmaEncode08_ASM(DMA_CONV_DATA* pData) {
    return encodeBlock<8>(pData);
}
uint32_t dmaEncode10_12_ASM(DMA_CONV_DATA* pData) {
    return encodeTenSlotBlock<8, 0, 1>(pData);
}
uint32_t dmaEncode10_34_ASM(DMA_CONV_DATA* pData) {
    return encodeTenSlotBlock<8, 2, 3>(pData);
}
uint32_t dmaEncode10_56_ASM(DMA_CONV_DATA* pData) {
    return encodeTenSlotBlock<8, 4, 5>(pData);
}
uint32_t dmaEncode10_78_ASM(DMA_CONV_DATA* pData) {
    return encodeTenSlotBlock<8, 6, 7>(pData);
}
uint32_t dmaEncode10_QK_ASM(DMA_CONV_DATA* pData) {
    return encodeTenSlotBlock<10, 8, 9>(pData);
}
