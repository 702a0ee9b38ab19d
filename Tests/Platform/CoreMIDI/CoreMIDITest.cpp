/*
 * Exercises the simulated CoreMIDI server through the public MIDI calls and the hooks in sim. The
 * first tests build packet lists in raw buffers and check their layout and limits; the others work
 * on devices made by the fixture and follow their properties, navigation, driver lists, saving and
 * sending. The setup is state shared between tests, so the fixture resets it before and after each
 * one. A device is found by index, or in its driver's list, once MIDISetupAddDevice has accepted
 * it, so the order of adding decides the indices expected here.
 */
#include <gtest/gtest.h>

#include <CoreMIDI/MIDIDriver.h>
#include <sim/Clock.h>
#include <sim/CoreMIDI.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Any address serves as a driver reference for the setup's books.
MIDIDriverRef driverRef(uintptr_t n) {
    // The factor spreads the references out and, for n above 0, keeps them from being null: 1
    // gives 0x10 and 7 gives 0x70. The tests use the value as an identity and do not read through
    // it.
    return reinterpret_cast<MIDIDriverRef>(n * 16);
}

// A packet copied out of its list, so that it can be kept after the list's buffer is gone.
// Equality covers time and bytes, which lets EXPECT_EQ compare whole vectors.
struct Message {
    MIDITimeStamp time;
    std::vector<Byte> bytes;
    bool operator==(const Message&) const = default;
};

// Walks with MIDIPacketNext instead of an array index, because packets vary in length. The count
// in numPackets ends the walk, so the pointer computed behind the last packet is never read. An
// empty list gives an empty vector.
std::vector<Message> messagesOf(const MIDIPacketList* list) {
    std::vector<Message> out;
    const MIDIPacket* p = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p))
        out.push_back({p->timeStamp, std::vector<Byte>(MIDIPacketData(p), MIDIPacketData(p) + p->length)});
    return out;
}

class CoreMIDITest : public ::testing::Test {
  protected:
    void SetUp() override { sim::resetMIDISetup(); }
    void TearDown() override { sim::resetMIDISetup(); }

    // A device of `driver` with one entity of one source and one destination.
    MIDIDeviceRef device(MIDIDriverRef driver, const char* name, bool addToSetup = true) {
        MIDIDeviceRef d = 0;
        CFStringRef n = CFStringCreateWithCString(nullptr, name, kCFStringEncodingUTF8);
        EXPECT_EQ(MIDIDeviceCreate(driver, n, CFSTR("Tembra"), n, &d), noErr);
        CFRelease(n);
        MIDIEntityRef e = 0;
        // The two ones are the numbers of sources and destinations, so sourceOf and destinationOf
        // find their endpoint at index 0.
        EXPECT_EQ(MIDIDeviceAddEntity(d, CFSTR("MIDI"), false, 1, 1, &e), noErr);
        // A device left out of the setup can still be navigated from its reference, but the
        // setup's counts and the driver lists pass over it.
        if (addToSetup) {
            EXPECT_EQ(MIDISetupAddDevice(d), noErr);
        }
        return d;
    }
    static MIDIEndpointRef sourceOf(MIDIDeviceRef d) {
        return MIDIEntityGetSource(MIDIDeviceGetEntity(d, 0), 0);
    }
    static MIDIEndpointRef destinationOf(MIDIDeviceRef d) {
        return MIDIEntityGetDestination(MIDIDeviceGetEntity(d, 0), 0);
    }
};

TEST_F(CoreMIDITest, PacketsFollowEachOtherUnalignedAndAreNeverMerged) {
    alignas(8) Byte buffer[2048];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    MIDIPacket* p = MIDIPacketListInit(list);
    EXPECT_EQ(p, &list->packet[0]);
    EXPECT_EQ(list->numPackets, 0u);
    const Byte note[] = {0x90, 0x40, 0x7F}, clock[] = {0xF8};
    // Longer than the 256 data bytes that MIDIPacket declares, so this packet runs on past its
    // declared array.
    std::vector<Byte> sysex(300, 0x11);
    p = MIDIPacketListAdd(list, sizeof buffer, p, 5, 3, note);
    // The add returns the packet it has just written, not the free place behind it. The first one
    // lies right after the 4-byte packet count.
    ASSERT_EQ(reinterpret_cast<Byte*>(p) - buffer, 4);
    p = MIDIPacketListAdd(list, sizeof buffer, p, 5, 1, clock);  // same time: still its own packet
    // A packet header takes 10 bytes, 8 for the time and 2 for the length. With 3 bytes of data
    // the next packet starts at 17, an odd offset, so no padding is put in between.
    ASSERT_EQ(reinterpret_cast<Byte*>(p) - buffer, 4 + 10 + 3);
    p = MIDIPacketListAdd(list, sizeof buffer, p, 9, sysex.size(), sysex.data());
    ASSERT_EQ(reinterpret_cast<Byte*>(p) - buffer, 4 + 10 + 3 + 10 + 1);
    const std::vector<Message> expected = {{5, {0x90, 0x40, 0x7F}}, {5, {0xF8}}, {9, sysex}};
    EXPECT_EQ(messagesOf(list), expected);
}

