// The isochronous transport through the kernel extension on the simulated
// product at high speed:
// - one real-time pass of isochronous output, the work a service pass does
//   each millisecond: one slot (8 microframes) of a queued write filled for
//   an attached client, with the frames-ready query and the output call
//   (which sends silence until the mixer is written), for 2, 8 and 16
//   output channels; beside memcpy of the slot's bytes, the reference;
// - the stepped clock's speed, simulated seconds per wall second, with the
//   product streaming output with feedback (three writes and two feedback
//   reads in flight, the real-time service each millisecond); beside the
//   same machine with the device configured and no stream.
//
//   IsocStreamBench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <DriverData.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVIsocRB.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelLog.h>
#include <sim/KextCatalogue.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

namespace {

// The product plugged into a simulated bus, configured, optionally with an
// Audio Server connection's output ring attached and its output stream
// started as the stream start does it.
class Machine {
  public:
    Machine(uint32_t outputChannels, bool client, bool stream) {
        sim::bootIOKit();
        sim::KextCatalogue::reset();
        std::string error;
        if (!sim::KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error,
                                            sim::KextCatalogue::Load::Never)) {
            std::fprintf(stderr, "IsocStreamBench: %s\n", error.c_str());
            return;
        }
        m_bus = std::make_unique<sim::USBBus>();
        sim::OrvexOptions o;
        o.audio.outputChannels = outputChannels;
        m_orvex = std::make_shared<sim::OrvexDevice>(o);
        IOReturn status = kIOReturnError;
        m_nub = m_bus->plug(m_orvex, {1}, &status);
        service = m_nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, m_nub->getClient()) : nullptr;
        if (!service) return;
        device = service->m_pDevice;
        {
            UserDispatchLock hold(service, "IsocStreamBench");
            if (service->reqConfigureDevice() != kIOReturnSuccess) return;
        }
        device->mCurrentSettings.iOutChannels = outputChannels;
        if (client) attach();
        if (stream) start();
    }
    ~Machine() {
        if (device && device->m_bStreamingStarted) device->rtsIsocAudioStop(true);
        m_connection.reset();
        m_orvexService.reset();
        m_scope.reset();
        if (m_task) {
            sim::killTask(m_task);
            sim::releaseTask(m_task);
        }
        if (m_nub) m_bus->unplug(m_nub);
        sim::Clock::settle();
        m_bus.reset();
        sim::KextCatalogue::reset();
        sim::KernelLog::clear();
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    bool streaming() const { return device && device->m_bStreamingStarted; }

    KVKernelDeviceTEMBRAORVEX* service = nullptr;
    KVDevice* device = nullptr;
    AudioSM* clientRing = nullptr;

  private:
    void attach() {
        m_task = sim::createTask(4242, "coreaudiod");
        m_scope = std::make_unique<sim::TaskScope>(m_task);
        m_orvexService = sim::OrvexService::find();
        if (!m_orvexService) return;
        m_connection = sim::OrvexConnection::open(m_orvexService->service(), 3);
        if (!m_connection || m_connection->call(0, {}, nullptr, 0) != kIOReturnSuccess) return;
        void* p = nullptr;
        if (m_connection->map(sim::kOrvexASOutputRing, &p) != kIOReturnSuccess) return;
        clientRing = static_cast<AudioSM*>(p);
        std::vector<uint64_t> out;
        m_connection->call(2, {512}, &out, 1);  // start hardware: the slot is attached
    }
    void start() {
        const QsChannelSettings s = *device->getCurrentSettings();
        service->setFrequency(device->m_pcInPipeIsoc, device->m_pcBulkInPipe, int(s.iFrequency));
        service->setFrequency(device->m_pcOutPipeIsoc, nullptr, int(s.iFrequency));
        device->initFramePattern();
        if (!device->mcAudioSM_In.lock(SharedMemory::kLockStreamStart)) return;
        device->mInputRing.init(s.iInChannels ? s.iInChannels : s.iOutChannels, s.iFrequency);
        device->m_uLastServicedBusFrame = 0;
        device->m_uOutputPosition = 0;
        device->rtsIsocAudioRun();
        device->mcAudioSM_In.unlock();
        if (const KVRealtimeServiceRow* row = device->chooseRealtimeService())
            device->mRTThread.setService(row->service);
    }

    std::unique_ptr<sim::USBBus> m_bus;
    std::shared_ptr<sim::OrvexDevice> m_orvex;
    IOUSBDevice* m_nub = nullptr;
    task_t m_task = nullptr;
    std::unique_ptr<sim::TaskScope> m_scope;
    std::unique_ptr<sim::OrvexService> m_orvexService;
    std::unique_ptr<sim::OrvexConnection> m_connection;
};

