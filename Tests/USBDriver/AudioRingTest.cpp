// The audio ring: its shape, the slot arithmetic at the ring's end and at the
// 32-bit wrap of positions, the timing records as a mapping sees them, the
// time-stamp history against the stepped clock, the zero time stamp and the
// copy into the driver block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <IOKit/IOMemoryDescriptor.h>
#include <KVAudioRing.h>
#include <SharedMemory.h>
#include <mach/mach_time.h>
#include <sim/Clock.h>
#include <sim/KernelLog.h>
#include <sim/Task.h>

namespace {

// A ring in ordinary memory with the kernel's handle, on a timebase other
// than 1/1 (ns = ticks * 125 / 3).
class AudioRing : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Clock::timebase(m_numer, m_denom);
        sim::Clock::setTimebase(125, 3);
        sm = std::make_unique<AudioSM>();
        ring.bind(sm.get());
        sim::KernelLog::clear();
    }
    void TearDown() override { sim::Clock::setTimebase(m_numer, m_denom); }

    // n frames whose samples name their frame and channel.
    static std::vector<int32_t> frames(uint32_t n, uint32_t channels, int32_t first = 0) {
        std::vector<int32_t> v(size_t(n) * channels);
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                v[size_t(f) * channels + c] = (first + int32_t(f)) * 64 + c;
        return v;
    }
    int32_t sampleAt(uint32_t slot, uint32_t channel) const {
        return sm->mSamples[slot * ring.channels() + channel];
    }

    std::unique_ptr<AudioSM> sm;
    KVAudioRing ring;

  private:
    uint32_t m_numer = 1, m_denom = 1;
};

TEST(AudioSampleRoutines, SaturateShiftAndAdd) {
    struct Case {
        int32_t in, saturated, shifted;
    };
    const Case cases[] = {
        {0x7FFFFF, 0x7FFFFF00, 0x7FFF},
        {0x800000, 0x7FFFFF00, 0x8000},
        {INT32_MAX, 0x7FFFFF00, 0x7FFFFF},
        {-0x800000, INT32_MIN, -0x8000},
        {-0x800001, INT32_MIN, -0x8000},
        {INT32_MIN, INT32_MIN, -0x800000},
        {-1, -256, 0},
        {-257, -65792, -1},
        {0x8000, 0x800000, 0x80},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in);
        int32_t v = k.in;
        audioInt32Saturate(&v, 1);
        EXPECT_EQ(v, k.saturated);
        int32_t shifted = 99;
        audioInt32CopyShift(&shifted, &k.in, 1);
        EXPECT_EQ(shifted, k.shifted);
    }
    int32_t dst[3] = {INT32_MAX, -5, 7};
    const int32_t src[3] = {1, 5, 1};
    audioInt32CopyAdd(dst, src, 2);
    EXPECT_EQ(dst[0], INT32_MIN);  // wraps
    EXPECT_EQ(dst[1], 0);
    EXPECT_EQ(dst[2], 7);  // past the count
    audioInt32ClearNot(dst, 3);
    EXPECT_EQ(dst[2], 7);
    audioInt32Clear(dst, 2);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[2], 7);
    audioInt32CopySet(dst, src, 3);
    EXPECT_EQ(dst[2], 1);
}

