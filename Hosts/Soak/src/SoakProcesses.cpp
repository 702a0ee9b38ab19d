/*
 * Runs the processes that load the simulated driver during the soak, each in a task of its own. A
 * player fills its output ring ahead of the kernel with codes derived from the stream position,
 * and the reader copies the input ring into blocks. Others exchange MIDI, query the control
 * connection, note state changes, or overwrite shared memory with random words. They find the
 * service, open a connection and work in a loop; all but the last start again after an unplug.
 * What they did, and when, goes into the World and Owner records. A process that quits lets go in
 * order, a killed one abandons its connection.
 */
#include "SoakProcesses.h"

#include <CoreFoundation/CoreFoundation.h>

#include <AudioSM.h>
#include <DriverSM.h>
#include <QS_StateChange.h>
#include <sim/Clock.h>
#include <sim/OrvexClient.h>
#include <sim/OrvexMidiClient.h>
#include <sim/Task.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace sim::soak {

namespace {

// How far ahead of the kernel's output position a player keeps its ring
// written, and how often it looks.
constexpr uint32_t kLeadFrames = 2048;
// At 44100 Hz the lead of 2048 frames lasts about 46 ms, so some eleven cycles fit into it and a
// few late ones leave no hole in the ring.
constexpr uint64_t kPlayerCycleNs = 4 * kMs;
constexpr uint64_t kReaderCycleNs = 5 * kMs;
constexpr uint32_t kFrameSize = 512;

// The product's one format: 44100 Hz, two channels each way at 24 bits.
OSXDispatch configureBlock() {
    OSXDispatch block = orvexRequest(6);
    const QsChannelSettings settings{44100, 2, 24, 2, 24, 0};
    std::memcpy(block.payload, &settings, sizeof settings);
    return block;
}

template <typename T>
T loadShared(const T& word) {
    // An acquire load: reads that follow in the code are not moved ahead of it. The other side may
    // change the word at any moment, so callers load it once and work with that copy.
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}

}  // namespace

// Depends on nothing but seed and sequence number, so the same message can be built again for
// comparison. The number travels as four 7-bit groups, lowest first: 300 becomes 44, 2, 0, 0. With
// 0 to 120 data bytes a message is 9 to 129 bytes long, and every byte between F0 and F7 stays
// below 0x80.
std::vector<uint8_t> midiMessage(uint64_t seed, uint32_t seq) {
    Rng rng(seed ^ (uint64_t(seq) << 20), kStreamMidi);
    const uint32_t length = uint32_t(rng.below(121));
    std::vector<uint8_t> m = {0xF0,
                              0x7D,
                              uint8_t(seq & 0x7F),
                              uint8_t((seq >> 7) & 0x7F),
                              uint8_t((seq >> 14) & 0x7F),
                              uint8_t((seq >> 21) & 0x7F),
                              uint8_t(length)};
    for (uint32_t i = 0; i < length; ++i) m.push_back(uint8_t(rng.below(128)));
    uint32_t sum = 0;
    // The sum leaves out the leading F0 but takes in 7D, the number and the length. For number 300
    // without data it is 125 + 44 + 2 = 171, sent as 171 & 0x7F = 43.
    for (size_t i = 1; i < m.size(); ++i) sum += m[i];
    m.push_back(uint8_t(sum & 0x7F));
    m.push_back(0xF7);
    return m;
}

// ---- Process

Process::Process(World& world, int pid, const std::string& name)
    : m_world(world), m_pid(pid), m_task(sim::createTask(pid, name)), m_name(name) {}

Process::~Process() {
    if (sim::taskAlive(m_task)) sim::killTask(m_task);
    sim::releaseTask(m_task);
}

// The thread uses this object until its function ends, so the object must outlive it. The count
// goes up before the thread starts, so it also covers a thread that has not run yet.
void Process::runThread(std::function<void()> fn) {
    ++m_threads;
    sim::startThread(
        [this, fn = std::move(fn)] {
            {
                sim::TaskScope in(m_task);
                fn();
            }
            // Counted down only after the TaskScope above has closed: a thread that is no longer
            // counted is no longer in the task either.
            --m_threads;
        },
        m_name);
}

