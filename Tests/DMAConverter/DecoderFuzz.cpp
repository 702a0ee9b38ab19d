// Fuzzes the decoders with arbitrary byte counts. The first byte picks the
// decoder; the rest is the received data.
//   - Isochronous decoders take the data with nBytes = its exact size (no
//     rounding, no padding) into a destination of exactly the count they
//     report; the pairs must give the whole units back when re-encoded.
//   - Bulk decoders always read one 512-byte block: the data, cut or padded
//     with zeros, goes into an exact 512-byte copy; every routine of a
//     converter (portable, optimised, SSE) must give the same samples.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <DMAConverterRoutines.h>
#include <PCMConverters.h>
#include <sim/KernelLog.h>

namespace {

struct IsoDecoder {
    PCM_FORMAT_CONVERTER_USB_TO_HOST decode;
    PCM_FORMAT_CONVERTER_HOST_TO_USB encode;  // null when it has no pair
    uint32_t unitBytes;
    uint32_t samplesPerUnit;
};

const IsoDecoder kIso[] = {
    {pcmFrom16LSB, pcmTo16LSB, 2, 1},
    {pcmFrom20LSB, pcmTo20LSB, 3, 1},
    {pcmFrom24LSB, pcmTo24LSB, 3, 1},
    {pcmFrom32LSB, pcmTo32LSB, 4, 1},
    {pcmFrom24TUSB, pcmTo24TUSB, 3, 1},
    {pcmFrom24TUSB2ch, pcmTo24TUSB2ch, 6, 2},
    {pcmFrom24Orlund, pcmTo24Orlund, 3, 1},
    {pcmFrom24LSBChannelSwap, pcmTo24LSBChannelSwap, 6, 2},
    {pcmFrom16LSBChannelSwap, pcmTo16LSBChannelSwap, 4, 2},
    {pcmFrom24LSBChannelSwapRV4, nullptr, 12, 4},
    {pcmFrom16LSBChannelSwapRV4, nullptr, 8, 4},
    {pcmFrom24TUSBMSB, nullptr, 1, 0},
};

struct BulkDecoder {
    DMA_CONVERTER routines[3];  // null where a converter has fewer
    uint32_t samples;
};

#define ORVEX_BULK(name, count) \
    { {name##_C, name##_ASM, name##_SSE}, count }
const BulkDecoder kBulk[] = {
    ORVEX_BULK(dmaDecode16To02At32Bit, 16),
    ORVEX_BULK(dmaDecode16To04At32Bit, 32),
    ORVEX_BULK(dmaDecode16To06At32Bit, 48),
    ORVEX_BULK(dmaDecode16To08At32Bit, 64),
    ORVEX_BULK(dmaDecode16To10At32Bit, 80),
    ORVEX_BULK(dmaDecode16To12At32Bit, 96),
    ORVEX_BULK(dmaDecode16To14At32Bit, 112),
    ORVEX_BULK(dmaDecode16To16At32Bit, 128),
    ORVEX_BULK(dmaDecode32To18At32Bit, 72),
    ORVEX_BULK(dmaDecode32To20At32Bit, 80),
    ORVEX_BULK(dmaDecode32To22At32Bit, 88),
    ORVEX_BULK(dmaDecode32To24At32Bit, 96),
    ORVEX_BULK(dmaDecode32To26At32Bit, 104),
    ORVEX_BULK(dmaDecode32To28At32Bit, 112),
    ORVEX_BULK(dmaDecode32To30At32Bit, 120),
    ORVEX_BULK(dmaDecode32To32At32Bit, 128),
    {{dmaDecode16To08At32Bit_PRAVEL_C, nullptr, nullptr}, 128},
    {{dmaDecode16To16At32Bit_PRAVEL_C, nullptr, nullptr}, 128},
    {{dmaDecode16To32At32Bit_PRAVEL_C, nullptr, nullptr}, 128},
};
#undef ORVEX_BULK

void check(bool ok) {
    if (!ok) std::abort();
}

void fuzzIso(const IsoDecoder& d, const uint8_t* data, size_t size) {
    const uint32_t n = uint32_t(size);
    const USB_DEC_DATA query{nullptr, data, n};
    const uint32_t count = d.decode(&query);
    check(count == n / d.unitBytes * d.samplesPerUnit);
    std::vector<int32_t> host(count);  // exactly the reported count
    const USB_DEC_DATA in{host.data(), data, n};
    check(d.decode(&in) == count);
    if (!d.encode) return;
    const uint32_t whole = n / d.unitBytes * d.unitBytes;
    std::vector<uint8_t> again(whole);
    check(d.encode(again.data(), host.data(), whole) == count);
    check(whole == 0 || std::memcmp(again.data(), data, whole) == 0);
}

void fuzzBulk(const BulkDecoder& d, const uint8_t* data, size_t size) {
    uint8_t* block = static_cast<uint8_t*>(std::malloc(512));
    std::memset(block, 0, 512);
    std::memcpy(block, data, size < 512 ? size : 512);
    const bool linear = d.routines[1] == nullptr;  // Pravel: whole 32-bit samples
    std::vector<int32_t> first;
    for (DMA_CONVERTER fn : d.routines) {
        if (!fn) continue;
        std::vector<int32_t> out(d.samples);  // exactly one block's samples
        DMA_CONV_DATA p{block, out.data(), nullptr, {}};
        check(fn(&p) == d.samples);
        for (int32_t s : out) check(linear || (s & 0xFF) == 0);
        if (first.empty())
            first = out;
        else
            check(out == first);
    }
    std::free(block);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sim::KernelLog::setCapacity(0);  // partial units log a line per call
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    constexpr size_t kIsoCount = sizeof kIso / sizeof kIso[0];
    constexpr size_t kBulkCount = sizeof kBulk / sizeof kBulk[0];
    if (pick < 0x80)
        fuzzIso(kIso[pick % kIsoCount], data, size);
    else
        fuzzBulk(kBulk[(pick - 0x80) % kBulkCount], data, size);
    return 0;
}
