// CoreAudio's host time and the sample-code utilities: the volume curve's
// ends and order, the mutex's owner rules, and the global serial queue of
// each process.
#include <gtest/gtest.h>

#include <CADispatchQueue.h>
#include <CAException.h>
#include <CAHostTimeBase.h>
#include <CAMutex.h>
#include <CAVolumeCurve.h>
#include <CoreAudio/CoreAudio.h>
#include <sim/Clock.h>
#include <sim/Dispatch.h>
#include <sim/HALHost.h>
#include <sim/Task.h>

TEST(CoreAudio, HostTimeIsTheMachineClock) {
    // With this timebase a tick lasts 125/3 ns, about 41.7, so a time turned into ticks may be off
    // by up to one tick: hence the tolerance of 42. 125000 ns are exactly 3000 ticks and survive
    // the round trip, and the frequency comes to 24 MHz.
    sim::Clock::setTimebase(125, 3);
    const UInt64 t = AudioGetCurrentHostTime();
    EXPECT_NEAR(double(AudioConvertHostTimeToNanos(t)), double(sim::Clock::now()), 42.0);
    EXPECT_EQ(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(125000)), 125000u);
    EXPECT_DOUBLE_EQ(CAHostTimeBase::GetFrequency(), 1e9 * 3 / 125);
    // One tick per nanosecond lets the two times be compared exactly, and it leaves the shared
    // clock on a plain setting for later tests.
    sim::Clock::setTimebase(1, 1);
    EXPECT_EQ(CAHostTimeBase::ConvertToNanos(CAHostTimeBase::GetTheCurrentTime()), sim::Clock::now());
    EXPECT_EQ(CAException('!obj').GetError(), kAudioHardwareBadObjectError);
}

TEST(CAVolumeCurve, MonotoneWithExactEnds) {
    CAVolumeCurve curve;
    // -24576 / 256 is -96, so the raw range and the dB range describe the same span.
    curve.AddRange(-24576, 0, -96.0f, 0.0f);  // 1/256 dB steps
    EXPECT_EQ(curve.ConvertRawToDB(-24576), -96.0f);
    EXPECT_EQ(curve.ConvertRawToDB(0), 0.0f);
    EXPECT_EQ(curve.ConvertScalarToRaw(0.0f), -24576);
    EXPECT_EQ(curve.ConvertScalarToRaw(1.0f), 0);
    EXPECT_EQ(curve.ConvertDBToScalar(-96.0f), 0.0f);
    EXPECT_EQ(curve.ConvertDBToScalar(0.0f), 1.0f);
    EXPECT_EQ(curve.ConvertScalarToDB(2.0f), 0.0f);  // clamped
    EXPECT_EQ(curve.ConvertDBToScalar(-200.0f), 0.0f);
    // Both start below the curve's range, so the first sample passes.
    float lastDB = -1000, lastScalar = -1;
    // 97 does not divide the 256 steps of a dB, so the samples fall on varying fractions. The last
    // one is -35 and not 0; the ends are covered above. Equal neighbours are allowed.
    for (SInt32 raw = -24576; raw <= 0; raw += 97) {
        const float dB = curve.ConvertRawToDB(raw), s = curve.ConvertRawToScalar(raw);
        EXPECT_GE(dB, lastDB);
        EXPECT_GE(s, lastScalar);
        lastDB = dB;
        lastScalar = s;
    }
}

TEST(CAMutex, OwnerLocksOnceAndLockersNest) {
    CAMutex m("Device State");
    EXPECT_TRUE(m.IsFree());
    {
        CAMutex::Locker outer(m);
        EXPECT_TRUE(m.IsOwnedByCurrentThread());
        {
            // The end of this block must leave the mutex locked, because the inner Locker did not
            // take it; the check that follows would catch an unlock.
            CAMutex::Locker inner(m);  // already held: no second lock
        }
        EXPECT_TRUE(m.IsOwnedByCurrentThread());
        {
            // The reverse of Locker: it frees the mutex for the block and takes it again at the
            // end.
            CAMutex::Unlocker out(m);
            EXPECT_TRUE(m.IsFree());
        }
        EXPECT_TRUE(m.IsOwnedByCurrentThread());
    }
    EXPECT_TRUE(m.IsFree());
    bool took = false;
    // The result says that the thread now holds the mutex, took that this very call locked it.
    // Where took is true, the caller has to unlock.
    EXPECT_TRUE(m.Try(took));
    EXPECT_TRUE(took);
    m.Unlock();
}