void Process::start() {
    m_started = true;
    runThread([this] {
        body();
        // What the process holds goes in its own task and thread.
        m_service.reset();
    });
}

void Process::kill() {
    if (m_killed) return;
    m_killed = true;
    sim::killTask(m_task);
}

// Waits up to `ns` and tells whether the process is still going; on false the caller has to leave
// its loop. The deadline is fixed at entry, so waking early does not lengthen the wait.
bool Process::pause(uint64_t ns) {
    const uint64_t until = Clock::now() + ns;
    while (going()) {
        const uint64_t now = Clock::now();
        if (now >= until) break;
        if (m_service && isSimulatedThread()) {
            // While a service is held the wait runs this thread's run loop, so that its sources
            // are served. It returns after each source handled, and the loop then waits for what
            // remains of the time.
            const SInt32 r = CFRunLoopRunInMode(kCFRunLoopDefaultMode, double(until - now) / 1e9, true);
            // Finished means the mode has no source or timer and the call came back at once;
            // without this sleep the loop would spin until the deadline.
            if (r == kCFRunLoopRunFinished) sim::sleepUntil(until);
        } else {
            sim::sleepUntil(until);
        }
    }
    return going();
}

// Looks the service up only when none is held. A failed search leaves it null, and the callers try
// again later.
bool Process::haveService() {
    if (!m_service) m_service = OrvexService::find();
    return m_service != nullptr;
}

void Process::dropService() {
    m_service.reset();
}

// ---- Player

Player::Player(World& world, int pid, Owner& owner) : Process(world, pid, owner.name), m_owner(owner) {}

// This thread owns the connection and answers state changes, while ioThread writes the ring. The
// two meet in m_ringLive, m_ring and m_running.
void Player::body() {
    runThread([this] { ioThread(); });
    while (going()) {
        // The connection belongs to the service that went away, so it is closed before the service
        // is dropped; the next rounds look for a new one.
        if (m_service && m_service->terminatedAt()) {
            close();
            dropService();
        }
        if (!m_service && !haveService()) {
            pause(100 * kMs);
            continue;
        }
        if (!m_connection && !open()) {
            if (!going()) break;
            // open() can fail halfway, with a connection held and the ring already live. close()
            // undoes that, so the next try starts from nothing.
            close();
            pause(200 * kMs);
            continue;
        }
        for (const OrvexService::Delivered& d : m_service->takeStateChanges()) {
            if (!going()) break;
            if (d.change.type == STC_STREAM_BROKEN) {
                recover();
            } else if (d.change.type == STC_STREAM_AT_POWER_ON && m_owner.hal) {
                // As the HAL plug-in: three seconds, then as a broken stream.
                if (!pause(3000 * kMs)) break;
                recover();
            }
        }
        pause(10 * kMs);
    }
    if (quitting()) {
        close();
    } else {
        m_ringLive = false;
        if (m_connection) m_connection->abandon();
    }
    m_connection.reset();
}

// On false the connection and ring may be left partly set up; the caller must call close(). The
// steps run in order: open, connect, configure, map the ring, attach. going() is asked between
// them because the process can be killed during a request.
bool Player::open() {
    m_connection = OrvexConnection::open(m_service->service(),
                                         m_owner.hal ? kOrvexAudioClient : kOrvexAudioServerClient);
    if (!m_connection) return false;
    if (m_owner.hal) {
        OSXDispatch connect = orvexRequest(30);
        std::memcpy(connect.payload, &m_pid, sizeof m_pid);
        m_connection->request(connect);
    } else if (m_connection->call(0, {}, nullptr, 0) != kIOReturnSuccess) {
        return false;
    }
    if (!going()) return false;
    // An already configured device is left as it is.
    OSXDispatch configure = configureBlock();
    m_connection->request(configure);
    if (!going()) return false;
    void* ring = nullptr;
    if (m_connection->map(m_owner.hal ? kOrvexHALOutputRing : kOrvexASOutputRing, &ring) != kIOReturnSuccess)
        return false;
    m_ring = static_cast<AudioSM*>(ring);
    // Ring pointer and position state are set before m_ringLive, which lets ioThread in. The ring
    // goes live before the attach request, so that ioThread is already watching when the kernel
    // starts the client.
    m_havePosition = false;
    m_ringLive = true;
    IOReturn status;
    if (m_owner.hal) {
        OSXDispatch attach = orvexRequest(2, int32_t(kFrameSize));
        std::memcpy(attach.payload, &m_pid, sizeof m_pid);
        status = m_connection->request(attach);
    } else {
        status = m_connection->call(2, {kFrameSize}, nullptr, 1);
    }
    return going() && status == kIOReturnSuccess;
}

