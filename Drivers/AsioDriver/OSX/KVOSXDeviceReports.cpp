// The HAL device's latencies and write-ahead, and what it tells the host and
// its client when they, the buffer size, the stream formats, the sample rate
// or the running state change. Notifications go out on the thread that
// detects the change.
#include <stdio.h>
#include <unistd.h>

#include <cstring>

#include "DeviceManagerClient.h"
#include "KVOSXDevice.h"

namespace {

// Other vendors' latency rows (this package's device takes none): what the
// write-ahead and output latency gain, and an extra split between both
// latencies.
struct LatencyRow {
    uint16_t vendor;
    uint16_t product;
    // Gains are in frames. At 48000 Hz with a 64-frame buffer, kRatePerMs gives 48, kBufferSize 64
    // and kRateDoubledBelow128 96; from 128 frames up the last one gives 48 as well.
    enum Gain : uint8_t { kNone, kRatePerMs, kBufferSize, kRateDoubledBelow128 } gain;
    // Split half and half between input and output latency, leaving the write-ahead alone: 150
    // adds 75 to each.
    uint32_t extra;
};
constexpr LatencyRow kLatencyRows[] = {
    {0x4E82, 0x8040, LatencyRow::kNone, 150},
    {0x4E82, 0x8041, LatencyRow::kNone, 150},
    {0x4E82, 0x8046, LatencyRow::kRatePerMs, 150},
    {0x4E82, 0x8048, LatencyRow::kRatePerMs, 150},
    {0x6B39, 0x0079, LatencyRow::kBufferSize, 0},
    {0x5C17, 0xC150, LatencyRow::kRateDoubledBelow128, 0},
    {0x4A63, 0x0008, LatencyRow::kRateDoubledBelow128, 0},
};

AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return AudioObjectPropertyAddress{selector, kAudioObjectPropertyScopeGlobal, 0};
}

}  // namespace

// Works out three figures in frames from the rate, the buffer size and the device family, and
// reports only when one of the two latencies changes. Later assignments override earlier ones, so
// the order of the family tests matters: a device that is both Zentrope-compatible and bulk ends
// with an input latency of 68.
void KVOSXDevice::updateLatencies() {
    // A rate of zero would wipe out every rate-based term below, so 44100 is used instead.
    const uint32_t r = m_cTrueChannels.iFrequency ? m_cTrueChannels.iFrequency : 44100;
    const bool highSpeed = m_pDriverSM && m_pDriverSM->mIsUSB2Device != 0;
    const uint32_t n = getFrameSize();
    const bool bulk = isKorvaneBulkDevice();
    const bool bulkInIsocOut = isKorvaneBulkInIsocOutDevice();
    const bool zentrope = isZentropeCompatible();

    uint32_t input = 150;
    // At high speed a quarter of a millisecond is added: 48000 Hz gives 119 + 12 = 131.
    if (zentrope) input = 119 + (highSpeed ? r / 4000 : 0);
    if (bulkInIsocOut) input = 68;
    if (bulk) input = 68;
    uint32_t k = 4;
    if (bulk) k = r >= 88200 ? 4 : 3;
    // Each whole 64 frames of buffer counts as one millisecond, plus k more: 256 frames at 48000
    // Hz with k = 4 give (4 + 4) * 48000 / 1000 = 384. Multiplying first keeps the fraction of
    // 44100 Hz: 1024 frames give 882, where dividing first would give 880.
    uint32_t output = ((n >> 6) + k) * r / 1000;
    // Taken before the family corrections, which therefore move only the output latency. In the
    // example it is 384 + 2 * 256 = 896.
    uint32_t writeAhead = output + 2 * n;
    // The second correction is negative below 60000 Hz. It is computed signed, and the unsigned
    // addition then wraps round to a subtraction: 48000 Hz gives -12, so 384 becomes 372, while
    // 96000 Hz gives +36.
    if (bulk)
        output -= 24;
    else if (!bulkInIsocOut && !zentrope)
        output += uint32_t((int32_t(r) - 60000) / 1000);
    for (const LatencyRow& row : kLatencyRows) {
        if (!isDevice(row.vendor, row.product)) continue;
        uint32_t gain = 0;
        switch (row.gain) {
            case LatencyRow::kRatePerMs:
                gain = r / 1000;
                break;
            case LatencyRow::kBufferSize:
                gain = n;
                break;
            case LatencyRow::kRateDoubledBelow128:
                gain = (r / 1000) * (n < 128 ? 2 : 1);
                break;
            case LatencyRow::kNone:
                break;
        }
        writeAhead += gain;
        output += gain;
        if (row.extra > 0) {
            input += row.extra / 2;
            output += row.extra / 2;
        }
        // At most one row applies, so the figures cannot gain twice.
        break;
    }
    // Stored ahead of the early return, so a new write-ahead takes effect even when both latencies
    // stay as they were.
    m_uOutputWriteAhead = writeAhead;
    const bool inChanged = m_cInputLatency.set(input, false);
    const bool outChanged = m_cOutputLatency.set(output, false);
    if (!inChanged && !outChanged) return;
    // The client hears of the change even when there is no plug-in or device ID to notify the host
    // with.
    if (m_pClient) m_pClient->onLatencyChanged(this);
    const AudioDeviceID id = getAudioDeviceID();
    if (!m_pPlugIn || id == 0) return;
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyLatency);
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertySafetyOffset);
    for (AudioStreamID stream : {getInAudioStreamID(), getOutAudioStreamID()}) {
        if (stream == 0) continue;
        AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertyLatency);
        AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertySafetyOffset);
    }
}

