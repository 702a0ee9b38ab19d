// The HAL device's IO path against the stand-in kernel's rings: IOProcs that
// bring the stream up and take it down, the IO thread's passes, the input
// and output conversion and mix, and the latencies and format reports.
#include <gtest/gtest.h>

#include <sim/ToneIO.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "HALIOFixture.h"

namespace {

constexpr int32_t kAttach = 2, kDetach = 3, kNewSettings = 6;

// An IOProc that records each call and writes a constant to its output.
struct Recorder {
    // The IO thread fills the vectors while the test thread counts the calls, so the proc holds
    // this lock for its whole call and count() takes it too.
    std::mutex m;
    std::vector<uint64_t> calls;  // host time of each
    std::vector<AudioTimeStamp> inputTimes;
    std::vector<Float32> firstInputs;  // the first input sample of each call
    std::vector<UInt32> inputChannels;
    Float32 value = 0.25f;
    bool integer = false;  // the output as 32-bit integers

    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* input,
                         const AudioTimeStamp* inputTime, AudioBufferList* output, const AudioTimeStamp*,
                         void* data) {
        auto* self = static_cast<Recorder*>(data);
        std::lock_guard<std::mutex> g(self->m);
        self->calls.push_back(AudioGetCurrentHostTime());
        self->inputTimes.push_back(*inputTime);
        self->inputChannels.push_back(input->mBuffers[0].mNumberChannels);
        if (input->mBuffers[0].mData && input->mBuffers[0].mNumberChannels)
            self->firstInputs.push_back(static_cast<const Float32*>(input->mBuffers[0].mData)[0]);
        if (output->mBuffers[0].mData) {
            // Samples of all channels: Float32 and int32_t are both 4 bytes, so one count serves
            // both forms. In the integer form 0.25 becomes 0.25 * 2^31 = 536870912; value has to
            // stay below 1, which would no longer fit.
            const UInt32 n = output->mBuffers[0].mDataByteSize / 4;
            for (UInt32 i = 0; i < n; ++i) {
                if (self->integer)
                    static_cast<int32_t*>(output->mBuffers[0].mData)[i] = int32_t(self->value * 2147483648.0);
                else
                    static_cast<Float32*>(output->mBuffers[0].mData)[i] = self->value;
            }
            // What a proc does to the list lasts only for its call.
            output->mBuffers[0].mDataByteSize = 0;
        }
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return calls.size();
    }
};

using HALIO = HALIOFixture;

}  // namespace

// Starting goes in two steps. The host's first start maps the rings and leaves state 1; the IO
// thread then attaches and moves the state to 2. The stream serves all started procs together, so
// only the last stop detaches, and by the time it returns the detach has been sent and the state
// is 0.
TEST_F(HALIO, TheFirstStartPreparesTheLastStopDetaches) {
    Recorder a, b;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);  // the same proc: its data replaced
    AudioDeviceIOProcID second = nullptr;
    // The same function under a created ID is an entry of its own, with its own data and its own
    // start and stop; that is why two procs are counted after three calls.
    ASSERT_EQ(client->createIOProcID(id, Recorder::proc, &b, second), 0);
    EXPECT_EQ(device->countIOProcs(), 2);

    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    EXPECT_EQ(device->hardwareState(), 1u);  // prepared: the rings mapped
    EXPECT_EQ(deviceChanges(), (std::vector<std::pair<UInt32, bool>>{
                                   {'goin', false}, {'goin', true}, {'gone', false}, {'gone', true}}));
    sim::Clock::advance(30 * sim::kNsPerMs);
    EXPECT_EQ(fake::count(kAttach), 1);
    EXPECT_EQ(device->hardwareState(), 2u);
    EXPECT_TRUE(logged("ThreadRun, attach with framesize 256"));

    ASSERT_EQ(client->startDevice(id, second), 0);
    EXPECT_EQ(device->startedIOProcs(), 2);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    EXPECT_EQ(device->hardwareState(), 2u);  // one still runs
    EXPECT_EQ(fake::count(kDetach), 0);

    client->clearCalls();
    ASSERT_EQ(client->stopDevice(id, second), 0);
    EXPECT_EQ(fake::count(kDetach), 1);
    EXPECT_EQ(device->hardwareState(), 0u);
    const auto goin = deviceChanges('goin');
    ASSERT_GE(goin.size(), 2u);
    EXPECT_EQ(goin[0], std::make_pair(UInt32('goin'), false));
    EXPECT_EQ(goin[1], std::make_pair(UInt32('goin'), true));
    EXPECT_TRUE(logged("HAL: USB MUST BE STOPPED  RIGHT HERE"));
    // A second stop of a stopped proc changes nothing.
    EXPECT_EQ(client->stopDevice(id, second), 0);
    EXPECT_EQ(fake::count(kDetach), 1);
}

