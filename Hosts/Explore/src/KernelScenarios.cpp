// Scenarios of the kernel extension as its user-space clients drive it: a
// bus that has run for 25 or 50 days, allocations that fail, control
// requests racing MIDI and configuration changes, a second process that
// attaches and detaches while the first streams.
#include "KernelScenarios.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <KVDevice.h>
#include <DriverSM.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QS_ControlRequests.h>
#include <QS_StateChange.h>
#include <sim/Clock.h>
#include <sim/Explore.h>
#include <sim/KernelLog.h>
#include <sim/OrvexAudioClient.h>
#include <sim/OrvexClient.h>
#include <sim/OrvexMidiClient.h>
#include <sim/Task.h>
#include <sim/USBBus.h>

#include "World.h"

namespace sim::explorer {

namespace {

constexpr uint32_t kLead = 2048;  // frames a player writes ahead of the output position

std::string hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", unsigned(v));
    return t;
}

OSXDispatch configureRequest(uint32_t rate = 44100) {
    OSXDispatch block = orvexRequest(6);
    const QsChannelSettings settings{rate, 2, 24, 2, 24, 0};
    std::memcpy(block.payload, &settings, sizeof settings);
    return block;
}

// Kernel log lines that say a stream broke where it must not.
size_t logged(const char* text) {
    return KernelLog::linesContaining(text).size();
}

// A process that runs a looped-back stream: an Audio Server connection that
// configures the device and plays the ramp, and a reader of the input ring
// in a second process, both pumped every millisecond by actors; the check
// follows every frame that comes back.
struct Loopback {
    task_t audio = nullptr, recorder = nullptr;
    std::unique_ptr<OrvexRampPlayer> player;
    std::unique_ptr<OrvexInputReader> reader;
    OrvexLoopbackCheck check;
    IOReturn status = kIOReturnNotReady;
    uint64_t overruns = 0;
    bool stop = false;

    Loopback() : audio(createTask(88, "coreaudiod")), recorder(createTask(91, "Recorder")) {}
    ~Loopback() { end(); }

    bool start(World& w, uint32_t rate = 44100) {
        {
            TaskScope in(audio);
            auto found = OrvexService::find();
            player = found ? OrvexRampPlayer::start(found->service(), &status) : nullptr;
            if (player) {
                OSXDispatch configure = configureRequest(rate);
                status = player->connection().request(configure);
            }
        }
        if (status != kIOReturnSuccess) {
            w.run().fail("the player's start or configuration answered " + hex(uint32_t(status)));
            return false;
        }
        {
            TaskScope in(recorder);
            auto found = OrvexService::find();
            IOReturn s = kIOReturnNoDevice;
            reader = found ? OrvexInputReader::open(found->service(), &s) : nullptr;
            if (!reader) w.run().fail("the reader did not open: " + hex(uint32_t(s)));
        }
        return reader != nullptr;
    }

    // The actors: the player pumps and the reader checks, every millisecond,
    // until `stop`.
    void run(World& w) {
        w.actor("player", audio, [this] {
            while (!stop) {
                player->pump(kLead);
                sleepFor(kMs);
            }
        });
        w.actor("recorder", recorder, [this] {
            std::vector<int32_t> frames;
            while (!stop) {
                frames.clear();
                uint32_t position = 0;
                if (!reader->read(frames, &position)) ++overruns;
                const uint32_t channels = reader->channels();
                if (channels) check.take(frames.data(), frames.size() / channels, channels, position);
                sleepFor(kMs);
            }
        });
    }

