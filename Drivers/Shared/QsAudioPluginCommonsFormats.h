// Stream formats, new settings and the buffer size of
// QsAudioPluginClassCommons (included by QsAudioPluginClassCommons.h).
#pragma once

#include <atomic>
#include <cmath>
#include <vector>

namespace QsFormatsDetail {

// A 20-bit sample takes the same three bytes as a 24-bit one, so a stereo frame is 6 bytes at
// either depth. A depth that is not listed counts as two bytes rather than failing, so the result
// is never 0.
inline uint32_t bytesOfDepth(uint32_t bits) {
    switch (bits) {
        case 20:
        case 24:
            return 3;
        case 32:
            return 4;
        default:
            return 2;
    }
}

inline bool highRate(uint32_t rate) {
    return rate == 88200 || rate == 96000;
}

// Rate and configuration are left out on purpose of the comparison: setStreamFormat tests the rate
// separately to tell a rate-only change from a change of layout.
inline bool sameLayout(const QsChannelSettings& a, const QsChannelSettings& b) {
    return a.iInChannels == b.iInChannels && a.iInResolution == b.iInResolution &&
           a.iOutChannels == b.iOutChannels && a.iOutResolution == b.iOutResolution;
}

}  // namespace QsFormatsDetail

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::getStreamFormat(bool input, AudioStreamBasicDescription& d,
                                                          bool physical, uint32_t channelCap) {
    using namespace QsFormatsDetail;
    Host& h = self();
    const DriverSM* block = h.m_pDriverSM;
    // Returns before d is cleared, so without a driver block the caller's description is left as
    // it was.
    if (!block) return kQsNoDevice;
    std::memset(&d, 0, sizeof d);
    d.mSampleRate = h.m_cReportedChannels.iFrequency;
    d.mFormatID = physical ? h.physicalFormatID(input) : h.m_uFormatIDs[virtualSlot(input)];
    d.mFormatFlags = physical ? h.physicalFormatFlags(input) : h.m_uFormatFlags[flagSlot(input)];
    d.mFramesPerPacket = 1;

    uint32_t channels, depth;
    // While a change waits for the stream, channels and depth are the requested ones for physical
    // and virtual streams alike. The rate set above still comes from the reported settings.
    if (h.m_uPendingChangeDirection != 0) {
        const QsChannelSettings& r = h.m_cRequestedChannels;
        channels = input ? r.iInChannels : r.iOutChannels;
        depth = input ? r.iInResolution : r.iOutResolution;
    } else {
        // With nothing pending, the two kinds differ in their channel count only: physical streams
        // show the true channels, virtual ones the reported channels. The depth comes from the
        // driver block for both.
        const QsChannelSettings& s = physical ? h.m_cTrueChannels : h.m_cReportedChannels;
        channels = input ? s.iInChannels : s.iOutChannels;
        const QsChannelSettings& current = block->mCurrentSettings;
        depth = input ? current.iInResolution : current.iOutResolution;
    }
    const bool ac3 = d.mFormatID == kQsFormatAC3;
    // Replaces whatever count was read, even 0. AC3 also skips the widening to 32 bits below, so
    // at 16 bits a frame is 2 * 6 = 12 bytes.
    if (ac3) channels = 6;
    // At full speed a high rate runs one direction only; the other reports
    // what was asked of it.
    if (channels == 0 && !h.isUSB2Device() && highRate(h.m_cReportedChannels.iFrequency) &&
        h.fullSpeedFallbackApplies()) {
        const QsChannelSettings& r = h.m_cRequestedChannels;
        const uint32_t asked = input ? r.iInChannels : r.iOutChannels;
        if (asked != 0) channels = asked;
    }
    // The cap must come before the sizes are worked out: an 8-channel virtual stream with a cap of
    // 2 reports 2 channels and 8 bytes per frame.
    if (channels > channelCap) channels = channelCap;
    uint32_t sampleSize;
    // Virtual linear streams are shown as 32-bit samples whatever depth the hardware runs at.
    // Physical streams and AC3 keep the depth found above.
    if (!physical && !ac3) {
        depth = 32;
        sampleSize = 4;
    } else {
        sampleSize = bytesOfDepth(depth);
    }
    d.mChannelsPerFrame = channels;
    d.mBitsPerChannel = depth;
    d.mBytesPerFrame = d.mBytesPerPacket = sampleSize * channels;
    return 0;
}

