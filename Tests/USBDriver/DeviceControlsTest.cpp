// The device controls through the edit protocol, as the CoreAudio plug-ins
// use it: edit the current set in the mapped driver block after copying it to
// the snapshot, then send the audio request. The simulated device here has a
// feature unit and a selector unit, so the requests a set names are answered.
#include <gtest/gtest.h>

#include <KVDeviceControls.h>
#include <algorithm>
#include <cstring>
#include <functional>

#include "ControlsFixture.h"
#include "StateChanges.h"

namespace {

using sim::OrvexConnection;

constexpr uint16_t kFeature = 0x0500;
constexpr uint16_t kSelector = 0x0800;

RequestWords setCur(uint16_t value, uint16_t unit) {
    return {0x21, 0x01, value, unit};
}
RequestWords getRequest(uint8_t request, uint16_t value, uint16_t unit) {
    return {0xA1, request, value, unit};
}

class DeviceControls : public ControlsFixture {
  protected:
    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.controlUnits = {sim::OrvexControlUnit::feature(kFeature, 8),
                          sim::OrvexControlUnit::selector(kSelector, 3)};
        return o;
    }
    void SetUp() override {
        ControlsFixture::SetUp();
        if (HasFatalFailure()) return;
        hal = open(sim::kOrvexAudioClient);
        ASSERT_NE(hal, nullptr);
        sm = mapDriverBlock(*hal);
        ASSERT_NE(sm, nullptr);
    }
    void TearDown() override {
        hal.reset();
        ControlsFixture::TearDown();
    }

    // The set as the plug-in keeps it before any edit: current and snapshot alike.
    void prepare(const std::function<void(XsDeviceControls&)>& fill) {
        fill(sm->mCurrentControls);
        sm->mRequestedControls = sm->mCurrentControls;
    }
    // One edit as the plug-ins make it, then the request.
    IOReturn edit(OrvexConnection& c, int32_t request, const std::function<void(XsDeviceControls&)>& change,
                  uint32_t word = 0) {
        sm->mRequestedControls = sm->mCurrentControls;
        change(sm->mCurrentControls);
        m_orvex->clearRequests();
        return send(c, request, word);
    }
    static void volumeEntry(XsEndpoint& e, const char* name, int16_t channels, bool mute = true) {
        std::strncpy(e.szName, name, sizeof e.szName - 1);
        e.iChannels = channels;
        e.bHasVolume = 1;
        e.uVolumeUnit = kFeature;
        e.bHasMute = mute;
        e.uMuteUnit = mute ? kFeature : 0;
        for (auto& v : e.aVolumes) v[kXsVolumeCur] = -0x1000;
    }

    std::unique_ptr<OrvexConnection> hal;
    DriverSM* sm = nullptr;
};

// On the product a group names no units: a new selection goes nowhere, stays
// in the set and is announced with the asking connection as issuer.
TEST_F(DeviceControls, ADataSourceEditIsKeptAndAnnounced) {
    auto as = open(sim::kOrvexAudioServerClient);
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        std::strcpy(c.cOut.aEndpoints[0].szName, "Output");
    });
    for (OrvexConnection* c : {hal.get(), as.get()}) {
        SCOPED_TRACE(c->type());
        StateChanges changes(service);
        const uint8_t selection = c == hal.get() ? 1 : 0;
        ASSERT_EQ(edit(*c, 19, [&](XsDeviceControls& s) { s.cOut.iSelector = selection; }), kIOReturnSuccess);
        EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
        EXPECT_EQ(sm->mCurrentControls.cOut.iSelector, selection);
        EXPECT_EQ(sm->mRequestedControls.cOut.iSelector, selection);
        ASSERT_EQ(changes.records().size(), 1u);
        EXPECT_EQ(changes.records()[0].type, STC_ChangeDataSource);
        // The Audio Server plug-in asks anonymously.
        EXPECT_EQ(uint64_t(changes.records()[0].issuer), c == hal.get() ? identityOf(*hal) : 0u);
    }
    EXPECT_EQ(device->mbStoredControlsValid, 1);
}

// A mute or volume value of an entry without that control is no change: the
// snapshot comes back, nothing is sent, and the change is announced anyway.
TEST_F(DeviceControls, AnEditOfAControlTheEntryLacksIsDropped) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        c.cOut.iKind = 1;
        c.cOut.aEndpoints[0].iChannels = -1;
    });
    StateChanges changes(service);
    ASSERT_EQ(edit(*hal, 10, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].bMute = 1; }), kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cOut.aEndpoints[0].bMute, 0);
    ASSERT_EQ(
        edit(*hal, 12, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur] = 100; }),
        kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur], 0);
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    EXPECT_EQ(changes.types(), (std::vector<uint32_t>{STC_ChangeMute, STC_ChangeVolume}));
    EXPECT_EQ(device->mbStoredControlsValid, 0);

    // Notify only (a non-zero word): the state change, and no set touched.
    changes.clear();
    ASSERT_EQ(
        edit(
            *hal, 12, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur] = 100; }, 1),
        kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur], 100);
    EXPECT_EQ(sm->mRequestedControls.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur], 0);
    EXPECT_EQ(changes.types(), std::vector<uint32_t>{STC_ChangeVolume});
}

