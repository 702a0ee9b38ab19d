// The frame pattern observer: nominal cycles per rate and bus speed, the
// even spread, the tolerance, the evaluations of input lengths and feedback
// values with their lock rule, and the pattern following a device whose
// clock runs fast or slow.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <KVFramePatternObserver.h>
#include <sim/KernelLog.h>
#include <sim/device/OrvexAudioEngine.h>

namespace {

constexpr VIDPID kOrvex{0x6B39, 0x0026, 0x0100};

KVFramePatternObserver observer(uint32_t rate, bool highSpeed, const VIDPID& device = kOrvex) {
    KVFramePatternObserver o;
    o.init(rate, 3, 2, 3, 2, highSpeed, device);
    return o;
}

uint32_t cycleSum(const KVFramePatternObserver& o) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < o.getPatternSize(); ++i) sum += o.getPattern(i);
    return sum;
}

std::vector<uint32_t> sub(const KVFramePatternObserver& o, uint32_t k) {
    const uint32_t* p = o.getSubPattern(k);
    return {p, p + 8};
}

FeedbackStreamingStruct values(const std::vector<uint32_t>& v) {
    FeedbackStreamingStruct s{};
    for (size_t i = 0; i < v.size(); ++i) s.mValues[i] = v[i];
    s.mCount = int32_t(v.size());
    return s;
}

bool logged(const std::string& text) {
    return sim::KernelLog::contains(text);
}

TEST(FramePattern, NominalCyclesByRateAndSpeed) {
    struct Case {
        uint32_t rate;
        bool high;
        uint32_t size, base, low, highLimit, frames;
        std::vector<std::pair<uint32_t, uint32_t>> entries;  // index, count
    };
    const Case cases[] = {
        {44100, false, 16, 44, 42, 46, 706, {{0, 45}, {1, 44}, {9, 44}, {10, 45}, {15, 44}}},
        {44100, true, 128, 5, 4, 6, 706, {{0, 6}, {1, 6}, {2, 5}, {79, 6}, {80, 6}, {82, 5}, {127, 6}}},
        {48000, false, 16, 48, 46, 50, 768, {{0, 48}, {15, 48}}},
        {48000, true, 128, 6, 5, 7, 768, {{0, 6}, {127, 6}}},
        {88200, false, 16, 88, 86, 90, 1412, {{0, 89}, {1, 88}, {5, 89}, {15, 89}}},
        {88200, true, 128, 11, 10, 12, 1412, {{0, 12}, {1, 11}, {40, 12}, {120, 12}}},
        {96000, false, 16, 96, 94, 98, 1536, {{0, 96}, {15, 96}}},
        {96000, true, 128, 12, 11, 13, 1536, {{0, 12}, {127, 12}}},
        {176400, false, 16, 176, 174, 178, 2823, {{0, 177}, {1, 176}, {2, 177}, {5, 177}, {7, 177}}},
        {176400, true, 128, 22, 21, 23, 2823, {{0, 23}, {1, 22}, {20, 23}}},
        {192000, true, 128, 24, 23, 25, 3072, {{0, 24}}},
        // No row: the even spread.
        {22050, true, 128, 2, 1, 3, 352, {{0, 2}, {1, 3}, {3, 3}, {4, 2}, {8, 2}}},
        {22050, false, 16, 22, 20, 24, 352, {{0, 22}, {15, 22}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.high ? " high speed" : " full speed"));
        KVFramePatternObserver o = observer(c.rate, c.high);
        EXPECT_EQ(o.getPatternSize(), c.size);
        EXPECT_EQ(o.isMicroFrames(), c.high);
        EXPECT_EQ(o.getBase(), c.base);
        EXPECT_EQ(o.getLowLimit(), c.low);
        EXPECT_EQ(o.getHighLimit(), c.highLimit);
        EXPECT_EQ(o.getFramesPerMs(), c.rate / 1000);
        EXPECT_EQ(cycleSum(o), c.frames);  // frames per 16 ms
        for (auto [i, n] : c.entries) EXPECT_EQ(o.getPattern(i), n) << "entry " << i;
        EXPECT_FALSE(o.isLocked());
        // The output side reads the cycle in order and starts it again.
        uint32_t sent = 0;
        for (uint32_t i = 0; i < 2 * c.size; ++i) sent += o.nextPatternValue();
        EXPECT_EQ(sent, 2 * c.frames);
        EXPECT_EQ(o.getReadPosition(), 0u);
    }
}

