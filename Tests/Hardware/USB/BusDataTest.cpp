// The data plane of the simulated bus on the stepped clock: isochronous
// entries served at their own (micro)frame, bulk data landing packet by
// packet, completions on completion threads, aborts, refusals and the
// endpoint failure scripts, at high and at full speed.
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <sim/usb/Hub.h>

#include "BusRig.h"

namespace simtest {
namespace {

// A transfer's memory, kept by the test until its completion has run.
struct Buffer {
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> counts;
    IsocTransfer transfer(uint64_t frameStart, uint32_t updateFrequency = 0) {
        IsocTransfer t;
        t.data = bytes.data();
        t.length = bytes.size();
        t.frameStart = frameStart;
        t.reqCounts = counts;
        t.updateFrequency = updateFrequency;
        return t;
    }
};

class BusData : public ::testing::TestWithParam<Speed> {
  protected:
    void SetUp() override {
        RigOptions o;
        o.speed = GetParam();
        rig = std::make_unique<Rig>(o);
        rig->configure();
        high = GetParam() == Speed::High;
        perFrame = high ? 8 : 1;  // isochronous audio entries per frame
    }
    void TearDown() override { rig.reset(); }

    // One 4-ms transfer of the audio OUT endpoint: 36-byte entries.
    Buffer audioOut(uint8_t fill = 0) {
        Buffer b;
        b.counts.assign(4 * perFrame, 36);
        b.bytes.assign(b.counts.size() * 36, fill);
        return b;
    }

    // What the completions saw; declared before the rig so it outlives it.
    Recorder rec;
    std::unique_ptr<Rig> rig;
    bool high = true;
    unsigned perFrame = 8;
};

TEST_P(BusData, IsochronousOutIsTakenAtItsFrameNotAtSubmission) {
    PipeId out = rig->open(0x01);
    Buffer b = audioOut(0);
    const uint64_t start = rig->frame() + 3;
    ASSERT_EQ(rig->bus->submitIsoc(out, b.transfer(start), rec.isoc()), Status::Ok);
    // The driver fills its buffer after submitting it: what the buffer holds
    // when the bus reaches an entry is what the device gets.
    Clock::advanceTo(rig->bus->frameTimeNs(start) + 560 * kNsPerUs);
    std::fill(b.bytes.begin(), b.bytes.end(), 0x5A);
    rig->toFrame(start + 4);
    const unsigned early = high ? 5 : 1;  // entries served before the fill: 5 microframes, or the first frame
    auto got = rig->device->received(0x01);
    ASSERT_EQ(got.size(), 4 * perFrame);
    for (unsigned i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].frame, start + i / perFrame);
        EXPECT_EQ(got[i].microframe, high ? i % 8 : 0);
        ASSERT_EQ(got[i].bytes.size(), 36u);
        EXPECT_EQ(got[i].bytes[0], i < early ? 0x00 : 0x5A);
    }
    ASSERT_EQ(rec.size(), 1u);
    Event e = rec.events()[0];
    EXPECT_EQ(e.status, Status::Ok);
    ASSERT_EQ(e.frames.size(), 4 * perFrame);
    for (unsigned i = 0; i < e.frames.size(); ++i) {
        EXPECT_EQ(e.frames[i].actCount, 36);
        EXPECT_EQ(e.frames[i].status, Status::Ok);
        EXPECT_EQ(e.frames[i].timeNs, got[i].timeNs);
    }
}

// A driver thread that fills a queued write while the bus takes it, as the
// real-time thread does when it is late: each packet is what the buffer held
// when the bus read it, and the bus's read is its own, not the driver's race.
TEST_P(BusData, TheDriverMayFillAQueuedWriteWhileTheBusTakesIt) {
    PipeId out = rig->open(0x01);
    Buffer b = audioOut(0);
    const uint64_t start = rig->frame() + 3;
    ASSERT_EQ(rig->bus->submitIsoc(out, b.transfer(start), rec.isoc()), Status::Ok);
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        while (!stop)
            for (uint8_t& byte : b.bytes) byte = 0x5A;
    });
    rig->toFrame(start + 4);
    stop = true;
    driver.join();
    auto got = rig->device->received(0x01);
    ASSERT_EQ(got.size(), 4 * perFrame);
    for (const auto& packet : got)
        for (uint8_t byte : packet.bytes) ASSERT_TRUE(byte == 0x00 || byte == 0x5A) << int(byte);
    ASSERT_EQ(rec.size(), 1u);
}

TEST_P(BusData, ATransferCompletesAfterItsLastFrame) {
    PipeId out = rig->open(0x01);
    Buffer b = audioOut();
    const uint64_t start = rig->frame() + 2;
    ASSERT_EQ(rig->bus->submitIsoc(out, b.transfer(start), rec.isoc()), Status::Ok);
    Clock::advanceTo(rig->bus->frameTimeNs(start + 4) - 1);
    EXPECT_EQ(rec.size(), 0u);  // not a nanosecond before
    rig->toFrame(start + 4);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec.events()[0].atNs, rig->bus->frameTimeNs(start + 4));
    EXPECT_TRUE(rec.events()[0].onCompletionThread);
}