// Counts the formats by walking rates, channel counts and depths through scan. getStreamFormats
// refuses a list whose length differs from this result and repeats the same walk, so the rate
// filter and channel bounds must change in both methods together.
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getStreamFormatNum(bool input, bool physical) {
    Host& h = self();
    logf(LOG_WARNING, "%s%s\n", Host::kLogPrefix, "getStreamFormatNum");
    if (h.currentRateOnly()) return 1;
    const bool zentrope = h.isZentropeCompatible();
    const bool ac3 = h.isAC3compatible();
    uint32_t lockedRate = 0;
    const bool locked = digitalLocked(&lockedRate);
    uint32_t count = 0;
    for (uint32_t rate : kQsOfferedRates) {
        if (locked && rate != lockedRate) continue;
        bool found = false;
        // Mono is offered only from 88200 up; lower rates start at stereo. A Zentrope-compatible
        // device starts at 2 for each rate and goes up to 32 instead of 8.
        const uint32_t first = rate >= 88200 && !zentrope ? 1 : 2;
        const uint32_t last = zentrope ? 32 : 8;
        for (uint32_t channels = first; channels <= last; ++channels)
            for (uint32_t depth : kQsCapsDepth) {
                // The last argument of scan selects the output side, hence the negated input.
                if (!scan(rate, depth, channels, !input).m_bFound) continue;
                found = true;
                // If a channel count runs at both 16 and 24 bits, it adds 2 to the physical count,
                // but virtualFormatsPerChannelCount() just once to the virtual one.
                if (physical) {
                    ++count;
                    continue;
                }
                // A virtual format is the same whatever the depth.
                count += h.virtualFormatsPerChannelCount();
                break;
            }
        // AC3 adds one format per usable rate, not one per channel count.
        if (found && ac3) ++count;
    }
    return count;
}

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::getStreamFormats(bool input, AudioStreamBasicDescription* list,
                                                           uint32_t count, bool physical,
                                                           uint32_t channelCap) {
    Host& h = self();
    logf(LOG_WARNING, "%s%s\n", Host::kLogPrefix, "getStreamFormats");
    if (!list) return kQsBadArgument;
    // A single entry is answered with the current format, without the capability walk or the check
    // of the count. This fits getStreamFormatNum, which returns 1 when only the current rate is
    // offered.
    if (count == 1) return h.getStreamFormat(input, list[0], physical, kQsNoChannelCap);
    // The count is worked out afresh, so a caller holding a number from before the capabilities or
    // the clock lock changed is refused, and its list is not written.
    if (count != h.getStreamFormatNum(input, physical)) {
        logf(LOG_WARNING, "%s%s %d\n", Host::kLogPrefix, "numDescriptors does not match", int(count));
        return kQsBadArgument;
    }
    // Entries the walk does not fill (a list counted per depth) stay zero.
    std::memset(list, 0, sizeof(*list) * count);
    const bool zentrope = h.isZentropeCompatible();
    uint32_t lockedRate = 0;
    const bool locked = digitalLocked(&lockedRate);
    uint32_t written = 0;
    for (uint32_t rate : kQsOfferedRates) {
        if (locked && rate != lockedRate) continue;
        const uint32_t first = rate >= 88200 && !zentrope ? 1 : 2;
        const uint32_t last = zentrope ? 32 : 8;
        // Testing the bound here is enough, because the break below lets each channel count write
        // at most one entry.
        for (uint32_t channels = first; channels <= last && written < count; ++channels)
            for (uint32_t depth : kQsCapsDepth) {
                if (!scan(rate, depth, channels, !input).m_bFound) continue;
                AudioStreamBasicDescription& d = list[written++];
                // Capping changes what is shown, not how many entries there are: with a cap of 2,
                // the entries for 2 and 4 channels both show 2 channels and 8 bytes per frame.
                const uint32_t shown = channels > channelCap ? channelCap : channels;
                d.mSampleRate = rate;
                d.mFormatID = kQsFormatLPCM;
                d.mFormatFlags = 12;
                d.mFramesPerPacket = 1;
                d.mChannelsPerFrame = shown;
                d.mBitsPerChannel = 32;
                d.mBytesPerFrame = d.mBytesPerPacket = 4 * shown;
                break;
            }
    }
    return 0;
}

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::getAvailableFormats(bool input, AudioStreamRangedDescription* list,
                                                              uint32_t count, bool physical,
                                                              uint32_t channelCap) {
    if (!list) return kQsBadArgument;
    // At least one element is allocated because data() of an empty vector may be null, which
    // getStreamFormats would refuse as a bad argument. The caller's list is written only after the
    // whole scratch list has been filled.
    std::vector<AudioStreamBasicDescription> scratch(count ? count : 1);
    const OSStatus status = self().getStreamFormats(input, scratch.data(), count, physical, channelCap);
    if (status != 0) return status;
    for (uint32_t i = 0; i < count; ++i) {
        list[i].mFormat = scratch[i];
        list[i].mSampleRateRange = {scratch[i].mSampleRate, scratch[i].mSampleRate};
    }
    return 0;
}

