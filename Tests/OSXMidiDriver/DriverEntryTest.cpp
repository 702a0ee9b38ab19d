// The bundle's entry, the COM table and the trace, called as the MIDI server
// calls them.
#include <gtest/gtest.h>

#include <DebugMidi.h>
#include <QsUSBMIDI.h>
#include <sim/CoreMIDI.h>
#include <sim/IOKitKernel.h>
#include <sim/PlugIns.h>

#include <ProcessFixture.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Keeps the low 32 bits of the address, because that is all the trace prints: 0x1234567890 becomes
// "0x34567890" and a null pointer "0x00000000". The text is ten characters and a terminator, so 16
// bytes are enough.
std::string hex32(const void* p) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", unsigned(reinterpret_cast<uintptr_t>(p)));
    return text;
}

class DriverEntry : public ProcessFixture {
  protected:
    const char* processName() const override { return "MIDIServer"; }
    // The base fixture comes up first and goes down last. The CoreMIDI setup is emptied on both
    // sides, so devices added by one test are not there for the next.
    void SetUp() override {
        ProcessFixture::SetUp();
        sim::bootIOKit();
        sim::resetMIDISetup();
    }
    void TearDown() override {
        sim::resetMIDISetup();
        ProcessFixture::TearDown();
    }

    // The caller owns the one reference the factory hands out and has to Release it. A count left
    // over would show in the factory's plug-in instance count.
    static MIDIDriverRef make() {
        return static_cast<MIDIDriverRef>(NewMIDIDriver(nullptr, kMIDIDriverTypeID));
    }
    // Calls through the function table as a COM client does: d points to a pointer to the table,
    // and d itself is passed again as the object.
    static HRESULT query(MIDIDriverRef d, CFUUIDRef iid, LPVOID* out) {
        return (*d)->QueryInterface(d, CFUUIDGetUUIDBytes(iid), out);
    }
};

TEST_F(DriverEntry, TheFactoryMakesADriverOnlyForTheDriverType) {
    // An interface ID is not the driver type, so the factory returns null. It still traces its
    // entry and exit, but no constructor line appears between them and no plug-in instance is
    // registered.
    EXPECT_EQ(NewMIDIDriver(nullptr, kMIDIDriverInterface2ID), nullptr);
    EXPECT_EQ(lines(), (std::vector<std::string>{"+MIDI NewMIDIDriver  0x00000000", "-MIDI NewMIDIDriver "}));
    EXPECT_EQ(sim::plugInInstanceCount(kQsUSBMIDIDriverFactoryID), 0);
    clearLines();
    const MIDIDriverRef d = make();
    ASSERT_NE(d, nullptr);
    const std::string self = hex32(GetMIDIDriver(d));
    // The constructor's lines are indented two spaces because it runs inside the factory's scope.
    // The traced factory name itself ends in a space, hence two spaces before the zeros and one at
    // the end of the closing line.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"+MIDI NewMIDIDriver  0x00000000",
                                        "  +MIDI QsUSBMIDIDriver::QsUSBMIDIDriver " + self,
                                        "  -MIDI QsUSBMIDIDriver::QsUSBMIDIDriver", "-MIDI NewMIDIDriver "}));
    EXPECT_EQ(sim::plugInInstanceCount(kQsUSBMIDIDriverFactoryID), 1);
    // Release returns the remaining count. Reaching 0 destroys the driver, which takes the
    // instance count back to 0.
    EXPECT_EQ((*d)->Release(d), 0u);
    EXPECT_EQ(sim::plugInInstanceCount(kQsUSBMIDIDriverFactoryID), 0);
    EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 0);
}