TEST_P(BusData, SubmissionsForPassedFramesAreRefused) {
    PipeId out = rig->open(0x01);
    Buffer b = audioOut();
    rig->frames(1);
    Clock::advance(300 * kNsPerUs);  // inside the frame: it has begun, so it has passed
    const uint64_t now = rig->frame();
    EXPECT_EQ(rig->bus->submitIsoc(out, b.transfer(now - 1), rec.isoc()), Status::TooOld);
    EXPECT_EQ(rig->bus->submitIsoc(out, b.transfer(now), rec.isoc()), Status::TooOld);
    EXPECT_EQ(rig->bus->submitIsoc(out, b.transfer(now + 1), rec.isoc(7)), Status::Ok);
    rig->frames(6);
    ASSERT_EQ(rec.size(), 1u);  // refused submissions never complete
    EXPECT_EQ(rec.events()[0].tag, 7);
}

TEST_P(BusData, BadIsochronousSubmissionsAreRefused) {
    PipeId out = rig->open(0x01);
    const uint64_t next = rig->frame() + 2;
    Buffer tooBig = audioOut();
    tooBig.counts[1] = high ? 289 : 295;  // more than the endpoint's packet
    EXPECT_EQ(rig->bus->submitIsoc(out, tooBig.transfer(next), rec.isoc()), Status::BadArgument);
    Buffer shortBuffer = audioOut();
    shortBuffer.bytes.resize(shortBuffer.bytes.size() - 1);
    EXPECT_EQ(rig->bus->submitIsoc(out, shortBuffer.transfer(next), rec.isoc()), Status::BadArgument);
    Buffer empty;
    EXPECT_EQ(rig->bus->submitIsoc(out, empty.transfer(next), rec.isoc()), Status::BadArgument);
    Buffer far = audioOut();
    EXPECT_EQ(rig->bus->submitIsoc(out, far.transfer(UINT64_MAX / 4), rec.isoc()), Status::BadArgument);
    PipeId bulk = rig->open(0x02);
    Buffer ok = audioOut();
    EXPECT_EQ(rig->bus->submitIsoc(bulk, ok.transfer(next), rec.isoc()), Status::BadArgument);
    EXPECT_EQ(rig->bus->stats().refused, 5u);
}

TEST_P(BusData, IsochronousInEntriesCarryCountStatusAndTime) {
    const uint8_t address = high ? 0x85 : 0x84;
    const unsigned entries = 4;  // both endpoints serve one entry a frame
    const uint16_t req = high ? 64 : 294;
    rig->device->setInProducer(address, [](const StreamContext& c, uint8_t* buf, size_t cap) {
        size_t n = std::min<size_t>(c.packetIndex == 2 ? cap : 3 + c.packetIndex, cap);
        for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(0x10 * (c.packetIndex + 1) + i);
        return PacketResult::data(n);
    });
    PipeId in = rig->open(address);
    Buffer b;
    b.counts.assign(entries, req);
    b.bytes.assign(entries * req, 0xAA);
    const uint64_t start = rig->frame() + 2;
    ASSERT_EQ(rig->bus->submitIsoc(in, b.transfer(start), rec.isoc()), Status::Ok);
    rig->toFrame(start + entries);
    ASSERT_EQ(rec.size(), 1u);
    Event e = rec.events()[0];
    EXPECT_EQ(e.status, Status::Underrun);  // some entries were short
    for (unsigned i = 0; i < entries; ++i) {
        SCOPED_TRACE(i);
        const IsocFrame& f = e.frames[i];
        uint16_t expected = i == 2 ? req : uint16_t(3 + i);
        EXPECT_EQ(f.actCount, expected);
        EXPECT_EQ(f.status, i == 2 ? Status::Ok : Status::Underrun);
        EXPECT_EQ(f.timeNs, rig->bus->frameTimeNs(start + i));
        EXPECT_EQ(b.bytes[i * req], uint8_t(0x10 * (i + 1)));  // landed at the entry's offset
        if (expected < req) {
            EXPECT_EQ(b.bytes[i * req + expected], 0xAA);  // nothing beyond what came
        }
    }
}

