// The soak's director: it sets up the machine (the kernel extension, a bus,
// the Orvex in loopback), starts the processes, moves the clock, injects the
// faults of the seed's plan at their times, lets the checkers look at the
// records four times a simulated second, and at the end takes everything
// down again and counts what the kernel still holds.
#include <sim/Soak.h>

#include <IOKit/IOLib.h>
#include <IOKit/usb/IOUSBDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <sim/Clock.h>
#include <sim/OrvexClient.h>
#include <sim/OrvexMidiClient.h>
#include <sim/IOKitKernel.h>
#include <sim/IOKitServer.h>
#include <sim/KernelAlloc.h>
#include <sim/KextCatalogue.h>
#include <sim/SystemPower.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>

#include "SoakChecker.h"
#include "SoakProcesses.h"
#include "SoakRandom.h"
#include "SoakWorld.h"

namespace sim::soak {

const char* faultName(FaultKind kind) {
    switch (kind) {
        case FaultKind::LateCompletion:
            return "late completion";
        case FaultKind::SuppressedCompletion:
            return "suppressed completion";
        case FaultKind::StalledEndpoint:
            return "stalled endpoint";
        case FaultKind::DroppedPackets:
            return "dropped packets";
        case FaultKind::ShortBulkTransfer:
            return "short bulk transfer";
        case FaultKind::ClockDrift:
            return "clock drift";
        case FaultKind::ClientKilled:
            return "client killed";
        case FaultKind::HostileClient:
            return "hostile client";
        case FaultKind::SleepWake:
            return "sleep and wake";
        case FaultKind::UnplugReplug:
            return "unplug and replug";
        case FaultKind::Sabotage:
            return "sabotage";
    }
    return "?";
}

// run() takes one before the bus exists and one after it is gone, and requires the two to be
// equal.
Census takeCensus() {
    Census c;
    c.objects = sim::liveOSObjects();
    c.blocks = long(sim::KernelAlloc::liveBlocks());
    c.names = long(sim::iokit::liveNames());
    c.mappings = long(sim::liveMemoryViews());
    return c;
}

std::string Census::text() const {
    char b[160];
    std::snprintf(b, sizeof b, "%ld objects, %ld memory blocks, %ld IOKit names, %ld mappings", objects,
                  blocks, names, mappings);
    return b;
}

namespace {

// Gives seconds with three decimals, cut off and not rounded: 1234567890 ns becomes "1.234 s".
std::string ms(uint64_t ns) {
    char b[32];
    std::snprintf(b, sizeof b, "%llu.%03llu s", static_cast<unsigned long long>(ns / kSecond),
                  static_cast<unsigned long long>(ns / kMs % 1000));
    return b;
}

}  // namespace

// Leaves out expected and received; SoakReport::failure() adds them for the first mismatch.
std::string Mismatch::text() const {
    std::string s = "at " + ms(timeNs) + ", " + where;
    if (channel >= 0) s += ", channel " + std::to_string(channel);
    if (!detail.empty()) s += ": " + detail;
    return s;
}

namespace {

// A FIFO fault is noticed up to one tick after it happened, so tick() also uses this as its margin
// when it looks for an excuse.
constexpr uint64_t kTickNs = 250 * kMs;
constexpr uint64_t kJudgeLagNs = 1 * kSecond;
// The device's clock drifts by this much at a time.
constexpr int32_t kDriftStepPpm = 5;
// In steps of 5 ppm, a drift from 0 to 200 ppm takes 40 steps, or ten seconds.
constexpr uint64_t kDriftStepNs = 250 * kMs;
// No fault is planned in this first stretch, which gives the streams time to get going.
constexpr uint64_t kWarmUpNs = 5 * kSecond;
// No fault is planned in this last stretch either. Together with the warm-up it means that a run
// of 20 seconds or less has no faults.
constexpr uint64_t kCoolDownNs = 15 * kSecond;
// After a sleep or an unplug, no fault until the recovery is long done.
constexpr uint64_t kQuietNs = 8 * kSecond;
// The longest the device may go without a packet while nothing is announced.
constexpr uint64_t kSilenceNs = 500 * kMs;

// Four draws are taken for each fault, needed or not, so the number that inject() uses can't shift
// the draws of later faults.
struct Planned {
    uint64_t atNs;
    FaultKind kind;
    uint64_t draw[4];
};

// A follow-up that returns false is queued again through later(), with a new time and a new order
// number.
struct FollowUp {
    uint64_t atNs;
    uint64_t order;
    std::function<bool()> fn;  // false: try again a little later
};

// Holds one run. run() plans the faults, then moves the clock from event to event and calls
// follow-ups, inject() and tick() as they fall due. m_world is declared first, so it is built
// before the checkers and processes made from it and destroyed after them.
class Director {
  public:
    explicit Director(const SoakOptions& options);
    SoakReport run();