TEST_F(DriverEntry, TheSecondInterfaceSetsVersionTwoAndIUnknownLeavesIt) {
    const MIDIDriverRef d = make();
    // Starts as a non-null value so that the check below proves a failed query writes null to the
    // result.
    LPVOID out = reinterpret_cast<LPVOID>(1);
    EXPECT_EQ(query(d, kMIDIDriverInterfaceID, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(query(d, IUnknownUUID, &out), S_OK);
    EXPECT_EQ(out, d);
    EXPECT_EQ(GetMIDIDriver(d)->mVersion, 0);
    EXPECT_EQ(query(d, kMIDIDriverInterface2ID, &out), S_OK);
    EXPECT_EQ(out, d);
    EXPECT_EQ(GetMIDIDriver(d)->mVersion, 2);
    // The factory gave one reference, and the queries for IUnknown and the second interface added
    // one each; the refused query added none. AddRef therefore returns 4, and four Releases bring
    // the count to 0.
    EXPECT_EQ((*d)->AddRef(d), 4u);
    EXPECT_EQ((*d)->Release(d), 3u);
    EXPECT_EQ((*d)->Release(d), 2u);
    EXPECT_EQ((*d)->Release(d), 1u);
    EXPECT_EQ((*d)->Release(d), 0u);
}

TEST_F(DriverEntry, StartTracesFiveLinesAndMarksKeptDevicesOfflineOnlyAtVersionTwo) {
    // The same start is run twice, first with the driver at version 0, then after a query for the
    // second interface has set version 2. The trace is the same in both rounds; only the offline
    // property differs.
    for (bool second : {false, true}) {
        const MIDIDriverRef d = make();
        if (second) {
            LPVOID out = nullptr;
            // The query is made for its side effect on the version. It also adds a reference,
            // which is released at once so that both rounds end with a single Release.
            query(d, kMIDIDriverInterface2ID, &out);
            (*d)->Release(d);
        }
        MIDIDeviceRef kept = 0;
        MIDIDeviceCreate(d, CFSTR("Orvex"), CFSTR("Tembra"), CFSTR("Orvex"), &kept);
        // The device is explicitly online before the start, so an offline value of 1 afterwards
        // can only come from Start.
        MIDIObjectSetIntegerProperty(kept, kMIDIPropertyOffline, 0);
        MIDISetupAddDevice(kept);
        const MIDIDeviceListRef list = MIDIGetDriverDeviceList(d);
        // Drops the lines of construction and setup, leaving just those of Start to compare.
        clearLines();
        EXPECT_EQ((*d)->Start(d, list), noErr);
        MIDIDeviceListDispose(list);
        const std::string self = hex32(GetMIDIDriver(d));
        EXPECT_EQ(lines(), (std::vector<std::string>{
                               "+MIDI MIDIDriverStart " + hex32(d), "  +MIDI QsUSBMIDIDriver::Start " + self,
                               "    MIDIDeviceListGetNumberOfDevices returned 1",
                               "  -MIDI QsUSBMIDIDriver::Start", "-MIDI MIDIDriverStart"}));
        // Begins at -1, a value neither round expects, so a property that could not be read fails
        // the check instead of passing as online.
        SInt32 offline = -1;
        MIDIObjectGetIntegerProperty(kept, kMIDIPropertyOffline, &offline);
        EXPECT_EQ(offline, second ? 1 : 0);
        (*d)->Stop(d);
        (*d)->Release(d);
        // Empties the setup for the next round, where Start must again find exactly one device in
        // its list.
        sim::resetMIDISetup();
    }
}

TEST_F(DriverEntry, TheBaseOperationsTraceAndASendWithoutADeviceIsRefused) {
    const MIDIDriverRef d = make();
    clearLines();
    EXPECT_EQ((*d)->FindDevices(d, 0), noErr);
    EXPECT_EQ((*d)->Configure(d, 0), noErr);
    EXPECT_EQ((*d)->EnableSource(d, 0, true), noErr);
    EXPECT_EQ((*d)->Flush(d, 0, nullptr, nullptr), noErr);
    EXPECT_EQ((*d)->Monitor(d, 0, nullptr), noErr);
    const std::string self = hex32(GetMIDIDriver(d));
    // FindDevices and Configure trace twice, once in the table's function and once in the base
    // method it calls, giving four lines each. EnableSource, Flush and Monitor trace in the base
    // method alone, giving two each, 14 lines in all.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "+MIDI MIDIDriverFindDevices " + hex32(d), "  +MIDI MIDIDriverBase::FindDevices " + self,
                  "  -MIDI MIDIDriverBase::FindDevices", "-MIDI MIDIDriverFindDevices",
                  "+MIDI MIDIDriverConfigure " + hex32(d), "  +MIDI MIDIDriverBase::Configure " + self,
                  "  -MIDI MIDIDriverBase::Configure", "-MIDI MIDIDriverConfigure",
                  "+MIDI MIDIDriverBase::EnableSource " + self, "-MIDI MIDIDriverBase::EnableSource",
                  "+MIDI MIDIDriverBase::Flush " + self, "-MIDI MIDIDriverBase::Flush",
                  "+MIDI MIDIDriverBase::Monitor " + self, "-MIDI MIDIDriverBase::Monitor"}));
    // Raw storage for a packet list, aligned because it is accessed as a MIDIPacketList. The list
    // is initialised but left empty; with both reference constants null, Send has no device to go
    // to and answers kMIDIUnknownEndpoint.
    alignas(8) Byte buffer[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacketListInit(list);
    EXPECT_EQ((*d)->Send(d, list, nullptr, nullptr), kMIDIUnknownEndpoint);
    (*d)->Release(d);
}