TEST_F(AudioRing, InitGivesEachChannelCountItsShape) {
    struct Case {
        uint32_t channels, usedChannels, frames;
        const char* log;  // null: no log line of init's own
    };
    const Case cases[] = {
        {2, 2, 65536, nullptr},
        {6, 6, 16384, "AudioSM::init nUsedSamples != nMaxSamples 98304 - 131072"},
        {32, 32, 4096, nullptr},
        {1, 1, 131072, nullptr},
        {131072, 131072, 1, nullptr},
        {0, 2, 65536, "AudioSM::init nChannels is 0"},
        // A count no frame fits in comes only from a block a client wrote.
        {131073, 2, 65536, "AudioSM::init nChannels 131073 above 131072"},
        {0xFFFFFFFF, 2, 65536, "AudioSM::init nChannels 4294967295 above 131072"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.channels);
        sim::KernelLog::clear();
        sm->mSamples[5] = 9;
        sm->mTimeStamps.mLockWord = 0xDEADBEEF;
        sm->mStartHostTime = 77;
        sm->mOutputPosition = 88;
        sm->mWriteCounter = 99;
        sm->mClientState = kAudioSMClientRunning;
        ring.init(k.channels, 48000);
        EXPECT_EQ(ring.channels(), k.usedChannels);
        EXPECT_EQ(ring.frames(), k.frames);
        EXPECT_EQ(sm->mChannels, k.usedChannels);  // the header shows the shape
        EXPECT_EQ(sm->mFrames, k.frames);
        EXPECT_EQ(sm->mSamples[5], 0);
        EXPECT_EQ(uint64_t(sm->mTimeStamps.mLockWord), 0u);
        EXPECT_EQ(sm->mClientState, kAudioSMClientIdle);
        EXPECT_EQ(sm->mPublished, 1u);
        EXPECT_EQ(sm->mPublishInterval, 12000u);
        // Left as they were.
        EXPECT_EQ(uint64_t(sm->mStartHostTime), 77u);
        EXPECT_EQ(sm->mOutputPosition, 88u);
        EXPECT_EQ(uint64_t(sm->mWriteCounter), 99u);
        if (k.log) {
            EXPECT_TRUE(sim::KernelLog::contains(k.log));
        } else {
            EXPECT_TRUE(sim::KernelLog::linesContaining("AudioSM::init n").empty());
        }
    }
}

TEST_F(AudioRing, RingPeriodOnTheHostTimebase) {
    ring.init(2, 44100);
    EXPECT_EQ(sm->mTimebaseNumer, 125u);
    EXPECT_EQ(sm->mTimebaseDenom, 3u);
    EXPECT_EQ(uint64_t(sm->mRingPeriod), (65536ull * 1000000000ull / 44100) * 3 / 125);
    ring.init(2, 0);  // no settings yet: no period, and no division by 0
    EXPECT_EQ(uint64_t(sm->mRingPeriod), 0u);
    EXPECT_EQ(sm->mPublishInterval, 0u);
}

// 512 frames at slot frames - 100: 100 at the end, 412 from slot 0; the same
// with positions just below 2^32, and reading back across both.
TEST_F(AudioRing, WritesSplitAtTheRingsEndAndAtThePositionWrap) {
    ring.init(2, 48000);
    const auto data = frames(512, 2);
    for (uint32_t position : {65536u - 100u, 0xFFFFFFFFu - 99u}) {
        SCOPED_TRACE(position);
        std::memset(sm->mSamples, 0, sizeof sm->mSamples);
        ring.writeFramesAtPos(data.data(), 512, position, 0);
        EXPECT_EQ(sm->mWritePos, position + 512);
        EXPECT_EQ(sampleAt(65436, 0), data[0]);
        EXPECT_EQ(sampleAt(65535, 1), data[99 * 2 + 1]);
        EXPECT_EQ(sampleAt(0, 0), data[100 * 2]);
        EXPECT_EQ(sampleAt(411, 1), data[511 * 2 + 1]);
        EXPECT_EQ(sampleAt(412, 0), 0);
        EXPECT_EQ(sampleAt(65435, 1), 0);

        uint32_t reader = position;
        std::vector<int32_t> back(512 * 2, -1);
        uint64_t hostTime = 1;
        ring.read(reader, back.data(), 512, hostTime, audioInt32CopySet);
        EXPECT_EQ(back, data);
        EXPECT_EQ(reader, position + 512);
        EXPECT_EQ(hostTime, 0u);  // no timing record yet
    }
    // The next write goes on where the wrapped position points, ahead by its offset.
    const auto more = frames(4, 2, 1000);
    ring.writeFrames(more.data(), 4, 300);
    EXPECT_EQ(sm->mWriteOffset, 300u);
    EXPECT_EQ(sampleAt(412 + 300, 0), more[0]);
    EXPECT_EQ(sm->mWritePos, 416u);
    EXPECT_EQ(sm->getAvailableFrames(0xFFFFFF00u), 416u + 300u + 256u);
    EXPECT_EQ(sm->getAvailableFrames(1000u), uint32_t(416 + 300 - 1000));  // behind: unsigned
}

