// The plug-in's factory and driver interface, called as the audio server
// calls them: through the bundle's factory and the table it hands out.
#include <gmock/gmock.h>

#include <CoreFoundation/CFBundle.h>
#include <sim/Dispatch.h>

#include <functional>

#include "PlugInFixture.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

constexpr OSStatus kBadObject = OSStatus(kAudioHardwareBadObjectError);
constexpr OSStatus kIllegal = OSStatus(kAudioHardwareIllegalOperationError);
constexpr OSStatus kUnknownProperty = OSStatus(kAudioHardwareUnknownPropertyError);
constexpr OSStatus kUnsupported = OSStatus(kAudioHardwareUnsupportedOperationError);
constexpr OSStatus kNotRunning = OSStatus(kAudioHardwareNotRunningError);

// Adds what the tests of the raw interface need: a view of the reference count and a reference the
// driver must refuse.
class DriverInterface : public PlugInFixture {
  protected:
    // The count as AddRef and Release show it, unchanged.
    ULONG refCount() {
        return server->run([&] {
            const ULONG up = driver().AddRef(ref());
            driver().Release(ref());
            return up - 1;
        });
    }
    // A reference that is not the driver's.
    AudioServerPlugInDriverRef wrong() const {
        // Static, so the address stays valid after the return. It differs from the driver's own
        // reference but leads to a null table, so the driver has to compare the address before it
        // follows it.
        static AudioServerPlugInDriverInterface* other = nullptr;
        return &other;
    }
};

using FactoryFunction = void* (*)(CFAllocatorRef, CFUUIDRef);

TEST_F(DriverInterface, TheFactoryServesOnlyItsTypeFromDarwin13On) {
    start(false);
    // A plug-in object brings one dispatch queue with it, so this count shows whether a factory
    // call made one.
    const int queues = sim::liveDispatchQueues();
    auto* factory = server->run([&] {
        CFStringRef path = CFStringCreateWithCString(nullptr, bundle.c_str(), kCFStringEncodingUTF8);
        CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, true);
        CFBundleRef b = CFBundleCreate(nullptr, url);
        auto* f = reinterpret_cast<FactoryFunction>(
            CFBundleGetFunctionPointerForName(b, CFSTR("QsASPlugInCreate")));
        CFRelease(b);
        CFRelease(url);
        CFRelease(path);
        return f;
    });
    ASSERT_NE(factory, nullptr);

    EXPECT_EQ(server->run([&] { return factory(nullptr, IUnknownUUID); }), nullptr);
    // The release is read as the shared device logic reads it: "12.0.0" is
    // too old, and a text that starts with no digit ("-5.0.0") is no release.
    for (int major : {12, -5}) {
        sim::setKernelMajorVersion(major);
        EXPECT_EQ(server->run([&] { return factory(nullptr, kAudioServerPlugInTypeUUID); }), nullptr)
            << "release " << major;
    }
    EXPECT_EQ(sim::liveDispatchQueues(), queues) << "no plug-in object was made";

    sim::setKernelMajorVersion(13);
    void* made = server->run([&] { return factory(nullptr, kAudioServerPlugInTypeUUID); });
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(sim::liveDispatchQueues(), queues + 1) << "the plug-in object and its queue";
    // The second call returns the same object instead of making another.
    EXPECT_EQ(server->run([&] { return factory(nullptr, kAudioServerPlugInTypeUUID); }), made);
    // One call with the wrong type, two with refused releases and two that succeeded: refused
    // calls are logged too.
    EXPECT_EQ(count("QsASPlugInCreate"), 5u);
    server->end();
}

// A successful query adds a reference that belongs to the caller, and a refused one must not. The
// test keeps the references it gets, so the count goes 1, 2, 3 and stays at 3 for the unsupported
// interface.
TEST_F(DriverInterface, QueryInterfaceHandsOutTheReferenceForTwoInterfaces) {
    start();
    EXPECT_EQ(refCount(), 1u) << "the server released the factory's reference";
    struct Case {
        CFUUIDRef uuid;
        HRESULT status;
        ULONG raised;
    };
    const Case cases[] = {
        {IUnknownUUID, S_OK, 1},
        {kAudioServerPlugInDriverInterfaceUUID, S_OK, 1},
        {kAudioServerPlugInTypeUUID, E_NOINTERFACE, 0},
    };
    for (const Case& c : cases) {
        // Read anew for each case, since the references of the earlier cases are still held.
        const ULONG before = refCount();
        LPVOID out = nullptr;
        const HRESULT r =
            server->run([&] { return driver().QueryInterface(ref(), CFUUIDGetUUIDBytes(c.uuid), &out); });
        EXPECT_EQ(r, c.status);
        EXPECT_EQ(out, c.status == S_OK ? static_cast<void*>(ref()) : nullptr);
        EXPECT_EQ(refCount(), before + c.raised);
    }
    EXPECT_THAT(lines(), Contains("QsASPlugInQueryInterface: requested interface is unsupported"));
    EXPECT_THAT(lines(true), Contains("QsASPlugInQueryInterface"));
    LPVOID out = nullptr;
    // A bad reference and a missing out pointer are different errors: the first is a bad object,
    // the second an illegal operation.
    EXPECT_EQ(
        server->run([&] { return driver().QueryInterface(wrong(), CFUUIDGetUUIDBytes(IUnknownUUID), &out); }),
        kBadObject);
    EXPECT_EQ(server->run(
                  [&] { return driver().QueryInterface(ref(), CFUUIDGetUUIDBytes(IUnknownUUID), nullptr); }),
              kIllegal);
}

