// The entries that name a device or a stream: how the plug-in object finds
// the device, which direction it asks the property handlers for, and the
// statuses the host gets; the device's announcement and end, and the change
// reports the host hears.
#include <gtest/gtest.h>

#include <cstring>

#include "PlugInFixture.h"

namespace {

using Kind = sim::HALHostCall::Kind;

// The codes above 0x7FFFFFFF are cast because OSStatus is signed; the rest pack four characters
// into 32 bits. In these tests an unknown device or stream gives kNoDevice from the device and
// stream entries, but kBadObject from the object entries. A refused scope or qualifier gives
// kWhat, and a property that no handler answers gives kWho.
constexpr OSStatus kNoDevice = OSStatus(0xE00002C0);
constexpr OSStatus kError = OSStatus(0xE00002BC);
constexpr OSStatus kBadArgument = OSStatus(0xE00002C2);
constexpr OSStatus kWhat = OSStatus('what');
constexpr OSStatus kBadObject = OSStatus('!obj');
constexpr OSStatus kWho = OSStatus('who?');

// Does nothing and returns 0. The tests need its address only, as the key under which the device
// registers a proc.
OSStatus dummyProc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*, void*) {
    return 0;
}

// Gives a test one announced device and an empty log. The host calls made while adding the device
// stay recorded, so a test that counts calls has to run clearCalls first.
class ObjectCalls : public PlugInFixture {
  protected:
    void SetUp() override {
        PlugInFixture::SetUp();
        device = addDevice();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
        // device.
        ASSERT_NE(device, nullptr);
        id = device->getAudioDeviceID();
        in = device->getInAudioStreamID();
        out = device->getOutAudioStreamID();
        // Without this, a line logged while the device was being added could satisfy a later
        // logged() check.
        clearLog();
    }
    // Valid only while the device lives. The test that drops the last reference must not use it
    // afterwards.
    KVOSXDevice* device = nullptr;
    DriverSM block;  // outlives the plug-in, and so the device
    // Copies taken in SetUp. They keep their values when the device resets its own IDs to 0, so
    // they can still name a device that has ended.
    AudioDeviceID id = 0;
    AudioStreamID in = 0, out = 0;
};

}  // namespace

// The order matters: the device ID is claimed first because the stream claims name it as their
// owner, and nothing is announced until the three claims are through. The device is announced
// before its streams, and the input stream comes before the output stream.
TEST_F(ObjectCalls, TheDeviceIsAnnouncedWithThreeClaimedIDs) {
    client->clearCalls();
    auto* second = addDevice();
    ASSERT_NE(second, nullptr);
    const auto calls = client->calls();
    // An ASSERT, because the lines below index the five entries.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, Kind::ClaimDeviceID);
    EXPECT_EQ(calls[1].kind, Kind::ClaimStreamID);
    EXPECT_EQ(calls[2].kind, Kind::ClaimStreamID);
    EXPECT_EQ(calls[1].device, calls[0].device);  // the streams belong to the new device
    EXPECT_EQ(calls[3].kind, Kind::DevicesCreated);
    // A claimed device ID is recorded in the call's device field, a claimed stream ID in
    // objects[0]. The two announcements must carry these same IDs.
    EXPECT_EQ(calls[3].objects, std::vector<AudioObjectID>{calls[0].device});
    EXPECT_EQ(calls[4].kind, Kind::StreamsCreated);
    EXPECT_EQ(calls[4].objects, (std::vector<AudioObjectID>{calls[1].objects[0], calls[2].objects[0]}));
    EXPECT_EQ(second->getAudioDeviceID(), calls[0].device);
    EXPECT_EQ(second->getInAudioStreamID(), calls[1].objects[0]);
    EXPECT_EQ(second->getOutAudioStreamID(), calls[2].objects[0]);
    EXPECT_TRUE(logged("AudioHardwareDevicesCreated returned 0"));
    EXPECT_TRUE(logged("AudioHardwareStreamsCreated returned 0"));
}

