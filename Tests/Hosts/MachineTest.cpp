// A machine that has been up for long: it boots with its host clock that far
// on and the USB controller's frame number just below the wrap asked for.
// Each case runs in a copy of this process, since the machine's time only
// goes forward.
#include <gtest/gtest.h>

#include <Machine.h>
#include <mach/mach_time.h>
#include <sim/Clock.h>
#include <sim/usb/HostController.h>

#include <string>

#include "ForkedRun.h"

namespace {

TEST(Machine, ALongUptimeStartsTheClocksJustBelowTheWrapAskedFor) {
    struct Case {
        uint64_t uptime;
        uint64_t wrap;
    };
    for (const Case c :
         {Case{sim::kUptimeBelowFrame2To31, 1ull << 31}, Case{sim::kUptimeBelowFrame2To32, 1ull << 32}}) {
        const std::string out = outputOf(startForked([&] {
            sim::MachineOptions o;
            o.realTime = false;
            o.echoKernelLog = false;
            o.uptimeNs = c.uptime;
            std::string text;
            {
                sim::Machine machine(o);
                sim::usb::HostController bus;
                const uint64_t before = c.wrap - bus.frameNumber();
                const uint64_t host = mach_absolute_time();
                sim::Clock::advance(3000 * sim::kNsPerMs);
                text = std::to_string(before) + " " + std::to_string(host) + " " +
                       std::to_string(bus.frameNumber() - c.wrap);
            }
            return text;
        }));
        EXPECT_EQ(out, "2000 " + std::to_string(c.uptime) + " 1000");
    }
}

TEST(Machine, TheClocksNeverGoBack) {
    const std::string out = outputOf(startForked([] {
        const uint64_t now = sim::Clock::now();
        return std::to_string(sim::bootAtUptime(now / 2)) + std::to_string(sim::Clock::now() == now);
    }));
    EXPECT_EQ(out, "11");
}

}  // namespace