TEST(CADispatchQueue, OneGlobalSerialQueuePerProcess) {
    task_t a = sim::createTask(7101, "coreaudiod"), b = sim::createTask(7102, "other");
    CADispatchQueue *qa, *qa2, *qb;
    {
        // The queue is looked up for the task in scope, so the same call gives a different one
        // under b.
        sim::TaskScope in(a);
        qa = &CADispatchQueue::GetGlobalSerialQueue();
        qa2 = &CADispatchQueue::GetGlobalSerialQueue();
    }
    {
        sim::TaskScope in(b);
        qb = &CADispatchQueue::GetGlobalSerialQueue();
    }
    EXPECT_EQ(qa, qa2);
    EXPECT_NE(qa, qb);
    int ran = 0;
    // The first argument says whether to wait. The queue is serial, so once the second call
    // returns the first block has run as well, and ran can be read.
    qa->Dispatch(false, [&] { ++ran; });
    qa->Dispatch(true, [&] { ++ran; });
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(sim::waitForQueuesIdle(a));
    for (task_t t : {a, b}) {
        sim::killTask(t);
        sim::releaseTask(t);
    }
}

TEST(CADispatchQueue, ALaterProcessOfTheSamePidHasItsOwnQueue) {
    task_t first = sim::createTask(7103, "coreaudiod");
    CADispatchQueue* before;
    {
        sim::TaskScope in(first);
        before = &CADispatchQueue::GetGlobalSerialQueue();
    }
    sim::killTask(first);
    sim::releaseTask(first);
    // Takes the pid of the first process, which is gone by now; a queue kept by pid alone would be
    // handed on to this one.
    task_t second = sim::createTask(7103, "coreaudiod");
    {
        sim::TaskScope in(second);
        CADispatchQueue& q = CADispatchQueue::GetGlobalSerialQueue();
        EXPECT_NE(&q, before);
        int ran = 0;
        // The call does not wait and the block refers to the local ran, so the queue has to be
        // idle before ran is read or goes out of scope.
        q.Dispatch(false, [&] { ++ran; });
        // The new process's own queues hold the block until it ran.
        EXPECT_TRUE(sim::waitForQueuesIdle(second));
        EXPECT_EQ(ran, 1);
    }
    sim::killTask(second);
    sim::releaseTask(second);
}