    void end() {
        stop = true;
        if (reader) {
            TaskScope in(recorder);
            reader.reset();
        }
        if (player) {
            TaskScope in(audio);
            player.reset();
        }
        if (recorder) {
            killTask(recorder);
            releaseTask(recorder);
            recorder = nullptr;
        }
        if (audio) {
            killTask(audio);
            releaseTask(audio);
            audio = nullptr;
        }
    }
};

// ---- a bus that has run for long -------------------------------------------

// The device streams in loopback on a machine whose bus frame number is just
// below 2^31 or 2^32 (25 or 50 days up), or just past 2^32; the stream
// crosses the wrap (or starts after it), at high or full speed, and every
// frame comes back bit for bit with nothing lost.
void longUptimeStream(Run& run) {
    const uint64_t wrap = run.chance(2) ? (1ull << 31) : (1ull << 32);
    const bool after = wrap == (1ull << 32) && run.chance(3);
    const uint64_t leadMs = 300 + run.draw(1200);
    const uint64_t startFrame = after ? wrap + leadMs : wrap - leadMs;
    const bool full = run.chance(2);
    WorldOptions wo;
    wo.uptimeNs = startFrame * kMs;
    World w(run, wo);
    if (!w.ready()) return;
    OrvexOptions o;
    if (full) o.maxSpeed = usb::Speed::Full;
    o.audio.input = InputSignal::Loopback;
    o.audio.loopbackLatency = 32;
    o.audio.frameRecordCapacity = 0;
    o.audio.packetRecordCapacity = 0;
    if (!run.check(w.plug(1, o), "no service started")) return;
    char what[96];
    std::snprintf(what, sizeof what, "%s speed, from frame %s%llu", full ? "full" : "high",
                  after                  ? "2^32+"
                  : wrap == (1ull << 31) ? "2^31-"
                                         : "2^32-",
                  static_cast<unsigned long long>(leadMs));
    run.note(what);
    {
        Loopback loop;
        if (loop.start(w)) {
            const uint64_t startNs = Clock::now();
            loop.run(w);
            const uint64_t runMs = (after ? 0 : leadMs) + 1500;
            sleepFor(runMs * kMs);
            loop.stop = true;
            w.waitForActors(100, "after the stream");
            const uint64_t busFrame = w.bus().controller().frameNumber();
            run.check(after || busFrame > wrap, "the stream did not reach the wrap");
            const OrvexOutputStats out = w.device(1)->audio().outputStats();
            run.check(loop.check.heard(), "the ramp never came back");
            run.check(loop.check.errors() == 0, std::to_string(loop.check.errors()) +
                                                    " samples came back wrong or missing, the first at input "
                                                    "position " +
                                                    std::to_string(loop.check.firstError()));
            // The ramp comes back within half a second and then without a break.
            const uint64_t expected = uint64_t(double(runMs - 500) * 44.1) * 2;
            run.check(loop.check.compared() >= expected, "only " + std::to_string(loop.check.compared()) +
                                                             " samples came back of " +
                                                             std::to_string(expected) + " due");
            run.check(out.underruns == 0, "the device's output ran empty " + std::to_string(out.underruns) +
                                              " times (" + std::to_string(out.underrunFrames) + " frames)");
            run.check(out.lostPackets == 0,
                      std::to_string(out.lostPackets) + " packets never reached the device");
            const size_t noFree = logged("NO FREE IsocRB"), late = logged("to late");
            run.check(noFree == 0, "\"NO FREE IsocRB\" logged " + std::to_string(noFree) + " times");
            run.check(late == 0, "a transfer was judged late " + std::to_string(late) + " times");
            run.mix(loop.check.compared());
            run.mix(out.framesReceived);
            run.note(std::to_string(loop.check.compared()) + " samples compared in " +
                     std::to_string((Clock::now() - startNs) / kMs) + " ms");
            if (KVDevice* d = w.service(1) ? w.service(1)->m_pDevice : nullptr) d->stopStreaming(true);
        }
    }
    w.unplug(1);
}

// ---- allocations that fail --------------------------------------------------

enum class Phase { Configure, StartStreaming, MidiAttach };
const char* phaseName(Phase p) {
    switch (p) {
        case Phase::Configure:
            return "configure";
        case Phase::StartStreaming:
            return "start streaming";
        default:
            return "MIDI attach";
    }
}

// What the clients do in one pass: configure (request 6 with the player's
// ring), start streaming (the stream runs), attach and send MIDI. Each step
// must be answered; a failed one may fail, never hang or crash.
struct Pass {
    uint64_t configureCalls = 0, streamCalls = 0, midiCalls = 0;
};

void clientPass(World& w, Run& run, bool arm, Phase phase, uint64_t index, uint64_t count, uint32_t oneIn,
                Pass& counted) {
    task_t audio = createTask(88, "coreaudiod");
    task_t midi = createTask(95, "MIDIServer");
    auto arming = [&](Phase now) {
        if (!arm || now != phase) return;
        if (oneIn)
            failAllocationsAtRandom(AllocationSite::Kernel, oneIn);
        else
            failAllocations(AllocationSite::Kernel, index, count);
    };
    auto disarm = [&] { clearAllocationFailures(); };
    std::unique_ptr<OrvexRampPlayer> player;
    std::unique_ptr<OrvexMidiClient> client;
    bool done = false;
    // The clients run as simulated threads; the director waits for them.
    w.actor("clients", nullptr, [&] {
        uint64_t before = allocationCalls(AllocationSite::Kernel);
        {
            TaskScope in(audio);
            IOReturn s = kIOReturnNoDevice;
            auto found = OrvexService::find();
            arming(Phase::Configure);
            player = found ? OrvexRampPlayer::start(found->service(), &s) : nullptr;
            if (player) {
                OSXDispatch configure = configureRequest();
                s = player->connection().request(configure);
            }
            disarm();
            run.mix(uint64_t(s));
        }
        counted.configureCalls = allocationCalls(AllocationSite::Kernel) - before;
        before = allocationCalls(AllocationSite::Kernel);
        {
            TaskScope in(audio);
            arming(Phase::StartStreaming);
            for (int ms = 0; ms < 200 && player; ++ms) {
                player->pump(kLead);
                sleepFor(kMs);
            }
            disarm();
        }
        counted.streamCalls = allocationCalls(AllocationSite::Kernel) - before;
        before = allocationCalls(AllocationSite::Kernel);
        {
            TaskScope in(midi);
            IOReturn s = kIOReturnNoDevice;
            auto found = OrvexService::find();
            arming(Phase::MidiAttach);
            client = found ? OrvexMidiClient::open(found->service(), &s) : nullptr;
            if (client) s = client->attach();
            disarm();
            run.mix(uint64_t(s));
            // Whatever failed before, MIDI requests are answered.
            if (client) {
                for (int i = 0; i < 4; ++i) {
                    client->send({0xF0, 0x7D, uint8_t(i), 0x11, 0x22, 0x33, 0xF7});
                    sleepFor(5 * kMs);
                }
                client->detach();
            }
        }
        counted.midiCalls = allocationCalls(AllocationSite::Kernel) - before;
        {
            TaskScope in(midi);
            client.reset();
        }
        {
            TaskScope in(audio);
            if (player) player->pump(kLead);
            player.reset();
        }
        done = true;
    });
    w.waitForActors(5000, "(a request that was never answered)");
    disarm();
    if (!done) {
        // Leave them: the run has failed; what they hold is not counted again.
        run.fail("a client request was never answered");
        return;
    }
    killTask(midi);
    releaseTask(midi);
    killTask(audio);
    releaseTask(audio);
}

// The kernel's allocations fail where the seed says, while the clients
// configure, start streaming or attach for MIDI: every request is answered
// (with success or an error), nothing hangs, and once the device is gone the
// kernel holds nothing of it. A dry pass first counts the phase's calls.
void allocationFailures(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    o.audio.input = InputSignal::Loopback;
    o.audio.frameRecordCapacity = 0;
    o.audio.packetRecordCapacity = 0;
    Pass dry;
    if (!run.check(w.plug(1, o), "no service started")) return;
    clientPass(w, run, false, Phase::Configure, 0, 0, 0, dry);
    w.unplug(1);
    w.checkCensus("after the dry pass");

    const Phase phase = Phase(run.draw(3));
    const uint64_t calls = phase == Phase::Configure        ? dry.configureCalls
                           : phase == Phase::StartStreaming ? dry.streamCalls
                                                            : dry.midiCalls;
    uint64_t index = 0, count = 1;
    uint32_t oneIn = 0;
    const uint64_t mode = run.draw(4);
    if (mode <= 1) {
        index = run.draw(calls + 1);  // the last: a pass in which nothing fails
    } else if (mode == 2) {
        index = run.draw(calls + 1);
        count = 2 + run.draw(2);
    } else {
        oneIn = uint32_t(4 + run.draw(12));
    }
    char what[128];
    if (oneIn)
        std::snprintf(what, sizeof what, "%s: 1 in %u of %llu calls fail", phaseName(phase), unsigned(oneIn),
                      static_cast<unsigned long long>(calls));
    else
        std::snprintf(what, sizeof what, "%s: calls %llu..%llu of %llu fail", phaseName(phase),
                      static_cast<unsigned long long>(index),
                      static_cast<unsigned long long>(index + count - 1),
                      static_cast<unsigned long long>(calls));
    run.note(what);
    Pass armed;
    const uint64_t failedBefore = allocationFailures(AllocationSite::Kernel);
    if (!run.check(w.plug(1, o), "no service started the second time")) return;
    clientPass(w, run, true, phase, index, count, oneIn, armed);
    run.note(std::to_string(allocationFailures(AllocationSite::Kernel) - failedBefore) + " failed");
    w.unplug(1);
}

// ---- control requests racing MIDI and configuration changes ----------------

// Numbered SysEx messages: F0 7D, the number in four 7-bit groups, eight
// bytes that follow from it, F7.
std::vector<uint8_t> sysex(uint32_t n) {
    std::vector<uint8_t> m = {0xF0, 0x7D};
    for (int i = 3; i >= 0; --i) m.push_back(uint8_t((n >> (7 * i)) & 0x7F));
    for (uint32_t i = 0; i < 8; ++i) m.push_back(uint8_t((n * 31 + i * 7) & 0x7F));
    m.push_back(0xF7);
    return m;
}

// The messages in a byte stream, in order; a message that is not whole and
// right counts as corrupt.
struct Parsed {
    std::vector<uint32_t> numbers;
    struct Corrupt {
        uint64_t timeNs;
        std::vector<uint8_t> bytes;
    };
    std::vector<Corrupt> corrupt;
};
Parsed parseSysex(const std::vector<MidiByteRecord>& bytes) {
    Parsed p;
    std::vector<uint8_t> m;
    uint64_t at = 0;
    for (const MidiByteRecord& r : bytes) {
        const uint8_t b = r.byte;
        if (b == 0xF0) {
            if (!m.empty()) p.corrupt.push_back({at, m});
            m.assign(1, b);
            at = r.timeNs;
            continue;
        }
        if (m.empty()) continue;  // running bytes of nothing we sent
        m.push_back(b);
        if (b != 0xF7) continue;
        uint32_t n = 0;
        if (m.size() == 15 && m[1] == 0x7D) {
            for (int i = 2; i < 6; ++i) n = n << 7 | m[size_t(i)];
            if (m == sysex(n)) {
                p.numbers.push_back(n);
                m.clear();
                continue;
            }
        }
        p.corrupt.push_back({at, m});
        m.clear();
    }
    return p;
}

std::string bytesText(const std::vector<uint8_t>& bytes) {
    std::string t;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", unsigned(v));
        t += b;
    }
    if (!t.empty()) t.pop_back();
    return t;
}