TEST(FramePattern, TheSplitOfOneMillisecondIntoMicroframes) {
    KVFramePatternObserver o = observer(48000, true);
    EXPECT_EQ(sub(o, 0), (std::vector<uint32_t>{5, 6, 6, 6, 5, 6, 6, 6}));  // 46 frames
    EXPECT_EQ(sub(o, 2), std::vector<uint32_t>(8, 6));                      // 48
    EXPECT_EQ(sub(o, 4), (std::vector<uint32_t>{7, 6, 6, 6, 7, 6, 6, 6}));  // 50
    KVFramePatternObserver c = observer(44100, true);
    for (uint32_t k = 0; k < 5; ++k) {
        uint32_t sum = 0;
        for (uint32_t v : sub(c, k)) sum += v;
        EXPECT_EQ(sum, 42 + k);
    }
}

TEST(FramePattern, EvenSpread) {
    uint32_t p[16];
    KVFramePatternObserver::fpoInitPattern(8, p, 6, 46);
    EXPECT_EQ(std::vector<uint32_t>(p, p + 8), (std::vector<uint32_t>{5, 6, 6, 6, 5, 6, 6, 6}));
    KVFramePatternObserver::fpoInitPattern(8, p, 1, -5);  // a negative total counts as 0
    EXPECT_EQ(std::vector<uint32_t>(p, p + 8), std::vector<uint32_t>(8, 0));
    KVFramePatternObserver::fpoInitPattern(16, p, 44, 706);
    uint32_t sum = 0;
    for (uint32_t v : p) sum += v;
    EXPECT_EQ(sum, 706u);
}

TEST(FramePattern, OneDeviceHasNoToleranceAtTwoRates) {
    const VIDPID exact{0x4B95, 0x6000, 0x0001};
    KVFramePatternObserver a = observer(48000, false, exact);
    EXPECT_EQ(a.getTolerance(), 0u);
    EXPECT_EQ(a.getLowLimit(), 48u);
    EXPECT_EQ(a.getHighLimit(), 48u);
    EXPECT_EQ(observer(96000, true, exact).getTolerance(), 0u);
    EXPECT_EQ(observer(44100, false, exact).getTolerance(), 2u);
    EXPECT_EQ(observer(48000, false).getTolerance(), 2u);
    EXPECT_EQ(observer(48000, true).getTolerance(), 1u);
}

TEST(FramePattern, InputFrameLengthsAreCheckedAndLockTheObserver) {
    sim::KernelLog::clear();
    KVFramePatternObserver o = observer(44100, false);
    uint32_t errors = 7;
    // In range (42..46): written as reported.
    EXPECT_EQ(o.onRtsFrame(43, errors), 43u);
    EXPECT_EQ(o.getPattern(0), 43u);
    EXPECT_EQ(errors, 7u);
    // Out of range while unlocked: counted, replaced by the nominal entry, no log; the mark moves.
    EXPECT_EQ(o.onRtsFrame(47, errors), 44u);
    EXPECT_EQ(o.getPattern(1), 44u);
    EXPECT_EQ(errors, 8u);
    EXPECT_FALSE(logged("Lost Sync"));
    // A whole cycle in range from the mark (entry 1) locks it: 15 more reports.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(o.onRtsFrame(45, errors), 45u);
    EXPECT_FALSE(o.isLocked());
    EXPECT_EQ(errors, 8u);
    o.onRtsFrame(44, errors);
    EXPECT_TRUE(o.isLocked());
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(logged("USB: FramePattern Locked - reset nErrorCounter"));
    // Out of range while locked: the lock is lost and logged.
    EXPECT_EQ(o.onRtsFrame(30, errors), o.getNominal(1));
    EXPECT_FALSE(o.isLocked());
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(logged("Lost Sync...Len:30 Expected:44 MaxDelta:2"));
}

TEST(FramePattern, SixteenReportsInRangeLockAFreshObserver) {
    KVFramePatternObserver o = observer(44100, false);
    uint32_t errors = 3;
    for (int i = 0; i < 15; ++i) o.onRtsFrame(44, errors);
    EXPECT_FALSE(o.isLocked());
    EXPECT_EQ(errors, 3u);
    o.onRtsFrame(44, errors);
    EXPECT_TRUE(o.isLocked());
    EXPECT_EQ(errors, 0u);

    KVFramePatternObserver f = observer(44100, false);
    FeedbackStreamingStruct fifteen = values(std::vector<uint32_t>(15, 44));
    EXPECT_FALSE(f.isocFeedbackReadComplete(fifteen));
    FeedbackStreamingStruct one = values({44});
    EXPECT_TRUE(f.isocFeedbackReadComplete(one));
}

