// The audio server's IO threads: one per running device, in the server's
// process, driving the plug-in's IO entries on the device's zero time stamps.
#include "IOThread.h"

#include <CoreAudio/HostTime.h>
#include <mach/mach_time.h>
#include <unistd.h>

#include <cmath>

namespace sim {

namespace {

constexpr OSStatus kIllegal = OSStatus(kAudioHardwareIllegalOperationError);

// One property of a fixed size, or false.
template <class T>
bool readValue(AudioServerPlugInDriverRef driver, pid_t pid, AudioObjectID id,
               AudioObjectPropertySelector selector, AudioObjectPropertyScope scope, T& value) {
    // Element 0 is the main element. A result counts only when the call succeeds and writes
    // exactly sizeof value bytes, so an empty stream list gives false even with status 0.
    const AudioObjectPropertyAddress a = {selector, scope, 0};
    UInt32 written = 0;
    return (*driver)->GetPropertyData(driver, id, pid, &a, 0, nullptr, sizeof value, &written, &value) == 0 &&
           written == sizeof value;
}

}  // namespace

// Reads the device's figures, starts the device's IO, then registers and launches the thread, in
// that order. A refusal on the way returns before anything is registered, so the IOThread object
// simply goes away with its shared_ptr. The client is kept as a bare pointer and must outlive the
// thread.
IOReport AudioServer::startIOThread(AudioObjectID deviceID, IOClient& client,
                                    const IOThreadOptions& options) {
    IOReport report;
    report.bufferFrames = options.bufferFrames;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // A buffer of 0 frames is refused because the loop steps its timeline by that size and
        // would never move on. A device that already has an entry is refused as well.
        if (!m_driver || options.bufferFrames == 0 || m_ioThreads.count(deviceID)) {
            report.startStatus = kIllegal;
            return report;
        }
    }
    auto t = std::make_shared<IOThread>();
    t->driver = m_driver;
    t->device = deviceID;
    t->client = &client;
    t->options = options;
    t->pid = m_process.pid();
    t->report = report;
    run([&] { t->readFigures(); });
    report = t->report;
    // Written as a negation so that NaN is refused along with zero and negative rates; the loop
    // divides by this rate.
    if (!(report.rate > 0)) {
        report.startStatus = kIllegal;
        return report;
    }
    report.startStatus = startIO(deviceID);
    if (report.startStatus != 0) return report;
    t->report = report;
    IOThread* raw = t.get();
    {
        std::lock_guard<std::mutex> g(m_lock);
        // The map's reference keeps the object alive for the thread, which itself holds only the
        // raw pointer.
        m_ioThreads[deviceID] = t;
    }
    run([&] { pthread_create(&raw->thread, nullptr, IOThread::body, raw); });
    return report;
}

// Without an entry for the device this returns a default report. The entry leaves the map first,
// and the join happens outside m_lock, so other callers are not blocked while the thread finishes
// its cycle.
IOReport AudioServer::stopIOThread(AudioObjectID deviceID) {
    std::shared_ptr<IOThread> t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_ioThreads.find(deviceID);
        if (it == m_ioThreads.end()) return {};
        t = std::move(it->second);
        m_ioThreads.erase(it);
    }
    t->run = false;
    run([&] { pthread_join(t->thread, nullptr); });
    // Stopped after the join, so the thread makes no further IO calls on a device whose IO has
    // been stopped.
    stopIO(deviceID);
    std::lock_guard<std::mutex> g(t->lock);
    return t->report;
}

// Tells whether an entry is registered, not whether the loop still turns: a thread that gave up
// waiting for its first zero time stamp stays listed until stopIOThread.
bool AudioServer::ioThreadRunning(AudioObjectID deviceID) const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ioThreads.count(deviceID) != 0;
}

IOReport AudioServer::ioReport(AudioObjectID deviceID) const {
    std::shared_ptr<IOThread> t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_ioThreads.find(deviceID);
        if (it == m_ioThreads.end()) return {};
        // The copied reference keeps the report readable even if stopIOThread removes the entry
        // now, and m_lock is released before the report's lock is taken.
        t = it->second;
    }
    std::lock_guard<std::mutex> g(t->lock);
    return t->report;
}

void* AudioServer::IOThread::body(void* self) {
    auto* t = static_cast<IOThread*>(self);
    t->loop();
    // Set last, so that hold() does not wait for ever on a thread that will reach no further
    // pause.
    t->finished = true;
    return nullptr;
}

