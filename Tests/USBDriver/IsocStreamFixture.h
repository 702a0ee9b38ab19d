// The product configured by a client and its isochronous transport started
// as the stream start does it (frame pattern, input ring under its lock,
// positions reset, the device's rate, the real-time service installed), with
// what a test needs to follow the stream: the frame lists the driver queued,
// compared with what the simulated Orvex received, and its state changes.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <DriverData.h>
#include <KVIsocRB.h>
#include <KVPipeDescriptor.h>
#include <QS_StateChange.h>

#include "ClientFixture.h"
#include "StateChanges.h"

// Every write the driver queued, by its first bus frame: the audio frames
// of each frame-list entry. Taken from the blocks while they are in flight
// (a block is reused only 16 ms later, so a poll every few milliseconds sees
// each one).
class QueuedWrites {
  public:
    using Entries = std::array<uint32_t, KVIsocRB::kMaxEntries>;

    void poll(const IsocData& ring) {
        for (const KVIsocRB* rb : ring.mRBs) {
            if (!rb || !rb->isInUse() || rb->mFirstFrame == 0) continue;
            Write& w = m_writes[uint32_t(rb->mFirstFrame)];
            w.entries = rb->mNumEntries;
            for (int32_t i = 0; i < rb->mNumEntries; ++i) w.frames[size_t(i)] = rb->mFrameInfo[i].mNumFrames;
        }
    }

    // Checks every packet the device took against the entry that made it;
    // returns the packets checked. A packet no write explains is a failure.
    size_t check(const std::vector<sim::OrvexOutputPacket>& packets, bool microframes) const {
        size_t checked = 0;
        for (const sim::OrvexOutputPacket& p : packets) {
            auto it = m_writes.upper_bound(uint32_t(p.frame));
            if (it == m_writes.begin()) {
                ADD_FAILURE() << "packet at frame " << p.frame << " before any write";
                continue;
            }
            --it;
            const uint32_t ms = uint32_t(p.frame) - it->first;
            const uint32_t entry = microframes ? ms * 8 + p.microframe : ms;
            if (ms >= 4 || entry >= uint32_t(it->second.entries)) {
                ADD_FAILURE() << "packet at frame " << p.frame << " after the write of " << it->first;
                continue;
            }
            EXPECT_EQ(p.frames, it->second.frames[entry])
                << "frame " << p.frame << " microframe " << int(p.microframe) << " of the write at "
                << it->first;
            ++checked;
        }
        return checked;
    }

    size_t writes() const { return m_writes.size(); }
    uint32_t firstFrame() const { return m_writes.empty() ? 0 : m_writes.begin()->first; }
    void forgetBefore(uint32_t frame) { m_writes.erase(m_writes.begin(), m_writes.lower_bound(frame)); }

  private:
    struct Write {
        int32_t entries = 0;
        Entries frames{};
    };
    std::map<uint32_t, Write> m_writes;
};

