// One real-time pass's work on the input ring: one millisecond of frames at
// 48 kHz (48 frames) of 2, 8 or 32 channels written at the write position,
// and the timing record's time stamp; beside memcpy of the same bytes into a
// ring-sized buffer at the same moving place. The "WithHistory" form adds the
// completion's history stamp, whose lock traces every try.
//
//   AudioRingBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <KVAudioRing.h>
#include <sim/KernelLog.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kFramesPerPass = 48;

std::vector<int32_t> pattern(size_t samples) {
    std::vector<int32_t> v(samples);
    for (size_t i = 0; i < samples; ++i) v[i] = int32_t(i * 2654435761u) & ~0xFF;
    return v;
}

void ringPass(benchmark::State& state, bool withHistory) {
    const uint32_t channels = uint32_t(state.range(0));
    auto sm = std::make_unique<AudioSM>();
    KVAudioRing ring;
    ring.bind(sm.get());
    ring.init(channels, 48000);
    const auto src = pattern(size_t(kFramesPerPass) * channels);
    uint64_t hostTime = 1000000;
    for (auto _ : state) {
        ring.writeFrames(src.data(), kFramesPerPass, 0);
        ring.writeTimestamp(hostTime);
        if (withHistory) ring.AddTimeStamp(hostTime, kFramesPerPass, true);
        hostTime += 24000;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(int32_t)));
}

void memcpyPass(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    const auto src = pattern(size_t(kFramesPerPass) * channels);
    std::vector<int32_t> ring(kAudioSMMaxSamples);
    const size_t frames = kAudioSMMaxSamples / channels;
    size_t slot = 0;
    for (auto _ : state) {
        std::memcpy(&ring[slot * channels], src.data(), src.size() * sizeof(int32_t));
        slot = (slot + kFramesPerPass) % (frames - kFramesPerPass);
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * sizeof(int32_t)));
}

void BM_RingPass(benchmark::State& state) {
    ringPass(state, false);
}
void BM_RingPassWithHistory(benchmark::State& state) {
    ringPass(state, true);
}
void BM_Memcpy(benchmark::State& state) {
    memcpyPass(state);
}

BENCHMARK(BM_RingPass)->Arg(2)->Arg(8)->Arg(32);
BENCHMARK(BM_Memcpy)->Arg(2)->Arg(8)->Arg(32);
BENCHMARK(BM_RingPassWithHistory)->Arg(2)->Arg(8)->Arg(32);

}  // namespace

int main(int argc, char** argv) {
    // The history's lock traces each try; keep the kernel log off the terminal.
    sim::KernelLog::setEcho(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
