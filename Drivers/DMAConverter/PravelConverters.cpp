// The Pravel device's linear bulk converters (portable only; both sets install
// them). Each channel of an N-channel stream occupies R = 32 / N adjacent wire
// slots holding its R successive samples: slot c * R + t of wire frame w is
// channel c of host frame w * R + t.
#include <DMAConverterRoutines.h>

namespace {

constexpr int kSlots = 32;

// IN block: 4 wire frames of 32 slots, each a 32-bit little-endian word copied
// unchanged.
template <int N>
uint32_t decodePravel(DMA_CONV_DATA* pData) {
    constexpr int R = kSlots / N;
    constexpr uint32_t kSamples = 128;
    if (!pData || !pData->pDst || !pData->pSrc) return kSamples;
    const uint8_t* block = static_cast<const uint8_t*>(pData->pSrc);
    int32_t* out = static_cast<int32_t*>(pData->pDst);
    for (int w = 0; w < 4; ++w) {
        const uint8_t* wire = block + w * kSlots * 4;
        for (int t = 0; t < R; ++t) {
            int32_t* hostFrame = out + (w * R + t) * N;
            for (int c = 0; c < N; ++c) {
                const uint8_t* p = wire + (c * R + t) * 4;
                hostFrame[c] = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                       uint32_t(p[3]) << 24);
            }
        }
    }
    return kSamples;
}

// OUT block: bytes 0..479 hold 5 wire frames of 32 slots of 3 bytes, audio bits
// 15..8, 23..16, 31..24 of the sample; bytes 480..511 are left alone.
template <int N>
uint32_t encodePravel(DMA_CONV_DATA* pData) {
    constexpr int R = kSlots / N;
    constexpr uint32_t kBytes = 5 * kSlots * 4;
    if (!pData || !pData->pDst || !pData->pSrc) return kBytes;
    const int32_t* in = static_cast<const int32_t*>(pData->pSrc);
    uint8_t* block = static_cast<uint8_t*>(pData->pDst);
    for (int w = 0; w < 5; ++w) {
        uint8_t* wire = block + w * kSlots * 3;
        for (int t = 0; t < R; ++t) {
            const int32_t* hostFrame = in + (w * R + t) * N;
            for (int c = 0; c < N; ++c) {
                const uint32_t s = uint32_t(hostFrame[c]);
                uint8_t* p = wire + (c * R + t) * 3;
                p[0] = uint8_t(s >> 8);
                p[1] = uint8_t(s >> 16);
                p[2] = uint8_t(s >> 24);
            }
        }
    }
    return kBytes;
}

}  // namespace

uint32_t dmaDecode16To08At32Bit_PRAVEL_C(DMA_CONV_DATA* pData) {
    return decodePravel<8>(pData);
}
uint32_t dmaDecode16To16At32Bit_PRAVEL_C(DMA_CONV_DATA* pData) {
    return decodePravel<16>(pData);
}
uint32_t dmaDecode16To32At32Bit_PRAVEL_C(DMA_CONV_DATA* pData) {
    return decodePravel<32>(pData);
}

uint32_t dmaEncode08_PRAVEL_C(DMA_CONV_DATA* pData) {
    return encodePravel<8>(pData);
}
uint32_t dmaEncode16_PRAVEL_C(DMA_CONV_DATA* pData) {
    return encodePravel<16>(pData);
}
uint32_t dmaEncode32_PRAVEL_C(DMA_CONV_DATA* pData) {
    return encodePravel<32>(pData);
}
