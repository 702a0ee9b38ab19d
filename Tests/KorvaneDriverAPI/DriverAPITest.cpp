// The driver API driven as the control panel drives it: discovery on the
// run loop, the device table, the events the kernel extension's state
// changes raise, and the control requests of USBDevice against the kernel
// extension on the simulated Orvex.
#include <IOKit/IOMessage.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <QS_StateChange.h>
#include <sim/OrvexClient.h>

#include <algorithm>
#include <numeric>

#include "DriverAPIFixture.h"

namespace {

using Discovery = DriverAPIFixture;

// Nothing runs the loop between init and the checks, so the arrival must have been delivered
// during init itself. The wait is measured on the simulated clock.
TEST_F(Discovery, DevicePresentAtInitIsReportedBeforeInitReturnsAfter100ms) {
    plug();
    const uint64_t before = sim::Clock::now();
    init();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QSAPI_DeviceArrived);
    EXPECT_EQ(qsapiDeviceMap[0], events[0].device);
    EXPECT_GE(sim::Clock::now() - before, 100 * sim::kNsPerMs);
    ASSERT_TRUE(events[0].device->open(false));
    EXPECT_STREQ(events[0].device->getProductString(), "Orvex");
}

// Both events need the run loop, so each change is followed by a run. The test did not retain the
// device, so after the removal it only compares the pointer and does not call through it.
TEST_F(Discovery, ArrivalAndRemovalWhileRunningAndTheSlotIsFreed) {
    init();
    EXPECT_TRUE(events.empty());
    const int n = plug();
    run(1);
    ASSERT_EQ(events.size(), 1u);
    USBDevice* arrived = events[0].device;
    EXPECT_EQ(events[0].event, QSAPI_DeviceArrived);
    EXPECT_EQ(qsapiDeviceMap[0], arrived);
    unplug(n);
    run(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{arrived, QSAPI_DeviceRemoved}));
    EXPECT_EQ(qsapiDeviceMap[0], nullptr);
}

// A second init that searched again would report both devices twice, giving four events instead of
// two.
TEST_F(Discovery, TwoDevicesTakeTwoSlotsAndASecondInitDoesNothing) {
    plug();
    plug();
    init();
    init();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(qsapiDeviceMap[0], events[0].device);
    EXPECT_EQ(qsapiDeviceMap[1], events[1].device);
    EXPECT_EQ(qsapiDeviceMap[2], nullptr);
}

TEST_F(Discovery, DiscoveryStartsAgainAfterTerm) {
    plug();
    init();
    qsapiTerm();
    EXPECT_EQ(qsapiDeviceMap[0], nullptr);
    // Cleared so that the count below covers the second discovery alone.
    events.clear();
    init();
    ASSERT_EQ(events.size(), 1u) << "a later init finds the device again";
    EXPECT_EQ(events[0].event, QSAPI_DeviceArrived);
}

// The first name fills the whole buffer with no terminator and matches no class, so the plugged
// device stays unreported. The second must match although 0x7F bytes follow its terminator.
TEST_F(Discovery, TheClassNameIsReadUpToItsTerminatorAndNeverPastTheBuffer) {
    plug();
    GUID name;
    std::memset(name, 'K', sizeof name);  // no terminator at all
    qsapiInit(callback, this, name);
    EXPECT_TRUE(events.empty());
    // Needed between the two cases, since an init while discovery is already running does nothing.
    qsapiTerm();
    std::memset(name, 0x7F, sizeof name);
    std::strcpy(name, "KVKernelDeviceTEMBRAORVEX");  // garbage after the terminator
    qsapiInit(callback, this, name);
    EXPECT_EQ(events.size(), 1u);
}

// A full table reports the new device and keeps it only when the
// application retained it; nothing leaks either way (the fixture counts
// IOKit names).
TEST_F(Discovery, AFullTableReportsTheDeviceOnceAndDropsItUnlessRetained) {
    plug();
    init();
    // This reference belongs to the test and is released at the end, or the fixture would count it
    // as left behind. The matching dictionary is consumed by the call.
    io_service_t service =
        IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("KVKernelDeviceTEMBRAORVEX"));
    ASSERT_NE(service, 0u);
    // Init has filled slot 0. Publishing the same service again takes one more slot each time, so
    // a single plugged device is enough to fill the table.
    for (int i = 1; i < kQsapiMaxDevices; ++i) ServicePublished(service);
    ASSERT_NE(qsapiDeviceMap[kQsapiMaxDevices - 1], nullptr);
    events.clear();

    ServicePublished(service);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, QSAPI_DeviceArrived);
    // The pointer is only compared here, because nobody retained this device and it may be gone
    // once the callback has returned.
    EXPECT_EQ(std::count(std::begin(qsapiDeviceMap), std::end(qsapiDeviceMap), events[0].device), 0);

    // From here the callback retains what it is given, which keeps a device that has no slot alive
    // until releaseKept.
    keepArrivals = true;
    ServicePublished(service);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0]->open(false)) << "the application's own device still works";
    releaseKept();
    IOObjectRelease(service);
}

