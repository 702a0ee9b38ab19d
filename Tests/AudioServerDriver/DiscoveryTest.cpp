// The plug-in object's device discovery and properties, with the kernel
// extension's services of real (simulated) Orvexes: devices made before
// Initialize returns, their state-change and power messages, their removal
// on termination.
#include <gmock/gmock.h>

#include <FWUpdaterDetection.h>
#include <QS_StateChange.h>
#include <sim/SystemPower.h>
#include <sys/shm.h>

#include <cstring>

#include "PlugInFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);

// One notice has to carry both selectors, owned objects first and the device list second; the same
// two in separate notices or in the other order do not match.
bool isDeviceListNotice(const sim::PropertyNotice& n) {
    return n.objectID == 1 && n.addresses.size() == 2 &&
           n.addresses[0].mSelector == kAudioObjectPropertyOwnedObjects &&
           n.addresses[1].mSelector == kAudioPlugInPropertyDeviceList &&
           n.addresses[0].mScope == kAudioObjectPropertyScopeGlobal && n.addresses[0].mElement == 0;
}

// Gives an empty string when the property is missing or is not a string, so a caller never builds
// a std::string from null.
std::string uidOf(KVKernelDeviceTEMBRAORVEX* service) {
    auto* s = OSDynamicCast(OSString, service->getProperty("deviceUID"));
    return s ? s->getCStringNoCopy() : "";
}

// The notices of the plug-in object's device list (a device also announces
// its latencies and safety offsets as it completes).
std::vector<sim::PropertyNotice> deviceListNotices(const std::vector<sim::PropertyNotice>& all) {
    // Object 1 is the plug-in itself. Filtering by it keeps the counts free of the notices that
    // devices send about themselves.
    std::vector<sim::PropertyNotice> list;
    for (const sim::PropertyNotice& n : all)
        if (n.objectID == 1) list.push_back(n);
    return list;
}

// Adds two helpers to the plug-in fixture: one asks the driver to translate a UID, the other sends
// a state-change record as the kernel service would.
class Discovery : public PlugInFixture {
  protected:
    // 'uidd' with a qualifier of that size holding `qualifier`.
    OSStatus translate(CFTypeRef qualifier, UInt32 qualifierSize, AudioObjectID& out, UInt32 dataSize = 4) {
        const AudioObjectPropertyAddress a = global(kAudioPlugInPropertyTranslateUIDToDevice);
        UInt32 size = 0;
        // A value that is neither 0 nor a device ID in these tests, so a refused call that left
        // the answer alone differs from one that answered "no such device".
        out = 0xFFFF;
        return server->run([&] {
            // The qualifier is passed by address, because the property expects a pointer to the
            // string reference and not the reference itself. A null reference is therefore still a
            // qualifier of 8 bytes.
            return driver().GetPropertyData(ref(), 1, pid, &a, qualifierSize, &qualifier, dataSize, &size,
                                            &out);
        });
    }
    // The size goes both into the record's first word and into the message length, so the two
    // agree. It must not exceed the 40 bytes of the buffer; what follows the type stays zero.
    void sendRecord(KVKernelDeviceTEMBRAORVEX* service, uint32_t size, uint32_t type) {
        uint8_t record[40] = {};
        std::memcpy(record, &size, 4);
        std::memcpy(record + 4, &type, 4);
        service->messageClients(kIOMessageServicePropertyChange, record, size);
    }
};