// The ring is taken from ioThread first, then the open running interval is ended, then the
// connection goes. Also called with nothing open, where it changes nothing that matters.
void Player::close() {
    m_ringLive = false;
    // m_running is true exactly while the last interval is still open, so whichever of close(),
    // ioThread() and writeAhead() sees the stop first ends it, and the others leave its end time
    // alone.
    if (m_running) {
        m_owner.running.back().to = Clock::now();
        m_running = false;
    }
    // Only a process that quits detaches. After an unplug or a failed open the connection is just
    // let go.
    if (m_connection && quitting()) {
        if (m_owner.hal) {
            OSXDispatch detach = orvexRequest(3);
            m_connection->request(detach);
        } else {
            m_connection->call(3, {}, nullptr, 0);
        }
    }
    m_connection.reset();
    m_ring = nullptr;
}

// Recovery takes two requests, 31 and then 32 at least 100 ms later. The second is not sent when
// the first failed or the process stopped during the wait.
void Player::recover() {
    OSXDispatch first = orvexRequest(31);
    const IOReturn r = m_connection->request(first);
    if (!going() || r != kIOReturnSuccess) return;
    if (!pause(100 * kMs)) return;
    OSXDispatch second = orvexRequest(32);
    m_connection->request(second);
}

void Player::ioThread() {
    while (going()) {
        const uint64_t now = Clock::now();
        if (m_ringLive) {
            writeAhead(now);
        } else if (m_running) {
            m_owner.running.back().to = now;
            m_running = false;
        }
        sim::sleepFor(kPlayerCycleNs);
    }
}

void Player::writeAhead(uint64_t now) {
    AudioSM* ring = m_ring;
    const uint32_t state = loadShared(ring->mClientState);
    // Positions are 32-bit and wrap, so they are compared by signed difference. From 0xFFFFFF00 to
    // 0x100 is +512, plain progress; from 5000 to 0 is -5000, a stream that began again.
    const uint32_t out = loadShared(ring->mOutputPosition);
    // A stream that starts again starts from position 0.
    if (!m_havePosition || int32_t(out - m_lastOut) < 0) m_written = out;
    m_havePosition = true;
    m_lastOut = out;
    if (state == kAudioSMClientRunning) {
        // A packed 64-bit word at an offset of 4 mod 8: copied, never bound.
        uint64_t startWord = 0;
        std::memcpy(&startWord, reinterpret_cast<const uint8_t*>(ring) + offsetof(AudioSM, mStartOutputPos),
                    sizeof startWord);
        const uint32_t start = uint32_t(startWord);
        // A start is noted when the client begins to run, and also when the kernel gives a new
        // start position while it runs. The second case adds no running interval. This has to come
        // before m_running and m_lastStart are updated below.
        if (!m_running || start != m_lastStart) m_owner.starts.push_back({now, start % kModulus});
        if (!m_running) {
            // The interval stays open until a stop is seen and its end is filled in.
            m_owner.running.push_back({now, kForever});
            // Until the kernel runs it, the ring's output position is not the stream's.
            m_written = out;
        }
        m_running = true;
        m_lastStart = start;
    } else {
        if (m_running) {
            m_owner.running.back().to = now;
            m_running = false;
        }
        // As the plug-ins do: nothing is written until the kernel runs the client.
        return;
    }
    // When the kernel has overtaken the writer, the frames it passed are given up and writing goes
    // on from its position. With 1000 written and the kernel at 1200, frames 1200 to 3247 are
    // written.
    if (int32_t(m_written - out) < 0) m_written = out;
    const uint32_t until = out + kLeadFrames;
    // Normally just what the kernel used since the last cycle: with 11872 written and the output
    // at 10000, until is 12048 and 176 frames are due, about 4 ms.
    const int32_t n = int32_t(until - m_written);
    if (n <= 0) return;
    m_frames.resize(size_t(n) * kChannels);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t position = m_written + uint32_t(i);
        uint32_t x = m_owner.code.code(position);
        // The deliberate error: one frame, once in the owner's life, carries the code after the
        // right one. The modulo keeps it a valid code, so kModulus - 1 turns into 0.
        if (!m_owner.sabotaged && position == m_owner.sabotageAt) {
            x = (x + 1) % kModulus;
            m_owner.sabotaged = true;
        }
        for (uint32_t c = 0; c < kChannels; ++c)
            m_frames[size_t(i) * kChannels + c] = fieldSample(m_owner.field, x, c);
    }
    ring->writeFramesAtPos(m_frames.data(), uint32_t(n), m_written, 0, audioInt32CopySet);
    m_written = until;
}

