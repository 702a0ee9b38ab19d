// The standard properties of the device, its streams and controls through
// the plug-in's table: where each exists, its size and that a read at that
// size gives it, the values, and the answers that depend on the asking
// process.
#include <gmock/gmock.h>

#include <sim/HostProcess.h>

#include <cstring>

#include "FakeOrvexFixture.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The casts give these constants the type the plug-in's calls return, so EXPECT_EQ compares like
// with like.
constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);
constexpr OSStatus kUnknown = OSStatus(kAudioHardwareUnknownPropertyError);
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kIn = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOut = kAudioObjectPropertyScopeOutput;
constexpr AudioObjectPropertyScope kThrough = kAudioObjectPropertyScopePlayThrough;

// Null, or an object that is not a CFString, gives an empty string, because the buffer starts
// zeroed. The null test must come first: CFGetTypeID may not be given a null reference. The text
// is copied and the reference is not released, so the caller still owns it. The buffer holds up to
// 255 bytes of UTF-8 and the terminator.
std::string text(CFTypeRef s) {
    char buffer[256] = {};
    if (s && CFGetTypeID(s) == CFStringGetTypeID())
        CFStringGetCString(static_cast<CFStringRef>(s), buffer, sizeof buffer, kCFStringEncodingUTF8);
    return buffer;
}

class Properties : public FakeOrvexFixture {
  protected:
    // The base fixture comes first, and configured is set before activate(), so activation runs
    // with the flag already up.
    void SetUp() override {
        FakeOrvexFixture::SetUp();
        device.configured = true;
        activate();
    }

    // A client of 0 stands for the fixture's own pid, so process 0 itself can't be asked for. The
    // call goes through server->run, as the plug-in calls of the other helpers here do.
    bool has(AudioObjectID id, AudioObjectPropertyAddress a, pid_t client = 0) {
        return server->run([&] { return driver().HasProperty(ref(), id, client ? client : pid, &a); });
    }
    // Hands back the plug-in's status unchecked, so that a test can expect a failure as well as a
    // size. Callers preset out to a value that differs from the expected one, which shows that the
    // plug-in wrote it.
    OSStatus size(AudioObjectID id, AudioObjectPropertyAddress a, UInt32& out, UInt32 qualifierSize = 0,
                  const void* qualifier = nullptr) {
        return server->run(
            [&] { return driver().GetPropertyDataSize(ref(), id, pid, &a, qualifierSize, qualifier, &out); });
    }
    bool settable(AudioObjectID id, AudioObjectPropertyAddress a) {
        // Starts at 7, so a call that returned 0 without writing the flag would read as settable
        // and fail the tests that expect false.
        Boolean s = 7;
        EXPECT_EQ(server->run([&] { return driver().IsPropertySettable(ref(), id, pid, &a, &s); }), 0);
        return s;
    }
    // A string property as text, read by the given process.
    std::string string(AudioObjectID id, AudioObjectPropertyAddress a, pid_t client = 0,
                       UInt32 qualifierSize = 0, const void* qualifier = nullptr) {
        // Stays null if the read fails, and text() then gives an empty string.
        CFStringRef s = nullptr;
        UInt32 written = 0;
        const OSStatus status = server->run([&] {
            return driver().GetPropertyData(ref(), id, client ? client : pid, &a, qualifierSize, qualifier,
                                            sizeof s, &written, &s);
        });
        // EXPECT and not ASSERT: gtest's fatal assertions return without a value, so they can't
        // stand in a function that returns a string.
        EXPECT_EQ(status, 0);
        const std::string t = text(s);
        // The reader owns the reference the read gave it. The release comes after text() has
        // copied the characters, and null is skipped because CFRelease must not be given it.
        if (s) CFRelease(s);
        return t;
    }
    std::vector<UInt32> words(AudioObjectID id, AudioObjectPropertyAddress a, UInt32 room) {
        // One word more than the room, all filled with a marker. A slot that the plug-in counts in
        // written but never fills shows up as 0xDEADBEEF in the comparison, and with a room of 0
        // there is still storage to point to. For a room of 64 bytes this makes 17 words.
        std::vector<UInt32> v(room / 4 + 1, 0xDEADBEEF);
        UInt32 written = 0;
        EXPECT_EQ(read(id, a, room, v.data(), written), 0);
        // Cuts the marker words off by what the plug-in reports, not by the room: 32 bytes written
        // into a room of 64 leave 8 IDs.
        v.resize(written / 4);
        return v;
    }
};

