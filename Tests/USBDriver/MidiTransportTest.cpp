// MIDI through the WQ transport on the simulated Orvex, as a MIDI driver
// uses it: bytes the client queues reach the device in the vendor packets,
// the device's MIDI comes back as time-stamped input elements, and the
// transport runs only while the stream does.
#include <gtest/gtest.h>

#include <mach/mach_time.h>

#include <numeric>

#include <BulkRB.h>
#include <USBMidiDevice.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>
#include <sim/usb/HostController.h>

#include "MidiFixture.h"

namespace {

using sim::usb::Speed;

class MidiTransport : public MidiFixture {};

INSTANTIATE_TEST_SUITE_P(Speeds, MidiTransport, testing::Values(Speed::High, Speed::Full), speedName);

std::vector<uint8_t> sysex(size_t length) {
    std::vector<uint8_t> m(length);
    m.front() = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) m[i] = uint8_t((i * 7) & 0x7F);
    m.back() = 0xF7;
    return m;
}

// Each packet: its MIDI bytes first, filler up to the byte before the last,
// the control-port byte last, always the full packet length.
TEST_P(MidiTransport, OutputReachesTheDeviceInThePacketLayout) {
    start();
    struct Case {
        size_t bytes;
        std::vector<size_t> perPacket;  // MIDI bytes in each packet
    };
    const std::vector<Case> cases =
        high() ? std::vector<Case>{{3, {3}}, {100, {39, 39, 22}}}
               // The full-speed pacing goes on from the configuration's packet 0: 4, 3, 3, ...
               : std::vector<Case>{{10, {4, 3, 3}}, {8, {3, 3, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        m_orvex->clearReceived(kMidiOut);
        std::vector<uint8_t> bytes(c.bytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x10 + i % 0x60);
        if (c.bytes == 3) bytes = {0x90, 0xC3, 0x7F};
        ASSERT_EQ(midi->send(bytes), c.bytes);
        run(20);
        const auto packets = outPackets();
        ASSERT_EQ(packets.size(), c.perPacket.size());
        std::vector<uint8_t> carried;
        for (size_t p = 0; p < packets.size(); ++p) {
            const auto& packet = packets[p];
            ASSERT_EQ(packet.size(), packetLength());
            for (size_t i = 0; i < packet.size() - 1; ++i)
                EXPECT_EQ(packet[i] == 0xFD, i >= c.perPacket[p]) << "packet " << p << " byte " << i;
            EXPECT_EQ(packet.back(), 0xE0);
            carried.insert(carried.end(), packet.begin(), packet.begin() + std::ptrdiff_t(c.perPacket[p]));
        }
        EXPECT_EQ(carried, bytes);
        EXPECT_EQ(midi->block()->mOutputBusy, 0) << "the chain ended";
        EXPECT_FALSE(wq().chainBusy());
    }
}

TEST_P(MidiTransport, ControlPortBytesEndOnePacketEachAndTheLastOneRepeats) {
    start();
    // The control panel's code 36 with two bytes for the control port.
    auto panel = open(sim::kOrvexControlClient);
    ASSERT_NE(panel, nullptr);
    QS_Dispatch code36 = sim::orvexControl(36);
    code36.payload[0] = 2;
    code36.payload[1] = 10;
    code36.payload[2] = 11;
    EXPECT_EQ(panel->control(code36), kIOReturnSuccess);
    run(10);
    midi->send({0x90, 0x40, 0x7F});
    run(10);
    midi->send({0x80, 0x40, 0x00});
    run(10);
    const auto packets = outPackets();
    ASSERT_EQ(packets.size(), 4u);
    std::vector<uint8_t> last;
    for (const auto& p : packets) last.push_back(p.back());
    EXPECT_EQ(last, (std::vector<uint8_t>{10, 11, 11, 11}));
    EXPECT_TRUE(midiOf(packets[0]).empty());
    EXPECT_EQ(m_orvex->midi().controlPortBytes(), last);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), (std::vector<uint8_t>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00}));

    // A transport that does not run sends nothing and says so.
    stop();
    const uint8_t cport[] = {10, 11};
    EXPECT_EQ(wq().sendCPort(cport, 2), kIOReturnIOError);
    EXPECT_EQ(panel->control(code36), kIOReturnBadArgument);
    EXPECT_EQ(wq().sendCPort(nullptr, 2), kIOReturnSuccess);
    EXPECT_EQ(wq().pendingBytes(), 0u);
}

