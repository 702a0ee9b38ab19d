// What the device reads of its block, the interest messages it heeds, and
// the CoreMIDI names the driver object gives it.
#include "MidiDriverFixture.h"

#include <IOKit/IOMessage.h>
#include <QsUSBMIDI.h>

namespace {

// Records the messages the device passes on to its hook.
class HookedDevice : public MidiDevice {
  public:
    using MidiDevice::MidiDevice;
    // Replaces the base hook and keeps only the message type, in order of arrival. The argument is
    // ignored, so a null one is harmless here.
    void onServiceInterestCallback(uint32_t type, void*) override { hooked.push_back(type); }
    std::vector<uint32_t> hooked;
};

// A null string gives an empty result rather than a crash. The buffer is well above the longest
// name expected here, 127 characters.
std::string text(const CFStringRef s) {
    char buffer[512] = "";
    if (s) CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingMacRoman);
    return buffer;
}

// A missing property reads as "(none)", which keeps it apart from one that is present but empty.
// The getter hands over a reference, so the string is copied before it is released.
std::string stringProperty(MIDIObjectRef o, CFStringRef key) {
    CFStringRef s = nullptr;
    if (MIDIObjectGetStringProperty(o, key, &s) != noErr) return "(none)";
    std::string t = text(s);
    CFRelease(s);
    return t;
}

using MidiDeviceBlock = MidiDriverFixture;

TEST_F(MidiDeviceBlock, OnlyAFirmwareUpdateStateChangeIsHeededAndOnlyA36ByteOne) {
    HookedDevice hooked(block.get());
    // The first word is the size in bytes, 36 for nine words, and the second tells a firmware
    // state change (16) from another change (3). shortOne claims 20 bytes and has room for eight,
    // so its size has to be rejected before later words are read.
    uint32_t change[9] = {36, 16, 0, 0, 0, 0, 0, 0, 0};
    uint32_t other[9] = {36, 3, 0, 0, 0, 0, 0, 0, 0};
    uint32_t shortOne[2] = {20, 16};
    // The first argument is the device the callback works on. With null there is no device to
    // call, and the callback has to return quietly.
    MidiDevice::ServiceInterestCallback(nullptr, 0, kIOMessageServicePropertyChange, change);
    MidiDevice::ServiceInterestCallback(&hooked, 0, kIOMessageServicePropertyChange, nullptr);
    MidiDevice::ServiceInterestCallback(&hooked, 0, kIOMessageServicePropertyChange, shortOne);
    EXPECT_TRUE(hooked.hooked.empty()) << "a null or wrongly sized argument is no state change";
    MidiDevice::ServiceInterestCallback(&hooked, 0, kIOMessageServicePropertyChange, other);
    MidiDevice::ServiceInterestCallback(&hooked, 0, kIOMessageServiceIsTerminated, nullptr);
    // Without a manager there is nobody to remove it: the hook hears it.
    MidiDevice::ServiceInterestCallback(&hooked, 0, kIOMessageServicePropertyChange, change);
    // The well-formed change of the other kind and the termination, whose argument may be null, go
    // to the hook too. Together with the last call that makes three messages, in call order.
    EXPECT_EQ(hooked.hooked,
              (std::vector<uint32_t>{kIOMessageServicePropertyChange, kIOMessageServiceIsTerminated,
                                     kIOMessageServicePropertyChange}));
}

TEST_F(MidiDeviceBlock, TextsComeFromTheBlockCutAtTheirFields) {
    // The device was built in SetUp, before these texts were written, so the values below show
    // that it does not fix them at construction.
    std::strcpy(block->mVendorText, "Tembra");
    // Fills the field to its last byte, so reading it as a plain C string would run on into
    // whatever follows. The result must stop at 256 characters.
    std::memset(block->mProductText, 'P', sizeof block->mProductText);  // no terminator
    std::strcpy(block->mDeviceUID, "OX26-100417");
    EXPECT_EQ(device->getVID(), 0x6B39);
    EXPECT_EQ(device->getPID(), 0x0026);
    EXPECT_STREQ(device->getVendor(), "Tembra");
    EXPECT_EQ(std::string(device->getProduct()), std::string(256, 'P'));
    EXPECT_STREQ(device->getUID(), "OX26-100417");
    EXPECT_EQ(countLines("Vendor name Tembra", false), 1u);
    // After term() the getters no longer use the block: the vendor ID falls to 0, the two names to
    // "Unknown" and the UID to an empty string.
    device->term();
    EXPECT_EQ(device->getVID(), 0);
    EXPECT_STREQ(device->getVendor(), "Unknown");
    EXPECT_STREQ(device->getProduct(), "Unknown");
    EXPECT_STREQ(device->getUID(), "");
}

