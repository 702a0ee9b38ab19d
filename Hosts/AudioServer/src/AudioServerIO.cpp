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
    const AudioObjectPropertyAddress a = {selector, scope, 0};
    UInt32 written = 0;
    return (*driver)->GetPropertyData(driver, id, pid, &a, 0, nullptr, sizeof value, &written, &value) == 0 &&
           written == sizeof value;
}

}  // namespace

IOReport AudioServer::startIOThread(AudioObjectID deviceID, IOClient& client,
                                    const IOThreadOptions& options) {
    IOReport report;
    report.bufferFrames = options.bufferFrames;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_driver || options.bufferFrames == 0 || m_ioThreads.count(deviceID)) {
            report.startStatus = kIllegal;
            return report;
        }
    }
    auto t = std::make_unique<IOThread>();
    t->driver = m_driver;
    t->device = deviceID;
    t->client = &client;
    t->options = options;
    run([&] {
        const pid_t pid = m_process.pid();
        readValue(m_driver, pid, deviceID, kAudioDevicePropertyNominalSampleRate,
                  kAudioObjectPropertyScopeGlobal, report.rate);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeInput,
                  report.inputLatency);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertyLatency, kAudioObjectPropertyScopeOutput,
                  report.outputLatency);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeInput,
                  report.inputSafetyOffset);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertySafetyOffset, kAudioObjectPropertyScopeOutput,
                  report.outputSafetyOffset);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput,
                  t->inputStream);
        readValue(m_driver, pid, deviceID, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput,
                  t->outputStream);
        AudioStreamBasicDescription format{};
        if (t->inputStream && readValue(m_driver, pid, t->inputStream, kAudioStreamPropertyVirtualFormat,
                                        kAudioObjectPropertyScopeGlobal, format))
            report.inputChannels = format.mChannelsPerFrame;
        if (t->outputStream && readValue(m_driver, pid, t->outputStream, kAudioStreamPropertyVirtualFormat,
                                         kAudioObjectPropertyScopeGlobal, format))
            report.outputChannels = format.mChannelsPerFrame;
    });
    if (!(report.rate > 0)) {
        report.startStatus = kIllegal;
        return report;
    }
    report.startStatus = startIO(deviceID);
    if (report.startStatus != 0) return report;
    t->report = report;
    t->input.assign(size_t(options.bufferFrames) * report.inputChannels, 0);
    t->output.assign(size_t(options.bufferFrames) * report.outputChannels, 0);
    IOThread* raw = t.get();
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_ioThreads[deviceID] = std::move(t);
    }
    run([&] { pthread_create(&raw->thread, nullptr, IOThread::body, raw); });
    return report;
}

IOReport AudioServer::stopIOThread(AudioObjectID deviceID) {
    std::unique_ptr<IOThread> t;
    {
        std::lock_guard<std::mutex> g(m_lock);
        auto it = m_ioThreads.find(deviceID);
        if (it == m_ioThreads.end()) return {};
        t = std::move(it->second);
        m_ioThreads.erase(it);
    }
    t->run = false;
    run([&] { pthread_join(t->thread, nullptr); });
    stopIO(deviceID);
    std::lock_guard<std::mutex> g(t->lock);
    return t->report;
}

bool AudioServer::ioThreadRunning(AudioObjectID deviceID) const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_ioThreads.count(deviceID) != 0;
}

void* AudioServer::IOThread::body(void* self) {
    static_cast<IOThread*>(self)->loop();
    return nullptr;
}

void AudioServer::IOThread::loop() {
    AudioServerPlugInDriverInterface& d = **driver;
    const UInt32 N = options.bufferFrames;
    IOReport figures;
    {
        std::lock_guard<std::mutex> g(lock);
        figures = report;
    }
    const double hostFrequency = AudioGetHostClockFrequency();
    double ticksPerFrame = hostFrequency / figures.rate;
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;

    // The device's timeline begins with its first zero time stamp.
    const UInt64 giveUp = mach_absolute_time() + AudioConvertNanosToHostTime(options.firstTimeStampTimeoutNs);
    while (run) {
        d.GetZeroTimeStamp(driver, device, 0, &zeroSample, &zeroHost, &seed);
        if (zeroHost != 0 || mach_absolute_time() > giveUp) break;
        usleep(1000);
    }
    if (zeroHost == 0) return;
    uint64_t stamps = 1, late = 0, cycles = 0;
    double measured = 0;
    const double now = zeroSample + (double(mach_absolute_time()) - double(zeroHost)) / ticksPerFrame;
    const double base = std::floor(now);
    {
        std::lock_guard<std::mutex> g(lock);
        report.started = true;
    }
    const auto hostOf = [&](double sampleTime) {
        const double h = double(zeroHost) + (sampleTime - zeroSample) * ticksPerFrame;
        return h > 0 ? UInt64(h) : UInt64(0);
    };
    OSStatus lastStatus = 0;
    const auto note = [&lastStatus](OSStatus s) {
        if (s != 0) lastStatus = s;
    };

    for (uint64_t k = 0; run; ++k) {
        const double cycleNow = base + double(k) * N;
        const UInt64 wake = hostOf(cycleNow);
        const UInt64 before = mach_absolute_time();
        if (wake > before)
            mach_wait_until(wake);
        else if (double(before - wake) > double(N) * ticksPerFrame)
            ++late;
        if (!run) break;
        // A newer zero time stamp moves the timeline on and tells the rate.
        Float64 s = 0;
        UInt64 h = 0;
        d.GetZeroTimeStamp(driver, device, 0, &s, &h, &seed);
        if (h != 0 && h != zeroHost) {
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
        cycle.mInputTime.mSampleTime = cycleNow - N - figures.inputSafetyOffset;
        cycle.mInputTime.mHostTime = hostOf(cycle.mInputTime.mSampleTime);
        cycle.mInputTime.mFlags = kAudioTimeStampSampleHostTimeValid;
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
                note(d.DoIOOperation(driver, device, inputStream, 0, op, N, &cycle, input.data(), nullptr));
                note(d.EndIOOperation(driver, device, 0, op, N, &cycle));
            }
            client->record(cycle.mInputTime.mSampleTime, input.data(), N, figures.inputChannels);
        }
        if (outputStream && figures.outputChannels) {
            const UInt32 op = kAudioServerPlugInIOOperationWriteMix;
            client->play(cycle.mOutputTime.mSampleTime, output.data(), N, figures.outputChannels);
            note(d.WillDoIOOperation(driver, device, 0, op, &willDo, &inPlace));
            if (willDo) {
                note(d.BeginIOOperation(driver, device, 0, op, N, &cycle));
                note(d.DoIOOperation(driver, device, outputStream, 0, op, N, &cycle, output.data(), nullptr));
                note(d.EndIOOperation(driver, device, 0, op, N, &cycle));
            }
        }
        ++cycles;
        std::lock_guard<std::mutex> g(lock);
        report.cycles = cycles;
        report.zeroTimeStamps = stamps;
        report.lateWakeups = late;
        report.lastStatus = lastStatus;
        report.measuredRate = measured;
    }
}

}  // namespace sim