TEST_P(MidiTransport, ASecondProcessRequestWhileTheChainRunsOnlyLogs) {
    start();
    auto bytes = sysex(100);
    holdOutput(true);
    ASSERT_EQ(midi->queue(bytes), 100u);
    ASSERT_EQ(midi->processMidi(), kIOReturnSuccess);
    run(1);
    EXPECT_TRUE(wq().chainBusy());  // the first packet is on its way
    EXPECT_EQ(midi->block()->mOutputBusy, 1);
    sim::KernelLog::clear();
    ASSERT_EQ(midi->processMidi(), kIOReturnSuccess);
    EXPECT_TRUE(logged("WQ::fireOutputFunction uProcessCounter>0"));
    holdOutput(false);
    run(150);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), bytes) << "every byte once, in order";
}

// The device plays back what it takes: output and input meet in the input ring.
TEST_P(MidiTransport, MidiGoesRoundTheDevicesLoopbackUnchanged) {
    m_orvex->midi().setLoopback(true);
    start();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"note on and off", {0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00}},
        {"SysEx longer than 8 bytes", sysex(12)},
        {"SysEx longer than a packet", sysex(high() ? 100 : 40)},
        // Running status with clock and start bytes between its messages.
        {"running status and real time",
         {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40, 0xF8, 0x40, 0x40, 0xFA, 0x3C, 0x00, 0xF8, 0x3E, 0x00, 0xFE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t sentAt = mach_absolute_time();
        ASSERT_EQ(midi->send(c.bytes), c.bytes.size());
        run(200);
        const auto elements = midi->receive();
        EXPECT_EQ(sim::OrvexMidiClient::bytesOf(elements), c.bytes);
        uint64_t previous = sentAt;
        for (const MidiIOElement& e : elements) {
            EXPECT_GE(e.mCount, 1u);
            EXPECT_LE(e.mCount, 8u);
            const uint64_t stamp = e.mHostTime;  // a packed field: copied, never bound
            EXPECT_GE(stamp, previous) << "time stamps in order, after the send";
            previous = stamp;
        }
        EXPECT_LE(previous - sentAt, sim::Clock::ticksFromNs(200 * sim::kNsPerMs));
    }
}

TEST_P(MidiTransport, DeviceInputBecomesElementsOfTheBytesThatCame) {
    start();
    const size_t L = packetLength();
    auto packet = [&](std::vector<uint8_t> head, uint8_t cport) {
        head.resize(L, 0xFD);
        head[L - 1] = cport;
        return head;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::vector<uint32_t> counts;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"a note, fillers and the control-port byte",
         packet({0x90, 0x3C, 0x40}, 0x45),
         {3},
         {0x90, 0x3C, 0x40}},
        // A short packet adds none of the cleared buffer's zeros.
        {"a short packet", {0x90, 0x3C}, {2}, {0x90, 0x3C}},
        {"an empty packet", {}, {}, {}},
        {"only the control-port byte", packet({}, 0x00), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = mach_absolute_time();
        m_orvex->queueInPacket(kMidiIn, c.packet);
        run(5);
        const auto elements = midi->receive();
        std::vector<uint32_t> counts;
        for (const auto& e : elements) {
            counts.push_back(e.mCount);
            const uint64_t stamp = e.mHostTime;
            EXPECT_GE(stamp, before);
            EXPECT_LE(stamp, mach_absolute_time());
        }
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(sim::OrvexMidiClient::bytesOf(elements), c.bytes);
    }

    // With no client attached the input is dropped, and a new attach starts empty.
    ASSERT_EQ(midi->detach(), kIOReturnSuccess);
    m_orvex->playMidi({0x90, 0x30, 0x30});
    run(5);
    EXPECT_FALSE(midi->block()->mIn[0].readyForRead());
    ASSERT_EQ(midi->attach(), kIOReturnSuccess);
    m_orvex->playMidi({0xB0, 0x07, 0x64});
    run(5);
    EXPECT_EQ(sim::OrvexMidiClient::bytesOf(midi->receive()), (std::vector<uint8_t>{0xB0, 0x07, 0x64}));
}