// The index picks the claim that fails: 0 is the device, 1 the input stream, 2 the output stream.
// A failed claim stops the sequence, so no later claim and no announcement follows.
TEST_F(ObjectCalls, AFailedClaimLeavesTheDeviceUnannounced) {
    for (int failing = 0; failing < 3; ++failing) {
        SCOPED_TRACE(failing);
        client->clearCalls();
        clearLog();
        // The index counts from this call on, not from the start of the test; otherwise the claims
        // of earlier passes would shift it.
        client->failClaim(failing, 'what');
        // Starts as true, so that the false expected below must have been written by addDevice.
        bool announced = true;
        EXPECT_EQ(addDevice(&announced), nullptr);
        EXPECT_FALSE(announced);
        // The claims made stay claimed; nothing is created.
        const auto calls = client->calls();
        // With failing = 1 there are two calls: the device claim that succeeded and the input
        // stream claim that failed. The failed one is the last and carries the status.
        ASSERT_EQ(calls.size(), size_t(failing + 1));
        EXPECT_EQ(calls.back().status, kWhat);
        EXPECT_TRUE(logged(failing == 0 ? "AudioHardwareClaimAudioDeviceID failed"
                                        : "AudioHardwareClaimAudioStreamID failed"));
    }
    // Only the fixture's own device is left; the three attempts added none.
    EXPECT_EQ(client->devices().size(), 1u);
}

// Here the claims pass and the host refuses the announcement itself. The IDs have been handed out
// by then, but neither the device ID nor the input stream ID may lead to a device any more.
TEST_F(ObjectCalls, ARefusedDeviceIsNotFoundByItsIDs) {
    client->clearCalls();
    client->failDevicesCreated('nope');
    bool announced = false;
    EXPECT_EQ(addDevice(&announced), nullptr);
    EXPECT_TRUE(announced);  // the claims succeeded
    const auto calls = client->calls();
    // Three claims and the refused announcement. A fifth call would be the streams' announcement,
    // which must not follow a refusal.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].kind, Kind::DevicesCreated);
    EXPECT_TRUE(hostCalls(Kind::StreamsCreated).empty());
    // addDevice returned null, so the recorded claims are the only source for these IDs.
    const AudioDeviceID refused = calls[0].device;
    const AudioStreamID refusedIn = calls[1].objects[0];
    const AudioObjectPropertyAddress address{'nsrt', 'glob', 0};
    // The lambda captures locals by reference, which works because onHostThread returns only after
    // the lambda has run.
    client->onHostThread([&] {
        EXPECT_EQ(table().DeviceStart(ref(), refused, nullptr), kNoDevice);
        UInt32 size = 4;
        Float64 rate;
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), refused, &address, 0, nullptr, &size, &rate),
                  kBadObject);
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), refusedIn, &address, 0, nullptr, &size, &rate),
                  kBadObject);
        EXPECT_EQ(table().StreamGetProperty(ref(), refusedIn, 0, 'sfmt', &size, &rate), kNoDevice);
    });
    EXPECT_TRUE(logged("KVAsioDriver::onObjectGetPropertyData - no object with id"));
}