  private:
    void plan();
    void advanceTo(uint64_t ns);
    void tick(bool final = false);
    void reap();
    // False means the machine can't take the fault now; runTo then puts it off.
    bool inject(const Planned& fault);
    void record(FaultKind kind, const std::string& what);
    Player* startPlayer(bool hal);
    void later(uint64_t atNs, std::function<bool()> fn);
    bool windowOpen() const;
    bool driftStep();
    uint8_t audioIn() const { return 0x84; }
    // The isochronous IN endpoint: audio input at full speed, feedback at high speed.
    uint8_t feedbackOrInput() const { return m_world.fullSpeed ? 0x84 : 0x85; }
    std::string endpointName(uint8_t address) const;

    World m_world;
    // A random stream apart from the one plan() uses, so the number of players started has no
    // effect on the faults drawn.
    Rng m_players;
    std::unique_ptr<USBBus> m_bus;
    // Outlives an unplug: the same device object is plugged in again.
    std::shared_ptr<OrvexDevice> m_orvex;
    // Null while the device is unplugged; each plug gives a new one.
    IOUSBDevice* m_nub = nullptr;
    std::vector<std::unique_ptr<Process>> m_processes;
    // Points into m_processes, so a killed player must leave this list before reap() destroys it.
    std::vector<Player*> m_live;  // players neither killed nor quitting
    // Also points into m_processes; reap() clears it if the reader goes.
    Reader* m_reader = nullptr;
    OutputChecker m_output;
    InputChecker m_input;
    MidiChecker m_midi;
    // Injected in this order, whatever new times refused faults are given.
    std::vector<Planned> m_plan;
    size_t m_nextFault = 0;
    std::vector<FollowUp> m_followUps;
    uint64_t m_followUpOrder = 0;
    bool m_asleep = false, m_unplugged = false;
    // inject() refuses faults until then; a wake and a replug move it on.
    uint64_t m_quietUntil = 0;
    int m_nextPid = 5100;
    int m_nextPlayer = 1;
    int m_minute = 0;
    // The start of the last silence reported, so that one gap is not reported again at each tick.
    uint64_t m_silenceTold = 0;
    // The sum of underruns and overruns at the last look; a higher sum is a new event.
    uint64_t m_fifoFaults = 0;
    int32_t m_ppm = 0, m_driftTarget = 0;
    // True while a driftStep is queued. A new target then steers that drift and does not start a
    // second one.
    bool m_drifting = false;
    // The counts are running totals at the time the event was noticed; it waits in the queue until
    // it is old enough to judge.
    struct FifoEvent {
        uint64_t timeNs, underruns, overruns;
        uint32_t level;
    };
    std::deque<FifoEvent> m_fifoEvents;
};

// The options are filled in after the checkers are built, so the checkers' constructors can't use
// them.
Director::Director(const SoakOptions& options)
    : m_players(options.seed, kStreamPlayers), m_output(m_world), m_input(m_world), m_midi(m_world) {
    m_world.options = options;
    m_world.fullSpeed = options.fullSpeed;
}

void Director::record(FaultKind kind, const std::string& what) {
    const uint64_t now = Clock::now();
    // In the kernel log too, where its machine time stands among the kernel's lines.
    IOLog("soak: fault %s: %s\n", faultName(kind), what.c_str());
    m_world.faults.push_back({now, kind, what});
    // The kind sits in the top byte, above the time: 2^56 ns is more than two years. The text is
    // not part of the digest.
    m_world.digest.add(now ^ (uint64_t(kind) << 56));
}

void Director::later(uint64_t atNs, std::function<bool()> fn) {
    m_followUps.push_back({atNs, m_followUpOrder++, std::move(fn)});
}

// Moves at most one step towards the target and queues the next. From -10 to 3 ppm it goes to -5,
// 0 and 3, the last step being shorter. The target is read anew each time, so a change on the way
// is followed.
bool Director::driftStep() {
    const int32_t step = std::clamp(m_driftTarget - m_ppm, -kDriftStepPpm, kDriftStepPpm);
    m_ppm += step;
    m_orvex->audio().setClockPpm(m_ppm);
    if (m_ppm == m_driftTarget)
        m_drifting = false;
    else
        later(Clock::now() + kDriftStepNs, [this] { return driftStep(); });
    return true;
}

// A window that has not closed is an announced break whose stream has not come back yet.
bool Director::windowOpen() const {
    for (const Window& w : m_world.windows)
        if (w.closeNs == kForever) return true;
    return false;
}

std::string Director::endpointName(uint8_t address) const {
    char b[48];
    const char* what = "?";
    switch (address) {
        case 0x01:
            what = "audio out";
            break;
        case 0x02:
            what = "MIDI out";
            break;
        case 0x83:
            what = "MIDI in";
            break;
        case 0x84:
            what = m_world.fullSpeed ? "audio in" : "bulk audio in";
            break;
        case 0x85:
            what = "feedback";
            break;
    }
    std::snprintf(b, sizeof b, "0x%02X (%s)", address, what);
    return b;
}

// Draws the whole fault list before the run starts, so nothing that happens during the run can
// change which faults come or in what order.
void Director::plan() {
    Rng rng(m_world.options.seed, kStreamFaults);
    struct Weight {
        FaultKind kind;
        unsigned weight;
    };
    // Shares of a total of 88, so a late completion comes up 14 times in 88 on average. Sabotage
    // is missing because startPlayer arranges it from the options.
    const Weight weights[] = {
        {FaultKind::LateCompletion, 14}, {FaultKind::SuppressedCompletion, 8},
        {FaultKind::StalledEndpoint, 8}, {FaultKind::DroppedPackets, 14},
        {FaultKind::ClockDrift, 10},     {FaultKind::ClientKilled, 10},
        {FaultKind::HostileClient, 8},   {FaultKind::SleepWake, 4},
        {FaultKind::UnplugReplug, 4},    {FaultKind::ShortBulkTransfer, 8},
    };
    unsigned total = 0;
    for (const Weight& w : weights) total += w.weight;
    // The floor keeps a zero or negative setting from stopping t, which would make the loop below
    // endless.
    const double mean = std::max(0.5, m_world.options.faultEverySeconds);
    double t = double(m_world.startNs + kWarmUpNs);
    for (;;) {
        // Exponentially distributed gaps, as for events that come independently: a draw of 0.5
        // with a mean of 12 seconds gives 0.693 * 12, about 8.3 seconds.
        t += -std::log(1.0 - rng.unit()) * mean * double(kSecond);
        if (t >= double(m_world.endNs - std::min(m_world.endNs - m_world.startNs, kCoolDownNs))) break;
        // Walks down the weights: 25 is past 14, leaving 11, past 8, leaving 3, and 3 is below the
        // next 8, a stalled endpoint.
        unsigned pick = unsigned(rng.below(total));
        FaultKind kind = weights[0].kind;
        for (const Weight& w : weights) {
            if (pick < w.weight) {
                kind = w.kind;
                break;
            }
            pick -= w.weight;
        }
        // Braces evaluate from left to right, so the four draws keep their order with any
        // compiler.
        m_plan.push_back({uint64_t(t), kind, {rng.next(), rng.next(), rng.next(), rng.next()}});
    }
}

// Starts a player on the lowest free field and returns null when none is free. Used as a
// follow-up, that null means another try later.
Player* Director::startPlayer(bool hal) {
    const uint64_t now = Clock::now();
    // A field is free once every player that had it was released.
    int field = -1;
    for (uint32_t f = 0; f < kFields && field < 0; ++f) {
        bool free = true;
        for (const Owner& o : m_world.owners)
            if (o.field == f && o.releasedNs > now) free = false;
        if (free) field = int(f);
    }
    if (field < 0) return nullptr;
    Owner o;
    o.id = m_nextPlayer++;
    o.hal = hal;
    o.name = std::string(hal ? "hal-player-" : "as-player-") + std::to_string(o.id);
    o.field = uint32_t(field);
    o.code = FieldCode::make(uint32_t(m_players.next()), uint32_t(m_players.next()));
    o.assignedNs = now;
    // Only the first player, at a sample from 5 up to just under 25 seconds in at 44100 a second:
    // draws of 3 and 100 give 44100 * 8 + 100 = 352900.
    if (m_world.options.sabotage && o.id == 1)
        o.sabotageAt = 44100ull * uint64_t(5 + m_players.below(20)) + m_players.below(44100);
    m_world.owners.push_back(o);
    ++m_world.ownersChanged;
    auto player = std::make_unique<Player>(m_world, m_nextPid++, m_world.owners.back());
    Player* p = player.get();
    m_processes.push_back(std::move(player));
    m_live.push_back(p);
    p->start();
    return p;
}

void Director::advanceTo(uint64_t ns) {
    // A retry or a refused fault can leave a time that has already passed; then the clock stays
    // and only the settling is done.
    if (ns > Clock::now()) Clock::advanceTo(ns);
    Clock::settle();
}

// Destroys killed processes once they have ended. Those that quit stay in m_processes until the
// end of the run, so pointers to them hold.
void Director::reap() {
    for (auto it = m_processes.begin(); it != m_processes.end();) {
        if ((*it)->ended() && (*it)->killed()) {
            if (it->get() == m_reader) m_reader = nullptr;
            it = m_processes.erase(it);
        } else {
            ++it;
        }
    }
}

// One round of checks on what is old enough to judge, or on the rest as well when final. The
// output is polled before the input, because the input checker is handed m_output and needs it up
// to date.
void Director::tick(bool final) {
    const uint64_t now = Clock::now();
    // What happened up to a second ago is judged: the announcements of that
    // time have reached the watcher by now.
    const uint64_t upTo = final ? kForever : now > kJudgeLagNs ? now - kJudgeLagNs : 0;
    reap();
    m_output.poll(m_orvex->audio(), now, upTo);
    if (m_reader) m_input.take(m_reader->take(), m_output, upTo);
    m_midi.poll(m_orvex->midi(), now, upTo);
    // The device's FIFO running empty or over is a sample lost to the listener.
    const OrvexOutputStats stats = m_orvex->audio().outputStats();
    // Both counts only grow, so a rise since the last tick is what makes an event.
    if (stats.underruns + stats.overruns > m_fifoFaults) {
        m_fifoFaults = stats.underruns + stats.overruns;
        m_fifoEvents.push_back({now, stats.underruns, stats.overruns, stats.level});
    }
    for (; !m_fifoEvents.empty() && m_fifoEvents.front().timeNs <= upTo; m_fifoEvents.pop_front()) {
        const FifoEvent& e = m_fifoEvents.front();
        // Frames the wire lost never reach the FIFO: at full speed a few
        // dropped packets empty it (the loss itself is the device's record).
        bool wire = false;
        // The event happened up to a tick before it was noticed, so each window is stretched by
        // one: a window from 10.0 to 10.3 seconds excuses events noticed up to 10.55.
        for (const auto& w : m_world.wireWindows)
            if (w.first <= e.timeNs && w.second + kTickNs >= e.timeNs) wire = true;
        // The whole tick before the event is tested, as the exact moment is unknown. Events from
        // endNs on don't count.
        if (wire || m_world.inWindow(e.timeNs - kTickNs, e.timeNs, 1 * kSecond, 1 * kSecond) ||
            e.timeNs >= m_world.endNs)
            continue;
        Mismatch m;
        m.timeNs = e.timeNs;
        m.where = "device output";
        m.detail = "the device's FIFO ran empty " + std::to_string(e.underruns) + " and over " +
                   std::to_string(e.overruns) + " times by now (level " + std::to_string(e.level) + ")";
        m_world.fail(m);
    }
    // While the device is there and awake and nothing was announced, the
    // stream goes on.
    const uint64_t last = std::max(m_output.lastPacketNs(), m_world.startNs + 2 * kSecond);
    // last is at least two seconds into the run, so the first start is no silence. With the last
    // packet at 10 seconds, upTo must pass 10.5, which is 11.5 on the clock. A new packet moves
    // last and arms the check again.
    if (!final && !m_asleep && !m_unplugged && upTo > last + kSilenceNs && upTo < m_world.endNs &&
        !m_world.inWindow(last, upTo) && m_silenceTold != last) {
        m_silenceTold = last;
        Mismatch m;
        m.timeNs = now;
        m.where = "device output";
        m.detail = "the device has received nothing since " + ms(last) + ", and nothing was announced";
        m_world.fail(m);
    }
}

// Carries out one planned fault and records it. It refuses while the machine sleeps, is unplugged,
// is in its quiet time or has a break still open, so that a new fault doesn't fall into a recovery
// under way.
bool Director::inject(const Planned& f) {
    const uint64_t now = Clock::now();
    if (m_asleep || m_unplugged || now < m_quietUntil || windowOpen()) return false;
    const uint64_t* d = f.draw;
    char what[160];
    auto pick = [&](uint64_t draw, std::initializer_list<uint8_t> among) {
        return *(among.begin() + draw % among.size());
    };
    // tick() excuses a FIFO that runs empty or over around these 300 ms. MIDI endpoints don't feed
    // it, so they open no window.
    auto onAudio = [&](uint8_t ep) {
        if (ep == 0x01 || ep == 0x84 || ep == 0x85) m_world.wireWindows.push_back({now, now + 300 * kMs});
    };
    switch (f.kind) {
        case FaultKind::LateCompletion: {
            // Not on MIDI IN: sixteen reads are in flight there, and the
            // simulated controller would hand a late one back after later ones.
            const uint8_t ep =
                m_world.fullSpeed ? pick(d[0], {0x01, 0x84, 0x02}) : pick(d[0], {0x01, 0x84, 0x85, 0x02});
            // 1 to 14 ms late and 1 to 3 times: a draw of 30 gives 1 + 30 % 14 = 3 ms.
            const uint32_t late = uint32_t(1 + d[1] % 14), count = uint32_t(1 + d[2] % 3);
            m_orvex->scriptEndpoint(ep, EndpointFault::late(late).times(count));
            onAudio(ep);
            std::snprintf(what, sizeof what, "%s: %u completions %u ms late", endpointName(ep).c_str(), count,
                          late);
            break;
        }
        case FaultKind::SuppressedCompletion: {
            // Not on MIDI: a MIDI transfer whose completion never comes takes
            // its bytes with it. Not on the isochronous reads (feedback at high
            // speed, input at full speed): their ring never skips a busy block,
            // so one lost read stops them, the output's pattern no longer
            // follows the device's clock and the device runs empty until the
            // stream starts again, with nothing announced.
            const uint8_t ep = m_world.fullSpeed ? 0x01 : pick(d[0], {0x01, 0x84});
            m_orvex->scriptEndpoint(ep, EndpointFault::missing());
            onAudio(ep);
            std::snprintf(what, sizeof what, "%s: a completion that never comes", endpointName(ep).c_str());
            break;
        }
        case FaultKind::StalledEndpoint: {
            const uint8_t ep =
                m_world.fullSpeed ? pick(d[0], {0x84, 0x83, 0x02}) : pick(d[0], {0x84, 0x85, 0x83, 0x02});
            m_orvex->scriptEndpoint(ep, EndpointFault::stall());
            onAudio(ep);
            std::snprintf(what, sizeof what, "%s stalls", endpointName(ep).c_str());
            break;
        }
        case FaultKind::DroppedPackets: {
            // USB does not resend isochronous packets, so what is dropped here stays lost.
            const uint8_t ep = pick(d[0], {0x01, feedbackOrInput()});
            const unsigned count = unsigned(1 + d[1] % 8);
            m_orvex->scriptEndpoint(ep, EndpointFault::drop().times(count));
            onAudio(ep);
            std::snprintf(what, sizeof what, "%s: %u packets dropped", endpointName(ep).c_str(), count);
            break;
        }
        case FaultKind::ShortBulkTransfer: {
            // At full speed the only bulk-like IN is the MIDI interrupt endpoint.
            const uint8_t ep = m_world.fullSpeed ? 0x83 : 0x84;
            const unsigned count = unsigned(1 + d[1] % 3);
            // A short transfer loses nothing (the device keeps what it did not
            // send), so nothing around it is excused.
            m_orvex->scriptEndpoint(ep, EndpointFault::shortPacket().skip(unsigned(d[0] % 64)).times(count));
            std::snprintf(what, sizeof what, "%s: %u transfers end short", endpointName(ep).c_str(), count);
            break;
        }
        case FaultKind::ClockDrift: {
            // A clock drifts: a few ppm at a time, never a jump.
            const int32_t ppm = int32_t(d[0] % 401) - 200;
            // The range is -200 to 200 ppm: a remainder of 0 gives -200 and one of 400 gives 200.
            // A drift under way just takes the new target and goes on from where it is.
            m_driftTarget = ppm;
            if (!m_drifting) {
                m_drifting = true;
                later(now + kDriftStepNs, [this] { return driftStep(); });
            }
            std::snprintf(what, sizeof what, "the device's clock drifts from %+d to %+d ppm", m_ppm, ppm);
            break;
        }
        case FaultKind::ClientKilled: {
            // Player 1 is never a victim, so one player lasts through the run, and a sabotaged
            // sample still gets its turn.
            std::vector<Player*> victims;
            for (Player* p : m_live)
                if (p->owner().id != 1) victims.push_back(p);
            const bool hal = d[2] & 1;
            if (victims.empty()) {
                std::snprintf(what, sizeof what, "nobody to kill: another player starts");
            } else {
                Player* v = victims[d[0] % victims.size()];
                v->owner().stoppedNs = now;
                // The field stays taken for a second. The replacement starts after 50 to 499 ms,
                // so it can't get the field of the player just killed.
                v->owner().releasedNs = now + 1 * kSecond;
                ++m_world.ownersChanged;
                v->kill();
                m_live.erase(std::find(m_live.begin(), m_live.end(), v));
                std::snprintf(what, sizeof what, "%s killed", v->owner().name.c_str());
            }
            // When no field is free, the follow-up returns false and runTo tries again 100 ms
            // later.
            later(now + (50 + d[1] % 450) * kMs, [this, hal] { return startPlayer(hal) != nullptr; });
            break;
        }
        case FaultKind::HostileClient: {
            // Mixing in the draw gives each hostile client its own behaviour, which is still the
            // same in a replay.
            auto hostile = std::make_unique<Hostile>(m_world, m_nextPid++, m_world.options.seed ^ d[0]);
            Hostile* h = hostile.get();
            m_processes.push_back(std::move(hostile));
            h->start();
            const bool dies = d[2] & 1;
            const uint64_t life = (200 + d[1] % 1800) * kMs;
            // h is still valid then: reap() removes only killed processes, and nothing but this
            // follow-up kills a hostile client.
            later(now + life, [h, dies] {
                if (dies)
                    h->kill();
                else
                    h->quit();
                return true;
            });
            std::snprintf(what, sizeof what, "a hostile client scribbles for %llu ms, then %s",
                          static_cast<unsigned long long>(life / kMs), dies ? "dies" : "closes");
            break;
        }
        case FaultKind::SleepWake: {
            const uint64_t asleep = (1000 + d[0] % 3000) * kMs;
            // Recorded here and not after the switch, so that its log line stands ahead of what
            // the kernel logs on the way to sleep.
            record(f.kind, "the system sleeps for " + ms(asleep));
            m_asleep = true;
            SystemPower::sleep();
            later(Clock::now() + asleep, [this] {
                SystemPower::wake();
                m_asleep = false;
                m_quietUntil = Clock::now() + kQuietNs;
                return true;
            });
            return true;
        }
        case FaultKind::UnplugReplug: {
            const bool fromDevice = d[0] & 1;
            const uint64_t away = (500 + d[1] % 2500) * kMs;
            record(f.kind, std::string(fromDevice ? "the device drops off the bus" : "the cable is pulled") +
                               " for " + ms(away));
            m_unplugged = true;
            if (fromDevice) {
                // The device leaves by a fault on its audio OUT endpoint and may still be on the
                // bus for a while; the replug below checks for that.
                m_orvex->scriptEndpoint(0x01, EndpointFault::unplug());
            } else {
                m_bus->unplug(m_nub);
            }
            m_nub = nullptr;
            later(Clock::now() + away, [this] {
                // False has runTo ask again 100 ms later, until the address is free.
                if (m_bus->deviceAt({1})) return false;  // still going
                m_nub = m_bus->plug(m_orvex, {1});
                m_unplugged = false;
                m_quietUntil = Clock::now() + kQuietNs;
                return true;
            });
            return true;
        }
        // Never planned; the case only completes the switch.
        case FaultKind::Sabotage:
            return true;
    }
    record(f.kind, what);
    return true;
}

// Goes through set-up, the timed run, a stretch for recoveries, the end of the processes, the
// final unplug and the census. Only a failed load of the extension returns early; later failures
// are collected in m_world and the run goes on, so one report shows them together.
SoakReport Director::run() {
    SoakReport report;
    report.seed = m_world.options.seed;
    report.fullSpeed = m_world.options.fullSpeed;

    sim::bootIOKit();
    std::string error;
    if (!KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error)) {
        Mismatch m;
        m.where = "set-up";
        m.detail = "the kernel extension did not load: " + error;
        report.mismatches.push_back(m);
        return report;
    }
    // Taken with the extension loaded but no bus or device yet, so what loading alone costs is in
    // both counts.
    report.before = takeCensus();
    const uint64_t start = Clock::now();
    m_world.startNs = start;
    m_world.endNs = start + uint64_t(m_world.options.minutes * 60.0 * double(kSecond));
    // Needs startNs and endNs, which bound the times it draws.
    plan();

