// A dummy driver and user client driven only through user-space IOKit, as
// the plug-ins, the MIDI driver and the control panel drive the kernel
// extension.
#include <gmock/gmock.h>

#include <IOKit/IOKitLib.h>
#include <sim/Clock.h>
#include <sim/CoreFoundationSim.h>
#include <sim/IOKitUser.h>
#include <sim/Task.h>

#include <atomic>
#include <cstring>

#include "DummyDriver.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// Drives a dummy kernel driver through the user-space IOKit calls, so that calls, mappings and
// messages cross between a process and the kernel. The fixture enters a simulated task, installs
// the dummy and puts a notification port on the current run loop, where kernel events wait until
// the loop runs. Callbacks fill a Matches, Interest or PowerApp record passed as their refcon, and
// the test reads it afterwards. What IOKit and Core Foundation hand out must be released by the
// test, because TearDown compares the live counts with those taken in SetUp.
uint64_t ms(uint64_t n) {
    return n * sim::kNsPerMs;
}

// Runs the current thread's run loop for `seconds` of machine time.
void runLoopFor(double seconds) {
    // The last argument is false so that the loop runs for the whole time instead of returning
    // after the first source it handles.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, seconds, false);
}

struct Matches {
    std::vector<std::string> classes;
    std::vector<io_service_t> services;  // one reference each
    int callbacks = 0;
};

// Takes every service out of the iterator and keeps the references for releaseAll. Emptying it
// also arms the notification again: a callback that left entries behind would hear of no further
// services.
void drainInto(void* refcon, io_iterator_t iterator) {
    auto* m = static_cast<Matches*>(refcon);
    ++m->callbacks;
    while (io_service_t s = IOIteratorNext(iterator)) {
        io_name_t cls;
        IOObjectGetClass(s, cls);
        m->classes.push_back(cls);
        m->services.push_back(s);
    }
}

void releaseAll(Matches& m) {
    for (io_service_t s : m.services) IOObjectRelease(s);
    // Clearing the list makes a second call harmless, so TearDown can release whatever a test has
    // not.
    m.services.clear();
}

struct Interest {
    std::vector<uint32_t> types;
    std::vector<std::vector<uint8_t>> records;
    std::vector<bool> onSimulatedThread;
    // Callbacks may run on another thread. The count is raised last, after the lists are filled,
    // so a test that sees the expected count can read the entries.
    std::atomic<int> count{0};
};

void onInterest(void* refcon, io_service_t, uint32_t type, void* argument) {
    auto* in = static_cast<Interest*>(refcon);
    in->types.push_back(type);
    in->onSimulatedThread.push_back(sim::isSimulatedThread());
    if (type == kIOMessageServicePropertyChange && argument) {
        uint32_t size;
        // A record begins with its own size in bytes, which tells how much to copy. A test reads
        // the bytes only after the callback has returned, so they can't stay in the caller's
        // buffer.
        std::memcpy(&size, argument, 4);
        auto* bytes = static_cast<uint8_t*>(argument);
        in->records.emplace_back(bytes, bytes + size);
    }
    ++in->count;
}