TEST_F(ObjectCalls, DeviceEntriesFindTheDeviceAndMapTheOutcome) {
    // Lies well away from the few IDs claimed so far, so that it names no object.
    const AudioDeviceID unknown = id + 100;
    AudioTimeStamp time{};
    client->onHostThread([&] {
        EXPECT_EQ(table().DeviceAddIOProc(ref(), unknown, dummyProc, nullptr), kNoDevice);
        EXPECT_EQ(table().DeviceRemoveIOProc(ref(), unknown, dummyProc), kNoDevice);
        EXPECT_EQ(table().DeviceStart(ref(), unknown, dummyProc), kNoDevice);
        EXPECT_EQ(table().DeviceStop(ref(), unknown, dummyProc), kNoDevice);
        EXPECT_EQ(table().DeviceDestroyIOProcID(ref(), unknown, dummyProc), kNoDevice);
        EXPECT_EQ(table().DeviceGetCurrentTime(ref(), unknown, &time), kNoDevice);
        EXPECT_EQ(table().DeviceStart(ref(), 0, dummyProc), kNoDevice);  // 0 names no device

        // A proc that is not registered fails; a registered one runs its
        // course (the device has no kernel, so its stream never runs).
        EXPECT_EQ(table().DeviceStart(ref(), id, dummyProc), kError);
        // Removing a proc, like starting it, needs an earlier registration; the device itself is
        // found, so the answer is kError and not kNoDevice.
        EXPECT_EQ(table().DeviceRemoveIOProc(ref(), id, dummyProc), kError);
        EXPECT_EQ(table().DeviceAddIOProc(ref(), id, nullptr, nullptr), kError);
        EXPECT_EQ(table().DeviceAddIOProc(ref(), id, dummyProc, nullptr), 0);
        EXPECT_EQ(table().DeviceStart(ref(), id, dummyProc), 0);
        EXPECT_EQ(table().DeviceStop(ref(), id, dummyProc), 0);
        EXPECT_EQ(table().DeviceRemoveIOProc(ref(), id, dummyProc), 0);
        // The second removal fails, which shows that the first one took the entry out. Destroying
        // by ID then finds nothing either.
        EXPECT_EQ(table().DeviceRemoveIOProc(ref(), id, dummyProc), kError);
        EXPECT_EQ(table().DeviceDestroyIOProcID(ref(), id, dummyProc), kError);
        // The stream never runs, so there is no current time to give. The null pointer on the next
        // line gets kBadArgument although the device is just as idle: the argument is checked
        // before the running state.
        EXPECT_EQ(table().DeviceGetCurrentTime(ref(), id, &time), OSStatus('stop'));
        EXPECT_EQ(table().DeviceGetCurrentTime(ref(), id, nullptr), kBadArgument);
    });
    EXPECT_FALSE(device->isStartingStream());  // only while a start runs
    // The one successful add was matched by one successful remove; the failed calls left no entry
    // behind.
    EXPECT_EQ(device->countIOProcs(), 0);
    EXPECT_TRUE(logged("IOPROC is"));
}

// Two stages are told apart by what happens to the output. A bad argument leaves it untouched,
// while an unknown device sets it to null.
TEST_F(ObjectCalls, CreateIOProcIDChecksItsArgumentsFirst) {
    // A marker that is neither null nor a real entry, so an untouched output can be told from one
    // set to null. It is only compared, never called.
    const auto garbage = reinterpret_cast<AudioDeviceIOProcID>(0x1234);
    AudioDeviceIOProcID first = nullptr, second = nullptr;
    client->onHostThread([&] {
        AudioDeviceIOProcID procID = garbage;
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id, dummyProc, nullptr, nullptr), kBadArgument);
        // Device 0 counts as a bad argument here, whereas DeviceStart answers kNoDevice for it.
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), 0, dummyProc, nullptr, &procID), kBadArgument);
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id, nullptr, nullptr, &procID), kBadArgument);
        EXPECT_EQ(procID, garbage);  // nothing written
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id + 100, dummyProc, nullptr, &procID), kNoDevice);
        EXPECT_EQ(procID, nullptr);
        // Only the addresses matter: they are the client data that makes two entries out of one
        // proc.
        int a = 1, b = 2;
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id, dummyProc, &a, &first), 0);
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id, dummyProc, &b, &second), 0);
        EXPECT_EQ(table().DeviceCreateIOProcID(ref(), id, dummyProc, &a, &procID), 0);
        EXPECT_EQ(procID, first);  // the same proc and data: the same entry
        // One destroy is enough although this entry was asked for twice, since repeated creation
        // keeps no count. The second destroy therefore fails.
        EXPECT_EQ(table().DeviceDestroyIOProcID(ref(), id, first), 0);
        EXPECT_EQ(table().DeviceDestroyIOProcID(ref(), id, first), kError);
    });
    EXPECT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first, dummyProc);  // an ID is an entry, not the proc
    // Three successful creates made two entries, and one was destroyed. The entry with &b as its
    // data remains.
    EXPECT_EQ(device->countIOProcs(), 1);
}