    USBBusOptions busOptions;
    m_bus = std::make_unique<USBBus>(busOptions);
    OrvexOptions device;
    if (m_world.fullSpeed) device.maxSpeed = usb::Speed::Full;
    device.recordCapacity = 16;
    device.audio.input = InputSignal::Loopback;
    device.audio.loopbackLatency = 32;
    // Room for 262144 frames. At 44100 a second a tick brings 11025, so the records don't fill up
    // between two polls.
    device.audio.frameRecordCapacity = size_t(1) << 18;
    m_orvex = std::make_shared<OrvexDevice>(device);
    m_orvex->midi().setLoopback(true);
    m_nub = m_bus->plug(m_orvex, {1});
    if (!m_nub || !OSDynamicCast(KVKernelDeviceTEMBRAORVEX, m_nub->getClient())) {
        Mismatch m;
        m.where = "set-up";
        m.detail = "the kernel extension's service did not start on the device";
        m_world.fail(m);
    }

    auto add = [&](std::unique_ptr<Process> p) {
        Process* raw = p.get();
        m_processes.push_back(std::move(p));
        raw->start();
        return raw;
    };
    // Started ahead of the players, so that it is there for their streams' first announcements.
    add(std::make_unique<Watcher>(m_world, m_nextPid++));
    // The first call makes player 1, the one that is never killed.
    startPlayer(true);
    startPlayer(false);
    add(std::make_unique<MidiProcess>(m_world, m_nextPid++));
    add(std::make_unique<ControlProcess>(m_world, m_nextPid++));
    m_reader = static_cast<Reader*>(add(std::make_unique<Reader>(m_world, m_nextPid++)));