// A device takes one ID for itself, two for its streams and six for its controls. The first starts
// at 32, so the second starts at 32 + 9 = 41.
TEST_F(Discovery, ServicesPresentAtInitializeBecomeDevicesBeforeItReturns) {
    plug();
    plug();
    start();
    ASSERT_EQ(server->initialize(), 0);
    // Read at once, before any queue ran.
    EXPECT_EQ(server->deviceList(), (std::vector<AudioObjectID>{32, 41})) << "each device takes nine IDs";
    const std::vector<sim::PropertyNotice> notices = deviceListNotices(server->notices());
    // Two devices, yet a single notice: those found during Initialize are announced together.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(isDeviceListNotice(notices[0]));
    EXPECT_TRUE(notices[0].duringInitialize);

    // The server's own events appear once its queues have run, unlike the device list, which is
    // complete when Initialize returns.
    ASSERT_TRUE(server->settle());
    EXPECT_THAT(server->events(), ElementsAre("device 32 added", "device 41 added"));
    const std::vector<sim::WalkedObject> objects = server->walk();
    // 1 + 2 x (1 + 2 + 6) = 19.
    ASSERT_EQ(objects.size(), 19u) << "the plug-in, two devices with two streams and six controls each";
    EXPECT_EQ(objects[0].value(kAudioObjectPropertyOwnedObjects), "32 41");
    EXPECT_EQ(objects[1].value(kAudioObjectPropertyClass), "'adev'");
    EXPECT_EQ(objects[1].value(kAudioObjectPropertyOwner), "1");

    // A second Initialize starts nothing again.
    EXPECT_EQ(server->initialize(), 0);
    EXPECT_EQ(server->deviceList(), (std::vector<AudioObjectID>{32, 41}));
    EXPECT_EQ(deviceListNotices(server->notices()).size(), 1u);
}

// Here nothing is plugged when Initialize runs, so the device comes in through the queue. settle()
// has to run before the list is read, and the notice must not be marked as sent during Initialize.
TEST_F(Discovery, AServicePublishedLaterIsAddedFromThePlugInsQueue) {
    startAndInitialize();
    EXPECT_TRUE(server->notices().empty()) << "no device, no notice";
    plug();
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{32});
    const std::vector<sim::PropertyNotice> notices = deviceListNotices(server->notices());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(isDeviceListNotice(notices[0]));
    EXPECT_FALSE(notices[0].duringInitialize);
    EXPECT_THAT(server->events(), ElementsAre("device 32 added"));
}

// Too small a buffer is no error for a list: the driver writes as many whole IDs as fit and
// reports the bytes written. Two devices need 8 bytes; with room for 4 the answer is the first ID.
TEST_F(Discovery, ADeviceListOfFourBytesHoldsTheFirstDevice) {
    plug();
    plug();
    startAndInitialize();
    for (AudioObjectPropertySelector selector :
         {AudioObjectPropertySelector(kAudioPlugInPropertyDeviceList),
          AudioObjectPropertySelector(kAudioObjectPropertyOwnedObjects)}) {
        const AudioObjectPropertyAddress a = global(selector);
        AudioObjectID ids[2] = {};
        UInt32 size = 0, needed = 0;
        server->run([&] {
            EXPECT_EQ(driver().GetPropertyDataSize(ref(), 1, pid, &a, 0, nullptr, &needed), 0);
            EXPECT_EQ(driver().GetPropertyData(ref(), 1, pid, &a, 0, nullptr, 4, &size, ids), 0);
        });
        EXPECT_EQ(needed, 8u);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(ids[0], 32u);
        // Still the initial zero, so nothing was written past the 4 bytes offered.
        EXPECT_EQ(ids[1], 0u);
    }
}