TEST_F(ObjectCalls, StreamEntriesAskForTheStreamsDirection) {
    client->onHostThread([&] {
        // 7 is neither of the two directions, so a handler that wrote nothing would be noticed.
        // 'sdir' gives 1 for input and 0 for output.
        UInt32 size = 4, direction = 7, writable32 = 0;
        Boolean writable = true;
        EXPECT_EQ(table().StreamGetProperty(ref(), in, 0, 'sdir', &size, &direction), 0);
        EXPECT_EQ(direction, 1u);
        EXPECT_EQ(table().StreamGetProperty(ref(), out, 0, 'sdir', &size, &direction), 0);
        EXPECT_EQ(direction, 0u);
        CFStringRef name = nullptr;
        // The size goes in as the room available and comes back as the bytes written. It was 4 for
        // the direction and has to be set again for a pointer.
        size = sizeof name;
        EXPECT_EQ(table().StreamGetProperty(ref(), out, 2, 'lchn', &size, &name), 0);
        // Inside the lambda an ASSERT leaves the lambda only; the test goes on after onHostThread.
        ASSERT_NE(name, nullptr);
        char text[32];
        CFStringGetCString(name, text, sizeof text, kCFStringEncodingASCII);
        EXPECT_STREQ(text, "OUT 2");
        // The caller owns the string it is given and has to release it.
        CFRelease(name);
        // For an unknown property both outputs are still written: size 0 and not writable. The
        // starting values differ from these, so the check can tell.
        EXPECT_EQ(table().StreamGetPropertyInfo(ref(), in, 0, 'abcd', &size, &writable), kWho);
        EXPECT_EQ(size, 0u);
        EXPECT_FALSE(writable);
        EXPECT_EQ(table().StreamGetPropertyInfo(ref(), in, 0, 'sdir', &size, &writable), 0);
        EXPECT_EQ(size, 4u);
        // The stream is found, so the refusal comes from the property request and is kWho, not
        // kNoDevice. The variable only lends its address for the four bytes.
        EXPECT_EQ(table().StreamSetProperty(ref(), out, nullptr, 0, 'sfmt', 4, &writable32), kWho);
        EXPECT_EQ(table().StreamGetProperty(ref(), 4711, 0, 'sfmt', &size, &direction), kNoDevice);
    });
    EXPECT_TRUE(logged(pointer(ptrAsioPluginID) +
                       " ******************** onStreamGetPropertyInfo REQUEST FAILED abcd"));
    EXPECT_TRUE(logged("******************** onStreamSetProperty REQUEST FAILED sfmt"));
    EXPECT_TRUE(logged("KVAsioDriver::onStreamGetProperty no device with stream id 4711"));
}

// Which direction an object call asks the handlers for: the object's own
// (input only for the input stream), then the scope's; the element is the
// channel.
TEST_F(ObjectCalls, TheScopeDecidesTheDirectionOfAnObjectCall) {
    // The channel name serves as a probe, since its prefix shows the direction the handler was
    // asked for and its number shows the element. For the input stream with 'outp', the object
    // says input but the scope overrides it, giving "OUT 3". With 'glob' the scope does not
    // decide, so the stream keeps "IN 3" and the device falls back to "OUT 3".
    const struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyScope scope;
        const char* name;
    } cases[] = {
        {"output stream, any scope", out, '****', "OUT 3"},
        {"input stream, output scope", in, 'outp', "OUT 3"},
        {"input stream, global scope", in, 'glob', "IN 3"},
        {"input stream, any scope", in, '****', "IN 3"},
        {"device, input scope", id, 'inpt', "IN 3"},
        {"device, global scope", id, 'glob', "OUT 3"},
        {"output stream, input scope", out, 'inpt', "IN 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AudioObjectPropertyAddress address{'lchn', c.scope, 3};
        client->onHostThread([&] {
            CFStringRef name = nullptr;
            UInt32 size = sizeof name;
            // The ASSERT keeps a failed call from passing a null name on to CFStringGetCString and
            // CFRelease.
            ASSERT_EQ(table().ObjectGetPropertyData(ref(), c.object, &address, 0, nullptr, &size, &name), 0);
            char text[32] = {};
            CFStringGetCString(name, text, sizeof text, kCFStringEncodingASCII);
            EXPECT_STREQ(text, c.name);
            CFRelease(name);
        });
    }
}