// Both properties belong to a direction, so the global scope and element 1 must be denied while
// element 0 of the input exists.
TEST_F(Properties, LatencyAndSafetyOffsetExistOnlyInTheDirectionsMasterElement) {
    for (AudioObjectPropertySelector selector :
         {AudioObjectPropertySelector(kAudioDevicePropertyLatency),
          AudioObjectPropertySelector(kAudioDevicePropertySafetyOffset)}) {
        EXPECT_FALSE(has(kDevice, address(selector, kGlobal)));
        EXPECT_FALSE(has(kDevice, address(selector, kIn, 1)));
        EXPECT_TRUE(has(kDevice, address(selector, kIn)));
        UInt32 n = 0;
        EXPECT_EQ(size(kDevice, address(selector, kIn), n), 0);
        EXPECT_EQ(n, 4u);
        // settable() also expects status 0, so this shows that the output address is accepted too;
        // has() above asks for the input.
        EXPECT_FALSE(settable(kDevice, address(selector, kOut)));
    }
    // The product at high speed and 44100 Hz.
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyLatency, kIn)), 4u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertyLatency, kOut)), 405u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertySafetyOffset, kIn)), 66u);
    EXPECT_EQ(readUInt32(kDevice, address(kAudioDevicePropertySafetyOffset, kOut)), 44u);
    // A stream repeats the latency of the device's direction it belongs to: 4 for input, 405 for
    // output.
    EXPECT_EQ(readUInt32(kInputStream, address(kAudioStreamPropertyLatency)), 4u);
    EXPECT_EQ(readUInt32(kOutputStream, address(kAudioStreamPropertyLatency)), 405u);
}

// The scope filters the list. The play-through scope has no streams, yet the property still
// answers there with status 0 and an empty list, not with an error.
TEST_F(Properties, TheStreamsByScope) {
    struct Case {
        AudioObjectPropertyScope scope;
        // In bytes, 4 for an AudioObjectID: two streams make 8.
        UInt32 size;
        std::vector<UInt32> ids;
    };
    const Case cases[] = {
        {kGlobal, 8, {kInputStream, kOutputStream}},
        {kIn, 4, {kInputStream}},
        {kOut, 4, {kOutputStream}},
        {kThrough, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scope);
        // Not 0, so that the size of 0 for the play-through scope has to be written by the plug-in
        // to pass.
        UInt32 n = 99;
        EXPECT_EQ(size(kDevice, address(kAudioDevicePropertyStreams, c.scope), n), 0);
        EXPECT_EQ(n, c.size);
        EXPECT_EQ(words(kDevice, address(kAudioDevicePropertyStreams, c.scope), 16), c.ids);
    }
    // A list is cut to whole entries when the room is short and the read still succeeds, unlike a
    // single value, which is refused. Room for 4 bytes gives the first of the two IDs.
    EXPECT_EQ(words(kDevice, address(kAudioDevicePropertyStreams), 4), std::vector<UInt32>{kInputStream})
        << "as many as fit";
}