// The process that uses the device, with its notification port on the
// main run loop.
class UserIOKitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The three counts are taken before the fixture creates anything, so that its own task,
        // port and driver must also be gone when TearDown compares.
        m_objects = dummy::liveKernelObjects();
        m_handles = sim::liveIOKitHandles();
        m_cf = sim::liveCFObjects();
        dummy::clearEvents();
        task = sim::createTask(700, "coreaudiod");
        // From here until the scope is deleted, IOKit calls are made as this task, and handles
        // belong to it.
        scope = new sim::TaskScope(task);
        port = IONotificationPortCreate(kIOMasterPortDefault);
        CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port),
                           kCFRunLoopDefaultMode);
        dummy::install();
    }
    void TearDown() override {
        releaseAll(published);
        releaseAll(terminated);
        // Both iterators stay 0 in tests that don't call watch.
        if (publishIt) IOObjectRelease(publishIt);
        if (terminateIt) IOObjectRelease(terminateIt);
        dummy::unplug();
        dummy::uninstall();
        IONotificationPortDestroy(port);
        // One pass without waiting lets the run loop deal with anything still pending before the
        // objects are counted.
        runLoopFor(0);
        delete scope;
        sim::killTask(task);
        sim::releaseTask(task);
        // Simulated threads may still hold references, so they must have ended before the three
        // counts are compared.
        EXPECT_TRUE(sim::waitForThreadsToEnd(ms(1000)));
        EXPECT_EQ(sim::liveIOKitHandles(), m_handles) << "handles left behind";
        EXPECT_EQ(dummy::liveKernelObjects(), m_objects) << "kernel objects left behind";
        EXPECT_EQ(sim::liveCFObjects(), m_cf) << "CF objects left behind";
    }

    // Publish and terminate notifications for the dummy's class, armed.
    void watch() {
        // The matching dictionary is used up by the call, whether it succeeds or not, so nothing
        // here releases it.
        ASSERT_EQ(
            IOServiceAddMatchingNotification(port, kIOPublishNotification, IOServiceMatching("DummyService"),
                                             drainInto, &published, &publishIt),
            kIOReturnSuccess);
        ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOTerminatedNotification,
                                                   IOServiceMatching("DummyService"), drainInto, &terminated,
                                                   &terminateIt),
                  kIOReturnSuccess);
        // Nothing is delivered until the new iterators have been emptied once, so this is done by
        // hand straight after registering.
        drainInto(&published, publishIt);
        drainInto(&terminated, terminateIt);
        // The two calls above were counted as well. After the reset the counts cover only what the
        // run loop delivers.
        published.callbacks = terminated.callbacks = 0;
    }

    // Returns a reference that the test must release with IOObjectRelease.
    io_service_t plugAndFind() {
        dummy::plug();
        io_service_t s = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("DummyService"));
        EXPECT_NE(s, 0u);
        return s;
    }

    // The caller owns the connection and ends it with IOServiceClose. A failed open is reported
    // here and gives 0.
    io_connect_t open(io_service_t service, uint32_t type = 0) {
        io_connect_t c = 0;
        EXPECT_EQ(IOServiceOpen(service, mach_task_self(), type, &c), kIOReturnSuccess);
        return c;
    }

    task_t task = nullptr;
    sim::TaskScope* scope = nullptr;
    IONotificationPortRef port = nullptr;
    Matches published, terminated;
    io_iterator_t publishIt = 0, terminateIt = 0;

  private:
    int m_objects = 0;
    size_t m_handles = 0;
    long m_cf = 0;
};

}  // namespace

TEST_F(UserIOKitTest, PublishAndTerminateNotificationsComeOnTheRunLoop) {
    watch();
    dummy::plug();
    EXPECT_EQ(published.callbacks, 0);  // queued, not called from inside the kernel
    runLoopFor(0.01);
    EXPECT_EQ(published.callbacks, 1);
    ASSERT_THAT(published.classes, ElementsAre("DummyService"));
    io_service_t s = published.services[0];
    EXPECT_TRUE(IOObjectConformsTo(s, "DummyService"));
    EXPECT_TRUE(IOObjectConformsTo(s, "IOService"));
    EXPECT_FALSE(IOObjectConformsTo(s, "IOUserClient"));
    CFStringRef cls = IOObjectCopyClass(s);
    EXPECT_TRUE(CFEqual(cls, CFSTR("DummyService")));
    CFRelease(cls);

    // One kernel object, one name in this task.
    io_service_t again = IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("DummyService"));
    // The name is the same, but each lookup adds a reference to it, so this one is released
    // separately from the one that published holds.
    EXPECT_EQ(again, s);
    EXPECT_TRUE(IOObjectIsEqualTo(again, s));
    IOObjectRelease(again);
    io_iterator_t none = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("NoSuchClass"), &none),
              kIOReturnSuccess);
    // A class without any service is not an error. The call succeeds with an empty iterator, which
    // still has to be released.
    EXPECT_EQ(IOIteratorNext(none), 0u);
    IOObjectRelease(none);

    dummy::unplug();
    runLoopFor(0.01);
    ASSERT_EQ(terminated.services.size(), 1u);
    // The published reference keeps s usable after the unplug, so the terminated service can be
    // compared with it.
    EXPECT_TRUE(IOObjectIsEqualTo(terminated.services[0], s));
}

TEST_F(UserIOKitTest, AFirstPublishIteratorStartsWithTheServicesPresent) {
    dummy::plug();
    Matches first;
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceAddMatchingNotification(port, kIOFirstPublishNotification,
                                               IOServiceMatching("DummyService"), drainInto, &first, &it),
              kIOReturnSuccess);
    // The service was there before the registration, so it comes out of the iterator directly,
    // without running the loop.
    drainInto(&first, it);
    EXPECT_THAT(first.classes, ElementsAre("DummyService"));
    releaseAll(first);
    IOObjectRelease(it);
    EXPECT_EQ(IOServiceAddMatchingNotification(port, "NoSuchNotification", IOServiceMatching("DummyService"),
                                               drainInto, &first, &it),
              kIOReturnUnsupported);
}