// There are two kinds of failure. A UID that matches no device is a successful call with the
// answer 0; a wrong size is an error that leaves the answer at translate's preset 0xFFFF.
TEST_F(Discovery, TranslatingAUIDFindsItsDevice) {
    plug();
    // The second device is the one looked up, so an implementation that hands back the first
    // device of the list fails.
    KVKernelDeviceTEMBRAORVEX* second = plug();
    startAndInitialize();
    CFStringRef uid = CFStringCreateWithCString(nullptr, uidOf(second).c_str(), kCFStringEncodingUTF8);
    CFStringRef unknown = CFSTR("CH -0");
    // The number equals the second device's ID, so a found value of 0 also shows that it was not
    // taken for an ID.
    const SInt32 n = 41;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &n);
    struct Case {
        const char* what;
        CFTypeRef qualifier;
        UInt32 qualifierSize, dataSize;
        OSStatus status;
        AudioObjectID found;
    };
    const Case cases[] = {
        {"the second device's UID", uid, 8, 4, 0, 41},
        {"an unknown UID", unknown, 8, 4, 0, 0},
        {"a qualifier of 4 bytes", uid, 4, 4, kBadSize, 0xFFFF},
        {"no room for the answer", uid, 8, 3, kBadSize, 0xFFFF},
        {"a qualifier that holds no string", number, 8, 4, 0, 0},
        {"a qualifier that holds nothing", nullptr, 8, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioObjectID found = 0;
        EXPECT_EQ(translate(c.qualifier, c.qualifierSize, found, c.dataSize), c.status);
        EXPECT_EQ(found, c.found);
    }
    EXPECT_THAT(lines(), Contains("QsASPlugInPlugIn::GetPropertyData: the qualifier size is too small for "
                                  "kAudioPlugInPropertyTranslateUIDToDevice"));
    // No qualifier at all.
    const AudioObjectPropertyAddress a = global(kAudioPlugInPropertyTranslateUIDToDevice);
    AudioObjectID out = 0;
    UInt32 size = 0;
    // The size claims 8 bytes but the pointer is null. This is refused as a bad size, unlike the
    // table's last case, where the pointer is valid and the reference it leads to is null.
    EXPECT_EQ(
        server->run([&] { return driver().GetPropertyData(ref(), 1, pid, &a, 8, nullptr, 4, &size, &out); }),
        kBadSize);
    CFRelease(uid);
    CFRelease(number);

    // The device reports the same UID.
    EXPECT_EQ(server->readObject(41).value(kAudioDevicePropertyDeviceUID), "\"" + uidOf(second) + "\"");
}

// Both strings are returned as a CFStringRef, a pointer of 8 bytes, so a buffer of 4 must be
// refused instead of being cut short like a list of IDs.
TEST_F(Discovery, ThePlugInsOwnStrings) {
    startAndInitialize();
    for (AudioObjectPropertySelector selector :
         {AudioObjectPropertySelector(kAudioObjectPropertyManufacturer),
          AudioObjectPropertySelector(kAudioPlugInPropertyResourceBundle)}) {
        const AudioObjectPropertyAddress a = global(selector);
        CFStringRef s = nullptr;
        UInt32 size = 0;
        EXPECT_EQ(server->run(
                      [&] { return driver().GetPropertyData(ref(), 1, pid, &a, 0, nullptr, 4, &size, &s); }),
                  kBadSize);
    }
    EXPECT_THAT(lines(), Contains("QsASPlugInGetPlugInPropertyData: not enough space for the return value of "
                                  "kAudioPlugInPropertyResourceBundle"));
    const sim::WalkedObject plugIn = server->readObject(1);
    EXPECT_EQ(plugIn.value(kAudioPlugInPropertyResourceBundle), "\"\"");
    EXPECT_EQ(plugIn.value(kAudioObjectPropertyManufacturer), "\"Apple Inc.\"");
    EXPECT_EQ(plugIn.value(kAudioPlugInPropertyDeviceList), "(none)");
    // The property says it is not settable, and the write further down must agree by returning the
    // unsupported-operation error.
    const sim::WalkedProperty* list = plugIn.find(kAudioPlugInPropertyDeviceList);
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->settable);
    const AudioObjectPropertyAddress a = global(kAudioPlugInPropertyDeviceList);
    UInt32 value = 0;
    EXPECT_EQ(server->run([&] { return driver().SetPropertyData(ref(), 1, pid, &a, 0, nullptr, 4, &value); }),
              OSStatus(kAudioHardwareUnsupportedOperationError));
}