    uint64_t nextTick = start + kTickNs;
    uint64_t nextMinute = start + 60 * kSecond;
    auto figures = [&] {
        SoakFigures f;
        f.simulatedNs = Clock::now() - start;
        f.outputSamples = m_output.samples();
        f.inputSamples = m_input.samples();
        f.midiToDevice = m_midi.toDevice();
        f.midiFromDevice = m_midi.fromDevice();
        f.controlRequests = m_world.controlRequests;
        f.hostileWrites = m_world.hostileWrites;
        f.streams = m_output.streams();
        f.lostOnWire = m_output.lostFrames();
        if (m_orvex) {
            const OrvexOutputStats stats = m_orvex->audio().outputStats();
            f.underruns = stats.underruns;
            f.overruns = stats.overruns;
        }
        f.loopbackLatency = m_world.loopbackLatency;
        for (const Window& w : m_world.windows) {
            // Still open, so there is no recovery time to count.
            if (w.closeNs == kForever) continue;
            ++f.recoveries;
            // Measured from the restart when there is one: opened at 10 seconds, restarted at 14
            // and closed at 14.3 counts as 300 ms, without the time the device was away.
            const uint64_t from = w.restartNs ? w.restartNs : w.openNs;
            if (w.closeNs > from) f.worstRecoveryNs = std::max(f.worstRecoveryNs, w.closeNs - from);
        }
        for (const FaultRecord& r : m_world.faults) ++f.faults[r.kind];
        return f;
    };
    // Runs the machine to `until`: follow-ups, faults, checks and minutes on the way.
    auto runTo = [&](uint64_t until, bool faults) {
        for (;;) {
            // Each round goes to the nearest of the end, the tick, the minute, the next fault and
            // the follow-ups, so the clock stops at each of them.
            uint64_t next = std::min(until, nextTick);
            if (m_world.options.progress) next = std::min(next, nextMinute);
            if (faults && m_nextFault < m_plan.size()) next = std::min(next, m_plan[m_nextFault].atNs);
            for (const FollowUp& u : m_followUps) next = std::min(next, u.atNs);
            advanceTo(next);
            const uint64_t now = Clock::now();
            // Follow-ups in the order of their times, then of their making.
            for (;;) {
                auto due = m_followUps.end();
                for (auto it = m_followUps.begin(); it != m_followUps.end(); ++it)
                    if (it->atNs <= now && (due == m_followUps.end() || it->atNs < due->atNs ||
                                            (it->atNs == due->atNs && it->order < due->order)))
                        due = it;
                if (due == m_followUps.end()) break;
                // Moved out and erased before the call, since fn may add follow-ups and so move
                // the vector's storage. For the same reason the search starts afresh each time.
                FollowUp u = std::move(*due);
                m_followUps.erase(due);
                if (!u.fn()) later(Clock::now() + 100 * kMs, std::move(u.fn));
            }
            // A refused fault and the others already due all move 500 ms ahead. Left in the past,
            // they would make the next round stop at a time already reached, and the clock would
            // never move on.
            while (faults && m_nextFault < m_plan.size() && m_plan[m_nextFault].atNs <= Clock::now()) {
                if (inject(m_plan[m_nextFault])) {
                    ++m_nextFault;
                } else {
                    // Later, when the machine is in a state to take it.
                    for (size_t i = m_nextFault; i < m_plan.size() && m_plan[i].atNs <= Clock::now(); ++i)
                        m_plan[i].atNs = Clock::now() + 500 * kMs;
                    break;
                }
            }
            if (Clock::now() >= nextTick) {
                tick();
                // Counted from the planned tick and not from now, so a late round does not shift
                // the ones after it.
                nextTick += kTickNs;
            }
            if (m_world.options.progress && Clock::now() >= nextMinute) {
                // An extra round of checks, so that the figures handed out are up to date.
                tick();
                m_world.options.progress(++m_minute, figures());
                nextMinute += 60 * kSecond;
            }
            if (Clock::now() >= until) break;
        }
    };