// A start with a null proc counts as a user of the stream without any callback. A client's proc
// that starts and stops meanwhile must leave state 2 alone, and only the null stop brings the
// detach.
TEST_F(HALIO, TheNullIOProcHoldsTheStreamUntilItsOwnStop) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    EXPECT_EQ(client->stopDevice(id, nullptr), 0);  // nothing started: nothing to do
    EXPECT_EQ(device->hardwareState(), 0u);

    ASSERT_EQ(client->startDevice(id, nullptr), 0);
    EXPECT_EQ(device->hardwareState(), 1u);
    EXPECT_EQ(device->nullIOProcStarts(), 1);
    sim::Clock::advance(30 * sim::kNsPerMs);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    EXPECT_EQ(device->hardwareState(), 2u);  // still prepared and attached
    EXPECT_EQ(fake::count(kDetach), 0);

    ASSERT_EQ(client->stopDevice(id, nullptr), 0);
    EXPECT_EQ(device->hardwareState(), 0u);
    EXPECT_EQ(fake::count(kDetach), 1);
    EXPECT_TRUE(
        logged("KVOSXDevice::onDeviceStopProcOrID !inProcID, callDetach", sim::kStandardOutputPriority));
}

// The null IOProc's stop does not take the stream from a client's IOProc
// that still runs on it.
TEST_F(HALIO, ANullStopLeavesARunningIOProcAttached) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, nullptr), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    sim::Clock::advance(30 * sim::kNsPerMs);
    // The mirror of the test above: here the null stop comes first, so the client's proc is the
    // last user and its stop sends the one detach.
    ASSERT_EQ(client->stopDevice(id, nullptr), 0);
    EXPECT_EQ(device->hardwareState(), 2u);
    EXPECT_EQ(fake::count(kDetach), 0);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    EXPECT_EQ(device->hardwareState(), 0u);
    EXPECT_EQ(fake::count(kDetach), 1);
}

// The IO thread is about to attach when a removal takes the last IOProc
// away: it finds the stream taken down when it gets the state lock.
TEST_F(HALIO, ARemovalRacingTheAttachEndsDetached) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    client->setChangeDelay(40 * sim::kNsPerMs);  // a slow host: the removal holds the lock long
    // Both calls go straight to the plug-in's table in one host-thread call. The start leaves
    // state 1, which asks the IO thread to attach; the removal then takes the stream down to 0
    // before the attach can happen. The IO thread has to look at the state again under the lock,
    // or it would attach a stream that has no procs.
    onHost([&] {
        EXPECT_EQ(client->table().DeviceStart(client->plugIn(), id, Recorder::proc), 0);
        EXPECT_EQ(device->hardwareState(), 1u);
        EXPECT_EQ(client->table().DeviceRemoveIOProc(client->plugIn(), id, Recorder::proc), 0);
    });
    client->setChangeDelay(0);
    sim::Clock::advance(100 * sim::kNsPerMs);
    EXPECT_EQ(fake::count(kAttach), 0);
    EXPECT_EQ(device->hardwareState(), 0u);
    EXPECT_EQ(device->countIOProcs(), 0);
    EXPECT_FALSE(logged("HAL: ..attaching"));
}