TEST(FramePattern, HighSpeedInputPerMillisecond) {
    sim::KernelLog::clear();
    KVFramePatternObserver o = observer(44100, true);
    uint32_t errors = 0;
    EXPECT_EQ(o.onRtsFrameMicroFrames(46, errors), 46u);  // frames per ms + 2: sub-pattern 4
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(o.getPattern(j), o.getSubPattern(4)[j]);
    EXPECT_EQ(o.onRtsFrameMicroFrames(42, errors), 42u);  // - 2: sub-pattern 0
    for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(o.getPattern(8 + j), o.getSubPattern(0)[j]);
    EXPECT_EQ(errors, 0u);
    // + 3 is out of range: the nominal millisecond goes in and its count is returned.
    uint32_t nominal = 0;
    for (uint32_t j = 16; j < 24; ++j) nominal += o.getNominal(j);
    EXPECT_EQ(o.onRtsFrameMicroFrames(47, errors), nominal);
    EXPECT_EQ(errors, 1u);
    EXPECT_TRUE(logged("FEEDBACK Fullframe out of range:47 ErrorCounter: 1"));
    // A cycle from there (that millisecond and 15 more) locks it.
    for (int i = 0; i < 14; ++i) o.onRtsFrameMicroFrames(44, errors);
    EXPECT_FALSE(o.isLocked());
    o.onRtsFrameMicroFrames(45, errors);
    EXPECT_TRUE(o.isLocked());
    EXPECT_EQ(errors, 0u);
    EXPECT_TRUE(logged("FEEDBACK FramePattern Locked"));
    o.onRtsFrameMicroFrames(10, errors);
    EXPECT_FALSE(o.isLocked());
    EXPECT_TRUE(logged("USB: FEEDBACK Lost Sync...Len/Expected 10 44"));
}

TEST(FramePattern, FeedbackValuesPerEntry) {
    sim::KernelLog::clear();
    KVFramePatternObserver o = observer(44100, true);  // per microframe: 4..6 in range
    FeedbackStreamingStruct none = values({});
    EXPECT_FALSE(o.isocFeedbackReadComplete(none));
    std::vector<uint32_t> v(32, 6);
    v[3] = 9;  // out of range while unlocked: replaced, no log
    FeedbackStreamingStruct s = values(v);
    EXPECT_FALSE(o.isocFeedbackReadComplete(s));
    EXPECT_EQ(s.mValues[3], o.getNominal(3));
    EXPECT_EQ(o.getPattern(3), o.getNominal(3));
    EXPECT_EQ(o.getPattern(4), 6u);
    EXPECT_FALSE(logged("FEEDBACK Lost Sync"));
    // 128 values in range from the mark lock it: the rest of this cycle and 4 of the next.
    for (int i = 0; i < 3; ++i) {
        FeedbackStreamingStruct more = values(std::vector<uint32_t>(32, 5));
        EXPECT_FALSE(o.isocFeedbackReadComplete(more));
    }
    FeedbackStreamingStruct locking = values(std::vector<uint32_t>(4, 5));
    EXPECT_TRUE(o.isocFeedbackReadComplete(locking));
    EXPECT_TRUE(logged("USB: FEEDBACK FramePattern Locked"));
    // Locked and lost again within one call: no new lock to report.
    KVFramePatternObserver f = observer(44100, false);
    std::vector<uint32_t> w(17, 44);
    w[16] = 50;
    FeedbackStreamingStruct lockedThenLost = values(w);
    EXPECT_FALSE(f.isocFeedbackReadComplete(lockedThenLost));
    EXPECT_FALSE(f.isLocked());
    EXPECT_TRUE(logged("USB: FEEDBACK Lost Sync...Len/Expected/MaxDelta/Frame 50 44 2 16"));
}

TEST(FramePattern, FeedbackValuesPerMillisecond) {
    KVFramePatternObserver o = observer(44100, true);
    FeedbackStreamingStruct s = values({46, 42, 47, 44});
    EXPECT_FALSE(o.isocFeedbackReadCompleteFullFrame(s));
    for (uint32_t j = 0; j < 8; ++j) {
        EXPECT_EQ(o.getPattern(j), o.getSubPattern(4)[j]);
        EXPECT_EQ(o.getPattern(8 + j), o.getSubPattern(0)[j]);
        EXPECT_EQ(o.getPattern(16 + j), o.getNominal(16 + j));  // + 3 is out of range
        EXPECT_EQ(o.getPattern(24 + j), o.getSubPattern(2)[j]);
    }
    EXPECT_EQ(o.getWritePosition(), 32u);
    // Sixteen milliseconds in range after the one out of range lock it.
    FeedbackStreamingStruct twelve = values(std::vector<uint32_t>(12, 44));
    EXPECT_FALSE(o.isocFeedbackReadCompleteFullFrame(twelve));
    FeedbackStreamingStruct three = values({45, 44, 44});
    EXPECT_TRUE(o.isocFeedbackReadCompleteFullFrame(three));
    EXPECT_TRUE(o.isLocked());
    FeedbackStreamingStruct none = values({});
    EXPECT_FALSE(o.isocFeedbackReadCompleteFullFrame(none));
}