// ---- Reader

Reader::Reader(World& world, int pid) : Process(world, pid, "soak-reader") {}

// The swap leaves the reader with an empty list, so each block is handed out once and belongs to
// the caller.
std::vector<Reader::Block> Reader::take() {
    std::vector<Block> taken;
    taken.swap(m_blocks);
    return taken;
}

void Reader::body() {
    while (going()) {
        if (m_service && m_service->terminatedAt()) {
            m_ring = nullptr;
            m_connection.reset();
            dropService();
        }
        if (!m_service && !haveService()) {
            pause(100 * kMs);
            continue;
        }
        if (!m_connection) {
            // A HAL connection maps the input ring without the Audio Server
            // connection's exclusive open, which a player holds.
            m_connection = OrvexConnection::open(m_service->service(), kOrvexAudioClient);
            void* ring = nullptr;
            if (!m_connection || m_connection->map(kOrvexHALInputRing, &ring) != kIOReturnSuccess) {
                m_connection.reset();
                if (!pause(200 * kMs)) break;
                continue;
            }
            m_ring = static_cast<const AudioSM*>(ring);
            m_havePosition = false;
        }
        // The reader has no use for state changes; they are taken and thrown away.
        m_service->takeStateChanges();
        const AudioSMShape shape = m_ring->shape();
        const uint32_t written = loadShared(m_ring->mWritePos);
        // The unsigned difference stays right when the write position wraps. One that is negative
        // as a signed number, or more than half the ring, means that the position jumped or the
        // reader fell too far behind.
        const uint32_t ahead = written - m_position;
        if (!m_havePosition || int32_t(ahead) < 0 || ahead > shape.frames / 2) {
            // A new input stream (or the first look): follow it from here.
            ++m_epoch;
            // Frames between the old position and this one are skipped. The new epoch tells the
            // checker that positions do not go on from the block before.
            m_position = written;
            m_havePosition = true;
        } else if (ahead > 0 && shape.channels == kChannels) {
            Block b;
            b.timeNs = Clock::now();
            b.epoch = m_epoch;
            // Noted before the read below, so it is the position of the block's first frame.
            b.position = m_position;
            b.samples.resize(size_t(ahead) * kChannels);
            uint64_t hostTime = 0;
            m_ring->read(shape, m_position, b.samples.data(), ahead, hostTime, audioInt32CopySet);
            // The ring holds the audio in bits 31..8: back to the 24-bit values played.
            for (int32_t& sample : b.samples) sample >>= 8;
            m_blocks.push_back(std::move(b));
        }
        pause(kReaderCycleNs);
    }
    if (m_connection && !quitting()) m_connection->abandon();
    m_connection.reset();
}

