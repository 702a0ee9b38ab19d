// Sample converters between host audio and the device's USB sample layouts.
//
// Host audio is interleaved signed 32-bit samples (frame f, channel c at index
// f * N + c) with the audio value in bits 31..8; bits 7..0 carry nothing.
//
// Six kinds of stateless routines exist; none allocates, locks or fails, and
// every one returns its count also when a null pointer makes it convert nothing,
// so callers use a call with null pointers to size their work:
//   - bulk encoders and decoders (one 512-byte bit-plane block per call), reached
//     through the converter table below;
//   - isochronous PCM encoders and decoders, input post-processors and output
//     mixers (PCMConverters.h, InputPostprocessors.h, OutputMixers.h), which the
//     engine stores directly.
#pragma once

#include <cstddef>
#include <cstdint>

// Parameter block of the bulk converters. A converter reads the three pointers
// and changes none of them; the caller advances pSrc and pDst between calls.
// The optimised routines use the first 52 bytes of `scratch` as working storage
// (the caller puts nothing there and keeps nothing there across a call); the
// portable routines never touch it. One block never serves two calls at once.
struct DMA_CONV_DATA {
    const void* pSrc;  // encoder: host samples; decoder: the 512-byte USB block
    void* pDst;        // encoder: the 512-byte USB block; decoder: host samples
    int32_t* pCarry;   // sample carried across blocks by the ten-slot encoders
    uint64_t scratch[7];
};
static_assert(sizeof(void*) == 8, "the converters are built for 64-bit kernels");
static_assert(offsetof(DMA_CONV_DATA, pSrc) == 0);
static_assert(offsetof(DMA_CONV_DATA, pDst) == 8);
static_assert(offsetof(DMA_CONV_DATA, pCarry) == 16);
static_assert(offsetof(DMA_CONV_DATA, scratch) == 24);
static_assert(sizeof(DMA_CONV_DATA) == 80);

// Bytes of DMA_CONV_DATA::scratch that an optimised converter may overwrite.
constexpr size_t kDMAScratchBytesUsed = 52;

// Parameter block of the isochronous decoders; a decoder only reads it.
struct USB_DEC_DATA {
    int32_t* pDst;        // first host sample to write
    const uint8_t* pSrc;  // first received byte
    uint32_t nBytes;      // received bytes
};
static_assert(offsetof(USB_DEC_DATA, pDst) == 0);
static_assert(offsetof(USB_DEC_DATA, pSrc) == 8);
static_assert(offsetof(USB_DEC_DATA, nBytes) == 16);

// Gain of one input channel in an output mixer. The denominator is never 0
// (the owner of the mixer tables replaces a 0 by 1).
struct QS_Fraction {
    int32_t numerator;
    int32_t denominator;
};
static_assert(sizeof(QS_Fraction) == 8);
static_assert(offsetof(QS_Fraction, denominator) == 4);

// The six call shapes.
// Bulk encoder and decoder: one block; returns the bytes of host samples one
// block takes (encoder) or the samples one block yields (decoder).
typedef uint32_t (*DMA_CONVERTER)(DMA_CONV_DATA* pData);
typedef DMA_CONVERTER DMA_ENCODER;
typedef DMA_CONVERTER DMA_DECODER;
// Isochronous encoder: fills nBytes of USB data; returns the host samples taken.
typedef uint32_t (*PCM_FORMAT_CONVERTER_HOST_TO_USB)(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes);
// Isochronous decoder: pDecData is never null; returns the host samples written.
typedef uint32_t (*PCM_FORMAT_CONVERTER_USB_TO_HOST)(const USB_DEC_DATA* pDecData);
// Input post-processor: fixes decoded input in place (count: samples or frames,
// per routine). A null pointer makes it do nothing.
typedef void (*INPUT_POSTPROCESSOR)(int32_t* pSamples, uint32_t count);
// Output mixer: mixes and routes the output mix in place; returns 0xFFFFFFFF.
typedef uint32_t (*OUT_MIXER)(int32_t* pSamples, uint32_t frames, const QS_Fraction* pMixA,
                              const QS_Fraction* pMixB, const uint8_t* pSelectors);

// The converter table: one global pointer per bulk converter, in the order the
// initialisation fills them. X(entry number, name, has an optimised routine).
#define ORVEX_DMA_CONVERTER_TABLE(X)           \
    X(1, dmaDecode16To08At32Bit_PRAVEL, false) \
    X(2, dmaDecode16To16At32Bit_PRAVEL, false) \
    X(3, dmaDecode16To32At32Bit_PRAVEL, false) \
    X(4, dmaEncode08_PRAVEL, false)            \
    X(5, dmaEncode16_PRAVEL, false)            \
    X(6, dmaEncode32_PRAVEL, false)            \
    X(7, dmaDecode16To02At32Bit, true)         \
    X(8, dmaDecode16To04At32Bit, true)         \
    X(9, dmaDecode16To06At32Bit, true)         \
    X(10, dmaDecode16To08At32Bit, true)        \
    X(11, dmaDecode16To10At32Bit, true)        \
    X(12, dmaDecode16To12At32Bit, true)        \
    X(13, dmaDecode16To14At32Bit, true)        \
    X(14, dmaDecode16To16At32Bit, true)        \
    X(15, dmaDecode32To18At32Bit, true)        \
    X(16, dmaDecode32To20At32Bit, true)        \
    X(17, dmaDecode32To22At32Bit, true)        \
    X(18, dmaDecode32To24At32Bit, true)        \
    X(19, dmaDecode32To26At32Bit, true)        \
    X(20, dmaDecode32To28At32Bit, true)        \
    X(21, dmaDecode32To30At32Bit, true)        \
    X(22, dmaDecode32To32At32Bit, true)        \
    X(23, dmaEncode02, true)                   \
    X(24, dmaEncode04, true)                   \
    X(25, dmaEncode06, true)                   \
    X(26, dmaEncode08, true)                   \
    X(27, dmaEncode10, false)                  \
    X(28, dmaEncode12, false)                  \
    X(29, dmaEncode14, false)                  \
    X(30, dmaEncode16, false)                  \
    X(31, dmaEncode10_12, true)                \
    X(32, dmaEncode10_34, true)                \
    X(33, dmaEncode10_56, true)                \
    X(34, dmaEncode10_78, true)                \
    X(35, dmaEncode10_QK, true)

constexpr int kDMAConverterTableEntries = 35;

#define ORVEX_DECLARE_DMA_ENTRY(number, name, optimised) extern DMA_CONVERTER name;
ORVEX_DMA_CONVERTER_TABLE(ORVEX_DECLARE_DMA_ENTRY)
#undef ORVEX_DECLARE_DMA_ENTRY

// Fills the converter table: type 1 installs the portable set; every other
// type (the kernel service passes 0) the optimised set, in which entries 1-6
// and 27-30 stay portable. Called from the kernel service's init, before any
// device streams; the table is global and read without a lock when a
// configuration chooses its converters.
void DMAConverterInit(int type);
// Sets all 35 entries to their portable routines.
void dmaConvertInit_C();
// Sets entries 1-6 to their portable routines and 7-26, 31-35 to their
// optimised routines; leaves entries 27-30 as they are.
void dmaConvertInit_ASM();

// 1 for the feature numbers 1 to 4, 0 for every other; the initialisation does
// not consult it.
int cpuCheckFeature(int feature);