// With 256 frames a buffer, the 768 frames that come at once are served as two buffers in one pass
// and one in the next, 0.8 of a buffer later: 0.8 * 256 / 44100 s is about 4.6 ms, inside the 10
// ms the test waits.
TEST_F(HALIO, AnIOPassTakesAtMostTwoBuffersAndSleepsToTheDeadline) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    sim::Clock::advance(30 * sim::kNsPerMs);
    ASSERT_EQ(device->hardwareState(), 2u);
    EXPECT_EQ(a.count(), 0u);  // nothing in the ring yet
    AudioSM* output = fake::outputRing();
    ASSERT_NE(output, nullptr);
    const uint32_t written = output->mWritePos;

    // Three buffers at once.
    std::vector<int32_t> frames(3 * 256 * 2, 0x10000);
    fake::writeInput(frames.data(), 3 * 256, 44100, AudioGetCurrentHostTime());
    sim::Clock::advance(2 * sim::kNsPerMs);
    ASSERT_EQ(a.count(), 2u);
    EXPECT_EQ(a.calls[0], a.calls[1]);  // one pass
    EXPECT_EQ(output->mWritePos - written, 512u);
    EXPECT_EQ(output->mClientFramePos, 512u);  // the read position
    // The third comes at the deadline: 0.8 of a buffer after the pass.
    sim::Clock::advance(10 * sim::kNsPerMs);
    ASSERT_EQ(a.count(), 3u);
    EXPECT_EQ(a.calls[2] - a.calls[1], device->timing().mEarlyWake);
    EXPECT_EQ(output->mWritePos - written, 768u);
    // The time stamps of the three: the first, then one buffer each.
    EXPECT_EQ(a.inputTimes[0].mSampleTime, 0.0);
    // The sample time counts frames from the attach: 2 * 256 for the third call.
    EXPECT_EQ(a.inputTimes[2].mSampleTime, 512.0);
    // The three lowest bits mark the sample time, the host time and the rate scalar as valid.
    EXPECT_EQ(device->timing().mNow.mFlags, 7u);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}

TEST_F(HALIO, IOProcsGetConvertedInputAndTheirOutputsAreMixed) {
    Recorder a, b;
    a.value = 0.25f;
    b.value = 0.25f;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    AudioDeviceIOProcID second = nullptr;
    ASSERT_EQ(client->createIOProcID(id, Recorder::proc, &b, second), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    ASSERT_EQ(client->startDevice(id, second), 0);
    startFeed([](uint64_t, uint32_t) { return 0x40000000; });
    sim::Clock::advance(60 * sim::kNsPerMs);
    stopFeed();
    ASSERT_GT(a.count(), 4u);
    EXPECT_EQ(b.count(), a.count());
    // 2147483520 is 2^31 - 128, the largest Float32 below 2^31. Dividing 2^30 by it lands just
    // above 0.5, and the nearest Float32 is the value compared exactly here.
    EXPECT_EQ(a.firstInputs.back(), 0.50000006f);  // 2^30 / 2147483520
    EXPECT_EQ(a.inputChannels.back(), 2u);
    // The two outputs add up in the output ring, as 24-bit values.
    AudioSM* output = fake::outputRing();
    const uint32_t ahead = device->getOutputWriteAhead();
    EXPECT_EQ(ahead, 864u);
    // The place in the ring of the last frame written: the device writes ahead frames beyond the
    // write position, so after 256 frames from position 0 the last one is at 255 + 864 = 1119. The
    // mask replaces a modulo and needs mFrames to be a power of two.
    const uint32_t slot = (output->mWritePos - 1 + ahead) & (output->mFrames - 1);
    // 0.25 + 0.25 = 0.5, and 0.5 * 2^23 = 4194304.
    EXPECT_EQ(output->mSamples[slot * 2], 4194304);
    EXPECT_EQ(output->mSamples[slot * 2 + 1], 4194304);
    EXPECT_GT(fake::block().mClients[0].mClientWord40, 4u);  // the IO cycles counted
    onHost([&] { client->table().DeviceStop(client->plugIn(), id, Recorder::proc); });
    onHost([&] { client->table().DeviceStop(client->plugIn(), id, second); });
}

TEST_F(HALIO, InputHeldExclusivelyByAnotherClientComesAsZeros) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    sim::Clock::advance(30 * sim::kNsPerMs);       // attached before the input comes
    fake::block().mInputsExclusiveOwner = 0x55AA;  // not this connection
    startFeed([](uint64_t, uint32_t) { return 0x20000000; });
    sim::Clock::advance(60 * sim::kNsPerMs);
    stopFeed();
    ASSERT_GT(a.count(), 4u);
    for (Float32 v : a.firstInputs) EXPECT_EQ(v, 0.0f);
    // The position and the clock still move on.
    EXPECT_EQ(fake::outputRing()->mClientFramePos, 256u * a.count());
    // After n buffers the position is 256 * n, while the last stamp is that of its buffer's first
    // frame, 256 * (n - 1).
    EXPECT_EQ(a.inputTimes.back().mSampleTime, 256.0 * double(a.count() - 1));
    // This connection as the owner: the input is heard.
    fake::block().mInputsExclusiveOwner = fake::script().clientID;
    startFeed([](uint64_t, uint32_t) { return 0x20000000; });
    sim::Clock::advance(30 * sim::kNsPerMs);
    stopFeed();
    EXPECT_EQ(a.firstInputs.back(), 0.25000003f);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}