TEST_P(BusData, TheFrameListIsReportedAtTheUpdateFrequency) {
    PipeId out = rig->open(0x01);
    Buffer b;
    b.counts.assign(8 * perFrame, 36);
    b.bytes.assign(b.counts.size() * 36, 0);
    const uint64_t start = rig->frame() + 2;
    std::mutex m;
    std::vector<std::pair<uint64_t, uint32_t>> reports;  // (frame, entries reported so far)
    IsocTransfer t = b.transfer(start, 2);
    t.framesUpdated = [&](const IsocFrame*, uint32_t first, uint32_t count) {
        std::lock_guard<std::mutex> g(m);
        reports.emplace_back(rig->bus->frameNumber(), first + count);
    };
    ASSERT_EQ(rig->bus->submitIsoc(out, std::move(t), rec.isoc()), Status::Ok);
    rig->toFrame(start + 8);
    std::vector<std::pair<uint64_t, uint32_t>> expected;
    for (uint64_t f = 2; f <= 8; f += 2) expected.emplace_back(start + f, uint32_t(f * perFrame));
    EXPECT_EQ(reports, expected);
}

TEST_P(BusData, AbortCompletesPendingTransfersAsynchronously) {
    PipeId out = rig->open(0x01);
    PipeId bulkIn = rig->open(high ? 0x84 : 0x83);
    Buffer a = audioOut(), b2 = audioOut();
    const uint64_t start = rig->frame() + 2;
    ASSERT_EQ(rig->bus->submitIsoc(out, a.transfer(start), rec.isoc(1)), Status::Ok);
    ASSERT_EQ(rig->bus->submitIsoc(out, b2.transfer(start + 4), rec.isoc(2)), Status::Ok);
    std::vector<uint8_t> data(512);
    rig->device->setInProducer(high ? 0x84 : 0x83, [](const StreamContext&, uint8_t*, size_t) {
        return PacketResult::nak(kNoDeadline);
    });
    ASSERT_EQ(rig->bus->submitData(bulkIn, DataTransfer{data.data(), 512, 0, 0}, rec.data(3)), Status::Ok);
    // Halfway through the first transfer: its first entry of frame start + 2 is served.
    rig->toFrame(start + 2);
    ASSERT_EQ(rig->bus->abortPipe(out), Status::Ok);
    ASSERT_EQ(rig->bus->abortPipe(bulkIn), Status::Ok);
    Clock::settle();
    auto events = rec.events();
    ASSERT_EQ(events.size(), 3u);
    for (auto& e : events) {
        EXPECT_EQ(e.status, Status::Aborted);
        EXPECT_TRUE(e.onCompletionThread);  // never on the caller's stack
    }
    // Entries the bus had served keep their result; the rest are aborted.
    const Event& first = events[0];
    ASSERT_EQ(first.tag, 1);
    EXPECT_EQ(first.frames[2 * perFrame].status, Status::Ok);
    EXPECT_EQ(first.frames[2 * perFrame + 1].status, Status::Aborted);
    EXPECT_EQ(first.frames[2 * perFrame + 1].actCount, 0);
    EXPECT_EQ(rig->device->received(0x01).size(), 2 * perFrame + 1);
}

TEST_P(BusData, CompletionsKeepAChainGoingFromTheCallback) {
    // Three writes in flight, each completion queues the next one four frames on.
    PipeId out = rig->open(0x01);
    std::vector<Buffer> buffers(4, audioOut(0x11));
    std::atomic<uint64_t> nextFrame{rig->frame() + 50};
    std::atomic<int> slot{0}, refused{0}, completed{0};
    const uint64_t first = nextFrame;
    std::function<void()> submit = [&] {
        int s = slot++ % 4;
        uint64_t f = nextFrame.fetch_add(4);
        IsocCompletionFn again = [&](Status, const IsocFrame*, uint32_t) {
            ++completed;
            if (completed <= 20) submit();
        };
        if (rig->bus->submitIsoc(out, buffers[size_t(s)].transfer(f), again) != Status::Ok) ++refused;
    };
    for (int i = 0; i < 3; ++i) submit();
    rig->toFrame(first + 100);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(completed.load(), 23);
    auto got = rig->device->received(0x01);
    ASSERT_EQ(got.size(), 23 * 4 * perFrame);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].frame, first + i / perFrame) << i;  // no gap
}

