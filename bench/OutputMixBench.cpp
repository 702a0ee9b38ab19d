// One real-time output pass of the mixer as the isochronous output runs it
// each millisecond at 44.1 kHz: pending clients started and every ring told
// the output position, the frames ready counted, and one 1-ms slot (44
// frames) of every attached client mixed, saturated, measured for peaks and
// encoded as 24-bit PCM. With 1, 8 and 16 clients of 2 and 16 channels; a
// device has 8 slots, so 16 clients are two devices' passes in the same
// millisecond. "pct_of_1ms" is the time of one pass as a percentage of the
// 1-ms period (wall time of the loop over its iterations);
// BM_Memcpy copies the bytes the pass mixes, in the same run, as reference.
//
//   OutputMixBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <DriverData.h>
#include <DriverSM.h>
#include <PCMConverters.h>
#include <libkern/c++/OSString.h>
#include <sim/KernelLog.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kFramesPerPass = 44;
constexpr uint32_t kSlotsPerDevice = 8;

using Clock = std::chrono::steady_clock;

void reportShare(benchmark::State& state, Clock::time_point start) {
    const double ns =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    const double perPass = state.iterations() ? ns / double(state.iterations()) : 0;
    state.counters["pct_of_1ms"] = perPass / 1e6 * 100.0;
}

// One device's driver data with `clients` running clients.
struct Device {
    std::unique_ptr<DriverSM> sm = std::make_unique<DriverSM>();
    DriverData* data = nullptr;
    std::vector<OSString*> clients;
    std::vector<std::unique_ptr<AudioSM>> rings;
    std::vector<std::unique_ptr<KVAudioRing>> handles;

    Device(uint32_t count, uint32_t channels) {
        std::memset(sm.get(), 0, sizeof(DriverSM));
        data = DriverData::create(sm.get());
        data->setConverters(pcmTo24LSB);
        std::vector<int32_t> audio(size_t(4096) * channels);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = int32_t((i * 2654435761u) % 0x1000000) - 0x800000;
        for (uint32_t c = 0; c < count; ++c) {
            clients.push_back(OSString::withCString("client"));
            rings.push_back(std::make_unique<AudioSM>());
            handles.push_back(std::make_unique<KVAudioRing>());
            handles.back()->bind(rings.back().get());
            handles.back()->init(channels, 44100);
            handles.back()->writeFramesAtPos(audio.data(), 4096, 0, 0);
            int index = -1;
            data->attachClient(clients.back(), handles.back().get(), int32_t(100 + c), index, 512);
        }
        data->rtsCheckAttachClients(0, 0, 1);
    }
    ~Device() {
        data->detachAllClients();
        data->release();
        for (OSString* c : clients) c->release();
    }
};

void BM_OutputPass(benchmark::State& state) {
    const uint32_t clients = uint32_t(state.range(0));
    const uint32_t channels = uint32_t(state.range(1));
    std::vector<std::unique_ptr<Device>> devices;
    for (uint32_t left = clients; left > 0;) {
        const uint32_t n = left < kSlotsPerDevice ? left : kSlotsPerDevice;
        devices.push_back(std::make_unique<Device>(n, channels));
        left -= n;
    }
    std::vector<uint8_t> usb(size_t(kFramesPerPass) * channels * 3);
    uint32_t outPos = 0;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        for (auto& d : devices) {
            d->data->rtsCheckAttachClients(outPos, outPos, 1);
            int minFrames = 0, ready = 0;
            d->data->rtsGetMinAvailableFrames(minFrames, ready, outPos);
            benchmark::DoNotOptimize(minFrames);
            d->data->rtsIsocOutput(usb.data(), uint32_t(usb.size()), outPos, kFramesPerPass);
        }
        outPos = (outPos + kFramesPerPass) % 4000;
        benchmark::DoNotOptimize(usb.data());
        benchmark::ClobberMemory();
    }
    reportShare(state, start);
}

// The bytes one pass mixes: every client's 44 frames.
void BM_Memcpy(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * kFramesPerPass * size_t(state.range(1)) * sizeof(int32_t);
    std::vector<uint8_t> src(bytes, 0x5A), dst(bytes);
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    reportShare(state, start);
}

void Cases(benchmark::internal::Benchmark* b) {
    for (int channels : {2, 16})
        for (int clients : {1, 8, 16}) b->Args({clients, channels});
}

BENCHMARK(BM_OutputPass)->Apply(Cases);
BENCHMARK(BM_Memcpy)->Apply(Cases);

}  // namespace

int main(int argc, char** argv) {
    sim::KernelLog::setEcho(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