TEST_F(CoreMIDITest, AnAddThatDoesNotFitReturnsNullAndLeavesTheList) {
    const Byte note[] = {0x90, 0x40, 0x7F};
    struct Case {
        ByteCount listSize;
        ByteCount first, second;  // bytes of two adds
        bool firstFits, secondFits;
    };
    // A size is the sum of the 4-byte count, 10 bytes of header for each packet and the data. For
    // two notes that is 4 + 13 + 13 = 30, so 29 refuses the second and 30 takes it.
    const Case cases[] = {
        {4 + 10 + 3, 3, 0, true, false},           // exactly one packet
        {4 + 10 + 2, 3, 0, false, false},          // one byte short
        {4 + 10 + 3 + 10, 3, 0, true, true},       // an empty packet fits behind it
        {4 + 10 + 3 + 10 + 2, 3, 3, true, false},  // a second note does not
        {4 + 10 + 3 + 10 + 3, 3, 3, true, true},
    };
    for (const Case& c : cases) {
        // As big as a whole list: the list is read through its type, though only its first bytes are used.
        alignas(8) Byte buffer[sizeof(MIDIPacketList) + 64];
        // The fill makes a stray write visible: the byte just behind the stated size must still be
        // 0xAA at the end.
        std::memset(buffer, 0xAA, sizeof buffer);
        auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
        MIDIPacket* p = MIDIPacketListInit(list);
        MIDIPacket* first = MIDIPacketListAdd(list, c.listSize, p, 1, c.first, note);
        EXPECT_EQ(first != nullptr, c.firstFits) << c.listSize;
        // A refused first add must leave the count at 0. There is then no packet to continue from,
        // so the second add is skipped.
        if (!first) {
            EXPECT_EQ(list->numPackets, 0u);
            continue;
        }
        MIDIPacket* second = MIDIPacketListAdd(list, c.listSize, first, 2, c.second, note);
        EXPECT_EQ(second != nullptr, c.secondFits) << c.listSize;
        // A refused second add leaves the first packet counted.
        EXPECT_EQ(list->numPackets, second ? 2u : 1u);
        // Nothing is written past the list.
        EXPECT_EQ(buffer[c.listSize], 0xAA) << c.listSize;
    }
}

TEST_F(CoreMIDITest, PropertiesAreTypedAndEndpointsReadTheirParents) {
    const MIDIDeviceRef d = device(driverRef(1), "Orvex");
    const MIDIEndpointRef src = sourceOf(d);
    ASSERT_NE(src, 0u);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(d, kMIDIPropertyOffline, 1), noErr);
    SInt32 v = -1;
    // The source has no value of its own yet, so the read goes up to the device and finds 1.
    EXPECT_EQ(MIDIObjectGetIntegerProperty(src, kMIDIPropertyOffline, &v), noErr);
    EXPECT_EQ(v, 1);
    // A value set on the endpoint hides the device's value for that endpoint alone; the device
    // still answers 1 below.
    EXPECT_EQ(MIDIObjectSetIntegerProperty(src, kMIDIPropertyOffline, 0), noErr);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(src, kMIDIPropertyOffline, &v), noErr);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(d, kMIDIPropertyOffline, &v), noErr);
    EXPECT_EQ(v, 1);

    // The three failures are told apart: a property that exists as a string, a property set
    // neither by the test nor by default, and a reference that names no object.
    EXPECT_EQ(MIDIObjectGetIntegerProperty(d, kMIDIPropertyName, &v), kMIDIWrongPropertyType);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(d, CFSTR("KorvaneVIDPID"), &v), kMIDIUnknownProperty);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(0x7777, kMIDIPropertyOffline, &v), kMIDIObjectNotFound);
    EXPECT_EQ(MIDIObjectSetIntegerProperty(0x7777, kMIDIPropertyOffline, 1), kMIDIObjectNotFound);

    // The escape ends at the hyphen, which is no hex digit, so the string is one accented letter
    // followed by "-01".
    CFStringRef uid = CFStringCreateWithCString(nullptr, "\x8E-01", kCFStringEncodingMacRoman);  // e acute
    EXPECT_EQ(MIDIObjectSetStringProperty(d, CFSTR("KorvaneUID"), uid), noErr);
    CFStringRef back = nullptr;
    EXPECT_EQ(MIDIObjectGetStringProperty(src, CFSTR("KorvaneUID"), &back), noErr);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(CFEqual(back, uid));
    char ascii[16];
    // The accented letter has no ASCII form, so the conversion must fail; the string was therefore
    // kept as it is and not reduced to plain characters.
    EXPECT_FALSE(CFStringGetCString(back, ascii, sizeof ascii, kCFStringEncodingASCII));
    // The getter hands over a reference that the caller has to release.
    CFRelease(back);
    CFRelease(uid);
    EXPECT_EQ(MIDIObjectGetStringProperty(d, kMIDIPropertyOffline, &back), kMIDIWrongPropertyType);
}

