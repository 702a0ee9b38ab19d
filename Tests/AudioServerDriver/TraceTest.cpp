// The Audio Server plug-in's scope tracer and its DTrace provider.
#include <gtest/gtest.h>

#include <KVIOTrace.h>
#include <QsAudioServerDTrace.h>
#include <sim/Probes.h>

#include <ProcessFixture.h>

#include <cstdio>
#include <string>

using Trace = ProcessFixture;

// The entry line uses the depth before the scope counts itself and the exit line the depth after
// it has left, so a pair lines up. Each level adds two spaces, and the exit line drops the number.
TEST_F(Trace, NestedScopesWriteIndentedEntryAndExitLines) {
    {
        KVIOTrace a("A", 7);
        {
            KVIOTrace b("B", 8);
            EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 2);
        }
    }
    EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 0);
    EXPECT_EQ(lines(), (std::vector<std::string>{"+ASD  A 7", "+ASD    B 8", "-ASD    B", "-ASD  A"}));
}

TEST_F(Trace, TypedLinesUseTheCurrentDepth) {
    int x = 0;
    char p[32];
    std::snprintf(p, sizeof p, "%p", static_cast<void*>(&x));
    {
        KVIOTrace s("scope", static_cast<const void*>(&x));
        // The four-character constant comes back as text, high byte first.
        s.trace4c("property", 'dev#');
        s.trace("plain");
        s.trace("one", -1);
        // Two decimals are kept, with rounding: 44100.126 becomes 44100.13.
        s.tracef("rate", 44100.126);
        s.trace("three", 1, 2, 3);
        s.tracex("hex", 0x2A);
        s.tracex3("hex3", 1, -1, 0xABC);
        s.traceptr2("two", &x, nullptr);
        s.traceptr1_i("ptr", &x, 5);
    }
    const std::string in = "ASD   ";  // one level inside the scope
    char nil[32];
    // The text that %p gives for a null pointer differs between C libraries, so it is taken from
    // snprintf rather than spelled out.
    std::snprintf(nil, sizeof nil, "%p", static_cast<void*>(nullptr));
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "+ASD  scope " + std::string(p), in + " property dev#", in + " plain",
                           in + " one -1", in + " rate 44100.13", in + " three 1 2 3", in + " hex 0x0000002A",
                           in + " hex3 0x00000001 0xFFFFFFFF 0x00000ABC", in + " two  " + p + "  " + nil,
                           in + " ptr  " + p + " 5", "-ASD  scope"}));
}

TEST_F(Trace, UnnamedScopesWriteNothingAndKeepTheDepth) {
    {
        KVIOTrace named("named", 0);
        // A null name makes the scope silent. It must neither raise the depth when built nor lower
        // it when destroyed, or the line "after" would shift and the exit line of the outer scope
        // would not match its entry.
        KVIOTrace quiet(nullptr, 0);
        EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 1);
        quiet.trace("x");
        quiet.trace("x", 1);
        quiet.tracef("x", 1.0);
        quiet.trace("x", 1, 2);
        quiet.trace("x", 1, 2, 3);
        quiet.traceptr1("x", nullptr);
        quiet.traceptr2("x", nullptr, nullptr);
        quiet.traceptr1_i("x", nullptr, 1);
        quiet.tracex("x", 1);
        quiet.tracex2("x", 1, 2);
        quiet.tracex3("x", 1, 2, 3);
        quiet.trace4c("x", 'abcd');
        named.trace("after");
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"+ASD  named 0", "ASD    after", "-ASD  named"}));
}

// Thirty entry lines, one plain line and thirty exit lines make the 61. The indent grows by two
// spaces per level up to level 29, which gives 58; the plain line at depth 30 would need 60 but
// stays at 58, while the depth itself goes on counting.
TEST_F(Trace, ThirtyNestedScopesStayInTheBuffer) {
    std::vector<std::unique_ptr<KVIOTrace>> scopes;
    for (int i = 0; i < 30; ++i) scopes.push_back(std::make_unique<KVIOTrace>("s", i));
    scopes.back()->trace("deep");
    while (!scopes.empty()) scopes.pop_back();
    auto l = lines();
    ASSERT_EQ(l.size(), 61u);
    EXPECT_EQ(l[29], "+ASD " + std::string(58, ' ') + " s 29");  // level 29 is the deepest indent
    EXPECT_EQ(l[28], "+ASD " + std::string(56, ' ') + " s 28");
    EXPECT_EQ(l[30], "ASD " + std::string(58, ' ') + " deep");
    EXPECT_EQ(l[60], "-ASD  s");
    EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 0);
}

TEST(Probes, FireOnlyWhileEnabledWithSixtyFourBitArguments) {
    sim::recordProbes(false);
    EXPECT_FALSE(QSAUDIOSERVER_LATENCYMONITOR_ENABLED());
    // Recording is off, so this firing must not show among the three counted below.
    QSAUDIOSERVER_LATENCYMONITOR(1, 2);
    sim::recordProbes(true);
    EXPECT_TRUE(QSAUDIOSERVER_LATENCYMONITOR_ENABLED());
    EXPECT_TRUE(QSAUDIOSERVER_LRMONITOR_ENABLED());
    QSAUDIOSERVER_LATENCYMONITOR(uint64_t(384), uint64_t(412));
    const double slope = 1000.75, logCorrelation = -250.9;
    // Doubles reach the probe as 64-bit integers cut towards zero: 1000.75 arrives as 1000 and
    // -250.9 as -250, not -251.
    QSAUDIOSERVER_LRMONITOR(slope, 12, logCorrelation, 4, 5, 6, 7, 8);
    QSAUDIOSERVER_INPUTMONITOR(-1, 2, 3, 4, 5, 6);
    auto fired = sim::recordedProbes();
    // Recording stops before the first ASSERT, which returns from the test on failure and would
    // otherwise leave the probes enabled for later tests.
    sim::recordProbes(false);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].provider, "QsAudioServer");
    EXPECT_EQ(fired[0].probe, "latencyMonitor");
    EXPECT_EQ(fired[0].arguments, (std::vector<uint64_t>{384, 412}));
    EXPECT_EQ(fired[1].probe, "lrMonitor");
    ASSERT_EQ(fired[1].arguments.size(), 8u);
    EXPECT_EQ(fired[1].arguments[0], 1000u);
    EXPECT_EQ(int64_t(fired[1].arguments[2]), -250);
    EXPECT_EQ(int64_t(fired[2].arguments[0]), -1);
    EXPECT_FALSE(QSAUDIOSERVER_DRIFTCORRECTIONMONITOR_ENABLED());
}