    runTo(m_world.endNs, true);
    // A queued driftStep then finds its target reached and queues no other. A drift from -200 to
    // 200 ppm would otherwise take 80 steps, 20 seconds, and hold up the loop below to its limit.
    m_driftTarget = m_ppm;  // the clock stays where it has drifted to
    // Let what is under way finish: a wake, a replug, a recovery.
    const uint64_t limit = Clock::now() + 20 * kSecond;
    // The limit keeps a stream that never recovers from holding the run for good; its window is
    // reported below.
    while ((!m_followUps.empty() || windowOpen() || m_asleep || m_unplugged) && Clock::now() < limit)
        runTo(Clock::now() + kTickNs, false);
    runTo(Clock::now() + 3 * kSecond, false);  // MIDI on its way
    tick(true);
    for (const Window& w : m_world.windows) {
        if (w.closeNs != kForever) continue;
        Mismatch m;
        m.timeNs = Clock::now();
        m.where = "recovery";
        m.detail = "the stream announced broken at " + ms(w.openNs) + " was never heard again";
        m_world.fail(m);
    }
    m_midi.finish(Clock::now());

    // Every process ends: the players first, each as it would close.
    for (Player* p : m_live) p->owner().stoppedNs = Clock::now();
    ++m_world.ownersChanged;
    // Asks the processes to end by themselves. Ending takes simulated time, so the loop below
    // moves the clock on in steps of 10 ms, for ten seconds at most.
    for (auto& p : m_processes) p->quit();
    const uint64_t ending = Clock::now() + 10 * kSecond;
    auto allEnded = [&] {
        for (auto& p : m_processes)
            if (!p->ended()) return false;
        return true;
    };
    while (!allEnded() && Clock::now() < ending) runTo(Clock::now() + 10 * kMs, false);
    // Judges what the device and the reader received while the processes were closing, as long as
    // m_reader still exists.
    tick(true);
    if (!allEnded()) {
        Mismatch m;
        m.timeNs = Clock::now();
        m.where = "end";
        m.detail = "a client process did not end";
        m_world.fail(m);
    }
    // The plain pointers go before the processes they point to. The processes go before the
    // census, which would otherwise count the names and mappings they hold.
    m_live.clear();
    m_reader = nullptr;
    m_processes.clear();

