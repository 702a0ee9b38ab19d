/*
 * Checks the exact text KVIOTrace writes to the simulated kernel log. A named tracer writes a "+"
 * line when constructed and a "-" line when destroyed, and indents by a nesting count shared
 * between tracers. Line numbers come from the global traceCounterTotal, which runs on across
 * tests, so expected prefixes are computed from its current value.
 */
#include <gtest/gtest.h>

#include <KVIOTrace.h>
#include <cstdio>
#include <sim/KernelLog.h>

namespace {

// The prefix is eight characters for numbers up to six digits, such as "000042: ", which is why
// the format test strips eight.
std::string numbered(uint32_t n, const std::string& rest) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%06u: ", n);
    return prefix + rest;
}

class KVIOTraceTest : public ::testing::Test {
  protected:
    void SetUp() override { sim::KernelLog::clear(); }
};

TEST_F(KVIOTraceTest, NamedScopeWritesNumberedIndentedLines) {
    // A depth left over from elsewhere would shift every indent expected below.
    ASSERT_EQ(KVIOTrace::iCountNestedTraces, 0);
    // Must be read before the scope opens, because constructing the tracer already uses up a
    // number.
    uint32_t n = traceCounterTotal + 1;
    {
        KVIOTrace t("WQ::clientAttach", 5);
        t.trace("x");
    }
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{numbered(n, "+WQ::clientAttach 5"), numbered(n + 1, "  x"),
                                        numbered(n + 2, "-WQ::clientAttach")}));
    EXPECT_EQ(KVIOTrace::iCountNestedTraces, 0);
}

// Each level adds two spaces: "deep" at depth 2 gets four, while the "+" and "-" lines of inner
// align with the text of outer.
TEST_F(KVIOTraceTest, NestedScopesIndentByLevel) {
    uint32_t n = traceCounterTotal + 1;
    {
        KVIOTrace outer("outer", 1);
        {
            KVIOTrace inner("inner", 2);
            inner.trace("deep", 3, 4);
            EXPECT_EQ(KVIOTrace::iCountNestedTraces, 2);
        }
        outer.trace("back");
    }
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{numbered(n, "+outer 1"), numbered(n + 1, "  +inner 2"),
                                        numbered(n + 2, "    deep 3 4"), numbered(n + 3, "  -inner"),
                                        numbered(n + 4, "  back"), numbered(n + 5, "-outer")}));
}

// A null name switches the tracer off entirely. The final checks run after the scope closes, so
// they cover the destructor too.
TEST_F(KVIOTraceTest, UnnamedTracerIsSilent) {
    uint32_t before = traceCounterTotal;
    {
        KVIOTrace t(nullptr, 5);
        t.trace("x");
        t.tracex("y", 1);
        t.traceptr1("p", nullptr);
        EXPECT_EQ(KVIOTrace::iCountNestedTraces, 0);
    }
    EXPECT_EQ(traceCounterTotal, before);
    EXPECT_EQ(sim::KernelLog::count(), 0u);
}

TEST_F(KVIOTraceTest, ValueLineFormats) {
    int marker = 0;
    KVIOTrace t("f", &marker);
    // Drops the opening line, whose pointer value differs between runs.
    sim::KernelLog::clear();
    t.trace("a", 1);
    t.trace("b", 1, 2, 3);
    t.trace("c", 1, 2, 3, -4);
    t.tracex("d", -1);
    t.tracex2("e", 0x1A, 2);
    t.tracex3("f", 1, 2, 3);
    t.traces("g", "text");
    t.traceptr_i("h", nullptr, 7);
    std::vector<std::string> expected = {"  a 1",
                                         "  b 1 2 3",
                                         "  c 1 2 3 -4",
                                         "  d 0xFFFFFFFF",
                                         "  e 0x0000001A 0x00000002",
                                         "  f 0x00000001 0x00000002 0x00000003",
                                         "  g text"};
    auto lines = sim::KernelLog::lines();
    // The extra line is the pointer one, checked separately. The tracer is still open, so no "-"
    // line has been written yet.
    ASSERT_EQ(lines.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].substr(8), expected[i]);
    // How a null pointer's digits are printed is left open; only the text before and after them is
    // fixed.
    EXPECT_EQ(lines.back().substr(8, 6), "  h 0x");
    EXPECT_EQ(lines.back().substr(lines.back().size() - 2), " 7");
}

}  // namespace