TEST_P(MidiTransport, MidiStopsWithTheStreamAndStartsAgainWithIt) {
    m_orvex->midi().setLoopback(true);
    start();
    EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs);
    midi->send({0x90, 0x3C, 0x40});
    run(10);
    EXPECT_EQ(sim::OrvexMidiClient::bytesOf(midi->receive()), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));

    sim::KernelLog::clear();
    stop();
    EXPECT_FALSE(wq().isRunning());
    EXPECT_EQ(wq().readsInFlight(), 0) << "the aborted reads are not issued again";
    EXPECT_EQ(wq().ioCount(), 0);
    EXPECT_TRUE(logged("******************** WQ MIDI STOP EVENT ********************"));
    // Bytes put while stopped are dropped at the next process request.
    m_orvex->clearReceived(kMidiOut);
    midi->send({0x90, 0x40, 0x40});
    EXPECT_TRUE(logged("WQ::fireOutput() - mbRunning is false"));
    EXPECT_EQ(midi->block()->mOut[0].fill(), 0u);
    run(20);
    EXPECT_TRUE(outPackets().empty());
    EXPECT_TRUE(midi->receive().empty());

    start();
    EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs);
    midi->send({0x80, 0x3C, 0x00});
    run(10);
    EXPECT_EQ(sim::OrvexMidiClient::bytesOf(midi->receive()), (std::vector<uint8_t>{0x80, 0x3C, 0x00}));
    EXPECT_EQ(m_orvex->midi().receivedBytes().back(), 0x00);
}

// A read that fails is issued again after a back-off: 16 stay in flight,
// through transient errors and through a stall.
TEST_P(MidiTransport, SixteenReadsStayInFlightThroughReadErrors) {
    start();
    struct Case {
        const char* name;
        sim::EndpointFault fault;
    };
    const Case cases[] = {
        {"40 CRC errors", sim::EndpointFault::failWith(sim::usb::Status::CrcError).times(40)},
        {"a stall", sim::EndpointFault::stall()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::KernelLog::clear();
        m_orvex->scriptEndpoint(kMidiIn, c.fault);
        m_orvex->queueInPacket(kMidiIn, {0x90, 0x11, 0x22});  // the device has something to say
        run(200);
        EXPECT_TRUE(logged("WQ::inAsyncCompletionRoutine failed - status/bufferSizeRemaining"));
        EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs);
        EXPECT_TRUE(m_orvex->state().haltedEndpoints.empty());
        m_orvex->playMidi({0xC0, 0x05});
        run(10);
        const auto bytes = sim::OrvexMidiClient::bytesOf(midi->receive());
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 2, bytes.end()), (std::vector<uint8_t>{0xC0, 0x05}));
    }
}

// A stalled MIDI OUT endpoint is cleared and the packet it refused goes
// again: no byte is lost, and the output goes on.
TEST_P(MidiTransport, AStalledOutputEndpointIsClearedAndLosesNoByte) {
    start();
    sim::KernelLog::clear();
    m_orvex->scriptEndpoint(kMidiOut, sim::EndpointFault::stall());
    const std::vector<uint8_t> first = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
    ASSERT_EQ(midi->send(first), first.size());
    run(50);
    EXPECT_TRUE(logged("WQ::outAsyncCompletionRoutine failed - status/bufferSizeRemaining"));
    EXPECT_TRUE(m_orvex->state().haltedEndpoints.empty());
    EXPECT_EQ(m_orvex->midi().receivedBytes(), first);
    const std::vector<uint8_t> second = {0x90, 0x3C, 0x40};
    ASSERT_EQ(midi->send(second), second.size());
    run(20);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(m_orvex->midi().receivedBytes(), both);
    EXPECT_FALSE(wq().chainBusy());
}

// The window between the chain's last look at the queues and its release:
// a client that puts bytes then sees the busy word at 1 and sends no
// request. The chain looks again after the release and sends them.
TEST_P(MidiTransport, BytesPutBeforeTheChainLetsGoAreStillSent) {
    start();
    ASSERT_TRUE(wq().takeChain());  // a chain that found the queues empty...
    EXPECT_EQ(wq().pendingBytes(), 0u);
    EXPECT_EQ(midi->block()->mOutputBusy, 1);
    sim::KernelLog::clear();
    ASSERT_EQ(midi->send({0x90, 0x3C, 0x40}), 3u);  // ...and a client that sees it busy
    EXPECT_FALSE(logged("Req_ProcessMidi")) << "the client asked nothing";
    wq().endChain();  // ...before it lets go
    run(10);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_FALSE(wq().chainBusy());

    // The same while a packet is in flight: the completion's chain takes them.
    m_orvex->midi().clear();
    holdOutput(true);
    ASSERT_EQ(midi->send({0x90, 0x01, 0x01}), 3u);
    run(1);
    ASSERT_EQ(midi->block()->mOutputBusy, 1);
    sim::KernelLog::clear();
    midi->send({0x80, 0x01, 0x00});
    EXPECT_FALSE(logged("Req_ProcessMidi"));
    holdOutput(false);
    run(10);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), (std::vector<uint8_t>{0x90, 0x01, 0x01, 0x80, 0x01, 0x00}));
}