// Merges the format of one direction into the full settings, settles the rate, checks that a
// configuration exists, and then either just stores the format or has setSettings apply it. Format
// ID and flags are stored only on success, so a refused format leaves the old ones in place.
template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::setStreamFormat(bool input, const AudioStreamBasicDescription& d,
                                                          bool physical) {
    using namespace QsFormatsDetail;
    Host& h = self();
    const DriverSM* block = h.m_pDriverSM;
    if (!block) return kQsNoDevice;
    // A change this call causes may ask for a format again; that nested
    // call does nothing.
    if (h.m_iFormatReentrancy++ >= 1) {
        // The guard below does not exist yet on this path, so the increment is undone by hand.
        --h.m_iFormatReentrancy;
        return 0;
    }
    // Lowers the counter on each return below. If a refusal left it raised, later calls would
    // count as nested and return 0 without doing anything.
    struct Leave {
        int32_t& counter;
        ~Leave() { --counter; }
    } leave{h.m_iFormatReentrancy};

    const bool idChanged = physical && h.m_uFormatIDs[physicalSlot(input)] != d.mFormatID;
    // A physical linear format keeps these stored flags and ignores the caller's. The other
    // accepted cases replace them with the given value.
    uint32_t flags = h.m_uFormatFlags[flagSlot(input)];
    const uint32_t given = d.mFormatFlags;
    if (!physical) {
        if (given != 1 && given != 4 && given != 12) return kQsUnsupportedFormat;
        flags = given;
    } else if (d.mFormatID == kQsFormatAC3) {
        if (given != 4 && given != 12) return kQsUnsupportedFormat;
        flags = given;
    } else if (d.mFormatID != kQsFormatLPCM) {
        return kQsUnsupportedFormat;
    }
    // The rate becomes a 32-bit count of hertz; anything else is no rate.
    if (!(d.mSampleRate >= 0.0 && d.mSampleRate < 4294967296.0)) return kQsUnsupportedFormat;

    // Starting from a request that is still waiting lets a second change add to the first. If the
    // input is waiting for 24 bits, a new output format keeps that instead of going back to the
    // running input depth.
    QsChannelSettings s = h.m_uPendingChangeDirection != 0 ? h.m_cRequestedChannels : block->mCurrentSettings;
    logf(LOG_WARNING, "%s%s %d\n", Host::kLogPrefix,
         input ? "QsASPlugInDevice::setStreamFormat INPUT Phys"
               : "QsASPlugInDevice::setStreamFormat OUTPUT Phys",
         int(physical));
    uint32_t& channels = input ? s.iInChannels : s.iOutChannels;
    uint32_t& depth = input ? s.iInResolution : s.iOutResolution;
    channels = d.mChannelsPerFrame;
    depth = d.mBitsPerChannel;

    // The range check above has turned away NaN and negative values, so the conversion is well
    // defined. Fractions are dropped: 44100.5 becomes 44100, and 0.5 becomes 0, which counts as no
    // rate.
    const uint32_t rate = uint32_t(d.mSampleRate);
    if (rate != 0) {
        s.iFrequency = rate;
    } else if (!scan(s.iFrequency, depth, channels, !input).m_bFound) {
        // No rate given: keep the current one if the format runs at it,
        // else take the first rate it runs at.
        for (uint32_t probe : kQsProbeRates)
            if (scan(probe, depth, channels, !input).m_bFound) {
                s.iFrequency = probe;
                break;
            }
    }

    APIDeviceInfoScanResult in{}, out{};
    // Virtual formats usually ask for 32 bits, which the hardware may not run. On a 24-bit device
    // the first search fails and the one with depth 24 succeeds. Physical linear formats are not
    // searched here, since setSettings does that itself.
    if (!physical) {
        bool found = h.usbFindConfiguration(input, in, out, s);
        for (uint32_t fallback : {24u, 20u, 16u}) {
            if (found) break;
            depth = fallback;
            found = h.usbFindConfiguration(input, in, out, s);
        }
        if (!found) return kQsUnsupportedFormat;
    } else if (d.mFormatID == kQsFormatAC3) {
        if (!h.usbFindConfiguration(input, in, out, s)) {
            depth = 24;
            if (!h.usbFindConfiguration(input, in, out, s)) return kQsUnsupportedFormat;
        }
    }

    // Flags are kept per direction and shared by the physical and virtual stream, while the ID
    // goes to a slot chosen by kind as well.
    const auto store = [&] {
        h.m_uFormatFlags[flagSlot(input)] = flags;
        h.m_uFormatIDs[physical ? physicalSlot(input) : virtualSlot(input)] = d.mFormatID;
    };
    // A changed physical format ID counts as a new layout, so going from linear to AC3 with equal
    // channels and depth still has to pass the refusal check and setSettings.
    const bool sameLayoutAsNow = sameLayout(s, h.m_cTrueChannels) && !idChanged;
    if (sameLayoutAsNow && s.iFrequency == h.m_cTrueChannels.iFrequency) {
        store();
        return 0;
    }
    if (const OSStatus refused = h.formatChangeRefusal(!sameLayoutAsNow)) return refused;
    // Passing false for running means the change is applied now and never left pending. Passing
    // false for force means the driver is asked only if the settings differ from its own.
    const OSStatus status = h.setSettings(s, input, false, false);
    if (status == 0) store();
    return status;
}