    // The final unplug.
    if (m_nub) m_bus->unplug(m_nub);
    m_nub = nullptr;
    // Gives the kernel a second to take the driver down before anything is counted.
    advanceTo(Clock::now() + 1 * kSecond);
    // The device object still holds its last records after the unplug; they are read before the
    // output checker closes its books.
    m_output.poll(m_orvex->audio(), Clock::now(), kForever);
    m_output.finish(Clock::now());
    // Gone before the census, so that nothing the bus keeps alive is counted as left behind.
    m_bus.reset();
    Clock::settle();
    report.after = takeCensus();
    if (report.after != report.before) {
        Mismatch m;
        m.timeNs = Clock::now();
        m.where = "census";
        m.detail =
            "before the plug " + report.before.text() + "; after the final unplug " + report.after.text();
        m_world.fail(m);
    }

    report.figures = figures();
    // Replaces the time on the clock with the planned length, leaving out the settling and
    // closing.
    report.figures.simulatedNs = m_world.endNs - start;
    report.faults = m_world.faults;
    report.mismatches = m_world.mismatches;
    // Goes by the total, because the list keeps only the first few mismatches.
    report.ok = m_world.totalMismatches == 0;
    report.digest = m_world.digest.value();
    // Only now, since figures() above still reads the device's FIFO counts.
    m_orvex.reset();
    KextCatalogue::reset();
    return report;
}

}  // namespace