// What the client writes in the block never decides for the kernel: not its
// busy word, not a fill count, not an index of the input rings.
TEST_P(MidiTransport, AClientScribblingOnTheBlockCannotMisleadTheKernel) {
    start();
    MidiSM* block = midi->block();

    // A busy word left at 1 does not stop the kernel's chain from starting...
    block->mOutputBusy = 5;
    midi->queue({0x90, 0x3C, 0x40});
    midi->processMidi();
    run(10);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(block->mOutputBusy, 0) << "the mirror is the kernel's again";
    // ...and one cleared while a chain runs does not start a second.
    holdOutput(true);
    midi->queue(sysex(100));
    midi->processMidi();
    block->mOutputBusy = 0;
    sim::KernelLog::clear();
    midi->processMidi();
    EXPECT_TRUE(logged("WQ::fireOutputFunction uProcessCounter>0"));
    holdOutput(false);
    run(100);

    // A negative fill count stops the consumer; a huge one is read within the queue.
    m_orvex->clearReceived(kMidiOut);
    block->mOut[0].mFill = -100;
    midi->processMidi();
    run(5);
    EXPECT_TRUE(outPackets().empty());
    block->mOut[0].mFill = 0x7FFFFFFF;
    block->mOut[0].mReadPos = 65530;
    midi->processMidi();
    run(2);
    for (const auto& p : outPackets()) EXPECT_EQ(p.size(), packetLength());
    stop();
    block->mOut[0].initNoMemSet();
    start();

    // Scribbled input indices: the kernel writes at its own index and
    // restores the mirror; the client reads on from where it was.
    const uint32_t write = block->mIn[0].mWriteIndex;
    block->mIn[0].mWriteIndex = 0xFFFFFFF0u;
    block->mIn[0].mElements[write].mCount = 99;
    m_orvex->playMidi({0xB0, 0x01, 0x02});
    run(10);
    EXPECT_EQ(block->mIn[0].mWriteIndex, (write + 1) % kMidiIOElements);
    EXPECT_EQ(sim::OrvexMidiClient::bytesOf(midi->receive()), (std::vector<uint8_t>{0xB0, 0x01, 0x02}));
}

// ---- what a completion does: it records, never waits

// Watches the completions that log a failure: right after such a line a job
// is queued on the controller's completion threads. The pool gives a queued
// job to another thread only while the running one is blocked, so the job
// runs on the same thread, at the same machine time, exactly when the
// completion returned without waiting (no sleep, no synchronous request).
struct CompletionWatch {
    static inline const char* text = nullptr;
    static inline sim::usb::HostController* bus = nullptr;
    static inline sim::ThreadLocal<int> pending;  // per thread: such lines whose job has not run
    static inline int seen = 0, waited = 0;

    static void sink(const std::string& line) {
        if (!text || line.find(text) == std::string::npos || !sim::usb::HostController::onCompletionThread())
            return;
        ++seen;
        ++*pending;
        const uint64_t at = sim::Clock::now();
        bus->post([at] {
            if (*pending <= 0 || sim::Clock::now() != at)
                ++waited;
            else
                --*pending;
        });
    }
    static void watch(const char* line, sim::usb::HostController& controller) {
        text = line;
        bus = &controller;
        seen = waited = 0;
        *pending = 0;
        sim::KernelLog::setSink(&sink);
    }
    static void stop() {
        sim::KernelLog::setSink(nullptr);
        text = nullptr;
    }
    struct Scope {
        Scope(const char* line, sim::usb::HostController& controller) { watch(line, controller); }
        ~Scope() { stop(); }
    };
};