// ---- MIDI

MidiProcess::MidiProcess(World& world, int pid)
    : Process(world, pid, "soak-midi"), m_rng(world.options.seed, kStreamMidi) {}

void MidiProcess::body() {
    uint64_t nextSend = m_world.startNs + 2 * kSecond;
    while (going()) {
        if (m_service && m_service->terminatedAt()) {
            m_client.reset();
            // The rest of a message cut by the unplug is dropped, so the next device does not
            // receive a tail without its beginning.
            m_pending.clear();
            dropService();
        }
        if (!m_service && !haveService()) {
            pause(100 * kMs);
            continue;
        }
        if (!m_client) {
            m_client = OrvexMidiClient::open(m_service->service());
            // A client that cannot attach counts as none, and the opening is tried again after a
            // pause.
            if (m_client && m_client->attach() != kIOReturnSuccess) m_client.reset();
            if (!going()) break;
            if (!m_client) {
                pause(200 * kMs);
                continue;
            }
        }
        m_service->takeStateChanges();
        for (const MidiIOElement& e : m_client->receive()) {
            // The count is held to 8 before it is used as an index into the element's bytes.
            const uint32_t n = e.mCount <= 8 ? e.mCount : 8;
            for (uint32_t i = 0; i < n; ++i) {
                // Two lists in step: entry i of one is the byte, entry i of the other its time.
                // They must always grow together.
                m_world.midiReceived.push_back(e.mBytes[i]);
                m_world.midiReceivedNs.push_back(Clock::now());
            }
        }
        const uint64_t now = Clock::now();
        // What the last send did not take goes out before a new message starts, so messages never
        // mix. If 64 of 100 bytes were taken, 36 wait here. They belong to the newest midiSent
        // entry, whose lastNs moves on with each try.
        if (!m_pending.empty()) {
            const uint32_t queued = m_client->send(m_pending);
            m_pending.erase(m_pending.begin(), m_pending.begin() + queued);
            if (!m_world.midiSent.empty()) m_world.midiSent.back().lastNs = now;
        } else if (now >= nextSend && now < m_world.endNs) {
            // New messages start only before endNs; a waiting remainder is still sent after it.
            const std::vector<uint8_t> message = midiMessage(m_world.options.seed, m_nextSeq);
            const uint32_t queued = m_client->send(message);
            m_world.midiSent.push_back({m_nextSeq, now, now});
            m_pending.assign(message.begin() + queued, message.end());
            // The number is used up even if nothing was queued, because the whole message then
            // waits in m_pending.
            ++m_nextSeq;
            // Counted from now, not from the planned time, so a delay is not followed by a burst.
            nextSend = now + uint64_t(m_rng.between(10, 150)) * kMs;
        }
        if (!going()) break;
        pause(uint64_t(m_rng.between(2, 8)) * kMs);
    }
    if (m_client && !quitting()) m_client->connection().abandon();
    m_client.reset();
}

// ---- control

ControlProcess::ControlProcess(World& world, int pid)
    : Process(world, pid, "soak-control"), m_rng(world.options.seed, kStreamControl) {}