// The order is part of what is checked: streams, volumes, mutes, data sources, with input before
// output in each pair. The control list is the owned list without its two streams.
TEST_F(Properties, OwnedObjectsAndControlsInTheirOrder) {
    EXPECT_THAT(words(kDevice, address(kAudioObjectPropertyOwnedObjects), 64),
                ElementsAre(kInputStream, kOutputStream, kInputVolume, kOutputVolume, kInputMute, kOutputMute,
                            kInputDataSource, kOutputDataSource));
    EXPECT_THAT(words(kDevice, address(kAudioObjectPropertyControlList), 64),
                ElementsAre(kInputVolume, kOutputVolume, kInputMute, kOutputMute, kInputDataSource,
                            kOutputDataSource));
    // 8 bytes hold two of the six controls, and they must be the first two.
    EXPECT_THAT(words(kDevice, address(kAudioObjectPropertyControlList), 8),
                ElementsAre(kInputVolume, kOutputVolume));
    EXPECT_FALSE(has(kDevice, address(kAudioObjectPropertyOwnedObjects, kIn)))
        << "a base property: global only";
    // The device names itself as its one related device.
    EXPECT_THAT(words(kDevice, address(kAudioDevicePropertyRelatedDevices), 8), ElementsAre(kDevice));
}

// A value that does not fit is refused whole, with a log line that names the property and the kind
// of object. The rooms are too small for their values: 3 of 4 bytes, 4 of 8, 39 of 40 and 2 of 4.
TEST_F(Properties, AValueTooBigForTheBufferIsRefusedWithItsLine) {
    struct Case {
        AudioObjectID id;
        AudioObjectPropertyAddress a;
        UInt32 room;
        const char* line;
    };
    const Case cases[] = {
        {kDevice, address(kAudioDevicePropertyLatency, kIn), 3,
         "QsASPlugInDevice::Device_GetPropertyData: not enough space for the return value of "
         "kAudioDevicePropertyLatency for the device"},
        {kDevice, address(kAudioDevicePropertyNominalSampleRate), 4,
         "not enough space for the return value of kAudioDevicePropertyNominalSampleRate for the device"},
        {kOutputStream, address(kAudioStreamPropertyVirtualFormat), 39,
         "QsASPlugInDevice::Stream_GetPropertyData: not enough space for the return value of "
         "kAudioStreamPropertyVirtualFormat for the stream"},
        {kInputDataSource, address(kAudioSelectorControlPropertyCurrentItem), 2,
         "QsASPlugInDevice::Control_GetPropertyData: not enough space for the return value of "
         "kAudioSelectorControlPropertyCurrentItem for the data source control"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Larger than the biggest value asked for here, 40 bytes, so a plug-in that wrote the full
        // value in spite of the short room would still stay inside the buffer.
        uint8_t buffer[64] = {};
        UInt32 written = 0;
        EXPECT_EQ(read(c.id, c.a, c.room, buffer, written), kBadSize);
        EXPECT_TRUE(logged(c.line));
    }
}

// Takes each row through the order a client would use: does it exist, can it be set, how big is
// it, then a read with exactly that room. The steps that later ones rest on are ASSERTs, so a
// failure there ends the test.
TEST_F(Properties, EveryPropertyReadsAtTheSizeItAnnounces) {
    struct Case {
        AudioObjectID id;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        AudioObjectPropertyElement element;
        // In bytes. Object rows are an 8-byte reference. The sample rates are two ranges of 16, so
        // 32. The stream formats are two descriptions of 40 + 16, so 112. The channel layout is a
        // head of 12 and two descriptions of 20, so 52.
        UInt32 size;
        bool object;  // a CoreFoundation object the reader releases
        bool settable;
    };
    // Some rows ask away from the global scope and element 0, such as the name in the output
    // scope, the manufacturer at element 3 and the layout at element 2. Those addresses must
    // answer as well.
    const Case cases[] = {
        {kDevice, kAudioDevicePropertyDeviceUID, kGlobal, 0, 8, true, false},
        {kDevice, kAudioDevicePropertyModelUID, kGlobal, 0, 8, true, false},
        {kDevice, kAudioObjectPropertyName, kOut, 0, 8, true, false},
        {kDevice, kAudioObjectPropertyManufacturer, kGlobal, 3, 8, true, false},
        {kDevice, kAudioDevicePropertyConfigurationApplication, kGlobal, 0, 8, true, false},
        {kDevice, kAudioDevicePropertyIcon, kGlobal, 0, 8, true, false},
        {kDevice, kAudioDevicePropertyTransportType, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyClockDomain, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyDeviceIsAlive, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyDeviceIsRunning, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyIsHidden, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyRelatedDevices, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyZeroTimeStampPeriod, kGlobal, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyNominalSampleRate, kGlobal, 0, 8, false, true},
        {kDevice, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 0, 32, false, false},
        {kDevice, kAudioDevicePropertyClockSource, kGlobal, 0, 4, false, true},
        {kDevice, kAudioDevicePropertyClockSources, kGlobal, 0, 4, false, false},
        {kDevice, kAudioObjectPropertyControlList, kGlobal, 0, 24, false, false},
        {kDevice, kAudioDevicePropertyStreams, kGlobal, 0, 8, false, false},
        {kDevice, kAudioObjectPropertyOwnedObjects, kGlobal, 0, 32, false, false},
        {kDevice, kAudioDevicePropertyPreferredChannelLayout, kOut, 2, 52, false, false},
        {kDevice, kAudioObjectPropertyElementName, kIn, 1, 8, true, false},
        {kDevice, kAudioDevicePropertyLatency, kOut, 0, 4, false, false},
        {kDevice, kAudioDevicePropertySafetyOffset, kIn, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyDeviceCanBeDefaultDevice, kOut, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kIn, 0, 4, false, false},
        {kDevice, kAudioDevicePropertyPreferredChannelsForStereo, kOut, 0, 8, false, false},
        {kInputStream, kAudioObjectPropertyBaseClass, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioObjectPropertyClass, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioObjectPropertyOwner, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioStreamPropertyLatency, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioStreamPropertyTerminalType, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioStreamPropertyDirection, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioStreamPropertyStartingChannel, kGlobal, 0, 4, false, false},
        {kInputStream, kAudioStreamPropertyIsActive, kGlobal, 0, 4, false, true},
        {kOutputStream, kAudioStreamPropertyPhysicalFormat, kGlobal, 0, 40, false, true},
        {kOutputStream, kAudioStreamPropertyVirtualFormat, kGlobal, 0, 40, false, true},
        {kOutputStream, kAudioStreamPropertyAvailablePhysicalFormats, kGlobal, 0, 112, false, false},
        {kOutputStream, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 0, 112, false, false},
        {kInputVolume, kAudioObjectPropertyBaseClass, kGlobal, 0, 4, false, false},
        {kOutputMute, kAudioObjectPropertyClass, kGlobal, 0, 4, false, false},
        {kInputDataSource, kAudioObjectPropertyOwner, kGlobal, 0, 4, false, false},
        {kOutputVolume, kAudioControlPropertyScope, kGlobal, 0, 4, false, false},
        {kInputMute, kAudioControlPropertyElement, kGlobal, 0, 4, false, false},
        {kOutputDataSource, kAudioSelectorControlPropertyCurrentItem, kGlobal, 0, 4, false, true},
        {kInputDataSource, kAudioSelectorControlPropertyAvailableItems, kGlobal, 0, 4, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::fourCC(c.selector) + " of " + std::to_string(c.id));
        const AudioObjectPropertyAddress a = address(c.selector, c.scope, c.element);
        ASSERT_TRUE(has(c.id, a));
        EXPECT_EQ(settable(c.id, a), c.settable);
        UInt32 n = 0;
        ASSERT_EQ(size(c.id, a, n), 0);
        EXPECT_EQ(n, c.size);
        // The plug-in is told n, not n + 8. The spare bytes keep the 8-byte copy below inside the
        // buffer even when the announced size is wrong, since the check of n against the table
        // does not stop the test.
        std::vector<uint8_t> buffer(n + 8, 0);
        UInt32 written = 0;
        ASSERT_EQ(read(c.id, a, n, buffer.data(), written), 0);
        EXPECT_EQ(written, n);
        if (c.object) {
            CFTypeRef object = nullptr;
            // Copied out because the buffer is plain bytes, not a typed reference. Without the
            // release that follows, each object row would leak what it read.
            std::memcpy(&object, buffer.data(), sizeof object);
            ASSERT_NE(object, nullptr);
            CFRelease(object);
        }
    }
    // The item name wants its qualifier.
    const AudioObjectPropertyAddress name = address(kAudioSelectorControlPropertyItemName);
    const UInt32 item = 1;
    UInt32 n = 0;
    // The size request carries the qualifier too, not just the read: the ID of the item as a
    // UInt32, with its size.
    ASSERT_EQ(size(kInputDataSource, name, n, sizeof item, &item), 0);
    EXPECT_EQ(n, 8u);
    EXPECT_FALSE(string(kInputDataSource, name, 0, sizeof item, &item).empty());
}

// The values as the fixture's own pid gets them, on a device that is not playing.
TEST_F(Properties, TheDevicesValues) {
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyName)), "Orvex (Core Audio)");
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyManufacturer)), "Tembra");
    EXPECT_EQ(string(kDevice, address(kAudioDevicePropertyDeviceUID)), "CH -4711");
    EXPECT_EQ(string(kDevice, address(kAudioDevicePropertyModelUID)), "CH -4711");
    EXPECT_EQ(string(kDevice, address(kAudioDevicePropertyConfigurationApplication)),
              "com.tembra.orvex.control");
    // Element 0 names the direction as a whole and a higher element names a channel: output
    // element 2 is "OUT 2".
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyElementName, kIn, 0)), "Master IN");
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyElementName, kOut, 2)), "OUT 2");
    EXPECT_TRUE(logged("COREAUDIOD DETECTED")) << "the server asked for the name";
    struct Case {
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        UInt32 value;
    };
    const Case cases[] = {
        {kAudioDevicePropertyTransportType, kGlobal, kAudioDeviceTransportTypeUSB},
        {kAudioDevicePropertyClockDomain, kGlobal, 0},
        {kAudioDevicePropertyDeviceIsAlive, kGlobal, 1},
        {kAudioDevicePropertyDeviceIsRunning, kGlobal, 0},
        {kAudioDevicePropertyIsHidden, kGlobal, 0},
        {kAudioDevicePropertyZeroTimeStampPeriod, kGlobal, 65536},
        {kAudioDevicePropertyClockSource, kGlobal, 0},
        {kAudioDevicePropertyDeviceCanBeDefaultDevice, kOut, 1},
        {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kIn, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readUInt32(kDevice, address(c.selector, c.scope)), c.value) << sim::fourCC(c.selector);
    // Read directly because the rate is a Float64 of 8 bytes, which readUInt32 can't hold.
    Float64 rate = 0;
    UInt32 written = 0;
    ASSERT_EQ(read(kDevice, address(kAudioDevicePropertyNominalSampleRate), 8, &rate, written), 0);
    EXPECT_EQ(rate, 44100.0);
    // Channel numbers count from 1, so the stereo pair is 1 and 2, not 0 and 1.
    EXPECT_THAT(words(kDevice, address(kAudioDevicePropertyPreferredChannelsForStereo, kOut), 8),
                ElementsAre(1u, 2u));
    // Raw bytes, because AudioChannelLayout declares room for one description and is 32 bytes
    // long, while two channels need 12 + 2 * 20 = 52.
    uint8_t layout[52];
    ASSERT_EQ(read(kDevice, address(kAudioDevicePropertyPreferredChannelLayout, kIn), 52, layout, written),
              0);
    AudioChannelLayout head;
    std::memcpy(&head, layout, sizeof head);
    // Tag 0 means that the channel descriptions define the layout, so their count and labels have
    // to be right.
    EXPECT_EQ(head.mChannelLayoutTag, 0u);
    EXPECT_EQ(head.mNumberChannelDescriptions, 2u);
    AudioChannelDescription second;
    // The second description starts after the head of 12 bytes and the first description of 20, at
    // byte 32. Its label 2 is the right channel.
    std::memcpy(&second, layout + 12 + sizeof second, sizeof second);
    EXPECT_EQ(second.mChannelLabel, 2u);
}