// The rings are memory any process can write: a header the kernel would not
// make stops the passes, and they go on once it is whole again.
TEST_F(HALIO, ARingHeaderThatIsNotTheKernelsIsNotRead) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    startFeed([](uint64_t f, uint32_t) { return int32_t(f); });
    sim::Clock::advance(30 * sim::kNsPerMs);
    AudioSM& input = fake::inputRing();
    const struct Case {
        const char* what;
        std::function<void(AudioSM&)> spoil;
        const char* line;
    } cases[] = {
        {"frames not a power of two", [](AudioSM& r) { r.mFrames = 1000; }, nullptr},
        {"more samples than the ring", [](AudioSM& r) { r.mFrames = 131072; }, nullptr},
        {"no channels", [](AudioSM& r) { r.mChannels = 0; }, nullptr},
        {"a published index beyond the records", [](AudioSM& r) { r.mPublished = 7; }, nullptr},
        {"another channel count", [](AudioSM& r) { r.mChannels = 4, r.mFrames = 32768; },
         "mAudioBufferIn.mBufferChannels:2 != mpAudioSM_In->mChannelsPerFrame:4"},
    };
    // Each row spoils the header, waits 30 ms, puts the header back and expects calls again. With
    // two channels 131072 frames make 262144 samples, more than the ring holds; 4 * 32768 = 131072
    // samples fit, so the last row is a well-formed header that fails just on the device's own
    // channel count, and that is the row with a line to log.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The feed must be down first, or its thread would go on changing the header while it is
        // copied, spoiled and restored.
        stopFeed();
        const AudioSM saved = input;
        c.spoil(input);
        const size_t before = a.count();
        sim::Clock::advance(30 * sim::kNsPerMs);
        EXPECT_EQ(a.count(), before);
        if (c.line) {
            EXPECT_TRUE(logged(c.line, sim::kStandardOutputPriority));
        }
        // Restores everything from mChannels to the end of the structure, the spoiled fields
        // included. The members before mChannels are left as they are.
        std::memcpy(&input.mChannels, &saved.mChannels, sizeof(AudioSM) - offsetof(AudioSM, mChannels));
        startFeed([](uint64_t f, uint32_t) { return int32_t(f); });
        sim::Clock::advance(30 * sim::kNsPerMs);
        EXPECT_GT(a.count(), before);
    }
    stopFeed();
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}