TEST_F(CoreMIDITest, NavigationAndTheSetupsEndpoints) {
    const MIDIDeviceRef a = device(driverRef(1), "A");
    const MIDIDeviceRef b = device(driverRef(1), "B", false);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(a), 1u);
    const MIDIEntityRef e = MIDIDeviceGetEntity(a, 0);
    EXPECT_EQ(MIDIEntityGetNumberOfSources(e), 1u);
    EXPECT_EQ(MIDIEntityGetNumberOfDestinations(e), 1u);
    // An index past the end yields 0, the null reference, instead of an error code.
    EXPECT_EQ(MIDIDeviceGetEntity(a, 1), 0u);
    EXPECT_EQ(MIDIEntityGetSource(e, 1), 0u);
    EXPECT_EQ(MIDIDeviceGetNumberOfEntities(e), 0u);  // not a device
    MIDIDeviceRef owner = 0;
    EXPECT_EQ(MIDIEntityGetDevice(e, &owner), noErr);
    EXPECT_EQ(owner, a);
    MIDIEntityRef entity = 0;
    EXPECT_EQ(MIDIEndpointGetEntity(destinationOf(a), &entity), noErr);
    EXPECT_EQ(entity, e);
    // Only devices in the setup count.
    EXPECT_EQ(MIDIGetNumberOfDevices(), 1u);
    EXPECT_EQ(MIDIGetDevice(0), a);
    EXPECT_EQ(MIDIGetNumberOfSources(), 1u);
    EXPECT_EQ(MIDIGetSource(0), sourceOf(a));
    EXPECT_EQ(MIDIGetNumberOfDestinations(), 1u);
    EXPECT_EQ(MIDIGetDestination(0), destinationOf(a));
    // Adding b appends it, so its destination takes index 1 and that of a stays at 0.
    EXPECT_EQ(MIDISetupAddDevice(b), noErr);
    EXPECT_EQ(MIDIGetDestination(1), destinationOf(b));
}

TEST_F(CoreMIDITest, ADriversDeviceListHoldsItsDevicesInTheSetup) {
    const MIDIDeviceRef a = device(driverRef(1), "A");
    device(driverRef(2), "other driver");
    device(driverRef(1), "not in the setup", false);
    // Arms a single failure, which the next MIDISetupAddDevice uses up. The refused device stays
    // out of the setup but remains valid, so a second attempt can add it.
    sim::failMIDISetupAddDevice(kMIDIServerStartErr);
    MIDIDeviceRef refused = 0;
    ASSERT_EQ(MIDIDeviceCreate(driverRef(1), CFSTR("refused"), CFSTR(""), CFSTR(""), &refused), noErr);
    EXPECT_EQ(MIDISetupAddDevice(refused), kMIDIServerStartErr);
    EXPECT_FALSE(sim::midiDeviceInSetup(refused));
    EXPECT_EQ(MIDISetupAddDevice(refused), noErr);  // one failure was asked for

    const MIDIDeviceListRef list = MIDIGetDriverDeviceList(driverRef(1));
    // Of the five devices made here, two belong to driver 1 and are in the setup: a and the one
    // accepted at the second attempt. They are listed in the order in which they were added.
    ASSERT_EQ(MIDIDeviceListGetNumberOfDevices(list), 2u);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 0), a);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 1), refused);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 2), 0u);
    EXPECT_EQ(MIDIDeviceListDispose(list), noErr);
    // After disposal the reference is dead: a second disposal reports it as not found, and the
    // count reads 0.
    EXPECT_EQ(MIDIDeviceListDispose(list), kMIDIObjectNotFound);
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(list), 0u);

    const MIDIDeviceListRef made = sim::createMIDIDeviceList();
    EXPECT_EQ(MIDIDeviceListAddDevice(made, a), noErr);
    // An endpoint is not a device, so the add is refused and the count stays at 1.
    EXPECT_EQ(MIDIDeviceListAddDevice(made, sourceOf(a)), kMIDIObjectNotFound);
    EXPECT_EQ(MIDIDeviceListGetNumberOfDevices(made), 1u);
    MIDIDeviceListDispose(made);
}