// A failed read and a stalled MIDI IN endpoint: the completion records the
// failure and returns; the read goes out again 4 ms later, and the stall is
// cleared, from a thread of the transport's own. A stalled MIDI OUT packet:
// the same, and the packet goes again once the endpoint is cleared.
TEST_P(MidiTransport, ACompletionOnlyRecordsWhatHappened) {
    start();
    struct Case {
        const char* name;
        uint8_t endpoint;
        sim::EndpointFault fault;
        int failures;  // completions that fail
    };
    const Case cases[] = {
        {"a failed read", kMidiIn, sim::EndpointFault::failWith(sim::usb::Status::CrcError), 1},
        {"a stalled read", kMidiIn, sim::EndpointFault::stall(), WQ::kInRBs},  // the halt ends them all
        {"a stalled packet", kMidiOut, sim::EndpointFault::stall(), 1},
    };
    std::vector<uint8_t> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_orvex->scriptEndpoint(c.endpoint, c.fault);
        CompletionWatch::Scope watch(
            c.endpoint == kMidiIn ? "WQ::inAsyncCompletionRoutine failed - status/bufferSizeRemaining"
                                  : "WQ::outAsyncCompletionRoutine failed - status/bufferSizeRemaining",
            m_bus->controller());
        if (c.endpoint == kMidiIn) {
            m_orvex->queueInPacket(kMidiIn, {0x90, 0x11, 0x22});  // the device has something to say
            for (int ms = 0; ms < 20 && !CompletionWatch::seen; ++ms) run(1);
            ASSERT_EQ(CompletionWatch::seen, c.failures);
            EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs - c.failures);
            run(2);
            EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs - c.failures) << "the reads wait out their back-off";
            run(3);
        } else {
            const std::vector<uint8_t> note = {0x90, 0x3C, 0x40};
            sent.insert(sent.end(), note.begin(), note.end());
            ASSERT_EQ(midi->send(note), note.size());
            run(10);
            EXPECT_EQ(CompletionWatch::seen, c.failures);
            EXPECT_EQ(m_orvex->midi().receivedBytes(), sent) << "the packet went again";
            EXPECT_FALSE(wq().chainBusy());
        }
        EXPECT_EQ(CompletionWatch::waited, 0) << "a completion waited";
        EXPECT_EQ(wq().readsInFlight(), WQ::kInRBs);
        EXPECT_TRUE(m_orvex->state().haltedEndpoints.empty());
    }
}

// ---- how a chain ends: on its own, never by retrying

// The OUT transfers all fail: the first failure ends the chain, with the
// rest of the bytes still queued; the next process request starts a new
// one, which ends the same way. No chain retries on its own.
TEST_P(MidiTransport, AFailedTransferEndsTheChain) {
    start();
    m_orvex->scriptEndpoint(kMidiOut, sim::EndpointFault::failWith(sim::usb::Status::CrcError).times(0));
    sim::KernelLog::clear();
    ASSERT_EQ(midi->send(sysex(300)), 300u);
    run(50);
    const char* failed = "WQ::outAsyncCompletionRoutine failed - status/bufferSizeRemaining";
    EXPECT_EQ(loggedCount(failed), 1u);
    EXPECT_FALSE(wq().chainBusy());
    EXPECT_EQ(midi->block()->mOutputBusy, 0);
    EXPECT_EQ(wq().pendingBytes(), 300u - (high() ? 39u : 4u)) << "only the failed packet's bytes are gone";
    ASSERT_EQ(midi->processMidi(), kIOReturnSuccess);
    run(50);
    EXPECT_EQ(loggedCount(failed), 2u);
    EXPECT_FALSE(wq().chainBusy());
}

// Unplugged with a full queue and a packet in flight: that packet fails and
// the chain ends there, instead of taking the queue apart packet by packet
// against a device that is gone.
TEST_P(MidiTransport, AnUnplugWithAFullQueueEndsTheChainAtOnce) {
    start();
    holdOutput(true);
    const std::vector<uint8_t> bytes(Queue64K::kCapacity, 0x42);
    ASSERT_EQ(midi->queue(bytes), bytes.size());
    ASSERT_EQ(midi->processMidi(), kIOReturnSuccess);
    run(1);
    ASSERT_TRUE(wq().chainBusy());
    sim::KernelLog::clear();
    m_bus->unplug(m_nub);
    run(20);
    EXPECT_LE(loggedCount("WQ::sendRB failed with status"), 1u);
    EXPECT_EQ(wq().ioCount(), 0);
    midi.reset();
    as.reset();
    device = nullptr;  // goes with the service
}

// Both OUT request blocks came without a buffer (their allocations failed
// at the first configuration): a process request, and a control-port byte
// through code 36 under the user-dispatch lock, find no usable block, end
// the chain and return; the device's other requests go on.
class MidiWithoutOutputBuffers : public MidiTransport {
  protected:
    void SetUp() override {
        sim::KernelAlloc::failSize(packetLength(), 2);  // the two OUT blocks come first
        MidiTransport::SetUp();
    }
};