void ControlProcess::body() {
    static constexpr uint32_t kCodes[] = {
        EPT_ReadLevelInfo,  EPT_GetOutputPeaks,     EPT_GetClockSource,
        EPT_GetIsHighSpeed, EPT_GetFirmwareVersion, EPT_GetConfigStatus,
    };
    while (going()) {
        // The wait stands at the head so that every `continue` below passes through it; otherwise
        // a missing service would make the loop spin.
        if (!pause(uint64_t(m_rng.between(100, 1500)) * kMs)) break;
        const uint32_t code = kCodes[m_rng.below(std::size(kCodes))];
        if (m_service && m_service->terminatedAt()) {
            m_connection.reset();
            dropService();
        }
        if (!m_service && !haveService()) continue;
        if (!m_connection) m_connection = OrvexConnection::open(m_service->service(), kOrvexControlClient);
        if (!m_connection || !going()) continue;
        m_service->takeStateChanges();
        QS_Dispatch block = orvexControl(code);
        // Taken before the request, and again after it, so that the window test covers the whole
        // time the request was under way.
        const uint64_t sent = Clock::now();
        const IOReturn r = m_connection->control(block);
        if (!going()) break;
        ++m_world.controlRequests;
        // Code in the upper half, result in the lower. Without the cast to uint32_t a negative
        // result would be sign-extended over the code.
        m_world.digest.add(uint64_t(code) << 32 | uint32_t(r));
        const uint64_t now = Clock::now();
        // A device being unplugged or a stream being recovered may refuse.
        if (m_world.inWindow(sent, now, 200 * kMs, 200 * kMs) || m_service->terminatedAt()) continue;
        Mismatch m;
        m.timeNs = now;
        m.where = "control request " + std::to_string(code);
        if (r != kIOReturnSuccess) {
            m.expected = kIOReturnSuccess;
            m.received = int64_t(uint32_t(r));
            m.detail = "the control connection refused it";
            m_world.fail(m);
        } else if (code == EPT_GetIsHighSpeed && controlWord(block) != (m_world.fullSpeed ? 0u : 1u)) {
            m.expected = m_world.fullSpeed ? 0 : 1;
            m.received = controlWord(block);
            m.detail = "the bus speed answered";
            m_world.fail(m);
        }
    }
    if (m_connection && !quitting()) m_connection->abandon();
    m_connection.reset();
}

// ---- watcher

Watcher::Watcher(World& world, int pid) : Process(world, pid, "soak-watcher") {}

// Records the announcement and keeps the windows up to date. It opens windows and sets their
// restart time but does not close them; restartNs 0 means that the restart is still awaited.
void Watcher::announce(uint64_t timeNs, uint32_t type) {
    m_world.announcements.push_back({timeNs, type});
    // The type sits above the low 48 bits, which hold about 78 hours of nanoseconds.
    m_world.digest.add(timeNs ^ (uint64_t(type) << 48));
    // Every break opens a window of its own: the checkers, which judge a
    // little behind, may not have seen the last one close yet.
    auto open = [&](uint32_t cause, uint64_t restart) {
        Window w;
        w.openNs = timeNs;
        w.cause = cause;
        w.restartNs = restart;
        m_world.windows.push_back(w);
    };
    // Example: a break at 10 s opens a window with restart 10 s. An unplug at 10.2 s turns that
    // window into its own and clears the restart, and the replug at 12 s sets it to 12 s. One
    // window results, not two.
    bool converted = false;
    switch (type) {
        case STC_STREAM_BROKEN:
            open(type, timeNs);
            break;
        case STC_SYSTEMSLEEP:
        case kAnnounceTerminated:
            // A sleep or an unplug that broke the stream: its recovery starts
            // from the wake or the replug.
            for (Window& w : m_world.windows) {
                if (w.closeNs != kForever) continue;
                w.cause = type;
                w.restartNs = 0;
                converted = true;
            }
            if (!converted) open(type, 0);
            break;
        // Only open windows still waiting for a restart take this time; a plain break keeps the
        // one it has.
        case STC_STREAM_AT_POWER_ON:
        case kAnnouncePublished:
            for (Window& w : m_world.windows)
                if (w.closeNs == kForever && !w.restartNs) w.restartNs = timeNs;
            break;
        default:
            break;
    }
}

void Watcher::body() {
    bool first = true;
    while (going()) {
        if (m_service && m_service->terminatedAt()) {
            // The changes still queued are announced before the termination. The other way round,
            // a break that came before the unplug would open a second window with a restart time
            // of its own.
            for (const OrvexService::Delivered& d : m_service->takeStateChanges())
                announce(d.timeNs, d.change.type);
            announce(m_service->terminatedAt(), kAnnounceTerminated);
            dropService();
        }
        if (!m_service) {
            if (!haveService()) {
                pause(20 * kMs);
                continue;
            }
            // The service found first was there from the start of the watch or is the first
            // plug-in, so it is not announced; each later one is a replug.
            if (!first) announce(Clock::now(), kAnnouncePublished);
            first = false;
        }
        for (const OrvexService::Delivered& d : m_service->takeStateChanges())
            announce(d.timeNs, d.change.type);
        pause(50 * kMs);
    }
}