TEST_F(CoreMIDITest, TheSetupSurvivesAPropertyListRoundTripAndGoesToItsDriver) {
    const MIDIDeviceRef kept = device(driverRef(1), "Orvex");
    // The binding ties a reference to a name. A device made from here on carries that name, while
    // the one made before has an empty one.
    sim::bindMIDIDriver(driverRef(1), "orvex-driver");
    const MIDIDeviceRef created = device(driverRef(1), "Orvex 2");
    EXPECT_EQ(sim::midiDeviceDriverName(created), "orvex-driver");
    EXPECT_EQ(sim::midiDeviceDriverName(kept), "");  // made before the binding
    sim::bindMIDIDriver(driverRef(1), "orvex-driver");
    MIDIObjectSetIntegerProperty(created, CFSTR("KorvaneVIDPID"), 0x6B390026);
    MIDIObjectSetIntegerProperty(sourceOf(created), kMIDIPropertyMaxSysExSpeed, 39000);

    CFPropertyListRef setup = sim::copyMIDISetup();
    ASSERT_NE(setup, nullptr);
    // Going through XML data and not only through the property list object shows that the saved
    // setup consists of types a property list can hold.
    CFDataRef xml = CFPropertyListCreateData(nullptr, setup, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFRelease(setup);
    ASSERT_NE(xml, nullptr);
    // Emptying the setup proves that what is found below comes from the saved data and not from
    // the devices made above.
    sim::resetMIDISetup();
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
    CFPropertyListRef read = CFPropertyListCreateWithData(nullptr, xml, 0, nullptr, nullptr);
    CFRelease(xml);
    ASSERT_TRUE(sim::restoreMIDISetup(read));
    CFRelease(read);

    ASSERT_EQ(MIDIGetNumberOfDevices(), 2u);
    // The order is kept as well: index 0 is the device made before the binding, index 1 the one
    // that carries the driver's name.
    const MIDIDeviceRef back = MIDIGetDevice(1);
    // A driver reference means nothing after a restore, so the device comes back without an owner
    // and with the name alone.
    EXPECT_EQ(sim::midiDeviceOwner(back), nullptr);
    SInt32 v = 0;
    EXPECT_EQ(MIDIObjectGetIntegerProperty(back, CFSTR("KorvaneVIDPID"), &v), noErr);
    EXPECT_EQ(v, 0x6B390026);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(sourceOf(back), kMIDIPropertyMaxSysExSpeed, &v), noErr);
    EXPECT_EQ(v, 39000);
    CFStringRef name = nullptr;
    EXPECT_EQ(MIDIObjectGetStringProperty(back, kMIDIPropertyName, &name), noErr);
    EXPECT_TRUE(CFEqual(name, CFSTR("Orvex 2")));
    CFRelease(name);
    EXPECT_NE(destinationOf(back), 0u);

    // A new load of the driver is a new reference; the name finds its devices.
    sim::bindMIDIDriver(driverRef(7), "orvex-driver");
    const MIDIDeviceListRef list = MIDIGetDriverDeviceList(driverRef(7));
    // One and not two: the first device was saved without a driver name, so the new binding does
    // not claim it.
    ASSERT_EQ(MIDIDeviceListGetNumberOfDevices(list), 1u);
    EXPECT_EQ(MIDIDeviceListGetDevice(list, 0), back);
    MIDIDeviceListDispose(list);
    // Unbinding clears the owner but keeps the name, so a later load can find the device again.
    sim::unbindMIDIDriver(driverRef(7));
    EXPECT_EQ(sim::midiDeviceOwner(back), nullptr);
    EXPECT_EQ(sim::midiDeviceDriverName(back), "orvex-driver");

    // A property list of the wrong kind is refused, and the setup is empty afterwards; the two
    // restored devices are gone too.
    EXPECT_FALSE(sim::restoreMIDISetup(CFSTR("not a setup")));
    EXPECT_EQ(MIDIGetNumberOfDevices(), 0u);
}