TEST_F(DeviceControls, MonitorRequests) {
    StateChanges changes(service);
    OSXDispatch reply{};
    // The product has no monitor switch: nothing happens, nothing is announced.
    ASSERT_EQ(send(*hal, 11, 1), kIOReturnSuccess);
    ASSERT_EQ(send(*hal, 17, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(reply), 0u);
    EXPECT_TRUE(changes.records().empty());

    // A set that says it has one, once the kernel adopted it with an edit:
    // the value is applied once.
    prepare([](XsDeviceControls& c) {
        c.iCanMonitor = 1;
        c.cOut.iCount = 1;
    });
    ASSERT_EQ(send(*hal, 11, 3), kIOReturnSuccess);
    EXPECT_TRUE(changes.records().empty());  // the kernel's set has none yet
    ASSERT_EQ(edit(*hal, 19, [](XsDeviceControls& s) { s.cOut.iSelector = 1; }), kIOReturnSuccess);
    changes.clear();
    ASSERT_EQ(send(*hal, 11, 3), kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.iMonitorValue, 3);
    ASSERT_EQ(changes.records().size(), 1u);
    EXPECT_EQ(changes.records()[0].type, STC_ChangeMonitor);
    EXPECT_EQ(uint64_t(changes.records()[0].issuer), identityOf(*hal));
    ASSERT_EQ(send(*hal, 11, 3), kIOReturnSuccess);
    EXPECT_EQ(changes.records().size(), 1u);
    ASSERT_EQ(send(*hal, 17, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(reply), 1u);
    ASSERT_EQ(send(*hal, 18, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(reply), 3u);
    EXPECT_TRUE(m_orvex->requests().empty()) << requestLog();
    // Only one other device has a routing switch.
    ASSERT_EQ(send(*hal, 37, 1), kIOReturnSuccess);
    ASSERT_EQ(send(*hal, 36, 0, &reply), kIOReturnSuccess);
    EXPECT_EQ(payloadU32(reply), 0u);
}

// Counts, names and units come from the set before the edit, whatever the edit says.
TEST_F(DeviceControls, WhatTheDeviceHasIsNotUserSpacesToChange) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        c.cOut.iKind = 1;
        volumeEntry(c.cOut.aEndpoints[0], "Main", -1, false);
    });
    ASSERT_EQ(edit(*hal, 12,
                   [](XsDeviceControls& s) {
                       XsEndpoint& e = s.cOut.aEndpoints[0];
                       s.cOut.iCount = 5;
                       std::strcpy(e.szName, "Hacked");
                       e.uVolumeUnit = 0x0700;
                       e.bHasMute = 1;
                       e.uMuteUnit = 0x0700;
                       e.aVolumes[0][kXsVolumeCur] = -0x0200;
                   }),
              kIOReturnSuccess);
    const XsControlGroup& out = sm->mCurrentControls.cOut;
    EXPECT_EQ(out.iCount, 1);
    EXPECT_STREQ(out.aEndpoints[0].szName, "Main");
    EXPECT_EQ(out.aEndpoints[0].uVolumeUnit, kFeature);
    EXPECT_EQ(out.aEndpoints[0].bHasMute, 0);
    EXPECT_EQ(out.aEndpoints[0].aVolumes[0][kXsVolumeCur], -0x0200);
    EXPECT_EQ(exchange(), std::vector<RequestWords>{setCur(0x0200, kFeature)}) << requestLog();
    EXPECT_EQ(m_orvex->state().units.at(kFeature).volume.at(0), -0x0200);
}