// ---- hostile

Hostile::Hostile(World& world, int pid, uint64_t seed)
    : Process(world, pid, "soak-hostile"), m_rng(seed, kStreamHostile) {}

void Hostile::body() {
    while (going() && !haveService()) pause(50 * kMs);
    if (!going()) return;
    // A HAL connection: the Audio Server one's exclusive open is a player's.
    m_connection = OrvexConnection::open(m_service->service(), kOrvexAudioClient);
    void* block = nullptr;
    void* ring = nullptr;
    OSXDispatch connect = orvexRequest(30);
    std::memcpy(connect.payload, &m_pid, sizeof m_pid);
    // Any step that fails ends this process for good; it does not try again, nor does it look for
    // a new service after an unplug.
    if (!m_connection || m_connection->request(connect) != kIOReturnSuccess ||
        m_connection->map(kOrvexDriverBlock, &block) != kIOReturnSuccess ||
        m_connection->map(kOrvexHALOutputRing, &ring) != kIOReturnSuccess) {
        m_connection.reset();
        return;
    }
    if (!going()) return;
    OSXDispatch attach = orvexRequest(2, int32_t(kFrameSize));
    std::memcpy(attach.payload, &m_pid, sizeof m_pid);
    m_connection->request(attach);
    // Its ring's words from the channel count on; its samples stay silent.
    const size_t ringWords = offsetof(AudioSM, mChannels);
    auto* bytes = static_cast<uint8_t*>(block);
    auto* ringBytes = static_cast<uint8_t*>(ring) + ringWords;
    // What remains of the struct after the offset, so that writes through ringBytes stay inside
    // the mapped ring.
    const size_t ringSize = sizeof(AudioSM) - ringWords;
    const size_t blockSize = orvexMemorySize(kOrvexDriverBlock);
    while (going() && !m_service->terminatedAt()) {
        const int writes = int(m_rng.between(1, 32));
        for (int i = 0; i < writes; ++i) {
            const bool onBlock = m_rng.chance(0.6);
            uint8_t* base = onBlock ? bytes : ringBytes;
            const size_t size = onBlock ? blockSize : ringSize;
            // A word-aligned offset whose four bytes all lie inside the area: for a size of 1000
            // the last one is 249 * 4 = 996.
            const size_t at = size_t(m_rng.below(size / 4)) * 4;
            uint32_t value;
            // Zero, all ones and small numbers are drawn as often as a fully random word, because
            // random words alone would hardly ever hit them.
            switch (m_rng.below(4)) {
                case 0:
                    value = 0;
                    break;
                case 1:
                    value = 0xFFFFFFFFu;
                    break;
                case 2:
                    value = uint32_t(m_rng.below(64));
                    break;
                default:
                    value = uint32_t(m_rng.next());
                    break;
            }
            std::memcpy(base + at, &value, sizeof value);
            ++m_world.hostileWrites;
        }
        // With a round about every millisecond, this overwrites a run of 256 bytes roughly ten
        // times a second. Taking 256 off the size keeps the run inside the block.
        if (m_rng.chance(0.01)) {
            const size_t at = size_t(m_rng.below(blockSize - 256));
            std::memset(bytes + at, m_rng.chance(0.5) ? 0xFF : 0x00, 256);
        }
        if (!pause(1 * kMs)) break;
    }
    if (quitting() && !m_service->terminatedAt()) {
        OSXDispatch detach = orvexRequest(3);
        m_connection->request(detach);
    }
    if (m_connection && !quitting()) m_connection->abandon();
    m_connection.reset();
}

}  // namespace sim::soak