// The device in loopback streams to an Audio Server client; a MIDI client
// sends numbered SysEx messages and reads them back; a control panel's
// requests come at random times; another process reconfigures the device
// (request 1 with another rate) now and then. Every request is answered;
// outside the windows a reconfiguration opens, control requests succeed;
// every MIDI message reaches the device and comes back whole, once and in
// order (one sent in a window may be lost, never corrupted nor reordered).
void controlMidiConfiguration(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    o.rates = {44100, 48000};
    o.audio.input = InputSignal::Loopback;
    o.audio.frameRecordCapacity = 0;
    o.audio.packetRecordCapacity = 0;
    if (!run.check(w.plug(1, o), "no service started")) return;
    w.device(1)->midi().setLoopback(true);
    Loopback loop;
    if (!loop.start(w)) return;
    loop.run(w);
    const uint64_t runMs = 1500 + run.draw(1500);
    const uint64_t until = Clock::now() + runMs * kMs;
    std::vector<std::pair<uint64_t, uint64_t>> windows;  // reconfigurations, machine times
    auto inWindow = [&](uint64_t t) {
        for (const auto& [from, to] : windows)
            if (t + 300 * kMs >= from && t <= to + 300 * kMs) return true;
        return false;
    };
    // MIDI.
    task_t midiTask = createTask(95, "MIDIServer");
    std::vector<uint64_t> sentAt;
    std::vector<MidiByteRecord> back;
    bool midiDone = false;
    w.actor("midi", midiTask, [&] {
        IOReturn s = kIOReturnNoDevice;
        auto found = OrvexService::find();
        auto client = found ? OrvexMidiClient::open(found->service(), &s) : nullptr;
        if (!client || client->attach() != kIOReturnSuccess) {
            run.fail("the MIDI client did not attach: " + hex(uint32_t(s)));
            return;
        }
        while (Clock::now() < until) {
            const uint32_t n = uint32_t(sentAt.size());
            sentAt.push_back(Clock::now());
            client->send(sysex(n), 0);
            for (int i = 0, pause = int(1 + run.draw(15)); i < pause; ++i) {
                for (const uint8_t b : OrvexMidiClient::bytesOf(client->receive(0)))
                    back.push_back({Clock::now(), b});
                sleepFor(kMs);
            }
        }
        for (int i = 0; i < 300; ++i) {  // what is still on its way
            for (const uint8_t b : OrvexMidiClient::bytesOf(client->receive(0)))
                back.push_back({Clock::now(), b});
            sleepFor(kMs);
        }
        client->detach();
        midiDone = true;
    });
    // The control panel.
    task_t panel = createTask(96, "Tembra USB Audio Panel");
    unsigned requests = 0;
    w.actor("panel", panel, [&] {
        static constexpr uint32_t kCodes[] = {EPT_ReadLevelInfo,      EPT_GetOutputPeaks,
                                              EPT_GetClockSource,     EPT_GetIsHighSpeed,
                                              EPT_GetFirmwareVersion, EPT_GetConfigStatus};
        auto found = OrvexService::find();
        auto c = found ? OrvexConnection::open(found->service(), kOrvexControlClient) : nullptr;
        if (!c) {
            run.fail("the control connection did not open");
            return;
        }
        while (Clock::now() < until) {
            const uint32_t code = kCodes[run.draw(std::size(kCodes))];
            QS_Dispatch block = orvexControl(code);
            const uint64_t sent = Clock::now();
            const IOReturn r = c->control(block);
            ++requests;
            run.mix(uint64_t(code) << 32 | uint32_t(r));
            if (r != kIOReturnSuccess && !inWindow(sent) && !inWindow(Clock::now()))
                run.fail("control request " + std::to_string(code) + " answered " + hex(uint32_t(r)) +
                         " outside a reconfiguration");
            sleepFor((1 + run.draw(40)) * kMs);
        }
    });
    // Reconfigurations by another process, as a HAL plug-in's configures.
    task_t other = createTask(97, "SystemUIServer");
    const unsigned changes = unsigned(1 + run.draw(3));
    w.actor("reconfigure", other, [&] {
        auto found = OrvexService::find();
        auto c = found ? OrvexConnection::open(found->service(), kOrvexAudioClient) : nullptr;
        void* mapped = nullptr;
        if (!c || c->map(kOrvexDriverBlock, &mapped) != kIOReturnSuccess) {
            run.fail("the reconfiguring process could not map the driver block");
            return;
        }
        auto* block = static_cast<DriverSM*>(mapped);
        for (unsigned i = 0; i < changes && Clock::now() < until; ++i) {
            sleepFor((100 + run.draw(runMs / changes)) * kMs);
            const uint32_t rate = block->mCurrentSettings.iFrequency == 44100 ? 48000 : 44100;
            block->mCurrentSettings = {rate, 2, 24, 2, 24, 0};
            OSXDispatch request = orvexRequest(1);
            const uint64_t from = Clock::now();
            const IOReturn r = c->request(request);
            windows.push_back({from, Clock::now() + 500 * kMs});  // the clients' recovery after it
            run.mix(uint64_t(uint32_t(r)));
            run.check(r == kIOReturnSuccess, "request 1 answered " + hex(uint32_t(r)));
        }
        c->unmap(kOrvexDriverBlock, mapped);
    });
    sleepFor((runMs + 400) * kMs);
    loop.stop = true;
    if (!w.waitForActors(3000, "(a request was never answered)")) return;
    // MIDI: at the device, and back at the client.
    const Parsed atDevice = parseSysex(w.device(1)->midi().received());
    const Parsed atClient = parseSysex(back);
    for (const auto& [where, p] : {std::pair<const char*, const Parsed*>{"at the device", &atDevice},
                                   std::pair<const char*, const Parsed*>{"back at the client", &atClient}}) {
        // A reconfiguration may cut a message short (what it loses is lost in
        // the break it announces); outside one a message comes whole.
        for (const Parsed::Corrupt& c : p->corrupt)
            if (!inWindow(c.timeNs))
                run.fail(std::string("a MIDI message came ") + where + " corrupted: " + bytesText(c.bytes) +
                         " at " + std::to_string(c.timeNs / kMs) + " ms");
        uint32_t next = 0;
        for (uint32_t n : p->numbers) {
            if (n < next) {
                run.fail(std::string("MIDI message ") + std::to_string(n) + " came " + where +
                         " again or out of order");
                continue;
            }
            for (; next < n; ++next)
                if (!inWindow(sentAt[next]))
                    run.fail(std::string("MIDI message ") + std::to_string(next) + " never came " + where);
            next = n + 1;
        }
        for (; midiDone && next < sentAt.size(); ++next)
            if (!inWindow(sentAt[next]))
                run.fail(std::string("MIDI message ") + std::to_string(next) + " never came " + where);
        run.mix(p->numbers.size());
    }
    run.note(std::to_string(sentAt.size()) + " MIDI messages, " + std::to_string(requests) +
             " control requests, " + std::to_string(windows.size()) + " reconfigurations");
    loop.end();
    for (task_t t : {midiTask, panel, other}) {
        killTask(t);
        releaseTask(t);
    }
    w.unplug(1);
}