using MidiTrace = ProcessFixture;

TEST_F(MidiTrace, LinesAreIndentedByScopeAndNeverUsedAsAFormat) {
    int object = 0;
    {
        KVIOTrace outer("MidiDevice::attach", &object);
        {
            // A scope without a name is silent: it prints no entry, no exit and none of its own
            // text. It adds no indentation either, so the outer scope's line written while it
            // lives is still indented by two spaces.
            KVIOTrace quiet(nullptr, &object);
            quiet.trace("nothing");
            // The percent signs must come out unchanged, which shows that the text is not handed
            // to a formatter as its format.
            outer.trace("text %s %d as is");
        }
        outer.trace("one", 1);
        outer.trace("two", 1, -2);
        outer.trace("three", 1, 2, 3);
        outer.tracex("pointer", reinterpret_cast<const void*>(uintptr_t(0x1234567890ull)));
        outer.tracex("value", -1);
    }
    // Read after the outer scope has closed, so its exit line is included. tracex prints 32 bits:
    // the pointer loses its high digits and -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"+MIDI MidiDevice::attach " + hex32(&object), "  text %s %d as is",
                                        "  one 1", "  two 1 -2", "  three 1 2 3", "  pointer 0x34567890",
                                        "  value 0xFFFFFFFF", "-MIDI MidiDevice::attach"}));
    EXPECT_EQ(KVIOTrace::iCountNestedTraces.load(), 0);
}

TEST_F(MidiTrace, ALineLongerThanItsBufferIsCut) {
    std::vector<std::unique_ptr<KVIOTrace>> scopes;
    for (int i = 0; i < 200; ++i) scopes.push_back(std::make_unique<KVIOTrace>("s", nullptr));
    // At depth 200 the indentation alone is 400 characters, so none of the 300 x's can show. The
    // scopes are then closed from the innermost outwards, as nested blocks would be.
    scopes.back()->trace(std::string(300, 'x').c_str());
    while (!scopes.empty()) scopes.pop_back();
    const auto l = lines();
    ASSERT_EQ(l.size(), 401u);
    EXPECT_EQ(l[200], std::string(255, ' '));
    EXPECT_EQ(l[127], std::string(254, ' ') + "+");
    EXPECT_EQ(l[400], "-MIDI s");
}

}  // namespace