// Builds the text piece by piece in one buffer, which is appended to s before it is used again.
std::string SoakReport::summary() const {
    std::string s;
    char b[256];
    const SoakFigures& f = figures;
    std::snprintf(b, sizeof b, "soak seed %llu, %s speed, %.1f simulated minutes: %s\n",
                  static_cast<unsigned long long>(seed), fullSpeed ? "full" : "high",
                  double(f.simulatedNs) / 60e9, ok ? "passed" : "FAILED");
    s += b;
    // The temporary string behind c_str() lives until the whole call is over, so the pointer holds
    // while snprintf reads it.
    std::snprintf(
        b, sizeof b, "  samples checked: %llu at the device's output, %llu in the input ring%s\n",
        static_cast<unsigned long long>(f.outputSamples), static_cast<unsigned long long>(f.inputSamples),
        f.loopbackLatency >= 0 ? (" (round trip " + std::to_string(f.loopbackLatency) + " frames)").c_str()
                               : "");
    s += b;
    std::snprintf(b, sizeof b, "  MIDI messages checked: %llu at the device, %llu back at the client\n",
                  static_cast<unsigned long long>(f.midiToDevice),
                  static_cast<unsigned long long>(f.midiFromDevice));
    s += b;
    std::snprintf(
        b, sizeof b,
        "  control requests: %llu; hostile writes: %llu; device streams: %llu; frames the wire lost: %llu\n",
        static_cast<unsigned long long>(f.controlRequests), static_cast<unsigned long long>(f.hostileWrites),
        static_cast<unsigned long long>(f.streams), static_cast<unsigned long long>(f.lostOnWire));
    s += b;
    std::snprintf(b, sizeof b, "  the device's FIFO ran empty %llu times, over %llu times\n",
                  static_cast<unsigned long long>(f.underruns), static_cast<unsigned long long>(f.overruns));
    s += b;
    s += "  faults injected:";
    unsigned total = 0;
    for (const auto& [kind, n] : f.faults) {
        // A total still at zero marks the first entry, which gets no comma; zero after the loop
        // means there were no faults.
        s += std::string(total ? ", " : " ") + faultName(kind) + " " + std::to_string(n);
        total += n;
    }
    s += total ? "\n" : " none\n";
    std::snprintf(b, sizeof b, "  recoveries: %u, the slowest %.0f ms\n", f.recoveries,
                  double(f.worstRecoveryNs) / 1e6);
    s += b;
    s += "  census before the plug: " + before.text() + "\n";
    s += "  census after the final unplug: " + after.text() + "\n";
    std::snprintf(b, sizeof b, "  digest %016llx\n", static_cast<unsigned long long>(digest));
    s += b;
    return s;
}