INSTANTIATE_TEST_SUITE_P(Speeds, MidiWithoutOutputBuffers, testing::Values(Speed::High, Speed::Full),
                         speedName);

TEST_P(MidiWithoutOutputBuffers, NoUsableBlockEndsTheChain) {
    ASSERT_NE(wq().outRB(0), nullptr);
    ASSERT_EQ(wq().outRB(0)->getData(), nullptr);
    ASSERT_EQ(wq().outRB(1)->getData(), nullptr);
    ASSERT_NE(wq().inRB(0)->getData(), nullptr);
    start();
    ASSERT_EQ(midi->send({0x90, 0x3C, 0x40}), 3u);
    EXPECT_FALSE(wq().chainBusy());
    EXPECT_EQ(midi->block()->mOutputBusy, 0);
    auto panel = open(sim::kOrvexControlClient);
    ASSERT_NE(panel, nullptr);
    QS_Dispatch code36 = sim::orvexControl(36);
    code36.payload[0] = 1;
    code36.payload[1] = 10;
    EXPECT_EQ(panel->control(code36), kIOReturnSuccess);
    EXPECT_FALSE(wq().chainBusy());
    EXPECT_EQ(identityOf(*as) != 0, true) << "an audio request still gets through";
    run(20);
    EXPECT_TRUE(m_orvex->midi().receivedBytes().empty());
}

// A second MIDI connection, never attached, scribbles a huge fill count on
// port 1's queue, asks the kernel to process MIDI and goes. Nothing it did
// keeps a chain running: no byte reaches the device, and when the attached
// client attaches again its queues are empty and its bytes go out.
TEST_P(MidiTransport, AScribbledFillCountKeepsNoChainAlive) {
    start();
    {
        auto other = sim::OrvexMidiClient::open(orvex->service());
        ASSERT_NE(other, nullptr);
        __atomic_store_n(&other->block()->mOut[0].mFill, 0x00100000, __ATOMIC_RELEASE);
        ASSERT_EQ(other->processMidi(), kIOReturnSuccess);
    }
    run(20);
    EXPECT_FALSE(wq().chainBusy());
    EXPECT_TRUE(outPackets().empty()) << outPackets().size() << " packets";
    ASSERT_EQ(midi->detach(), kIOReturnSuccess);
    ASSERT_EQ(midi->attach(), kIOReturnSuccess);
    EXPECT_EQ(midi->block()->mOut[0].fill(), 0u);
    const std::vector<uint8_t> note = {0x90, 0x3C, 0x40};
    ASSERT_EQ(midi->send(note), note.size());
    run(20);
    EXPECT_EQ(m_orvex->midi().receivedBytes(), note);
}

TEST_P(MidiTransport, TheUSBMidiObjectIssuesNothing) {
    USBMidiDevice* usbMidi = device->mpMidiDevice;
    ASSERT_NE(usbMidi, nullptr);
    EXPECT_NE(usbMidi->getMidiSM(), nullptr);
    EXPECT_EQ(usbMidi->getMidiSM()->mVendorID, 0x6B39);
    const uint32_t bandwidth = service->GetAllocatedBandWidth();
    start();
    EXPECT_TRUE(usbMidi->isRunning());
    usbMidi->start();  // twice: still running
    EXPECT_TRUE(usbMidi->isRunning());
    run(20);
    EXPECT_EQ(usbMidi->buffers(), 0);
    EXPECT_EQ(usbMidi->transfersIssued(), 0u);
    EXPECT_EQ(usbMidi->getAllocatedBandWidth(), 0u);
    EXPECT_EQ(service->GetAllocatedBandWidth(), bandwidth);
    stop();
    EXPECT_FALSE(usbMidi->isRunning());
    EXPECT_TRUE(usbMidi->wasStarted());
    usbMidi->stop();  // not running: nothing
    EXPECT_FALSE(usbMidi->isRunning());
    EXPECT_EQ(usbMidi->getRefCount(), 1);
}

TEST_P(MidiTransport, UnpluggingWhileMidiRunsLeavesNothingBehind) {
    m_orvex->midi().setLoopback(true);
    start();
    midi->queue(sysex(200));
    midi->processMidi();
    run(1);
    m_bus->unplug(m_nub);
    run(20);
    EXPECT_FALSE(wq().isRunning());  // the connections still hold the service
    EXPECT_EQ(wq().ioCount(), 0);
    midi.reset();
    as.reset();
    device = nullptr;  // goes with the service; the fixture checks that nothing is left
}

}  // namespace