TEST_P(BusData, ABlockingCompletionDoesNotHoldUpTheOthers) {
    // A controller whose completions run on threads (not as one workloop).
    RigOptions o;
    o.speed = GetParam();
    o.controller.completionContext = CompletionContext::Threads;
    rig = std::make_unique<Rig>(o);
    rig->configure();
    PipeId out = rig->open(0x01);
    PipeId in = rig->open(high ? 0x85 : 0x84);
    Buffer w = audioOut();
    Buffer r;
    r.counts.assign(1, high ? 64 : 294);
    r.bytes.assign(r.counts[0], 0);
    const uint64_t start = rig->frame() + 2;
    // The write's completion sleeps 20 ms, as a driver's stop path does.
    ASSERT_EQ(rig->bus->submitIsoc(out, w.transfer(start),
                                   [&](Status s, const IsocFrame*, uint32_t) {
                                       sim::sleepFor(20 * kNsPerMs);
                                       rec.add(Event{s, 0, 0, {}, {}, 1});
                                   }),
              Status::Ok);
    std::vector<Buffer> reads(10, r);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(
            rig->bus->submitIsoc(in, reads[size_t(i)].transfer(start + 4 + uint64_t(i)), rec.isoc(10 + i)),
            Status::Ok);
    rig->toFrame(start + 30);
    auto events = rec.events();
    ASSERT_EQ(events.size(), 11u);
    for (auto& e : events) {
        if (e.tag == 1)
            EXPECT_EQ(e.atNs, rig->bus->frameTimeNs(start + 4) + 20 * kNsPerMs);
        else  // read i ends after its one frame, on time, while the write's completion sleeps
            EXPECT_EQ(e.atNs, rig->bus->frameTimeNs(start + 5 + uint64_t(e.tag - 10))) << e.tag;
    }
}

TEST_P(BusData, InterruptInDeliversQueuedPacketsAsShortTransfers) {
    PipeId in = rig->open(0x83);
    std::vector<std::vector<uint8_t>> bufs(3, std::vector<uint8_t>(42, 0));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(rig->bus->submitData(in, DataTransfer{bufs[size_t(i)].data(), 42, 0, 0}, rec.data(i)),
                  Status::Ok);
    rig->frames(20);
    EXPECT_EQ(rec.size(), 0u);  // nothing to say yet: the reads wait
    rig->device->queueInPacket(0x83, {1, 2, 3});
    rig->device->queueInPacket(0x83, {4, 5});
    rig->frames(3);
    auto events = rec.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].tag, 0);
    EXPECT_EQ(events[0].actual, 3u);
    EXPECT_EQ(events[1].actual, 2u);
    EXPECT_EQ(bufs[0][2], 3);
    EXPECT_EQ(bufs[1][1], 5);
}

TEST_P(BusData, AShortPacketEndsAnInTransferWithNoData) {
    PipeId in = rig->open(0x83);
    rig->device->scriptEndpoint(0x83, EndpointFault::shortPacket());
    rig->device->queueInPacket(0x83, {1, 2, 3});
    std::vector<std::vector<uint8_t>> bufs(2, std::vector<uint8_t>(42, 0));
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(rig->bus->submitData(in, DataTransfer{bufs[size_t(i)].data(), 42, 0, 0}, rec.data(i)),
                  Status::Ok);
    rig->frames(5);
    auto events = rec.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, Status::Ok);
    EXPECT_EQ(events[0].actual, 0u);
    EXPECT_EQ(events[1].actual, 3u);  // the device's packet waited for the next read
    EXPECT_EQ(bufs[1][2], 3);
}

TEST_P(BusData, BulkTimeOutsEndATransferWithWhatCame) {
    PipeId in = rig->open(0x83);
    std::vector<uint8_t> data(64);
    uint64_t t0 = Clock::now();
    TransferResult r = rig->bus->data(in, DataTransfer{data.data(), 64, 30, 0});
    EXPECT_EQ(r.status, Status::Timeout);
    EXPECT_EQ(r.actual, 0u);
    EXPECT_GE(Clock::now() - t0, 30 * kNsPerMs);
    EXPECT_LE(Clock::now() - t0, 31 * kNsPerMs);
}

TEST_P(BusData, AStalledPipeHaltsUntilTheHaltIsCleared) {
    const uint8_t address = 0x83;
    PipeId in = rig->open(address);
    rig->device->scriptEndpoint(address, EndpointFault::stall());
    rig->device->queueInPacket(address, {1});
    std::vector<uint8_t> a(8), b(8), c(8);
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{a.data(), 8, 0, 0}, rec.data(1)), Status::Ok);
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{b.data(), 8, 0, 0}, rec.data(2)), Status::Ok);
    rig->frames(3);
    auto events = rec.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, Status::Stall);
    EXPECT_EQ(events[1].status, Status::Returned);
    EXPECT_TRUE(rig->bus->pipeHalted(in));
    EXPECT_EQ(rig->bus->submitData(in, DataTransfer{c.data(), 8, 0, 0}, rec.data(3)), Status::Stall);
    // Clearing only the host side: the device's endpoint is still halted.
    rig->bus->clearPipeHalt(in);
    EXPECT_EQ(rig->bus->data(in, DataTransfer{c.data(), 8, 0, 0}).status, Status::Stall);
    rig->bus->clearPipeHalt(in);
    EXPECT_EQ(rig->request({0x02, kClearFeature, 0, address, 0}).status, Status::Ok);
    TransferResult r = rig->bus->data(in, DataTransfer{c.data(), 8, 0, 0});
    EXPECT_EQ(r.status, Status::Ok);
    EXPECT_EQ(r.actual, 1u);
}