// Volumes go to the device on every apply, mutes only when they changed; a
// selector group sends its selection and applies the selected entry.
TEST_F(DeviceControls, TheRequestsOfAnApply) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        c.cOut.iKind = 1;
        volumeEntry(c.cOut.aEndpoints[0], "Main", 2);
        c.cIn.iCount = 3;
        c.cIn.iKind = 0;
        c.cIn.uSelectorUnit = kSelector;
        c.cIn.iSelector = 1;
    });
    // A selector group with a unit sends its selection on every apply.
    const RequestWords selection = setCur(0, kSelector);
    const std::vector<RequestWords> volumes = {setCur(0x0201, kFeature), setCur(0x0202, kFeature)};
    ASSERT_EQ(
        edit(*hal, 12, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur] = -0x0800; }),
        kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{selection, volumes[0], volumes[1]})) << requestLog();
    EXPECT_EQ(m_orvex->state().units.at(kFeature).volume.at(1), -0x0800);
    EXPECT_EQ(m_orvex->state().units.at(kFeature).volume.at(2), -0x1000);

    ASSERT_EQ(edit(*hal, 10, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].bMute = 1; }), kIOReturnSuccess);
    EXPECT_EQ(exchange(),
              (std::vector<RequestWords>{selection, setCur(0x0100, kFeature), volumes[0], volumes[1]}))
        << requestLog();
    EXPECT_EQ(m_orvex->state().units.at(kFeature).mute.at(0), 1);

    // Input 3 selected: the selector unit hears it; the input group is applied before the output group.
    ASSERT_EQ(edit(*hal, 19, [](XsDeviceControls& s) { s.cIn.iSelector = 4; }), kIOReturnSuccess);
    EXPECT_EQ(exchange(), (std::vector<RequestWords>{selection, volumes[0], volumes[1]})) << requestLog();
    EXPECT_EQ(m_orvex->requests()[0].data, std::vector<uint8_t>{3});
    EXPECT_EQ(m_orvex->state().units.at(kSelector).selected, 3);

    // Two bits are no selection: nothing sent for the group, the change kept.
    ASSERT_EQ(edit(*hal, 19, [](XsDeviceControls& s) { s.cIn.iSelector = 3; }), kIOReturnSuccess);
    EXPECT_EQ(exchange(), volumes) << requestLog();
    EXPECT_EQ(sm->mCurrentControls.cIn.iSelector, 3);
}

TEST_F(DeviceControls, SyncValuesAreCheckedAgainstTheirBits) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        c.cSync.iBitKind = 3;
        std::strcpy(c.cSync.szNames[0], "Internal");
    });
    // Out of range: restored; the names and the bit kind come from the set before the edit.
    ASSERT_EQ(edit(*hal, 19,
                   [](XsDeviceControls& s) {
                       s.cOut.iSelector = 1;
                       s.cSync.bValue = 9;
                       s.cSync.iBitKind = 8;
                       std::strcpy(s.cSync.szNames[0], "Other");
                   }),
              kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cSync.bValue, 0);
    EXPECT_EQ(sm->mCurrentControls.cSync.iBitKind, 3);
    EXPECT_STREQ(sm->mCurrentControls.cSync.szNames[0], "Internal");
    ASSERT_EQ(edit(*hal, 19, [](XsDeviceControls& s) { s.cSync.bValue = 7; }), kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cSync.bValue, 7);
    prepare([](XsDeviceControls& c) { c.cSync.iBitKind = 8; });
    ASSERT_EQ(edit(*hal, 19, [](XsDeviceControls& s) { s.cSync.bValue = 9; }), kIOReturnSuccess);
    EXPECT_EQ(sm->mCurrentControls.cSync.bValue, 9);
}

TEST(DeviceControlBits, ValidSyncValuesByKind) {
    struct Case {
        int kind;
        uint8_t value;
        bool valid;
    };
    const Case cases[] = {{0, 0, true},   {0, 1, false},  {1, 1, true},    {1, 2, false},  {3, 7, true},
                          {3, 8, false},  {7, 127, true}, {7, 128, false}, {8, 255, true}, {9, 0, false},
                          {-1, 0, false}, {4, 15, true},  {5, 32, false},  {6, 63, true}};
    for (const Case& k : cases)
        EXPECT_EQ(usbApplyValidateXeBitCombination(k.kind, k.value), k.valid)
            << k.kind << " " << int(k.value);
}