// Tells the cells apart by address, so it must be handed the device's own member and not a copy.
// Unlike updateLatencies, it reports a latency for the one direction that changed.
void KVOSXDevice::onPropertyChanged(PropertyItem* cell) {
    const AudioDeviceID id = getAudioDeviceID();
    const bool notify = m_pPlugIn && id != 0;
    if (cell == &m_cInputLatency || cell == &m_cOutputLatency) {
        const bool input = cell == &m_cInputLatency;
        if (m_pClient) m_pClient->onLatencyChanged(this);
        if (!notify) return;
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, input, kAudioDevicePropertyLatency);
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, input, kAudioDevicePropertySafetyOffset);
        const AudioStreamID stream = input ? getInAudioStreamID() : getOutAudioStreamID();
        if (stream == 0) return;
        AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertyLatency);
        AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertySafetyOffset);
        return;
    }
    if (cell == &m_cBufferSize) {
        if (m_pClient) m_pClient->onFramesizeChanged(this);
        if (!notify) return;
        // The buffer size is published both in bytes and in frames, and for both directions, so
        // one change makes four device notifications, then two for each stream that has an ID.
        for (AudioDevicePropertyID selector :
             {kAudioDevicePropertyBufferSize, kAudioDevicePropertyBufferFrameSize})
            for (bool input : {true, false})
                AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, input, selector);
        for (AudioStreamID stream : {getInAudioStreamID(), getOutAudioStreamID()}) {
            if (stream == 0) continue;
            AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertyBufferSize);
            AudioHardwareStreamPropertyChanged(m_pPlugIn, id, stream, 0, kAudioDevicePropertyBufferFrameSize);
        }
        return;
    }
    printf("KVOSXDevice::onPropertyChanged unhandled property change\n");
}

// Announces one global-scope property of the device itself. The callers ignore the returned
// status, so a failure shows only in the printed line.
OSStatus KVOSXDevice::devicePropertyChanged(AudioDevicePropertyID selector) {
    printf("HAL Notification...\n");
    const AudioObjectPropertyAddress address = global(selector);
    const OSStatus status = AudioObjectPropertiesChanged(m_pPlugIn, getAudioDeviceID(), 1, &address);
    printf("...sent with status %x\n", unsigned(status));
    return status;
}