TEST_F(AudioRing, NullSourceOnlyAdvancesAndCopyFunctionsApply) {
    ring.init(4, 48000);
    sm->mSamples[0] = 5;
    ring.writeFrames(nullptr, 100, 0);
    EXPECT_EQ(sm->mWritePos, 100u);
    EXPECT_EQ(sm->mSamples[0], 5);
    const auto data = frames(2, 4, 1);
    ring.writeFramesAtPos(data.data(), 2, 0, 0, audioInt32CopyAdd);
    EXPECT_EQ(sm->mSamples[0], 5 + data[0]);
    EXPECT_EQ(sm->mSamples[7], data[7]);
    // A read without a copy function copies nothing and still advances.
    uint32_t reader = 0;
    int32_t out[8] = {};
    uint64_t hostTime = 0;
    ring.read(reader, out, 2, hostTime, nullptr);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(reader, 2u);
}

// A write longer than the ring goes round again: every copy stays inside
// the ring and each slot keeps the last frame written to it.
TEST_F(AudioRing, AWriteLongerThanTheRingStaysInside) {
    ring.init(32, 48000);
    ASSERT_EQ(ring.frames(), 4096u);
    const uint32_t n = 4096 + 10;
    const auto data = frames(n, 32);
    ring.writeFramesAtPos(data.data(), n, 4090, 0);
    for (uint32_t slot : {4090u, 4095u, 0u, 3u, 4u, 4089u}) {
        const uint32_t first = (slot + 4096 - 4090) % 4096;
        const uint32_t last = first + 4096 < n ? first + 4096 : first;
        EXPECT_EQ(sampleAt(slot, 31), data[size_t(last) * 32 + 31]) << slot;
    }
}

// The timing record as a client sees it through its mapping: nothing until
// a quarter second of frames is covered, then always a complete record, and
// the one readers use is never the one being filled.
TEST_F(AudioRing, TimingRecordsArePublishedWholeToAMapping) {
    SharedMemory block;
    ASSERT_TRUE(block.init(sizeof(AudioSM)));
    KVAudioRing shared;
    shared.bind(static_cast<AudioSM*>(block.getBuffer()));
    shared.init(2, 44100);
    task_t task = sim::createTask(555, "reader");
    IOMemoryMap* map = block.map(task, kIOMapAnywhere, 0);
    ASSERT_NE(map, nullptr);
    const auto* view = reinterpret_cast<const AudioSM*>(map->getAddress());
    ASSERT_NE(static_cast<const void*>(view), block.getBuffer());

    const auto hostAt = [](uint32_t batch) { return 5000000ull + batch * 1234567ull; };
    const auto data = frames(48, 2);
    shared.writeTimestamp(hostAt(0));  // the stream's first stamp, at frame 0
    AudioTSData seen{};
    uint32_t published = view->mPublished;
    int flips = 0;
    for (uint32_t batch = 1; batch <= 700; ++batch) {
        shared.writeFrames(data.data(), 48, 0);
        shared.writeTimestamp(hostAt(batch));
        const uint32_t frame = batch * 48;
        uint32_t position = frame - 10;
        uint64_t hostTime = 0;
        view->read(position, nullptr, 0, hostTime, nullptr);
        if (frame < 11025) {
            ASSERT_EQ(hostTime, 0u) << batch;  // nothing published yet
            continue;
        }
        const AudioTSData& record = view->mTSData[view->mPublished == 1 ? 0 : 1];
        ASSERT_EQ(int64_t(record.mFrameSpan), int64_t(record.mLastFrame - record.mFirstFrame)) << batch;
        ASSERT_EQ(int64_t(record.mHostTimeSpan), int64_t(record.mLastHostTime - record.mFirstHostTime))
            << batch;
        ASSERT_GE(int64_t(record.mFrameSpan), 11025) << batch;
        const int64_t offset = int64_t(frame - 10) - int64_t(record.mFirstFrame);
        ASSERT_EQ(hostTime,
                  record.mFirstHostTime + uint64_t(offset * record.mHostTimeSpan / record.mFrameSpan));
        if (view->mPublished != published) {
            // Flipped: the new record starts where the one before ended.
            if (flips) {
                EXPECT_EQ(record.mFirstFrame, seen.mLastFrame);
            }
            ++flips;
            published = view->mPublished;
            seen = record;
        } else {
            // Until the next flip the published record does not change.
            ASSERT_EQ(std::memcmp(&record, &seen, sizeof seen), 0) << batch;
        }
    }
    EXPECT_EQ(flips, 3);  // after 11040, 22080 and 33120 frames
    EXPECT_EQ(seen.mFirstFrame, 22080u);
    EXPECT_EQ(seen.mLastFrame, 33120u);
    EXPECT_EQ(uint64_t(seen.mFirstHostTime), hostAt(460));
    map->release();
    sim::releaseTask(task);
}

