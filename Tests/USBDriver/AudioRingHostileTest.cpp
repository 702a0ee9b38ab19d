// A client that writes nonsense into the header and time-stamp words of the
// rings it maps (channel and frame counts, counts and positions of the
// history, the lock word, the timing records) while the kernel writes frames
// and time stamps into them. The kernel keeps its own shape: every copy it
// makes stays inside the ring and inside its own buffers (which are heap
// blocks of exactly their size, so ASan sees a byte too far), and no
// arithmetic on those words overflows (UBSan).
//
// The scribbles are drawn from a seed; ORVEX_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <DriverData.h>
#include <PCMConverters.h>
#include <mach/mach_time.h>

#include "ClientFixture.h"

namespace {

uint64_t seedOfRun() {
    const char* given = std::getenv("ORVEX_SEED");
    return given ? std::strtoull(given, nullptr, 0) : 20240917;
}

struct Field {
    const char* name;
    size_t offset, width;
};

#define RING_FIELD(member)                                          \
    Field {                                                         \
#member, offsetof(AudioSM, member), sizeof(AudioSM::member) \
    }
#define TS_FIELD(member)                                                              \
    Field {                                                                           \
#member, offsetof(AudioSM, mTimeStamps) + offsetof(TimeStampsBuffer, member), \
            sizeof(TimeStampsBuffer::member)                                          \
    }

// Every word of the control block a client can write, but the samples.
const Field kFields[] = {
    RING_FIELD(mChannels),
    RING_FIELD(mFrames),
    RING_FIELD(mClientState),
    RING_FIELD(mClientFramePos),
    RING_FIELD(mTimebaseNumer),
    RING_FIELD(mTimebaseDenom),
    RING_FIELD(mAnchorHostTime),
    RING_FIELD(mZeroHostTime),
    RING_FIELD(mZeroSampleTime),
    RING_FIELD(mZeroSeed),
    RING_FIELD(mSampleRate),
    RING_FIELD(mWritePos),
    RING_FIELD(mWriteOffset),
    RING_FIELD(mPublishInterval),
    RING_FIELD(mPublished),
    RING_FIELD(mRingPeriod),
    RING_FIELD(mWriteCounter),
    TS_FIELD(mCount),
    TS_FIELD(mLockWord),
    TS_FIELD(mRunningFramePos),
    TS_FIELD(mCopiedCount),
    TS_FIELD(mFirstHostTime),
    TS_FIELD(mFirstFramePos),
    Field{"mTSData", offsetof(AudioSM, mTSData), 2 * sizeof(AudioTSData)},
    Field{"mTSAccumulator", offsetof(AudioSM, mTSAccumulator), sizeof(AudioTSData)},
    Field{"history entries", offsetof(AudioSM, mTimeStamps) + offsetof(TimeStampsBuffer, mHostTime),
          offsetof(TimeStampsBuffer, mLockWord) - offsetof(TimeStampsBuffer, mHostTime)},
};

// Scribbles one field (or 8 bytes of a larger one) of a mapped ring.
class Scribbler {
  public:
    Scribbler(void* view, uint64_t seed) : m_view(static_cast<uint8_t*>(view)), m_rng(seed) {}

    void scribble() {
        const Field& f = kFields[m_rng() % (sizeof kFields / sizeof kFields[0])];
        const size_t width = f.width < 8 ? f.width : 8;
        const size_t at = f.offset + (f.width > 8 ? (m_rng() % (f.width / 4 - 1)) * 4 : 0);
        const uint64_t value = nasty();
        std::memcpy(m_view + at, &value, width);
    }

  private:
    uint64_t nasty() {
        static const uint64_t kValues[] = {
            0,      1,     2,    0xFFFFFFFFull, 0x80000000ull, 0x7FFFFFFF,           131072,
            131073, 65536, 4096, ~0ull,         1ull << 63,    0xFFFFFFFFFFFFFFFEull};
        if (m_rng() % 4 == 0) return uint64_t(m_rng()) << 32 | m_rng();
        return kValues[m_rng() % (sizeof kValues / sizeof kValues[0])];
    }

