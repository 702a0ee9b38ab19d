// The plug-in's IOKit objects against a small kernel driver (one service,
// a user client with an 8192-byte and a 4096-byte memory type and a
// settable property), driven only through user-space IOKit.
#include <gmock/gmock.h>

#include <CACFString.h>
#include <CAException.h>
#include <CoreAudio/AudioHardwareBase.h>
#include <QsASPlugInIOKitObject.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>

#include <cstring>

#include "DummyDriver.h"
#include "ProcessFixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// A holder read of `key`: on success the holder owns a value equal to
// `expected`, otherwise it holds what it held before.
template <class Holder, class Get>
void expectHolderRead(bool (QsASPlugInIOKitObject::*read)(CFStringRef, Holder&) const,
                      const QsASPlugInIOKitObject& object, CFStringRef key, CFTypeRef expected, bool found,
                      Get get) {
    // A default-constructed holder is the state before the read. The ASSERT below leaves only this
    // void helper, so one wrong case does not stop the caller's loop.
    Holder holder;
    // Compared by pointer after a failed read, not with CFEqual: the holder must still have the
    // very same reference, whereas a found value only has to be equal.
    const CFTypeRef before = get(holder);
    ASSERT_EQ((object.*read)(key, holder), found);
    if (found)
        EXPECT_TRUE(CFEqual(get(holder), expected));
    else
        EXPECT_EQ(get(holder), before);
}

// Each test gets the dummy service newly installed and plugged, and one reference to it in
// `service`. The test must hand that reference to an object or release it itself; TearDown does
// not release it but compares the handle count, so a forgotten reference fails the test.
class IOKitObject : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
        // Both baselines are taken before the driver is installed, so what install and plug create
        // is not part of them and must be gone again at the end.
        m_objects = dummy::liveKernelObjects();
        m_handles = sim::liveIOKitHandles();
        dummy::clearEvents();
        dummy::install();
        dummy::plug();
        service = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("DummyService"));
        ASSERT_NE(service, 0u);
        clearLines();
    }
    void TearDown() override {
        // The handle count is checked before the base teardown, so the test has to have given back
        // its names without help from it; kernel objects are counted only after it has run.
        dummy::unplug();
        dummy::uninstall();
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "names left behind";
        ProcessFixture::TearDown();
        EXPECT_EQ(dummy::liveKernelObjects(), m_objects) << "kernel objects left behind";
    }
    io_service_t service = 0;  // handed to the object under test, which releases it

  private:
    int m_objects = 0;
    size_t m_handles = 0;
};

TEST_F(IOKitObject, CallDriverWithoutAConnectionSendsNothing) {
    QsASPlugInIOKitObject object(service);
    OSXDispatch block;
    // A pattern in every byte makes a write to the block visible: an untouched iParam reads as
    // 0xA5A5A5A5, four bytes of 0xA5.
    std::memset(&block, 0xA5, sizeof block);
    EXPECT_FALSE(object.CallDriver(29, block));
    EXPECT_EQ(block.iReq, 29) << "the request number is written all the same";
    EXPECT_EQ(block.iParam, int32_t(0xA5A5A5A5));
    EXPECT_EQ(block.payload[0], 0xA5);
    EXPECT_EQ(block.payload[259], 0xA5);
    EXPECT_EQ(object.CallMethod(0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
              OSStatus(kAudioHardwareNotRunningError));
    EXPECT_EQ(object.CallTrap(0), OSStatus(kAudioHardwareNotRunningError));
    EXPECT_THAT(dummy::events(), ::testing::IsEmpty());
}

TEST_F(IOKitObject, AMappingOfAnotherSizeIsRefusedAndLeavesNothingMapped) {
    QsASPlugInIOKitObject object(service);
    object.OpenConnection(0);
    ASSERT_TRUE(object.IsConnectionOpen());
    const int before = dummy::liveKernelObjects();
    // The private type has 4096 bytes, so asking for 26384 lets the mapping succeed and then fail
    // the size check. The log line gives the actual size first and the wanted one second.
    UInt32 expected = 26384;
    EXPECT_EQ(object.MapMemory(dummy::kPrivateType, 0, expected), nullptr);
    EXPECT_EQ(dummy::liveKernelObjects(), before) << "the mapping was undone";
    EXPECT_THAT(lines(), Contains(HasSubstr("IOConnectMapMemory size mismatch 4096 26384")));

    expected = 4096;
    void* memory = object.MapMemory(dummy::kPrivateType, 0, expected);
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0x5A, 4096);
    object.ReleaseMemory(memory, dummy::kPrivateType);
    EXPECT_EQ(dummy::liveKernelObjects(), before);
    // The driver has no memory type 7, so here the map call itself fails, and the log line differs
    // from the size mismatch above.
    UInt32 none = 4096;
    EXPECT_EQ(object.MapMemory(7, 0, none), nullptr);
    EXPECT_THAT(lines(), Contains(HasSubstr("IOConnectMapMemory failed with error")));
}