// ---- a second process attaches and detaches while the first streams --------

// An Audio Server client streams its ramp round the looped-back device; a
// second process (a HAL client) opens its connection, attaches, plays
// silence into its own ring for a while, detaches and closes, again and
// again, at times the seed picks. The first client's ramp comes back whole
// and without a break.
void secondProcess(Run& run) {
    World w(run);
    if (!w.ready()) return;
    OrvexOptions o;
    if (run.chance(3)) o.maxSpeed = usb::Speed::Full;
    o.audio.input = InputSignal::Loopback;
    o.audio.frameRecordCapacity = 0;
    o.audio.packetRecordCapacity = 0;
    if (!run.check(w.plug(1, o), "no service started")) return;
    Loopback loop;
    if (!loop.start(w)) return;
    loop.run(w);
    const uint64_t runMs = 2000 + run.draw(1000);
    const uint64_t until = Clock::now() + runMs * kMs;
    task_t second = createTask(99, "Logic Pro");
    unsigned rounds = 0;
    w.actor("second", second, [&] {
        while (Clock::now() + 300 * kMs < until) {
            sleepFor((20 + run.draw(300)) * kMs);
            auto found = OrvexService::find();
            IOReturn s = kIOReturnNoDevice;
            auto reader = found ? OrvexInputReader::open(found->service(), &s) : nullptr;
            if (!run.check(reader != nullptr, "the second process's connection answered " + hex(uint32_t(s))))
                return;
            std::vector<int32_t> frames;
            for (uint64_t i = 0, n = 5 + run.draw(200); i < n; ++i) {
                frames.clear();
                reader->read(frames);
                sleepFor(kMs);
            }
            reader.reset();
            ++rounds;
        }
    });
    sleepFor(runMs * kMs);
    loop.stop = true;
    if (!w.waitForActors(3000, "(a request was never answered)")) return;
    run.check(loop.check.heard(), "the first client's ramp never came back");
    run.check(loop.check.errors() == 0,
              std::to_string(loop.check.errors()) +
                  " samples of the first client came back wrong or missing, the first at "
                  "input position " +
                  std::to_string(loop.check.firstError()));
    const OrvexOutputStats out = w.device(1)->audio().outputStats();
    run.check(out.underruns == 0,
              "the device's output ran empty " + std::to_string(out.underruns) + " times");
    run.mix(loop.check.compared());
    run.note(std::to_string(rounds) + " attachments, " + std::to_string(loop.check.compared()) +
             " samples compared");
    loop.end();
    killTask(second);
    releaseTask(second);
    w.unplug(1);
}

}  // namespace

void addKernelScenarios(std::vector<Scenario>& out) {
    out.push_back({"long-uptime",
                   "streaming across bus frame 2^31 and 2^32, and from after 2^32, at both speeds",
                   longUptimeStream,
                   {1, 2, 3, 4, 5, 6},
                   {}});
    out.push_back({"allocation-failures",
                   "kernel allocations fail during configure, start streaming and MIDI attach",
                   allocationFailures,
                   {1, 2, 3, 4, 5, 6, 7, 8},
                   {}});
    out.push_back({"control-midi-config",
                   "control requests racing MIDI sends and configuration changes while the device streams",
                   controlMidiConfiguration,
                   {1, 2, 3, 4, 5, 6},
                   {}});
    out.push_back({"second-process",
                   "a second process attaches and detaches while the first streams",
                   secondProcess,
                   {1, 2, 3, 4, 5, 6},
                   {}});
}

}  // namespace sim::explorer
