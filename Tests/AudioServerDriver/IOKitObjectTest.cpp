// The plug-in's IOKit objects against a small kernel driver (one service,
// a user client with an 8192-byte and a 4096-byte memory type and a
// settable property), driven only through user-space IOKit.
#include <gmock/gmock.h>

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

class IOKitObject : public ProcessFixture {
  protected:
    void SetUp() override {
        ProcessFixture::SetUp();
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
    object.SetProperty_SInt32(CFSTR("Settable"), 8);
    ASSERT_TRUE(object.CopyProperty_SInt32(CFSTR("Settable"), value));
    EXPECT_EQ(value, 8);

    CFStringRef uid = nullptr;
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
    const size_t names = sim::liveIOKitHandles();
    QsASPlugInIOKitObject object(service);
    object.OpenConnection(0);
    {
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
        QsASPlugInIOKitIterator borrowed(handle, false);
        io_object_t next = borrowed.Next();
        EXPECT_TRUE(IOObjectIsEqualTo(next, service));
        IOObjectRelease(next);
    }
    EXPECT_EQ(sim::liveIOKitHandles(), names);
    EXPECT_TRUE(IOIteratorIsValid(handle));
    IOObjectRelease(handle);
    {
        QsASPlugInIOKitIterator owned(IOServiceMatching("DummyService"));
        ASSERT_TRUE(owned.IsValid());
        EXPECT_EQ(sim::liveIOKitHandles(), names);
    }
    EXPECT_EQ(sim::liveIOKitHandles(), names - 1) << "the matching iterator is released";
    IOObjectRelease(service);
}

}  // namespace
