// The device's activation against the scripted kernel service: the
// capability block in 256-byte pieces, the open that tolerates an exclusive
// owner, the configuration election with its counter, the first
// configuration from the stored settings, and the snapshot written back.
#include <gmock/gmock.h>

#include <QS_StateChange.h>

#include "FakeOrvexFixture.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Request numbers as they arrive in OSXDispatch::iReq and in the fake's records; the tests count
// and filter by them.
constexpr int32_t kConfigure = 1;
constexpr int32_t kDeviceInfo = 4;

// The caller owns the returned number and must release it.
CFNumberRef number(SInt32 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt32Type, &v);
}

// A dictionary of 32-bit numbers.
CFDictionaryRef numbers(std::initializer_list<std::pair<const char*, SInt32>> entries) {
    // The type callbacks make the dictionary retain its keys and values, so the loop can release
    // its own references at once. The dictionary itself goes to the caller with one reference to
    // release.
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, value] : entries) {
        CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingASCII);
        CFNumberRef n = number(value);
        CFDictionarySetValue(d, k, n);
        CFRelease(k);
        CFRelease(n);
    }
    return d;
}

class Activation : public FakeOrvexFixture {
  protected:
    // What the device wrote into the driver block when it asked for the
    // configuration, and the election counter then.
    struct Configured {
        int requests = 0;
        QsChannelSettings settings{};
        QsWqExtData ext{};
        uint32_t counter = 0;
    };
    // Installs an answer hook that copies the driver block at the moment the configuration request
    // arrives. Call it before the device is initialised, because earlier requests are not seen.
    // Each call starts a new record, so a loop over cases counts from 0 again. The hook takes the
    // script's single answer slot, so a test that sets its own answer replaces this one.
    void watchConfiguration() {
        // The hook and the fixture share the record, so it stays valid for whichever of them is
        // used last.
        auto seen = std::make_shared<Configured>();
        m_configured = seen;
        fake::script().answer = [seen](OSXDispatch& b) -> uint32_t {
            if (b.iReq == kConfigure) {
                ++seen->requests;
                // Copied here and not read after the activation, because the block goes on
                // changing: the election counter, for one, is 1 during the request and 0 once the
                // device has finished.
                seen->settings = fake::driverBlock()->mCurrentSettings;
                seen->ext = fake::driverBlock()->mWqExtData;
                seen->counter = fake::driverBlock()->cDriverConfigData.bIsConfiguring;
            }
            return 0x7FFFFFFF;  // the default answer
        };
    }
    // Dereferences the record, so watchConfiguration must have run first.
    const Configured& configured() const { return *m_configured; }

    // Puts the snapshot a former server kept into the storage.
    void store(CFDictionaryRef snapshot) {
        // Needs a started server for its host interface, and must come before initialize() if the
        // activation is to find the snapshot. It takes over the caller's reference and releases it
        // once the storage has its copy.
        server->run([&] {
            AudioServerPlugInHostRef host = server->hostInterface();
            EXPECT_EQ(host->WriteToStorage(host, CFSTR("com.tembra.orvex"), snapshot), 0);
        });
        CFRelease(snapshot);
    }
    // Takes over the references to both dictionaries. A null one leaves its key out, which is how
    // a test stores extension settings without channel settings.
    CFDictionaryRef snapshot(CFDictionaryRef channels, CFDictionaryRef wq = nullptr) {
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
        if (channels) CFDictionarySetValue(d, CFSTR("ChannelSettings"), channels);
        if (wq) CFDictionarySetValue(d, CFSTR("WqExtData"), wq);
        if (channels) CFRelease(channels);
        if (wq) CFRelease(wq);
        return d;
    }

    UInt32 alive() { return readUInt32(kDevice, address(kAudioDevicePropertyDeviceIsAlive)); }

  private:
    std::shared_ptr<Configured> m_configured;
};

