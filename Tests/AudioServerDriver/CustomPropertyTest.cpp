// The device's custom properties through the plug-in's table: the list, the
// defaults the product's refused requests answer, the routing value kept in
// the settings store, and the checks of a write.
#include <gmock/gmock.h>

#include "FakeOrvexFixture.h"

namespace {

// The status that a read or a write gives when the size is acceptable but there is no usable
// value.
constexpr OSStatus kNoData = OSStatus(0xE00002C9);
constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
// The table refuses a write of a property that exists but cannot be set.
constexpr OSStatus kNotSettable = OSStatus(kAudioHardwareUnsupportedOperationError);
// The sub-code that travels in the first payload word of request 35, ahead of the three routing
// words.
constexpr uint32_t kSetRouting = 40;

class CustomProperties : public FakeOrvexFixture {
  protected:
    void SetUp() override {
        // The base fixture comes first. The device and the script are then prepared before
        // activate(), which reads them, and the records are cleared last so that a test sees its
        // own requests alone.
        FakeOrvexFixture::SetUp();
        // An already configured device skips the election, so no configuration request is sent
        // while it activates.
        device.configured = true;
        device.current = {44100, 2, 24, 2, 24, 0};
        // The kernel takes routing values; every other refused sub-code keeps
        // its default answer.
        fake::script().answer = [](OSXDispatch& b) -> uint32_t {
            uint32_t sub;
            std::memcpy(&sub, b.payload, 4);
            // An answer of 0 means success. The other value leaves the fake's default answer in
            // place, which for the remaining sub-codes is a refusal.
            return b.iReq == 35 && sub == kSetRouting ? 0 : 0x7FFFFFFF;
        };
        activate();
        fake::clearRecords();
    }

