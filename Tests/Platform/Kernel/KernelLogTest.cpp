// The kernel log keeps what IOLog is given and formats it when it is read:
// every line must read as vsnprintf writes it, for every kind of conversion,
// pieces joined, newlines wherever they come from, and formats whose text
// changes under the same address.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <IOKit/IOLib.h>
#include <sim/KernelLog.h>

namespace {

// Gives the expected text straight from vsnprintf. Trailing newlines are dropped because the log
// returns its lines without them; a negative result from vsnprintf becomes an empty string.
__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::string s(buffer, size_t(n > 0 ? n : 0));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

class KernelLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::KernelLog::clear();
        m_capacity = sim::KernelLog::capacity();
    }
    // Restoring here rather than in the tests means that a failed ASSERT, which leaves the test
    // early, cannot pass a small capacity or a sink on to the next one.
    void TearDown() override {
        sim::KernelLog::setCapacity(m_capacity);
        sim::KernelLog::setSink(nullptr);
    }
    size_t m_capacity = 0;
};

// Both members are plain function pointers, so the lambdas that fill them cannot capture.
// Arguments in a LINE must be constants or have namespace scope, as gNull and gVariable do. They
// are evaluated once for the log and once for the expected text, so they must give the same value
// both times.
struct Case {
    const char* what;
    void (*log)();
    std::string (*expected)();
};

// One line written with IOLog and the same arguments through vsnprintf.
#define LINE(...)                                                                     \
    Case {                                                                            \
#__VA_ARGS__, [] { IOLog(__VA_ARGS__); }, [] { return printed(__VA_ARGS__); } \
    }

// Volatile makes the compiler read the pointer at run time, so it cannot see a null passed to %s
// and warn or fold the call.
const char* volatile gNull = nullptr;
int gVariable = 0;

TEST_F(KernelLogTest, EveryConversionReadsAsVsnprintfWritesIt) {
    const Case cases[] = {
        LINE("%d %i %u %x %X %o\n", 0, -1, 4294967295u, 0xBEEFu, 0xBEEFu, 8u),
        LINE("%d|%d|%u\n", INT_MIN, INT_MAX, UINT_MAX),
        LINE("%5d|%-5d|%05d|%+d|% d|%.3d|%8.3d|%05d|%.0d\n", -42, -42, -42, 42, 42, 7, 7, 0, 0),
        LINE("%06u: |%08X|0x%08X|%#x|%#o|%2x\n", 12u, 0xABCu, 0xFFFFFFFFu, 255u, 8u, 0x1234u),
        LINE("%ld %lu %lld %llu %lx %zu %zd %jd %td\n", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX, 0xFEEDUL,
             size_t(77), ssize_t(-77), intmax_t(-5), ptrdiff_t(-6)),
        LINE("%p|%p|0x%p|%18p|%-18p|\n", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234),
             static_cast<void*>(&gVariable), static_cast<void*>(&gVariable), static_cast<void*>(&gVariable)),
        LINE("%s|%10s|%-10s|%.3s|%.*s|%*s|%-*s|%s|\n", "hello", "hi", "hi", "hello", 2, "hello", 6, "ab", 6,
             "ab", ""),
        LINE("[%s] [%10s] [%.2s]\n", gNull, gNull, gNull),
        LINE("%c|%3c|%-3c|\n", 'x', 'y', 'z'),
        LINE("%f %.2f %e %g %10.3f %a %G %-8.1f|\n", 3.14159, -0.0, 1e300, 1e-5, 2.5, 1.0, 1e20, 9.99),
        LINE("100%% %s%%\n", "done"),
        LINE("%*d|%-*d|%*.*d|\n", 6, 7, 6, 7, 8, 4, 9),
        LINE("%Lf %ls %lc\n", 1.5L, L"wide", wint_t(L'w')),
        LINE("no conversions at all\n"),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the lines of earlier cases would still be there and the size check for one
        // line would fail.
        sim::KernelLog::clear();
        c.log();
        const std::vector<std::string> lines = sim::KernelLog::lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.expected());
        EXPECT_EQ(sim::KernelLog::lines(), lines);  // read again: the same
    }
}