struct FaultCase {
    const char* name;
    EndpointFault fault;
    // events, the device, and when the first transfer began
    std::function<void(const std::vector<Event>&, OrvexDevice&, uint64_t start)> check;
};

TEST_P(BusData, EndpointFaultsOnAnIsochronousStream) {
    const FaultCase cases[] = {
        {"ErrorOnOneEntry", EndpointFault::failWith(Status::CrcError).skip(2),
         [](const std::vector<Event>& e, OrvexDevice& d, uint64_t) {
             ASSERT_EQ(e.size(), 2u);
             EXPECT_EQ(e[0].status, Status::CrcError);
             EXPECT_EQ(e[0].frames[2].status, Status::CrcError);
             EXPECT_EQ(e[0].frames[2].actCount, 0);
             EXPECT_EQ(e[0].frames[1].status, Status::Ok);
             EXPECT_EQ(e[0].frames[3].status, Status::Ok);
             EXPECT_EQ(e[1].status, Status::Ok);
             EXPECT_EQ(d.receivedPackets(0x01), e[0].frames.size() * 2 - 1);
         }},
        {"DroppedPacketsNeverReachTheDevice", EndpointFault::drop().skip(1).times(2),
         [](const std::vector<Event>& e, OrvexDevice& d, uint64_t) {
             ASSERT_EQ(e.size(), 2u);
             EXPECT_EQ(e[0].status, Status::Ok);  // the host cannot tell
             EXPECT_EQ(d.receivedPackets(0x01), e[0].frames.size() * 2 - 2);
             // The device's stream knows of the gap: where, and how many frames.
             const std::vector<OrvexLostPacket> lost = d.audio().lostPackets();
             ASSERT_EQ(lost.size(), 2u);
             EXPECT_EQ(lost[0].beforeFrame, lost[1].beforeFrame);
             EXPECT_EQ(lost[0].stream, lost[1].stream);
             EXPECT_GT(lost[0].frames, 0u);
             EXPECT_EQ(d.audio().outputStats().lostPackets, 2u);
             EXPECT_EQ(d.audio().outputStats().lostFrames, uint64_t(lost[0].frames) + lost[1].frames);
         }},
        {"LateCompletion", EndpointFault::late(6),
         [](const std::vector<Event>& e, OrvexDevice&, uint64_t start) {
             ASSERT_EQ(e.size(), 2u);
             // The second transfer's completion overtakes the late first one.
             EXPECT_EQ(e[0].tag, 2);
             EXPECT_EQ(e[1].tag, 1);
             EXPECT_EQ(e[1].atNs, (start + 4) * kFrameNs + 6 * kNsPerMs);
         }},
        {"MissingCompletionComesBackOnAbort", EndpointFault::missing(),
         [](const std::vector<Event>& e, OrvexDevice&, uint64_t) {
             ASSERT_EQ(e.size(), 2u);
             EXPECT_EQ(e[0].tag, 2);
             EXPECT_EQ(e[1].tag, 1);
             EXPECT_EQ(e[1].status, Status::Aborted);
         }},
        {"UnplugMidStream", EndpointFault::unplug(),
         [](const std::vector<Event>& e, OrvexDevice& d, uint64_t) {
             ASSERT_EQ(e.size(), 2u);
             EXPECT_EQ(e[0].status, Status::NotResponding);
             EXPECT_EQ(e[1].status, Status::NotResponding);
             EXPECT_FALSE(d.state().connected);
         }},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        RigOptions o;
        o.speed = GetParam();
        Recorder local;
        std::atomic<int> detached{0};
        Rig r(o);
        r.configure();
        r.bus->setDetachListener([&](DeviceId) { ++detached; });
        EndpointFault f = c.fault;
        if (f.kind == EndpointFault::Kind::Unplug) f.after = 2 * perFrame;
        r.device->scriptEndpoint(0x01, f);
        PipeId out = r.open(0x01);
        Buffer a = audioOut(), b = audioOut();
        const uint64_t start = r.frame() + 2;
        ASSERT_EQ(r.bus->submitIsoc(out, a.transfer(start), local.isoc(1)), Status::Ok);
        ASSERT_EQ(r.bus->submitIsoc(out, b.transfer(start + 4), local.isoc(2)), Status::Ok);
        r.toFrame(start + 20);
        r.bus->abortPipe(out);
        Clock::settle();
        c.check(local.events(), *r.device, start);
        EXPECT_EQ(detached.load(), c.fault.kind == EndpointFault::Kind::Unplug ? 1 : 0);
    }
}