TEST_F(HALIO, ABufferSizeAskedForWhileStreamingComesAtTheNextPass) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    sim::Clock::advance(30 * sim::kNsPerMs);
    // The same size: cleared without a word.
    device->m_uPendingBufferSize = 256;
    client->clearCalls();
    sim::Clock::advance(20 * sim::kNsPerMs);
    EXPECT_EQ(device->m_uPendingBufferSize, 0u);
    EXPECT_TRUE(deviceChanges('fsiz').empty());
    EXPECT_FALSE(logged("On USB Proc, change framesize"));

    // While the stream is attached, a new size is just noted in m_uPendingBufferSize and the
    // host's call returns. The IO thread carries it out in a later pass, so m_cBufferSize is still
    // 256 right after the call.
    ASSERT_EQ(client->set(id, false, 'fsiz', UInt32(512)), 0);
    EXPECT_EQ(device->m_uPendingBufferSize, 512u);  // the stream is attached: it waits
    EXPECT_EQ(device->m_cBufferSize.getUInt32(), 256u);
    sim::Clock::advance(20 * sim::kNsPerMs);
    EXPECT_EQ(device->m_cBufferSize.getUInt32(), 512u);
    EXPECT_EQ(device->m_uPendingBufferSize, 0u);
    EXPECT_TRUE(logged("On USB Proc, change framesize from 256 to 512"));
    EXPECT_EQ(deviceChanges('fsiz'), (std::vector<std::pair<UInt32, bool>>{{'fsiz', true}, {'fsiz', false}}));
    EXPECT_EQ(device->ioBuffer(false).clientBytes(), 512u * 2 * 4);
    sim::Clock::advance(30 * sim::kNsPerMs);
    // Two stamps next to each other differ by one buffer, so the step of 512 shows that the passes
    // themselves run at the new size.
    EXPECT_EQ(a.inputTimes.back().mSampleTime - a.inputTimes[a.inputTimes.size() - 2].mSampleTime, 512.0);
    stopFeed();
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}

TEST_F(HALIO, TheCurrentTimeRunsWithTheStream) {
    AudioTimeStamp t{};
    EXPECT_EQ(client->currentTime(id, t), OSStatus('stop'));
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    sim::Clock::advance(40 * sim::kNsPerMs);
    // Without input no pass moves the timing on, so currentTime() and the values read below rest
    // on the same mNow and mLastUpdate.
    stopFeed();
    ASSERT_TRUE(device->runningStreamFlag());
    ASSERT_EQ(client->currentTime(id, t), 0);
    const TimestampFilter& timing = device->timing();
    const uint64_t elapsed = AudioGetCurrentHostTime() - timing.mLastUpdate;
    // The answer isn't the last stamp itself but that stamp moved on by the host ticks since its
    // update, and by the same ticks turned into frames for the sample time.
    EXPECT_EQ(t.mHostTime, timing.mNow.mHostTime + elapsed);
    EXPECT_EQ(t.mSampleTime, timing.mNow.mSampleTime + double(elapsed / timing.mTicksPerFrame));
    EXPECT_EQ(t.mFlags, 7u);
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}

// A stream that attaches again starts its time stamps afresh.
TEST_F(HALIO, ARestartTakesTheFirstBufferBranchAgain) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
        startFeed([](uint64_t, uint32_t) { return 0; });
        // The loop below steps 1 ms at a time and stops at the run's first call, because the
        // values checked next hold just after the first buffer: 512 is two buffers of 256 and 1280
        // is five.
        const size_t before = a.count();
        while (a.count() == before) sim::Clock::advance(sim::kNsPerMs);
        EXPECT_EQ(a.inputTimes[before].mSampleTime, 0.0);
        EXPECT_EQ(device->timing().mNow.mSampleTime, 512.0);
        EXPECT_EQ(device->timing().mOutputTime.mSampleTime, 1280.0);
        sim::Clock::advance(20 * sim::kNsPerMs);
        stopFeed();
        ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    }
}