TEST_F(UserIOKitTest, OpeningATypeReachesTheProviderAndARefusedTypeFails) {
    io_service_t s = plugAndFind();
    io_connect_t c = open(s, 1);
    io_connect_t refused = 0;
    EXPECT_EQ(IOServiceOpen(s, mach_task_self(), 9, &refused), kIOReturnBadArgument);
    EXPECT_EQ(refused, 0u);
    // The refused type is listed too, which shows that the provider made the decision and not the
    // user-space call.
    EXPECT_THAT(dummy::events(), ElementsAre("newUserClient 1", "newUserClient 9"));
    EXPECT_THAT(dummy::connectionPids(), ElementsAre(700));
    io_service_t provider = 0;
    ASSERT_EQ(IOConnectGetService(c, &provider), kIOReturnSuccess);
    // The connection leads back to the same name, with a further reference that is released below.
    EXPECT_EQ(provider, s);
    IOObjectRelease(provider);
    EXPECT_EQ(IOServiceClose(c), kIOReturnSuccess);
    EXPECT_EQ(IOServiceClose(c), kIOReturnBadArgument);  // the name went with the close
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, AStructureMethodRoundTripsAndTheClientChecksTheSizes) {
    io_service_t s = plugAndFind();
    io_connect_t c = open(s);
    // The buffers have one byte more than a record, so the oversized call further down still stays
    // inside them.
    uint8_t in[dummy::kRecordSize + 1] = {}, out[dummy::kRecordSize + 1];
    uint32_t request = 6;
    std::memcpy(in, &request, 4);
    in[200] = 0x77;

    size_t outSize = dummy::kRecordSize;
    ASSERT_EQ(IOConnectCallStructMethod(c, 0, in, dummy::kRecordSize, out, &outSize), kIOReturnSuccess);
    EXPECT_EQ(outSize, dummy::kRecordSize);
    uint32_t answer;
    std::memcpy(&answer, out, 4);
    // The dummy answers the first word with 1000 added, so 6 gives 1006, while byte 200 comes back
    // as it was sent.
    EXPECT_EQ(answer, 1006u);
    EXPECT_EQ(out[200], 0x77);

    // The sizes reach the client as given; its own checks refuse them, and a
    // failed call leaves the caller's buffers alone.
    for (size_t inSize : {dummy::kRecordSize - 1, dummy::kRecordSize + 1}) {
        // The 0xEE filling shows whether a refused call wrote to the output. outSize is set again
        // in each round because the call can change it.
        std::memset(out, 0xEE, sizeof out);
        outSize = dummy::kRecordSize;
        EXPECT_EQ(IOConnectCallStructMethod(c, 0, in, inSize, out, &outSize), kIOReturnBadArgument);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(outSize, dummy::kRecordSize);
    }
    IOByteCount byteCount = dummy::kRecordSize;
    // The older call takes both sizes ahead of the buffers, and its output size is again read and
    // written through a pointer.
    EXPECT_EQ(IOConnectMethodStructureIStructureO(c, 0, dummy::kRecordSize, &byteCount, in, out),
              kIOReturnSuccess);
    EXPECT_EQ(byteCount, dummy::kRecordSize);
    byteCount = dummy::kRecordSize - 8;
    EXPECT_EQ(IOConnectMethodStructureIStructureO(c, 0, dummy::kRecordSize, &byteCount, in, out),
              kIOReturnBadArgument);
    IOServiceClose(c);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, DispatchTableEntriesHaveTheirCountsAndSizesChecked) {
    io_service_t s = plugAndFind();
    io_connect_t c = open(s);
    uint64_t in[2] = {41, 0}, out[2] = {};
    uint32_t outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 1, in, 1, out, &outCount), kIOReturnSuccess);
    EXPECT_EQ(out[0], 42u);
    // outCount says how much room there is on the way in and how much was returned on the way out,
    // so it is set before each check that depends on it.
    outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 1, in, 2, out, &outCount), kIOReturnBadArgument);
    outCount = 2;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 1, in, 1, out, &outCount), kIOReturnBadArgument);

    uint8_t block[dummy::kRecordSize] = {9}, reply[dummy::kRecordSize] = {};
    size_t replySize = sizeof reply;
    EXPECT_EQ(IOConnectCallMethod(c, 2, nullptr, 0, block, sizeof block, nullptr, nullptr, reply, &replySize),
              kIOReturnSuccess);
    EXPECT_EQ(reply[0], 9);
    // Selector 2 wants a full record both ways. First the output is too small, then the input,
    // with the other one correct each time.
    replySize = 100;
    EXPECT_EQ(IOConnectCallMethod(c, 2, nullptr, 0, block, sizeof block, nullptr, nullptr, reply, &replySize),
              kIOReturnBadArgument);
    replySize = sizeof reply;
    EXPECT_EQ(IOConnectCallMethod(c, 2, nullptr, 0, block, 100, nullptr, nullptr, reply, &replySize),
              kIOReturnBadArgument);

    // The client's identity is a kernel address: the same on every call,
    // useless as a pointer here.
    uint64_t id1 = 0, id2 = 0;
    // The count was last set to 2 for the refused call, but selector 3 returns a single scalar.
    outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(c, 3, nullptr, 0, &id1, &outCount), kIOReturnSuccess);
    EXPECT_EQ(IOConnectCallScalarMethod(c, 3, nullptr, 0, &id2, &outCount), kIOReturnSuccess);
    EXPECT_NE(id1, 0u);
    EXPECT_EQ(id1, id2);
    // An unknown selector on a live connection is unsupported, whereas a name that is no
    // connection at all is a bad argument.
    EXPECT_EQ(IOConnectCallScalarMethod(c, 9, nullptr, 0, nullptr, nullptr), kIOReturnUnsupported);
    EXPECT_EQ(IOConnectCallScalarMethod(0x4242, 1, in, 1, out, &outCount), kIOReturnBadArgument);
    IOServiceClose(c);
    IOObjectRelease(s);
}

