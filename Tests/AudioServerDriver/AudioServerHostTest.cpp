// The simulated audio server's host interface, as a plug-in uses it: storage
// kept as deep copies in a file on the machine, and configuration changes
// queued and performed on the server's own queue with IO paused around them.
// A small stand-in driver in the test records what the server asks of it.
#include <gmock/gmock.h>

#include <sim/AudioServer.h>
#include <sim/Users.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ::testing::ElementsAre;

namespace {

// --- a driver that answers 'clas' of device 32 and records the rest

struct FakeDriver {
    // Guards the list of calls, which the server's threads append to while the test clears it.
    std::mutex m;
    std::vector<std::string> calls;
    bool ioRunning = false;
    std::thread::id performThread;
    // Takes the lock itself, so a caller must not hold it already: the mutex is not recursive.
    void note(const std::string& call) {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(call);
    }
} gFake;

// The table lives as long as the program, so there is nothing to count and a fixed 1 will do for
// both AddRef and Release.
ULONG fakeRefs(void*) {
    return 1;
}
OSStatus fakeStartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    gFake.ioRunning = true;
    gFake.note("start " + std::to_string(device));
    return 0;
}
OSStatus fakeStopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
    gFake.ioRunning = false;
    gFake.note("stop " + std::to_string(device));
    return 0;
}
OSStatus fakePerform(AudioServerPlugInDriverRef, AudioObjectID device, UInt64 action, void* info) {
    gFake.performThread = std::this_thread::get_id();
    char text[96];
    // The text carries the action and the address of the info, and gains a suffix if IO is still
    // running. An exact comparison with the plain text thus also proves that IO was paused.
    std::snprintf(text, sizeof text, "perform %u %llu %p%s", device, static_cast<unsigned long long>(action),
                  info, gFake.ioRunning ? " while running" : "");
    gFake.note(text);
    return 0;
}
// One property exists: the class of object 32 in the global scope. For everything else the server
// is told that there is no such property.
Boolean fakeHas(AudioServerPlugInDriverRef, AudioObjectID id, pid_t, const AudioObjectPropertyAddress* a) {
    return id == 32 && a->mSelector == kAudioObjectPropertyClass &&
           a->mScope == kAudioObjectPropertyScopeGlobal;
}
OSStatus fakeSettable(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*,
                      Boolean* out) {
    *out = false;
    return 0;
}
OSStatus fakeSize(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32,
                  const void*, UInt32* out) {
    *out = 4;
    return 0;
}
OSStatus fakeData(AudioServerPlugInDriverRef, AudioObjectID, pid_t, const AudioObjectPropertyAddress*, UInt32,
                  const void*, UInt32 size, UInt32* outSize, void* out) {
    // A buffer that is too small is refused before a byte is written; such a call is not noted as
    // a read.
    if (size < 4) return OSStatus(kAudioHardwareBadPropertySizeError);
    const UInt32 value = kAudioDeviceClassID;
    std::memcpy(out, &value, 4);
    *outSize = 4;
    gFake.note("read");
    return 0;
}

// Filled in by a lambda that runs once at start-up. The entries not set here stay null, so a test
// can use only server features that get by with these nine functions.
AudioServerPlugInDriverInterface gFakeTable = [] {
    AudioServerPlugInDriverInterface t{};
    t.AddRef = fakeRefs;
    t.Release = fakeRefs;
    t.StartIO = fakeStartIO;
    t.StopIO = fakeStopIO;
    t.PerformDeviceConfigurationChange = fakePerform;
    t.HasProperty = fakeHas;
    t.IsPropertySettable = fakeSettable;
    t.GetPropertyDataSize = fakeSize;
    t.GetPropertyData = fakeData;
    return t;
}();
// A driver reference is a pointer to a pointer to the table, so a variable must hold the inner
// pointer for as long as a server uses the driver.
AudioServerPlugInDriverInterface* gFakePtr = &gFakeTable;

class AudioServerHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process ID keeps test programs that run at the same time out of each other's files,
        // and what an earlier run left there is removed first.
        root = std::filesystem::temp_directory_path() / ("orvex-audioserver-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root);
        // Must be set before a server is made, since the storage file is looked up under this
        // root.
        sim::setFileRoot(root.string());
        std::lock_guard<std::mutex> g(gFake.m);
        gFake.calls.clear();
        gFake.ioRunning = false;
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    // A server of its own that serves the stand-in as the bundle `bundleID`.
    std::unique_ptr<sim::AudioServer> serve(const std::string& bundleID = "com.tembra.orvex.driver") {
        // Counts on across all tests: the servers get 40001, 40002 and so on, so a later server
        // looks like a new process on the same machine.
        static int nextPid = 40000;
        sim::AudioServerOptions options;
        options.pid = ++nextPid;
        auto server = std::make_unique<sim::AudioServer>(options);
        server->adoptDriver(&gFakePtr, bundleID);
        return server;
    }

    static SInt32 frequencyOf(CFPropertyListRef plist) {
        // Stays at -1 when there is no dictionary or no such key, so a missing value cannot pass
        // for a stored rate.
        SInt32 value = -1;
        auto* d = static_cast<CFDictionaryRef>(plist);
        auto* n = d ? static_cast<CFNumberRef>(CFDictionaryGetValue(d, CFSTR("Frequency"))) : nullptr;
        if (n) CFNumberGetValue(n, kCFNumberSInt32Type, &value);
        return value;
    }

    std::filesystem::path root;
};

TEST_F(AudioServerHost, StorageKeepsCopiesThatALaterServerReads) {
    auto server = serve();
    AudioServerPlugInHostRef host = server->hostInterface();
    const CFStringRef key = CFSTR("com.tembra.orvex");
    CFMutableDictionaryRef value = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                             &kCFTypeDictionaryValueCallBacks);
    SInt32 rate = 48000;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate);
    CFDictionarySetValue(value, CFSTR("Frequency"), n);
    CFRelease(n);
    ASSERT_EQ(host->WriteToStorage(host, key, value), 0);
    rate = 96000;
    n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &rate);
    // Replaces the rate in the dictionary that was already written. The reads below must still
    // give 48000, which they would not if the storage had kept a reference to this object.
    CFDictionarySetValue(value, CFSTR("Frequency"), n);  // the writer's object changes afterwards
    CFRelease(n);

    CFPropertyListRef a = nullptr, b = nullptr;
    ASSERT_EQ(host->CopyFromStorage(host, key, &a), 0);
    ASSERT_EQ(host->CopyFromStorage(host, key, &b), 0);
    EXPECT_EQ(frequencyOf(a), 48000);
    EXPECT_NE(a, b) << "each reader gets its own copy";
    EXPECT_NE(a, static_cast<CFPropertyListRef>(value));
    CFRelease(a);
    CFRelease(b);
    CFRelease(value);

    // Preset to something other than null, so the null found afterwards must have been written by
    // the call. A missing key is a success with a null result, not an error.
    CFPropertyListRef missing = CFSTR("untouched");
    EXPECT_EQ(host->CopyFromStorage(host, CFSTR("nothing here"), &missing), 0);
    EXPECT_EQ(missing, nullptr);
    // A null key and a null value are both refused, unlike a key that is merely unknown.
    EXPECT_EQ(host->CopyFromStorage(host, nullptr, &missing), OSStatus(kAudioHardwareIllegalOperationError));
    EXPECT_EQ(host->WriteToStorage(host, key, nullptr), OSStatus(kAudioHardwareIllegalOperationError));
    // The first server ends before the next one starts, so the value can reach the later server
    // only through the file.
    server->end();

    // A later server on the same machine.
    auto later = serve();
    AudioServerPlugInHostRef laterHost = later->hostInterface();
    CFPropertyListRef stored = nullptr;
    ASSERT_EQ(laterHost->CopyFromStorage(laterHost, key, &stored), 0);
    EXPECT_EQ(frequencyOf(stored), 48000);
    if (stored) CFRelease(stored);
    ASSERT_EQ(laterHost->DeleteFromStorage(laterHost, key), 0);
    later->end();

    auto third = serve();
    AudioServerPlugInHostRef thirdHost = third->hostInterface();
    stored = nullptr;
    EXPECT_EQ(thirdHost->CopyFromStorage(thirdHost, key, &stored), 0);
    EXPECT_EQ(stored, nullptr) << "deleted for good";
    third->end();
    // Deleting the key takes away the entry but leaves the storage file in place.
    EXPECT_TRUE(std::filesystem::exists(sim::hostPath(sim::AudioServerOptions().storagePath)));
}