TEST_F(HALIO, TheLatenciesOfTheDeviceFamilyAndSpeed) {
    const struct Case {
        bool highSpeed;
        uint32_t rate, frames;
        uint32_t input, output, writeAhead;
    } cases[] = {
        {true, 44100, 256, 68, 352, 864},  {true, 48000, 1024, 68, 960, 3008},
        {false, 96000, 64, 119, 480, 608}, {false, 44100, 256, 119, 352, 864},
        {true, 0, 256, 68, 352, 864},  // no rate counts as 44100
    };
    // In each row the write-ahead is the output latency plus two buffers: 352 + 2 * 256 = 864, 960
    // + 2 * 1024 = 3008, 480 + 2 * 64 = 608. The input latency follows the speed alone in these
    // rows, 68 for high speed and 119 for full speed. The last row matches the first because rate
    // 0 is taken as 44100.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frames));
        onHost([&] {
            fake::block().mIsUSB2Device = c.highSpeed;
            device->m_cTrueChannels.iFrequency = c.rate;
            device->m_cBufferSize.set(c.frames, false);
            device->updateLatencies();
        });
        EXPECT_EQ(device->getLatency(true), c.input);
        EXPECT_EQ(device->getLatency(false), c.output);
        EXPECT_EQ(device->getOutputWriteAhead(), c.writeAhead);
    }
    // Nothing changed: nothing told.
    client->clearCalls();
    onHost([&] { device->updateLatencies(); });
    EXPECT_TRUE(client->calls().empty());
    // A change tells the device and both streams.
    onHost([&] {
        device->m_cBufferSize.set(128, false);
        device->updateLatencies();
    });
    EXPECT_EQ(changes(), (std::vector<Change>{{Kind::DevicePropertyChanged, id, 'ltnc', true},
                                              {Kind::DevicePropertyChanged, id, 'saft', true},
                                              {Kind::StreamPropertyChanged, in, 'ltnc', false},
                                              {Kind::StreamPropertyChanged, in, 'saft', false},
                                              {Kind::StreamPropertyChanged, out, 'ltnc', false},
                                              {Kind::StreamPropertyChanged, out, 'saft', false}}));
}

TEST_F(HALIO, FormatReportsSayWhatChanged) {
    AudioStreamBasicDescription inV{}, inP{}, outV{}, outP{};
    // Takes the device's present formats, virtual and physical for each direction, as the picture
    // from before a change. checkReportFormatChange() compares what it is given with the formats
    // the device has now, and it takes both virtual formats first, then both physical ones.
    onHost([&] {
        device->getStreamFormat(true, inV, false, 128);
        device->getStreamFormat(true, inP, true, 128);
        device->getStreamFormat(false, outV, false, 128);
        device->getStreamFormat(false, outP, true, 128);
    });
    // The same formats: only 'diff'.
    client->clearCalls();
    onHost([&] { device->checkReportFormatChange(inV, outV, inP, outP); });
    EXPECT_EQ(changes(), (std::vector<Change>{{Kind::ObjectPropertiesChanged, id, 'diff', false}}));
    EXPECT_TRUE(logged("...sent with status 0", sim::kStandardOutputPriority));

    // A new rate (the formats were at 48000 before): 'nsrt' on the device
    // twice, the streams' formats and rates, the latencies.
    for (auto* f : {&inV, &inP, &outV, &outP}) f->mSampleRate = 48000;
    client->clearCalls();
    onHost([&] { device->checkReportFormatChange(inV, outV, inP, outP); });
    // Only the earlier formats were altered, so the device reports its real 44100 as a change from
    // 48000. The list fixes the exact order and the repeats, so a report added or moved in the
    // device has to be added or moved here.
    const std::vector<Change> expected = {
        {Kind::ObjectPropertiesChanged, in, 'pft ', false},
        {Kind::ObjectPropertiesChanged, in, 'pfta', false},
        {Kind::ObjectPropertiesChanged, in, 'sfmt', false},
        {Kind::ObjectPropertiesChanged, out, 'pft ', false},
        {Kind::ObjectPropertiesChanged, out, 'pfta', false},
        {Kind::ObjectPropertiesChanged, out, 'sfmt', false},
        {Kind::ObjectPropertiesChanged, id, 'nsrt', false},
        {Kind::ObjectPropertiesChanged, id, 'diff', false},
        {Kind::ObjectPropertiesChanged, id, 'sfmt', false},
        {Kind::DevicePropertyChanged, id, 'ltnc', true},
        {Kind::DevicePropertyChanged, id, 'ltnc', false},
        {Kind::StreamPropertyChanged, in, 'pft ', false},
        {Kind::StreamPropertyChanged, in, 'sfmt', false},
        {Kind::StreamPropertyChanged, in, 'nsrt', false},
        {Kind::StreamPropertyChanged, in, 'ltnc', false},
        {Kind::StreamPropertyChanged, out, 'pft ', false},
        {Kind::StreamPropertyChanged, out, 'sfmt', false},
        {Kind::StreamPropertyChanged, out, 'nsrt', false},
        {Kind::ObjectPropertiesChanged, id, 'nsrt', false},
        {Kind::StreamPropertyChanged, out, 'ltnc', false},
    };
    EXPECT_EQ(changes(), expected);
}