// Works on a copy of the report and publishes it at the end, so the lock is not held during calls
// into the plug-in.
void AudioServer::IOThread::readFigures() {
    IOReport r;
    {
        std::lock_guard<std::mutex> g(lock);
        r = report;
    }
    readValue(driver, pid, device, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
              r.rate);
    readValue(driver, pid, device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput,
              r.inputLatency);
    readValue(driver, pid, device, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput,
              r.outputLatency);
    readValue(driver, pid, device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput,
              r.inputSafetyOffset);
    readValue(driver, pid, device, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput,
              r.outputSafetyOffset);
    // The property is a list, but the buffer has room for one ID, so one stream per direction is
    // used.
    readValue(driver, pid, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput, inputStream);
    readValue(driver, pid, device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
              outputStream);
    AudioStreamBasicDescription format{};
    // Zeroed first: a stream whose format cannot be read then counts as having no channels, and
    // the loop skips that direction.
    r.inputChannels = r.outputChannels = 0;
    if (inputStream && readValue(driver, pid, inputStream, kAudioStreamPropertyVirtualFormat,
                                 kAudioObjectPropertyScopeGlobal, format))
        r.inputChannels = format.mChannelsPerFrame;
    if (outputStream && readValue(driver, pid, outputStream, kAudioStreamPropertyVirtualFormat,
                                  kAudioObjectPropertyScopeGlobal, format))
        r.outputChannels = format.mChannelsPerFrame;
    // One int32_t per frame and channel: 512 frames of 2 channels make 1024 samples. Resized here
    // because a configuration change can alter the channel count.
    input.assign(size_t(options.bufferFrames) * r.inputChannels, 0);
    output.assign(size_t(options.bufferFrames) * r.outputChannels, 0);
    std::lock_guard<std::mutex> g(lock);
    report = r;
}

void AudioServer::IOThread::hold() {
    ++holds;
    while (!held && !finished) usleep(500);
}

void AudioServer::IOThread::resume() {
    // Must come before the count drops. Otherwise the thread could leave its pause with resync
    // still false and carry on with the old timeline.
    resync = true;
    --holds;
}

