// The host base: a bundle loaded through CFPlugIn in two simulated
// processes gets two private copies (own globals), both see the same user's
// preferences after synchronising, and ending a process unloads its copy.
#include <gtest/gtest.h>

#include <OrvexSample.h>
#include <sim/Clock.h>
#include <sim/HostProcess.h>
#include <sim/PlugIns.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Each test works in its own file root, named after the process id so that test processes running
// side by side don't share files. The root is emptied before the test and removed after it.
class HostBase : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("host-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        bundle = sim::installBundle(ORVEX_PLUGINS_DIR "/OrvexSample.bundle", "/Library/Audio/Plug-Ins/HAL");
        // An empty path means the install failed. A fatal failure here also skips the test body,
        // which would have no bundle to load.
        ASSERT_FALSE(bundle.empty());
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
    std::string bundle;
};

// The instance points to a pointer to the function table, hence the two dereferences. The table's
// functions take the instance again as their first argument.
OrvexSampleInterface& sample(void* instance) {
    return **static_cast<OrvexSampleInterface**>(instance);
}

}  // namespace

TEST_F(HostBase, TwoProcessesGetTwoCopiesAndShareTheUsersPreferences) {
    const int uid = sim::createUser("tembra");
    sim::HostProcess audioServer(301, "coreaudiod", uid);
    sim::HostProcess midiSetup(302, "Audio MIDI Setup", uid);
    void* a = audioServer.loadPlugIn(bundle, kOrvexSampleTypeID);
    ASSERT_TRUE(a) << audioServer.error();
    void* b = midiSetup.loadPlugIn(bundle, kOrvexSampleTypeID);
    ASSERT_TRUE(b) << midiSetup.error();
    EXPECT_EQ(sim::loadedBundleCopies(), 2);

    // Calls are interleaved to expose a shared counter: it would give b 4 and then a 5, where
    // private copies give 1 and 4.
    audioServer.run([&] {
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(sample(a).Count(a), i);
    });
    midiSetup.run([&] { EXPECT_EQ(sample(b).Count(b), 1); });
    audioServer.run([&] { EXPECT_EQ(sample(a).Count(a), 4); });

    midiSetup.run([&] { EXPECT_EQ(sample(b).ReadPreference(b), -1); });
    audioServer.run([&] { sample(a).WritePreference(a, 48000); });
    // The writer's queues run before the other process reads, and the -1 above shows that nothing
    // was stored beforehand.
    ASSERT_TRUE(audioServer.runQueues());
    midiSetup.run([&] { EXPECT_EQ(sample(b).ReadPreference(b), 48000); });
    EXPECT_EQ(audioServer.log().back().text, "sample: wrote 48000");

    // Counted inside one process, so b, still alive in the other, is not included.
    audioServer.run([&] {
        EXPECT_EQ(sim::plugInInstanceCount(
                      CFUUIDGetConstantUUIDWithBytes(nullptr, 0xA4, 0x3D, 0x1E, 0x62, 0x90, 0x7B, 0x4C, 0x55,
                                                     0x8E, 0x13, 0x6F, 0x2D, 0xB0, 0x47, 0xC9, 0x1A)),
                  1);
        EXPECT_EQ(sample(a).Release(a), 0u);
    });
    midiSetup.run([&] { sample(b).Release(b); });
    audioServer.end();
    EXPECT_EQ(sim::loadedBundleCopies(), 1);
    midiSetup.end();
    EXPECT_EQ(sim::loadedBundleCopies(), 0);
    sim::Clock::settle();
}

TEST_F(HostBase, MissingBundlesAndUnknownTypesAreReported) {
    sim::HostProcess p(303, "loginwindow");
    EXPECT_EQ(p.loadPlugIn("/Library/Audio/Plug-Ins/HAL/None.bundle", kOrvexSampleTypeID), nullptr);
    EXPECT_NE(p.error().find("no bundle"), std::string::npos);
    // The bundle exists this time, but IUnknown's id is no type it has a factory for.
    EXPECT_EQ(p.loadPlugIn(bundle, IUnknownUUID), nullptr);
    EXPECT_NE(p.error().find("no factory"), std::string::npos);
    EXPECT_EQ(sim::loadedBundleCopies(), 0);  // nothing was loaded for an unknown type
    EXPECT_FALSE(p.user().home.empty());
}