// The reference taken in the callback keeps d valid after its slot is freed, so its state can
// still be asked. It then answers as a closed device does, with -1 for the selector.
TEST_F(Discovery, RemovalIsReportedBeforeTheDeviceIsClosedAndAKeptDeviceOutlivesTheTable) {
    const int n = plug();
    keepArrivals = true;
    init();
    ASSERT_EQ(kept.size(), 1u);
    USBDevice* d = kept[0];
    ASSERT_TRUE(d->open(false));
    unplug(n);
    run(1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], (Event{d, QSAPI_DeviceRemoved}));
    EXPECT_FALSE(d->isOpen()) << "the table closed it after the callback";
    EXPECT_EQ(d->getDigitalOutSelector(), -1);
    releaseKept();
}

// ---- state changes ----

struct StateChangeCase {
    uint32_t type;
    uint32_t size;  // of the message's argument and its first word
    int event;      // 0: none
};

// Each case starts with a freshly opened device and an empty event list, so the list afterwards
// holds just what its message raised.
class StateChanges : public OpenDeviceFixture, public ::testing::WithParamInterface<StateChangeCase> {};

TEST_P(StateChanges, RaiseTheirEvent) {
    const StateChangeCase& c = GetParam();
    {
        // The message is sent as the kernel task. The block ends that scope before the loop runs,
        // so the callback is delivered in the panel's own process.
        sim::TaskScope kernel(sim::kernelTask());
        QS_StateChange record{};
        record.size = c.size;
        record.type = c.type;
        station->service(number)->messageClients(kIOMessageServicePropertyChange, &record, c.size);
    }
    run(0.1);
    // The whole list is compared, so an extra or repeated event fails the case as well as a
    // missing one.
    std::vector<Event> expected;
    if (c.event) expected.push_back({device, QSAPI_CBEvent(c.event)});
    EXPECT_EQ(events, expected);
}

// STC_NewConfig appears twice to test the size check: 36 bytes raise the event, 32 bytes with the
// same type raise nothing. The other cases keep the size at 36 so that only the type differs.
INSTANTIATE_TEST_SUITE_P(
    Types, StateChanges,
    ::testing::Values(StateChangeCase{STC_STREAM_BROKEN, 36, 0}, StateChangeCase{STC_FIRMWAREUPDATE, 36, 0},
                      StateChangeCase{STC_NewConfig, 36, QSAPI_NewConfiguration},
                      StateChangeCase{STC_NewConfig, 32, 0},
                      StateChangeCase{STC_CONFIGURATIONDONE, 36, QSAPI_ConfigurationDone},
                      StateChangeCase{STC_REGISTERSCHANGED, 36, QSAPI_RegistersChanged},
                      StateChangeCase{STC_LAUNCHCONTROLPANEL, 36, QSAPI_OpenControlPanel},
                      StateChangeCase{STC_MIXERVALUESCHANGED, 36, QSAPI_MixerValuesChanged},
                      StateChangeCase{STC_ClientAttached, 36, 0}));

// The callback is called directly, so no run loop is needed. Each of the first three calls has one
// thing wrong: no argument, no device, or another message type. The last uses the same record with
// everything in place, which shows the record itself was not the reason for the silence.
TEST_F(OpenDeviceFixture, OtherMessagesAndANullArgumentAreIgnored) {
    USBDevice::ServiceInterestCallback(device, 0, kIOMessageServicePropertyChange, nullptr);
    QS_StateChange record{36, STC_NewConfig, 0, 0, 0, {}};
    USBDevice::ServiceInterestCallback(nullptr, 0, kIOMessageServicePropertyChange, &record);
    USBDevice::ServiceInterestCallback(device, 0, kIOMessageServiceIsTerminated, &record);
    EXPECT_TRUE(events.empty());
    USBDevice::ServiceInterestCallback(device, 0, kIOMessageServicePropertyChange, &record);
    EXPECT_EQ(events, (std::vector<Event>{{device, QSAPI_NewConfiguration}}));
}

TEST_F(OpenDeviceFixture, AnotherClientsNewConfigurationRaisesEvent3) {
    auto audio = sim::OrvexConnection::open(device->getDeviceInstance(), sim::kOrvexAudioServerClient);
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(audio->call(0, {}, nullptr, 0), kIOReturnSuccess);
    OSXDispatch configure = sim::orvexRequest(6);
    const QsChannelSettings settings{44100, 2, 24, 2, 24, 0};
    std::memcpy(configure.payload, &settings, sizeof settings);
    ASSERT_EQ(audio->request(configure), kIOReturnSuccess);
    run(0.5);
    // Searched for rather than compared as a list: other events may arrive too, and their order is
    // not checked.
    EXPECT_NE(std::find(events.begin(), events.end(), Event{device, QSAPI_NewConfiguration}), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), Event{device, QSAPI_ConfigurationDone}), events.end());
    audio->call(1, {}, nullptr, 0);
}

}  // namespace