// One row: the IDs and product text put into the block, then the names expected on the CoreMIDI
// device and its entity. productText is not owned, so the string behind it must outlive the row.
struct NameCase {
    uint16_t vendor, product;
    const char* productText;
    std::string deviceName, entityName;
};

TEST_F(MidiDeviceBlock, DeviceFamiliesNameTheirDevicesAndEntities) {
    const std::string longText(300, 'L');
    // Some products replace the product text with a fixed name for both device and entity, some
    // use the text for both, and others use it for the device but call the entity "MIDI". The
    // 300-character text is cut to 255 in the block, then to 127 for a device name and 63 for an
    // entity name.
    const NameCase cases[] = {
        {0x6B39, 0x0026, "Orvex", "Orvex", "MIDI"},
        {0x6B39, 0x0075, "R5 text", "Tembra R5", "Tembra R5"},
        {0x6B39, 0x0040, "B text", "Tembra BRALLOW", "Tembra BRALLOW"},
        {0x7C42, 0x0019, "Other Firm 19", "Other Firm 19", "Other Firm 19"},
        {0x7C42, 0x0020, "Other Firm 20", "Other Firm 20", "MIDI"},
        {0x6B39, 0x0026, longText.c_str(), std::string(127, 'L'), "MIDI"},
        {0x7C42, 0x0018, longText.c_str(), std::string(127, 'L'), std::string(63, 'L')},
    };
    // One driver serves all rows. It holds the factory's single reference, which is given back
    // through the table at the end.
    auto* driver = static_cast<QsUSBMIDIDriver*>(
        GetMIDIDriver(static_cast<MIDIDriverRef>(NewMIDIDriver(nullptr, kMIDIDriverTypeID))));
    for (const NameCase& c : cases) {
        block->mVendorID = c.vendor;
        block->mProductID = c.product;
        // The text is cut to the field and always terminated, so a short text also ends cleanly
        // where a longer one stood before.
        std::snprintf(block->mProductText, sizeof block->mProductText, "%s", c.productText);
        std::strcpy(block->mVendorText, "Tembra");
        clearLines();
        const MIDIDeviceRef d = driver->CreateDevice(device.get());
        ASSERT_NE(d, 0u);
        // CreateDevice also stores the new device in the object it was given, replacing the one
        // set by the fixture or the previous row.
        EXPECT_EQ(device->getMIDIDevice(), d);
        EXPECT_EQ(stringProperty(d, kMIDIPropertyName), c.deviceName);
        EXPECT_EQ(stringProperty(d, kMIDIPropertyModel), c.deviceName);
        EXPECT_EQ(stringProperty(d, kMIDIPropertyManufacturer), "Tembra");
        ASSERT_EQ(MIDIDeviceGetNumberOfEntities(d), 1u);
        const MIDIEntityRef e = MIDIDeviceGetEntity(d, 0);
        EXPECT_EQ(stringProperty(e, kMIDIPropertyName), c.entityName);
        EXPECT_EQ(MIDIEntityGetNumberOfSources(e), 1u);
        EXPECT_EQ(MIDIEntityGetNumberOfDestinations(e), 1u);
        // The device is named before its entity, and each naming writes one line even when the
        // name equals the product text.
        EXPECT_EQ(lines(true), (std::vector<std::string>{"overloading name to " + c.deviceName,
                                                         "overloading name to " + c.entityName}));
        EXPECT_FALSE(sim::midiDeviceInSetup(d)) << "the caller adds it";
    }
    driver->Self()[0]->Release(driver->Self());
}

}  // namespace
