// One real-time pass of bulk input: 8 landed blocks of the device's
// bit-plane layout decoded into the input ring (in one group), with the
// timing record's time stamp, for 2, 16 and 32 input channels; beside memcpy
// of the same 4096 block bytes into a ring-sized buffer at a moving place.
//
//   BulkInputBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <AudioBulkIRP.h>
#include <DMAConverter.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <KVPipeDescriptor.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelLog.h>
#include <sim/device/OrvexBitPlane.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kBlocks = 8;
constexpr size_t kBytes = kBlocks * AudioBulkIRP::kBlockBytes;

struct Layout {
    unsigned slots;
    DMA_DECODER* decoder;
};

Layout layoutFor(uint32_t channels) {
    switch (channels) {
        case 2:
            return {16, &dmaDecode16To02At32Bit};
        case 16:
            return {16, &dmaDecode16To16At32Bit};
        default:
            return {32, &dmaDecode32To32At32Bit};
    }
}

void BM_BulkInputPass(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    const Layout layout = layoutFor(channels);
    DMAConverterInit(0);  // the set the kernel service installs
    sim::bootIOKit();
    auto* service = new KVKernelDeviceTEMBRAORVEX;
    service->init(nullptr);
    auto* device = new KVDevice(*service);
    auto* pipe = new KVPipeDescriptor(nullptr);
    AudioBulkIRP& irp = device->mBulkInIRP[0];
    irp.allocData(pipe);
    irp.useIn(1);
    // Eight blocks as the device writes them.
    const uint32_t frames = sim::bulkInFrames(layout.slots);
    std::vector<int32_t> samples(size_t(frames) * channels);
    for (uint32_t b = 0; b < kBlocks; ++b) {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int32_t((b * 977 + i * 31) & 0xFFFFFF) - 0x800000;
        sim::writeBulkInBlock(irp.block(b), layout.slots, samples.data(), channels);
    }
    irp.setResult(kIOReturnSuccess, kBytes);
    irp.setCompleted();
    irp.unuse();
    device->mDMADecoder = *layout.decoder;
    device->mBulkInFramesPerBlock = frames;
    auto sm = std::make_unique<AudioSM>();
    KVAudioRing& ring = device->mInputRing;
    AudioSM* own = ring.shared();
    ring.bind(sm.get());
    ring.init(channels, 44100);

    for (auto _ : state) {
        // The transfer is there again, none of it processed.
        irp.mBlocksDone = 0;
        __atomic_store_n(&irp.mUseNumber, 1u, __ATOMIC_RELEASE);
        device->rtsProcessBulkIn(&ring);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));

    ring.bind(own);
    irp.term();
    delete pipe;
    delete device;
    service->release();
}

void BM_Memcpy(benchmark::State& state) {
    std::vector<uint8_t> src(kBytes, 0x5A);
    std::vector<int32_t> ring(kAudioSMMaxSamples);
    uint8_t* base = reinterpret_cast<uint8_t*>(ring.data());
    const size_t places = sizeof(int32_t) * ring.size() / kBytes;
    size_t place = 0;
    for (auto _ : state) {
        std::memcpy(base + place * kBytes, src.data(), kBytes);
        place = (place + 1) % places;
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

BENCHMARK(BM_BulkInputPass)->Arg(2)->Arg(16)->Arg(32);
BENCHMARK(BM_Memcpy)->Arg(2)->Arg(16)->Arg(32);

}  // namespace

int main(int argc, char** argv) {
    sim::KernelLog::setEcho(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
