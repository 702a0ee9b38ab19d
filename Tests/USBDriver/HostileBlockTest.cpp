// A process that writes what it likes into its mapping of the driver block:
// the kernel goes on from its own records. After each kind of scribble a
// second process configures as it would on a clean block, and unplugging
// leaves nothing of the device behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <DriverSM.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/OrvexClient.h>
#include <sim/Task.h>

#include "ServiceFixture.h"

namespace {

using sim::OrvexConnection;
using sim::OrvexService;

// Runs simulated processes against a simulated USB audio driver and checks that the driver's
// behaviour does not follow what a process writes into the shared driver block. The central path
// runs one process that configures, attaches and overwrites the block, then a second that
// configures normally and records what it saw in an Outcome, which is compared with one from a run
// where nothing was written. The fixture counts kernel objects and memory before the plug, and
// unplugging must bring those counts back. The remaining tests cover a replug, settings passed
// through the block, and device records spoiled from the kernel side.
constexpr int kFirstPid = 5100;
constexpr int kSecondPid = 5200;

// Request 6 carries the settings at the start of its payload. One channel count and one resolution
// serve both input and output, and the last field, the configuration index, is 0.
OSXDispatch configureRequest(uint32_t rate = 44100, uint32_t channels = 2, uint32_t bits = 24) {
    OSXDispatch block = sim::orvexRequest(6);
    const QsChannelSettings settings{rate, channels, bits, channels, bits, 0};
    std::memcpy(block.payload, &settings, sizeof settings);
    return block;
}

// gtest's ASSERT macros need a function returning void, so a failed map is only recorded here and
// the caller has to stop on a null pointer itself.
DriverSM* mapBlock(OrvexConnection& c) {
    void* p = nullptr;
    EXPECT_EQ(c.map(sim::kOrvexDriverBlock, &p), kIOReturnSuccess);
    return static_cast<DriverSM*>(p);
}

// Copies the first four payload bytes instead of casting the pointer, so neither alignment nor
// aliasing matters.
uint32_t payloadWord(const OSXDispatch& block) {
    uint32_t v;
    std::memcpy(&v, block.payload, sizeof v);
    return v;
}

// Runs `body` as a process of its own, which exits afterwards.
void asProcess(int pid, const char* name, const std::function<void()>& body) {
    task_t task = sim::createTask(pid, name);
    {
        // The inner braces end this scope before the task is killed, so the body and the run loop
        // pass both happen inside the process, while the teardown happens outside it.
        sim::TaskScope in(task);
        // A fatal assertion inside `body` returns from that lambda only: the task is still killed
        // and released below, and the calling test carries on.
        body();
        // A timeout of 0 makes a single pass over the run loop, giving callbacks that are already
        // pending a chance to run while their process still exists.
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, false);
    }
    sim::killTask(task);
    sim::releaseTask(task);
    // Lets work set off by the process's death finish before the caller looks at the driver or
    // starts another process.
    sim::Clock::settle();
}

// What the second process sees of its configuration request.
struct Outcome {
    std::vector<std::string> usbRequests;  // standard requests the device received
    std::vector<uint32_t> stateChanges;
    uint32_t configured = 0;
    QsChannelSettings settings{};
    uint32_t configStatus = 0;
    // The negative defaults stand for an attach that was not reached, so they cannot be confused
    // with slot 0 or with a count of no clients.
    int64_t slot = -1;
    int32_t attachedClients = -1;
    bool slotShowsItself = false;
};