// Also works for a run that ended in set-up: it then shows no faults and the single mismatch.
std::string SoakReport::failure() const {
    std::string s;
    char b[128];
    std::snprintf(b, sizeof b, "soak FAILED with seed %llu (%s speed)\n",
                  static_cast<unsigned long long>(seed), fullSpeed ? "full" : "high");
    s += b;
    s += "faults:\n";
    for (const FaultRecord& r : faults)
        s += "  " + ms(r.timeNs) + "  " + faultName(r.kind) + ": " + r.what + "\n";
    if (faults.empty()) s += "  none\n";
    if (!mismatches.empty()) {
        const Mismatch& m = mismatches.front();
        s += "first mismatch: " + m.text() + "\n";
        // Mismatches that carry only text, such as a census or set-up failure, get no line of
        // numbers. Negative values show in hex as 64-bit two's complement, -1 as sixteen Fs.
        if (m.channel >= 0 || m.expected || m.received) {
            std::snprintf(b, sizeof b, "  expected %lld (0x%llX), received %lld (0x%llX)\n",
                          static_cast<long long>(m.expected), static_cast<unsigned long long>(m.expected),
                          static_cast<long long>(m.received), static_cast<unsigned long long>(m.received));
            s += b;
        }
        for (size_t i = 1; i < mismatches.size(); ++i) s += "then: " + mismatches[i].text() + "\n";
    }
    return s;
}

SoakReport runSoak(const SoakOptions& options) {
    // A new Director for each run, so no plan, process or count carries over from an earlier one.
    Director director(options);
    return director.run();
}

}  // namespace sim::soak