TEST_P(BusData, DefaultProducersGiveTheNominalStream) {
    // 44100 Hz: 441 frames in 10 ms, spread over the entries. Feedback entries
    // carry 3 bytes each (the frames of their interval in byte 0); the
    // full-speed audio input carries the frames of 2 channels of 3 bytes.
    const uint8_t address = high ? 0x85 : 0x84;
    const uint16_t req = high ? 64 : 294;
    PipeId in = rig->open(address);
    Buffer b;
    b.counts.assign(10, req);
    b.bytes.assign(10 * req, 0xAA);
    const uint64_t start = rig->frame() + 2;
    ASSERT_EQ(rig->bus->submitIsoc(in, b.transfer(start), rec.isoc()), Status::Ok);
    rig->toFrame(start + 10);
    ASSERT_EQ(rec.size(), 1u);
    const Event e = rec.events()[0];
    unsigned frames = 0;
    for (unsigned i = 0; i < 10; ++i) {
        const IsocFrame& f = e.frames[i];
        if (high) {
            EXPECT_EQ(f.actCount, 3);
            frames += b.bytes[i * req];
        } else {
            EXPECT_EQ(f.actCount % 6, 0);
            frames += f.actCount / 6;
        }
    }
    EXPECT_EQ(frames, 441u);
}

TEST_P(BusData, ResetAbortsTheTransfersOfTheDevice) {
    PipeId out = rig->open(0x01);
    Buffer a = audioOut();
    ASSERT_EQ(rig->bus->submitIsoc(out, a.transfer(rig->frame() + 5), rec.isoc()), Status::Ok);
    ASSERT_EQ(rig->bus->resetDevice(rig->id), Status::Ok);
    Clock::settle();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec.events()[0].status, Status::Aborted);
    // The endpoint is not configured any more: nothing reaches the device.
    Buffer b = audioOut();
    ASSERT_EQ(rig->bus->submitIsoc(out, b.transfer(rig->frame() + 2), rec.isoc()), Status::Ok);
    rig->frames(7);
    EXPECT_EQ(rig->device->receivedPackets(0x01), 0u);
    EXPECT_EQ(rec.events()[1].status, Status::Ok);  // OUT: the host cannot tell
}

TEST_P(BusData, PeriodicPipesHoldBandwidth) {
    const uint32_t total = rig->bus->bandwidthTotal();
    EXPECT_EQ(rig->bus->bandwidthAvailable(), total);
    PipeId out = rig->open(0x01);
    const uint32_t packet = high ? 288 : 294;
    EXPECT_EQ(rig->bus->bandwidthAvailable(), total - packet);
    EXPECT_EQ(rig->bus->setPipePolicy(out, 276, 0), Status::Ok);
    EXPECT_EQ(rig->bus->pipeBandwidth(out), 276u);
    EXPECT_EQ(rig->bus->setPipePolicy(out, packet + 1, 0), Status::BadArgument);
    PipeId bulk = rig->open(0x02);
    EXPECT_EQ(rig->bus->setPipePolicy(bulk, 64, 0), Status::BadArgument);
    EXPECT_EQ(rig->bus->bandwidthAvailable(), total - 276);
    rig->bus->closePipe(out);
    EXPECT_EQ(rig->bus->bandwidthAvailable(), total);
}

INSTANTIATE_TEST_SUITE_P(Speeds, BusData, ::testing::Values(Speed::High, Speed::Full), speedLabel);

// A controller that has run for long: its frame numbers pass 2^31 and 2^32
// (25 and 50 days of frames) in the middle of a stream, and every entry is
// served at its own frame.
TEST(Bus, FrameNumbersPassTheirWrapsInTheMiddleOfAStream) {
    for (uint64_t wrap : {1ull << 31, 1ull << 32}) {
        SCOPED_TRACE(wrap);
        RigOptions o;
        o.controller.frameOffset = frameOffsetFor(wrap - 6);
        Rig rig(o);
        rig.configure();
        ASSERT_LT(rig.frame() + 2, wrap);  // what the rig did on the bus took a few frames
        Recorder rec;
        PipeId out = rig.open(0x01);
        std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(32 * 36, 0x11));
        const uint64_t start = rig.frame() + 2;
        for (size_t i = 0; i < buffers.size(); ++i) {
            IsocTransfer t;
            t.data = buffers[i].data();
            t.length = buffers[i].size();
            t.frameStart = start + 4 * i;
            t.reqCounts.assign(32, 36);
            ASSERT_EQ(rig.bus->submitIsoc(out, t, rec.isoc(int(i))), Status::Ok);
        }
        rig.toFrame(start + 17);
        ASSERT_EQ(rec.size(), 4u);
        const auto got = rig.device->received(0x01);
        ASSERT_EQ(got.size(), 128u);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame, start + i / 8) << i;
        for (const Event& e : rec.events()) EXPECT_EQ(e.status, Status::Ok);
    }
}

// ---- the bus itself ----

