// Property writes through the plug-in's table: which are checked and
// refused, which take effect at once, and which become a configuration
// change the host performs later with the data of that very write.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "FakeOrvexFixture.h"

namespace {

constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
constexpr OSStatus kNope = OSStatus(kAudioHardwareIllegalOperationError);
constexpr OSStatus kBadFormat = OSStatus(kAudioDeviceUnsupportedFormatError);
constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);
// What a write returns when its size is right but its data pointer is null.
constexpr OSStatus kNoData = OSStatus(0xE00002C9);

class SetProperty : public FakeOrvexFixture {
  protected:
    // The device is marked as configured before activation, and the records of the activation are
    // dropped, so that each test sees only the requests its own writes cause.
    void SetUp() override {
        FakeOrvexFixture::SetUp();
        device.configured = true;
        activate();
        fake::clearRecords();
    }

    // Takes size and data separately so that a test can pass a wrong size or a null pointer. The
    // status is that of the write itself; how a change it asked for turned out is found in
    // changes().
    OSStatus write(AudioObjectID id, AudioObjectPropertySelector selector, UInt32 size, const void* data) {
        const AudioObjectPropertyAddress a = address(selector);
        return server->run(
            [&] { return driver().SetPropertyData(ref(), id, pid, &a, 0, nullptr, size, data); });
    }
    // The size comes from the type of the argument, so callers must spell the type out:
    // Float64(44100) sends the 8 bytes a rate needs, while a plain 44100 would send the 4 of an
    // int and be refused.
    template <class T>
    OSStatus write(AudioObjectID id, AudioObjectPropertySelector selector, const T& value) {
        return write(id, selector, sizeof value, &value);
    }
    // Settles first, because changes are performed after the write has returned. The list covers
    // the whole life of the server, not only the last write.
    std::vector<sim::ConfigurationChange> changes() {
        server->settle();
        return server->configurationChanges();
    }
    AudioStreamBasicDescription format(AudioObjectID stream) {
        AudioStreamBasicDescription f{};
        UInt32 written = 0;
        EXPECT_EQ(read(stream, address(kAudioStreamPropertyPhysicalFormat), sizeof f, &f, written), 0);
        return f;
    }
};

