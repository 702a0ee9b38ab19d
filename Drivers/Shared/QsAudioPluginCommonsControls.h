// Device controls and the small driver requests of QsAudioPluginClassCommons
// (included by QsAudioPluginClassCommons.h). The controls live in the driver
// block: a change copies the current block into the snapshot area, edits the
// current one and sends the request that makes the kernel apply the
// difference, all under the request lock.
#pragma once

namespace QsControlsDetail {

// The device with three fixed input sources (two of them clocked from the
// digital input).
constexpr uint16_t kThreeSourceVendor = 0x52E7;
constexpr uint16_t kThreeSourceProduct = 0x1000;
// The device whose monitoring follows its input channel layout.
constexpr uint16_t kLayoutMonitorVendor = 0x47B9;
constexpr uint16_t kLayoutMonitorProduct = 0x4040;
// The device with its own routing request.
constexpr uint16_t kAshvornVendor = 0x4B95;
constexpr uint16_t kAshvornProduct = 0x6000;

// The endpoint a selector byte names: exactly one of bits 1..7 selects
// endpoint 1..7, anything else endpoint 0.
inline int endpointOfSelector(uint8_t bits) {
    // 0x04 gives endpoint 2. 0x01, 0 and a byte with several bits set, such as 0x06, all give
    // endpoint 0.
    for (int e = 1; e < 8; ++e)
        if (bits == (1u << e)) return e;
    return 0;
}

// Leaves value untouched unless the key holds a number that fits, so a caller's default survives a
// failure.
template <class Number>
bool readNumber(CFDictionaryRef dictionary, const char* key, Number& value) {
    CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    const void* found = name ? CFDictionaryGetValue(dictionary, name) : nullptr;
    // CFRelease must not be given null, hence the test. The value found is borrowed from the
    // dictionary and is not released here.
    if (name) CFRelease(name);
    // The dictionary may come from a client with any kind of value under the key, so the type is
    // checked before the cast.
    if (!found || CFGetTypeID(found) != CFNumberGetTypeID()) return false;
    SInt32 v = 0;
    // CFNumberGetValue reports false when the conversion loses information, so a number too large
    // for 32 bits is refused, not truncated.
    if (!CFNumberGetValue(static_cast<CFNumberRef>(found), kCFNumberSInt32Type, &v)) return false;
    value = Number(v);
    return true;
}

inline void putNumber(CFMutableDictionaryRef dictionary, const char* key, SInt32 value) {
    CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(dictionary, name, number);
    // The dictionary must have been made with the CFType callbacks: it then holds its own
    // references, and the two created here can be dropped.
    CFRelease(number);
    CFRelease(name);
}

}  // namespace QsControlsDetail

// Gives the index of the endpoint in use, or -1 without a driver block or without endpoints in
// this direction. The mute and volume methods reach it through controlsEndpoint.
template <class Host>
int QsAudioPluginClassCommons<Host>::getControlsEndpoint(bool input) {
    const DriverSM* block = self().m_pDriverSM;
    if (!block) return -1;
    const XsControlGroup& g = QsControls::group(block->mCurrentControls, input);
    if (g.iCount <= 0) return -1;
    // A group of kind 1 uses endpoint 0 whatever its selector says.
    if (g.iKind == 1) return 0;
    return QsControlsDetail::endpointOfSelector(g.iSelector);
}

// The pointer returned leads into the driver block itself, not to a copy, so a write through it
// changes the current controls. Setters must therefore hold the request lock and take the snapshot
// first.
template <class Host>
XsEndpoint* QsAudioPluginClassCommons<Host>::controlsEndpoint(bool input) {
    Host& h = self();
    DriverSM* block = h.m_pDriverSM;
    // A direction without channels has no endpoint, which makes canMute and canVolume answer false
    // for it even if the block still describes one.
    if (!block || (input ? h.m_cTrueChannels.iInChannels : h.m_cTrueChannels.iOutChannels) == 0)
        return nullptr;
    const int index = h.getControlsEndpoint(input);
    if (index < 0 || index >= kXsMaxEndpoints) return nullptr;
    return &QsControls::group(block->mCurrentControls, input).aEndpoints[index];
}