constexpr int kSlotsPerBlock = 4;

// Four passes per iteration: the four slots of the first queued write, each
// due in its turn, the last one finishing the block.
void BM_IsocOutputPass(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    Machine m(channels, true, true);
    if (!m.streaming() || !m.clientRing) {
        state.SkipWithError("the stream did not start");
        return;
    }
    KVDevice& d = *m.device;
    d.mRTThread.setService(nullptr);  // the benchmark is the service now; time stands still
    KVAudioRing* ring = &d.mInputRing;
    d.m_uCurrentBusFrame = m.service->getCurrentFrame();
    DriverData* data = d.m_pDriverData;
    data->rtsCheckAttachClients(0, 0, 1);  // the client runs; it has nothing ahead, so only due slots go
    KVIsocRB* rb = d.mIsocOut.mRBs[0];
    const uint32_t first = uint32_t(rb->mFirstFrame);
    uint32_t bytes = 0;
    for (int i = 0; i < 8; ++i) bytes += rb->mFrames[i].frReqCount;
    for (auto _ : state) {
        rb->mProcessedIndex = 0;
        rb->mbProcessed = 0;
        rb->use();  // the processing's use, as at a submission
        for (int slot = 0; slot < kSlotsPerBlock; ++slot) {
            d.m_uCurrentBusFrame = first - 2 + uint32_t(slot);
            d.rtsProcessIsocOut(*ring);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlotsPerBlock);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSlotsPerBlock * int64_t(bytes));
    state.counters["slot_bytes"] = double(bytes);
}

// The reference: the bytes of one slot copied, four times an iteration.
void BM_SlotMemcpy(benchmark::State& state) {
    const uint32_t channels = uint32_t(state.range(0));
    const size_t bytes = size_t(44) * channels * 3;  // a millisecond at 44.1 kHz, 24 bits
    std::vector<uint8_t> src(bytes * kSlotsPerBlock, 0x5A), dst(bytes * kSlotsPerBlock);
    for (auto _ : state) {
        for (int slot = 0; slot < kSlotsPerBlock; ++slot)
            std::memcpy(dst.data() + size_t(slot) * bytes, src.data() + size_t(slot) * bytes, bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSlotsPerBlock);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSlotsPerBlock * int64_t(bytes));
}

// One simulated second per iteration.
void steppedSeconds(benchmark::State& state, bool stream) {
    Machine m(2, false, stream);
    if (!m.device || (stream && !m.streaming())) {
        state.SkipWithError("no stream");
        return;
    }
    for (auto _ : state) {
        sim::Clock::advance(1000 * sim::kNsPerMs);
        sim::Clock::settle();
    }
    state.counters["sim_s/wall_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    if (stream && !m.streaming()) state.SkipWithError("the stream broke");
}

void BM_SteppedClockIdleProduct(benchmark::State& state) {
    steppedSeconds(state, false);
}
void BM_SteppedClockHighSpeedStream(benchmark::State& state) {
    steppedSeconds(state, true);
}

BENCHMARK(BM_IsocOutputPass)->Arg(2)->Arg(8)->Arg(16);
BENCHMARK(BM_SlotMemcpy)->Arg(2)->Arg(8)->Arg(16);
BENCHMARK(BM_SteppedClockIdleProduct)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SteppedClockHighSpeedStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    sim::Clock::setMode(sim::ClockMode::Stepped);
    sim::KernelLog::setEcho(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