TEST_F(ObjectCalls, UnknownScopesQualifiersAndObjectsAreRefusedBeforeAnyHandler) {
    // 'ptru' is a scope that Core Audio defines, for play-through, but this plug-in handles it no
    // better than the made-up 'abcd'.
    const AudioObjectPropertyAddress playThrough{'nsrt', 'ptru', 0}, odd{'nsrt', 'abcd', 0},
        global{'nsrt', 'glob', 0};
    const UInt32 qualifier = 7;
    client->onHostThread([&] {
        UInt32 size = 8;
        Float64 rate;
        Boolean settable = true;
        // The same refusal is asked of five object entries. ObjectHasProperty has no status to
        // return, so there it shows as false.
        for (const AudioObjectPropertyAddress* a : {&playThrough, &odd}) {
            EXPECT_EQ(table().ObjectGetPropertyData(ref(), id, a, 0, nullptr, &size, &rate), kWhat);
            EXPECT_EQ(table().ObjectSetPropertyData(ref(), id, a, 0, nullptr, 8, &rate), kWhat);
            EXPECT_EQ(table().ObjectGetPropertyDataSize(ref(), id, a, 0, nullptr, &size), kWhat);
            EXPECT_EQ(table().ObjectIsPropertySettable(ref(), id, a, &settable), kWhat);
            EXPECT_FALSE(table().ObjectHasProperty(ref(), id, a));
        }
        // A qualifier is refused before the object is looked for.
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), 4711, &global, 4, &qualifier, &size, &rate), kWhat);
        // Either half of a qualifier is enough for the refusal: here a pointer with size 0, on the
        // next line a size of 4 with a null pointer.
        EXPECT_EQ(table().ObjectGetPropertyDataSize(ref(), id, &global, 0, &qualifier, &size), kWhat);
        EXPECT_EQ(table().ObjectSetPropertyData(ref(), id, &global, 4, nullptr, 8, &rate), kWhat);
        // No address, an unknown object, the plug-in's own object.
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), id, nullptr, 0, nullptr, &size, &rate), kWhat);
        EXPECT_FALSE(table().ObjectHasProperty(ref(), id, nullptr));
        // The plug-in's own object has ID 1 and is treated like an unknown one by these entries.
        for (AudioObjectID object : {AudioObjectID(4711), AudioObjectID(kAudioObjectPlugInObject)}) {
            EXPECT_EQ(table().ObjectGetPropertyData(ref(), object, &global, 0, nullptr, &size, &rate),
                      kBadObject);
            EXPECT_EQ(table().ObjectIsPropertySettable(ref(), object, &global, &settable), kBadObject);
            EXPECT_FALSE(table().ObjectHasProperty(ref(), object, &global));
        }
    });
    // No handler ran: none of them logged a request.
    for (const std::string& l : lines()) EXPECT_EQ(l.find("onDeviceGetProperty"), std::string::npos) << l;
    EXPECT_TRUE(logged("HAL: error in KVAsioDriver::onObjectGetPropertyData- unknown scope"));
    EXPECT_TRUE(logged("HAL: mScope is  urtp"));  // the scope's bytes, lowest first
    EXPECT_TRUE(logged("HAL: mScope is  dcba"));
    EXPECT_TRUE(logged("HAL: error in KVAsioDriver::onObjectHasProperty- unknown scope"));
    EXPECT_TRUE(logged("HAL: error in KVAsioDriver::onObjectGetPropertyData -  qualifier datat is not NULL"));
    EXPECT_TRUE(logged("HAL: inQualifierDataSize 4"));
    EXPECT_TRUE(logged("HAL: error in KVAsioDriver::onObjectGetPropertyData"));
    // Object IDs are logged in hexadecimal: 4711 is 0x1267.
    EXPECT_TRUE(logged("HAL: KVAsioDriver::onObjectGetPropertyData - no object with id 0x1267"));
    EXPECT_TRUE(logged("HAL: KVAsioDriver::onObjectIsPropertySettable - no object with id 0x1"));
}