template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getNumDataSources(bool input) {
    using namespace QsControlsDetail;
    Host& h = self();
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::getNumDataSources", &h);
    const DriverSM* block = h.m_pDriverSM;
    if (!block) {
        scope.trace("m_pDriverSM is NULL");
        return 1;
    }
    if (input && isDevice(kThreeSourceVendor, kThreeSourceProduct)) return 3;
    const int count = QsControls::endpointCount(QsControls::group(block->mCurrentControls, input));
    // A group without endpoints still counts as one source. This agrees with getDataSourceID,
    // which then answers 1, and with getDataSourcesName, which then gives a general name.
    if (count == 0) {
        scope.trace("return dummy");
        return 1;
    }
    return uint32_t(count);
}

// Answers the current source as a number from 1, the same numbering that setDataSource and
// getDataSourcesName take.
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getDataSourceID(bool input) {
    using namespace QsControlsDetail;
    const DriverSM* block = self().m_pDriverSM;
    if (!block) return 1;
    const XsDeviceControls& c = block->mCurrentControls;
    if (input && isDevice(kThreeSourceVendor, kThreeSourceProduct)) {
        // The selector must be tested before the sync value: setDataSource stores sync 2 for
        // source 2 as well as source 3, so the sync value alone cannot tell them apart.
        if (c.cIn.iSelector == 2) return 3;
        if (c.cSync.bValue == 2) return 2;
        return 1;
    }
    const XsControlGroup& g = QsControls::group(c, input);
    const uint8_t bits = g.iCount < 1 ? 1 : g.iSelector;
    // The lowest set bit decides: selector 0x04 gives source 3. A selector of 0 falls through to
    // source 1.
    for (uint32_t bit = 0; bit < 8; ++bit)
        if (bits & (1u << bit)) return bit + 1;
    return 1;
}