TEST_F(Activation, TheCapabilityBlockComesIn385PiecesOf256BytesAndOneOf24) {
    activate();
    // 385 pieces of 256 bytes and one of 24 make 98584 bytes in 386 requests.
    EXPECT_EQ(fake::count(kDeviceInfo), 386);
    std::vector<uint32_t> chunks;
    // The first word of each request's payload is the piece index; collected in order of arrival,
    // the indices must run from 0 to 385 without a gap or a repeat.
    for (const fake::Request& r : fake::requests())
        if (r.number == kDeviceInfo) chunks.push_back(r.word(0));
    ASSERT_EQ(chunks.size(), 386u);
    for (uint32_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i], i);
    EXPECT_EQ(alive(), 1u);
    // The copy is whole: the rates it offers are the block's.
    UInt32 written = 0;
    // Room for four ranges while the block offers two, so the written size shows how many there
    // really are: 2 * 16 = 32 bytes.
    AudioValueRange rates[4] = {};
    ASSERT_EQ(
        read(kDevice, address(kAudioDevicePropertyAvailableNominalSampleRates), sizeof rates, rates, written),
        0);
    EXPECT_EQ(written, 2 * sizeof(AudioValueRange));
    EXPECT_EQ(rates[0].mMinimum, 44100.0);
    EXPECT_EQ(rates[1].mMinimum, 48000.0);
}

TEST_F(Activation, AFailedPieceClosesTheConnectionAndLeavesTheDeviceListedButInactive) {
    fake::script().failChunk = 7;
    activate();
    // Pieces 0 to 7 are asked for and the eighth request fails; a count of 8 shows that the
    // transfer neither goes on nor tries again.
    EXPECT_EQ(fake::count(kDeviceInfo), 8);
    EXPECT_THAT(fake::methods(), Contains("close"));
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{kDevice});
    EXPECT_EQ(alive(), 0u);
    EXPECT_TRUE(logged(" GET APIDEVICEINFO failed at item 7"));
    // The configuration comes after the transfer, so a device that lost a piece must not get as
    // far as asking for it.
    EXPECT_EQ(fake::count(kConfigure), 0);
}

TEST_F(Activation, AnEmptyPieceEndsTheTransferWithoutAnError) {
    fake::script().emptyChunk = 3;
    activate();
    // Pieces 0 to 3 make four requests. Unlike a failed piece, an empty one leaves the connection
    // open and the device alive.
    EXPECT_EQ(fake::count(kDeviceInfo), 4);
    EXPECT_THAT(fake::methods(), Not(Contains("close")));
    EXPECT_EQ(alive(), 1u);
}

TEST_F(Activation, AnOpenAnsweredWithExclusiveAccessStillCounts) {
    struct Case {
        uint32_t status;
        UInt32 alive;
    };
    // The first status is the I/O Kit's exclusive access error, which the activation accepts; the
    // second is its general error, which leaves the device inactive.
    for (const Case c : {Case{0xE00002C5, 1}, Case{0xE00002BC, 0}}) {
        SCOPED_TRACE(c.status);
        fake::script().openStatus = c.status;
        activate();
        EXPECT_EQ(alive(), c.alive);
        // Compared with a bool so that both cases are checked by one line: the message must be
        // there when the open fails and absent when it is tolerated.
        EXPECT_EQ(logged("Could not open the device, error=0xE00002BC."), c.alive == 0);
        EXPECT_EQ(logged("driver coud not be activated."), c.alive == 0);
        // Every case needs a server and a device of its own. The server ends first, then the
        // device goes, and the records are cleared last so that nothing logged or requested here
        // counts for the next case.
        server->end();
        server.reset();
        fake::unplug();
        plugged = false;
        fake::clearRecords();
    }
}

// A device whose open failed undoes what it did and stays inactive: the
// kernel's word that the device is configured completes only a device whose
// activation went through.
TEST_F(Activation, AFailedOpenIsUndoneAndNoLaterStateChangeCompletesIt) {
    for (const uint32_t type : {uint32_t(STC_INITCOMPLETE), uint32_t(STC_CONFIGURATIONDONE)}) {
        SCOPED_TRACE(type);
        fake::script().openStatus = 0xE00002BC;
        activate();
        EXPECT_EQ(alive(), 0u);
        EXPECT_THAT(fake::methods(), Contains("close")) << "the open is undone";
        // The block now says that the device is configured, so what keeps the device inactive
        // below is its failed activation and not a missing flag.
        fake::driverBlock()->cDriverConfigData.bIsConfigured = 1;
        // Cleared after the activation, so the requests checked below can come only from the state
        // change.
        fake::clearRecords();
        fake::sendStateChange(type);
        // The state change is handled on other threads; without this wait the checks could pass
        // before anything had reacted to it.
        ASSERT_TRUE(server->settle());
        EXPECT_EQ(alive(), 0u);
        EXPECT_TRUE(fake::requests().empty()) << "nothing is asked of a connection that is closed";
        EXPECT_TRUE(server->configurationChanges().empty());
        UInt32 size = 0;
        const AudioObjectPropertyAddress clas = address(kAudioObjectPropertyClass);
        // Asks the driver's table directly to get its raw status. The input stream must be an
        // unknown object, because a device that is not active has no streams to offer.
        EXPECT_EQ(server->run([&] {
            return driver().GetPropertyDataSize(ref(), kInputStream, pid, &clas, 0, nullptr, &size);
        }),
                  OSStatus(kAudioHardwareBadObjectError));
        server->end();
        server.reset();
        fake::unplug();
        plugged = false;
        fake::clearRecords();
    }
}

