// The control panel installed under a fresh install root of its own (the
// application in /Applications, the kernel extension's Info.plist at its
// System location), the kernel extension and the simulated Orvex on the
// bus, and the panel run as the user would run it: its own process, its main
// on its own thread, its window read as snapshots.
#pragma once

#include <gtest/gtest.h>

#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QS_StateChange.h>
#include <sim/Clock.h>
#include <sim/ControlPanelHost.h>
#include <sim/IOKitKernel.h>
#include <sim/OrvexStation.h>
#include <sim/Task.h>
#include <sim/Users.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

class PanelFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        static int run = 0;
        root = std::filesystem::temp_directory_path() /
               ("orvex-panel-test-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        station = std::make_unique<sim::OrvexStation>();
        ASSERT_TRUE(station->ready()) << station->error();
        std::string error;
        ASSERT_TRUE(sim::installControlPanel(&error)) << error;
        ASSERT_TRUE(sim::installKextInfoPlist(&error)) << error;
    }

    void TearDown() override {
        panel.reset();
        station.reset();
        sim::Clock::settle();
        std::filesystem::remove_all(root);
    }

    // Starts the panel and lets it settle.
    void launch(std::shared_ptr<sim::CocoaDisplay> display = nullptr) {
        panel = std::make_unique<sim::ControlPanelProcess>();
        ASSERT_TRUE(panel->launch(std::move(display))) << panel->error();
        pass(1);
        ASSERT_TRUE(panel->running());
    }

    // Machine time passes; the panel and the kernel run meanwhile.
    static void pass(double seconds) { sim::Clock::advance(uint64_t(seconds * 1e9)); }

    int plug(sim::OrvexOptions options = {}) {
        const int n = station->plug(options);
        EXPECT_GE(n, 0);
        return n;
    }
    void unplug(int number) { station->unplug(number); }

    // The kernel extension's current settings become these, and it says so.
    void configureKernel(int number, const QsChannelSettings& settings) {
        KVDevice* device = station->service(number)->m_pDevice;
        device->mCurrentSettings = settings;
        device->publishSettings();
        station->service(number)->messageToClients(STC_NewConfig, 0, 0, 0);
    }

    std::string text(const char* identifier) const { return panel->text(identifier); }
    bool shown(const char* identifier) const { return panel->shown(identifier); }

    std::filesystem::path root;
    std::unique_ptr<sim::OrvexStation> station;
    std::unique_ptr<sim::ControlPanelProcess> panel;
};