    uint8_t* m_view;
    std::mt19937 m_rng;
};

// The kernel's round on a ring, as the writers, readers and completions do
// it; its buffers are exactly as large as the kernel's shape asks.
void kernelRound(KVAudioRing& ring, std::mt19937& rng, uint64_t hostTime) {
    const uint32_t channels = ring.channels();
    const uint32_t n = 1 + rng() % 96;
    std::vector<int32_t> frames(size_t(n) * channels, int32_t(hostTime));
    ring.writeFrames(frames.data(), n, rng() % 2 ? 0 : uint32_t(rng()));
    ring.writeTimestamp(hostTime);
    ring.AddTimeStamp(hostTime, n, rng() % 8 != 0);
    std::vector<int32_t> back(size_t(n) * channels);
    uint32_t position = uint32_t(rng());
    uint64_t host = 0;
    ring.read(position, back.data(), n, host, rng() % 2 ? audioInt32CopySet : audioInt32CopyAdd);
    ring.GetTimeStamp(uint32_t(rng()));
    uint32_t frame = 0;
    ring.GetLastTimeStamp(host, frame);
}

class HostileClient : public ClientFixture {
  protected:
    void TearDown() override {
        if (device) device->m_bStreamingStarted = 0;
        ClientFixture::TearDown();
    }
};

TEST_F(HostileClient, ScribblesOnItsOutputRingLeaveTheKernelInBounds) {
    const uint64_t seed = seedOfRun();
    SCOPED_TRACE("ORVEX_SEED=" + std::to_string(seed));
    auto c = open(3);
    void* view = nullptr;
    ASSERT_EQ(c->map(sim::kOrvexASOutputRing, &view), kIOReturnSuccess);
    DriverSM* block = mapDriverBlock(*c);
    IOReturn status = kIOReturnError;
    startHardware(*c, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    KVAudioRing* ring = device->m_pDriverData->slot(0).mAudioSM;
    ASSERT_NE(ring, nullptr);
    ring->init(8, 48000);
    AudioSM* kernelView = ring->shared();
    ASSERT_NE(static_cast<void*>(kernelView), view);  // the same pages at another address

    Scribbler client(view, seed);
    std::mt19937 rng(uint32_t(seed >> 1));
    device->m_bStreamingStarted = 1;
    auto copy = std::make_unique<QS_TimeStampsBufferData>();
    for (int i = 0; i < 4000; ++i) {
        for (int k = 0; k < 3; ++k) client.scribble();
        if (i % 50 == 0) sim::Clock::advance(sim::kNsPerMs);
        kernelRound(*ring, rng, mach_absolute_time() + uint64_t(i));
        if (i % 7 == 0) ring->CopyData(*copy);
        if (i % 11 == 0) KVDevice::rtsIsocOutBulkIn(device);  // starts the slot when it claims to be pending
        ASSERT_EQ(ring->channels(), 8u) << i;
        ASSERT_EQ(ring->frames(), 16384u) << i;

        // A write lands at the slot of the write position it found, modulo
        // the kernel's own frame count, whatever the header claims.
        const uint32_t position = kernelView->mWritePos;
        const int32_t mark[8] = {i, i, i, i, i, i, i, -i};
        ring->writeFrames(mark, 1, 0);
        ASSERT_EQ(kernelView->mSamples[(position & 16383) * 8 + 7], -i) << i;
    }

    // A stream start re-initialises the ring from the kernel's settings; the
    // copy in the driver block is the client's to scribble.
    block->mCurrentSettings.iOutChannels = 0xFFFFFFFF;
    static_cast<AudioSM*>(view)->mTimeStamps.mLockWord = 0xDEADBEEF;
    device->m_pDriverData->reinitClientsForStreaming(*device->getCurrentSettings());
    EXPECT_EQ(ring->channels(), 2u);
    EXPECT_EQ(ring->frames(), 65536u);
    EXPECT_EQ(uint64_t(kernelView->mTimeStamps.mLockWord), 0u);
    // The history works on the kernel's lock, whatever the word held.
    ring->AddTimeStamp(100, 48, true);
    ring->AddTimeStamp(200, 48, true);
    EXPECT_EQ(ring->GetTimeStamp(48), 100u);
}

// Two clients mixed pass after pass while one of them rewrites its ring's
// control words, its slot in the driver block, the owner words and the
// client count: the mix is still the saturated sum of what both rings hold
// at the output position (the kernel's shape and records decide), and the
// kernel never reads or writes out of bounds.
TEST_F(HostileClient, ScribblesOnItsSlotAndRingWhileBeingMixed) {
    const uint64_t seed = seedOfRun();
    SCOPED_TRACE("ORVEX_SEED=" + std::to_string(seed));
    auto honest = open(0);
    auto hostile = open(3);
    void* honestView = nullptr;
    void* hostileView = nullptr;
    ASSERT_EQ(honest->map(sim::kOrvexHALOutputRing, &honestView), kIOReturnSuccess);
    ASSERT_EQ(hostile->map(sim::kOrvexASOutputRing, &hostileView), kIOReturnSuccess);
    DriverSM* block = mapDriverBlock(*hostile);
    IOReturn status = kIOReturnError;
    attachHAL(*honest, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    startHardware(*hostile, &status);
    ASSERT_EQ(status, kIOReturnSuccess);
    DriverData* data = device->m_pDriverData;
    KVAudioRing* rings[2] = {data->slot(0).mAudioSM, data->slot(1).mAudioSM};
    for (KVAudioRing* r : rings) {
        ASSERT_NE(r, nullptr);
        r->init(2, 44100);
    }
    data->setConverters(pcmTo24LSB);
    data->rtsCheckAttachClients(0, 0, 1);

    Scribbler client(hostileView, seed);
    std::mt19937 rng(uint32_t(seed >> 3));
    auto* slot = reinterpret_cast<uint8_t*>(&block->mClients[1]);
    const uint32_t frames = rings[0]->frames();
    uint32_t outPos = 0;
    for (int i = 0; i < 3000; ++i) {
        for (int k = 0; k < 3; ++k) client.scribble();
        // The slot's words, the owners and the count, as any client may write them.
        const uint32_t word = uint32_t(rng());
        std::memcpy(slot + (rng() % (sizeof(ClientData) / 4)) * 4, &word, 4);
        block->mOutputsExclusiveOwner = rng() % 2 ? 0 : (uint64_t(rng()) << 32 | rng());
        block->mNumAttachedClients = int32_t(rng());

        const uint32_t n = 1 + rng() % 64;
        // Both clients write their frames where the kernel will read them.
        for (int c = 0; c < 2; ++c) {
            std::vector<int32_t> audio(size_t(n) * 2);
            for (int32_t& v : audio) v = int32_t(rng() % 0x1000000) - 0x800000;
            rings[c]->writeFramesAtPos(audio.data(), n, outPos, 0);
        }
        std::vector<uint8_t> usb(size_t(n) * 6);
        int minFrames = 0, clients = 0;
        data->rtsGetMinAvailableFrames(minFrames, clients, outPos);
        ASSERT_EQ(clients, 2) << i;
        data->rtsIsocOutput(usb.data(), uint32_t(usb.size()), outPos, n);
        if (i % 13 == 0) data->rtsCheckAttachClients(outPos, outPos, 1);  // a pass's first step

        for (uint32_t s = 0; s < n * 2; ++s) {
            const uint32_t at = ((outPos + s / 2) & (frames - 1)) * 2 + s % 2;
            int64_t sum = int64_t(rings[0]->shared()->mSamples[at]) + rings[1]->shared()->mSamples[at];
            if (sum > 0x7FFFFF) sum = 0x7FFFFF;
            if (sum < -0x800000) sum = -0x800000;
            const uint32_t wire =
                uint32_t(usb[s * 3]) | uint32_t(usb[s * 3 + 1]) << 8 | uint32_t(usb[s * 3 + 2]) << 16;
            ASSERT_EQ(wire, uint32_t(sum) & 0xFFFFFF) << "pass " << i << " sample " << s;
        }
        outPos += n;
    }
    EXPECT_EQ(data->countClients(), 2);
    EXPECT_EQ(rings[1]->channels(), 2u);
}

// The device's input ring, which every audio client maps, scribbled by one
// client's thread while the real-time thread writes frames and time stamps
// into it every millisecond.
KVDevice* gInputWriter = nullptr;

TEST_F(HostileClient, ScribblesOnTheInputRingWhileTheRealTimeThreadWrites) {
    const uint64_t seed = seedOfRun();
    SCOPED_TRACE("ORVEX_SEED=" + std::to_string(seed));
    auto c = open(0);
    void* view = nullptr;
    ASSERT_EQ(c->map(sim::kOrvexHALInputRing, &view), kIOReturnSuccess);
    device->mInputRing.init(6, 44100);

    gInputWriter = device;
    struct Writer {
        static void pass(void*) {
            static std::mt19937 rng(7);
            kernelRound(gInputWriter->mInputRing, rng, mach_absolute_time());
        }
    };
    device->mRTThread.setService(Writer::pass);
    std::atomic<bool> done{false};
    task_t user = task;
    sim::startThread([&done, view, seed, user] {
        sim::TaskScope inUser(user);
        Scribbler client(view, seed);
        for (int ms = 0; ms < 300; ++ms) {
            for (int k = 0; k < 20; ++k) client.scribble();
            sim::sleepFor(sim::kNsPerMs);
        }
        done = true;
    });
    for (int ms = 0; ms < 320 && !done; ++ms) sim::Clock::advance(sim::kNsPerMs);
    sim::Clock::settle();
    device->mRTThread.setService(nullptr);
    sim::Clock::settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(device->mInputRing.channels(), 6u);
    EXPECT_EQ(device->mInputRing.frames(), 16384u);
    gInputWriter = nullptr;
}

}  // namespace