// Reaching zero does not destroy the object: the same reference is accepted afterwards and counts
// up to 1 again.
TEST_F(DriverInterface, ReleaseStopsAtZero) {
    start();
    server->run([&] {
        EXPECT_EQ(driver().Release(ref()), 0u);
        EXPECT_EQ(driver().Release(ref()), 0u) << "no wrap that would refuse every later call";
        EXPECT_EQ(driver().AddRef(ref()), 1u);
        // These two calls return a count and have no status to report an error with. A bad
        // reference therefore gives 0, and the log line is what tells it from a real count of
        // zero.
        EXPECT_EQ(driver().AddRef(wrong()), 0u);
        EXPECT_EQ(driver().Release(wrong()), 0u);
    });
    EXPECT_THAT(lines(), Contains("QsASPlugInAddRef: bad driver reference"));
    EXPECT_THAT(lines(), Contains("QsASPlugInRelease: bad driver reference"));
}

// Several cases break more than one rule, and the status shows which check comes first. Unknown ID
// 999 without an out size gives the illegal-operation error, so the pointer is checked before the
// object is looked up.
TEST_F(DriverInterface, EntriesRefuseInTheirOrder) {
    plug();
    startAndInitialize();
    const AudioObjectPropertyAddress clas = global(kAudioObjectPropertyClass);
    UInt32 size = 0, value = 0;
    Boolean flag = false;
    struct Case {
        const char* what;
        std::function<OSStatus()> call;
        OSStatus status;
        const char* line;  // the refusal's log line, or null
    };
    const Case cases[] = {
        {"CreateDevice with a wrong reference",
         [&] { return driver().CreateDevice(wrong(), nullptr, nullptr, nullptr); }, kUnsupported, nullptr},
        {"DestroyDevice", [&] { return driver().DestroyDevice(ref(), 32); }, kUnsupported, nullptr},
        {"GetPropertyData without an out size, unknown ID",
         [&] { return driver().GetPropertyData(ref(), 999, pid, &clas, 0, nullptr, 4, nullptr, &value); },
         kIllegal, "QsASPlugInGetPropertyData: no place to put the return value size"},
        {"GetPropertyData of an unknown ID",
         [&] { return driver().GetPropertyData(ref(), 999, pid, &clas, 0, nullptr, 4, &size, &value); },
         kBadObject, "QsASPlugInGetPropertyData: unknown object"},
        {"GetPropertyData of an absent property",
         [&] {
             // A selector the plug-in object does not have. The object is known here, so the
             // answer is "unknown property" and not "bad object".
             const AudioObjectPropertyAddress a = global('zzzz');
             return driver().GetPropertyData(ref(), 1, pid, &a, 0, nullptr, 4, &size, &value);
         },
         kUnknownProperty, nullptr},
        {"GetPropertyDataSize with a wrong reference",
         [&] { return driver().GetPropertyDataSize(wrong(), 1, pid, &clas, 0, nullptr, &size); }, kBadObject,
         "QsASPlugInGetPropertyDataSize: bad driver reference"},
        {"IsPropertySettable without an address",
         [&] { return driver().IsPropertySettable(ref(), 1, pid, nullptr, &flag); }, kIllegal,
         "QsASPlugInIsPropertySettable: no address"},
        {"IsPropertySettable without an out flag",
         [&] { return driver().IsPropertySettable(ref(), 1, pid, &clas, nullptr); }, kIllegal,
         "QsASPlugInIsPropertySettable: no place to put the return value"},
        {"SetPropertyData of a property that is not settable",
         [&] { return driver().SetPropertyData(ref(), 32, pid, &clas, 0, nullptr, 4, &value); }, kUnsupported,
         nullptr},
        {"StartIO of the plug-in object", [&] { return driver().StartIO(ref(), 1, 0); }, kBadObject,
         "QsASPlugInStartIO: unknown device"},
        {"StartIO of a stream", [&] { return driver().StartIO(ref(), 33, 0); }, kBadObject,
         "QsASPlugInStartIO: unknown device"},
        {"PerformDeviceConfigurationChange of the plug-in object",
         [&] { return driver().PerformDeviceConfigurationChange(ref(), 1, 0, nullptr); }, kBadObject,
         "QsASPlugInPerformDeviceConfigurationChange: unknown device"},
        {"GetZeroTimeStamp without a seed",
         [&] {
             // Time and host time have a place to go; the seed is the one pointer missing, so the
             // refusal must be about it.
             Float64 t;
             UInt64 h;
             return driver().GetZeroTimeStamp(ref(), 32, 0, &t, &h, nullptr);
         },
         kIllegal, "QsASPlugInGetZeroTimeStamp: no place to put the seed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Log lines of an earlier case must not satisfy this one, since several cases share the
        // same text.
        clearLines();
        EXPECT_EQ(server->run(c.call), c.status);
        // A null line means the log is not checked for that case, not that it must be empty.
        if (c.line) {
            EXPECT_THAT(lines(), Contains(c.line));
        }
    }
    server->run([&] {
        // HasProperty returns a plain yes or no, so a missing address, a wrong reference and an
        // unknown object all come out as false.
        EXPECT_FALSE(driver().HasProperty(ref(), 1, pid, nullptr));
        EXPECT_FALSE(driver().HasProperty(wrong(), 1, pid, &clas));
        EXPECT_FALSE(driver().HasProperty(ref(), 999, pid, &clas));
        EXPECT_TRUE(driver().HasProperty(ref(), 1, pid, &clas));
        // Set to true beforehand, so that a driver writing false along with its error would be
        // noticed.
        flag = true;
        const AudioObjectPropertyAddress absent = global('zzzz');
        EXPECT_EQ(driver().IsPropertySettable(ref(), 1, pid, &absent, &flag), kUnknownProperty);
        EXPECT_TRUE(flag) << "left alone";
        // Clients may come and go without any client information: both calls accept null and
        // succeed.
        EXPECT_EQ(driver().AddDeviceClient(ref(), 32, nullptr), 0);
        EXPECT_EQ(driver().RemoveDeviceClient(ref(), 32, nullptr), 0);
    });
}

// The device exists but is not attached, so beginning and doing an operation return the
// not-running error. Ending one still succeeds, and so does the question of what the device will
// do.
TEST_F(DriverInterface, IOOfADeviceThatIsNotAttachedStops) {
    plug();
    startAndInitialize();
    AudioServerPlugInIOCycleInfo cycle{};
    clearLines();
    server->run([&] {
        EXPECT_EQ(
            driver().BeginIOOperation(ref(), 32, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle),
            kNotRunning);
        // Both buffers are null here, so the state has to be checked before they are used.
        EXPECT_EQ(driver().DoIOOperation(ref(), 32, 33, 0, kAudioServerPlugInIOOperationReadInput, 512,
                                         &cycle, nullptr, nullptr),
                  kNotRunning);
        EXPECT_EQ(driver().EndIOOperation(ref(), 32, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle),
                  0);
        // The same device and operation as above, but without cycle information: the argument is
        // checked before the running state, so the error is a different one.
        EXPECT_EQ(
            driver().BeginIOOperation(ref(), 32, 0, kAudioServerPlugInIOOperationReadInput, 512, nullptr),
            kIllegal);
        Boolean willDo = true, inPlace = false;
        EXPECT_EQ(driver().WillDoIOOperation(ref(), 32, 0, kAudioServerPlugInIOOperationWriteMix, &willDo,
                                             &inPlace),
                  0);
    });
    // Statuses are logged in hexadecimal and are four characters each: 73746F70 spells 'stop' (not
    // running), 6E6F7065 spells 'nope' (illegal operation).
    EXPECT_THAT(lines(), Contains("QsASPlugInBeginIOOperation returns 73746F70"));
    EXPECT_THAT(lines(), Contains("QsASPlugInDoIOOperation returns 73746F70"));
    EXPECT_THAT(lines(), Contains("QsASPlugInBeginIOOperation returns 6E6F7065"));
    // Calls that succeed leave no "returns" line, which keeps the log quiet in normal IO.
    EXPECT_EQ(count("QsASPlugInEndIOOperation returns"), 0u);
    EXPECT_EQ(count("QsASPlugInWillDoIOOperation returns"), 0u);
}

// A later Initialize does nothing once one has gone through, so the refused call must not count as
// the first. The correct call that follows still has to find the plugged device.
TEST_F(DriverInterface, InitializeWithAWrongReferenceStartsNothing) {
    plug();
    start();
    EXPECT_EQ(server->run([&] { return driver().Initialize(wrong(), server->hostInterface()); }), kBadObject);
    EXPECT_THAT(lines(), Contains("QsASPlugInInitialize: bad driver reference"));
    EXPECT_TRUE(server->deviceList().empty());
    EXPECT_EQ(server->initialize(), 0);
    EXPECT_EQ(server->deviceList(), std::vector<AudioObjectID>{32});
}

}  // namespace
