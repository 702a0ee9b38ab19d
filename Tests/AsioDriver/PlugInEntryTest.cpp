// The HAL plug-in's factory, its interface table, reference counting,
// initialisation and teardown, called as the host calls them.
#include <gtest/gtest.h>

#include <sim/Clock.h>
#include <sim/PlugIns.h>

#include "PlugInFixture.h"

namespace {

// The key under which instances are counted; it has to match the ID the plug-in's objects register
// with. Core Foundation keeps constant UUIDs itself, so callers must not release the result.
CFUUIDRef factoryID() {
    return CFUUIDGetConstantUUIDWithBytes(nullptr, 0x3E, 0x9A, 0x1C, 0x57, 0x2B, 0x84, 0x4D, 0x6F, 0x9A, 0x31,
                                          0xC7, 0x0E, 0x5B, 0x28, 0xD4, 0xA9);
}

using PlugInEntry = PlugInFixture;

}  // namespace

TEST_F(PlugInEntry, TheTableHas32EntriesWithTheFirstAndTheLastTwoEmpty) {
    // Reads the table as a plain array of pointers, which relies on its entries being
    // pointer-sized and without gaps. An entry added, dropped or moved shifts the empty slots.
    auto* const* slots = reinterpret_cast<void* const*>(&table());
    for (int i = 0; i < 32; ++i) {
        SCOPED_TRACE(i);
        if (i == 0 || i == 30 || i == 31)
            EXPECT_EQ(slots[i], nullptr);
        else
            EXPECT_NE(slots[i], nullptr);
    }
    // The reference the host holds is the address of the table pointer.
    EXPECT_EQ(*ref(), &table());
    // The object hands out the very same table, not a copy with equal contents.
    EXPECT_EQ(driver().getInterface(), &table());
}

TEST_F(PlugInEntry, TheFactoryMakesAnObjectForTheHALTypeOnly) {
    // The fixture's own plug-in object is the one instance; the later counts build on it.
    const int before = client->onHostThread([] { return sim::plugInInstanceCount(factoryID()); });
    EXPECT_EQ(before, 1);
    clearLog();
    // IUnknown is an interface the object answers to, but not a type the factory makes.
    void* refused = client->onHostThread([] { return CreateAudio(nullptr, IUnknownUUID); });
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(logged("CreateAudio failed"));
    // The type is checked before the process name is logged, so a refused request leaves only the
    // failure line.
    EXPECT_FALSE(logged("CreateAudio: CurrentprocessName"));

    auto* a = static_cast<AudioHardwarePlugInRef>(
        client->onHostThread([] { return CreateAudio(nullptr, kAudioHardwarePlugInTypeID); }));
    auto* b = static_cast<AudioHardwarePlugInRef>(
        client->onHostThread([] { return CreateAudio(nullptr, kAudioHardwarePlugInTypeID); }));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(KVAsioDriver::fromRef(a), KVAsioDriver::fromRef(b));
    // The global follows the newest object, so it names b and not a.
    EXPECT_EQ(ptrAsioPluginID, KVAsioDriver::fromRef(b));
    EXPECT_TRUE(logged("HAL: CreateAudio: CurrentprocessName is Twitch"));
    EXPECT_TRUE(logged("HAL: CreateAudio: connect to kernel class KVKernelDeviceTEMBRAORVEX"));
    EXPECT_TRUE(logged("CreateAudio: CurrentprocessName Twitch KVKernelDeviceTEMBRAORVEX"));
    EXPECT_EQ(client->onHostThread([] { return sim::plugInInstanceCount(factoryID()); }), 3);
    client->onHostThread([&] {
        // The factory hands out an object with one reference, so a single Release ends it and the
        // count falls from 3 back to 1.
        EXPECT_EQ((*a)->Release(a), 0u);
        EXPECT_EQ((*b)->Release(b), 0u);
    });
    EXPECT_EQ(client->onHostThread([] { return sim::plugInInstanceCount(factoryID()); }), 1);
}

TEST_F(PlugInEntry, QueryInterfaceGivesTheSameReferenceForEachKnownInterface) {
    const struct {
        CFUUIDRef id;
        const char* name;
    } known[] = {
        {kAudioHardwarePlugInInterface4ID, "kAudioHardwarePlugInInterface4ID"},
        {kAudioHardwarePlugInInterface3ID, "kAudioHardwarePlugInInterface3ID"},
        {kAudioHardwarePlugInInterface2ID, "kAudioHardwarePlugInInterface2ID"},
        {kAudioHardwarePlugInInterfaceID, "kAudioHardwarePlugInInterfaceID"},
        {kAudioHardwarePlugInTypeID, "kAudioHardwarePlugInTypeID"},
        {IUnknownUUID, "IUnknownUUID"},
    };
    client->onHostThread([&] {
        // Each successful query adds one reference. The log shows 2 after the first interface and
        // 7 after the sixth.
        ULONG count = 1;  // the host's own
        for (const auto& k : known) {
            SCOPED_TRACE(k.name);
            clearLog();
            void* out = nullptr;
            EXPECT_EQ(table().QueryInterface(ref(), CFUUIDGetUUIDBytes(k.id), &out), S_OK);
            EXPECT_EQ(out, ref());
            EXPECT_TRUE(logged(std::string("HAL:    ") + k.name));
            EXPECT_TRUE(logged("new refcounter is " + std::to_string(++count)));
        }
        // An unknown interface: no reference, a null interface.
        clearLog();
        // Starts as a valid reference, so the null expected below must have been written by the
        // failed query.
        void* out = ref();
        CFUUIDRef other = CFUUIDCreate(nullptr);
        EXPECT_EQ(table().QueryInterface(ref(), CFUUIDGetUUIDBytes(other), &out), HRESULT(0x80000004));
        CFRelease(other);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(logged("unknown interface"));
        // The result is 8, one more than the 7 held before, so the failed query took no reference.
        EXPECT_EQ(table().AddRef(ref()), count + 1);
        // Seven releases, from 8 down to 1, undo the six queries and the AddRef. The host's own
        // reference stays, so the fixture's object lives on.
        for (ULONG n = count + 1; n > 1; --n) EXPECT_EQ(table().Release(ref()), n - 1);
    });
    // Six trace lines, one per leading byte of the asked interface.
    int bytes = 0;
    // rfind with position 0 tests for a prefix, and each match adds 1. The log was cleared before
    // the unknown query, so only its lines count.
    for (const std::string& l : lines()) bytes += l.rfind("HAL:    .. ", 0) == 0;
    EXPECT_EQ(bytes, 6);
}