// Only the high-speed device records over bulk.
TEST(Bus, BulkInLandsPacketByPacketBeforeTheCompletion) {
    Recorder rec;
    auto rig = std::make_unique<Rig>();
    rig->configure();
    PipeId in = rig->open(0x84);
    std::vector<uint8_t> data(32768, 0xAA);
    ASSERT_EQ(rig->bus->submitData(in, DataTransfer{data.data(), 32768, 50, 50}, rec.data()), Status::Ok);
    // The device paces 512-byte blocks at the rate (4 frames a block here):
    // after 2 ms part of the transfer has landed, in order, and it has not completed.
    rig->frames(2);
    size_t landed = 0;
    while (landed < 64 && data[landed * 512 + 511] != 0xAA) ++landed;
    EXPECT_GT(landed, 10u);
    EXPECT_LT(landed, 64u);
    for (size_t i = landed; i < 64; ++i) ASSERT_EQ(data[i * 512 + 511], 0xAA) << "block " << i;
    EXPECT_EQ(rec.size(), 0u);
    rig->frames(6);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec.events()[0].status, Status::Ok);
    EXPECT_EQ(rec.events()[0].actual, 32768u);
}

TEST(Bus, FrameNumbersCountMillisecondsOfMachineTime) {
    ControllerOptions o;
    o.frameOffset = (1ull << 32) - Clock::now() / kNsPerMs - 2;  // the frame number passes 2^32 soon
    HostController bus(o);
    uint64_t f = bus.frameNumber();
    Clock::advanceTo(bus.frameTimeNs(f + 1));
    EXPECT_EQ(bus.frameNumber(), f + 1);
    EXPECT_EQ(bus.microframe(), 0);
    Clock::advance(3 * kMicroframeNs);
    EXPECT_EQ(bus.microframe(), 3);
    Clock::advance(5 * kMicroframeNs);
    EXPECT_EQ(bus.frameNumber(), f + 2);
    EXPECT_GE(bus.frameNumber(), 1ull << 32);
    ControllerOptions full;
    full.speed = Speed::Full;
    HostController slow(full);
    Clock::advance(3 * kMicroframeNs);
    EXPECT_EQ(slow.microframe(), 0);
}

TEST(Bus, HubsGiveLocationIDsAndSpeeds) {
    HostController bus;
    EXPECT_EQ(bus.info(bus.rootHub()).locationID, 0x14000000u);
    EXPECT_TRUE(bus.info(bus.rootHub()).isHub);
    DeviceId hub = bus.attach(std::make_shared<Hub>(4, Speed::Full), {2});
    ASSERT_NE(hub, kNoDeviceId);
    auto device = std::make_shared<OrvexDevice>();
    Status s;
    DeviceId id = bus.attach(device, {2, 3}, &s);
    ASSERT_NE(id, kNoDeviceId) << statusName(s);
    DeviceInfo info = bus.info(id);
    EXPECT_EQ(info.locationID, 0x14230000u);
    EXPECT_EQ(info.parent, hub);
    EXPECT_EQ(info.speed, Speed::Full);  // behind a full-speed hub
    EXPECT_EQ(device->state().speed, Speed::Full);
    EXPECT_EQ(bus.attach(std::make_shared<OrvexDevice>(), {2, 3}, &s), kNoDeviceId);
    EXPECT_EQ(s, Status::Busy);
    EXPECT_EQ(bus.attach(std::make_shared<OrvexDevice>(), {3, 1}, &s), kNoDeviceId);
    EXPECT_EQ(s, Status::NotFound);
    // A hub's own descriptor says it is one.
    uint8_t d[18] = {};
    ControlTransfer t;
    t.setup = {0x80, kGetDescriptor, 0x0100, 0, 18};
    t.data = d;
    ASSERT_EQ(bus.control(bus.pipeZero(hub), t).status, Status::Ok);
    EXPECT_EQ(d[4], 9);
    bus.detach(hub);  // and the device goes with it
    EXPECT_FALSE(device->state().connected);
    EXPECT_FALSE(bus.info(id).connected);
}

// Bytes the heap holds now, mapped blocks too (0 where the allocator does not say).
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 0;
#else
    return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
#else
    return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// Plugging in and out again and again: a detached device's memory goes once