TEST_F(SetProperty, WritesAreCheckedBeforeAnythingIsAsked) {
    AudioStreamBasicDescription ac3 = format(kOutputStream);
    // The rest is the stream's current format, so the format ID is the only thing the driver can
    // object to.
    ac3.mFormatID = 'cac3';
    const uint8_t bytes[40] = {};
    struct Case {
        const char* what;
        AudioObjectID id;
        AudioObjectPropertySelector selector;
        UInt32 size;
        const void* data;
        OSStatus status;
    };
    // Values that a careless conversion to an integer rate could let through: NaN and infinity
    // have no integer value, and 1e12 does not fit in 32 bits. 64000 is an ordinary number that
    // the device simply does not offer.
    const Float64 rates[] = {
        64000, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -44100, 0,
        1e12};
    const UInt32 items[] = {0, 1, 2};
    // The size is checked before the value: 64000 in 8 bytes is an illegal operation, but the same
    // pointer with a size of 4 is a bad size. Items of the data source count from 1, and with a
    // single item both 0 and 2 are refused, with the size error too.
    const Case cases[] = {
        {"a rate never offered", kDevice, 'nsrt', 8, &rates[0], kNope},
        {"NaN", kDevice, 'nsrt', 8, &rates[1], kNope},
        {"infinity", kDevice, 'nsrt', 8, &rates[2], kNope},
        {"a negative rate", kDevice, 'nsrt', 8, &rates[3], kNope},
        {"rate 0", kDevice, 'nsrt', 8, &rates[4], kNope},
        {"a rate past 32 bits", kDevice, 'nsrt', 8, &rates[5], kNope},
        {"a rate of 4 bytes", kDevice, 'nsrt', 4, &rates[0], kBadSize},
        {"a clock source of 2 bytes", kDevice, 'csrc', 2, &items[1], kBadSize},
        {"a clock source without data", kDevice, 'csrc', 4, nullptr, kNoData},
        {"item 0", kInputDataSource, 'scci', 4, &items[0], kBadSize},
        {"item n + 1", kInputDataSource, 'scci', 4, &items[2], kBadSize},
        {"the last item, the current one", kInputDataSource, 'scci', 4, &items[1], 0},
        {"AC-3", kOutputStream, 'pft ', 40, &ac3, kBadFormat},
        {"a format of 39 bytes", kOutputStream, 'pft ', 39, bytes, kBadSize},
        {"active of 2 bytes", kInputStream, 'sact', 2, &items[0], kBadSize},
        {"no such object", 77, 'nsrt', 8, &rates[0], kBadObject},
        {"a read-only selector", kDevice, 'ltnc', 4, &items[0], OSStatus(kAudioHardwareUnknownPropertyError)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(write(c.id, c.selector, c.size, c.data), c.status);
    }
    // No case may reach the host as a change request, not even the one that succeeds, as it
    // selects the item already current.
    EXPECT_TRUE(changes().empty());
    EXPECT_TRUE(
        logged("QsASPlugInDevice::Device_SetPropertyData: unsupported value for "
               "kAudioDevicePropertyNominalSampleRate"));
    EXPECT_TRUE(logged("requested item not in available items list"));
}

TEST_F(SetProperty, TheCurrentRateAsksForNothingAnotherIsPerformed) {
    // 44100 is the rate the device already runs at, so the write succeeds without a change
    // request.
    ASSERT_EQ(write(kDevice, 'nsrt', Float64(44100)), 0);
    EXPECT_TRUE(changes().empty());
    ASSERT_EQ(write(kDevice, 'nsrt', Float64(48000)), 0);
    const std::vector<sim::ConfigurationChange> c = changes();
    ASSERT_EQ(c.size(), 1u);
    // Action 1 is the change a new nominal rate asks for.
    EXPECT_EQ(c[0].action, 1u);
    EXPECT_EQ(c[0].status, 0);
    // The rate must arrive in both places: in the settings of the kernel's block and in the
    // property the host reads back.
    EXPECT_EQ(fake::driverBlock()->mCurrentSettings.iFrequency, 48000u);
    Float64 rate = 0;
    UInt32 written = 0;
    ASSERT_EQ(read(kDevice, address('nsrt'), 8, &rate, written), 0);
    EXPECT_EQ(rate, 48000);
}

TEST_F(SetProperty, ActiveFlagsAreTheStreamsOwn) {
    // Switching the input stream off must leave the output's flag at 1, which a flag shared by
    // both streams would fail.
    ASSERT_EQ(write(kInputStream, 'sact', UInt32(0)), 0);
    EXPECT_EQ(readUInt32(kInputStream, address('sact')), 0u);
    EXPECT_EQ(readUInt32(kOutputStream, address('sact')), 1u);
}

TEST_F(SetProperty, TwoPendingWritesArePerformedWithTheirOwnData) {
    // Both are asked before the host performs either.
    server->run([&] {
        const UInt32 internal = 1, hardware = 0;
        const AudioObjectPropertyAddress a = address('csrc');
        EXPECT_EQ(driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, 4, &internal), 0);
        EXPECT_EQ(driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, 4, &hardware), 0);
    });
    const std::vector<sim::ConfigurationChange> c = changes();
    ASSERT_EQ(c.size(), 2u);
    UInt32 first, second;
    // The requested source lies 8 bytes into the change info. Were the block shared between
    // requests, the second write would have overwritten the first and both would read 0.
    std::memcpy(&first, static_cast<const uint8_t*>(c[0].changeInfo) + 8, 4);
    std::memcpy(&second, static_cast<const uint8_t*>(c[1].changeInfo) + 8, 4);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);
    EXPECT_NE(c[0].changeInfo, c[1].changeInfo);
    EXPECT_EQ(c[0].action, 9u);
    // The changes are performed in the order they were asked, so the later write, source 0, is the
    // one that stays.
    EXPECT_EQ(readUInt32(kDevice, address('csrc')), 0u);
}