// Uses EXPECT throughout, so one scribble that disturbs several things reports all of them. Two
// Outcomes left at their defaults would also compare equal, which is why the tests check the
// reference Outcome separately.
void expectSame(const Outcome& got, const Outcome& clean) {
    EXPECT_EQ(got.usbRequests, clean.usbRequests);
    EXPECT_EQ(got.stateChanges, clean.stateChanges);
    EXPECT_EQ(got.configured, clean.configured);
    // Compares the whole structure bytewise, so a differing configuration index fails here too
    // although the message does not print it.
    EXPECT_EQ(std::memcmp(&got.settings, &clean.settings, sizeof got.settings), 0)
        << got.settings.iFrequency << " " << got.settings.iInChannels << "/" << got.settings.iInResolution
        << " " << got.settings.iOutChannels << "/" << got.settings.iOutResolution;
    EXPECT_EQ(got.configStatus, clean.configStatus);
    EXPECT_EQ(got.slot, clean.slot);
    EXPECT_EQ(got.attachedClients, clean.attachedClients);
    EXPECT_EQ(got.slotShowsItself, clean.slotShowsItself);
}

class HostileBlock : public ServiceFixture {
  protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        // Handles and CF objects are user-side counts, taken before the extension loads and
        // compared in TearDown. The kernel counts below are taken after loading and settling, so
        // whatever the loaded extension holds by itself belongs to the baseline and only the
        // device's share must vanish.
        m_handles = sim::liveIOKitHandles();
        m_cf = sim::liveCFObjects();
        loadExtension();
        sim::Clock::settle();
        m_objectsBeforePlug = sim::liveOSObjects();
        m_blocksBeforePlug = sim::KernelAlloc::liveBlocks();
    }

    void TearDown() override {
        // A test stopped by a fatal assertion leaves its device plugged in. Unplugging it here
        // runs the leak checks for it as well, and comes before the base fixture is torn down.
        if (m_nub) unplug();
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "IOKit names left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
        ServiceFixture::TearDown();
    }

    KVKernelDeviceTEMBRAORVEX* plugDevice() {
        // The nub is stored before the service is looked up, so TearDown can still unplug a device
        // for which no service was found.
        m_nub = plug();
        return serviceOn(m_nub);
    }

    // Unplugs the device and checks that the service, its device object, the
    // USB objects and every memory block went with it.
    void unplug() {
        m_bus->unplug(m_nub);
        // Cleared so that TearDown does not unplug the same device a second time.
        m_nub = nullptr;
        // The counts below mean something only once the termination work has run, so the clock
        // settles first.
        sim::Clock::settle();
        EXPECT_EQ(KVKernelDeviceTEMBRAORVEX::gMetaClass.getInstanceCount(), 0u) << "the service stayed";
        EXPECT_EQ(sim::liveOSObjects(), m_objectsBeforePlug) << "kernel objects left behind by the unplug";
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocksBeforePlug) << "memory left behind by the unplug";
    }

    // The first process: opens an Audio Server connection, maps the block,
    // configures the product's format unless told not to, attaches its slot,
    // writes `scribble` into the block, and goes.
    void firstProcess(bool configure, const std::function<void(DriverSM&)>& scribble) {
        asProcess(kFirstPid, "coreaudiod", [&] {
            auto orvex = OrvexService::find();
            ASSERT_NE(orvex, nullptr);
            auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioServerClient);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);
            DriverSM* block = mapBlock(*c);
            ASSERT_NE(block, nullptr);
            void* ring = nullptr;
            ASSERT_EQ(c->map(sim::kOrvexASOutputRing, &ring), kIOReturnSuccess);
            if (configure) {
                OSXDispatch request = configureRequest();
                ASSERT_EQ(c->request(request), kIOReturnSuccess);
                // Confirms through the mapping that the kernel published the configured state;
                // otherwise the scribble that clears this word would change nothing.
                ASSERT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
            }
            std::vector<uint64_t> out;
            ASSERT_EQ(c->call(2, {512}, &out, 1), kIOReturnSuccess);
            // The scribble comes after configuring and attaching but before the close, so the
            // close and the process's exit both run with the overwritten block.
            scribble(*block);
            EXPECT_EQ(c->close(), kIOReturnSuccess);
        });
    }

    // The second process: a HAL connection that configures the product's
    // format and attaches.
    Outcome secondProcess() {
        Outcome o;
        asProcess(kSecondPid, "loginwindow", [&] {
            auto orvex = OrvexService::find();
            ASSERT_NE(orvex, nullptr);
            auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioClient);
            ASSERT_NE(c, nullptr);
            DriverSM* block = mapBlock(*c);
            ASSERT_NE(block, nullptr);
            void* ring = nullptr;
            ASSERT_EQ(c->map(sim::kOrvexHALOutputRing, &ring), kIOReturnSuccess);
            // Both records are emptied just before the configuration request, so the Outcome holds
            // nothing caused by the first process or by opening and mapping here.
            m_orvex->clearRequests();
            orvex->clearStateChanges();
            OSXDispatch request = configureRequest();
            ASSERT_EQ(c->request(request), kIOReturnSuccess);
            // The result of the wait is ignored on purpose: configuring the same format again may
            // bring no such change. Whether one came is judged by comparing the recorded list.
            orvex->waitForStateChange(STC_NewConfig, 0.5);
            for (const QS_StateChange& s : orvex->stateChanges()) o.stateChanges.push_back(s.type);
            // Bits 5 and 6 of bmRequestType give the request type, and 0 means standard. A type of
            // 0x21 leaves 0x20 and is skipped, while 0x01 leaves 0 and is kept, so selecting
            // alternate 1 of interface 0 is recorded as "1:11:1:0".
            for (const sim::RequestRecord& r : m_orvex->requests())
                if ((r.setup.bmRequestType & 0x60) == 0)
                    o.usbRequests.push_back(
                        std::to_string(r.setup.bmRequestType) + ":" + std::to_string(r.setup.bRequest) + ":" +
                        std::to_string(r.setup.wValue) + ":" + std::to_string(r.setup.wIndex));
            // Read from the mapping rather than from the reply, so it shows whether the kernel has
            // rewritten words the first process had overwritten.
            o.configured = block->cDriverConfigData.bIsConfigured;
            o.settings = block->mCurrentSettings;
            OSXDispatch status = sim::orvexRequest(29);
            EXPECT_EQ(c->request(status), kIOReturnSuccess);
            o.configStatus = payloadWord(status);

            OSXDispatch attach = sim::orvexRequest(2, 512);
            const uint32_t pid = kSecondPid;
            std::memcpy(attach.payload, &pid, sizeof pid);
            EXPECT_EQ(c->request(attach), kIOReturnSuccess);
            // The signed conversion comes before the widening to 64 bits, so a reply of 0xFFFFFFFF
            // becomes -1 instead of 4294967295 and fails the range test below.
            o.slot = int32_t(payloadWord(attach));
            o.attachedClients = block->mNumAttachedClients;
            OSXDispatch idRequest = sim::orvexRequest(27);
            EXPECT_EQ(c->request(idRequest), kIOReturnSuccess);
            uint64_t id = 0;
            std::memcpy(&id, idRequest.payload, sizeof id);
            // The range test has to come first, because it keeps a bad slot number from indexing
            // the array. The slot must then show both the ID returned by request 27 and the pid
            // sent with the attach.
            o.slotShowsItself = o.slot >= 0 && o.slot < 8 && block->mClients[o.slot].mClientID == id &&
                                block->mClients[o.slot].mIdentity == kSecondPid;
            OSXDispatch detach = sim::orvexRequest(3);
            EXPECT_EQ(c->request(detach), kIOReturnSuccess);
            EXPECT_EQ(c->close(), kIOReturnSuccess);
        });
        return o;
    }

    IOUSBDevice* m_nub = nullptr;

  private:
    size_t m_handles = 0;
    long m_cf = 0;
    int m_objectsBeforePlug = 0;
    size_t m_blocksBeforePlug = 0;
};