TEST_F(CoreMIDITest, MIDIReceivedReachesTheServerForSourcesOnly) {
    const MIDIDeviceRef d = device(driverRef(1), "Orvex");
    std::vector<std::pair<MIDIEndpointRef, std::vector<Message>>> heard;
    // The handler copies the packets with messagesOf, so the record does not depend on the list
    // passed to it.
    sim::setMIDIReceiveHandler([&](MIDIEndpointRef src, const MIDIPacketList* list) {
        heard.push_back({src, messagesOf(list)});
    });
    alignas(8) Byte buffer[64];
    auto* list = reinterpret_cast<MIDIPacketList*>(buffer);
    const Byte note[] = {0x90, 0x40, 0x7F};
    MIDIPacketListAdd(list, sizeof buffer, MIDIPacketListInit(list), 42, 3, note);
    EXPECT_EQ(MIDIReceived(sourceOf(d), list), noErr);
    EXPECT_EQ(MIDIReceived(destinationOf(d), list), kMIDIWrongEndpointType);
    EXPECT_EQ(MIDIReceived(0x7777, list), kMIDIObjectNotFound);
    // One entry for three calls: the destination and the unknown reference are refused before the
    // handler is reached.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, sourceOf(d));
    EXPECT_EQ(heard[0].second, (std::vector<Message>{{42, {0x90, 0x40, 0x7F}}}));
}

// A driver unbinding a destination waits for a send to it that is under way,
// even when the send sleeps on the machine's clock.
TEST_F(CoreMIDITest, SettingRefConsWaitsForASendUnderWay) {
    const MIDIDeviceRef d = device(driverRef(1), "Orvex");
    const MIDIEndpointRef dest = destinationOf(d);
    int self = 0;
    ASSERT_EQ(MIDIEndpointSetRefCons(dest, &self, nullptr), noErr);
    std::mutex m;
    std::vector<std::string> events;
    // Both simulated threads append to events, hence the lock. The test reads the vector after the
    // threads have ended and needs none.
    auto note = [&](const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    };
    std::atomic<int> done{0};
    sim::startThread([&] {
        const OSStatus s = sim::sendWithRefCons(dest, [&](void* ref1, void*) {
            note(ref1 == &self ? "send with the device" : "send without");
            // Keeps the send under way from its start until 5 ms later on the simulated clock,
            // which leaves room for the unbinding to begin in the middle.
            sim::sleepFor(5 * sim::kNsPerMs);
            note("send returns");
            return OSStatus(noErr);
        });
        EXPECT_EQ(s, noErr);
        ++done;
    });
    // Lets the first thread get into its send before the second one starts. Without this step the
    // unbinding could come first and the send would find no device.
    sim::Clock::advance(sim::kNsPerMs);
    sim::startThread([&] {
        MIDIEndpointSetRefCons(dest, nullptr, nullptr);
        note("unbound");
        ++done;
    });
    // Brings the clock to 11 ms after the start, past the end of the 5 ms sleep, so the send can
    // return and the waiting unbinding can go on.
    sim::Clock::advance(10 * sim::kNsPerMs);
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs * 100));
    EXPECT_EQ(done, 2);
    // The order is the point of the test: an unbinding that did not wait would put "unbound" ahead
    // of "send returns".
    EXPECT_EQ(events, (std::vector<std::string>{"send with the device", "send returns", "unbound"}));
    // Starts with a non-null value, so the null found afterwards must have been written by the
    // call.
    void* r1 = &self;
    MIDIEndpointGetRefCons(dest, &r1, nullptr);
    EXPECT_EQ(r1, nullptr);
    EXPECT_EQ(sim::sendWithRefCons(sourceOf(d), [](void*, void*) { return OSStatus(noErr); }),
              kMIDIWrongEndpointType);
    EXPECT_EQ(sim::sendWithRefCons(0x7777, [](void*, void*) { return OSStatus(noErr); }),
              kMIDIObjectNotFound);
}

}  // namespace