// Read host times from the published record while the write position runs
// across 2^32: every one lies on the line the stamps were made on, before
// the wrap, after it, and for reader positions behind the record's first
// frame across it (1000 host ticks per frame, so the line is exact).
TEST_F(AudioRing, TimingRecordsAcrossThePositionWrap) {
    ring.init(2, 44100);
    const uint32_t start = 0xFFFFFFFFu - 20000;
    ring.writeFramesAtPos(nullptr, 0, start, 0);
    const uint64_t base = 5000000000ull;
    const auto hostOf = [&](uint32_t position) {
        return uint64_t(int64_t(base) + int64_t(int32_t(position - start)) * 1000);
    };
    const auto data = frames(48, 2);
    ring.writeTimestamp(hostOf(start));
    uint32_t checked = 0, wrong = 0;
    for (uint32_t batch = 1; batch <= 1000; ++batch) {
        ring.writeFrames(data.data(), 48, 0);
        const uint32_t written = start + batch * 48;
        ring.writeTimestamp(hostOf(written));
        if (batch * 48 < 11025) continue;  // nothing published yet
        for (const uint32_t back : {10u, 5000u, 20000u}) {
            uint32_t position = written - back;
            uint64_t hostTime = 0;
            sm->read(position, nullptr, 0, hostTime, nullptr);
            ++checked;
            if (hostTime != hostOf(written - back) && wrong++ < 5)
                ADD_FAILURE() << "position " << (written - back) << ": " << hostTime << " for "
                              << hostOf(written - back);
        }
    }
    EXPECT_GT(checked, 2000u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_LT(sm->mWritePos, start) << "the write position wrapped";
}

// The history on the stepped clock: a stamp every millisecond or so with
// relative frame counts. Every host time GetTimeStamp gives is the segment
// formula on the entries, which the test keeps itself.
TEST_F(AudioRing, HostTimesAreInterpolatedAndExtrapolatedFromTheHistory) {
    ring.init(2, 48000);
    const uint64_t period = sm->mRingPeriod;
    ASSERT_EQ(period, (65536ull * 1000000000ull / 48000) * 3 / 125);
    struct Entry {
        uint64_t host;
        uint32_t frame;
    };
    std::vector<Entry> model;
    uint32_t running = 0;
    for (int i = 0; i < 1200; ++i) {
        sim::Clock::advance(sim::kNsPerMs + uint64_t(i % 7) * 37000);
        const uint64_t t = mach_absolute_time();
        const uint32_t n = 40 + uint32_t(i % 3) * 8;
        if (i == 0) {
            const uint64_t anchor = t - uint64_t(n) * period / 65536;
            EXPECT_EQ(ring.AddTimeStamp(t, n, true), 2u);
            EXPECT_TRUE(sim::KernelLog::contains("AddTimeStamp " + std::to_string(anchor) + " 0 "));
            EXPECT_EQ(uint64_t(sm->mAnchorHostTime), anchor);
            model.push_back({anchor, 0});
        } else {
            ring.AddTimeStamp(t, n, true);
        }
        running += n;
        model.push_back({t, running});
        if (i == 0) {
            // The anchor entry is the first of all.
            EXPECT_EQ(uint64_t(sm->mTimeStamps.mFirstHostTime), model[0].host);
            EXPECT_EQ(sm->mTimeStamps.mFirstFramePos, 0u);
        }
        if (i == 2 || i == 1199) {
            // Within the window, oldest first.
            const size_t window = std::min<size_t>(model.size(), 1000);
            const size_t oldest = model.size() - window;
            const auto expect = [&](uint32_t p) -> uint64_t {
                if (int32_t(p - model[oldest].frame) < 0) return model[oldest].host;
                size_t b = model.size() - 1;
                for (size_t k = oldest + 1; k < model.size(); ++k)
                    if (model[k].frame > p) {
                        b = k;
                        break;
                    }
                const int64_t num =
                    int64_t(p - model[b - 1].frame) * int64_t(model[b].host - model[b - 1].host);
                return model[b - 1].host + uint64_t(num / int64_t(model[b].frame - model[b - 1].frame));
            };
            const uint32_t first = model[oldest].frame;
            const uint32_t last = model.back().frame;
            for (uint32_t p : {first, first + 1, first + 45, (first + last) / 2, last - 1, last, last + 1,
                               last + 48000, first - 1}) {
                SCOPED_TRACE(p);
                EXPECT_EQ(ring.GetTimeStamp(p), expect(p));
            }
        }
    }
    // 1201 entries: the newest has overwritten the first two; the window
    // starts at index count mod 1000.
    EXPECT_EQ(sm->mTimeStamps.mCount, 1201u);
    EXPECT_EQ(uint64_t(sm->mTimeStamps.mHostTime[0]), model[1000].host);
    uint64_t host = 0;
    uint32_t frame = 0;
    ring.GetLastTimeStamp(host, frame);
    EXPECT_EQ(host, model.back().host);
    EXPECT_EQ(frame, model.back().frame);
    EXPECT_EQ(sm->mTimeStamps.mRunningFramePos, running);
    // Before the window: the oldest entry, never one outside it.
    EXPECT_EQ(ring.GetTimeStamp(1), model[201].host);
}

TEST_F(AudioRing, HistoryWithoutASegment) {
    ring.init(2, 48000);
    EXPECT_EQ(ring.GetTimeStamp(0), 0u);
    uint64_t host = 1;
    uint32_t frame = 1;
    ring.GetLastTimeStamp(host, frame);  // empty: entry 0
    EXPECT_EQ(host, 0u);
    EXPECT_EQ(frame, 0u);
    sm->mAnchorHostTime = 1;  // no anchor entry for this one
    ring.AddTimeStamp(1000, 100, false);
    EXPECT_EQ(ring.GetTimeStamp(100), 0u);  // one entry
    ring.AddTimeStamp(2000, 100, false);
    EXPECT_EQ(ring.GetTimeStamp(100), 0u);  // equal positions at both ends
    EXPECT_EQ(ring.GetTimeStamp(500), 0u);
}

// On real threads: the real-time thread asks for the newest stamp while a
// completion stores the first one. It is read once it is published, never
// while it is written.
TEST_F(AudioRing, TheNewestStampIsReadOnlyOnceItIsPublished) {
    ring.init(2, 48000);
    ring.AddTimeStamp(1000, 100, false);
    uint64_t stored = 0;
    uint32_t storedFrame = 0;
    ring.GetLastTimeStamp(stored, storedFrame);
    ASSERT_NE(stored, 0u);
    for (int round = 0; round < 200; ++round) {
        ring.init(2, 48000);
        std::atomic<bool> reading{false};
        std::thread realtime([&] {
            uint64_t host = 0;
            uint32_t frame = 0;
            do {
                ring.GetLastTimeStamp(host, frame);
                reading = true;
                if (host == 0) {
                    EXPECT_EQ(frame, 0u) << "half of a stamp";
                }
            } while (host != stored || frame != storedFrame);
        });
        while (!reading) std::this_thread::yield();
        ring.AddTimeStamp(1000, 100, false);
        realtime.join();
    }
}

// Positions wrap past 2^32 while the window holds entries from both sides.
TEST_F(AudioRing, HistoryAcrossThePositionWrap) {
    ring.init(2, 48000);
    sm->mAnchorHostTime = 1;
    const uint32_t positions[] = {0xFFFFFE00u, 0xFFFFFF00u, 0x00000000u, 0x00000100u};
    const uint64_t hosts[] = {10000, 10256, 10512, 10768};
    for (int i = 0; i < 4; ++i) ring.AddTimeStamp(hosts[i], positions[i], false);
    EXPECT_EQ(ring.GetTimeStamp(0xFFFFFF80u), 10384u);
    EXPECT_EQ(ring.GetTimeStamp(0x00000080u), 10640u);
    EXPECT_EQ(ring.GetTimeStamp(0x00000200u), 11024u);  // past the newest
    EXPECT_EQ(ring.GetTimeStamp(0xFFFFFD00u), 10000u);  // before the oldest
}

// While the history's lock is held (the connection copying it), a stamp is
// dropped without a word; the running position still counts its frames.
TEST_F(AudioRing, ABusyHistoryDropsTheStampButCountsItsFrames) {
    ring.init(2, 48000);
    ring.AddTimeStamp(1000, 48, true);
    ASSERT_EQ(sm->mTimeStamps.mCount, 2u);
    ring.timeStampsMutex().lock("test");
    sim::KernelLog::clear();
    EXPECT_EQ(ring.AddTimeStamp(2000, 48, true), 2u);
    EXPECT_EQ(sm->mTimeStamps.mCount, 2u);
    EXPECT_EQ(sm->mTimeStamps.mRunningFramePos, 96u);
    EXPECT_TRUE(sim::KernelLog::linesContaining("AddTimeStamp").empty());
    ring.timeStampsMutex().unlock();
    EXPECT_EQ(ring.AddTimeStamp(3000, 48, true), 3u);
    uint64_t host = 0;
    uint32_t frame = 0;
    ring.GetLastTimeStamp(host, frame);
    EXPECT_EQ(host, 3000u);
    EXPECT_EQ(frame, 144u);
}

TEST_F(AudioRing, CopyDataCopiesOnlyNewEntriesAtTheirIndices) {
    ring.init(2, 48000);
    auto dst = std::make_unique<QS_TimeStampsBufferData>();
    std::memset(dst.get(), 0xA5, sizeof *dst);
    const uint64_t poison = 0xA5A5A5A5A5A5A5A5ull;
    ring.CopyData(*dst);  // nothing yet
    EXPECT_EQ(dst->mCount, 0u);
    EXPECT_EQ(uint64_t(dst->mHostTime[0]), poison);

    uint64_t t = 100;
    const auto add = [&](int n) {
        for (int i = 0; i < n; ++i) ring.AddTimeStamp(t += 10, 48, true);
    };
    add(4);  // with the anchor: 5 entries
    ring.CopyData(*dst);
    EXPECT_EQ(dst->mCount, 5u);
    EXPECT_EQ(sm->mTimeStamps.mCopiedCount, 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(uint64_t(dst->mHostTime[i]), uint64_t(sm->mTimeStamps.mHostTime[i]));
    EXPECT_EQ(uint64_t(dst->mHostTime[5]), poison);

    std::memset(dst->mHostTime, 0xA5, 5 * sizeof(uint64_t));
    add(3);
    ring.CopyData(*dst);
    EXPECT_EQ(dst->mCount, 8u);
    EXPECT_EQ(uint64_t(dst->mHostTime[4]), poison);  // already copied before
    for (int i = 5; i < 8; ++i) EXPECT_EQ(dst->mFramePosition[i], sm->mTimeStamps.mFramePos[i]);

    // More than a history's worth since the last copy: the whole history, once.
    add(1500);
    ring.CopyData(*dst);
    EXPECT_EQ(dst->mCount, 1508u);
    EXPECT_EQ(std::memcmp(dst->mHostTime, sm->mTimeStamps.mHostTime, sizeof dst->mHostTime), 0);

    // A window that wraps from index 998 to 2, and one from a copied count a
    // client scribbled: both stay in the 1000 entries.
    struct Case {
        uint32_t copied, count, firstIndex, entries;
    };
    for (const Case& k :
         {Case{1998, 2003, 998, 5}, Case{0xFFFFFFFFu, 5, 295, 6}, Case{7, 0x90000000u, 7, 1000}}) {
        SCOPED_TRACE(k.copied);
        sm->mTimeStamps.mCopiedCount = k.copied;
        sm->mTimeStamps.mCount = k.count;
        std::memset(dst.get(), 0xA5, sizeof *dst);
        ring.CopyData(*dst);
        EXPECT_EQ(dst->mCount, k.count);
        EXPECT_EQ(sm->mTimeStamps.mCopiedCount, k.count);
        uint32_t copied = 0;
        for (uint32_t i = 0; i < kTimeStampsCount; ++i) copied += dst->mHostTime[i] != poison;
        EXPECT_EQ(copied, k.entries);
        EXPECT_NE(uint64_t(dst->mHostTime[k.firstIndex]), poison);
        EXPECT_NE(uint64_t(dst->mHostTime[(k.firstIndex + k.entries - 1) % kTimeStampsCount]), poison);
    }
}

// A history from frame 0 on, 512 frames per stamp, 1 ms apart.
class ZeroTimeStamp : public AudioRing {
  protected:
    void SetUp() override {
        AudioRing::SetUp();
        ring.init(2, 48000);
        sm->mAnchorHostTime = 1;
        for (uint32_t i = 0; i <= 200; ++i) ring.AddTimeStamp(1000000 + i * 1000, i * 512, false);
    }
};

// Set at 1000 with a ring of 65536 frames: the write that carries the write
// position to 66536 moves it on by one ring, and only that one.
TEST_F(ZeroTimeStamp, MovesOnOneRingWhenAWriteReachesItsSlotAgain) {
    const auto data = frames(512, 2);
    ring.writeFrames(data.data(), 500, 0);
    ring.writeFrames(data.data(), 500, 0);
    ASSERT_EQ(sm->mWritePos, 1000u);
    EXPECT_EQ(ring.setZeroSampleTime(1000), 1000000u + 1000u * 1000 / 512);
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), 1000000u + 1000u * 1000 / 512);
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 0u);
    for (int k = 1; k <= 127; ++k) ring.writeFrames(data.data(), 512, 0);
    ASSERT_EQ(sm->mWritePos, 66024u);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 1000u);
    EXPECT_EQ(uint64_t(sm->mWriteCounter), 128u);
    ring.writeFrames(data.data(), 512, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 66536u);
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 1u);
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), ring.GetTimeStamp(66536));
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), 1000000u + 66536u * 1000 / 512);
    // A write of several rings moves it by one ring only.
    std::vector<int32_t> big(size_t(65536) * 3 * 2);
    ring.writeFrames(big.data(), 65536 * 3, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 66536u + 65536u);
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 2u);
    // writeFramesAtPos leaves the zero time stamp and the write counter alone.
    const uint64_t counter = sm->mWriteCounter;
    ring.writeFramesAtPos(data.data(), 512, 0x7000000, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 2u);
    EXPECT_EQ(uint64_t(sm->mWriteCounter), counter);
}