// Finds settings the device can run, then either parks them as a pending change or sends them to
// the driver. The settings arrive by value and are adjusted during the search. After
// setSettingsBegins(), each return is preceded by setSettingsFailed() or setSettingsDone(), and a
// new return must keep to that.
template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::setSettings(QsChannelSettings settings, bool inputSide,
                                                      bool running, bool force) {
    Host& h = self();
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::setSettings", &h);
    const DriverSM* block = h.m_pDriverSM;
    if (!block) return kQsNoDevice;
    h.setSettingsBegins();
    // A copy, because the block is read again after the request and may hold new values by then.
    const QsChannelSettings current = block->mCurrentSettings;

    APIDeviceInfoScanResult in{}, out{};
    // usbFindConfiguration takes the settings by reference and may change channels and depths even
    // when it returns false, so each try starts from what the previous one left.
    const auto fits = [&] { return h.usbFindConfiguration(inputSide, in, out, settings); };
    // The direction that did not ask gives way: other depths, then fewer
    // channels at each depth.
    uint32_t& channels = inputSide ? settings.iOutChannels : settings.iInChannels;
    uint32_t& depth = inputSide ? settings.iOutResolution : settings.iInResolution;
    const uint32_t asked = depth;
    bool found = fits();
    if (!found) {
        constexpr uint32_t kDepths[] = {28, 24, 20, 16};
        for (uint32_t d : kDepths) {
            depth = d;
            if ((found = fits())) break;
        }
        if (!found) {
            depth = asked;
            // The highest channel count that works wins, even at a lower depth, because all depths
            // are tried before the count drops. With five tries per count this can reach 63 * 5 =
            // 315 searches.
            for (uint32_t n = 63; n >= 1 && !found; --n) {
                channels = n;
                // The output series starts from the asked depth each time;
                // the input series from where the last one ended.
                if (inputSide) depth = asked;
                if ((found = fits())) break;
                for (uint32_t d : kDepths) {
                    depth = d;
                    if ((found = fits())) break;
                }
            }
        }
    }
    if (!found) {
        h.setSettingsFailed();
        return kQsBadArgument;
    }

    // The configuration number is not compared, so a difference there alone sends nothing unless
    // force is set.
    bool changed = settings.iFrequency != current.iFrequency || settings.iInChannels != current.iInChannels ||
                   settings.iOutChannels != current.iOutChannels ||
                   settings.iInResolution != current.iInResolution ||
                   settings.iOutResolution != current.iOutResolution;
    if (running && h.settingsWaitForStream()) {
        // The host sends them when it performs the pending change.
        h.m_cRequestedChannels = settings;
        // Until the change is performed, the true and reported channels stay at what is running,
        // and only the requested ones hold the new values. A nonzero direction is what
        // getStreamFormat and setStreamFormat test to find a waiting change.
        h.m_cTrueChannels = current;
        h.m_uPendingChangeDirection = inputSide ? 1 : 2;
        h.m_cReportedChannels = current;
        h.createIOBuffers();
        // Keeps the request below from being sent now; force still sends it.
        changed = false;
    }
    if (changed || force) {
        plainRequest(QsRequest::Req_PrepareNewConfigRegular, &settings, sizeof settings);
        // The block is read back rather than copying the settings just sent, so all three copies
        // agree with what the driver reports.
        h.m_cTrueChannels = block->mCurrentSettings;
        h.m_uPendingChangeDirection = 0;
        h.m_cRequestedChannels = h.m_cTrueChannels;
        h.m_cReportedChannels = h.m_cTrueChannels;
        const uint32_t frames = h.m_cBufferSize.getUInt32();
        logf(LOG_WARNING, "SetSettings framesize %d", int(frames));
        // Forced because the size itself is usually unchanged, and setFrameSize would otherwise
        // skip refreshing the buffers for the new channels.
        h.setFrameSize(frames, false, true);
        h.updateLatencies();
    }
    h.setSettingsDone();
    return 0;
}