// A record is passed on when its size word equals sizeof(QS_StateChange), which is 36. One byte
// less is logged and dropped, and a message without a record must be survived as well.
TEST_F(Discovery, OnlyWholeStateChangesReachTheDevice) {
    KVKernelDeviceTEMBRAORVEX* service = plug();
    startAndInitialize();
    clearLines();
    sendRecord(service, 35, STC_NewConfig);
    service->messageClients(kIOMessageServicePropertyChange, nullptr, 0);
    ASSERT_TRUE(server->settle());
    EXPECT_THAT(lines(), Contains("AudioServer: pQS_StateChange->size != sizeof(QS_StateChange)  35 36"));
    EXPECT_EQ(count("QsASPlugInDevice::PropertyNotificationHandler"), 0u);

    sendRecord(service, 36, STC_NewConfig);
    ASSERT_TRUE(server->settle());
    // -536870608 is kIOMessageServicePropertyChange, 0xE0000130, printed as a signed number.
    EXPECT_EQ(count("QsASPlugInDevice::PropertyNotificationHandler -536870608"), 1u);
    EXPECT_EQ(count("state change 3 0"), 1u);
}

// Removal takes away the device together with its nine IDs, and the remaining device keeps the ID
// it had.
TEST_F(Discovery, AnUnpluggedDeviceIsRemovedAndAnnounced) {
    plug();
    plug();
    startAndInitialize();
    server->clearNotices();
    unplug(0);
    ASSERT_TRUE(server->settle());
    const std::vector<sim::PropertyNotice> notices = server->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(isDeviceListNotice(notices[0]));
    EXPECT_FALSE(notices[0].duringInitialize);
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{41});
    EXPECT_THAT(server->events(), ElementsAre("device 32 added", "device 41 added", "device 32 removed"));
    const AudioObjectPropertyAddress clas = global(kAudioObjectPropertyClass);
    UInt32 size = 0;
    // The device itself, its first stream and the last of its nine IDs: none may still be found.
    for (AudioObjectID id : {32u, 33u, 40u})
        EXPECT_EQ(server->run(
                      [&] { return driver().GetPropertyDataSize(ref(), id, pid, &clas, 0, nullptr, &size); }),
                  kBadObject)
            << id;
    EXPECT_EQ(
        server->run([&] { return driver().GetPropertyDataSize(ref(), 42, pid, &clas, 0, nullptr, &size); }),
        0)
        << "the other device's stream is still registered";
}

// Both messages are sent before the queues run. The first removes the device and sends the one
// notice; the second finds nothing to remove and must leave the other device alone.
TEST_F(Discovery, ATerminationOfAnUnknownServiceIsIgnored) {
    KVKernelDeviceTEMBRAORVEX* service = plug();
    plug();
    startAndInitialize();
    server->clearNotices();
    // The second message finds the service's device removed already.
    service->messageClients(kIOMessageServiceIsTerminated);
    service->messageClients(kIOMessageServiceIsTerminated);
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(deviceListNotices(server->notices()).size(), 1u);
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{41});
}

// The kernel draws a service's "deviceUID" from five digits: two services can
// share it, and a message still reaches the device of its own service.
TEST_F(Discovery, TwoServicesOfOneUIDEachReachTheirOwnDevice) {
    KVKernelDeviceTEMBRAORVEX* first = plug();
    KVKernelDeviceTEMBRAORVEX* second = plug();
    // Set before the server starts, so both devices are created with the same UID. A lookup by UID
    // would then remove device 32 in place of 41.
    second->setProperty("deviceUID", uidOf(first).c_str());
    startAndInitialize();
    ASSERT_EQ(server->deviceList(), (std::vector<AudioObjectID>{32, 41}));
    unplug(1);
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{32});
    EXPECT_THAT(server->events(), ElementsAre("device 32 added", "device 41 added", "device 41 removed"));
}