TEST_F(IOKitObject, OneConnectionHoweverOftenItIsOpened) {
    QsASPlugInIOKitObject object(service);
    object.CloseConnection();  // closed already: nothing
    object.OpenConnection(1);
    object.OpenConnection(1);
    EXPECT_THAT(dummy::events(), ElementsAre("newUserClient 1"));
    object.CloseConnection();
    EXPECT_FALSE(object.IsConnectionOpen());
    EXPECT_THAT(dummy::events(), ElementsAre("newUserClient 1", "clientClose"));

    // Starts at 0, so the check below also fails if OpenConnection(9) throws nothing. The log
    // shows the same error in hex: kIOReturnBadArgument is 0xE00002C2.
    OSStatus status = 0;
    try {
        object.OpenConnection(9);
    } catch (const CAException& e) {
        status = e.GetError();
    }
    EXPECT_EQ(status, OSStatus(kIOReturnBadArgument));
    EXPECT_THAT(lines(),
                Contains("QsASPlugInIOKitObject::OpenConnection: failed to open a connection, Error: "
                         "0xE00002C2"));
}

TEST_F(IOKitObject, EveryReadSeesTheRegistryAsItIsNow) {
    QsASPlugInIOKitObject object(service);
    SInt32 value = 0;
    EXPECT_FALSE(object.CopyProperty_SInt32(CFSTR("Settable"), value));
    object.SetProperty_SInt32(CFSTR("Settable"), 7);
    ASSERT_TRUE(object.CopyProperty_SInt32(CFSTR("Settable"), value));
    EXPECT_EQ(value, 7);
    // No PropertiesChanged call stands between this write and the read, so an object that served
    // the 7 again would fail.
    object.SetProperty_SInt32(CFSTR("Settable"), 8);
    ASSERT_TRUE(object.CopyProperty_SInt32(CFSTR("Settable"), value));
    EXPECT_EQ(value, 8);

    CFStringRef uid = nullptr;
    // The static form reads from a service handle without an object and gives the caller a
    // reference, hence the CFRelease below.
    ASSERT_TRUE(QsASPlugInIOKitObject::CopyProperty_CFString(service, CFSTR("deviceUID"), uid));
    EXPECT_TRUE(CFEqual(uid, CFSTR("CH -4711")));
    CFRelease(uid);
    CFDictionaryRef notAString = nullptr;
    EXPECT_FALSE(QsASPlugInIOKitObject::CopyProperty_CFDictionary(service, CFSTR("deviceUID"), notAString));
    EXPECT_TRUE(object.HasProperty(CFSTR("ChannelSettings")));

    OSStatus status = 0;
    try {
        object.SetProperty_SInt32(CFSTR("NotSettable"), 1);
    } catch (const CAException& e) {
        status = e.GetError();
    }
    EXPECT_EQ(status, OSStatus(kIOReturnUnsupported));
}

TEST_F(IOKitObject, ACopyHasItsOwnReferenceAndNoConnection) {
    // Counted while the service's name already exists, so once the object has let go the count
    // must fall below this.
    const size_t names = sim::liveIOKitHandles();
    QsASPlugInIOKitObject object(service);
    object.OpenConnection(0);
    {
        // The inner scope destroys the copy first; a copy that released the original's reference
        // or closed its connection would be seen by the two checks after the scope.
        QsASPlugInIOKitObject copy(object);
        EXPECT_TRUE(copy.IsEqualTo(service));
        EXPECT_FALSE(copy.IsConnectionOpen());
        EXPECT_TRUE(copy.ConformsTo("DummyService"));
    }
    EXPECT_TRUE(object.IsValid()) << "the copy gave back only its own reference";
    EXPECT_TRUE(object.IsConnectionOpen());
    object = IO_OBJECT_NULL;
    EXPECT_FALSE(object.IsConnectionOpen());
    EXPECT_LT(sim::liveIOKitHandles(), names) << "the service's name went with the last reference";
}

TEST_F(IOKitObject, ABorrowedIteratorIsNotReleased) {
    io_iterator_t handle = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("DummyService"), &handle),
              kIOReturnSuccess);
    const size_t names = sim::liveIOKitHandles();
    {
        // With false the wrapper leaves the handle to its owner; the object from Next is still the
        // caller's to release.
        QsASPlugInIOKitIterator borrowed(handle, false);
        io_object_t next = borrowed.Next();
        EXPECT_TRUE(IOObjectIsEqualTo(next, service));
        IOObjectRelease(next);
    }
    EXPECT_EQ(sim::liveIOKitHandles(), names);
    EXPECT_TRUE(IOIteratorIsValid(handle));
    IOObjectRelease(handle);
    {
        // This constructor makes an iterator of its own from the dictionary. The borrowed one has
        // just been released, so the count goes names - 1 + 1 and is back at names while `owned`
        // lives.
        QsASPlugInIOKitIterator owned(IOServiceMatching("DummyService"));
        ASSERT_TRUE(owned.IsValid());
        EXPECT_EQ(sim::liveIOKitHandles(), names);
    }
    EXPECT_EQ(sim::liveIOKitHandles(), names - 1) << "the matching iterator is released";
    // No QsASPlugInIOKitObject took the service in this test, so its reference is released by
    // hand.
    IOObjectRelease(service);
}

