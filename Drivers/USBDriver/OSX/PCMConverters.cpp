/*
 * Converts between 32-bit host samples and packed USB samples in both directions. A sample struct
 * defines the byte order of one sample, Unit arranges such samples into a frame with a channel
 * order, and the encodeUnits and decodeUnits templates walk whole frames through a buffer. Plain
 * 24-bit little-endian data bypasses Unit and goes through encodeLE24 and decodeLE24, which handle
 * four samples per step. The public functions at the end only pair a name with one of these paths
 * and with the text for its log line.
 */
#include "PCMConverters.h"

#include <IOKit/IOLib.h>

#include <bit>
#include <cstring>

namespace {

// --- one sample on the wire; host bits are bits of the 32-bit host sample

struct LE16 {  // host bits 23..16, 31..24
    static constexpr uint32_t kBytes = 2;
    // Host bits 15..0 are cut off without rounding or dither, and get() returns them as zero.
    static void put(uint8_t* p, uint32_t s) {
        p[0] = uint8_t(s >> 16);
        p[1] = uint8_t(s >> 24);
    }
    static uint32_t get(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 24; }
};

struct LE24 {  // host bits 15..8, 23..16, 31..24
    static constexpr uint32_t kBytes = 3;
    static void put(uint8_t* p, uint32_t s) {
        p[0] = uint8_t(s >> 8);
        p[1] = uint8_t(s >> 16);
        p[2] = uint8_t(s >> 24);
    }
    static uint32_t get(const uint8_t* p) {
        return uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24;
    }
};

struct LE32 {  // the host word as it stands
    static constexpr uint32_t kBytes = 4;
    static void put(uint8_t* p, uint32_t s) {
        p[0] = uint8_t(s);
        p[1] = uint8_t(s >> 8);
        p[2] = uint8_t(s >> 16);
        p[3] = uint8_t(s >> 24);
    }
    static uint32_t get(const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

struct BE24 {  // host bits 31..24, 23..16, 15..8
    static constexpr uint32_t kBytes = 3;
    static void put(uint8_t* p, uint32_t s) {
        p[0] = uint8_t(s >> 24);
        p[1] = uint8_t(s >> 16);
        p[2] = uint8_t(s >> 8);
    }
    static uint32_t get(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8;
    }
};

struct Orlund24 {  // host bits 31..24, 15..8, 23..16
    static constexpr uint32_t kBytes = 3;
    // Host sample 0x12345600 goes out as the bytes 12 56 34: the top byte first, then the other
    // two in little-endian order.
    static void put(uint8_t* p, uint32_t s) {
        p[0] = uint8_t(s >> 24);
        p[1] = uint8_t(s >> 8);
        p[2] = uint8_t(s >> 16);
    }
    static uint32_t get(const uint8_t* p) {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    }
};

// --- one unit: a host frame of HostChannels samples; wire slot i carries host
// channel Slots[i]

template <typename Sample, uint32_t HostChannels, uint32_t... Slots>
struct Unit {
    // Size of one frame on the wire: SwappedLE24 has two slots of 3 bytes, so 6.
    static constexpr uint32_t kBytes = Sample::kBytes * sizeof...(Slots);
    static constexpr uint32_t kSamples = HostChannels;
    static void encode(uint8_t* wire, const int32_t* host) {
        // The comma fold runs left to right, so i counts the wire slots in order while Slots names
        // the host channel for each. For SwappedLE24 (1, 0), bytes 0..2 take host channel 1 and
        // bytes 3..5 take channel 0.
        uint32_t i = 0;
        ((Sample::put(wire + Sample::kBytes * i++, uint32_t(host[Slots]))), ...);
    }
    static void decode(const uint8_t* wire, int32_t* host) {
        // Writes only the host channels that Slots names. A list that repeats a channel, such as
        // KT340_00, suits encoding only: decoding with it would write channels 0 and 1 twice and
        // leave 2 and 3 untouched.
        uint32_t i = 0;
        ((host[Slots] = int32_t(Sample::get(wire + Sample::kBytes * i++))), ...);
    }
};

using Mono16 = Unit<LE16, 1, 0>;
using Mono32 = Unit<LE32, 1, 0>;
using MonoBE24 = Unit<BE24, 1, 0>;
using MonoOrlund = Unit<Orlund24, 1, 0>;
using StereoBE24 = Unit<BE24, 2, 0, 1>;
using SwappedLE24 = Unit<LE24, 2, 1, 0>;
using SwappedLE16 = Unit<LE16, 2, 1, 0>;
// Host channels 0, 1, 2, 3 travel in wire slots 2, 3, 0, 1.
using RV4LE24 = Unit<LE24, 4, 2, 3, 0, 1>;
using RV4LE16 = Unit<LE16, 4, 2, 3, 0, 1>;
// The two halves of the host frame interleave: slot 2k = host k, 2k+1 = host k + N/2.
using Zentrope4 = Unit<LE24, 4, 0, 2, 1, 3>;
using Zentrope6 = Unit<LE24, 6, 0, 3, 1, 4, 2, 5>;
// Output pairs 1 and 2 take host pair 0 (channels 0, 1) or 1 (channels 2, 3).
using KT340_00 = Unit<LE24, 4, 0, 1, 0, 1>;
using KT340_10 = Unit<LE24, 4, 2, 3, 0, 1>;
using KT340_11 = Unit<LE24, 4, 2, 3, 2, 3>;

void logPartialUnit(const char* text, uint32_t wholeBytes, uint32_t nBytes) {
    IOLog("USB: %s %d %d\n", text, int(wholeBytes), int(nBytes));
}

template <typename U>
uint32_t encodeUnits(const char* text, uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) {
    // Rounds down to whole units: 14 bytes of a 6-byte stereo unit give 2 units, so 12 bytes are
    // converted and 4 samples returned.
    const uint32_t units = nBytes / U::kBytes;
    // Comes before the null check, so a call that only asks for the count logs a partial unit as
    // well.
    if (nBytes % U::kBytes) logPartialUnit(text, units * U::kBytes, nBytes);
    if (pDst && pSrc) {
        for (uint32_t u = 0; u < units; ++u, pDst += U::kBytes, pSrc += U::kSamples) U::encode(pDst, pSrc);
    }
    return units * U::kSamples;
}

template <typename U>
uint32_t decodeUnits(const char* text, const USB_DEC_DATA* pDecData) {
    const uint32_t nBytes = pDecData->nBytes;
    const uint32_t units = nBytes / U::kBytes;
    if (nBytes % U::kBytes) logPartialUnit(text, units * U::kBytes, nBytes);
    int32_t* host = pDecData->pDst;
    const uint8_t* wire = pDecData->pSrc;
    // Only the copying depends on the pointers; pDecData itself has been read by now and must not
    // be null.
    if (host && wire) {
        for (uint32_t u = 0; u < units; ++u, wire += U::kBytes, host += U::kSamples) U::decode(wire, host);
    }
    return units * U::kSamples;
}

// 24-bit little-endian is the product's output format: four samples go into
// twelve bytes with two stores, and back with two loads.
static_assert(std::endian::native == std::endian::little);

uint32_t encodeLE24(const char* text, uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) {
    const uint32_t samples = nBytes / 3;
    if (nBytes % 3) logPartialUnit(text, samples * 3, nBytes);
    if (!pDst || !pSrc) return samples;
    uint32_t i = 0;
    // The bound i + 4 <= samples keeps the two stores within the whole samples: each step writes
    // exactly 12 bytes.
    for (; i + 4 <= samples; i += 4, pSrc += 4, pDst += 12) {
        // Drops the unused low byte, leaving 24-bit values. They are held in 64 bits so that the
        // shifts below do not lose their upper part.
        const uint64_t a = uint32_t(pSrc[0]) >> 8, b = uint32_t(pSrc[1]) >> 8;
        const uint64_t c = uint32_t(pSrc[2]) >> 8, d = uint32_t(pSrc[3]) >> 8;
        // Sample a fills bits 0..23, b bits 24..47, and the lower two bytes of c bits 48..63; the
        // top byte of c is shifted out here and goes into high.
        const uint64_t low = a | b << 24 | c << 48;
        // Byte 0 is the top byte of c, bytes 1..3 are d. Together with low this gives the same 12
        // bytes as four calls of LE24::put.
        const uint32_t high = uint32_t(c >> 16 | d << 8);
        // memcpy because the packed destination need not be aligned for an 8-byte or 4-byte store.
        std::memcpy(pDst, &low, 8);
        std::memcpy(pDst + 8, &high, 4);
    }
    // The last one to three samples go singly, since a 12-byte step would run past them.
    for (; i < samples; ++i, ++pSrc, pDst += 3) LE24::put(pDst, uint32_t(*pSrc));
    return samples;
}

uint32_t decodeLE24(const char* text, const USB_DEC_DATA* pDecData) {
    const uint32_t nBytes = pDecData->nBytes;
    const uint32_t samples = nBytes / 3;
    if (nBytes % 3) logPartialUnit(text, samples * 3, nBytes);
    int32_t* host = pDecData->pDst;
    const uint8_t* wire = pDecData->pSrc;
    if (!host || !wire) return samples;
    uint32_t i = 0;
    for (; i + 4 <= samples; i += 4, host += 4, wire += 12) {
        uint64_t low;
        uint32_t high;
        std::memcpy(&low, wire, 8);
        std::memcpy(&high, wire + 8, 4);
        // Wire bytes 0..2 move to bits 8..31; the cast drops the bytes of the next samples above
        // them.
        host[0] = int32_t(uint32_t(low << 8) & 0xFFFFFF00u);
        // Wire bytes 3..5 land in bits 8..31. The mask removes byte 2, which belongs to the sample
        // before.
        host[1] = int32_t(uint32_t(low >> 16) & 0xFFFFFF00u);
        // This sample straddles the two loads: wire bytes 6 and 7 come from the top of low, and
        // byte 8, the lowest of high, becomes the top byte.
        host[2] = int32_t((uint32_t(low >> 40) & 0x00FFFF00u) | high << 24);
        // Wire bytes 9..11 already sit in bits 8..31 of high; only byte 8 has to be masked off.
        host[3] = int32_t(high & 0xFFFFFF00u);
    }
    for (; i < samples; ++i, ++host, wire += 3) *host = int32_t(LE24::get(wire));
    return samples;
}

// KT-340 encoders: counted and logged in 3-byte samples, converted in whole
// 4-channel frames of 12 bytes.
template <typename U>
uint32_t encodeKT340(const char* text, uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) {
    // The loop below steps by the literals 12 and 4, so a unit of another shape must not compile.
    static_assert(U::kBytes == 12 && U::kSamples == 4);
    const uint32_t samples = nBytes / 3;
    if (nBytes % 3) logPartialUnit(text, samples * 3, nBytes);
    if (pDst && pSrc) {
        // With 30 bytes, samples is 10: two frames (24 bytes) are written, yet 10 is returned, and
        // nothing is logged because 30 divides by 3.
        for (uint32_t f = 0; f < samples / 4; ++f, pDst += 12, pSrc += 4) U::encode(pDst, pSrc);
    }
    return samples;
}

}  // namespace

// The texts of the partial-unit log line: the coder's own name in each.
#define ORVEX_ENCODER_TEXT(name) "ERROR " #name " : numExpectedBytes !=  numBytes"
#define ORVEX_DECODER_TEXT(name) "ERROR " #name " : numExpectedBytes !=  pDecData->nBytes"

// The parameter how is the template to instantiate, so one macro serves both encodeUnits and
// encodeKT340. The log text is a literal joined at compile time and costs nothing at run time.
#define ORVEX_PCM_ENCODER(name, how, unit)                               \
    uint32_t name(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) { \
        return how<unit>(ORVEX_ENCODER_TEXT(name), pDst, pSrc, nBytes);  \
    }
#define ORVEX_PCM_DECODER(name, unit)                                 \
    uint32_t name(const USB_DEC_DATA* pDecData) {                     \
        return decodeUnits<unit>(ORVEX_DECODER_TEXT(name), pDecData); \
    }

// Nothing is masked to 20 bits: all 24 upper bits of the host sample are sent.
uint32_t pcmTo20LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) {
    return encodeLE24(ORVEX_ENCODER_TEXT(pcmTo20LSB), pDst, pSrc, nBytes);
}
uint32_t pcmTo24LSB(uint8_t* pDst, const int32_t* pSrc, uint32_t nBytes) {
    return encodeLE24(ORVEX_ENCODER_TEXT(pcmTo24LSB), pDst, pSrc, nBytes);
}
ORVEX_PCM_ENCODER(pcmTo16LSB, encodeUnits, Mono16)
ORVEX_PCM_ENCODER(pcmTo32LSB, encodeUnits, Mono32)
ORVEX_PCM_ENCODER(pcmTo24TUSB, encodeUnits, MonoBE24)
ORVEX_PCM_ENCODER(pcmTo24Orlund, encodeUnits, MonoOrlund)
ORVEX_PCM_ENCODER(pcmTo24TUSB2ch, encodeUnits, StereoBE24)
ORVEX_PCM_ENCODER(pcmTo24LSBChannelSwap, encodeUnits, SwappedLE24)
ORVEX_PCM_ENCODER(pcmTo16LSBChannelSwap, encodeUnits, SwappedLE16)
ORVEX_PCM_ENCODER(pcmTo24Zentrope4CH, encodeUnits, Zentrope4)
ORVEX_PCM_ENCODER(pcmTo24Zentrope6CH, encodeUnits, Zentrope6)
ORVEX_PCM_ENCODER(pcmTo24LSB_KT340_00, encodeKT340, KT340_00)
ORVEX_PCM_ENCODER(pcmTo24LSB_KT340_10, encodeKT340, KT340_10)
ORVEX_PCM_ENCODER(pcmTo24LSB_KT340_11, encodeKT340, KT340_11)

uint32_t pcmTo24TUSBMSB(uint8_t*, const int32_t*, uint32_t) {
    IOLog("USB: %s\n", "pcmTo24TUSBMSB");
    return 0;
}

uint32_t pcmFrom20LSB(const USB_DEC_DATA* pDecData) {
    return decodeLE24(ORVEX_DECODER_TEXT(pcmFrom20LSB), pDecData);
}
uint32_t pcmFrom24LSB(const USB_DEC_DATA* pDecData) {
    return decodeLE24(ORVEX_DECODER_TEXT(pcmFrom24LSB), pDecData);
}
// The RV4 units are used for decoding only, the Zentrope and KT340 units for encoding only.
ORVEX_PCM_DECODER(pcmFrom16LSB, Mono16)
ORVEX_PCM_DECODER(pcmFrom32LSB, Mono32)
ORVEX_PCM_DECODER(pcmFrom24TUSB, MonoBE24)
ORVEX_PCM_DECODER(pcmFrom24Orlund, MonoOrlund)
ORVEX_PCM_DECODER(pcmFrom24TUSB2ch, StereoBE24)
ORVEX_PCM_DECODER(pcmFrom24LSBChannelSwap, SwappedLE24)
ORVEX_PCM_DECODER(pcmFrom16LSBChannelSwap, SwappedLE16)
ORVEX_PCM_DECODER(pcmFrom24LSBChannelSwapRV4, RV4LE24)
ORVEX_PCM_DECODER(pcmFrom16LSBChannelSwapRV4, RV4LE16)

uint32_t pcmFrom24TUSBMSB(const USB_DEC_DATA*) {
    IOLog("USB: %s\n", "pcmFrom24TUSBMSB");
    return 0;
}