namespace {

// A host that answers every call with its own status and remembers the
// last claim's owner.
struct OneHost : sim::HALHost {
    OSStatus status = 0;
    // Counts the calls of all methods together.
    int calls = 0;
    AudioDeviceID owner = 0;
    // The id is filled in even when status is an error, so a test can check that both come
    // through.
    OSStatus claimAudioDeviceID(AudioHardwarePlugInRef, AudioDeviceID* out) override {
        ++calls;
        *out = 77;
        return status;
    }
    OSStatus claimAudioStreamID(AudioHardwarePlugInRef, AudioDeviceID o, AudioStreamID* out) override {
        ++calls;
        owner = o;
        *out = 78;
        return status;
    }
    // The comma operator counts the call first and then yields the status; the methods below do
    // the same.
    OSStatus devicesCreated(AudioHardwarePlugInRef, UInt32, const AudioDeviceID*) override {
        return ++calls, status;
    }
    OSStatus devicesDied(AudioHardwarePlugInRef, UInt32, const AudioDeviceID*) override {
        return ++calls, status;
    }
    OSStatus streamsCreated(AudioHardwarePlugInRef, AudioDeviceID, UInt32, const AudioStreamID*) override {
        return ++calls, status;
    }
    OSStatus streamsDied(AudioHardwarePlugInRef, AudioDeviceID, UInt32, const AudioStreamID*) override {
        return ++calls, status;
    }
    OSStatus devicePropertyChanged(AudioHardwarePlugInRef, AudioDeviceID, UInt32, Boolean,
                                   AudioDevicePropertyID) override {
        return ++calls, status;
    }
    OSStatus streamPropertyChanged(AudioHardwarePlugInRef, AudioDeviceID, AudioStreamID, UInt32,
                                   AudioDevicePropertyID) override {
        return ++calls, status;
    }
    OSStatus objectPropertiesChanged(AudioHardwarePlugInRef, AudioObjectID, UInt32,
                                     const AudioObjectPropertyAddress*) override {
        return ++calls, status;
    }
    OSStatus addPropertyListener(AudioHardwarePropertyID, AudioHardwarePropertyListenerProc, void*) override {
        return ++calls, status;
    }
    OSStatus removePropertyListener(AudioHardwarePropertyID, AudioHardwarePropertyListenerProc) override {
        return ++calls, status;
    }
};

}  // namespace

// The HAL plug-in calls of a process reach that process's host; a process
// without one is told the hardware is not running.
TEST(HALHost, EachProcessReachesItsOwnHost) {
    task_t a = sim::createTask(5201, "Audio MIDI Setup"), b = sim::createTask(5202, "Twitch");
    OneHost hostA;
    hostA.status = 'what';
    sim::setHALHost(a, &hostA);
    AudioDeviceID device = 0;
    AudioStreamID stream = 0;
    {
        sim::TaskScope in(a);
        EXPECT_EQ(AudioHardwareClaimAudioDeviceID(nullptr, &device), OSStatus('what'));
        // Passes on the id just claimed, 77, which owner must hold afterwards.
        EXPECT_EQ(AudioHardwareClaimAudioStreamID(nullptr, device, &stream), OSStatus('what'));
        EXPECT_EQ(AudioHardwareDevicesCreated(nullptr, 1, &device), OSStatus('what'));
        EXPECT_EQ(AudioHardwareStreamsCreated(nullptr, device, 1, &stream), OSStatus('what'));
        EXPECT_EQ(AudioHardwareDevicePropertyChanged(nullptr, device, 0, true, 'volm'), OSStatus('what'));
        EXPECT_EQ(AudioHardwareStreamPropertyChanged(nullptr, device, stream, 0, 'ssrc'), OSStatus('what'));
        EXPECT_EQ(AudioHardwareStreamsDied(nullptr, device, 1, &stream), OSStatus('what'));
        EXPECT_EQ(AudioHardwareDevicesDied(nullptr, 1, &device), OSStatus('what'));
        EXPECT_EQ(AudioObjectPropertiesChanged(nullptr, device, 0, nullptr), OSStatus('what'));
        EXPECT_EQ(AudioHardwareAddPropertyListener('dOut', nullptr, nullptr), OSStatus('what'));
        EXPECT_EQ(AudioHardwareRemovePropertyListener('dOut', nullptr), OSStatus('what'));
    }
    // One call for each of the eleven methods that OneHost overrides.
    EXPECT_EQ(hostA.calls, 11);
    EXPECT_EQ(device, 77u);
    EXPECT_EQ(hostA.owner, 77u);
    {
        sim::TaskScope in(b);
        EXPECT_EQ(AudioHardwareClaimAudioDeviceID(nullptr, &device), OSStatus(kAudioHardwareNotRunningError));
    }
    // The host is a local object, so the task must stop pointing to it before it goes out of
    // scope. The count is still 11 after this, which shows that b's call did not reach a's host.
    sim::setHALHost(a, nullptr);
    EXPECT_EQ(sim::halHost(a), nullptr);
    EXPECT_EQ(hostA.calls, 11);
    sim::releaseTask(a);
    sim::releaseTask(b);
}