// The UID is taken away after the device was made, so the termination can be matched only through
// the service itself. The two notices are the arrival and the removal.
TEST_F(Discovery, AServiceThatLostItsUIDIsStillFoundByIdentity) {
    KVKernelDeviceTEMBRAORVEX* service = plug();
    startAndInitialize();
    service->removeProperty("deviceUID");
    unplug(0);
    ASSERT_TRUE(server->settle());
    EXPECT_TRUE(server->deviceList().empty());
    EXPECT_EQ(deviceListNotices(server->notices()).size(), 2u);
}

// Sleep waits for an answer from each registration. One missing answer would cost the full 30
// seconds of simulated time, so finishing in under 10 proves that everybody answered.
TEST_F(Discovery, SleepIsAcknowledgedForEachDeviceUntilItGoes) {
    sim::SystemPower::setResponseTimeout(30'000 * sim::kNsPerMs);
    plug();
    plug();
    startAndInitialize();
    clearLines();
    uint64_t before = sim::Clock::now();
    ASSERT_TRUE(sim::SystemPower::sleep());
    EXPECT_LT(sim::Clock::now() - before, 10'000 * sim::kNsPerMs) << "nobody waited for the time-out";
    sim::SystemPower::wake();
    ASSERT_TRUE(server->settle());
    // Each device heard will-sleep and the wake messages of its own registration.
    EXPECT_EQ(count("QsASPlugInDevice::PropertyNotificationHandler -536870272"),
              2u);  // kIOMessageSystemWillSleep
    // Two devices with three messages each: will-sleep and two on waking.
    EXPECT_EQ(count("IOServiceInterestHandler theObject=1, theService="), 2u * 3u);

    // The removed device's registration has to go with it. Left behind, it would delay the sleep
    // or produce the "no device object" line, and the will-sleep count would not drop to 1.
    unplug(0);
    ASSERT_TRUE(server->settle());
    clearLines();
    before = sim::Clock::now();
    ASSERT_TRUE(sim::SystemPower::sleep());
    EXPECT_LT(sim::Clock::now() - before, 10'000 * sim::kNsPerMs);
    sim::SystemPower::wake();
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(count("QsASPlugInDevice::PropertyNotificationHandler -536870272"), 1u);
    EXPECT_THAT(lines(), Not(Contains(HasSubstr("no device object"))));

    // An idle sleep asks first; both questions are answered.
    clearLines();
    before = sim::Clock::now();
    // With true the system first asks whether it may sleep, and then announces the sleep as
    // before. An unanswered question would run into the time-out as well.
    ASSERT_TRUE(sim::SystemPower::sleep(true));
    EXPECT_LT(sim::Clock::now() - before, 10'000 * sim::kNsPerMs);
    sim::SystemPower::wake();
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(count("QsASPlugInDevice::PropertyNotificationHandler -536870288"),
              1u);  // kIOMessageCanSystemSleep
    sim::SystemPower::setResponseTimeout(30'000 * sim::kNsPerMs);
}

// The updater is registered before Initialize, because the device checks for it while it is being
// activated. The device object still enters the list under ID 32, but the objects below it, from
// 33 on, are not registered.
TEST_F(Discovery, ADeviceStaysInactiveWhileTheFirmwareUpdaterRuns) {
    plug();
    start();
    // A failed ASSERT leaves the lambda, not the test, so the lines below run in either case.
    server->run([] { ASSERT_TRUE(fwupdateRegister()); });
    ASSERT_EQ(server->initialize(), 0);
    ASSERT_TRUE(server->settle());
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{32}) << "listed, but inactive";
    EXPECT_THAT(lines(true), Contains("firmware updater is active - exit"));
    const AudioObjectPropertyAddress clas = global(kAudioObjectPropertyClass);
    UInt32 size = 0;
    EXPECT_EQ(
        server->run([&] { return driver().GetPropertyDataSize(ref(), 33, pid, &clas, 0, nullptr, &size); }),
        kBadObject)
        << "its streams and controls are not registered";
}

}  // namespace