TEST_F(ZeroTimeStamp, IsDroppedWhenItsHostTimeCameOutZero) {
    ring.init(2, 48000);  // history gone
    EXPECT_EQ(ring.setZeroSampleTime(5), 0u);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 5u);
    ring.writeFrames(nullptr, 10, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 0u);
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 0u);
    EXPECT_EQ(uint64_t(sm->mWriteCounter), 1u);
}

// The stop value 1, before the history: it takes the oldest entry's host
// time and moves on one ring per write until it reaches the history.
TEST_F(ZeroTimeStamp, BeforeTheWindowTakesTheOldestEntry) {
    for (uint32_t i = 201; i <= 1400; ++i) ring.AddTimeStamp(1000000 + i * 1000, i * 512, false);
    const uint32_t oldestFrame = 401 * 512;  // 1401 entries: the window starts at entry 401
    ring.writeFramesAtPos(nullptr, 0, 300000, 0);
    EXPECT_EQ(ring.setZeroSampleTime(1), 1000000u + 401u * 1000);
    const auto data = frames(512, 2);
    ring.writeFrames(data.data(), 512, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 65537u);
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), 1000000u + 401u * 1000);  // still before the window
    ring.writeFrames(data.data(), 512, 0);
    ring.writeFrames(data.data(), 512, 0);
    ring.writeFrames(data.data(), 512, 0);
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), 1u + 4 * 65536u);
    EXPECT_GT(uint32_t(sm->mZeroSampleTime), oldestFrame);
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), ring.GetTimeStamp(1 + 4 * 65536));
    EXPECT_EQ(uint64_t(sm->mZeroSeed), 4u);
}