// A test reads back what a process sent on each of its connections, and
// what came back, in the order the calls returned.
TEST_F(UserIOKitTest, TheCallRecorderKeepsEachConnectionsCalls) {
    io_service_t s = plugAndFind();
    // This connection is opened before recording starts, to see later how the recorder describes
    // one whose opening it missed.
    io_connect_t before = open(s);
    uint64_t in[1] = {41}, out[1] = {};
    uint32_t outCount = 1;
    EXPECT_EQ(IOConnectCallScalarMethod(before, 1, in, 1, out, &outCount), kIOReturnSuccess);
    EXPECT_TRUE(sim::connectionCalls(task).empty());  // not recording yet

    sim::recordConnectionCalls(true);
    io_connect_t a = open(s, 0), b = open(s, 0);
    uint8_t block[dummy::kRecordSize] = {}, reply[dummy::kRecordSize] = {};
    uint32_t request = 6;
    std::memcpy(block, &request, 4);
    size_t replySize = sizeof reply;
    EXPECT_EQ(IOConnectCallStructMethod(a, 0, block, sizeof block, reply, &replySize), kIOReturnSuccess);
    EXPECT_EQ(IOConnectCallScalarMethod(b, 1, in, 1, out, &outCount), kIOReturnSuccess);
    // Both sizes are 100 here, so the dummy refuses the call. It must be recorded all the same,
    // with its result and its input.
    replySize = 100;
    EXPECT_EQ(IOConnectCallStructMethod(a, 0, block, 100, reply, &replySize), kIOReturnBadArgument);
    EXPECT_EQ(IOConnectCallScalarMethod(before, 1, in, 1, out, &outCount), kIOReturnSuccess);
    sim::recordConnectionCalls(false);
    EXPECT_EQ(IOConnectCallScalarMethod(a, 1, in, 1, out, &outCount), kIOReturnSuccess);

    const std::vector<sim::ConnectionCall> all = sim::connectionCalls(task);
    // Four calls fall between switching the recorder on and off: two on a, one on b and one on
    // before. The first call on before and the last on a lie outside and are left out.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(sim::connectionCalls().size(), 4u);
    const std::vector<sim::ConnectionCall> onA = sim::connectionCalls(task, a);
    ASSERT_EQ(onA.size(), 2u);
    EXPECT_EQ(onA[0].type, 0u);
    EXPECT_EQ(onA[0].selector, 0u);
    EXPECT_EQ(onA[0].structIn.size(), dummy::kRecordSize);
    ASSERT_EQ(onA[0].structOut.size(), dummy::kRecordSize);
    uint32_t answer;
    std::memcpy(&answer, onA[0].structOut.data(), 4);
    EXPECT_EQ(answer, 1006u);
    EXPECT_EQ(onA[1].result, kIOReturnBadArgument);
    EXPECT_EQ(onA[1].structIn.size(), 100u);
    EXPECT_TRUE(onA[1].structOut.empty());  // nothing comes back from a refused call
    const std::vector<sim::ConnectionCall> onB = sim::connectionCalls(task, b);
    ASSERT_EQ(onB.size(), 1u);
    EXPECT_EQ(onB[0].scalarsIn, std::vector<uint64_t>{41});
    EXPECT_EQ(onB[0].scalarsOut, std::vector<uint64_t>{42});
    EXPECT_EQ(sim::connectionCalls(task, before).at(0).type, ~0u);  // opened before recording
    // Stopping the recorder keeps what it has collected, so the list must be cleared or later
    // tests would find these calls.
    sim::clearConnectionCalls();
    EXPECT_TRUE(sim::connectionCalls().empty());
    for (io_connect_t c : {before, a, b}) IOServiceClose(c);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, MappedMemoryIsSeenFromBothSidesAtDifferentAddresses) {
    io_service_t s = plugAndFind();
    // Two connections of one task map the same shared memory, and each gets an address of its own.
    io_connect_t a = open(s), b = open(s);
    mach_vm_address_t atA = 0, atB = 0;
    mach_vm_size_t sizeA = 0, sizeB = 0;
    ASSERT_EQ(IOConnectMapMemory64(a, dummy::kSharedType, mach_task_self(), &atA, &sizeA, kIOMapAnywhere),
              kIOReturnSuccess);
    vm_address_t at32 = 0;
    vm_size_t size32 = 0;
    ASSERT_EQ(IOConnectMapMemory(b, dummy::kSharedType, mach_task_self(), &at32, &size32, kIOMapAnywhere),
              kIOReturnSuccess);
    // The older call uses vm_address_t and vm_size_t, so its results are widened before they are
    // compared with the 64-bit ones.
    atB = at32;
    sizeB = size32;
    EXPECT_EQ(sizeA, dummy::kSharedSize);
    EXPECT_EQ(sizeB, dummy::kSharedSize);
    uint8_t* kernel = dummy::kernelSharedMemory();
    auto* userA = reinterpret_cast<uint8_t*>(atA);
    auto* userB = reinterpret_cast<uint8_t*>(atB);
    EXPECT_NE(userA, kernel);
    EXPECT_NE(userA, userB);

    // A write through one mapping must show in the kernel and in the other mapping. The last byte,
    // written from the kernel, shows that the sharing reaches the end.
    userA[10] = 0x11;
    EXPECT_EQ(kernel[10], 0x11);
    EXPECT_EQ(userB[10], 0x11);
    kernel[dummy::kSharedSize - 1] = 0x22;
    EXPECT_EQ(userA[dummy::kSharedSize - 1], 0x22);

    mach_vm_address_t priv = 0;
    mach_vm_size_t privSize = 0;
    ASSERT_EQ(
        IOConnectMapMemory64(a, dummy::kPrivateType, mach_task_self(), &priv, &privSize, kIOMapAnywhere),
        kIOReturnSuccess);
    EXPECT_EQ(privSize, dummy::kPrivateSize);
    mach_vm_address_t bad = 0;
    EXPECT_EQ(IOConnectMapMemory64(a, 7, mach_task_self(), &bad, &privSize, kIOMapAnywhere),
              kIOReturnBadArgument);

    EXPECT_EQ(IOConnectUnmapMemory64(a, dummy::kSharedType, mach_task_self(), atA), kIOReturnSuccess);
    // The first call has removed the mapping, so the same address is no longer known for this
    // type.
    EXPECT_EQ(IOConnectUnmapMemory64(a, dummy::kSharedType, mach_task_self(), atA), kIOReturnBadArgument);
    IOServiceClose(a);  // its private mapping goes with it
    // The shared mapping made through b was never removed by hand either. The close has to take it
    // down, or the counts in TearDown would differ.
    IOServiceClose(b);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, AStateChangeMessageArrivesLaterWithItsThirtySixBytes) {
    io_service_t s = plugAndFind();
    Interest interest;
    io_object_t n = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(port, s, kIOGeneralInterest, onInterest, &interest, &n),
              kIOReturnSuccess);
    // The last argument false sends from this thread. Delivery still waits for the run loop, so
    // the count is 0 until it runs.
    dummy::sendStateChange(3, 5, false);  // even from the caller's own thread
    EXPECT_EQ(interest.count, 0);
    runLoopFor(0.01);
    ASSERT_EQ(interest.count, 1);
    EXPECT_EQ(interest.types[0], kIOMessageServicePropertyChange);
    ASSERT_EQ(interest.records.size(), 1u);
    ASSERT_EQ(interest.records[0].size(), 36u);
    uint32_t type, value;
    // The size fills bytes 0 to 3 of the record, the type bytes 4 to 7 and the value bytes 8 to
    // 11.
    std::memcpy(&type, interest.records[0].data() + 4, 4);
    std::memcpy(&value, interest.records[0].data() + 8, 4);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(value, 5u);
    EXPECT_FALSE(interest.onSimulatedThread[0]);  // on the run loop's thread

    dummy::sendStateChange(14, 0);  // from a kernel thread
    // With true as the last argument the loop returns once it has handled a source, so the full
    // second passes only if no message comes.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1.0, true);
    EXPECT_EQ(interest.count, 2);

    // A released notification hears nothing more, also what was queued.
    dummy::sendStateChange(2, 0, false);
    IOObjectRelease(n);
    runLoopFor(0.01);
    EXPECT_EQ(interest.count, 2);

    dummy::unplug();  // terminated: no interest left to register
    // The test still holds the name s, but the service behind it has ended. The failed call gives
    // no notification, so n is not released again.
    EXPECT_EQ(IOServiceAddInterestNotification(port, s, kIOGeneralInterest, onInterest, &interest, &n),
              kIOReturnNotPermitted);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, APortOnADispatchQueueDeliversOnAnotherThreadInOrder) {
    io_service_t s = plugAndFind();
    IONotificationPortRef queued = IONotificationPortCreate(kIOMasterPortDefault);
    // This is only a made-up address that tells one queue from another. It must never be used as a
    // real queue.
    auto* queue = reinterpret_cast<dispatch_queue_t>(uintptr_t(0x5150));
    IONotificationPortSetDispatchQueue(queued, queue);
    Interest interest;
    io_object_t n = 0;
    ASSERT_EQ(IOServiceAddInterestNotification(queued, s, kIOGeneralInterest, onInterest, &interest, &n),
              kIOReturnSuccess);
    for (uint32_t i = 0; i < 3; ++i) dummy::sendStateChange(100 + i, i, false);
    // Messages for a queue need no run loop. Settling lets the simulated threads deliver them
    // before the record is read.
    sim::Clock::settle();
    ASSERT_EQ(interest.count, 3);
    EXPECT_THAT(interest.onSimulatedThread, ElementsAre(true, true, true));
    uint32_t third;
    std::memcpy(&third, interest.records[2].data() + 4, 4);
    // The types were sent as 100, 101 and 102, so 102 in the third record shows that the order was
    // kept.
    EXPECT_EQ(third, 102u);
    IOObjectRelease(n);
    IONotificationPortDestroy(queued);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, CloseReachesClientCloseAndATaskDeathReachesClientDied) {
    io_service_t s = plugAndFind();
    io_connect_t c = open(s);
    IOServiceClose(c);
    EXPECT_THAT(dummy::events(), Contains("clientClose"));
    dummy::clearEvents();

    // Another process opens, maps, and dies without closing.
    size_t before = sim::liveIOKitHandles();
    task_t other = sim::createTask(701, "Tembra Orvex MIDI");
    {
        // Calls in this block are made as the other process. The scope ends before that task is
        // killed, which puts this thread back into the fixture's task.
        sim::TaskScope in(other);
        io_service_t mine =
            IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("DummyService"));
        io_connect_t oc = 0;
        ASSERT_EQ(IOServiceOpen(mine, mach_task_self(), 0, &oc), kIOReturnSuccess);
        mach_vm_address_t at = 0;
        mach_vm_size_t size = 0;
        ASSERT_EQ(IOConnectMapMemory64(oc, dummy::kSharedType, mach_task_self(), &at, &size, kIOMapAnywhere),
                  kIOReturnSuccess);
        EXPECT_GT(sim::liveIOKitHandles(), before);
    }
    sim::killTask(other);
    // A death is reported first as clientDied and then as clientClose, so a client that cleans up
    // in both must expect the second call.
    EXPECT_THAT(dummy::events(), ElementsAre("newUserClient 0", "clientDied", "clientClose"));
    // The service, the connection and the mapping were never given back by hand. Killing the task
    // has to bring the count down again.
    EXPECT_EQ(sim::liveIOKitHandles(), before);
    sim::releaseTask(other);

    // A connection whose last name goes without a close dies too.
    dummy::clearEvents();
    io_connect_t dropped = open(s);
    // Dropping the last reference in place of IOServiceClose gives the same events as the death of
    // the process.
    IOObjectRelease(dropped);
    EXPECT_THAT(dummy::events(), ElementsAre("newUserClient 0", "clientDied", "clientClose"));
    IOObjectRelease(s);
}

