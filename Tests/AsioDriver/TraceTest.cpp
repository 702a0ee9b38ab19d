// The HAL plug-in's log line and scope tracer.
#include <gtest/gtest.h>

#include <DbgPrint.h>
#include <KVIOTrace.h>

#include <ProcessFixture.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {
// Formats through the C library's %p, so an expected line follows the platform's own spelling of
// an address, null included.
std::string pointer(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}
}  // namespace

using HALTrace = ProcessFixture;

TEST_F(HALTrace, ScopesShowTheirObjectAndNumberedOnesANullOne) {
    int object = 0;
    DbgPrint("HAL: %s 0x%X\n", "status", 0xE00002C0);
    {
        KVIOTrace outer("KVAsioDriver::onInitialize()", static_cast<const void*>(&object));
        {
            // A scope with a null name logs nothing: neither its opening, its inner line nor its
            // closing appears in the expected list.
            KVIOTrace quiet(nullptr, 0);
            quiet.trace("nothing");
        }
        outer.trace("count", 2);
        outer.tracex2("codes", 1, 2);
        {
            // A scope opened with a number closes with a null pointer, while one opened with an
            // object repeats that object's address.
            KVIOTrace entry("-CreateAudio", 0);
            entry.trace4c("selector", 'goin');
        }
    }
    const std::string o = pointer(&object), n = pointer(nullptr);
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "HAL: status 0xE00002C0", "+HAL:  KVAsioDriver::onInitialize() " + o, "HAL:    count 2",
                  "HAL:    codes 0x00000001 0x00000002", "+HAL:    -CreateAudio 0", "HAL:      selector goin",
                  "-HAL:    -CreateAudio " + n, "-HAL:  KVAsioDriver::onInitialize() " + o}));
    // The counter is shared by all scopes, so a leftover count would indent the lines of later
    // traces.
    EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 0);
}

TEST_F(HALTrace, ThirtyNestedScopesStayInTheBuffer) {
    // Popping from the back destroys the innermost scope first, so the closings mirror the
    // openings.
    std::vector<std::unique_ptr<KVIOTrace>> scopes;
    for (int i = 0; i < 30; ++i) scopes.push_back(std::make_unique<KVIOTrace>("s", i));
    while (!scopes.empty()) scopes.pop_back();
    auto l = lines();
    ASSERT_EQ(l.size(), 60u);
    // Each level indents by two spaces: the thirtieth scope lies below 29 others, hence 58.
    EXPECT_EQ(l[29], "+HAL: " + std::string(58, ' ') + " s 29");
    EXPECT_EQ(l[30], "-HAL: " + std::string(58, ' ') + " s " + pointer(nullptr));
    EXPECT_EQ(l[59], "-HAL:  s " + pointer(nullptr));
}