// A device whose clock runs at the nominal rate x (1 + ppm / 10^6) reports
// what it consumed; the host sends what the pattern says, one entry per bus
// (micro)frame, and evaluates each 4-ms transfer of reports as it completes.
// Over a minute the frames sent follow the frames consumed.
TEST(FramePattern, ThePatternFollowsAFastOrSlowDevice) {
    enum class Reports { InputLengths, PerMillisecond, PerMicroframe, None };
    struct Case {
        const char* name;
        uint32_t rate;
        Reports reports;
        int32_t ppm;
    };
    const Case cases[] = {
        {"full speed, input lengths, fast", 44100, Reports::InputLengths, 100},
        {"full speed, input lengths, slow", 44100, Reports::InputLengths, -100},
        {"high speed, feedback per ms, fast", 44100, Reports::PerMillisecond, 100},
        {"high speed, feedback per ms, slow", 44100, Reports::PerMillisecond, -100},
        {"high speed, feedback per microframe, fast", 44100, Reports::PerMicroframe, 100},
        {"high speed, feedback per microframe, slow", 44100, Reports::PerMicroframe, -100},
        {"high speed, feedback per ms, 96 kHz, fast", 96000, Reports::PerMillisecond, 100},
        {"without reports the nominal cycle drifts", 44100, Reports::None, 100},
    };
    constexpr uint64_t kMs = 1000000, kSeconds = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool high = c.reports != Reports::InputLengths;
        KVFramePatternObserver o = observer(c.rate, high);
        sim::SampleClock device;
        device.set(c.rate, c.ppm, 0);
        const uint32_t entries = high ? 8 : 1;  // per millisecond
        uint64_t sent = 0;
        int64_t least = 0, most = 0;
        uint32_t errors = 0, lockedAt = 0;
        std::vector<uint32_t> reports;
        for (uint64_t ms = 0; ms < kSeconds * 1000; ++ms) {
            for (uint32_t e = 0; e < entries; ++e) sent += o.nextPatternValue();
            const uint64_t t = (ms + 1) * kMs;
            const int64_t ahead = int64_t(sent) - int64_t(device.position(t));
            least = std::min(least, ahead);
            most = std::max(most, ahead);
            // What the device reports for this millisecond.
            if (c.reports == Reports::PerMicroframe)
                for (uint64_t m = 0; m < 8; ++m)
                    reports.push_back(uint32_t(device.position(t - 7 * kMs / 8 + m * kMs / 8) -
                                               device.position(t - kMs + m * kMs / 8)));
            else
                reports.push_back(uint32_t(device.position(t) - device.position(t - kMs)));
            if (ms % 4 != 3) continue;  // a transfer covers 4 ms
            FeedbackStreamingStruct s = values(reports);
            reports.clear();
            bool locked = false;
            switch (c.reports) {
                case Reports::InputLengths:
                    for (int32_t i = 0; i < s.mCount; ++i) o.onRtsFrame(s.mValues[i], errors);
                    locked = o.isLocked();
                    break;
                case Reports::PerMillisecond:
                    locked = o.isocFeedbackReadCompleteFullFrame(s);
                    break;
                case Reports::PerMicroframe:
                    locked = o.isocFeedbackReadComplete(s);
                    break;
                case Reports::None:
                    break;
            }
            if (locked && !lockedAt) lockedAt = uint32_t(ms + 1);
        }
        if (c.reports == Reports::None) {
            // 706 frames per 16 ms is 25 a second more than 44100, less the device's 4.41 more.
            EXPECT_GT(most, 1000);
            continue;
        }
        EXPECT_TRUE(o.isLocked());
        EXPECT_GT(lockedAt, 0u);
        EXPECT_EQ(lockedAt, 16u) << "a cycle of reports locks it";
        EXPECT_EQ(errors, 0u);
        // Within a frame of the device all the minute: never drifting.
        EXPECT_LE(most - least, 2) << "least " << least << " most " << most;
    }
}

}  // namespace