namespace {

struct PowerApp {
    // The callback needs this connection to answer. It is filled in from the result of the
    // registration, before any power change is started.
    io_connect_t root = 0;
    std::vector<uint32_t> heard;
};

// Notes each message and allows the two that wait for an answer, handing the argument back as the
// id of the change. Without that reply the sleep would last until the timeout.
void onPower(void* refcon, io_service_t, uint32_t type, void* argument) {
    auto* app = static_cast<PowerApp*>(refcon);
    app->heard.push_back(type);
    if (type == kIOMessageSystemWillSleep || type == kIOMessageCanSystemSleep)
        IOAllowPowerChange(app->root, reinterpret_cast<intptr_t>(argument));
}

}  // namespace

TEST_F(UserIOKitTest, SleepAndWakeReachTheInterestedDriverAndTheApplication) {
    io_service_t s = plugAndFind();
    PowerApp app;
    IONotificationPortRef powerPort = nullptr;
    io_object_t notifier = 0;
    app.root = IORegisterForSystemPower(&app, &powerPort, onPower, &notifier);
    ASSERT_NE(app.root, 0u);
    ASSERT_NE(powerPort, nullptr);
    // The main thread is about to block in sleep: the application answers
    // from a queue.
    IONotificationPortSetDispatchQueue(powerPort, reinterpret_cast<dispatch_queue_t>(uintptr_t(0x5151)));
    // The timeout of 30 s is far above the limit of one second below, so an answer that never
    // arrived would fail the test.
    dummy::setPowerResponseTimeoutMs(30000);

    uint64_t before = sim::Clock::now();
    EXPECT_TRUE(dummy::sleep());
    EXPECT_LT(sim::Clock::now() - before, ms(1000));  // answered, not timed out
    dummy::wake();
    // The sleep has already waited for its answer, but the messages sent on waking need none, so
    // they may still be on their way to the queue.
    sim::Clock::settle();
    EXPECT_THAT(app.heard, ElementsAre(kIOMessageSystemWillSleep, kIOMessageSystemWillPowerOn,
                                       kIOMessageSystemHasPoweredOn));
    std::vector<std::string> power;
    for (auto& e : dummy::events())
        if (e.rfind("power", 0) == 0) power.push_back(e);
    // Other events, such as those from opening, are filtered out. The driver hears will before did
    // on the way down and again on the way up, always on the power thread.
    EXPECT_THAT(power, ElementsAre("power will 4 2 power-thread", "power did 4 2 power-thread",
                                   "power will 134 3 power-thread", "power did 134 3 power-thread"));

    EXPECT_EQ(IODeregisterForSystemPower(&notifier), kIOReturnSuccess);
    // Deregistering also clears the caller's variable, so there is no notifier left to release.
    // The root connection and the port remain and are given back separately.
    EXPECT_EQ(notifier, 0u);
    IOServiceClose(app.root);
    IONotificationPortDestroy(powerPort);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, RegistryPropertiesArriveAsCoreFoundationCopies) {
    io_service_t s = plugAndFind();
    CFTypeRef uid = IORegistryEntryCreateCFProperty(s, CFSTR("deviceUID"), kCFAllocatorDefault, 0);
    ASSERT_NE(uid, nullptr);
    EXPECT_TRUE(CFEqual(uid, CFSTR("CH -4711")));
    CFRelease(uid);
    EXPECT_EQ(IORegistryEntryCreateCFProperty(s, CFSTR("NoSuchKey"), kCFAllocatorDefault, 0), nullptr);

    CFMutableDictionaryRef all = nullptr;
    // The dictionary is a copy that the test owns. Values looked up in it are only borrowed, so
    // they are not released and must not be used once it is gone.
    ASSERT_EQ(IORegistryEntryCreateCFProperties(s, &all, kCFAllocatorDefault, 0), kIOReturnSuccess);
    auto status = static_cast<CFNumberRef>(CFDictionaryGetValue(all, CFSTR("ConfigStatus")));
    UInt32 word = 0;
    ASSERT_NE(status, nullptr);
    // The number type is signed, but the word is read into an unsigned variable, so its 32 bits
    // compare directly with 0xE0000001.
    EXPECT_TRUE(CFNumberGetValue(status, kCFNumberSInt32Type, &word));
    EXPECT_EQ(word, 0xE0000001u);
    auto settings = static_cast<CFDictionaryRef>(CFDictionaryGetValue(all, CFSTR("ChannelSettings")));
    ASSERT_NE(settings, nullptr);
    SInt32 rate = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(CFDictionaryGetValue(settings, CFSTR("Frequency"))),
                     kCFNumberSInt32Type, &rate);
    EXPECT_EQ(rate, 48000);
    // The personality came along, as it does for every matched driver.
    EXPECT_TRUE(CFDictionaryContainsKey(all, CFSTR("CFBundleIdentifier")));
    CFRelease(all);

    SInt32 one = 1;
    CFNumberRef value = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    EXPECT_EQ(IORegistryEntrySetCFProperty(s, CFSTR("Settable"), value), kIOReturnSuccess);
    // The driver decides which keys it accepts. One it does not take is refused with an error
    // rather than stored.
    EXPECT_EQ(IORegistryEntrySetCFProperty(s, CFSTR("Other"), value), kIOReturnUnsupported);
    CFRelease(value);
    CFTypeRef back = IORegistryEntryCreateCFProperty(s, CFSTR("Settable"), kCFAllocatorDefault, 0);
    EXPECT_NE(back, nullptr);
    if (back) CFRelease(back);
    IOObjectRelease(s);
}