TEST_F(AudioServerHost, EachPlugInHasItsOwnStorage) {
    // Both servers use the same file and the same key; what differs is the bundle ID, so the
    // entries must be kept apart by it.
    auto server = serve("com.example.one");
    AudioServerPlugInHostRef host = server->hostInterface();
    ASSERT_EQ(host->WriteToStorage(host, CFSTR("key"), CFSTR("one")), 0);
    server->end();
    auto other = serve("com.example.two");
    AudioServerPlugInHostRef otherHost = other->hostInterface();
    CFPropertyListRef stored = CFSTR("untouched");
    EXPECT_EQ(otherHost->CopyFromStorage(otherHost, CFSTR("key"), &stored), 0);
    EXPECT_EQ(stored, nullptr);
}

TEST_F(AudioServerHost, AConfigurationChangeRunsOnTheServersQueueWithIOPaused) {
    auto server = serve();
    AudioServerPlugInHostRef host = server->hostInterface();
    ASSERT_EQ(server->startIO(32), 0);
    uint8_t info[24];
    // A pattern of different bytes (0, 7, 14 up to 161), so that a change to the info would show
    // in the comparison with the copy. The array has to live until the change is performed,
    // because the driver gets its address.
    for (size_t i = 0; i < sizeof info; ++i) info[i] = uint8_t(i * 7);
    uint8_t original[sizeof info];
    std::memcpy(original, info, sizeof info);
    {
        // Drops the start noted above. The inner block gives the lock back before the request,
        // which the server's thread needs to note its calls.
        std::lock_guard<std::mutex> g(gFake.m);
        gFake.calls.clear();
    }
    // As the plug-in asks: from one of its threads, without waiting.
    EXPECT_EQ(server->run([&] { return host->RequestDeviceConfigurationChange(host, 32, 7, info); }), 0);
    ASSERT_TRUE(server->settle());

    char perform[96];
    std::snprintf(perform, sizeof perform, "perform 32 7 %p", static_cast<void*>(info));
    // IO paused, the change with its info as asked, IO resumed, the device read again.
    ASSERT_GE(gFake.calls.size(), 4u);
    // The first three calls are compared exactly. After them the server may read several times, so
    // of the rest only the last one is checked.
    EXPECT_THAT(std::vector<std::string>(gFake.calls.begin(), gFake.calls.begin() + 3),
                ElementsAre("stop 32", perform, "start 32"));
    EXPECT_EQ(gFake.calls.back(), "read");
    EXPECT_NE(gFake.performThread, std::this_thread::get_id());
    EXPECT_EQ(std::memcmp(info, original, sizeof info), 0) << "the change info is the plug-in's";
    const std::vector<sim::ConfigurationChange> changes = server->configurationChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes[0].performed);
    EXPECT_TRUE(changes[0].ioWasRunning);
    // Still the one start made by the test: the pause and the resume must leave the count as it
    // was.
    EXPECT_EQ(server->ioCount(32), 1);
    EXPECT_EQ(server->rereadAfterChange(32).classID, kAudioDeviceClassID);

    // Without IO running nothing is paused.
    ASSERT_EQ(server->stopIO(32), 0);
    {
        std::lock_guard<std::mutex> g(gFake.m);
        gFake.calls.clear();
    }
    // With IO stopped, the first call noted must be the change itself, without a stop before it.
    // The null info arrives as null, which this platform's %p prints as (nil).
    server->run([&] { host->RequestDeviceConfigurationChange(host, 32, 8, nullptr); });
    ASSERT_TRUE(server->settle());
    ASSERT_FALSE(gFake.calls.empty());
    EXPECT_EQ(gFake.calls[0], "perform 32 8 (nil)");
}

}  // namespace