// Across the 32-bit wrap of the write position the zero time stamp keeps
// moving one ring per 65536 frames written, not once per write.
TEST_F(ZeroTimeStamp, KeepsItsPaceWhenTheWritePositionWraps) {
    ring.init(2, 48000);
    sm->mAnchorHostTime = 1;
    const uint32_t start = 0xFFFF0000u;
    for (uint32_t i = 0; i < 600; ++i) ring.AddTimeStamp(5000 + i * 1000, start + i * 512, false);
    ring.writeFramesAtPos(nullptr, 0, start, 0);
    ASSERT_NE(ring.setZeroSampleTime(start), 0u);
    const auto data = frames(512, 2);
    for (uint32_t k = 1; k <= 512; ++k) {
        ring.writeFrames(data.data(), 512, 0);
        ASSERT_EQ(uint64_t(sm->mZeroSeed), k * 512 / 65536) << k;
    }
    EXPECT_EQ(sm->mWritePos, start + 512u * 512u);  // wrapped
    EXPECT_EQ(uint64_t(sm->mZeroSampleTime), uint64_t(start) + 4 * 65536u);
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), ring.GetTimeStamp(start + 4 * 65536u));
    EXPECT_EQ(uint64_t(sm->mZeroHostTime), 5000u + 512u * 1000);
}