TEST_F(UserIOKitTest, ParentsAndChildrenInTheServiceAndUSBPlanes) {
    io_service_t s = plugAndFind();
    io_registry_entry_t nub = 0;
    ASSERT_EQ(IORegistryEntryGetParentEntry(s, kIOServicePlane, &nub), kIOReturnSuccess);
    io_name_t name;
    IORegistryEntryGetName(nub, name);
    EXPECT_STREQ(name, "Orvex");

    io_iterator_t children = 0;
    ASSERT_EQ(IORegistryEntryGetChildIterator(nub, kIOServicePlane, &children), kIOReturnSuccess);
    io_object_t child = IOIteratorNext(children);
    // The child has the same name as s but comes with its own reference, so both are released.
    EXPECT_EQ(child, s);
    IOObjectRelease(child);
    EXPECT_EQ(IOIteratorNext(children), 0u);
    IOObjectRelease(children);

    // Walk up the USB plane as the driver counts hubs.
    std::vector<std::string> path;
    io_registry_entry_t at = nub;
    // The loop releases each entry as it leaves it, starting with the nub. The extra reference
    // keeps nub valid for the check after the loop.
    IOObjectRetain(at);
    while (at) {
        IORegistryEntryGetName(at, name);
        path.push_back(name);
        io_iterator_t parents = 0;
        ASSERT_EQ(IORegistryEntryGetParentIterator(at, kIOUSBPlane, &parents), kIOReturnSuccess);
        // The first parent is fetched before the current entry is released. At the top there is
        // none, the iterator gives 0 and the loop ends.
        io_registry_entry_t up = IOIteratorNext(parents);
        IOObjectRelease(parents);
        IOObjectRelease(at);
        at = up;
    }
    EXPECT_THAT(path, ElementsAre("Orvex", "hub", "Root"));
    io_iterator_t bad = 0;
    EXPECT_EQ(IORegistryEntryGetParentIterator(nub, "NoSuchPlane", &bad), kIOReturnBadArgument);
    IOObjectRelease(nub);

    io_registry_entry_t root = IORegistryGetRootEntry(kIOMasterPortDefault);
    EXPECT_NE(root, 0u);
    IOObjectRelease(root);
    mach_port_t master = 0;
    EXPECT_EQ(IOMasterPort(bootstrap_port, &master), KERN_SUCCESS);
    EXPECT_NE(master, 0u);
    // The master port is a Mach port right and not an IOKit object, so it is given back with
    // mach_port_deallocate.
    EXPECT_EQ(mach_port_deallocate(mach_task_self(), master), KERN_SUCCESS);
    IOObjectRelease(s);
}