TEST_F(SetProperty, AFormatWriteIsPerformedOnItsStream) {
    AudioStreamBasicDescription wanted = format(kOutputStream);
    // Only the sample size differs from the current format, which makes the result easy to tell:
    // 24 bits for the output below.
    wanted.mBitsPerChannel = 24;
    ASSERT_EQ(write(kOutputStream, 'pft ', wanted), 0);
    EXPECT_TRUE(logged("AudioServer: req_prep QsConfigChangePhysicalFormat isInput 0"));
    EXPECT_TRUE(logged("AudioServer: req_prep QsConfigChangePhysicalFormat channels 2"));
    const std::vector<sim::ConfigurationChange> c = changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].action, 3u);
    EXPECT_EQ(c[0].status, 0);
    EXPECT_EQ(fake::driverBlock()->mCurrentSettings.iOutResolution, 24u);
    // The input keeps its 16 bits, so the change reached only the direction of the stream it was
    // written to.
    EXPECT_EQ(fake::driverBlock()->mCurrentSettings.iInResolution, 16u);
}

TEST_F(SetProperty, ControlWritesApplyAndNotifyTheirControl) {
    // An output endpoint with a volume on channels 1 and 2 (the product has
    // none of its own).
    XsControlGroup& out = fake::driverBlock()->mCurrentControls.cOut;
    out.iCount = 1;
    out.iKind = 1;
    out.aEndpoints[0].iChannels = 2;
    out.aEndpoints[0].bHasVolume = 1;
    // Volumes are kept in steps of 1/256 dB, so the range runs from -96 dB (-24576) to 0 dB, and
    // the current value starts at the top.
    for (int c = 0; c < 2; ++c) {
        out.aEndpoints[0].aVolumes[c][kXsVolumeMin] = -96 * 256;
        out.aEndpoints[0].aVolumes[c][kXsVolumeCur] = 0;
        out.aEndpoints[0].aVolumes[c][kXsVolumeMax] = 0;
    }
    server->clearNotices();
    ASSERT_EQ(write(kOutputVolume, 'lcsv', Float32(0.5f)), 0);
    // A scalar of 0.5 lands halfway between minimum and maximum: -96 + 0.5 * 96 = -48 dB, stored
    // as -12288, on both channels.
    EXPECT_EQ(out.aEndpoints[0].aVolumes[0][kXsVolumeCur], -48 * 256);
    EXPECT_EQ(out.aEndpoints[0].aVolumes[1][kXsVolumeCur], -48 * 256);
    EXPECT_EQ(fake::count(12), 2);  // one per channel
    // Decibels go through the curve: the master element has no volume here,
    // so nothing changes, and the control still tells.
    ASSERT_EQ(write(kOutputVolume, 'lcdv', Float32(-12.0f)), 0);
    // Two bytes are too few for a Float32, so the write is refused and must not notify.
    EXPECT_EQ(write(kOutputVolume, 'lcdv', 2, "xy"), kBadSize);
    // The input direction has no volume: its level properties are absent.
    EXPECT_EQ(write(kInputVolume, 'lcsv', Float32(0.5f)), OSStatus(kAudioHardwareUnknownPropertyError));
    server->settle();
    // Counts notices that name the scalar and the decibel value together, in that order, since a
    // write to one moves the other as well. The two accepted writes give two; the two refused ones
    // add none.
    size_t told = 0;
    for (const sim::PropertyNotice& n : server->notices())
        if (n.objectID == kOutputVolume && n.addresses.size() == 2 && n.addresses[0].mSelector == 'lcsv' &&
            n.addresses[1].mSelector == 'lcdv')
            ++told;
    EXPECT_EQ(told, 2u);
}

}  // namespace
