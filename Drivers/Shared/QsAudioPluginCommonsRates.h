// Sample rates and the USB configuration choice of QsAudioPluginClassCommons
// (included by QsAudioPluginClassCommons.h). Per-device rules are the tables
// below.
#pragma once

namespace QsRatesDetail {

struct Device {
    uint16_t vendor;
    uint16_t product;
};

template <size_t N>
bool listed(const Device (&rows)[N], const VIDPID& id) {
    for (const Device& d : rows)
        if (id.isDevice(d.vendor, d.product)) return true;
    return false;
}

// Devices whose configuration stays as it is when only the rate changes.
constexpr Device kKeepCurrentSettings[] = {{0x62C4, 0x0100}, {0x3D58, 0x2024}};
// Devices that run 88200 and 96000 in configuration 0 at 24 bits, one
// direction at a time (or mono both ways).
constexpr Device kHighRateOneDirection[] = {
    {0x47B9, 0x4040}, {0x47B9, 0x2040}, {0x4B95, 0x6000}, {0x5A81, 0x0104}};
// Devices whose two directions run at one depth.
constexpr Device kSameDepth[] = {{0x5A81, 0x0104}, {0x3A6E, 0x0061}, {0x4B95, 0x6000}};
// Devices that carry one direction at a time at full speed.
constexpr Device kOneDirection[] = {{0x47B9, 0x4040}, {0x47B9, 0x2040}, {0x5A81, 0x0104}, {0x4B95, 0x6000}};

inline bool flagAt(const XsDeviceCapabilitiesEx& caps, int configuration, int rate, int depth, int channel,
                   bool input) {
    if (configuration < 0 || configuration >= int(caps.mNumConfigurations) || rate < 0 ||
        rate >= kQsCapsRates || depth < 0 || depth >= kQsCapsDepths || channel < 0 ||
        channel >= kQsCapsChannels)
        return false;
    const XsConfigurationCapabilities& c = caps.mConfigurations[configuration];
    return (input ? c.mInput : c.mOutput)[rate][depth][channel] != 0;
}

}  // namespace QsRatesDetail

// The configuration choice at one rate: the best-scoring combination of
// configuration, input and output (channels, depth) within the bandwidth
// budget. A direction a configuration cannot serve weighs 1; a combination
// that keeps both current channel counts gets 10000 more; only a strictly
// better score replaces the best, so the first visited wins a tie. Fills the
// matrix's working space.
struct QsConfigurationChoice {
    int score = 0;
    int configuration = 0;
    int inDepth = -1, inChannel = -1, outDepth = -1, outChannel = -1;  // indexes, -1: none
};