// A removal while the device activates (on the host's initialise thread)
// waits until the activation has finished or given up, then ends the device:
// Deactivate never runs inside the activation, and the device goes only
// after it (under ASan: no write into a freed device).
TEST_F(Activation, ARemovalDuringTheActivationEndsTheDeviceAfterIt) {
    struct Case {
        const char* what;
        bool unplug;  // else: firmware-update mode at the last full piece
    };
    for (const Case c : {Case{"firmware-update mode while piece 385 is read", false},
                         Case{"an unplug 50 ms into the initialisation", true}}) {
        SCOPED_TRACE(c.what);
        device.configured = true;
        plug();
        if (c.unplug) {
            // Started before the initialisation, so that the 50 ms run out while the activation is
            // under way.
            sim::startThread([] {
                sim::sleepFor(50 * sim::kNsPerMs);
                fake::unplug();
            });
            plugged = false;
        } else {
            // The hook sees every request, so this flag makes sure that the state change goes out
            // once. It is shared because the hook outlives this block.
            auto sent = std::make_shared<bool>(false);
            fake::script().answer = [sent](OSXDispatch& b) -> uint32_t {
                uint32_t chunk;
                std::memcpy(&chunk, b.payload, 4);
                // Indices count from 0, so 385 belongs to the last of the 386 requests. The state
                // change is sent before the hook returns, which means that the activation is still
                // waiting for this very answer when the removal arrives.
                if (b.iReq == kDeviceInfo && chunk == 385 && !*sent) {
                    *sent = true;
                    fake::sendStateChange(STC_FIRMWAREUPDATE);
                }
                return 0x7FFFFFFF;
            };
        }
        startAndInitialize();
        EXPECT_TRUE(server->deviceList().empty());
        // The trace line that opens ('+') or closes ('-') the scope, by index.
        const std::vector<std::string> all = lines();
        // Gives the index of the first line that begins with the sign and holds the name as a
        // whole word, or all.size() if there is none. The blank before the name and the check of
        // the character behind it keep a longer name from matching.
        const auto scope = [&](char sign, const std::string& name) {
            for (size_t i = 0; i < all.size(); ++i) {
                const std::string& l = all[i];
                const size_t at = l.find(" " + name);
                if (l.empty() || l[0] != sign || at == std::string::npos) continue;
                const size_t end = at + 1 + name.size();
                if (end == l.size() || l[end] == ' ' || l[end] == '\n') return i;
            }
            return all.size();
        };
        const size_t deactivated = scope('+', "QsASPlugInDevice::Deactivate");
        EXPECT_LT(deactivated, all.size()) << "the device was deactivated";
        // A missing closing line gives all.size(), which is not below the index of Deactivate, so
        // an activation that never ended fails here too.
        EXPECT_LT(scope('-', "QsASPlugInDevice::Activate"), deactivated)
            << "Deactivate ran inside the activation";
        UInt32 size = 0;
        const AudioObjectPropertyAddress clas = address(kAudioObjectPropertyClass);
        // The device's own object ID must be unknown by now, not merely gone from the server's
        // list.
        EXPECT_EQ(server->run([&] {
            return driver().GetPropertyDataSize(ref(), kDevice, pid, &clas, 0, nullptr, &size);
        }),
                  OSStatus(kAudioHardwareBadObjectError));
        server->end();
        server.reset();
        // In the unplug case the thread has already removed the device; only the firmware case
        // still has one to unplug.
        if (plugged) fake::unplug();
        plugged = false;
        // Puts back an empty script, or the hook of the firmware case would still answer in a
        // later one.
        fake::script() = fake::Script{};
        fake::clearRecords();
    }
}