TEST_F(PlugInEntry, TheLastReleaseEndsTheObjectAfterItsTeardownSecond) {
    // A second object, so that the fixture's own is not ended by the test.
    auto* other = static_cast<AudioHardwarePlugInRef>(
        client->onHostThread([] { return CreateAudio(nullptr, kAudioHardwarePlugInTypeID); }));
    ASSERT_NE(other, nullptr);
    client->onHostThread([&] {
        EXPECT_EQ((*other)->AddRef(other), 2u);
        EXPECT_EQ((*other)->Release(other), 1u);
        // The simulated clock counts nanoseconds. The last Release returns only after at least
        // 1000 ms on it, so the host's thread is held for that long.
        const uint64_t start = sim::Clock::now();
        EXPECT_EQ((*other)->Release(other), 0u);
        EXPECT_GE(sim::Clock::now() - start, 1000 * sim::kNsPerMs);
    });
    EXPECT_TRUE(logged("refcount is 0"));
    EXPECT_EQ(client->onHostThread([] { return sim::plugInInstanceCount(factoryID()); }), 1);
    EXPECT_NE(theAudioHardwarePlugInRef, other);
}

TEST_F(PlugInEntry, InitializeListensToTheDefaultDevicesAndTeardownStops) {
    // The default input, default output and system output devices. The trailing space in 'dIn '
    // belongs to the selector.
    for (AudioHardwarePropertyID p : {'dIn ', 'dOut', 'sOut'}) EXPECT_EQ(client->listenerCount(p), 1);
    OSXDeviceManager* manager = driver().getDeviceManager();
    ASSERT_NE(manager, nullptr);
    // A second Initialize keeps the manager and registers again.
    EXPECT_EQ(client->onHostThread([&] { return table().Initialize(ref()); }), 0);
    EXPECT_EQ(driver().getDeviceManager(), manager);
    // Registrations add up: two calls to Initialize leave two listeners.
    EXPECT_EQ(client->listenerCount('dOut'), 2);
    client->changeHardwareProperty('dOut');  // the listener does nothing

    const uint64_t start = sim::Clock::now();
    EXPECT_EQ(client->onHostThread([&] { return table().Teardown(ref()); }), 0);
    EXPECT_GE(sim::Clock::now() - start, 1000 * sim::kNsPerMs);
    // The getter answers null after the teardown; the pointer saved above must not be used from
    // here on.
    EXPECT_EQ(driver().getDeviceManager(), nullptr);
    // One Teardown removes both registrations of 'dOut', not only the latest.
    for (AudioHardwarePropertyID p : {'dIn ', 'dOut', 'sOut'}) EXPECT_EQ(client->listenerCount(p), 0);
    EXPECT_TRUE(logged("delete m_pDeviceManager"));

    // The object stays usable for another initialisation.
    EXPECT_EQ(client->onHostThread([&] { return table().InitializeWithObjectID(ref(), 5); }), 0);
    EXPECT_NE(driver().getDeviceManager(), nullptr);
    // One listener again, so nothing was left over from before the teardown.
    EXPECT_EQ(client->listenerCount('sOut'), 1);
}

TEST_F(PlugInEntry, TheUnsupportedEntriesAlwaysAnswerError) {
    addDevice();
    const AudioDeviceID device = client->devices().at(0);
    AudioTimeStamp time{};
    // A real device and an unknown ID get the same status, so for these entries the answer does
    // not depend on the device.
    for (AudioDeviceID id : {device, AudioDeviceID(4711)}) {
        SCOPED_TRACE(id);
        client->onHostThread([&] {
            EXPECT_EQ(table().DeviceRead(ref(), id, &time, nullptr), OSStatus(0xE00002BC));
            EXPECT_EQ(table().DeviceTranslateTime(ref(), id, &time, &time), OSStatus(0xE00002BC));
            EXPECT_EQ(table().DeviceStartAtTime(ref(), id, nullptr, &time, 0), OSStatus(0xE00002BC));
            EXPECT_EQ(table().DeviceGetNearestStartTime(ref(), id, &time, 0), OSStatus(0xE00002BC));
        });
    }
    // ObjectShow returns nothing, so the log line is the only sign that it was reached.
    client->onHostThread([&] { table().ObjectShow(ref(), device); });
    EXPECT_TRUE(logged("KVAsioDriver::onObjectShow"));
}