// The service disappears, the IO thread ends, and it is this thread that tells the host that the
// device died. The fixture's own reference keeps the device object alive, so its state can still
// be read afterwards.
TEST_F(HALIO, UnpluggingWhileStreamingEndsTheDeviceFromItsIOThread) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    sim::Clock::advance(30 * sim::kNsPerMs);
    stopFeed();
    ASSERT_EQ(device->hardwareState(), 2u);
    client->clearCalls();
    fake::unplug();
    sim::Clock::advance(300 * sim::kNsPerMs);
    const auto died = client->calls(Kind::DevicesDied);
    ASSERT_EQ(died.size(), 1u);
    EXPECT_FALSE(died[0].onMainThread);  // the IO thread, as it ended
    EXPECT_TRUE(client->devices().empty());
    EXPECT_EQ(device->threadState(), 0u);
    EXPECT_EQ(device->countIOProcs(), 0);
}

namespace {

// A full-speed device at a high rate runs one direction only.
class HALIOFullSpeed : public HALIOFixture {
  protected:
    // Changes just the speed flag in the driver block; settings() still starts the device at
    // 44100, and 96000 is there for the test to ask for.
    bool highSpeed() const override { return false; }
    APIDeviceInfo description() const override {
        return APIDeviceInfoBuilder().configuration().duplex(24, 2, {44100, 96000}).info();
    }
};

}  // namespace

TEST_F(HALIOFullSpeed, AHighRateRunsTheDirectionTheIOProcsUse) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    const struct Case {
        bool inputOff;  // else the output is off
        uint32_t inputs, outputs;
    } cases[] = {{true, 0, 2}, {false, 2, 0}};
    // In the first row the proc switches its input off, so the settings sent have 0 inputs and 2
    // outputs; the second row is the reverse. The requested settings name 2 channels each way, so
    // the 0 can come only from the stream usage.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inputOff ? "input off" : "output off");
        // The proc's one direction off, the other on.
        for (bool input : {true, false}) {
            AudioHardwareIOProcStreamUsage usage{reinterpret_cast<void*>(Recorder::proc), 1, {0}};
            usage.mStreamIsOn[0] = input == c.inputOff ? 0 : 1;
            ASSERT_EQ(client->deviceSetProperty(id, 0, input, 'suse', sizeof usage, &usage), 0);
            // A value that the call before can't have stored, to prove that the read below fills
            // the field in.
            usage.mStreamIsOn[0] = 7;
            UInt32 size = sizeof usage;
            ASSERT_EQ(client->deviceGetProperty(id, 0, input, 'suse', size, &usage), 0);
            EXPECT_EQ(usage.mStreamIsOn[0], input == c.inputOff ? 0u : 1u);
        }
        // 96000 asked for while another client streamed: a pending change.
        device->m_cRequestedChannels = {96000, 2, 24, 2, 24, 0};
        // Set by hand as if a change had been put off; the start finds it and sends the requested
        // settings as request 6 before it returns.
        device->m_uPendingChangeDirection = 2;
        const int before = fake::count(kNewSettings);
        ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
        ASSERT_EQ(fake::count(kNewSettings), before + 1);
        QsChannelSettings sent{};
        // The loop keeps the last such request, as the row before has left one in the list too.
        for (const fake::Request& r : fake::requests())
            if (r.number == kNewSettings) std::memcpy(&sent, r.payload, sizeof sent);
        EXPECT_EQ(sent.iFrequency, 96000u);
        EXPECT_EQ(sent.iInChannels, c.inputs);
        EXPECT_EQ(sent.iOutChannels, c.outputs);
        EXPECT_EQ(device->m_uPendingChangeDirection, 0u);  // carried out
        ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    }
}

