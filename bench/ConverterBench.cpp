// Throughput of the product's converters in both sets, beside memcpy of the
// same bytes. Bytes are USB bytes: one bulk transfer of 64 blocks of 512 bytes
// for the bit-plane converters, one full isochronous mixing pass (8192 samples,
// 24576 bytes) for the PCM coders.
//
//   ConverterBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <DMAConverterRoutines.h>
#include <PCMConverters.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Times each converter on repeatable pseudo-random data and reports USB bytes per second, so that
// the results compare directly with memcpy of the same size. The bulk routines share two walkers,
// one for decoding and one for encoding, which step through a transfer block by block; the PCM
// coders convert their whole buffer in one call. Buffers are filled before the timed loop, and
// main registers all the cases before the library runs them.
constexpr size_t kBlocks = 64;
constexpr size_t kTransferBytes = kBlocks * 512;
constexpr uint32_t kIsocSamples = 8192;
// Three bytes a sample on the wire against four in the host buffer: 8192 * 3 = 24576.
constexpr uint32_t kIsocBytes = kIsocSamples * 3;

template <typename T>
std::vector<T> randomData(size_t count) {
    // The fixed seed gives every routine and every run the same input.
    std::mt19937 rng(42);
    std::vector<T> v(count);
    for (auto& x : v) x = T(rng());
    return v;
}

void memcpyBytes(benchmark::State& state, size_t bytes) {
    const auto src = randomData<uint8_t>(bytes);
    std::vector<uint8_t> dst(bytes);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        // Together with the clobber this keeps the compiler from dropping writes that nothing
        // reads.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// One bulk IN transfer: 64 blocks into host samples, as the engine walks it.
void decodeTransfer(benchmark::State& state, DMA_CONVERTER decoder) {
    const auto blocks = randomData<uint8_t>(kTransferBytes);
    // Room for 128 samples a block; a decoder that returns more would run past the end.
    std::vector<int32_t> host(kBlocks * 128);
    for (auto _ : state) {
        // Built anew for each transfer, because the walk moves both pointers.
        DMA_CONV_DATA d{blocks.data(), host.data(), nullptr, {}};
        for (size_t b = 0; b < kBlocks; ++b) {
            const uint32_t samples = decoder(&d);
            d.pSrc = static_cast<const uint8_t*>(d.pSrc) + 512;
            // A decoder returns samples, not bytes, so the step is in int32_t units while the
            // source always moves by 512 bytes.
            d.pDst = static_cast<int32_t*>(d.pDst) + samples;
        }
        benchmark::DoNotOptimize(host.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}

// One bulk OUT transfer: 64 blocks from host samples.
void encodeTransfer(benchmark::State& state, DMA_CONVERTER encoder) {
    // Called with null, an encoder just reports how many host bytes it takes per block. The buffer
    // is sized from that, so it must match what the calls with data return.
    const uint32_t perBlock = encoder(nullptr);
    const auto host = randomData<int32_t>(kBlocks * perBlock / 4);
    std::vector<uint8_t> blocks(kTransferBytes);
    for (auto _ : state) {
        // Starts at 0 for each transfer and is shared by its 64 blocks, since it lives outside the
        // block loop.
        int32_t carry = 0;
        DMA_CONV_DATA d{host.data(), blocks.data(), &carry, {}};
        for (size_t b = 0; b < kBlocks; ++b) {
            const uint32_t bytes = encoder(&d);
            // An encoder returns bytes, hence the byte pointer here, unlike the decoder's sample
            // count.
            d.pSrc = static_cast<const uint8_t*>(d.pSrc) + bytes;
            d.pDst = static_cast<uint8_t*>(d.pDst) + 512;
        }
        benchmark::DoNotOptimize(blocks.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}

void isocEncode(benchmark::State& state) {
    const auto host = randomData<int32_t>(kIsocSamples);
    std::vector<uint8_t> wire(kIsocBytes);
    for (auto _ : state) {
        // The length is that of the wire data, not the sample count or the host buffer's size.
        benchmark::DoNotOptimize(pcmTo24LSB(wire.data(), host.data(), kIsocBytes));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kIsocBytes);
}

void isocDecode(benchmark::State& state) {
    const auto wire = randomData<uint8_t>(kIsocBytes);
    std::vector<int32_t> host(kIsocSamples);
    // Can be reused for every pass, as the coder takes it as const and no pointer is advanced.
    const USB_DEC_DATA in{host.data(), wire.data(), kIsocBytes};
    for (auto _ : state) {
        benchmark::DoNotOptimize(pcmFrom24LSB(&in));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kIsocBytes);
}

struct Routine {
    const char* name;
    // Must fit fn: encoders and decoders have the same type, so the compiler accepts a wrong pair,
    // and the walker would then take bytes for samples.
    void (*run)(benchmark::State&, DMA_CONVERTER);
    DMA_CONVERTER fn;
};

const Routine kRoutines[] = {
    {"dmaDecode16To02At32Bit_C", decodeTransfer, dmaDecode16To02At32Bit_C},
    {"dmaDecode16To02At32Bit_ASM", decodeTransfer, dmaDecode16To02At32Bit_ASM},
    {"dmaDecode16To02At32Bit_SSE", decodeTransfer, dmaDecode16To02At32Bit_SSE},
    {"dmaDecode16To16At32Bit_C", decodeTransfer, dmaDecode16To16At32Bit_C},
    {"dmaDecode16To16At32Bit_ASM", decodeTransfer, dmaDecode16To16At32Bit_ASM},
    {"dmaDecode16To16At32Bit_SSE", decodeTransfer, dmaDecode16To16At32Bit_SSE},
    {"dmaDecode32To32At32Bit_C", decodeTransfer, dmaDecode32To32At32Bit_C},
    {"dmaDecode32To32At32Bit_ASM", decodeTransfer, dmaDecode32To32At32Bit_ASM},
    {"dmaDecode32To32At32Bit_SSE", decodeTransfer, dmaDecode32To32At32Bit_SSE},
    {"dmaEncode08_C", encodeTransfer, dmaEncode08_C},
    {"dmaEncode08_ASM", encodeTransfer, dmaEncode08_ASM},
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("memcpy/32768", memcpyBytes, kTransferBytes);
    for (const Routine& r : kRoutines) benchmark::RegisterBenchmark(r.name, r.run, r.fn);
    // The baseline for the two PCM coders, with the same 24576 bytes.
    benchmark::RegisterBenchmark("memcpy/24576", memcpyBytes, size_t(kIsocBytes));
    // The isochronous coders exist once; both sets use the same routine.
    benchmark::RegisterBenchmark("pcmTo24LSB", isocEncode);
    benchmark::RegisterBenchmark("pcmFrom24LSB", isocDecode);
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the run with 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