// `configureFirst` also selects the reference Outcome to compare with, since a second process sees
// different USB traffic when the device is already configured. `write` is a plain function
// pointer, so its lambdas cannot capture anything.
struct Scribble {
    const char* name;
    bool configureFirst;
    void (*write)(DriverSM&);
};

const Scribble kScribbles[] = {
    {"configured word cleared", true, [](DriverSM& b) { b.cDriverConfigData.bIsConfigured = 0; }},
    {"configured word set before any configuration", false,
     [](DriverSM& b) { b.cDriverConfigData.bIsConfigured = 1; }},
    {"election record and settings filled with 0xFF", true,
     [](DriverSM& b) {
         // The length is the distance between two members, so everything laid out from the
         // election record up to, but not including, the client count is filled. Moving a member
         // in DriverSM changes what this row covers.
         std::memset(&b.cDriverConfigData, 0xFF,
                     offsetof(DriverSM, mNumAttachedClients) - offsetof(DriverSM, cDriverConfigData));
     }},
    {"client slots scribbled", true,
     [](DriverSM& b) {
         // The largest signed 32-bit value: a kernel that counted on from this word would overflow
         // at the next attach.
         b.mNumAttachedClients = 0x7FFFFFFF;
         std::memset(b.mClients, 0xA5, sizeof b.mClients);
     }},
    {"controls and owner words filled with 0xFF", true,
     [](DriverSM& b) {
         // Fills everything from the controls up to the time stamps, which keep their contents.
         std::memset(&b.mCurrentControls, 0xFF,
                     offsetof(DriverSM, mTimeStamps) - offsetof(DriverSM, mCurrentControls));
     }},
    {"whole block zeroed", true, [](DriverSM& b) { std::memset(&b, 0, sizeof b); }},
};