namespace {

// An IOProc that removes itself (and stops the device) from inside its call.
struct SelfRemover {
    AudioHardwarePlugInRef plugIn;
    AudioDeviceID device;
    int calls = 0;
    // Starts at a value other than 0, so a removal that was not made can't pass for a success.
    OSStatus removed = 1;
    static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                         AudioBufferList* output, const AudioTimeStamp*, void* data) {
        auto* self = static_cast<SelfRemover*>(data);
        // The third call removes the proc, so two ordinary calls have come before it. After the
        // removal the proc still writes its output, which goes wrong if the removal frees the
        // buffers at once.
        if (++self->calls == 3)
            self->removed = (*self->plugIn)->DeviceRemoveIOProc(self->plugIn, self->device, proc);
        // Still its own call: the buffers are still there.
        if (output->mBuffers[0].mData)
            std::memset(output->mBuffers[0].mData, 0, output->mBuffers[0].mDataByteSize);
        return 0;
    }
};

}  // namespace

TEST_F(HALIO, AnIOProcRemovingItselfFromItsCallIsNotFreedUnderIt) {
    SelfRemover remover{client->plugIn(), id};
    Recorder other;
    ASSERT_EQ(client->addIOProc(id, SelfRemover::proc, &remover), 0);
    AudioDeviceIOProcID otherID = nullptr;
    ASSERT_EQ(client->createIOProcID(id, Recorder::proc, &other, otherID), 0);
    // Just the remover is started. The other proc is registered but stopped, so it doesn't keep
    // the stream up when the remover goes.
    ASSERT_EQ(client->startDevice(id, SelfRemover::proc), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    sim::Clock::advance(60 * sim::kNsPerMs);
    EXPECT_EQ(remover.calls, 3);
    EXPECT_EQ(remover.removed, 0);
    EXPECT_EQ(device->countIOProcs(), 1);
    // Its stop was the last: the stream is down; the other one starts it again.
    EXPECT_EQ(device->hardwareState(), 0u);
    ASSERT_EQ(client->startDevice(id, otherID), 0);
    sim::Clock::advance(60 * sim::kNsPerMs);
    stopFeed();
    EXPECT_GT(other.count(), 3u);
    EXPECT_EQ(remover.calls, 3);
    ASSERT_EQ(client->stopDevice(id, otherID), 0);
}

namespace {

// The same process on the machine's real clock: the IO thread is a thread
// of its own, and the host's calls meet its passes as they come.
class HALIORealTime : public HALIOFixture {
  protected:
    void SetUp() override {
        // The mode has to change before the base SetUp makes threads that sleep on the clock, and
        // back only after the base TearDown has waited for them to end.
        sim::Clock::setMode(sim::ClockMode::Real);
        HALIOFixture::SetUp();
    }
    void TearDown() override {
        HALIOFixture::TearDown();
        sim::Clock::setMode(sim::ClockMode::Stepped);
    }
};

}  // namespace

TEST_F(HALIORealTime, TheHostStopsTheStreamWhileTheIOThreadRunsItsPasses) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
        // Waits for five more calls in each round, 5, 10 and 15 in all as the recorder isn't
        // emptied, and gives up after about 2 s so that a stalled stream fails the checks below
        // instead of hanging.
        for (int ms = 0; ms < 2000 && a.count() < 5 * round; ++ms) sim::sleepFor(sim::kNsPerMs);
        ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
    }
    EXPECT_GE(a.count(), 15u);
    EXPECT_EQ(fake::count(kDetach), 3);
}

TEST_F(HALIORealTime, AClientReadsTheCurrentTimeWhileTheIOThreadMovesItOn) {
    Recorder a;
    ASSERT_EQ(client->addIOProc(id, Recorder::proc, &a), 0);
    startFeed([](uint64_t, uint32_t) { return 0; });
    ASSERT_EQ(client->startDevice(id, Recorder::proc), 0);
    for (int ms = 0; ms < 2000 && a.count() < 3; ++ms) sim::sleepFor(sim::kNsPerMs);
    ASSERT_GE(a.count(), 3u);
    // Reads the time again and again until 20 more calls have come, so that reads can meet an IO
    // thread that is just updating the timing. A failed read ends the test.
    for (size_t seen = a.count(); a.count() < seen + 20;) {
        AudioTimeStamp now{};
        ASSERT_EQ(client->currentTime(id, now), 0);
        EXPECT_NE(now.mHostTime, 0u);
    }
    ASSERT_EQ(client->stopDevice(id, Recorder::proc), 0);
}