inline QsConfigurationChoice QsChooseConfiguration(XsDeviceCapabilitiesEx& caps, int r,
                                                   const QsChannelSettings& current, int budget) {
    QsConfigurationChoice best;
    if (r < 0 || r >= kQsCapsRates) return best;
    for (int c = 0; c < int(caps.mNumConfigurations) && c < kQsCapsConfigurations; ++c) {
        XsConfigurationCapabilities& config = caps.mConfigurations[c];
        for (int d = 0; d < kQsCapsDepths; ++d)
            for (int n = 0; n < kQsCapsChannels; ++n) {
                const bool out = config.mOutput[r][d][n] != 0;
                const bool in = config.mInput[r][d][n] != 0;
                config.mOutputWeight[r][d][n] = out ? (d + 1) * (n + 1) : 1;
                config.mInputWeight[r][d][n] = in ? (d + 1) * (n + 1) : 1;
                config.mOutputKeep[r][d][n] = out && uint32_t(n + 1) == current.iOutChannels ? 100 : 0;
                config.mInputKeep[r][d][n] = in && uint32_t(n + 1) == current.iInChannels ? 100 : 0;
            }
        // Most input channels, deepest input, most output channels, deepest
        // output first; only a strictly better score replaces the best.
        for (int ic = kQsCapsChannels - 1; ic >= 0; --ic)
            for (int id = kQsCapsDepths - 1; id >= 0; --id)
                for (int oc = kQsCapsChannels - 1; oc >= 0; --oc)
                    for (int od = kQsCapsDepths - 1; od >= 0; --od) {
                        const bool in = config.mInput[r][id][ic] != 0;
                        const bool out = config.mOutput[r][od][oc] != 0;
                        int score = config.mInputWeight[r][id][ic] * config.mOutputWeight[r][od][oc];
                        if (id == od && in && out) score *= 4;
                        const int keep = config.mInputKeep[r][id][ic] * config.mOutputKeep[r][od][oc];
                        if (keep > 0) score += keep;
                        if (score <= best.score) continue;
                        const int bandwidth = (in ? calcBW(r, id, ic) : 0) + (out ? calcBW(r, od, oc) : 0);
                        if (bandwidth > budget) continue;
                        best = {score, c, id, ic, od, oc};
                    }
    }

    return best;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::canSampleRate(uint32_t rate) {
    Host& h = self();
    if (h.currentRateOnly()) return rate == h.m_cTrueChannels.iFrequency;
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    h.getCaps(*caps);
    uint32_t lockedRate = 0;
    const bool locked = digitalLocked(&lockedRate);
    for (uint32_t c = 0; c < caps->mNumConfigurations && c < uint32_t(kQsCapsConfigurations); ++c)
        for (int r = 0; r < kQsCapsRates; ++r) {
            // While locked to a digital clock only the current rate is offered.
            if (locked && kQsCapsRate[r] != lockedRate) continue;
            if (kQsCapsRate[r] != rate) continue;
            const XsConfigurationCapabilities& config = caps->mConfigurations[c];
            for (int d = 0; d < kQsCapsDepths; ++d)
                for (int n = 0; n < kQsCapsChannels; ++n)
                    if (config.mOutput[r][d][n] || config.mInput[r][d][n]) return true;
        }
    return false;
}

template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getSampleRates(AudioValueRange* ranges, uint32_t capacity) {
    Host& h = self();
    // No array: count them all.
    if (!ranges) capacity = 0xFFFFFFFF;
    if (capacity == 0) return 0;
    if (h.currentRateOnly()) {
        const double rate = h.m_cTrueChannels.iFrequency;
        if (ranges) ranges[0] = {rate, rate};
        return 1;
    }
    uint32_t count = 0;
    for (uint32_t rate : kQsOfferedRates) {
        if (count >= capacity) break;
        if (!h.canSampleRate(rate)) continue;
        if (ranges) ranges[count] = {double(rate), double(rate)};
        ++count;
    }
    return count;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setSampleRate(bool inputSide, uint32_t rate, bool& changed,
                                                    QsChannelSettings& settings) {
    using namespace QsRatesDetail;
    Host& h = self();
    changed = false;
    // Callers ask only while connected; without the block there is nothing to
    // keep or compare.
    const DriverSM* block = h.m_pDriverSM;
    if (!block) return false;
    const QsChannelSettings current = block->mCurrentSettings;
    const VIDPID id = vidpid();

    // Some devices impose their choice; rate 0 means none.
    QsChannelSettings force{0, 99, 99, 99, 99, 99};
    if (listed(kKeepCurrentSettings, id)) {
        force = current;
    } else if ((rate == 88200 || rate == 96000) && listed(kHighRateOneDirection, id)) {
        if (current.iInChannels == 1)
            force = {rate, 1, 24, 1, 24, 0};
        else if (inputSide)
            force = {rate, 2, 24, 0, 24, 0};
        else
            force = {rate, 0, 24, 2, 24, 0};
    }

    if (!h.canSampleRate(rate)) return false;
    auto caps = std::make_unique<XsDeviceCapabilitiesEx>();
    h.getCaps(*caps);
    const int r = qsRateIndex(rate);
    if (r < 0) return false;

    const int budget = h.isUSB2Device() ? kQsHighSpeedBudget : kQsFullSpeedBudget;
    QsConfigurationChoice best = QsChooseConfiguration(*caps, r, current, budget);

    if (force.iFrequency != 0) {
        // The current settings come from the driver block: a count beyond
        // the matrix is out of it, not a wrapped index.
        const auto index = [](uint32_t v, uint32_t limit) { return v > limit ? int(limit) : int(v); };
        const int fc = index(force.iConfiguration, kQsCapsConfigurations);
        const int fid = qsDepthIndex(force.iInResolution);
        const int fic = index(force.iInChannels, kQsCapsChannels + 1) - 1;
        const int fod = qsDepthIndex(force.iOutResolution);
        const int foc = index(force.iOutChannels, kQsCapsChannels + 1) - 1;
        // A direction that is off needs no flag; one that is on needs its
        // depth, configuration and channel count in the matrix and set.
        const bool inOk = fic < 0 || flagAt(*caps, fc, r, fid, fic, true);
        const bool outOk = foc < 0 || flagAt(*caps, fc, r, fod, foc, false);
        if (inOk && outOk) best = {100, fc, fid, fic, fod, foc};
    }

    if (best.score < 2) return false;

    settings.iFrequency = rate;
    settings.iConfiguration = uint32_t(best.configuration);
    if (flagAt(*caps, best.configuration, r, best.inDepth, best.inChannel, true)) {
        settings.iInChannels = uint32_t(best.inChannel + 1);
        settings.iInResolution = qsDepthOfIndex(best.inDepth);
    } else {
        settings.iInChannels = 0;
        settings.iInResolution = qsDepthOfIndex(best.outDepth);
    }
    if (flagAt(*caps, best.configuration, r, best.outDepth, best.outChannel, false)) {
        settings.iOutChannels = uint32_t(best.outChannel + 1);
        settings.iOutResolution = qsDepthOfIndex(best.outDepth);
    } else {
        settings.iOutChannels = 0;
        settings.iOutResolution = qsDepthOfIndex(best.inDepth);
    }
    changed = settings.iInChannels != current.iInChannels || settings.iOutChannels != current.iOutChannels ||
              settings.iInResolution != current.iInResolution ||
              settings.iOutResolution != current.iOutResolution ||
              settings.iConfiguration != current.iConfiguration;
    return true;
}

template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getFrequency() {
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::getFrequency", &self());
    const uint32_t rate = self().m_cTrueChannels.iFrequency;
    scope.trace("frequency is ", int(rate));
    return rate;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setFrequency(bool inputSide, uint32_t rate) {
    Host& h = self();
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::setFrequency", &h);
    scope.trace("Frequency is ", int(rate));
    bool changed = false;
    QsChannelSettings settings{};
    if (!h.setSampleRate(inputSide, rate, changed, settings)) {
        scope.trace("setSampleRate failed");
        return false;
    }
    return h.setSettings(settings, inputSide, h.isRunningStream(), false) == 0;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::usbFindConfiguration(bool inputSide, APIDeviceInfoScanResult& input,
                                                           APIDeviceInfoScanResult& output,
                                                           QsChannelSettings& settings) {
    using namespace QsRatesDetail;
    Host& h = self();
    input.m_bFound = 0;
    output.m_bFound = 0;
    const VIDPID id = vidpid();
    const bool sameDepth = listed(kSameDepth, id);
    const bool oneDirection = listed(kOneDirection, id);
    if (oneDirection)
        std::fprintf(stderr, "In AUDIO_PLUGIN_CLASS::usbFindConfiguration Force Mono in high sample rate \n");

    QsChannelSettings& s = settings;
    if (h.m_pDriverSM && !h.isUSB2Device()) {
        if (s.iFrequency == 88200 || s.iFrequency == 96000) {
            // Full speed carries the high rates in one direction (or mono
            // both ways); the requested direction keeps its channels.
            if (!inputSide) {
                if (s.iOutChannels == 1)
                    s.iInChannels = 1;
                else if (s.iOutChannels == 2)
                    s.iInChannels = 0;
                else if (oneDirection)
                    s.iOutChannels = 0;
            } else {
                if (s.iInChannels == 1)
                    s.iOutChannels = 1;
                else if (s.iInChannels == 2)
                    s.iOutChannels = 0;
                else
                    s.iInChannels = 0;
            }
        } else if (oneDirection) {
            if (s.iInChannels == 0) s.iInChannels = s.iOutChannels;
            if (s.iOutChannels == 0) s.iOutChannels = s.iInChannels;
        }
    }
    if (sameDepth) {
        // The other direction follows the requested one's depth; at the
        // lower rates it runs stereo rather than mono.
        const auto followDepth = [&] {
            if (inputSide)
                s.iOutResolution = s.iInResolution;
            else
                s.iInResolution = s.iOutResolution;
        };
        followDepth();
        if (s.iFrequency <= 48000) {
            uint32_t& other = inputSide ? s.iOutChannels : s.iInChannels;
            if (other == 1) other = 2;
            followDepth();
        }
    }

    input = scan(s.iFrequency, s.iInResolution, s.iInChannels, false);
    output = scan(s.iFrequency, s.iOutResolution, s.iOutChannels, true);
    if (!input.m_bFound && output.m_bFound && s.iInChannels != 0) {
        s.iInResolution = s.iOutResolution;
        input = scan(s.iFrequency, s.iInResolution, s.iInChannels, false);
    } else if (input.m_bFound && !output.m_bFound && s.iOutChannels != 0) {
        s.iOutResolution = s.iInResolution;
        output = scan(s.iFrequency, s.iOutResolution, s.iOutChannels, true);
    }
    const bool ok = (input.m_bFound || s.iInChannels == 0) && (output.m_bFound || s.iOutChannels == 0);
    if (!ok) return false;

    // The bus's figures are only logged; the choice does not depend on them.
    const int required = int(usbCalculateBandwidth(input, output));
    int32_t used = 0, free = 0;
    if (!plainRequest(QsRequest::Req_GetAllocatedBandWidth, nullptr, 0, &used, sizeof used)) used = 0;
    if (!plainRequest(QsRequest::Req_GetFreeBandWidth, nullptr, 0, &free, sizeof free)) free = 0;
    const bool highSpeed = h.isUSB2Device();
    int sum = used + free;
    if (highSpeed) sum *= 8;
    if (h.isZentropeCompatible()) sum = highSpeed ? 8184 : 1023;
    if (h.isKorvaneBulkDevice()) sum = required;
    logf(LOG_WARNING, "%s%s %d %d %d %d\n", Host::kLogPrefix,
         "CHECK USB BANDWIDTH AVAILABLE used/free/sum/required", used, free, sum, required);
    if (sum < required)
        logf(LOG_WARNING, "%s%s %d %d %d %d\n", Host::kLogPrefix,
             "NOT ENOUGH USB BANDWIDTH AVAILABLE used/free/sum/required", used, free, sum, required);
    return true;
}