TEST_F(HostileBlock, ASecondClientConfiguresAsOnACleanBlockAndUnpluggingLeavesNothing) {
    // What the second process sees after a first one that wrote nothing.
    Outcome clean[2];
    // The bool doubles as the index, so clean[0] belongs to an unconfigured start and clean[1] to
    // a configured one.
    for (bool configureFirst : {false, true}) {
        SCOPED_TRACE(configureFirst ? "clean, configured first" : "clean, not configured first");
        ASSERT_NE(plugDevice(), nullptr);
        firstProcess(configureFirst, [](DriverSM&) {});
        clean[configureFirst] = secondProcess();
        unplug();
    }
    // These checks keep the references from being empty by accident. `configured` starts at 0, so
    // a value of 1 shows that the second process got past its request.
    EXPECT_TRUE(clean[true].usbRequests.empty()) << "the same format again configures nothing";
    EXPECT_FALSE(clean[false].usbRequests.empty()) << "the first configuration talks to the device";
    EXPECT_EQ(clean[false].configured, 1u);

    for (const Scribble& s : kScribbles) {
        SCOPED_TRACE(s.name);
        ASSERT_NE(plugDevice(), nullptr);
        firstProcess(s.configureFirst, s.write);
        expectSame(secondProcess(), clean[s.configureFirst]);
        unplug();
    }
}