TEST_F(Properties, TheStreamsValues) {
    // In Core Audio a stream direction of 1 is input and 0 is output.
    EXPECT_EQ(readUInt32(kInputStream, address(kAudioStreamPropertyDirection)), 1u);
    EXPECT_EQ(readUInt32(kOutputStream, address(kAudioStreamPropertyDirection)), 0u);
    EXPECT_EQ(readUInt32(kOutputStream, address(kAudioObjectPropertyClass)), kAudioStreamClassID);
    EXPECT_EQ(readUInt32(kOutputStream, address(kAudioObjectPropertyBaseClass)), kAudioObjectClassID);
    EXPECT_EQ(readUInt32(kOutputStream, address(kAudioObjectPropertyOwner)), kDevice);
    EXPECT_EQ(readUInt32(kInputStream, address(kAudioStreamPropertyTerminalType)),
              kAudioStreamTerminalTypeDigitalAudioInterface);
    EXPECT_EQ(readUInt32(kInputStream, address(kAudioStreamPropertyStartingChannel)), 1u);
    EXPECT_EQ(readUInt32(kInputStream, address(kAudioStreamPropertyIsActive)), 1u);
    // Physical and virtual alike: 32-bit integers whatever the USB side runs.
    for (AudioObjectPropertySelector selector :
         {AudioObjectPropertySelector(kAudioStreamPropertyPhysicalFormat),
          AudioObjectPropertySelector(kAudioStreamPropertyVirtualFormat)}) {
        AudioStreamBasicDescription f{};
        UInt32 written = 0;
        ASSERT_EQ(read(kOutputStream, address(selector), 40, &f, written), 0);
        EXPECT_EQ(f.mSampleRate, 44100.0);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        // 12 is signed integer (4) plus packed (8), with neither the float nor the big-endian
        // flag.
        EXPECT_EQ(f.mFormatFlags, 12u);
        EXPECT_EQ(f.mBitsPerChannel, 32u);
        EXPECT_EQ(f.mChannelsPerFrame, 2u);
        // Two channels of 32 bits are 2 * 4 = 8 bytes a frame.
        EXPECT_EQ(f.mBytesPerFrame, 8u);
    }
    // Two entries of 56 bytes take the 112 bytes that the size table expects. They differ by
    // sample rate, the lower one first.
    AudioStreamRangedDescription formats[2] = {};
    UInt32 written = 0;
    ASSERT_EQ(read(kInputStream, address(kAudioStreamPropertyAvailableVirtualFormats), sizeof formats,
                   formats, written),
              0);
    EXPECT_EQ(written, sizeof formats);
    EXPECT_EQ(formats[0].mFormat.mSampleRate, 44100.0);
    EXPECT_EQ(formats[1].mFormat.mSampleRate, 48000.0);
}