// The three questions share one source: a property that has a size is present, and one without a
// size is neither present nor settable.
TEST_F(ObjectCalls, SizeSettabilityAndPresenceComeFromTheSizeQuery) {
    const AudioObjectPropertyAddress frames{'fsiz', 'glob', 0}, unknown{'abcd', 'glob', 0},
        owned{'ownd', 'glob', 0};
    client->onHostThread([&] {
        // This value and the one below are the opposite of what is expected, so the call must have
        // written both. They are reset the other way round before the unknown property.
        UInt32 size = 99;
        Boolean settable = false;
        EXPECT_EQ(table().ObjectGetPropertyDataSize(ref(), id, &frames, 0, nullptr, &size), 0);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(table().ObjectIsPropertySettable(ref(), id, &frames, &settable), 0);
        EXPECT_TRUE(settable);
        // The property is asked of the output stream's ID, not the device's: object calls reach
        // the device's properties through its streams as well.
        EXPECT_TRUE(table().ObjectHasProperty(ref(), out, &frames));
        size = 99;
        settable = true;
        EXPECT_EQ(table().ObjectGetPropertyDataSize(ref(), id, &unknown, 0, nullptr, &size), kWho);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(table().ObjectIsPropertySettable(ref(), id, &unknown, &settable), kWho);
        EXPECT_FALSE(settable);
        EXPECT_FALSE(table().ObjectHasProperty(ref(), id, &unknown));
        // A size, yet no value: HasProperty says it is there.
        EXPECT_TRUE(table().ObjectHasProperty(ref(), id, &owned));
        UInt32 words[4];
        size = sizeof words;
        // The get fails although presence was just confirmed, so a true from ObjectHasProperty
        // does not promise a readable value.
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), id, &owned, 0, nullptr, &size, words), kWho);
    });
    EXPECT_TRUE(logged("******************** KVAsioDriver::onObjectGetPropertyDataSize REQUEST FAILED abcd"));
    EXPECT_TRUE(logged("******************** KVAsioDriver::onObjectIsPropertySettable REQUEST FAILED abcd"));
    EXPECT_TRUE(logged("******************** onDeviceGetProperty NOT IMPLEMENTED ownd"));
}

// On removal the device loses its IDs at once, even while someone still holds a reference. The
// host is told in the reverse order of creation: first the streams die, then the device.
TEST_F(ObjectCalls, AnEndedDeviceIsAnnouncedDeadAndNotFoundAgain) {
    client->clearCalls();
    // Start as 1, so that the zeros checked below can only have come from the device.
    AudioObjectID after[3] = {1, 1, 1};
    client->onMainThread([&] {
        // The extra reference keeps the device alive past deviceRemoved, so its IDs can be read
        // afterwards. Without it the three getters could run on an ended object.
        device->incReferences();
        driver().deviceRemoved(device);
        after[0] = device->getAudioDeviceID();
        after[1] = device->getInAudioStreamID();
        after[2] = device->getOutAudioStreamID();
        device->decReferences();  // the last: the device ends
    });
    EXPECT_EQ(after[0] + after[1] + after[2], 0u);
    const auto calls = client->calls();
    // Both streams go in one call, input first, so there are two calls and not three.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, Kind::StreamsDied);
    EXPECT_EQ(calls[0].device, id);
    EXPECT_EQ(calls[0].objects, (std::vector<AudioObjectID>{in, out}));
    EXPECT_EQ(calls[1].kind, Kind::DevicesDied);
    EXPECT_EQ(calls[1].objects, std::vector<AudioObjectID>{id});
    EXPECT_TRUE(calls[0].onMainThread);
    EXPECT_TRUE(client->devices().empty());
    const AudioObjectPropertyAddress address{'nsrt', 'glob', 0};
    client->onHostThread([&] {
        UInt32 size = 8;
        Float64 rate;
        // These lookups use the fixture's saved IDs, as the device object no longer exists.
        EXPECT_EQ(table().DeviceStart(ref(), id, nullptr), kNoDevice);
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), id, &address, 0, nullptr, &size, &rate), kBadObject);
        EXPECT_EQ(table().ObjectGetPropertyData(ref(), out, &address, 0, nullptr, &size, &rate), kBadObject);
        EXPECT_EQ(table().DeviceGetProperty(ref(), id, 0, false, 'nsrt', &size, &rate), kNoDevice);
    });
}