// The arguments are the formats from before the change, so the caller must fetch them before it
// alters the settings, with the same getStreamFormat arguments as below. The current four are
// fetched here, and the differences decide what is announced.
void KVOSXDevice::checkReportFormatChange(const AudioStreamBasicDescription& inputVirtual,
                                          const AudioStreamBasicDescription& outputVirtual,
                                          const AudioStreamBasicDescription& inputPhysical,
                                          const AudioStreamBasicDescription& outputPhysical) {
    // Converting a negative, NaN or too large double to uint64_t is undefined, so such rates
    // become 0. NaN fails the comparisons, and 1.8e19 lies just under 2^64.
    const auto whole = [](Float64 rate) { return uint64_t(rate > 0 && rate < 1.8e19 ? rate : 0); };
    uint64_t oldRate = whole(inputPhysical.mSampleRate);
    // When the input format gives no rate, the output format supplies it; the new rate is found
    // the same way.
    if (oldRate == 0) oldRate = whole(outputPhysical.mSampleRate);
    // Zeroed so that a field the query leaves unset matches the caller's copy, which
    // onNewConfiguration zeroes too.
    AudioStreamBasicDescription nowInVirtual{}, nowInPhysical{}, nowOutVirtual{}, nowOutPhysical{};
    getStreamFormat(true, nowInVirtual, false, 128);
    getStreamFormat(true, nowInPhysical, true, 128);
    getStreamFormat(false, nowOutVirtual, false, 128);
    getStreamFormat(false, nowOutPhysical, true, 128);
    uint64_t newRate = whole(nowInPhysical.mSampleRate);
    if (newRate == 0) newRate = whole(nowOutPhysical.mSampleRate);
    const auto differ = [](const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
        return std::memcmp(&a, &b, sizeof a) != 0;
    };
    // Only whole hertz count here: 44100.0 and 44100.4 are the same rate, though the byte
    // comparison still finds the formats different.
    const bool rate = oldRate != newRate;
    const bool outPhys = differ(outputPhysical, nowOutPhysical);
    const bool inPhys = differ(inputPhysical, nowInPhysical);
    const bool outVirt = differ(outputVirtual, nowOutVirtual);
    const bool inVirt = differ(inputVirtual, nowInVirtual);
    const bool any = rate || outPhys || inPhys || outVirt || inVirt;
    if (any) {
        printf("...onFormatChanged\n");
        if (m_pClient) m_pClient->onFormatChanged(this);
    }
    const AudioDeviceID id = getAudioDeviceID();
    if (!m_pPlugIn || id == 0) return;
    const AudioStreamID inStream = getInAudioStreamID();
    const AudioStreamID outStream = getOutAudioStreamID();
    const AudioObjectPropertyAddress formats[3] = {global(kAudioStreamPropertyPhysicalFormat),
                                                   global(kAudioStreamPropertyAvailablePhysicalFormats),
                                                   global(kAudioDevicePropertyStreamFormat)};
    if (inVirt) AudioObjectPropertiesChanged(m_pPlugIn, inStream, 3, formats);
    if (outVirt) AudioObjectPropertiesChanged(m_pPlugIn, outStream, 3, formats);
    if (rate) devicePropertyChanged(kAudioDevicePropertyNominalSampleRate);
    // Sent even when nothing differed, unlike the announcements around it.
    devicePropertyChanged(kAudioDevicePropertyDeviceHasChanged);
    if (inVirt || outVirt) devicePropertyChanged(kAudioDevicePropertyStreamFormat);
    if (any) {
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyLatency);
        AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyLatency);
    }
    const auto stream = [&](AudioStreamID s, AudioDevicePropertyID selector) {
        AudioHardwareStreamPropertyChanged(m_pPlugIn, id, s, 0, selector);
    };
    // Each stream hears only of its own format changes, but of rate and latency whichever side
    // caused them.
    if (inStream != 0) {
        if (inPhys) stream(inStream, kAudioStreamPropertyPhysicalFormat);
        if (inVirt) stream(inStream, kAudioDevicePropertyStreamFormat);
        if (rate) stream(inStream, kAudioDevicePropertyNominalSampleRate);
        if (any) stream(inStream, kAudioDevicePropertyLatency);
    }
    if (outStream != 0) {
        if (outPhys) stream(outStream, kAudioStreamPropertyPhysicalFormat);
        if (outVirt) stream(outStream, kAudioDevicePropertyStreamFormat);
        if (rate) {
            stream(outStream, kAudioDevicePropertyNominalSampleRate);
            devicePropertyChanged(kAudioDevicePropertyNominalSampleRate);
        }
        if (any) stream(outStream, kAudioDevicePropertyLatency);
    }
}

void KVOSXDevice::checkRunningStream() {
    const bool running = isRunningStream();
    if (running == m_bRunningStream.load()) return;
    // Recorded before the plug-in test, so a transition seen without a plug-in is used up and not
    // announced later.
    m_bRunningStream = running;
    if (!m_pPlugIn) return;
    // Holds the calling thread for 10 ms, and with it whatever else that thread has to handle.
    usleep(10000);
    const AudioDeviceID id = getAudioDeviceID();
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunning);
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunning);
}

// Works like checkRunningStream with a flag of its own, but without the wait.
void KVOSXDevice::checkRunningSomewhere() {
    const bool running = isRunningSomewhere();
    if (running == m_bRunningSomewhere.load()) return;
    m_bRunningSomewhere = running;
    if (!m_pPlugIn) return;
    const AudioDeviceID id = getAudioDeviceID();
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, false, kAudioDevicePropertyDeviceIsRunningSomewhere);
    AudioHardwareDevicePropertyChanged(m_pPlugIn, id, 0, true, kAudioDevicePropertyDeviceIsRunningSomewhere);
}
