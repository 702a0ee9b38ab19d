// The device manager's view of its host process: the client application
// type from the process's name, and the process-table helpers.
#include <gtest/gtest.h>

#include <OSXDeviceManager.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/ProcessLog.h>
#include <sim/Task.h>

#include <cstring>
#include <string>
#include <vector>

#include "RecordingClient.h"

namespace {

// Hears nothing here: no kernel extension runs.
using NoClient = RecordingClient;

// Keeps the lines that start with "HAL: " and drops those mentioning CurrentprocessName, so what
// remains can be compared directly with the detection lines a case expects.
std::vector<std::string> halLines(int pid) {
    std::vector<std::string> out;
    for (const sim::LogLine& l : sim::processLog(pid))
        if (l.text.rfind("HAL: ", 0) == 0 && l.text.find("CurrentprocessName") == std::string::npos)
            out.push_back(l.text);
    return out;
}

}  // namespace

TEST(DeviceManager, TheProcessNameGivesTheClientType) {
    const struct Case {
        const char* name;
        SInt32 type;
        const char* line;  // written by the detection, or none
    } cases[] = {
        {"Audio MIDI Setup", 2, nullptr},
        // The process table keeps 16 characters: this one is the Audio MIDI
        // Setup name there.
        {"AUDIO MIDI SETUP X", 2, nullptr},
        {"My Audio MIDI Setup", 17, nullptr},  // containing is not being
        {"Digital Performer", 4, nullptr},
        {"iTunes", 3, "HAL: ITUNES DETECTED"},
        {"coreaudiod", 5, "HAL: COREAUDIOD DETECTED"},
        {"iChat", 6, "HAL: ICHAT DETECTED"},
        {"Brevak KT-580 Control", 7, "HAL: KT-580 CONTROL PANEL DETECTED"},
        {"Brevak KH-2300 Mixer", 8, "HAL: KH-2300 CONTROL PANEL DETECTED"},
        {"Brevak KT-1450 Mixer", 9, "HAL: KT-1450 CONTROL PANEL DETECTED"},
        {"SystemUIServer", 10, "HAL: SystemUIServer DETECTED"},
        {"Audacity", 11, "HAL: AUDACITY DETECTED"},
        {"loginwindow", 12, "HAL: LoginWindow DETECTED"},
        {"Serato DJ", 14, "HAL: Serato DJ DETECTED"},
        {"Twitch", 13, "HAL: Serato ITCH DETECTED"},
        {"Logic Pro", 17, nullptr},
        {"UserEventAgent", 17, nullptr},
    };
    // Both baselines are taken before the first task exists and compared after the last is
    // released, so a leak in one case fails the test at the end, without naming the case.
    const long cf = sim::liveCFObjects();
    const size_t names = sim::liveIOKitHandles();
    int pid = 28000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pre-increment gives the first case pid 28001. Each case has its own pid, hence its
        // own process log.
        task_t task = sim::createTask(++pid, c.name);
        {
            // Declared first, so it is destroyed last: the manager and client are both built and
            // torn down inside the task's scope, and the block closes before the task is killed.
            sim::TaskScope in(task);
            NoClient client;
            OSXDeviceManager manager(nullptr, client, true);
            EXPECT_EQ(manager.getClientAppType(), c.type);
            EXPECT_EQ(manager.IsControlPanelOrAudioSetup(), c.type == 2);
            EXPECT_EQ(manager.allowCurrentSROnly(), c.type == 4);
            // A case with a null line expects an empty list, so an unexpected detection line fails
            // it too.
            EXPECT_EQ(halLines(pid), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
            manager.enableCallbacks();
            EXPECT_EQ(manager.getCountDevices(), 0);
            EXPECT_EQ(client.count("deviceAdded"), 0);
        }
        sim::clearProcessLog(pid);
        sim::killTask(task);
        sim::releaseTask(task);
    }
    EXPECT_EQ(sim::liveCFObjects(), cf);
    EXPECT_EQ(sim::liveIOKitHandles(), names);
}

TEST(DeviceManager, ASeratoDJNameThatHoldsItchIsItch) {
    task_t task = sim::createTask(28100, "SERATO DJ ITCH");
    {
        sim::TaskScope in(task);
        NoClient client;
        OSXDeviceManager manager(nullptr, client, false);
        EXPECT_EQ(manager.getClientAppType(), 13);
        // Both detections write their line, in this order, and the later one decides the type: 13
        // here, where plain "Serato DJ" gives 14.
        EXPECT_EQ(halLines(28100),
                  (std::vector<std::string>{"HAL: Serato DJ DETECTED", "HAL: Serato ITCH DETECTED"}));
    }
    sim::clearProcessLog(28100);
    sim::killTask(task);
    sim::releaseTask(task);
}

TEST(DeviceManager, TheProcessTableAnswersNamesAndRunningProcesses) {
    task_t setup = sim::createTask(28200, "Audio MIDI Setup");
    task_t longName = sim::createTask(28201, "A name longer than sixteen");
    // Room for the 16 characters the process table keeps plus the terminator. "A name longer than
    // sixteen" is therefore cut after "th".
    char name[17];
    // Filling with 'x' leaves no zero byte behind, so the string comparisons below pass only if
    // the call itself terminates the name.
    std::memset(name, 'x', sizeof name);
    EXPECT_TRUE(GetProcessNameFromPID(28201, name));
    EXPECT_STREQ(name, "A name longer th");
    EXPECT_FALSE(GetProcessNameFromPID(28299, name));
    EXPECT_STREQ(name, "");  // emptied first
    EXPECT_FALSE(GetProcessNameFromPID(28200, nullptr));
    // Case is ignored but the whole name has to match, which is why the shorter "AUDIO MIDI" is
    // not found further down.
    EXPECT_TRUE(ProcessIsRunning("AUDIO MIDI SETUP"));
    EXPECT_TRUE(ProcessIsRunning("audio midi setup"));
    EXPECT_FALSE(ProcessIsRunning("AUDIO MIDI"));
    EXPECT_FALSE(ProcessIsRunning(nullptr));
    // Killing is enough to end the match. The task is still held here and is released at the end
    // of the test.
    sim::killTask(setup);
    EXPECT_FALSE(ProcessIsRunning("AUDIO MIDI SETUP"));
    sim::killTask(longName);
    sim::releaseTask(setup);
    sim::releaseTask(longName);
}