// The same table while a stream runs: the first process plays into its
// ring and scribbles while the stream goes on. The device keeps receiving
// exactly what the client plays (the kernel mixes by its own records), no
// stream breaks, a second process configures and attaches as it would with a
// clean block beside a running stream, and unplugging leaves nothing.
TEST_F(HostileBlock, TheTableAgainWhileAStreamRuns) {
    // Gives slots and channels distinct levels so that a shifted or swapped sample shows up. The
    // result spans the signed 24-bit range, -8388608 to 8388607: slot 1, channel 0 gives 3635633 -
    // 8388608 = -4752975. Unsigned wraparound in the product does not alter the remainder, as 2^24
    // divides 2^32.
    auto level = [](uint32_t slot, uint32_t channel) {
        return int32_t((slot * 2654435761u + channel * 977u) % 0x1000000u) - 0x800000;
    };
    Outcome clean;
    // The row that writes nothing must stay first, because its Outcome becomes the reference for
    // the others. Rows that skip the first configuration are left out, since this test needs a
    // running stream.
    std::vector<Scribble> cases = {{"nothing written", true, [](DriverSM&) {}}};
    for (const Scribble& s : kScribbles)
        if (s.configureFirst) cases.push_back(s);
    for (size_t n = 0; n < cases.size(); ++n) {
        const Scribble& s = cases[n];
        SCOPED_TRACE(s.name);
        KVKernelDeviceTEMBRAORVEX* service = plugDevice();
        ASSERT_NE(service, nullptr);
        KVDevice& device = *service->m_pDevice;
        asProcess(kFirstPid, "coreaudiod", [&] {
            auto orvex = OrvexService::find();
            ASSERT_NE(orvex, nullptr);
            auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioServerClient);
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(c->call(0, {}, nullptr, 0), kIOReturnSuccess);
            DriverSM* block = mapBlock(*c);
            void* view = nullptr;
            ASSERT_EQ(c->map(sim::kOrvexASOutputRing, &view), kIOReturnSuccess);
            OSXDispatch request = configureRequest();
            ASSERT_EQ(c->request(request), kIOReturnSuccess);
            ASSERT_TRUE(device.m_bStreamingStarted);
            std::vector<uint64_t> out;
            ASSERT_EQ(c->call(2, {512}, &out, 1), kIOReturnSuccess);
            auto* ring = static_cast<AudioSM*>(view);
            const AudioSMShape shape = ring->shape();
            for (uint32_t slot = 0; slot < shape.frames; ++slot)
                for (uint32_t ch = 0; ch < shape.channels; ++ch)
                    ring->mSamples[slot * shape.channels + ch] = level(slot, ch);
            // The ring is filled once and this offset is set once. Nothing refills the ring later,
            // so the expected sample depends on slot and channel alone.
            ring->mWriteOffset = 1u << 20;
            sim::Clock::advance(60 * sim::kNsPerMs);
            // Cleared after the stream has run for 60 ms, so a broken stream reported below dates
            // from the scribble or later.
            orvex->clearStateChanges();
            s.write(*block);
            sim::Clock::advance(60 * sim::kNsPerMs);
            sim::Clock::settle();
            EXPECT_TRUE(device.m_bStreamingStarted);
            for (const QS_StateChange& change : orvex->stateChanges())
                EXPECT_NE(change.type, STC_STREAM_BROKEN);
            // The last 1000 frames the device received, against what was played
            // at their stream positions.
            const sim::OrvexReceivedFrames got = m_orvex->audio().receivedFrames();
            // 60 ms at 44100 Hz is 2646 frames, so more than 3000 cannot come from the first
            // advance alone, and the last 1000 fall after the scribble. The bound also keeps the
            // subtraction below from wrapping.
            ASSERT_GT(got.frames(), 3000u);
            // `got.first + f` is a stream position, and masking it with frames - 1 gives the ring
            // slot, which works only if the frame count is a power of two. With 4096 frames, for
            // example, position 5000 would be slot 904.
            for (size_t f = got.frames() - 1000; f < got.frames(); ++f)
                for (uint32_t ch = 0; ch < got.channels; ++ch)
                    ASSERT_EQ(got.at(f, ch), level(uint32_t(got.first + f) & (shape.frames - 1), ch))
                        << "frame " << got.first + f << " channel " << ch;

            // Runs nested inside the first process, whose connection is still open and playing, so
            // the attached count includes both clients. The stream has to outlast the second
            // process's exit.
            const Outcome o = secondProcess();
            if (n == 0)
                clean = o;
            else
                expectSame(o, clean);
            EXPECT_TRUE(device.m_bStreamingStarted);
            EXPECT_EQ(c->close(), kIOReturnSuccess);
        });
        unplug();
    }
    EXPECT_TRUE(clean.usbRequests.empty()) << "the same format again configures nothing";
    EXPECT_EQ(clean.configured, 1u);
}

