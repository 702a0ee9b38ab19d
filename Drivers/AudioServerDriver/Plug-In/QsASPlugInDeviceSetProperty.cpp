// Property writes of the device, its streams and its controls, each under
// "Device State" from start to end. Control values and the streams' active
// flags change at once;
// whatever changes the configuration (rate, format, clock source, data
// source) is only recorded and asked of the host, which performs it later
// with its IO stopped (PerformConfigChange). Writes come on host threads;
// the requests and notices leave through the global serial queue after the
// write has returned.
#include "QsASPlugInDevice.h"

#include "QsASPlugInPlugIn.h"

#include <CADispatchQueue.h>
#include <CAException.h>

#include <cmath>
#include <cstring>
#include <syslog.h>

namespace {

[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

constexpr UInt32 kNoData = 0xE00002C9;  // kIOReturnInternalError

// Copies the bytes out instead of casting the pointer, so the data needs no particular alignment.
// The caller checks first that the pointer is not null and that four bytes are there.
UInt32 u32Of(const void* data) {
    UInt32 v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

Float32 f32Of(const void* data) {
    Float32 v;
    std::memcpy(&v, data, sizeof v);
    return v;
}

}  // namespace

// --- the change records and requests

QsASPlugInDevice::ConfigChangeRecord& QsASPlugInDevice::nextConfigChange() {
    // fetch_add hands each caller its own n, even when a write and the notification handler ask at
    // once, and the modulo turns it into a ring slot. A slot is filled again after
    // kConfigChangeRecords further changes, so a record holds its values only until then.
    const uint32_t n = mConfigChangeCount.fetch_add(1);
    ConfigChangeRecord& record = mConfigChanges[n % kConfigChangeRecords];
    // Starts from the previous record, so a field the caller does not set carries over. After a
    // format change on the input stream (mInput 1), a rate change writes only mValue and still
    // reaches PerformConfigChange with mInput 1. The very first record has no predecessor and is
    // used as it stands.
    if (n > 0) record = mConfigChanges[(n - 1) % kConfigChangeRecords];
    return record;
}

void QsASPlugInDevice::requestConfigChange(UInt64 action, ConfigChangeRecord& record) {
    // The block keeps the device (and with it the record) alive until it has
    // asked; a device removed meanwhile is still asked for, and the host's
    // perform then finds no device.
    const bool held = QsASPlugInObjectMap::RetainObject(this) != 0;
    // The block gets the ID as it is now, not as the member reads when the queue comes to it. The
    // record goes along as a bare address, which recordOf checks before PerformConfigChange reads
    // it.
    const AudioObjectID id = mObjectID;
    ConfigChangeRecord* info = &record;
    // Dispatched without waiting: SetPropertyData comes here with mStateMutex held, and
    // PerformConfigChange takes that mutex on the host's thread, so waiting for the host here
    // could block both.
    CADispatchQueue::GetGlobalSerialQueue().Dispatch(false, [this, held, id, action, info] {
        QsASPlugInPlugIn::Host_RequestDeviceConfigurationChange(id, action, info);
        if (held) QsASPlugInObjectMap::ReleaseObject(this);
    });
}

// --- routing by object ID

void QsASPlugInDevice::SetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32 dataSize, const void* data) {
    KVIOTrace trace("QsASPlugInDevice::SetPropertyData", int(objectID));
    trace.trace4c("selector", address.mSelector);
    // As a read: no mapping goes while the write is in the device.
    CAMutex::Locker state(mStateMutex);
    const auto base = [&] {
        QsASPlugInObject::SetPropertyData(objectID, clientPID, address, qualifierDataSize, qualifierData,
                                          dataSize, data);
    };

    if (objectID == mObjectID) {
        switch (address.mSelector) {
            case kAudioDevicePropertyNominalSampleRate: {
                if (dataSize != sizeof(Float64) || !data) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Device_SetPropertyData: wrong size for the data for "
                           "kAudioDevicePropertyNominalSampleRate");
                    fail(kAudioHardwareBadPropertySizeError);
                }
                Float64 rate;
                std::memcpy(&rate, data, sizeof rate);
                // Only a rate a 32-bit count of hertz can hold is converted.
                bool supported = std::isfinite(rate) && rate > 0 && rate < 4294967296.0;
                if (supported) {
                    AudioValueRange ranges[32];
                    // A rate passes if it lies in at least one range, both ends included. With
                    // ranges 44100 to 44100 and 48000 to 48000, 48000 passes and 46000 is refused.
                    // An empty list refuses every rate.
                    const uint32_t n = getSampleRates(ranges, 32);
                    supported = false;
                    for (uint32_t i = 0; i < n; ++i)
                        supported = supported || (rate >= ranges[i].mMinimum && rate <= ranges[i].mMaximum);
                }
                if (!supported) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Device_SetPropertyData: unsupported value for "
                           "kAudioDevicePropertyNominalSampleRate");
                    fail(kAudioHardwareIllegalOperationError);
                }
                // The fraction is cut off: in a range from 8000 to 96000, 44100.5 is asked for as
                // 44100. The bound above keeps the conversion defined and lets PerformConfigChange
                // narrow the value to 32 bits.
                const UInt64 wanted = UInt64(rate);
                UInt64 current;
                {
                    // The method already holds mStateMutex from its start, so this lock and those
                    // in the cases below work only because CAMutex lets its owner in again; a
                    // plain mutex would hang here.
                    CAMutex::Locker state(mStateMutex);
                    current = _HW_GetSampleRate();
                }
                if (current == wanted) return;
                ConfigChangeRecord& record = nextConfigChange();
                // Eight bytes go to the front of mValue. The case for this action in
                // PerformConfigChange reads the same eight, so writer and reader have to change
                // together.
                std::memcpy(record.mValue, &wanted, sizeof wanted);
                requestConfigChange(QsConfigChangeSampleRate, record);
                return;
            }
            case kAudioDevicePropertyClockSource: {
                // Unlike the rate above, a longer buffer is accepted and only its first four bytes
                // are read. A null pointer has its own check and status below.
                if (dataSize < sizeof(UInt32)) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Device_SetPropertyData: not enough space for the value of "
                           "kAudioDevicePropertyClockSource for the device");
                    fail(kAudioHardwareBadPropertySizeError);
                }
                if (!data) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Device_SetPropertyData: data null for "
                           "kAudioDevicePropertyClockSource for the device");
                    fail(kNoData);
                }
                ConfigChangeRecord& record = nextConfigChange();
                const UInt32 source = u32Of(data);
                std::memcpy(record.mValue, &source, sizeof source);
                requestConfigChange(QsConfigChangeClockSource, record);
                return;
            }
            default:
                // The first two characters of the four-character selector decide: 'Q' is 0x51 and
                // 's' is 0x73, so a selector whose upper half is 0x5173 goes to
                // setCustomPropertyData. The client's process ID and the qualifier are not handed
                // on.
                if ((address.mSelector >> 16) == ('Q' << 8 | 's')) {
                    setCustomPropertyData(address.mSelector, dataSize, data);
                    return;
                }
                return base();
        }
    }

    if (objectID == mSubObjectIDs[kInputStream] || objectID == mSubObjectIDs[kOutputStream]) {
        const bool input = objectID == mSubObjectIDs[kInputStream];
        switch (address.mSelector) {
            case kAudioStreamPropertyIsActive: {
                if (dataSize != sizeof(UInt32) || !data) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Stream_SetPropertyData: wrong size for the data for "
                           "kAudioStreamPropertyIsActive");
                    fail(kAudioHardwareBadPropertySizeError);
                }
                CAMutex::Locker state(mStateMutex);
                // Index 0 is the input and 1 the output, as in the data source arrays. Any nonzero
                // value counts as active.
                mStreamActive[input ? 0 : 1] = u32Of(data) != 0;
                return;
            }
            // A virtual format is handled as a physical one: both selectors lead to the same
            // record and the same action.
            case kAudioStreamPropertyPhysicalFormat:
            case kAudioStreamPropertyVirtualFormat: {
                if (dataSize != sizeof(AudioStreamBasicDescription) || !data) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Stream_SetPropertyData: wrong size for the data for "
                           "kAudioStreamPropertyPhysicalFormat");
                    fail(kAudioHardwareBadPropertySizeError);
                }
                AudioStreamBasicDescription format;
                std::memcpy(&format, data, sizeof format);
                if (format.mFormatID != kAudioFormatLinearPCM) {
                    syslog(LOG_NOTICE,
                           "QsASPlugInDevice::Stream_SetPropertyData: unsupported format ID for "
                           "kAudioStreamPropertyPhysicalFormat");
                    fail(kAudioDeviceUnsupportedFormatError);
                }
                // For this device the write returns without an error and nothing is asked of the
                // host. Its channel counts follow a mode byte instead, see setModeChannels.
                if (isDevice(0x4E82, 0x8041)) return;
                ConfigChangeRecord& record = nextConfigChange();
                record.mInput = input ? 1 : 0;
                // mValue has to hold a whole AudioStreamBasicDescription, 40 bytes, the largest
                // value the requests here put in it. mInput beside it tells PerformConfigChange
                // which stream is meant.
                std::memcpy(record.mValue, &format, sizeof format);
                char name[17];
                if (GetProcessNameFromPID(clientPID, name))
                    syslog(LOG_WARNING, "AudioServer: %s %s\n",
                           "req_prep QsConfigChangePhysicalFormat caller", name);
                else
                    syslog(LOG_WARNING, "AudioServer: %s %d\n",
                           "req_prep QsConfigChangePhysicalFormat caller", int(clientPID));
                syslog(LOG_WARNING, "AudioServer: %s %d\n", "req_prep QsConfigChangePhysicalFormat isInput",
                       int(input));
                // Converting a double outside int's range is undefined, so an infinite, NaN or too
                // large rate is logged as 0. The record keeps the rate as it was given.
                syslog(LOG_WARNING, "AudioServer: %s %d\n", "req_prep QsConfigChangePhysicalFormat freq",
                       std::isfinite(format.mSampleRate) && std::fabs(format.mSampleRate) < 2147483648.0
                           ? int(format.mSampleRate)
                           : 0);
                syslog(LOG_WARNING, "AudioServer: %s %d\n", "req_prep QsConfigChangePhysicalFormat channels",
                       int(format.mChannelsPerFrame));
                requestConfigChange(QsConfigChangePhysicalFormat2, record);
                return;
            }
            default:
                return base();
        }
    }

    // The loop relies on the control indices lying together from kInputVolume to kOutputMute. The
    // index found gives the kind of control and its direction; -1 stays for an ID that is none of
    // the device's objects.
    int control = -1;
    for (int i = kInputVolume; i <= kOutputMute; ++i)
        if (objectID == mSubObjectIDs[i]) control = i;
    if (control < 0) fail(kAudioHardwareBadObjectError);
    const bool input = control == kInputVolume || control == kInputDataSource || control == kInputMute;
    const bool volume = control == kInputVolume || control == kOutputVolume;
    const bool mute = control == kInputMute || control == kOutputMute;
    const auto checkValueSize = [&](const char* name) {
        if (dataSize != sizeof(UInt32) || !data) {
            syslog(LOG_NOTICE, "NullAudio_SetControlPropertyData: wrong size for the data for %s", name);
            fail(kAudioHardwareBadPropertySizeError);
        }
    };
    bool notify = false;
    switch (address.mSelector) {
        case kAudioLevelControlPropertyScalarValue: {
            if (!volume) return base();
            checkValueSize("kAudioLevelControlPropertyScalarValue");
            CAMutex::Locker state(mStateMutex);
            setVolumeScalar(input, 1, f32Of(data));
            setVolumeScalar(input, 2, f32Of(data));
            notify = true;
            break;
        }
        case kAudioLevelControlPropertyDecibelValue: {
            if (!volume) return base();
            checkValueSize("kAudioLevelControlPropertyDecibelValue");
            // Decibels become the level setter's scalar through the control's
            // curve (NaN counts as the bottom of the range).
            Float32 dB = f32Of(data);
            // Written as a negated >= because a NaN makes both >= and < false; a test for dB <
            // minimum would let it through to the curve. On a curve from -96 to 0 dB, NaN and -120
            // become -96, and 6 becomes 0.
            if (!(dB >= mVolumeCurve.GetMinimumDB())) dB = mVolumeCurve.GetMinimumDB();
            if (dB > mVolumeCurve.GetMaximumDB()) dB = mVolumeCurve.GetMaximumDB();
            CAMutex::Locker state(mStateMutex);
            setVolumeScalar(input, 0, mVolumeCurve.ConvertDBToScalar(dB));
            notify = true;
            break;
        }
        case kAudioBooleanControlPropertyValue: {
            if (!mute) return base();
            checkValueSize("kAudioBooleanControlPropertyValue");
            CAMutex::Locker state(mStateMutex);
            setMute(input, 0, u32Of(data));
            notify = true;
            break;
        }
        case kAudioSelectorControlPropertyCurrentItem: {
            if (volume || mute) return base();
            if (dataSize != sizeof(UInt32) || !data) {
                syslog(LOG_NOTICE,
                       "QsASPlugInDevice::Control_SetPropertyData: wrong size for the data for "
                       "kAudioSelectorControlPropertyCurrentItem");
                fail(kAudioHardwareBadPropertySizeError);
            }
            const UInt32 item = u32Of(data);
            // Items are numbered from 1: with three sources, 1 to 3 are accepted and 0 or 4 is
            // refused.
            if (item < 1 || item > mNumDataSources[input ? 0 : 1]) {
                syslog(
                    LOG_NOTICE,
                    "QsASPlugInDevice::Control_SetPropertyData: requested item not in available items list "
                    "for kAudioSelectorControlPropertyCurrentItem");
                fail(kAudioHardwareBadPropertySizeError);
            }
            // PerformConfigChange updates mCurrentDataSource after it has set the source, so this
            // compares with the source in force, not with one still waiting.
            if (item == mCurrentDataSource[input ? 0 : 1]) return;
            ConfigChangeRecord& record = nextConfigChange();
            std::memcpy(record.mValue, &item, sizeof item);
            requestConfigChange(input ? QsConfigChangeInputDataSource : QsConfigChangeOutputDataSource,
                                record);
            return;
        }
        default:
            return base();
    }
    if (notify) {
        static constexpr AudioObjectPropertyAddress kChanged[2] = {
            {kAudioLevelControlPropertyScalarValue, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
            {kAudioLevelControlPropertyDecibelValue, kAudioObjectPropertyScopeGlobal,
             kAudioObjectPropertyElementMain},
        };
        // The block runs after this method has returned, so it takes the control's ID by value;
        // kChanged is static and needs no capture.
        const AudioObjectID id = objectID;
        CADispatchQueue::GetGlobalSerialQueue().Dispatch(
            false, [id] { QsASPlugInPlugIn::Host_PropertiesChanged(id, 2, kChanged); });
    }
}