TEST_F(ObjectCalls, ChangeReportsBecomeTheHostsPropertyChanges) {
    // Stereo in and out, as a driver block and the current settings say.
    std::memset(&block, 0, sizeof block);
    block.mCurrentSettings = {44100, 2, 24, 2, 24, 0};
    device->m_pDriverSM = &block;
    device->m_cReportedChannels = block.mCurrentSettings;
    client->clearCalls();
    client->onMainThread([&] { driver().onVolumeChanged(device); });
    auto changes = hostCalls(Kind::DevicePropertyChanged);
    // Two directions, three channels (0, 1 and 2) and two selectors make 12 changes. Input comes
    // first, then channels rise, and 'volm' goes before 'vold'. For i = 9 that is output, channel
    // 9 % 6 / 2 = 1 and, i being odd, 'vold'.
    ASSERT_EQ(changes.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(changes[i].device, id);
        EXPECT_EQ(changes[i].isInput, i < 6);
        EXPECT_EQ(changes[i].channel, UInt32(i % 6 / 2));
        EXPECT_EQ(changes[i].selector, i % 2 ? UInt32('vold') : UInt32('volm'));
    }

    // An empty list is a check too: frequency, frame size and latency reports reach the plug-in
    // but must produce no property change at the host.
    const struct Case {
        const char* what;
        void (KVAsioDriver::*report)(KVOSXDevice*);
        std::vector<std::pair<UInt32, bool>> device;  // selector and direction of each device change
        int streamChanges;
    } cases[] = {
        {"mute", &KVAsioDriver::onMuteChanged, {{'mute', true}, {'mute', false}}, 0},
        {"monitor", &KVAsioDriver::onMonitorChanged, {{'thru', true}, {'thru', true}, {'thru', true}}, 0},
        {"data source", &KVAsioDriver::onDataSourceChanged, {{'ssrc', true}, {'ssrc', false}}, 2},
        {"stopped", &KVAsioDriver::onDeviceStopped, {{'goin', true}, {'goin', false}}, 0},
        {"frequency", &KVAsioDriver::onFrequencyChanged, {}, 0},
        {"frame size", &KVAsioDriver::onFramesizeChanged, {}, 0},
        {"latency", &KVAsioDriver::onLatencyChanged, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client->clearCalls();
        // The parentheses are needed because a call binds tighter than the .* operator.
        client->onMainThread([&] { (driver().*c.report)(device); });
        changes = hostCalls(Kind::DevicePropertyChanged);
        // An ASSERT, because the loop below indexes the expected list by the number of changes
        // received.
        ASSERT_EQ(changes.size(), c.device.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            EXPECT_EQ(changes[i].selector, c.device[i].first);
            EXPECT_EQ(changes[i].isInput, c.device[i].second);
        }
        const auto streams = hostCalls(Kind::StreamPropertyChanged);
        ASSERT_EQ(int(streams.size()), c.streamChanges);
        if (c.streamChanges) {
            EXPECT_EQ(streams[0].objects, std::vector<AudioObjectID>{in});
            EXPECT_EQ(streams[1].objects, std::vector<AudioObjectID>{out});
            EXPECT_EQ(client->calls().front().kind, Kind::StreamPropertyChanged);  // the streams first
        }
    }
    // Reports without a device, or that the plug-in object leaves alone.
    client->clearCalls();
    client->onMainThread([&] {
        driver().onVolumeChanged(nullptr);
        driver().onMuteChanged(nullptr);
        driver().onOtherClientAttached(device, 2, 1);
        driver().onOtherClientDetached(device, 1);
        driver().onQS_StateChange(device, nullptr);
    });
    // Looks at the recorded calls of whatever kind, not only property changes, so any recorded
    // call to the host would fail here.
    EXPECT_TRUE(client->calls().empty());
}