// Each holder read takes only a value of its holder's kind (the type read
// takes any) and hands the holder its own reference; a value of another
// kind, or none, leaves the holder as it was and nothing behind.
TEST_F(IOKitObject, HolderReadsTakeOnlyTheirKind) {
    QsASPlugInIOKitObject object(service);
    const SInt32 seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    CFStringRef text = CFSTR("Frequency");
    const void* item = text;
    CFArrayRef list = CFArrayCreate(nullptr, &item, 1, &kCFTypeArrayCallBacks);
    const void* value = number;
    CFDictionaryRef table = CFDictionaryCreate(nullptr, &item, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    enum Read { kString, kArray, kDictionary, kType };
    const struct Case {
        const char* what;
        CFTypeRef stored;  // null: the key is not there
        Read read;
        bool found;
    } cases[] = {
        {"a string as a string", text, kString, true},
        {"a string as an array", text, kArray, false},
        {"an array as an array", list, kArray, true},
        {"an array as a dictionary", list, kDictionary, false},
        {"a dictionary as a dictionary", table, kDictionary, true},
        {"a dictionary as a string", table, kString, false},
        {"a number as any type", number, kType, true},
        {"a dictionary as any type", table, kType, true},
        {"a number as a string", number, kString, false},
        {"nothing as a string", nullptr, kString, false},
        {"nothing as any type", nullptr, kType, false},
    };
    // Counted after the test's own values are made, so the same number must return after each
    // case.
    const long live = sim::liveCFObjects();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The property keeps the value of the case before, so the cases without a value cannot use
        // it and ask for a key that was never set.
        if (c.stored) object.SetProperty(CFSTR("Settable"), c.stored);
        CFStringRef key = c.stored ? CFSTR("Settable") : CFSTR("Missing");
        switch (c.read) {
            case kString:
                // CopyProperty_CACFString also exists as a static function on a service; the
                // helper's parameter type, a pointer to a const member, picks the member form.
                expectHolderRead(&QsASPlugInIOKitObject::CopyProperty_CACFString, object, key, c.stored,
                                 c.found, [](const CACFString& h) -> CFTypeRef { return h.GetCFString(); });
                break;
            case kArray:
                expectHolderRead(&QsASPlugInIOKitObject::CopyProperty_CACFArray, object, key, c.stored,
                                 c.found, [](const CACFArray& h) -> CFTypeRef { return h.GetCFArray(); });
                break;
            case kDictionary:
                expectHolderRead(&QsASPlugInIOKitObject::CopyProperty_CACFDictionary, object, key, c.stored,
                                 c.found,
                                 [](const CACFDictionary& h) -> CFTypeRef { return h.GetCFDictionary(); });
                break;
            case kType:
                expectHolderRead(&QsASPlugInIOKitObject::CopyProperty_CACFType, object, key, c.stored,
                                 c.found, [](const CACFObject& h) { return h.GetCFObject(); });
                break;
        }
        object.PropertiesChanged();
        EXPECT_EQ(sim::liveCFObjects(), live) << "the holder gave back what it took";
    }

    // One property straight from the registry: a string, or an empty holder.
    CACFString uid(CFSTR("before"), false);
    ASSERT_TRUE(QsASPlugInIOKitObject::CopyProperty_CACFString(service, CFSTR("deviceUID"), uid));
    EXPECT_TRUE(CFEqual(uid.GetCFString(), CFSTR("CH -4711")));
    // ChannelSettings is there but is not a string. The holder still has the UID from the read
    // above, and the static read must empty it, unlike the member reads in the loop, which leave a
    // holder alone when they fail.
    EXPECT_FALSE(QsASPlugInIOKitObject::CopyProperty_CACFString(service, CFSTR("ChannelSettings"), uid));
    EXPECT_FALSE(uid.IsValid());
    CACFString missing(CFSTR("before"), false);
    EXPECT_FALSE(QsASPlugInIOKitObject::CopyProperty_CACFString(service, CFSTR("Missing"), missing));
    EXPECT_FALSE(missing.IsValid());
    CFRelease(table);
    CFRelease(list);
    CFRelease(number);
}

}  // namespace