// The volume and mute controls exist as objects and answer for class, scope, element and owner,
// but the properties that would carry a level or a mute state are absent. A client has to ask
// HasProperty and not infer them from the class.
TEST_F(Properties, TheControlsValuesAndWhatTheyLack) {
    struct Case {
        AudioObjectID id;
        UInt32 baseClass, objectClass, scope;
    };
    const Case cases[] = {
        {kInputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kIn},
        {kOutputVolume, kAudioLevelControlClassID, kAudioVolumeControlClassID, kOut},
        {kInputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kIn},
        {kOutputMute, kAudioBooleanControlClassID, kAudioMuteControlClassID, kOut},
        {kInputDataSource, kAudioSelectorControlClassID, kAudioDataSourceControlClassID, kIn},
        {kOutputDataSource, kAudioSelectorControlClassID, kAudioDataSourceControlClassID, kOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(readUInt32(c.id, address(kAudioObjectPropertyBaseClass)), c.baseClass);
        EXPECT_EQ(readUInt32(c.id, address(kAudioObjectPropertyClass)), c.objectClass);
        EXPECT_EQ(readUInt32(c.id, address(kAudioControlPropertyScope)), c.scope);
        EXPECT_EQ(readUInt32(c.id, address(kAudioControlPropertyElement)), 0u);
        EXPECT_EQ(readUInt32(c.id, address(kAudioObjectPropertyOwner)), kDevice);
        // The product has neither volume nor mute.
        for (AudioObjectPropertySelector s :
             {AudioObjectPropertySelector(kAudioLevelControlPropertyScalarValue),
              AudioObjectPropertySelector(kAudioLevelControlPropertyDecibelRange),
              AudioObjectPropertySelector(kAudioBooleanControlPropertyValue)})
            EXPECT_FALSE(has(c.id, address(s))) << sim::fourCC(s);
        // Derived from the class column, so the same line expects the current item on the two data
        // source rows and its absence on the four others.
        const bool dataSource = c.objectClass == kAudioDataSourceControlClassID;
        EXPECT_EQ(has(c.id, address(kAudioSelectorControlPropertyCurrentItem)), dataSource);
    }
    // The current item must be one of the available ones; here the list holds the single ID 1.
    EXPECT_EQ(readUInt32(kInputDataSource, address(kAudioSelectorControlPropertyCurrentItem)), 1u);
    EXPECT_THAT(words(kInputDataSource, address(kAudioSelectorControlPropertyAvailableItems), 16),
                ElementsAre(1u));
}

// Item IDs above the last source are not an error: 5 gives the name of item 1. Item 0 is a case of
// its own.
TEST_F(Properties, AnItemBeyondTheSourcesIsNamedAsTheLastAndTheQualifierMustBeAWord) {
    const AudioObjectPropertyAddress a = address(kAudioSelectorControlPropertyItemName);
    const UInt32 one = 1, five = 5, none = 0;
    EXPECT_EQ(string(kInputDataSource, a, 0, 4, &five), string(kInputDataSource, a, 0, 4, &one));
    EXPECT_EQ(string(kInputDataSource, a, 0, 4, &none), "Orvex") << "item 0 is the device";
    CFStringRef s = nullptr;
    UInt32 written = 0;
    // The room of 8 is enough for the reference, so the size error comes from the qualifier, 2
    // bytes instead of 4. A short value buffer gives the same status, and the log line tells the
    // two apart.
    EXPECT_EQ(read(kInputDataSource, a, 8, &s, written, 2, &one), kBadSize);
    EXPECT_TRUE(
        logged("QsASPlugInDevice::Control_GetPropertyData: wrong size for the qualifier of "
               "kAudioSelectorControlPropertyItemName for the data source control"));
}

// The plug-in picks its answer by the pid passed as the client, so each simulated process has to
// exist under its pid while it asks.
TEST_F(Properties, TheNameTransportAndItemNamesDependOnTheAskingProcess) {
    sim::HostProcess serato(50001, "Serato DJ");
    sim::HostProcess cubase(50002, "Cubase 7");
    sim::HostProcess ui(50003, "SystemUIServer");
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyName), serato.pid()), "Orvex_CoreAudio");
    // Cubase gets the ordinary name but, below, a transport type of its own: the two answers are
    // chosen separately.
    EXPECT_EQ(string(kDevice, address(kAudioObjectPropertyName), cubase.pid()), "Orvex (Core Audio)");
    UInt32 transport = 0, written = 0;
    const AudioObjectPropertyAddress tran = address(kAudioDevicePropertyTransportType);
    // Calls the plug-in itself so that Cubase's pid can be given as the client. The fixture's own
    // pid reads USB for the same property.
    ASSERT_EQ(server->run([&] {
        return driver().GetPropertyData(ref(), kDevice, cubase.pid(), &tran, 0, nullptr, 4, &written,
                                        &transport);
    }),
              0);
    EXPECT_EQ(transport, 0x6F746872u) << "'othr'";
    const UInt32 one = 1;
    // For item 1 this process gets the bare device name, the text that the fixture's own pid gets
    // for item 0.
    EXPECT_EQ(string(kInputDataSource, address(kAudioSelectorControlPropertyItemName), ui.pid(), 4, &one),
              "Orvex");
    // The client's class is a trace line of the read that asked.
    const std::vector<std::string> all = lines();
    // std::find compares whole lines, so the four spaces after ASD count.
    for (const char* line : {"ASD    Serato DJ DETECTED", "ASD    SystemUIServer DETECTED"})
        EXPECT_NE(std::find(all.begin(), all.end(), line), all.end()) << line;
    // The detection must not turn up under the AudioServer prefix as well.
    EXPECT_FALSE(logged("AudioServer: Serato DJ DETECTED"));
}