// its transfers have ended (aborted with it, late and held-back completions
// too), whether the host unplugged it or it left by itself, and the pipes a
// host closes afterwards find no device.
TEST(Bus, ADetachedDeviceGoesWithItsLastTransfer) {
    HostController bus;
    Recorder rec;
    std::vector<uint8_t> out(64 * 36), in(8192);
    size_t heapAfterWarmUp = 0;
    constexpr int kPlugs = 60, kWarmUp = 10;
    for (int i = 0; i < kPlugs; ++i) {
        SCOPED_TRACE("plug " + std::to_string(i));
        auto device = std::make_shared<OrvexDevice>();
        std::weak_ptr<OrvexDevice> watch = device;
        const DeviceId id = bus.attach(device, {1});
        ASSERT_NE(id, kNoDeviceId);
        ControlTransfer t;
        t.completionTimeoutMs = 500;
        for (SetupPacket s :
             {SetupPacket{0x00, kSetConfiguration, 1, 0, 0}, SetupPacket{0x01, kSetInterface, 1, 0, 0},
              SetupPacket{0x01, kSetInterface, 1, 1, 0}}) {
            t.setup = s;
            ASSERT_EQ(bus.control(bus.pipeZero(id), t).status, Status::Ok);
        }
        ConfigurationDescriptor config;
        const DeviceInfo info = bus.info(id);
        ASSERT_TRUE(
            parseConfiguration(info.configurations[0].data(), info.configurations[0].size(), config).ok);
        PipeId iso = kNoPipe, bulk = kNoPipe;
        ASSERT_EQ(bus.openPipe(id, *config.anyEndpoint(0x01), &iso), Status::Ok);
        ASSERT_EQ(bus.openPipe(id, *config.anyEndpoint(0x84), &bulk), Status::Ok);
        // One completion comes late, one never comes until the pipe goes.
        device->scriptEndpoint(0x84, EndpointFault::late(50));
        device->scriptEndpoint(0x84, EndpointFault::missing());
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ(bus.submitData(bulk, DataTransfer{in.data(), 512, 0, 0}, rec.data(k)), Status::Ok);
        IsocTransfer x;
        x.data = out.data();
        x.length = out.size();
        x.frameStart = bus.frameNumber() + 2;
        x.reqCounts.assign(64, 36);
        ASSERT_EQ(bus.submitIsoc(iso, x, rec.isoc(9)), Status::Ok);
        Clock::advance(3 * kNsPerMs);
        if (i % 2)
            bus.detach(id);
        else
            device->unplug();  // it leaves by itself, at the bus's next look
        device.reset();
        Clock::advance(2 * kNsPerMs);
        EXPECT_FALSE(bus.info(id).connected);
        // The host closes its pipes afterwards; a transfer on them finds no device.
        EXPECT_EQ(bus.submitData(bulk, DataTransfer{in.data(), 512, 0, 0}, rec.data()), Status::NoDevice);
        bus.closePipe(iso);
        bus.closePipe(bulk);
        bus.closePipe(bus.pipeZero(id));
        EXPECT_EQ(bus.openPipe(id, *config.anyEndpoint(0x01), &iso), Status::NoDevice);
        EXPECT_EQ(bus.resetDevice(id), Status::NoDevice);
        Clock::advance(2 * kNsPerMs);
        EXPECT_TRUE(watch.expired()) << "the controller still holds the detached device";
        if (i == kWarmUp) heapAfterWarmUp = heapInUse();
    }
    // Every transfer completed, none twice.
    EXPECT_EQ(rec.size(), size_t(kPlugs) * 4);
    // And what the plugs leave behind stays well below one device's records.
    if (heapAfterWarmUp) {
        EXPECT_LT(heapInUse(), heapAfterWarmUp + 256 * 1024);
    }
}

TEST(Bus, TheSameRunGivesTheSameTimes) {
    auto run = [] {
        Recorder rec;
        std::vector<std::pair<uint64_t, int>> times;         // since the run began, and which transfer
        Clock::advance(kNsPerMs - Clock::now() % kNsPerMs);  // every run starts at a frame boundary
        const uint64_t t0 = Clock::now();
        {
            Rig rig;
            rig.configure();
            PipeId out = rig.open(0x01), fb = rig.open(0x85), bulk = rig.open(0x84), midi = rig.open(0x83);
            std::vector<uint8_t> w(32 * 36), r(4 * 64), b(32768), m(42);
            IsocTransfer tw;
            tw.data = w.data();
            tw.length = w.size();
            tw.frameStart = rig.frame() + 3;
            tw.reqCounts.assign(32, 36);
            IsocTransfer tr = tw;
            tr.data = r.data();
            tr.length = r.size();
            tr.reqCounts.assign(4, 64);
            EXPECT_EQ(rig.bus->submitIsoc(out, tw, rec.isoc(1)), Status::Ok);
            EXPECT_EQ(rig.bus->submitIsoc(fb, tr, rec.isoc(2)), Status::Ok);
            EXPECT_EQ(rig.bus->submitData(bulk, DataTransfer{b.data(), 32768, 0, 0}, rec.data(3)),
                      Status::Ok);
            EXPECT_EQ(rig.bus->submitData(midi, DataTransfer{m.data(), 42, 0, 0}, rec.data(4)), Status::Ok);
            rig.frames(2);
            rig.device->queueInPacket(0x83, {0x90, 0x40, 0x7F});
            rig.frames(20);
            for (auto& e : rec.events()) times.emplace_back(e.atNs - t0, e.tag);
        }
        return times;
    };
    auto a = run();
    auto b = run();
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace simtest