TEST_F(Activation, TextsOfTheDriverBlockEndAtTheirFieldsSize) {
    device.configured = true;
    plug();
    // Fills the whole field and leaves no terminating zero, so a reader that looked for one would
    // run on into the memory behind it. The expected length is exactly the size of the field.
    std::memset(fake::driverBlock()->mVendorText, 'V', kDriverSMTextSize);
    std::memset(fake::driverBlock()->mProductText, 'P', kDriverSMTextSize);
    startAndInitialize();
    CFStringRef maker = nullptr;
    UInt32 written = 0;
    // The property's value is one object reference of 8 bytes, and the caller has to release the
    // object.
    ASSERT_EQ(read(kDevice, address(kAudioObjectPropertyManufacturer), 8, &maker, written), 0);
    EXPECT_EQ(CFStringGetLength(maker), CFIndex(kDriverSMTextSize));
    CFRelease(maker);
}

TEST_F(Activation, TheUserClassIDIsAskedWithTheOneScalarTheKernelsMethodTakes) {
    activate();
    EXPECT_THAT(fake::methods(), Contains("class 1"));
}

TEST_F(Activation, AConfiguredDeviceIsNotElectedAndCompletesAtOnce) {
    // With the block already marked as configured there is nothing to elect: no configuration
    // request is sent and the device still reaches its period of 65536 frames.
    device.configured = true;
    watchConfiguration();
    activate();
    EXPECT_EQ(configured().requests, 0);
    EXPECT_FALSE(logged("device is not configured"));
    EXPECT_EQ(alive(), 1u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyZeroTimeStampPeriod)), 65536u);
}

TEST_F(Activation, ACounterLeftAtOneMakesTheDeviceWait) {
    // The counter starts at 1, as if another party were configuring, so this device does not win
    // the election. It must leave the counter at 1: lowering it to 0 would end an election that is
    // not its own.
    device.configuring = 1;
    watchConfiguration();
    activate();
    EXPECT_TRUE(logged("i have to wait"));
    EXPECT_EQ(configured().requests, 0);
    EXPECT_EQ(fake::driverBlock()->cDriverConfigData.bIsConfiguring, 1u);
    EXPECT_TRUE(logged("m_pDriverSM->cDriverConfigData.bIsConfigured is false"));
    EXPECT_EQ(alive(), 1u) << "active, waiting for the kernel";
}

TEST_F(Activation, TheElectedDeviceConfiguresOnceWithTheDefaults) {
    watchConfiguration();
    activate();
    EXPECT_TRUE(logged("Configuring!"));
    EXPECT_EQ(configured().requests, 1);
    // These are the values used when the storage holds nothing. The comparison covers the whole
    // structure, so every field has to match.
    const QsChannelSettings expected{44100, 2, 16, 2, 16, 0};
    EXPECT_EQ(std::memcmp(&configured().settings, &expected, sizeof expected), 0);
    // This is the value copied during the request, whereas the next line reads the block as it is
    // now: up to 1 for the request, then back to 0.
    EXPECT_EQ(configured().counter, 1u) << "raised while it configures";
    EXPECT_EQ(fake::driverBlock()->cDriverConfigData.bIsConfiguring, 0u) << "and given back";
    EXPECT_TRUE(logged("Could not find prefs for ext data"));
    EXPECT_EQ(alive(), 1u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyZeroTimeStampPeriod)), 65536u);
}

TEST_F(Activation, AFailedConfigurationLeavesTheDeviceWaiting) {
    fake::script().configureSucceeds = false;
    watchConfiguration();
    activate();
    EXPECT_EQ(configured().requests, 1);
    // The counter goes back to 0 after a failure as well; left at 1 it would make the next device
    // wait, as the test of the leftover counter shows.
    EXPECT_EQ(fake::driverBlock()->cDriverConfigData.bIsConfiguring, 0u);
    EXPECT_TRUE(logged("m_pDriverSM->cDriverConfigData.bIsConfigured is false"));
    // Not ready: a configuration change asked of it now is not carried out.
    EXPECT_EQ(alive(), 1u);
}