class IsocStreamFixture : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        if (HasFatalFailure()) return;
        changes = std::make_unique<StateChanges>(service);
    }

    void TearDown() override {
        if (device && device->m_bStreamingStarted) device->rtsIsocAudioStop(true);
        run(10);
        changes.reset();
        connection.reset();
        ClientFixture::TearDown();
    }

    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.rates = {44100, 48000, 88200, 96000};
        return o;
    }

    // Runs the clock on by `ms`, and a nanosecond more (a pass due at the
    // very end then runs too).
    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs + 1);
        sim::Clock::settle();
    }
    // Runs `ms` milliseconds, polling the queued writes every 2.
    void runPolling(uint64_t ms) {
        for (uint64_t t = 0; t < ms; t += 2) {
            run(2);
            writes.poll(device->mIsocOut);
        }
    }

    // Configures through an Audio Server connection (request 6), as the
    // plug-in does: 2 channels each way at 24 bits, 44100 Hz (the product's
    // one format). Another rate is then set as the kernel's own setting, for
    // the frame pattern and the device's clock.
    void configure(uint32_t rate = 44100) {
        if (!connection) {
            connection = open(3);
            ASSERT_NE(connection, nullptr);
            ASSERT_EQ(connection->call(0, {}, nullptr, 0), kIOReturnSuccess);
        }
        // As request 6 configures, without the stream start that follows it:
        // these tests start the transport themselves.
        device->mCurrentSettings = {44100, 2, 24, 2, 24, 0};
        {
            UserDispatchLock hold(service, "IsocStreamFixture::configure");
            ASSERT_EQ(service->reqConfigureDevice(), kIOReturnSuccess);
        }
        device->setConfigured(true);
        ASSERT_TRUE(device->isConfigured());
        device->mCurrentSettings.iFrequency = rate;
    }

    // The connection's output ring, attached as the Audio Server plug-in's
    // start-hardware does it.
    AudioSM* attachClient() {
        void* p = nullptr;
        EXPECT_EQ(connection->map(sim::kOrvexASOutputRing, &p), kIOReturnSuccess);
        IOReturn status = kIOReturnError;
        startHardware(*connection, &status);
        EXPECT_EQ(status, kIOReturnSuccess);
        return static_cast<AudioSM*>(p);
    }

    // What the stream start does around the transport's own start.
    void startStream() {
        const QsChannelSettings s = *device->getCurrentSettings();
        service->setFrequency(device->m_pcInPipeIsoc, device->m_pcBulkInPipe, int(s.iFrequency));
        if (device->m_pcOutPipeIsoc)
            service->setFrequency(device->m_pcOutPipeIsoc, nullptr, int(s.iFrequency));
        device->initFramePattern();
        ASSERT_NE(device->mcAudioSM_In.lock(SharedMemory::kLockStreamStart), nullptr);
        device->mInputRing.init(s.iInChannels ? s.iInChannels : s.iOutChannels, s.iFrequency);
        device->m_uLastServicedBusFrame = 0;
        device->m_uOutputPosition = 0;
        startFrame = service->getCurrentFrame() + 50;
        device->rtsIsocAudioRun();
        device->mcAudioSM_In.unlock();
        if (!device->m_bStreamingStarted) return;
        const KVRealtimeServiceRow* row = device->chooseRealtimeService();
        ASSERT_NE(row, nullptr);
        device->mRTThread.setService(row->service);
        writes.poll(device->mIsocOut);
    }

    // Runs the clock to bus frame `frame` (and a nanosecond into it),
    // polling the queued writes on the way.
    void toFrame(uint64_t frame) { toTime(m_bus->controller().frameTimeNs(frame) + 1); }
    void toTime(uint64_t ns) {
        while (sim::Clock::now() + 2 * sim::kNsPerMs < ns) {
            run(2);
            if (device) writes.poll(device->mIsocOut);
        }
        sim::Clock::advanceTo(ns);
        sim::Clock::settle();
        if (device) writes.poll(device->mIsocOut);
    }

    // Runs the clock through bus frame `frame`: every service pass of that
    // frame has run, none of the next.
    void throughFrame(uint64_t frame) { toTime(m_bus->controller().frameTimeNs(frame + 1) - 1); }

    size_t brokenStreams() const { return changes->countOf(STC_STREAM_BROKEN); }

    // Transfers of the ring submitted and not completed yet.
    static int inFlight(const IsocData& ring) {
        int n = 0;
        for (const KVIsocRB* rb : ring.mRBs) n += rb && rb->isInUse() && !rb->mbCallbackDone;
        return n;
    }
    static bool allZero(const KVIsocRB& rb) {
        for (uint32_t i = 0; i < rb.mUsableSize; ++i)
            if (rb.mpBytes[i]) return false;
        return true;
    }
    // Frames of output slot `slot` (one millisecond) of a write.
    static uint32_t slotFrames(const KVIsocRB& rb, int slot) {
        const int per = rb.mbMicroFrames ? 8 : 1;
        uint32_t n = 0;
        for (int i = slot * per; i < (slot + 1) * per; ++i) n += rb.mFrameInfo[i].mNumFrames;
        return n;
    }

    std::unique_ptr<sim::OrvexConnection> connection;
    std::unique_ptr<StateChanges> changes;
    QueuedWrites writes;
    uint32_t startFrame = 0;
};

class IsocStreamFullSpeed : public IsocStreamFixture {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o = IsocStreamFixture::options();
        o.maxSpeed = sim::usb::Speed::Full;
        return o;
    }
};
