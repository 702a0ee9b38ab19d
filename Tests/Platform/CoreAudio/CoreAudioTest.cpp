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
#include <sim/Task.h>

TEST(CoreAudio, HostTimeIsTheMachineClock) {
    sim::Clock::setTimebase(125, 3);
    const UInt64 t = AudioGetCurrentHostTime();
    EXPECT_NEAR(double(AudioConvertHostTimeToNanos(t)), double(sim::Clock::now()), 42.0);
    EXPECT_EQ(AudioConvertHostTimeToNanos(AudioConvertNanosToHostTime(125000)), 125000u);
    EXPECT_DOUBLE_EQ(CAHostTimeBase::GetFrequency(), 1e9 * 3 / 125);
    sim::Clock::setTimebase(1, 1);
    EXPECT_EQ(CAHostTimeBase::ConvertToNanos(CAHostTimeBase::GetTheCurrentTime()), sim::Clock::now());
    EXPECT_EQ(CAException('!obj').GetError(), kAudioHardwareBadObjectError);
}

TEST(CAVolumeCurve, MonotoneWithExactEnds) {
    CAVolumeCurve curve;
    curve.AddRange(-24576, 0, -96.0f, 0.0f);  // 1/256 dB steps
    EXPECT_EQ(curve.ConvertRawToDB(-24576), -96.0f);
    EXPECT_EQ(curve.ConvertRawToDB(0), 0.0f);
    EXPECT_EQ(curve.ConvertScalarToRaw(0.0f), -24576);
    EXPECT_EQ(curve.ConvertScalarToRaw(1.0f), 0);
    EXPECT_EQ(curve.ConvertDBToScalar(-96.0f), 0.0f);
    EXPECT_EQ(curve.ConvertDBToScalar(0.0f), 1.0f);
    EXPECT_EQ(curve.ConvertScalarToDB(2.0f), 0.0f);  // clamped
    EXPECT_EQ(curve.ConvertDBToScalar(-200.0f), 0.0f);
    float lastDB = -1000, lastScalar = -1;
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
            CAMutex::Locker inner(m);  // already held: no second lock
        }
        EXPECT_TRUE(m.IsOwnedByCurrentThread());
        {
            CAMutex::Unlocker out(m);
            EXPECT_TRUE(m.IsFree());
        }
        EXPECT_TRUE(m.IsOwnedByCurrentThread());
    }
    EXPECT_TRUE(m.IsFree());
    bool took = false;
    EXPECT_TRUE(m.Try(took));
    EXPECT_TRUE(took);
    m.Unlock();
}

TEST(CADispatchQueue, OneGlobalSerialQueuePerProcess) {
    task_t a = sim::createTask(7101, "coreaudiod"), b = sim::createTask(7102, "other");
    CADispatchQueue *qa, *qa2, *qb;
    {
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
    qa->Dispatch(false, [&] { ++ran; });
    qa->Dispatch(true, [&] { ++ran; });
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(sim::waitForQueuesIdle(a));
    for (task_t t : {a, b}) {
        sim::killTask(t);
        sim::releaseTask(t);
    }
}