// A waiting size wins over the stored one, and the default is used when both are 0, since 0 means
// that none is set.
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getFrameSize() {
    const Host& h = self();
    if (h.m_uPendingBufferSize) return h.m_uPendingBufferSize;
    if (const uint32_t stored = h.m_cBufferSize.getUInt32()) return stored;
    return h.m_uDefaultBufferSize;
}

// The rate is ignored and the limits are fixed. Callers still pass it and call through the Host,
// so a Host with its own version can make the limits depend on it.
template <class Host>
void QsAudioPluginClassCommons<Host>::getFrameSizeRange(uint32_t, uint32_t& minimum, uint32_t& maximum) {
    minimum = kQsMinFrameSize;
    maximum = kQsMaxFrameSize;
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getFrameSizeRangeInt(uint32_t& minimum, uint32_t& maximum) {
    Host& h = self();
    minimum = maximum = 0;
    if (const DriverSM* block = h.m_pDriverSM)
        h.getFrameSizeRange(block->mCurrentSettings.iFrequency, minimum, maximum);
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getFrameSizeRange(Float64& minimum, Float64& maximum) {
    uint32_t lo, hi;
    self().getFrameSizeRangeInt(lo, hi);
    minimum = lo;
    maximum = hi;
}

// Without a driver block the range is 0 to 0, so each size becomes 0.
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::validateMinMaxFrameSize(uint32_t frames) {
    uint32_t lo, hi;
    self().getFrameSizeRangeInt(lo, hi);
    return frames < lo ? lo : frames > hi ? hi : frames;
}

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::setFrameSize(uint32_t frames, bool, bool force) {
    Host& h = self();
    typename Host::Trace scope("QsASPlugInDevice::setFrameSize", &h);
    frames = h.validateMinMaxFrameSize(frames);
    // The comparison includes a waiting size: with 256 stored and 512 waiting, asking for 256 is a
    // change and replaces the 512.
    if (frames != h.getFrameSize() || force) {
        if (h.m_uHardwareState == 0) {
            // A nonzero hardware state takes the other branch, where getFrameSize reports the new
            // size at once while createIOBuffers still gives the driver the stored one.
            h.m_cBufferSize.set(frames, true);
            h.m_uPendingBufferSize = 0;
        } else {
            // Prepared or attached: the size waits until the stream is rebuilt.
            h.m_uPendingBufferSize = frames;
        }
        scope.trace("new frame size", int(frames));
        h.createIOBuffers();
        h.updateLatencies();
        h.updateSafetyOffsets();
    }
    return 0;
}

// Four bytes per sample matches the 32-bit virtual format: 512 frames of stereo are 512 * 4 * 2 =
// 4096 bytes.
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getFrameSizeBytes(bool input) {
    Host& h = self();
    const QsChannelSettings& r = h.m_cReportedChannels;
    return h.getFrameSize() * 4 * (input ? r.iInChannels : r.iOutChannels);
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getFrameSizeRangeBytes(bool input, Float64& minimum, Float64& maximum) {
    Host& h = self();
    uint32_t lo = 0, hi = 0;
    if (const DriverSM* block = h.m_pDriverSM)
        h.getFrameSizeRange(block->mCurrentSettings.iFrequency, lo, hi);
    const QsChannelSettings& r = h.m_cReportedChannels;
    const uint32_t width = 4 * (input ? r.iInChannels : r.iOutChannels);
    // Converting before multiplying keeps the product from wrapping at 32 bits.
    minimum = Float64(lo) * width;
    maximum = Float64(hi) * width;
}

// Allocates nothing itself: it refreshes the true channels from the driver block, passes them on
// to update the reported ones, and publishes the stored buffer size in this client's slot. The
// true channels must be refreshed first, or the reported ones would be updated from old values.
template <class Host>
bool QsAudioPluginClassCommons<Host>::createIOBuffers() {
    Host& h = self();
    DriverSM* block = h.m_pDriverSM;
    if (block) h.m_cTrueChannels = block->mCurrentSettings;
    h.updateChannelsToReport(h.m_cReportedChannels, h.m_cTrueChannels);
    // The slot is -1 (as unsigned, far above 7) while detached.
    const uint64_t slot = uint64_t(int64_t(h.m_iClientSlot));
    if (block && slot < kDriverSMClientSlots)
        block->mClients[slot].mBufferFrameSize = h.m_cBufferSize.getUInt32();
    h.updateLatencies();
    h.updateSafetyOffsets();
    return true;
}

// Drops the old mappings, maps both rings and raises the hardware state only if both succeeded. On
// failure the state is left as it was.
template <class Host>
bool QsAudioPluginClassCommons<Host>::prepareHardware() {
    Host& h = self();
    typename Host::Trace scope("QsASPlugInDevice::prepareHardware", &h);
    h.unmapSharedMemory();
    // An IO thread may be looking at the rings and the state meanwhile: it
    // reads them atomically, and so they are written.
    AudioSM* in = static_cast<AudioSM*>(h.mapSharedMemory(Host::kInputRingType, kAudioSMSize));
    AudioSM* out = static_cast<AudioSM*>(h.mapSharedMemory(Host::kOutputRingType, kAudioSMSize));
    std::atomic_ref<AudioSM*>(h.mpAudioSM_In).store(in);
    std::atomic_ref<AudioSM*>(h.mpAudioSM_Out).store(out);
    if (in && out) {
        // A size must be stored before the state is raised, because from then on setFrameSize only
        // records a waiting size.
        if (h.m_cBufferSize.getUInt32() == 0) {
            h.m_cBufferSize.set(h.m_uDefaultBufferSize, true);
            h.m_uPendingBufferSize = 0;
        }
        // Stored after the ring pointers, in sequentially consistent order, so a thread that
        // atomically reads 1 here also sees the rings.
        std::atomic_ref<uint32_t>(h.m_uHardwareState).store(1);
        h.checkRunningStream();
        return true;
    }
    scope.trace("mapSharedMemory() failed");
    // One of the two rings may have been mapped, so both are released again.
    h.unmapSharedMemory();
    return false;
}