// The sequence that used to keep the service alive: configure through a HAL
// connection, clear the configured word, close and exit, unplug.
TEST_F(HostileBlock, ClearingTheConfiguredWordLeaksNothingAndAReplugStartsAfresh) {
    KVKernelDeviceTEMBRAORVEX* first = plugDevice();
    ASSERT_NE(first, nullptr);
    asProcess(kFirstPid, "loginwindow", [&] {
        auto orvex = OrvexService::find();
        ASSERT_NE(orvex, nullptr);
        auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioClient);
        ASSERT_NE(c, nullptr);
        DriverSM* block = mapBlock(*c);
        ASSERT_NE(block, nullptr);
        OSXDispatch request = sim::orvexRequest(1);
        ASSERT_EQ(c->request(request), kIOReturnSuccess);
        ASSERT_EQ(block->cDriverConfigData.bIsConfigured, 1u);
        // The configured word is cleared right before the close, so closing and unplugging both
        // meet a block that denies the configuration the device really has.
        block->cDriverConfigData.bIsConfigured = 0;
        EXPECT_EQ(c->close(), kIOReturnSuccess);
    });
    unplug();

    // Without this, the start message of the first plug would satisfy the log check below.
    sim::KernelLog::clear();
    KVKernelDeviceTEMBRAORVEX* second = plugDevice();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(KVKernelDeviceTEMBRAORVEX::gMetaClass.getInstanceCount(), 1u);
    EXPECT_TRUE(logged("start KVKernelDeviceTEMBRAORVEX v3.2.0 success"));
    EXPECT_EQ(second->m_uConfigStatus, 0xE0000001u);
    ASSERT_NE(second->m_pDevice, nullptr);
    // The new device's block must begin unconfigured, showing that no state was carried over from
    // the first plug.
    EXPECT_EQ(second->m_pDevice->mpDriverSM->cDriverConfigData.bIsConfigured, 0u);
    asProcess(kFirstPid, "loginwindow", [&] {
        auto orvex = OrvexService::find();
        ASSERT_NE(orvex, nullptr);
        auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioClient);
        ASSERT_NE(c, nullptr);
        OSXDispatch request = sim::orvexRequest(1);
        EXPECT_EQ(c->request(request), kIOReturnSuccess);
        EXPECT_TRUE(orvex->waitForStateChange(STC_CONFIGURATIONDONE));
        EXPECT_EQ(c->close(), kIOReturnSuccess);
    });
    unplug();
}