TEST_F(Properties, ClockSourcesAndTheirNames) {
    // Zeroed, so the 0xFFFFFFFF expected in the last three slots must come from the read. It
    // reports 4 bytes, one source with ID 0, but fills the rest of the 16 offered. A reader has to
    // go by written, not by the slots that changed.
    std::vector<UInt32> slots(4, 0);
    UInt32 written = 0;
    ASSERT_EQ(read(kDevice, address(kAudioDevicePropertyClockSources), 16, slots.data(), written), 0);
    EXPECT_EQ(written, 4u);
    EXPECT_THAT(slots, ElementsAre(0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));

    struct Case {
        UInt32 id;
        UInt32 inputSize, outputSize;
        bool output;  // with an output buffer
        OSStatus status;
        const char* name;
    };
    // An ID without a source, 2, succeeds with an empty name. An output of 4 bytes cuts "Hardware"
    // to three letters and the terminator, and one of 0 bytes succeeds without writing. A 2-byte
    // input ID or a missing output buffer is an error and leaves the name alone.
    const Case cases[] = {
        {0, 4, 32, true, 0, "Hardware"},
        {1, 4, 32, true, 0, "internal"},
        {2, 4, 32, true, 0, ""},
        {0, 4, 4, true, 0, "Har"},
        {0, 4, 0, true, 0, "untouched"},
        {0, 2, 32, true, kBadSize, "untouched"},
        {0, 4, 32, false, OSStatus(kAudioHardwareIllegalOperationError), "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " into " + std::to_string(c.outputSize));
        // The preset text tells a name that was written as empty from one that was not written.
        // The array is as long as the largest output size in the table, 32.
        char name[32] = "untouched";
        // A copy, because the translation takes a pointer to non-const data and the row is const.
        UInt32 id = c.id;
        AudioValueTranslation t{&id, c.inputSize, c.output ? name : nullptr, c.outputSize};
        // The translation is request and answer in one: the plug-in reads the ID through its first
        // pointer and writes the name through its second, so the result is in name and not in t.
        EXPECT_EQ(read(kDevice, address(kAudioDevicePropertyClockSourceNameForID), sizeof t, &t, written),
                  c.status);
        EXPECT_STREQ(name, c.name);
    }
}

// HasProperty says no both for an unknown object and for a property the object lacks. The status
// of the size request separates them: bad object for ID 99, unknown property for the stream.
TEST_F(Properties, AnIDThatIsNoneOfTheNineIsNoObject) {
    const AudioObjectPropertyAddress a = address(kAudioObjectPropertyClass);
    EXPECT_FALSE(has(99, a));
    UInt32 n = 0;
    EXPECT_EQ(size(99, a, n), kBadObject);
    // A device property asked of a stream: the stream has none.
    EXPECT_FALSE(has(kInputStream, address(kAudioDevicePropertyNominalSampleRate)));
    EXPECT_EQ(size(kInputStream, address(kAudioDevicePropertyNominalSampleRate), n), kUnknown);
}

}  // namespace
