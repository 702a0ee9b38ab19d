// The audio-class unit requests of the simulated Orvex: the product has no
// units and stalls them; a device given units answers their controls and
// keeps the values they set.
#include "BusRig.h"

namespace simtest {
namespace {

constexpr uint16_t kFeature = 0x0500;   // unit 5 on interface 0
constexpr uint16_t kSelector = 0x0800;  // unit 8 on interface 0

// Two channels besides channel 0, so channel 2 is accepted and 3 stalls, and a selector with
// inputs 1 to 3.
Rig rigWithUnits() {
    RigOptions o;
    o.device.controlUnits = {OrvexControlUnit::feature(kFeature, 2),
                             OrvexControlUnit::selector(kSelector, 3)};
    return Rig(o);
}

TEST(OrvexUnits, TheProductHasNone) {
    Rig rig;
    uint8_t byte = 0;
    EXPECT_EQ(rig.request({0xA1, 0x81, 0x0100, kFeature, 1}, &byte).status, Status::Stall);
    // Input 1 is a value a selector would take, so the stall below comes from the missing unit and
    // not from the data.
    byte = 1;
    EXPECT_EQ(rig.request({0x21, 0x01, 0x0000, kSelector, 1}, &byte).status, Status::Stall);
    EXPECT_TRUE(rig.device->state().units.empty());
}

TEST(OrvexUnits, ControlsAnswerAndKeepWhatIsSet) {
    struct Case {
        const char* name;
        // 0xA1 reads and 0x21 writes. The high byte of wValue picks the control, the low byte the
        // channel: 0x0202 is the volume of channel 2, 0x0101 the mute of channel 1.
        SetupPacket setup;
        std::vector<uint8_t> out;
        Status status;
        // Volumes are signed 16-bit values, low byte first: {0x00, 0xF0} is 0xF000 = -4096, and
        // the range runs from 0x8100 = -32512 to 0. Setting 0x1000 = 4096 is therefore accepted
        // but reads back as 0.
        std::vector<uint8_t> reply;
    };
    // In order on one device: later cases see what earlier ones set.
    const Case cases[] = {
        {"VolumeStartsWhereTheUnitSaysAndIsClamped",
         {0xA1, 0x81, 0x0201, kFeature, 2},
         {},
         Status::Ok,
         {0x00, 0xF0}},
        {"VolumeMin", {0xA1, 0x82, 0x0200, kFeature, 2}, {}, Status::Ok, {0x00, 0x81}},
        {"VolumeMax", {0xA1, 0x83, 0x0202, kFeature, 2}, {}, Status::Ok, {0x00, 0x00}},
        {"SetVolume", {0x21, 0x01, 0x0202, kFeature, 2}, {0x00, 0xFA}, Status::Ok, {}},
        {"ReadsBack", {0xA1, 0x81, 0x0202, kFeature, 2}, {}, Status::Ok, {0x00, 0xFA}},
        {"AboveTheMaximumIsClamped", {0x21, 0x01, 0x0200, kFeature, 2}, {0x00, 0x10}, Status::Ok, {}},
        {"ClampedValue", {0xA1, 0x81, 0x0200, kFeature, 2}, {}, Status::Ok, {0x00, 0x00}},
        {"ShortVolumeStalls", {0x21, 0x01, 0x0200, kFeature, 1}, {0x00}, Status::Stall, {}},
        {"ChannelBeyondTheUnitStalls", {0xA1, 0x81, 0x0203, kFeature, 2}, {}, Status::Stall, {}},
        {"Mute", {0x21, 0x01, 0x0101, kFeature, 1}, {0x01}, Status::Ok, {}},
        {"MuteReadsBack", {0xA1, 0x81, 0x0101, kFeature, 1}, {}, Status::Ok, {0x01}},
        {"OtherChannelNotMuted", {0xA1, 0x81, 0x0100, kFeature, 1}, {}, Status::Ok, {0x00}},
        {"UnknownControlStalls", {0xA1, 0x81, 0x0300, kFeature, 1}, {}, Status::Stall, {}},
        {"SelectorStartsAtInput1", {0xA1, 0x81, 0x0000, kSelector, 1}, {}, Status::Ok, {0x01}},
        {"SelectInput3", {0x21, 0x01, 0x0000, kSelector, 1}, {0x03}, Status::Ok, {}},
        {"SelectorReadsBack", {0xA1, 0x81, 0x0000, kSelector, 1}, {}, Status::Ok, {0x03}},
        {"InputBeyondTheUnitStalls", {0x21, 0x01, 0x0000, kSelector, 1}, {0x04}, Status::Stall, {}},
        {"InputZeroStalls", {0x21, 0x01, 0x0000, kSelector, 1}, {0x00}, Status::Stall, {}},
        {"UnitOfAnotherIndexStalls", {0xA1, 0x81, 0x0100, 0x0501, 1}, {}, Status::Stall, {}},
    };
    // One device for the whole run, because cases such as ReadsBack depend on the write before
    // them; reordering the table changes what they see.
    Rig rig = rigWithUnits();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xEE filling differs from the replies expected here, so a byte the device did not
        // write fails the comparison. OUT data goes out as given and must be wLength bytes long.
        std::vector<uint8_t> data = c.setup.isIn() ? std::vector<uint8_t>(c.setup.wLength, 0xEE) : c.out;
        TransferResult r = rig.request(c.setup, data.empty() ? nullptr : data.data());
        EXPECT_EQ(r.status, c.status) << statusName(r.status);
        if (c.setup.isIn() && c.status == Status::Ok) {
            data.resize(r.actual);
            EXPECT_EQ(data, c.reply) << hexBytes(data.data(), data.size());
        }
    }
    const OrvexState s = rig.device->state();
    // 0xFA00 is -1536, set by SetVolume. The clamped write went to channel 0 and must not have
    // touched channel 2.
    EXPECT_EQ(s.units.at(kFeature).volume.at(2), int16_t(0xFA00));
    EXPECT_EQ(s.units.at(kFeature).mute.at(1), 1);
    // Still the 3 set earlier: the later writes of 4 and 0 stalled and left the selection alone.
    EXPECT_EQ(s.units.at(kSelector).selected, 3);
}

}  // namespace
}  // namespace simtest