TEST_F(Activation, TheFirstConfigurationTakesTheStoredValuesAndDefaultsForTheRest) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, SInt32>> channels;
        QsChannelSettings expected;
    };
    // The last row shows that defaults fill in value by value: the stored 48000 is kept although
    // OutChannels is missing and falls back to 2.
    const Case cases[] = {
        {"nothing stored", {}, {44100, 2, 16, 2, 16, 0}},
        {"all three",
         {{"Frequency", 48000}, {"InChannels", 2}, {"OutChannels", 2}},
         {48000, 2, 16, 2, 16, 0}},
        {"no OutChannels", {{"Frequency", 48000}, {"InChannels", 2}}, {48000, 2, 16, 2, 16, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Installed again for every case, so the request count of 1 below belongs to this case
        // alone.
        watchConfiguration();
        plug();
        // Starting and initialising are separate steps here because the storage can be written
        // only through a running server, yet must be filled before the driver reads it.
        start();
        if (!c.channels.empty()) {
            CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
            for (const auto& [key, value] : c.channels) {
                CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingASCII);
                CFNumberRef n = number(value);
                CFDictionarySetValue(d, k, n);
                CFRelease(k);
                CFRelease(n);
            }
            store(snapshot(d));
        }
        ASSERT_EQ(server->initialize(), 0);
        ASSERT_TRUE(server->settle());
        ASSERT_EQ(configured().requests, 1);
        EXPECT_EQ(std::memcmp(&configured().settings, &c.expected, sizeof c.expected), 0)
            << configured().settings.iFrequency << " " << configured().settings.iOutChannels;
        server->end();
        server.reset();
        fake::unplug();
        plugged = false;
        // The storage file outlives its server, so without this a case would find the values
        // stored by the one before it.
        std::filesystem::remove(sim::hostPath(sim::AudioServerOptions{}.storagePath));
    }
}

TEST_F(Activation, AStoredValueOfTheWrongKindCountsAsMissing) {
    watchConfiguration();
    plug();
    start();
    CFMutableDictionaryRef channels = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                &kCFTypeDictionaryValueCallBacks);
    // The key is right but the value is a string, not a number. It is not converted: the rate
    // falls back to 44100 and the log says so.
    CFDictionarySetValue(channels, CFSTR("Frequency"), CFSTR("48000"));
    store(snapshot(channels));
    ASSERT_EQ(server->initialize(), 0);
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(configured().settings.iFrequency, 44100u);
    EXPECT_TRUE(logged("Get Frequency setting from prefs: Could not read value"));
}

TEST_F(Activation, TheStoredExtensionSettingsResetTheDriverBlocksAndTakeWhatIsThere) {
    watchConfiguration();
    plug();
    // The block holds other values before the election.
    fake::driverBlock()->mWqExtData.mUSB1Mode = 1;
    // Values that differ from both the defaults and the stored ones. Selector 3 must become the
    // stored 2, and mode 1, for which nothing is stored, must fall back to 0.
    fake::driverBlock()->mWqExtData.mDigitalOutSelector = 3;
    start();
    // No channel settings are given, so this snapshot holds the extension settings alone.
    store(snapshot(nullptr, numbers({{"ClockSource", 1}, {"DigitalOutMode", 1}, {"DigitalOutSelector", 2}})));
    ASSERT_EQ(server->initialize(), 0);
    ASSERT_TRUE(server->settle());
    ASSERT_EQ(configured().requests, 1);
    EXPECT_EQ(configured().ext.mClockSource, 1u);
    EXPECT_EQ(configured().ext.mDigitalOutMode, 1u);
    EXPECT_EQ(configured().ext.mDigitalOutSelector, 2u);
    EXPECT_EQ(configured().ext.mUSB1Mode, 0u) << "not stored: the default";
    // Neither stored nor set by the test, so this 2 comes from the defaults and shows that they
    // are not all zero.
    EXPECT_EQ(configured().ext.mRoutingIn2, 2u);
    EXPECT_TRUE(logged("Reading clock source: 1"));
    EXPECT_TRUE(logged("Reading mUSB1Mode: no saved pref"));
}

TEST_F(Activation, DeactivationWritesTheServicesPropertiesUnderTheStorageKey) {
    activate();
    // The removal is what deactivates the device. The server keeps running, so its storage can
    // still be read once the work has settled.
    fake::unplug();
    plugged = false;
    ASSERT_TRUE(server->settle());
    EXPECT_TRUE(server->deviceList().empty());
    CFDictionaryRef stored = server->copyStorage();
    ASSERT_NE(stored, nullptr);
    // A value got from a dictionary is not owned by the caller: the snapshot and the channel
    // settings live inside the stored dictionary, which is therefore released only after the last
    // look at them.
    auto snapshot = static_cast<CFDictionaryRef>(CFDictionaryGetValue(stored, CFSTR("com.tembra.orvex")));
    ASSERT_NE(snapshot, nullptr);
    auto channels = static_cast<CFDictionaryRef>(CFDictionaryGetValue(snapshot, CFSTR("ChannelSettings")));
    ASSERT_NE(channels, nullptr);
    SInt32 rate = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(channels, CFSTR("Frequency"))),
                     kCFNumberSInt32Type, &rate);
    EXPECT_EQ(rate, 44100);
    CFRelease(stored);
    EXPECT_THAT(fake::methods(), Contains("close"));
}

}  // namespace