// Counts a hostile client wrote are bounded before any loop: the apply stays
// within eight entries of eight channels, and nothing outside the controls changes.
TEST_F(DeviceControls, HostileCountsStayInsideTheControls) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 0x7FFFFFFF;
        c.cOut.iKind = 1;
        for (XsEndpoint& e : c.cOut.aEndpoints) volumeEntry(e, "x", 30000, false);
        c.cIn.iCount = -5;
        c.cIn.iKind = 1;
        c.cMonitor.iCount = 1000;
        c.cMonitor.iKind = 1;
        for (XsEndpoint& e : c.cMonitor.aEndpoints) volumeEntry(e, "m", -300, false);
    });
    std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(sm),
                                reinterpret_cast<const uint8_t*>(sm + 1));
    ASSERT_EQ(edit(*hal, 12, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].aVolumes[7][kXsVolumeCur] = 5; }),
              kIOReturnSuccess);
    const std::vector<RequestWords> sent = exchange();
    EXPECT_EQ(sent.size(), 8u + 8u * 8u) << requestLog();  // monitor masters, then 8 x 8 output channels
    for (const RequestWords& s : sent) EXPECT_LE(s.value, 0x0208);
    EXPECT_EQ(sm->mCurrentControls.cOut.iCount, 8);
    EXPECT_EQ(sm->mCurrentControls.cOut.aEndpoints[3].iChannels, 8);
    EXPECT_EQ(sm->mCurrentControls.cMonitor.aEndpoints[0].iChannels, -1);
    EXPECT_EQ(sm->mCurrentControls.cIn.iCount, 0);
    EXPECT_EQ(device->mStoredControls.cOut.iCount, 8);
    const std::vector<uint8_t> after(reinterpret_cast<const uint8_t*>(sm),
                                     reinterpret_cast<const uint8_t*>(sm + 1));
    const size_t first = offsetof(DriverSM, mCurrentControls),
                 last = offsetof(DriverSM, mInputsExclusiveOwner);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + first, after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + last, before.end(), after.begin() + last));
}

// The adopted set is kept and applied again by every later configuration.
TEST_F(DeviceControls, KeptControlsAreAppliedAfterAConfiguration) {
    prepare([](XsDeviceControls& c) {
        c.cOut.iCount = 1;
        c.cOut.iKind = 1;
        volumeEntry(c.cOut.aEndpoints[0], "Main", -1, false);
    });
    ASSERT_EQ(
        edit(*hal, 12, [](XsDeviceControls& s) { s.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur] = -0x0300; }),
        kIOReturnSuccess);
    ASSERT_EQ(device->mbStoredControlsValid, 1);
    // A client scribbles over the block's copy; the configuration applies the kept set.
    sm->mCurrentControls.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur] = 0x7000;
    m_orvex->clearRequests();
    OSXDispatch block = configureRequest(6);
    ASSERT_EQ(hal->request(block), kIOReturnSuccess);
    const std::vector<RequestWords> sent = exchange();
    EXPECT_NE(std::find(sent.begin(), sent.end(), setCur(0x0200, kFeature)), sent.end()) << requestLog();
    EXPECT_EQ(m_orvex->state().units.at(kFeature).volume.at(0), -0x0300);
    EXPECT_EQ(sm->mCurrentControls.cOut.aEndpoints[0].aVolumes[0][kXsVolumeCur], -0x0300);
    EXPECT_FALSE(logged("INIT DEVICECONTROLS"));  // the product's controls are never probed
}

// Building an entry reads its controls from the device's units.
TEST_F(DeviceControls, AnEntryIsBuiltFromItsUnits) {
    XsEndpoint entry{};
    usbInitEndpoint(*service, entry, "Main", 2, kFeature, kFeature, 3);
    const std::vector<RequestWords> expected = {
        getRequest(0x81, 0x0201, kFeature), getRequest(0x82, 0x0201, kFeature),
        getRequest(0x83, 0x0201, kFeature), getRequest(0x81, 0x0202, kFeature),
        getRequest(0x82, 0x0202, kFeature), getRequest(0x83, 0x0202, kFeature),
        getRequest(0x81, 0x0100, kFeature),
    };
    EXPECT_EQ(exchange(), expected) << requestLog();
    EXPECT_STREQ(entry.szName, "Main");
    EXPECT_EQ(entry.bHasVolume, 1);
    EXPECT_EQ(entry.bHasMute, 1);
    EXPECT_EQ(entry.uInterface, 3);
    EXPECT_EQ(entry.aVolumes[1][kXsVolumeMin], -0x7F00);
    EXPECT_EQ(entry.aVolumes[1][kXsVolumeCur], -0x1000);
    EXPECT_EQ(entry.aVolumes[1][kXsVolumeMax], 0);
    EXPECT_TRUE(logged("USB: Volume Cur -4096"));

    // A master control, and an entry without controls.
    m_orvex->clearRequests();
    XsEndpoint master{};
    usbInitEndpoint(*service, master, "Master", -1, kFeature, 0, 0);
    EXPECT_EQ(exchange().size(), 3u);
    EXPECT_EQ(exchange()[0].value, 0x0200);
    m_orvex->clearRequests();
    XsEndpoint none{};
    usbInitEndpoint(*service, none, "None", 0, 0, kFeature, 0);
    EXPECT_TRUE(m_orvex->requests().empty());

    // The selection comes back one-hot; a unit the device lacks gives none.
    uint8_t selected = 0xFF;
    usbInitSelectorValue(*service, kSelector, selected);
    EXPECT_EQ(selected, 1);
    usbInitSelectorValue(*service, 0x0900, selected);
    EXPECT_EQ(selected, 0);
}

}  // namespace