// A ring whose handle never had init has no slots: nothing is copied.
TEST_F(AudioRing, AnUninitialisedHandleCopiesNothing) {
    const auto data = frames(4, 2);
    sm->mChannels = 2;
    sm->mFrames = 65536;
    ring.writeFrames(data.data(), 4, 0);
    EXPECT_EQ(sm->mSamples[0], 0);
    EXPECT_EQ(sm->mWritePos, 4u);
    KVAudioRing unbound;
    unbound.writeFrames(data.data(), 4, 0);
    uint32_t position = 0;
    uint64_t host = 5;
    EXPECT_EQ(unbound.read(position, nullptr, 4, host, nullptr), 0u);
    EXPECT_EQ(unbound.AddTimeStamp(1, 1, true), 0u);
}

// The user-space form reads the header's shape, and only when it is one
// init could have made.
TEST(AudioSMHeaderShape, OnlyAShapeInitCouldMake) {
    struct Case {
        uint32_t channels, frames;
        bool valid;
    };
    const Case cases[] = {{2, 65536, true},       {6, 16384, true}, {6, 32768, false}, {0, 65536, false},
                          {2, 0, false},          {2, 1000, false}, {1, 131072, true}, {131072, 1, true},
                          {0xFFFFFFFF, 1, false}, {3, 65536, false}};
    auto sm = std::make_unique<AudioSM>();
    for (const Case& k : cases) {
        sm->mChannels = k.channels;
        sm->mFrames = k.frames;
        const AudioSMShape s = sm->shape();
        EXPECT_EQ(s.frames != 0, k.valid) << k.channels << " " << k.frames;
        // Whatever the header says, a write stays inside the ring.
        std::vector<int32_t> data(size_t(4) * (k.valid ? k.channels : 1), 1);
        sm->writeFrames(data.data(), k.valid ? 4 : 1, 0xFFFFFFF0u, nullptr);
    }
}

}  // namespace