template <class Host>
void QsAudioPluginClassCommons<Host>::getDataSourcesName(bool input, uint32_t number, KVString& name) {
    using namespace QsControlsDetail;
    Host& h = self();
    const DriverSM* block = h.m_pDriverSM;
    if (!block) {
        name.assign("N/A");
        return;
    }
    // Numbers start at 1; 0 names no source.
    const int64_t index = int64_t(number) - 1;
    if (input && isDevice(kThreeSourceVendor, kThreeSourceProduct)) {
        static const char* const kNames[] = {"Analog", "Analog - Sync Digital", "SPDIF (RCA)"};
        // A number outside 1..3 gets the plain direction name instead of reading past the table.
        name.assign(index >= 0 && index < 3 ? kNames[index] : "Input");
        return;
    }
    const XsControlGroup& g = QsControls::group(block->mCurrentControls, input);
    if (index >= 0 && index < QsControls::endpointCount(g)) {
        // One byte longer than the stored field, because a name that fills all of its bytes
        // carries no terminating zero of its own.
        char text[kXsNameSize + 1];
        QsControls::name(g.aEndpoints[index], text);
        name.assign(text);
        return;
    }
    name.assign(input ? "Input" : "Output");
    // The suffix comes from Host, so each plug-in can word the general name its own way.
    name += h.dataSourceNameSuffix();
}

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::setDataSource(bool input, uint32_t number) {
    using namespace QsControlsDetail;
    Host& h = self();
    logf(LOG_WARNING, "%s%s %d %d\n", Host::kLogPrefix, "AUDIO_PLUGIN_CLASS::setDataSource", int(input),
         int(number));
    DriverSM* block = h.m_pDriverSM;
    if (!block) return kQsNoDevice;
    XsDeviceControls& c = block->mCurrentControls;

    if (input && isDevice(kThreeSourceVendor, kThreeSourceProduct)) {
        bool sent;
        {
            // The lock covers snapshot, edit and request as one step, so another setter cannot
            // replace the snapshot in between. It ends with this block, before the device is
            // configured.
            CAMutex::Locker lock(h.m_cRequestMutex);
            snapshotControls();
            // Source 1 becomes selector 1 and sync 1, source 2 selector 1 and sync 2, source 3
            // selector 2 and sync 2. Any other number is stored like source 1.
            c.cIn.iSelector = number == 3 ? 2 : 1;
            c.cSync.bValue = number == 2 || number == 3 ? 2 : 1;
            sent = plainRequest(QsRequest::Req_UpdateDataSourceSelector);
        }
        if (!sent) return kQsError;
        // For this device a new source can also change the clock, and the configuration is run
        // again after the request has succeeded.
        h.usbConfigureDevice();
        return 0;
    }

    XsControlGroup& g = QsControls::group(c, input);
    const int count = QsControls::endpointCount(g);
    // With no endpoints the count is 0 and every number is refused, although getNumDataSources
    // reports one source then.
    if (number < 1 || number > uint32_t(count)) {
        if (!input)
            logf(LOG_WARNING, "%s%s %d %d\n", Host::kLogPrefix,
                 "AUDIO_PLUGIN_CLASS::setDataSource (nogo) OUT iCount/iDS", count, int(number));
        return kQsBadArgument;
    }
    CAMutex::Locker lock(h.m_cRequestMutex);
    snapshotControls();
    // Source 3 becomes 0x04. The count is clamped to 8, so the largest shift is 7 and the bit fits
    // the byte.
    g.iSelector = uint8_t(1u << (number - 1));
    if (!input)
        logf(LOG_WARNING, "%s%s %d %d\n", Host::kLogPrefix,
             "AUDIO_PLUGIN_CLASS::setDataSource (ok) OUT iCount/iDS", count, int(number));
    return plainRequest(QsRequest::Req_UpdateDataSourceSelector) ? 0 : kQsError;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::canMute(bool input, uint32_t channel) {
    const XsEndpoint* e = controlsEndpoint(input);
    // Mute exists on the master element alone; channel 1 and up are refused even when the endpoint
    // has a mute.
    return e && e->bHasMute && channel == 0;
}

template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getMute(bool input, uint32_t channel) {
    // The question goes through self(), so a Host with its own canMute decides here. -1 means that
    // there is no mute, as distinct from the stored states.
    if (!self().canMute(input, channel)) return -1;
    const XsEndpoint* e = controlsEndpoint(input);
    return e ? e->bMute : -1;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setMute(bool input, uint32_t channel, uint32_t value) {
    Host& h = self();
    if (!h.canMute(input, channel)) return false;
    CAMutex::Locker lock(h.m_cRequestMutex);
    // The endpoint is looked up under the lock, since another thread may have selected a different
    // source after canMute answered.
    XsEndpoint* e = controlsEndpoint(input);
    if (!e) return false;
    // A value that is already set sends no request and still counts as success. The comparison
    // uses the low byte, which is what gets stored.
    if (uint8_t(value) != e->bMute) {
        // The snapshot has to be taken before the edit: taken afterwards, both copies would be
        // equal and the kernel would find no difference to apply.
        snapshotControls();
        e->bMute = uint8_t(value);
        plainRequest(QsRequest::Req_UpdateMuteStatus);
    }
    return true;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::canVolume(bool input, uint32_t channel) {
    const XsEndpoint* e = controlsEndpoint(input);
    if (!e || !e->bHasVolume) return false;
    const int channels = QsControls::channels(*e);
    // An endpoint marked -1 has a master volume on element 0 and nothing else. Otherwise the
    // volumes sit on elements 1..n with no master, and a count of 0 leaves none.
    if (channels == -1) return channel == 0;
    return channel >= 1 && channel <= uint32_t(channels);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getVolumeDB(bool input, uint32_t channel, Float32& dB) {
    if (!self().canVolume(input, channel)) return false;
    const XsEndpoint* e = controlsEndpoint(input);
    if (!e) return false;
    // The master shares row 0 with channel 1. The two never meet, because canVolume admits either
    // element 0 or elements from 1 up, not both.
    const int16_t* v = e->aVolumes[channel ? channel - 1 : 0];
    // Volumes are stored in 1/256 dB: -1536 reads as -6.0 dB.
    dB = Float32(v[kXsVolumeCur]) / 256.0f;
    return true;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getVolumeScalar(bool input, uint32_t channel, Float32& scalar) {
    if (!self().canVolume(input, channel)) return false;
    const XsEndpoint* e = controlsEndpoint(input);
    if (!e) return false;
    const int16_t* v = e->aVolumes[channel ? channel - 1 : 0];
    // With a range of -12800..0 and a current value of -6400 the position is 6400 / 12800 = 0.5.
    // The position is linear in decibels, not in gain.
    const int lo = v[kXsVolumeMin], hi = v[kXsVolumeMax];
    // An empty range (or one upside down) has no position in it.
    scalar = hi > lo ? Float32(v[kXsVolumeCur] - lo) / Float32(hi - lo) : 0.0f;
    return true;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setVolumeScalar(bool input, uint32_t channel, Float32 scalar) {
    Host& h = self();
    if (!h.canVolume(input, channel)) return false;
    // Not-a-number counts as 0.
    if (!(scalar >= 0.0f)) scalar = 0.0f;
    if (scalar > 1.0f) scalar = 1.0f;
    CAMutex::Locker lock(h.m_cRequestMutex);
    XsEndpoint* e = controlsEndpoint(input);
    if (!e) return false;
    int16_t* v = e->aVolumes[channel ? channel - 1 : 0];
    const int lo = v[kXsVolumeMin], hi = v[kXsVolumeMax];
    // The fraction is cut off, not rounded. With a range of -12800..0, a scalar of 0.5 gives
    // -12800 + 6400 = -6400.
    int value = lo + int(double(hi - lo) * double(scalar));
    if (value > hi) value = hi;
    // The lower bound is applied last, so a range that is upside down ends at its minimum.
    if (value < lo) value = lo;
    // Several close scalars can fall on the same stored step; those send no request.
    if (value != v[kXsVolumeCur]) {
        snapshotControls();
        v[kXsVolumeCur] = int16_t(value);
        // Unlike the mute and source requests, this one carries a data word, and it is zero for
        // every channel.
        const uint32_t zero = 0;
        plainRequest(QsRequest::Req_UpdateVolumeStatus, &zero, sizeof zero);
    }
    return true;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::canMonitor(bool input, uint32_t channel) {
    using namespace QsControlsDetail;
    if (!input) return false;
    uint32_t available = 0;
    // A failed request means no monitoring, for the layout device too, even though that device's
    // answer is not looked at further.
    if (!plainRequest(QsRequest::Req_GetCanMonitor, nullptr, 0, &available, sizeof available)) return false;
    if (isDevice(kLayoutMonitorVendor, kLayoutMonitorProduct)) {
        // Here the input layout decides: with four inputs the elements 1..4 can be monitored, with
        // one or two inputs the master alone, and with any other count nothing.
        switch (self().m_cTrueChannels.iInChannels) {
            case 4:
                return channel >= 1 && channel <= 4;
            case 2:
            case 1:
                return channel == 0;
            default:
                return false;
        }
    }
    return available != 0 && channel == 0;
}

// Reading can also write: on the layout device a monitor code that does not suit the input count
// is corrected first. An error is returned only where canMonitor refuses; a failed read leaves
// value at 0 and reports success.
template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::getMonitor(bool input, uint32_t channel, uint32_t& value) {
    using namespace QsControlsDetail;
    Host& h = self();
    if (!h.canMonitor(input, channel)) return kQsError;
    value = 0;
    uint32_t code = 0;
    if (!plainRequest(QsRequest::Req_GetMonitorValue, nullptr, 0, &code, sizeof code)) return 0;
    if (!isDevice(kLayoutMonitorVendor, kLayoutMonitorProduct)) {
        value = code != 0 && channel == 0 ? 1 : 0;
        return 0;
    }
    // Bring the device's monitor code in line with the input layout.
    const uint32_t inputs = h.m_cTrueChannels.iInChannels;
    // The code names what is monitored: 1 a single input, 12 the first pair, 34 the second pair
    // and 0 nothing. The switch picks the code that suits the present input count.
    uint32_t wanted = code;
    switch (inputs) {
        case 0:
            wanted = 0;
            break;
        case 2:
            // After a change from one input to two, monitoring stays on as the pair; a leftover 34
            // has no second pair to refer to and turns into off.
            if (code == 1)
                wanted = 12;
            else if (code != 12)
                wanted = 0;
            break;
        case 1:
            // The reverse step: a monitored pair becomes the single input, and other codes become
            // off.
            if (code == 12)
                wanted = 1;
            else if (code != 1)
                wanted = 0;
            break;
        case 4:
            // With four inputs there is no off state here: a code of 0 or 1 is replaced by the
            // first pair.
            if (code != 12 && code != 34) wanted = 12;
            break;
        default:
            break;
    }
    if (wanted != code) {
        plainRequest(QsRequest::Req_UpdateMonitorStatus, &wanted, sizeof wanted);
        // The code is read back so that the answer reflects what the kernel now holds, not what
        // was asked for.
        if (!plainRequest(QsRequest::Req_GetMonitorValue, nullptr, 0, &code, sizeof code)) return 0;
    }
    // With four inputs and code 34, elements 3 and 4 read 1 and elements 1 and 2 read 0.
    if (code == 1)
        value = channel == 0;
    else if (code == 12)
        value = (inputs == 2 && channel == 0) || (inputs == 4 && (channel == 1 || channel == 2));
    else if (code == 34)
        value = inputs == 4 && (channel == 3 || channel == 4);
    return 0;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setMonitor(bool input, uint32_t channel, bool on) {
    using namespace QsControlsDetail;
    Host& h = self();
    if (!h.canMonitor(input, channel)) return false;
    uint32_t code = on ? 1 : 0;
    if (isDevice(kLayoutMonitorVendor, kLayoutMonitorProduct)) {
        const uint32_t inputs = h.m_cTrueChannels.iInChannels;
        // Starts from off, so switching any element off sends 0, which ends monitoring for both
        // pairs.
        code = 0;
        // One code holds one pair, so elements go on in twos: with four inputs, switching on
        // element 3 sends 34, which covers element 4 and replaces a 12 sent before.
        if (on && channel == 0 && inputs == 2)
            code = 12;
        else if (on && channel == 0 && inputs == 1)
            code = 1;
        else if (on && inputs == 4 && (channel == 1 || channel == 2))
            code = 12;
        else if (on && inputs == 4 && (channel == 3 || channel == 4))
            code = 34;
    }
    return plainRequest(QsRequest::Req_UpdateMonitorStatus, &code, sizeof code);
}

template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getBandWidthAvailable() {
    // The row supplies both the request and the answer on failure, -1 here, so a caller can tell a
    // failure from a bandwidth of 0.
    return readWord(QsRequestTable::kBandWidthAvailable);
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getConfigStatus() {
    return readWord(QsRequestTable::kConfigStatus);
}
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getVersionHAL() {
    // The row's failure answer is 0, so the unsigned cast cannot turn a failure into a huge
    // version number.
    return uint32_t(readWord(QsRequestTable::kVersionHAL));
}
template <class Host>
uint32_t QsAudioPluginClassCommons<Host>::getVersionUSB() {
    return uint32_t(readWord(QsRequestTable::kVersionUSB));
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getInputsExclusive() {
    return readWord(QsRequestTable::kInputsExclusive);
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setInputsExclusive(uint32_t claim) {
    return writeWord(QsRequestTable::kSetInputsExclusive, claim);
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getOutputsExclusive() {
    return readWord(QsRequestTable::kOutputsExclusive);
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setOutputsExclusive(uint32_t claim) {
    return writeWord(QsRequestTable::kSetOutputsExclusive, claim);
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getCurrentClockSource() {
    return readWord(QsRequestTable::kClockSource);
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setClockSource(uint32_t source) {
    return writeWord(QsRequestTable::kSetClockSource, source);
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getDigitalStatus() {
    // A failure reads as 1 here, not as -1 like the clock source and the digital output mode.
    return readWord(QsRequestTable::kDigitalStatus);
}
template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getDigitalOutMode() {
    return readWord(QsRequestTable::kDigitalOutMode);
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setDigitalOutMode(uint32_t mode) {
    return writeWord(QsRequestTable::kSetDigitalOutMode, mode);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setFootSwitchMode(uint32_t mode) {
    if (writeWord(QsRequestTable::kSetFootSwitchMode, mode)) return true;
    logf(LOG_WARNING, "setFootSwitchMode failed\n");
    return false;
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setFootSwitchProtocol(uint32_t protocol) {
    if (writeWord(QsRequestTable::kSetFootSwitchProtocol, protocol)) return true;
    logf(LOG_WARNING, "setFootSwitchProtocol failed\n");
    return false;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getHogID(int32_t& pid) {
    // Asks directly instead of through a row, so that success and pid stay separate: in
    // CoreAudio's hog mode -1 is a proper value, meaning that no process owns the device.
    if (deviceRequest(QsSubCode::EPT_GetHogID, nullptr, 0, &pid, sizeof pid)) return true;
    logf(LOG_WARNING, "getHogID failed\n");
    return false;
}
template <class Host>
bool QsAudioPluginClassCommons<Host>::setHogID(int32_t pid) {
    // A pid of -1 travels as 0xFFFFFFFF and so keeps its bits.
    const bool ok = writeWord(QsRequestTable::kSetHogID, uint32_t(pid));
    logf(LOG_WARNING, "AUDIO_PLUGIN_CLASS::setHogID %d -> %d\n", int(pid), int(ok));
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getMixerValues(CFDictionaryRef& dictionary) {
    // Cleared first, so the caller finds null after a failed request.
    dictionary = nullptr;
    uint16_t values[2] = {0, 0};  // bitmap, knob
    if (!plainRequest(QsRequest::Req_GetMixerValues, nullptr, 0, values, sizeof values)) return false;
    CFMutableDictionaryRef made = CFDictionaryCreateMutable(nullptr, 2, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    QsControlsDetail::putNumber(made, "MixerBitmap", values[0]);
    QsControlsDetail::putNumber(made, "MixerKnob", values[1]);
    logf(LOG_NOTICE, "getMixerValues bitmapValue %d knob %d\n", values[0], values[1]);
    // The caller receives the created reference and has to release it.
    dictionary = made;
    return true;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setMixerValues(CFDictionaryRef dictionary) {
    if (!dictionary) return false;
    int32_t bitmap = 0, knob = 0;
    // Without both keys there is nothing whole to send.
    if (!QsControlsDetail::readNumber(dictionary, "MixerBitmap", bitmap) ||
        !QsControlsDetail::readNumber(dictionary, "MixerKnob", knob))
        return false;
    // Each number is cut to 16 bits: 65537 would be sent as 1.
    const uint16_t values[2] = {uint16_t(bitmap), uint16_t(knob)};
    logf(LOG_NOTICE, "SetMixerValues bitmapValue %d knob %d\n", int(bitmap), int(knob));
    const bool ok = plainRequest(QsRequest::Req_SetMixerValues, values, sizeof values);
    // Both values are also stored in the registry, when there is one, using the 16-bit form that
    // was sent. The result returned speaks for the request alone.
    if (auto* store = self().mpRegistry) {
        store->setUInt16Value(values[0], CFSTR("AnalogInState"));
        store->setUInt16Value(values[1], CFSTR("MonMixPos"));
    }
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setMixerMode(CFNumberRef number) {
    SInt32 mode = 0;
    if (!number || !CFNumberGetValue(number, kCFNumberSInt32Type, &mode)) return false;
    logf(LOG_NOTICE, "SetMixerMode %d\n", int(mode));
    // Mode 0 puts 2 in the second byte, and any other mode puts 0 there; the remaining bytes are
    // the same for both.
    const uint8_t bytes[4] = {1, uint8_t(mode == 0 ? 2 : 0), 0xFF, 0xFF};
    return plainRequest(QsRequest::Req_SetMixerMode, bytes, sizeof bytes);
}

template <class Host>
OSStatus QsAudioPluginClassCommons<Host>::getAshvornRouting(uint32_t& value) {
    using namespace QsControlsDetail;
    // Other devices are turned away before a request is sent, and value is then left as it was.
    if (!isDevice(kAshvornVendor, kAshvornProduct)) return kQsError;
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::getAshvornRouting", &self());
    value = 0;
    return plainRequest(QsRequest::Req_GetAshvornRouting, nullptr, 0, &value, sizeof value) ? 0 : kQsError;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setAshvornRouting(uint32_t value) {
    using namespace QsControlsDetail;
    if (!isDevice(kAshvornVendor, kAshvornProduct)) return false;
    typename Host::Trace scope("AUDIO_PLUGIN_CLASS::setAshvornRouting", &self());
    return plainRequest(QsRequest::Req_SetAshvornRouting, &value, sizeof value);
}

template <class Host>
int32_t QsAudioPluginClassCommons<Host>::getWolfsonRegister(uint16_t codec, uint16_t reg) {
    const uint16_t data[2] = {codec, reg};
    uint16_t value = 0;
    if (!deviceRequest(QsSubCode::EPT_GetWMCodecValues, data, sizeof data, &value, sizeof value, 4))
        return -1;
    // A register value is 0..65535, so it cannot be mistaken for the -1 of a failed request.
    return value;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setWolfsonRegister(uint16_t codec, uint16_t reg, uint16_t value) {
    const uint16_t data[3] = {codec, reg, value};
    return deviceRequest(QsSubCode::EPT_SetWMCodecValues, data, sizeof data);
}

template <class Host>
void QsAudioPluginClassCommons<Host>::resumeStreaming() {
    deviceRequest(QsSubCode::EPT_ResumeStreaming);
    deviceRequest(QsSubCode::EPT_ResumeStreaming);
}

template <class Host>
void QsAudioPluginClassCommons<Host>::suspendStreaming() {
    deviceRequest(QsSubCode::EPT_SuspendStreaming);
    deviceRequest(QsSubCode::EPT_SuspendStreaming);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getRouting(bool input, uint32_t index, uint32_t& value) {
    // The incoming value is sent along as the third word, so the caller must have set it before
    // the call.
    uint32_t words[3] = {input ? 1u : 0u, index, value};
    if (deviceRequest(QsSubCode::GetRouting, words, sizeof words, &value, sizeof value, 8)) return true;
    logf(LOG_WARNING, "getRouting failed\n");
    return false;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setRouting(bool input, uint32_t index, uint32_t value) {
    const uint32_t words[3] = {input ? 1u : 0u, index, value};
    return deviceRequest(QsSubCode::SetRouting, words, sizeof words);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setMixerFractions(CFDictionaryRef dictionary) {
    if (!dictionary) return false;
    // The channel, then the left and the right fraction.
    static const char* const kKeys[] = {"MixerFractionChannel", "MixerFractionLNumerator",
                                        "MixerFractionLDenominator", "MixerFractionRNumerator",
                                        "MixerFractionRDenominator"};
    // Filled in the order of kKeys, which is also the order sent. A missing or unfit key ends the
    // call before anything goes out, so a partly filled array is never used.
    int32_t words[5];
    for (int i = 0; i < 5; ++i)
        if (!QsControlsDetail::readNumber(dictionary, kKeys[i], words[i])) return false;
    return deviceRequest(QsSubCode::SetMixerFractions, words, sizeof words);
}

// Makes a data object whether or not the request succeeds, and the caller has to release it in
// both cases. The size must not exceed the 128 bytes of the buffer; the largest one asked for is
// that of getOutputLevels.
template <class Host>
bool QsAudioPluginClassCommons<Host>::readData(uint32_t subCode, size_t size, CFDataRef& data) {
    uint8_t bytes[128] = {};
    const bool ok = size <= sizeof bytes && deviceRequest(subCode, nullptr, 0, bytes, size);
    // A failed request may have filled part of the buffer, so it is cleared and the caller gets
    // zeros, not a mix.
    if (!ok) std::memset(bytes, 0, sizeof bytes);
    data = CFDataCreate(nullptr, bytes, CFIndex(size));
    return ok;
}

// Follows the pattern of readData: the number is created even on failure, then holds 0, and
// belongs to the caller. The result is the only way to tell a failure from a real 0.
template <class Host>
bool QsAudioPluginClassCommons<Host>::readNumber(uint32_t subCode, CFNumberRef& number) {
    SInt32 value = 0;
    const bool ok = deviceRequest(subCode, nullptr, 0, &value, sizeof value);
    if (!ok) value = 0;
    number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getInputLevels(CFDataRef& data) {
    const bool ok = readData(QsSubCode::EPT_ReadLevelInfo, 32, data);
    if (!ok) logf(LOG_NOTICE, "Level error %d", int(ok));
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getOutputLevels(CFDataRef& data) {
    // Uses the whole buffer of readData; a larger reply would need that buffer to grow first.
    return readData(QsSubCode::GetOutputLevels, 128, data);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getPortConfig(CFDataRef& data) {
    const bool ok = readData(QsSubCode::GetPortConfig, 4, data);
    if (!ok) logf(LOG_NOTICE, "getPortConfig error %d", int(ok));
    return ok;
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getRoutingMatrix(CFDataRef& data) {
    return readData(QsSubCode::GetRoutingMatrix, 32, data);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getDriverVersion(CFNumberRef& number) {
    return readNumber(QsSubCode::GetDriverVersion, number);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::getFirmwareVersion(CFNumberRef& number) {
    return readNumber(QsSubCode::GetFirmwareVersion, number);
}

template <class Host>
bool QsAudioPluginClassCommons<Host>::setRoutingMatrix(CFDataRef data) {
    // Zeroed because the request has a fixed length: data of 10 bytes is followed by 22 zeros, and
    // null data sends 32 zeros.
    uint8_t bytes[32] = {};
    if (data) {
        const CFIndex n = CFDataGetLength(data);
        // Data longer than 32 bytes is cut off, which keeps the copy inside the buffer.
        std::memcpy(bytes, CFDataGetBytePtr(data), size_t(n < 32 ? n : 32));
    }
    logf(LOG_WARNING, "%s%s\n", Host::kLogPrefix, "setRoutingMatrix");
    return deviceRequest(QsSubCode::SetRoutingMatrix, bytes, sizeof bytes);
}