// Each pass of the outer loop is one timeline: wait for the first zero time stamp, then run cycles
// until the thread is stopped or a hold asks for a new timeline.
void AudioServer::IOThread::loop() {
    AudioServerPlugInDriverInterface& d = **driver;
    const UInt32 N = options.bufferFrames;
    const double hostFrequency = AudioGetHostClockFrequency();
    uint64_t stamps = 0, late = 0, cycles = 0, resyncs = 0;
    double measured = 0;
    OSStatus lastStatus = 0;
    const auto note = [&lastStatus](OSStatus s) {
        if (s != 0) lastStatus = s;
    };
    // Between two cycles: stands still while the server changes the device;
    // true when the device's timeline is to be taken up anew.
    const auto standBy = [&] {
        if (holds == 0) return false;
        // This is what hold() waits for. The wait below also watches run, so stopping the thread
        // ends a pause too.
        held = true;
        while (holds != 0 && run) usleep(1000);
        held = false;
        // Reads and clears the request in one step, so one resume causes one new timeline.
        return resync.exchange(false);
    };

    while (run) {
        IOReport figures;
        {
            std::lock_guard<std::mutex> g(lock);
            figures = report;
        }
        // Starts from the nominal rate and is refined by later stamps. A 24 MHz host clock at
        // 48000 Hz gives 500 ticks per frame.
        double ticksPerFrame = hostFrequency / figures.rate;
        Float64 zeroSample = 0;
        UInt64 zeroHost = 0, seed = 0;

        // The device's timeline begins with its first zero time stamp.
        bool again = false;
        const UInt64 giveUp =
            mach_absolute_time() + AudioConvertNanosToHostTime(options.firstTimeStampTimeoutNs);
        while (run) {
            if (standBy()) {
                again = true;
                break;
            }
            d.GetZeroTimeStamp(driver, device, 0, &zeroSample, &zeroHost, &seed);
            // A host time of 0 means the plug-in has given no stamp yet; it is asked again every
            // millisecond until the deadline.
            if (zeroHost != 0 || mach_absolute_time() > giveUp) break;
            usleep(1000);
        }
        if (again) {
            readFigures();
            client->restart();
            ++resyncs;
            continue;
        }
        // Reached on timeout or when the thread was stopped while waiting. Returning lets body()
        // mark the thread finished.
        if (zeroHost == 0) return;
        ++stamps;
        // Both host times become double before the subtraction, so a stamp slightly in the future
        // gives a negative distance instead of wrapping round. With 500 ticks per frame, 250250
        // ticks after a stamp at sample 0 is frame 500.5, and base becomes 500.
        const double now = zeroSample + (double(mach_absolute_time()) - double(zeroHost)) / ticksPerFrame;
        const double base = std::floor(now);
        {
            std::lock_guard<std::mutex> g(lock);
            report.started = true;
        }
        // Captures by reference, so it follows the newest stamp and rate. Results below zero
        // become 0, since converting a negative double to an unsigned integer is undefined.
        const auto hostOf = [&](double sampleTime) {
            const double h = double(zeroHost) + (sampleTime - zeroSample) * ticksPerFrame;
            return h > 0 ? UInt64(h) : UInt64(0);
        };

        for (uint64_t k = 0; run; ++k) {
            if (standBy()) {
                again = true;
                break;
            }
            // Computed from base each time rather than added up, so cycles stay exactly N frames
            // apart.
            const double cycleNow = base + double(k) * N;
            const UInt64 wake = hostOf(cycleNow);
            const UInt64 before = mach_absolute_time();
            // A wake-up counts as late only when more than a whole buffer behind: over 256000
            // ticks for 512 frames at 500 ticks each. Late cycles are not skipped; they run
            // without waiting until the timeline is caught up.
            if (wake > before)
                mach_wait_until(wake);
            else if (double(before - wake) > double(N) * ticksPerFrame)
                ++late;
            if (!run) break;
            // Asked again because a hold may have begun during the wait, and the cycle must not
            // enter the plug-in then.
            if (standBy()) {
                again = true;
                break;
            }
            // A newer zero time stamp moves the timeline on and tells the rate.
            Float64 s = 0;
            UInt64 h = 0;
            d.GetZeroTimeStamp(driver, device, 0, &s, &h, &seed);
            if (h != 0 && h != zeroHost) {
                // The rate is taken only from a stamp that moved forward in both clocks. For
                // example, 16384 frames over 8192000 ticks give 500 ticks per frame, or 48000 Hz
                // at 24 MHz.
                if (s > zeroSample && h > zeroHost) {
                    ticksPerFrame = (double(h) - double(zeroHost)) / (s - zeroSample);
                    measured = hostFrequency / ticksPerFrame;
                }
                zeroSample = s;
                zeroHost = h;
                ++stamps;
            }

            AudioServerPlugInIOCycleInfo cycle{};
            cycle.mIOCycleCounter = k;
            cycle.mNominalIOBufferFrameSize = N;
            // Input is the buffer that has just passed, further back by the safety offset: at
            // frame 10000 with 512 frames and an offset of 64 it starts at 9424.
            cycle.mInputTime.mSampleTime = cycleNow - N - figures.inputSafetyOffset;
            cycle.mInputTime.mHostTime = hostOf(cycle.mInputTime.mSampleTime);
            cycle.mInputTime.mFlags = kAudioTimeStampSampleHostTimeValid;
            // Output lies ahead by its own offset: at frame 10000 with an offset of 48 it starts
            // at 10048.
            cycle.mOutputTime.mSampleTime = cycleNow + figures.outputSafetyOffset;
            cycle.mOutputTime.mHostTime = hostOf(cycle.mOutputTime.mSampleTime);
            cycle.mOutputTime.mFlags = kAudioTimeStampSampleHostTimeValid;
            cycle.mCurrentTime.mSampleTime = cycleNow;
            cycle.mCurrentTime.mHostTime = mach_absolute_time();
            cycle.mMainHostTime = cycle.mCurrentTime;

            Boolean willDo = false, inPlace = true;
            if (inputStream && figures.inputChannels) {
                const UInt32 op = kAudioServerPlugInIOOperationReadInput;
                note(d.WillDoIOOperation(driver, device, 0, op, &willDo, &inPlace));
                if (willDo) {
                    note(d.BeginIOOperation(driver, device, 0, op, N, &cycle));
                    note(d.DoIOOperation(driver, device, inputStream, 0, op, N, &cycle, input.data(),
                                         nullptr));
                    note(d.EndIOOperation(driver, device, 0, op, N, &cycle));
                }
                client->record(cycle.mInputTime.mSampleTime, input.data(), N, figures.inputChannels);
            }
            if (outputStream && figures.outputChannels) {
                const UInt32 op = kAudioServerPlugInIOOperationWriteMix;
                // The client fills the buffer before the plug-in is handed it for the write.
                client->play(cycle.mOutputTime.mSampleTime, output.data(), N, figures.outputChannels);
                note(d.WillDoIOOperation(driver, device, 0, op, &willDo, &inPlace));
                if (willDo) {
                    note(d.BeginIOOperation(driver, device, 0, op, N, &cycle));
                    note(d.DoIOOperation(driver, device, outputStream, 0, op, N, &cycle, output.data(),
                                         nullptr));
                    note(d.EndIOOperation(driver, device, 0, op, N, &cycle));
                }
            }
            ++cycles;
            // Published together under the lock, so ioReport sees counters of the same cycle.
            std::lock_guard<std::mutex> g(lock);
            report.cycles = cycles;
            report.zeroTimeStamps = stamps;
            report.lateWakeups = late;
            report.lastStatus = lastStatus;
            report.measuredRate = measured;
            report.resyncs = resyncs;
        }
        if (!again) break;
        // The change is done: the device's figures and timeline afresh.
        readFigures();
        client->restart();
        ++resyncs;
        std::lock_guard<std::mutex> g(lock);
        report.resyncs = resyncs;
    }
}

}  // namespace sim