// Request 1 configures with what the client wrote into the block: the
// kernel takes those words once, checks them, and from then on goes by its
// own copy.
TEST_F(HostileBlock, RequestOneTakesTheClientsSettingsOnceAndChecksThem) {
    KVKernelDeviceTEMBRAORVEX* service = plugDevice();
    ASSERT_NE(service, nullptr);
    KVDevice& device = *service->m_pDevice;
    asProcess(kFirstPid, "loginwindow", [&] {
        auto orvex = OrvexService::find();
        ASSERT_NE(orvex, nullptr);
        auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioClient);
        ASSERT_NE(c, nullptr);
        DriverSM* block = mapBlock(*c);
        ASSERT_NE(block, nullptr);
        // Request 1 is sent without a payload, so the settings have to be in the block before the
        // call.
        block->mCurrentSettings = {44100, 2, 24, 2, 24, 7};  // no configuration 7: the first one
        QsWqExtData& ext = block->mWqExtData;
        ext.mClockSource = 1;
        ext.mUSB1Mode = 9;  // out of range: 0
        ext.mDigitalOutSelector = 3;
        ext.mDigitalLockFrequency = 12345;  // the device's own word: not taken
        OSXDispatch request = sim::orvexRequest(1);
        ASSERT_EQ(c->request(request), kIOReturnSuccess);
        EXPECT_TRUE(device.isConfigured());
        EXPECT_EQ(device.mCurrentSettings.iConfiguration, 0u);
        EXPECT_EQ(device.mWqExtData.mClockSource, 1u);
        EXPECT_EQ(device.mWqExtData.mUSB1Mode, 0u);
        EXPECT_EQ(device.mWqExtData.mDigitalOutSelector, 3u);
        EXPECT_EQ(device.mWqExtData.mDigitalLockFrequency, 0u);
        // Shows that the checked values are copied back: the client's configuration index of 7 and
        // its mode of 9 both read 0 in the block afterwards.
        EXPECT_EQ(std::memcmp(&block->mCurrentSettings, &device.mCurrentSettings, sizeof(QsChannelSettings)),
                  0);
        EXPECT_EQ(ext.mUSB1Mode, 0u);
        EXPECT_EQ(ext.mDigitalLockFrequency, 0u);

        // Written over afterwards, the copy changes nothing: the same format
        // is still the current one, and the block shows it again.
        const QsChannelSettings current = device.mCurrentSettings;
        std::memset(&block->mCurrentSettings, 0xFF, sizeof block->mCurrentSettings);
        m_orvex->clearRequests();
        OSXDispatch again = configureRequest(current.iFrequency, current.iInChannels, current.iInResolution);
        // Replaces the whole payload with the exact current settings, output side and
        // configuration index included, so the request differs in nothing from what is active.
        std::memcpy(again.payload, &current, sizeof current);
        ASSERT_EQ(c->request(again), kIOReturnSuccess);
        EXPECT_TRUE(logged("already configured"));
        // The requests were cleared before this call, so an empty list means that repeating the
        // format sent nothing to the device, even though the block was still refreshed.
        EXPECT_TRUE(m_orvex->requests().empty());
        EXPECT_EQ(std::memcmp(&block->mCurrentSettings, &current, sizeof current), 0);
        EXPECT_EQ(c->close(), kIOReturnSuccess);
    });
}

// Closing goes by what is bound, not by a flag: a configured device whose
// flag is wrong, or whose roles no longer name an open interface, still
// gives up every interface and pipe when it goes.
TEST_F(HostileBlock, UnconfiguringClosesWhatIsOpenWhateverTheFlagSays) {
    struct Case {
        const char* name;
        void (*spoil)(KVDevice&);
    };
    const Case cases[] = {
        {"flag cleared", [](KVDevice& d) { d.mbConfigured = 0; }},
        {"roles forgotten",
         [](KVDevice& d) {
             d.m_pcOutInterface = nullptr;
             d.m_pcInInterface = nullptr;
             d.m_pcOutPipeIsoc = nullptr;
             d.m_pcInPipeFeedback = nullptr;
             d.m_pcBulkInPipe = nullptr;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KVKernelDeviceTEMBRAORVEX* service = plugDevice();
        ASSERT_NE(service, nullptr);
        asProcess(kFirstPid, "coreaudiod", [&] {
            auto orvex = OrvexService::find();
            ASSERT_NE(orvex, nullptr);
            auto c = OrvexConnection::open(orvex->service(), sim::kOrvexAudioServerClient);
            ASSERT_NE(c, nullptr);
            OSXDispatch request = configureRequest();
            ASSERT_EQ(c->request(request), kIOReturnSuccess);
            EXPECT_EQ(c->close(), kIOReturnSuccess);
        });
        // Closing the connection leaves the device configured, with its USB objects still bound.
        // Without this check the case could pass with nothing left to release.
        ASSERT_TRUE(service->m_pDevice->hasUSBBindings());
        // Spoils the kernel's own device object, not the shared block, after the process has gone.
        // The unplug that follows is the real test, through its object and memory counts.
        k.spoil(*service->m_pDevice);
        unplug();
    }
}

}  // namespace