// Ten calls make seven lines. A newline counts whether it stands in the format, in a %s argument
// or in a %c argument: "[%s]" with "x\ny" splits into "[x" and "y]", and "tail 1" stays open until
// the next call supplies its newline through %c.
TEST_F(KernelLogTest, NewlinesEndLinesWhereverTheyCome) {
    IOLog("%06u: ", 12u);
    IOLog("  ");
    IOLog("+%s 0x%p\n", "name", static_cast<void*>(&gVariable));
    IOLog("a\nb%d\n", 5);
    IOLog("[%s]\n", "x\ny");
    IOLog("tail %d", 1);
    IOLog("%c", '\n');
    IOLog("open ");
    IOLog("%s", "and ");
    IOLog("closed%s", "\n");
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{printed("%06u:   +name 0x%p", 12u, static_cast<void*>(&gVariable)),
                                        "a", "b5", "[x", "y]", "tail 1", "open and closed"}));
}

TEST_F(KernelLogTest, AFormatWhoseTextChangesIsReadAsItWasWhenWritten) {
    // One buffer is reused, so the address stays the same while the text and the argument types
    // change. A log that knew a format by its address alone would read the string "x" as the int
    // of the first format.
    char format[32];
    std::strcpy(format, "one %d\n");
    IOLog(format, 1);
    std::strcpy(format, "two %s\n");
    IOLog(format, "x");
    std::strcpy(format, "%d+%d\n");
    IOLog(format, 2, 3);
    // What a literal format may not say: flags that cancel, ints narrowed.
    std::strcpy(format, "%-08d|%-05s|\n");
    // The minus flag overrides the zero flag, so 7 is padded on the right with seven spaces to
    // width 8, and "ab" with three to width 5.
    IOLog(format, 7, "ab");
    std::strcpy(format, "%hhd %hd %hhu %hu %hhx\n");
    IOLog(format, 300, 70000, 300, 70000, 0x1FF);
    const std::string narrowed = printed(format, 300, 70000, 300, 70000, 0x1FF);
    // The literal pins the expected text as well: 300 - 256 = 44, 70000 - 65536 = 4464, and the
    // low byte of 0x1FF is ff.
    EXPECT_EQ(narrowed, "44 4464 44 4464 ff");
    std::strcpy(format, "gone");  // the lines keep their own copy
    EXPECT_EQ(sim::KernelLog::lines(),
              (std::vector<std::string>{"one 1", "two x", "2+3", "7       |ab   |", narrowed}));
}

std::vector<std::string> gSunk;
// A plain function has no state of its own, so it collects into the global vector, which the test
// empties before it installs the sink.
void sink(const std::string& line) {
    gSunk.push_back(line);
}

TEST_F(KernelLogTest, ASinkGetsEveryLineAndAnUnreadLogStillCountsThem) {
    gSunk.clear();
    sim::KernelLog::setSink(sink);
    // Capacity limits what the log keeps, not what the sink receives: of five lines the sink gets
    // all five, while the log holds the last two.
    sim::KernelLog::setCapacity(2);
    for (int i = 0; i < 5; ++i) IOLog("line %d of %s\n", i, "five");
    EXPECT_EQ(gSunk, (std::vector<std::string>{"line 0 of five", "line 1 of five", "line 2 of five",
                                               "line 3 of five", "line 4 of five"}));
    EXPECT_EQ(sim::KernelLog::lines(), (std::vector<std::string>{"line 3 of five", "line 4 of five"}));
    // Nobody reads: the lines are counted, not kept.
    sim::KernelLog::setSink(nullptr);
    // With room for no lines the count still goes up by five, which shows that counting does not
    // depend on storing.
    sim::KernelLog::setCapacity(0);
    const unsigned long long before = sim::KernelLog::totalLines();
    for (int i = 0; i < 5; ++i) IOLog("unread %d\n", i);
    EXPECT_EQ(sim::KernelLog::totalLines() - before, 5u);
    EXPECT_TRUE(sim::KernelLog::lines().empty());
    // Growing again keeps what is there and takes new lines.
    sim::KernelLog::setCapacity(3);
    IOLog("kept %d\n", 1);
    EXPECT_EQ(sim::KernelLog::lines(), (std::vector<std::string>{"kept 1"}));
    EXPECT_TRUE(sim::KernelLog::contains("kept"));
    // The match may begin inside a word: "ept" is found in "kept 1".
    EXPECT_EQ(sim::KernelLog::linesContaining("ept"), (std::vector<std::string>{"kept 1"}));
}

}  // namespace
