// The kernel extension started on the simulated Orvex, and CoreAudio client
// processes that load the HAL plug-in's bundle as the system does. Checks
// that no CF object, IOKit name, simulated thread or bundle copy is left
// when the processes have ended.
#pragma once

#include <gtest/gtest.h>

#include <DriverSM.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>
#include <sim/CoreAudioClient.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/PlugIns.h>
#include <sim/ProcessLog.h>
#include <sim/Users.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ServiceFixture.h"

class HALProcessFixture : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        root = std::filesystem::temp_directory_path() / ("orvex-halsim-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        sim::setFileRoot(root.string());
        bundle = sim::installBundle(ORVEX_PLUGINS_DIR "/TembraOrvexAudioHAL.plugin",
                                    "/Library/Audio/Plug-Ins/HAL");
        ASSERT_FALSE(bundle.empty());
        m_cf = sim::liveCFObjects();
        m_names = sim::liveIOKitHandles();
        loadExtension();
        nub = plug();
        ASSERT_NE(serviceOn(nub), nullptr);
        block = serviceOn(nub)->m_pDevice->mpDriverSM;
        ASSERT_NE(block, nullptr);
        if (preconfigured()) configureAsTheAudioServer();
        sim::KernelLog::clear();
    }
    // The device is configured before the test begins (as the audio server
    // would have done); the election tests meet it unconfigured.
    virtual bool preconfigured() const { return true; }

    // What the Audio Server plug-in does when it wins the election: the
    // settings into the driver block, then request 1 on its own connection.
    void configureAsTheAudioServer(uint32_t rate = 44100) {
        task_t server = sim::createTask(88, "coreaudiod");
        {
            sim::TaskScope in(server);
            auto orvex = sim::OrvexService::find();
            ASSERT_NE(orvex, nullptr);
            auto c = sim::OrvexConnection::open(orvex->service(), sim::kOrvexAudioServerClient);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);
            void* mapped = nullptr;
            ASSERT_EQ(c->map(sim::kOrvexDriverBlock, &mapped), kIOReturnSuccess);
            auto* b = static_cast<DriverSM*>(mapped);
            b->mCurrentSettings = {rate, 2, 24, 2, 24, 0};
            b->mWqExtData.setDefaults();
            OSXDispatch request = sim::orvexRequest(1);
            ASSERT_EQ(c->request(request), kIOReturnSuccess);
            EXPECT_EQ(b->cDriverConfigData.bIsConfigured, 1u);
            c->unmap(sim::kOrvexDriverBlock, mapped);
            c.reset();
            orvex.reset();
        }
        sim::killTask(server);
        sim::releaseTask(server);
    }
    void TearDown() override {
        std::vector<int> pids;
        for (const auto& c : clients) pids.push_back(c->pid());
        clients.clear();
        sim::recordConnectionCalls(false);
        sim::clearConnectionCalls();
        sim::Clock::settle();
        // The tests use fixed pids: a repeated test must not read the logs
        // of the run before.
        for (int p : pids) sim::clearProcessLog(p);
        EXPECT_EQ(sim::loadedBundleCopies(), 0) << "bundle copies left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        EXPECT_EQ(sim::liveIOKitHandles(), m_names) << "IOKit names left behind";
        ServiceFixture::TearDown();
        EXPECT_TRUE(sim::waitForThreadsToEnd(5000 * sim::kNsPerMs)) << "threads left behind";
        std::filesystem::remove_all(root);
    }

    // A process of that name with the plug-in loaded and initialized.
    sim::CoreAudioClient& start(int pid, const std::string& name) {
        clients.push_back(std::make_unique<sim::CoreAudioClient>(pid, name));
        sim::CoreAudioClient& c = *clients.back();
        EXPECT_TRUE(c.start(bundle)) << c.error();
        return c;
    }

    void unplug() {
        m_bus->unplug(nub);
        nub = nullptr;
        block = nullptr;
    }
    void replug() {
        nub = plug();
        block = serviceOn(nub) ? serviceOn(nub)->m_pDevice->mpDriverSM : nullptr;
    }

    static std::vector<sim::HALHostCall> callsOf(const sim::CoreAudioClient& c, sim::HALHostCall::Kind kind) {
        std::vector<sim::HALHostCall> out;
        for (const sim::HALHostCall& call : c.calls())
            if (call.kind == kind) out.push_back(call);
        return out;
    }
    static bool logged(const sim::CoreAudioClient& c, const std::string& text) {
        for (const sim::LogLine& l : sim::processLog(c.pid()))
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
    using ServiceFixture::logged;

    std::filesystem::path root;
    std::string bundle;
    IOUSBDevice* nub = nullptr;
    DriverSM* block = nullptr;  // the kernel's side of the driver block
    std::vector<std::unique_ptr<sim::CoreAudioClient>> clients;

  private:
    long m_cf = 0;
    size_t m_names = 0;
};
