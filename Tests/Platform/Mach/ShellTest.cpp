// The machine's shell behind system(): every command recorded, none of the
// host's programs run, "open -b ID" starting what a host registered.
#include <gtest/gtest.h>

#include <sim/Shell.h>
#include <sim/Task.h>
#include <stdlib.h>
#include <sys/sysctl.h>

#include <filesystem>
#include <string>

TEST(Shell, OnlyOpenByBundleIdentifierIsKnown) {
    sim::clearShellCommands();
    int launched = 0;
    sim::registerApplication("com.korvane.control", [&] { ++launched; });
    task_t task = sim::createTask(4711, "SystemUIServer");
    {
        sim::TaskScope in(task);
        EXPECT_EQ(system("open -b com.korvane.control"), 0);
        EXPECT_EQ(system("open -b com.example.none"), 1 << 8);
        // Nothing of the host runs: the file is not made.
        EXPECT_EQ(system("touch /tmp/orvex-shell-test-must-not-exist"), 127 << 8);
        EXPECT_EQ(system("open -a Calculator"), 127 << 8);
        EXPECT_EQ(system(nullptr), 1);  // there is a shell
    }
    EXPECT_EQ(launched, 1);
    const auto commands = sim::shellCommands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].command, "open -b com.korvane.control");
    EXPECT_EQ(commands[0].pid, 4711);
    EXPECT_EQ(commands[0].status, 0);
    EXPECT_EQ(commands[2].status, 127 << 8);
    EXPECT_FALSE(std::filesystem::exists("/tmp/orvex-shell-test-must-not-exist"));
    sim::registerApplication("com.korvane.control", nullptr);
    {
        sim::TaskScope in(task);
        EXPECT_EQ(system("open -b com.korvane.control"), 1 << 8);
    }
    EXPECT_EQ(launched, 1);
    sim::killTask(task);
    sim::releaseTask(task);
    sim::clearShellCommands();
    EXPECT_TRUE(sim::shellCommands().empty());
}

TEST(Shell, TheProcessLimitIsAnInt) {
    int name[2] = {CTL_KERN, KERN_MAXPROC};
    int limit = 0;
    size_t size = sizeof limit;
    ASSERT_EQ(sysctl(name, 2, &limit, &size, nullptr, 0), 0);
    EXPECT_GT(limit, 100);
    EXPECT_EQ(size, sizeof limit);
    short tooSmall = 0;
    size = sizeof tooSmall;
    EXPECT_EQ(sysctl(name, 2, &tooSmall, &size, nullptr, 0), -1);
    EXPECT_EQ(sysctl(name, 2, nullptr, &size, &limit, sizeof limit), -1);  // nothing can be set
}