    OSStatus write(AudioObjectPropertySelector selector, UInt32 size, const void* data) {
        const AudioObjectPropertyAddress a = address(selector);
        // Goes through the driver's table on the server's side, as a client's write would, and
        // hands back the raw status.
        return server->run(
            [&] { return driver().SetPropertyData(ref(), kDevice, pid, &a, 0, nullptr, size, data); });
    }
    OSStatus writeObject(AudioObjectPropertySelector selector, CFTypeRef object) {
        // The data is the reference itself and not the object's content, so the size is that of
        // one pointer, 8 bytes.
        return write(selector, sizeof object, &object);
    }
    // A read of one object reference; the object for the caller (may be null).
    CFTypeRef readObject(AudioObjectPropertySelector selector) {
        // Preset to a value that is not null, so that a null result proves that the driver wrote
        // it.
        CFTypeRef object = reinterpret_cast<CFTypeRef>(uintptr_t(1));
        UInt32 written = 0;
        EXPECT_EQ(read(kDevice, address(selector), sizeof object, &object, written), 0);
        EXPECT_EQ(written, sizeof object);
        return object;
    }
    int32_t readNumber(AudioObjectPropertySelector selector) {
        CFTypeRef object = readObject(selector);
        // A value that none of the tests expects, so a failed read cannot look like a right
        // answer. The object read belongs to the caller and is released here.
        int32_t value = 0x7777;
        EXPECT_TRUE(object && CFGetTypeID(object) == CFNumberGetTypeID());
        if (object) {
            CFNumberGetValue(static_cast<CFNumberRef>(object), kCFNumberSInt32Type, &value);
            CFRelease(object);
        }
        return value;
    }
    std::vector<uint8_t> readData(AudioObjectPropertySelector selector) {
        CFTypeRef object = readObject(selector);
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(object && CFGetTypeID(object) == CFDataGetTypeID());
        if (object) {
            auto data = static_cast<CFDataRef>(object);
            // The bytes are copied before the release, because the pointer into the data object is
            // valid only as long as the object is.
            bytes.assign(CFDataGetBytePtr(data), CFDataGetBytePtr(data) + CFDataGetLength(data));
            CFRelease(object);
        }
        return bytes;
    }
    // The device sub-codes sent since the last clear.
    static std::vector<uint32_t> subCodes() {
        std::vector<uint32_t> out;
        // Request 35 carries the sub-code in its first word; requests with other numbers are
        // passed over.
        for (const fake::Request& r : fake::requests())
            if (r.number == 35) out.push_back(r.word(0));
        return out;
    }
};

TEST_F(CustomProperties, TheListHoldsTheTwentyInOrderOrNothing) {
    constexpr AudioObjectPropertySelector kOrder[20] = {
        'QsMM', 'QsMF', 'QsSV', 'QsIL', 'QsOL', 'QsPD', 'QsVD', 'QsSt', 'QsDM', 'QsDV',
        'QsFV', 'QsRo', 'QsSW', 'QsDS', 'QsFM', 'QsFP', 'QsMB', 'QsRB', 'QsRM', 'QsPC'};
    AudioServerPlugInCustomPropertyInfo list[20] = {};
    UInt32 written = 0;
    // Twenty entries of three 32-bit fields take 20 * 12 = 240 bytes.
    ASSERT_EQ(read(kDevice, address(kAudioObjectPropertyCustomPropertyInfoList), 240, list, written), 0);
    EXPECT_EQ(written, 240u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(list[i].mSelector, kOrder[i]) << i;
        EXPECT_EQ(list[i].mPropertyDataType, UInt32('plst'));
        EXPECT_EQ(list[i].mQualifierDataType, 0u);
    }
    // 228 bytes would hold 19 entries, but the list is not cut short: the read succeeds and writes
    // nothing.
    ASSERT_EQ(read(kDevice, address(kAudioObjectPropertyCustomPropertyInfoList), 228, list, written), 0);
    EXPECT_EQ(written, 0u);
}

TEST_F(CustomProperties, TheProductsRefusedRequestsAnswerTheirDefaults) {
    // The fake refuses the requests behind these reads, and the driver answers with a value of the
    // right type and size instead of an error.
    EXPECT_EQ(readData('QsOL'), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(readData('QsPC'), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(readNumber('QsDM'), -1);
    EXPECT_EQ(readNumber('QsDS'), 1);
    EXPECT_EQ(readNumber('QsSW'), 24);
    EXPECT_EQ(readNumber('QsPD'), 0x0026);
    EXPECT_EQ(readNumber('QsVD'), 0x6B39);
    // Write-only properties read as a null reference.
    EXPECT_EQ(readObject('QsSt'), nullptr);
    EXPECT_EQ(readObject('QsMB'), nullptr);
    // Too small a buffer for any of them.
    uint8_t small[4];
    UInt32 written = 0;
    // Four bytes cannot hold a reference of eight. The size is checked even for a write-only
    // property, whose value would be null anyway.
    EXPECT_EQ(read(kDevice, address('QsDM'), 4, small, written), kBadSize);
    EXPECT_TRUE(
        logged("SA_Device::Device_GetPropertyData: not enough space for the return value of "
               "QsAudioServerCustomPropertyDigitalOutMode for the device"));
    EXPECT_EQ(read(kDevice, address('QsSt'), 4, small, written), kBadSize);
    EXPECT_TRUE(logged("QsAudioServerCustomProperty for the device (write only property)"));
}

TEST_F(CustomProperties, TheRoutingValueIsSentAndKeptInTheStore) {
    // The three words are direction, index and value. They reach the kernel in this order, behind
    // the sub-code in word 0.
    const UInt32 value[3] = {1, 2, 5};
    ASSERT_EQ(write('QsRo', 12, value), 0);
    EXPECT_THAT(subCodes(), ::testing::ElementsAre(kSetRouting));
    const std::vector<fake::Request> sent = fake::requests();
    EXPECT_EQ(sent.back().word(1), 1u);
    EXPECT_EQ(sent.back().word(2), 2u);
    EXPECT_EQ(sent.back().word(3), 5u);

    // The buffer is input and output at once: direction and index go in, and the value comes back
    // in the third word, here 5.
    UInt32 asked[3] = {1, 2, 0};
    UInt32 written = 0;
    ASSERT_EQ(read(kDevice, address('QsRo'), 12, asked, written), 0);
    EXPECT_EQ(written, 12u);
    EXPECT_THAT(asked, ::testing::ElementsAre(1u, 2u, 5u));

    // Output 1 has not been written yet, so there is no value to return, and the read fails
    // instead of answering 0.
    UInt32 unseen[3] = {0, 1, 0};
    EXPECT_EQ(read(kDevice, address('QsRo'), 12, unseen, written), kNoData);
    EXPECT_TRUE(logged("could not read value for QsAudioServerCustomPropertyRouting"));
}

// The direction is what the kernel takes (any word but 0 is input), for the
// write and the read alike; an index the kernel keeps no word for is sent,
// answered with success and not kept.
TEST_F(CustomProperties, TheRoutingValueIsKeptAsTheKernelTookIt) {
    struct Case {
        const char* what;
        UInt32 written[3];
        UInt32 asked[2];
        OSStatus read;
        UInt32 value;
    };
    // In the second row direction 2 is sent to the kernel as 1, and a read with direction 7 finds
    // the same entry and gets 6. The last two rows are sent like the others, but a read finds
    // nothing for them. No two rows use the same entry, so a value kept from one cannot satisfy
    // another.
    const Case cases[] = {
        {"direction 2 is input", {2, 0, 5}, {1, 0}, 0, 5},
        {"and is read as input", {2, 1, 6}, {7, 1}, 0, 6},
        {"output", {0, 1, 4}, {0, 1}, 0, 4},
        {"a fourth input word", {1, 3, 7}, {1, 3}, kNoData, 0},
        {"a third output word", {0, 2, 9}, {0, 2}, kNoData, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for every case, so the last request recorded is the one made by this write.
        fake::clearRecords();
        EXPECT_EQ(write('QsRo', 12, c.written), 0);
        ASSERT_THAT(subCodes(), ::testing::ElementsAre(kSetRouting));
        EXPECT_EQ(fake::requests().back().word(1), c.written[0] != 0 ? 1u : 0u);
        UInt32 asked[3] = {c.asked[0], c.asked[1], 0};
        UInt32 written = 0;
        EXPECT_EQ(read(kDevice, address('QsRo'), 12, asked, written), c.read);
        // A failed read promises no value, so the third word is compared only after a success.
        if (c.read == 0) {
            EXPECT_EQ(asked[2], c.value);
        }
    }
}

TEST_F(CustomProperties, AWriteIsCheckedBeforeAnythingIsSent) {
    const int32_t oneValue = 1;
    CFNumberRef one = CFNumberCreate(nullptr, kCFNumberSInt32Type, &oneValue);
    CFDictionaryRef dictionary = CFDictionaryCreate(
        nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // Its address serves as data that is present but holds a null reference, which is a different
    // case from passing no data at all.
    CFTypeRef none = nullptr;
    // One byte short of a reference and also wrong for the 12 bytes of a routing value, so it
    // fails the size check for both kinds.
    const uint8_t seven[7] = {};
    struct Case {
        const char* what;
        AudioObjectPropertySelector selector;
        UInt32 size;
        const void* data;
        OSStatus status;
    };
    // The size is judged before the content, so 7 bytes give the size error, while a right size
    // with missing or mistyped content gives the status for no data. The read-only property is
    // refused although its number is valid.
    const Case cases[] = {
        {"routing of 7 bytes", 'QsRo', 7, seven, kBadSize},
        {"routing without data", 'QsRo', 12, nullptr, kNoData},
        {"a number of 7 bytes", 'QsDM', 7, seven, kBadSize},
        {"no data", 'QsDM', 8, nullptr, kNoData},
        {"a null reference", 'QsDM', 8, &none, kNoData},
        {"a dictionary for a number", 'QsDM', 8, &dictionary, kNoData},
        {"a number for a dictionary", 'QsSV', 8, &one, kNoData},
        {"a number for data", 'QsRM', 8, &one, kNoData},
        {"a read-only property", 'QsPD', 8, &one, kNotSettable},
        {"the mixer buffer without data", 'QsMB', 8, nullptr, kNoData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::clearRecords();
        EXPECT_EQ(write(c.selector, c.size, c.data), c.status);
        // The status alone would not show whether a request had gone out before the check failed.
        EXPECT_TRUE(fake::requests().empty());
    }
    CFRelease(one);
    CFRelease(dictionary);
}

TEST_F(CustomProperties, WritesRunTheirOperationAndSucceed) {
    const int32_t values[2] = {0, 1};
    CFNumberRef zero = CFNumberCreate(nullptr, kCFNumberSInt32Type, &values[0]);
    CFNumberRef one = CFNumberCreate(nullptr, kCFNumberSInt32Type, &values[1]);
    CFDataRef bytes = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>("abcd"), 4);
    struct Case {
        AudioObjectPropertySelector selector;
        CFTypeRef object;
        std::vector<uint32_t> subCodes;  // what reaches the kernel
    };
    // Writing 0 to the first property sends sub-code 38 twice and writing 1 sends 37 twice. The
    // two data properties send no sub-code at all, yet their writes succeed.
    const Case cases[] = {
        {'QsSt', zero, {38, 38}}, {'QsSt', one, {37, 37}}, {'QsDM', one, {28}},
        {'QsMB', bytes, {}},      {'QsRB', bytes, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        fake::clearRecords();
        // A refused request does not fail the write.
        EXPECT_EQ(writeObject(c.selector, c.object), 0);
        EXPECT_EQ(subCodes(), c.subCodes);
    }
    // The table of cases only borrows the objects, so they are released after the loop has used
    // the last of them.
    CFRelease(zero);
    CFRelease(one);
    CFRelease(bytes);
}

}  // namespace
