// The property handlers of the HAL plug-in's devices and streams: reads,
// size and writability queries, and writes, which the legacy device and
// stream entries and the object entries all end in.
//
// The host's buffers are the caller's memory: a value is written only with
// a size pointer, a buffer and a size that holds it, and a value is read
// only when the size says it is there. Values handed out as CoreFoundation
// objects are created for the caller, who releases them.
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "DbgPrint.h"
#include "KVAsioDriver.h"
#include "KVOSXDevice.h"
#include "OSXAsioRegistry.h"
#include "OSXDeviceManager.h"

namespace {

// The status the read and write handlers start from, so a case that breaks without setting one
// answers that the property is unknown. The size handler starts from 0 instead and has to set this
// one explicitly.
constexpr OSStatus kWho = OSStatus(kAudioHardwareUnknownPropertyError);
// The answer when a size pointer or buffer is missing, or when the size given does not fit the
// value.
constexpr OSStatus kBadSize = OSStatus(kAudioHardwareBadPropertySizeError);
constexpr OSStatus kUnsupported = OSStatus(kAudioDeviceUnsupportedFormatError);
// Returned as soon as a device ID resolves to no device, before any property is looked at.
constexpr OSStatus kNoDevice = OSStatus(0xE00002C0);
constexpr OSStatus kBadArgument = OSStatus(0xE00002C2);
// The answer when the device or its registry turns down one of the control application's
// selectors.
constexpr OSStatus kInternal = OSStatus(0xE00002C9);

// The icon file for releases below 12; the one below it has another extension and serves 12 and
// later.
constexpr const char* kIconBefore12 =
    "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.png";
constexpr const char* kIconFrom12 =
    "/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.tiff";
constexpr const char* kConfigurationApplication = "com.tembra.orvex.control";
// Reported for a device that is not in kUSBTransport, and for a listed one that runs as USB 2 on a
// release below 12.
constexpr UInt32 kTransportOther = 'othr';

// Other makers' devices with a rule of their own.
struct DeviceID {
    // Vendor and product are compared as a pair: is() hands both to isDevice, so one alone selects
    // nothing.
    uint16_t vendor;
    uint16_t product;
};
// The devices that may be reported as USB. One that is not listed here keeps the "other"
// transport, whatever its bus speed.
constexpr DeviceID kUSBTransport[] = {{0x5A81, 0x0104}, {0x4B95, 0x6000}};
// The device that lists two clock sources, 0 and 1, where others list only 0. It also changes what
// the numbers mean, see clockSourceName.
constexpr DeviceID kTwoClockSources{0x52E7, 0x3000};
// The device whose channel names stop at channel 2, so that channels 0, 1 and 2 can be asked for.
constexpr DeviceID kThreeChannelNames{0x7C42, 0x001A};

bool is(KVOSXDevice* d, const DeviceID& id) {
    return d->isDevice(id.vendor, id.product);
}

// A fixed-size value into the host's buffer; the size is not written back.
template <class T>
OSStatus put(UInt32* size, void* data, const T& value) {
    // The buffer may be larger than the value: a UInt32 put into 8 bytes fills the first four and
    // leaves *size at 8. On failure the buffer is untouched.
    if (!size || !data || *size < sizeof(T)) return kBadSize;
    // Copied as bytes, so the host's pointer needs no particular alignment. T may also be an
    // array, as with the stereo pair, and is then copied whole.
    std::memcpy(data, &value, sizeof(T));
    return 0;
}

// A new object for the caller, made only when there is room for it.
template <class Make>
OSStatus putObject(UInt32* size, void* data, Make&& make) {
    // The room is checked before make() runs. An object made first would have nobody to release it
    // once the size turned out too small.
    if (!size || !data || *size < sizeof(CFTypeRef)) return kBadSize;
    const CFTypeRef object = make();
    std::memcpy(data, &object, sizeof object);
    return 0;
}

// The string follows the Create rule: the receiver owns it and releases it. A null text gives an
// empty string.
CFStringRef newString(const char* text) {
    return CFStringCreateWithCString(nullptr, text ? text : "", kCFStringEncodingASCII);
}

// Takes the selector's bytes from the highest down, so 'isub' comes out as the text "isub" with a
// terminator. The text lives in the caller's array, which has to outlive the returned pointer.
const char* code4(UInt32 selector, char (&text)[5]) {
    text[0] = char(selector >> 24);
    text[1] = char(selector >> 16);
    text[2] = char(selector >> 8);
    text[3] = char(selector);
    text[4] = 0;
    return text;
}

// A translation record as the host hands it: an ID in, a name out. Null
// when the record, its input or the input's four bytes are missing.
AudioValueTranslation* translation(UInt32* size, void* data) {
    // Only the input side is checked here. The output pointer and its size are left to the
    // callers, because one of them treats a null output as a question about the size.
    if (!size || !data || *size < sizeof(AudioValueTranslation)) return nullptr;
    auto* t = static_cast<AudioValueTranslation*>(data);
    if (!t->mInputData || t->mInputDataSize < sizeof(UInt32)) return nullptr;
    return t;
}

// Requires a record that translation() has accepted, since the four input bytes are read without
// another check.
UInt32 translatedID(const AudioValueTranslation& t) {
    UInt32 id;
    std::memcpy(&id, t.mInputData, sizeof id);
    return id;
}

// The same ID names different sources: 1 is "S/PDIF" on the two-source device and "Internal"
// elsewhere. An ID above 1 gives null, which the callers turn into a failure.
const char* clockSourceName(KVOSXDevice* d, UInt32 id) {
    const bool two = is(d, kTwoClockSources);
    if (id == 0) return two ? "Internal" : "Hardware";
    if (id == 1) return two ? "S/PDIF" : "Internal";
    return nullptr;
}

// The selectors whose failures write no line.
bool quietSelector(UInt32 selector) {
    switch (selector) {
        case kAudioDevicePropertyVolumeDecibels:
        case kAudioDevicePropertyVolumeScalar:
        case kAudioDevicePropertyMute:
        case kAudioDevicePropertyPlayThru:
        case 'isub':
        case kAudioDevicePropertySubMute:
        case kAudioDevicePropertySubVolumeDecibels:
        case kAudioDevicePropertySubVolumeScalar:
        case kAudioDevicePropertyStreamFormatMatch:
            return true;
        default:
            return false;
    }
}

// The device's virtual formats of a direction, scratch; empty when the
// list cannot be read.
std::vector<AudioStreamBasicDescription> virtualFormats(KVOSXDevice* d, bool input) {
    // The count is asked first because it sizes the list that the second call fills. The false in
    // both calls selects virtual formats; the two have to agree or the count belongs to another
    // list.
    const uint32_t count = d->getStreamFormatNum(input, false);
    if (count < 1) return {};
    std::vector<AudioStreamBasicDescription> list(count);
    if (d->getStreamFormats(input, list.data(), count, false, kQsNoChannelCap) != 0) return {};
    return list;
}

// One matching field is enough, and fields the host left at zero are not compared. Asking with
// only 48000 Hz succeeds if an entry has that rate, whatever its channels; a request of all zeros
// matches nothing.
bool formatSupported(KVOSXDevice* d, bool input, const AudioStreamBasicDescription& asked) {
    for (const AudioStreamBasicDescription& e : virtualFormats(d, input)) {
        const bool match = (asked.mSampleRate != 0 && asked.mSampleRate == e.mSampleRate) ||
                           (asked.mFormatID && asked.mFormatID == e.mFormatID) ||
                           (asked.mFormatFlags && asked.mFormatFlags == e.mFormatFlags) ||
                           (asked.mBytesPerPacket && asked.mBytesPerPacket == e.mBytesPerPacket) ||
                           (asked.mFramesPerPacket && asked.mFramesPerPacket == e.mFramesPerPacket) ||
                           (asked.mBytesPerFrame && asked.mBytesPerFrame == e.mBytesPerFrame) ||
                           (asked.mChannelsPerFrame && asked.mChannelsPerFrame == e.mChannelsPerFrame) ||
                           (asked.mBitsPerChannel && asked.mBitsPerChannel == e.mBitsPerChannel);
        if (match) return true;
    }
    return false;
}

// A rate as the host writes it: a finite number of hertz that fits 32 bits.
bool rateInRange(Float64 rate) {
    return std::isfinite(rate) && rate >= 1.0 && rate < 4294967296.0;
}

// Replaces the request with the nearest virtual format of the direction. It walks the list once,
// keeping the distance in rate and in channels of the entry held so far. With no entry taken the
// status stays unsupported, but the request has already been rewritten by the lines below.
OSStatus formatMatch(KVOSXDevice* d, bool input, AudioStreamBasicDescription& request) {
    OSStatus status = kUnsupported;
    // The layout fields are set to packed 32-bit float before the search: 2 channels give 8 bytes
    // per frame and per packet. They remain only when no entry is taken, since a taken entry
    // overwrites the whole request.
    request.mBytesPerFrame = request.mChannelsPerFrame * 4;
    request.mBytesPerPacket = request.mBytesPerFrame;
    request.mFormatID = kAudioFormatLinearPCM;
    request.mFormatFlags = kAudioFormatFlagIsFloat;
    request.mFramesPerPacket = 1;
    const std::vector<AudioStreamBasicDescription> list = virtualFormats(d, input);
    if (list.empty()) return status;
    bool rateExact = false, channelsExact = false;
    // Both targets are worked out before the loop, because taking an entry overwrites the request
    // they come from.
    int64_t targetRate;
    if (rateInRange(request.mSampleRate)) {
        targetRate = int64_t(request.mSampleRate);
        rateExact = true;
    } else {
        // Without a usable rate the search aims at the device's current one, and at 384000 when
        // the device reports 0.
        const uint32_t current = d->getFrequency();
        targetRate = current ? current : 384000;
    }
    // With no channel count given, the target of 256 favours the widest format: 8 channels are 248
    // away and 2 channels are 254 away, so 8 is nearer.
    int64_t targetChannels = 256;
    if (request.mChannelsPerFrame != 0) {
        targetChannels = request.mChannelsPerFrame;
        channelsExact = true;
    }
    // The starting distances are also limits: an entry is first taken only if it is less than
    // 384000 Hz or less than 256 channels from the target.
    int64_t bestRate = 384000, bestChannels = 256;
    for (const AudioStreamBasicDescription& e : list) {
        const int64_t rateDistance = std::llabs(targetRate - int64_t(e.mSampleRate));
        const int64_t channelDistance = std::llabs(targetChannels - int64_t(e.mChannelsPerFrame));
        // Once the held entry has exactly the asked rate, entries with another rate are passed
        // over; the next line does the same for channels. Asked for 48000 Hz and 2 channels, with
        // 44100/2 held, 48000/8 is skipped and a later 48000/2 is taken. The order of the list can
        // therefore decide the result.
        if (rateExact && bestRate == 0 && rateDistance != 0) continue;
        if (channelsExact && bestChannels == 0 && channelDistance != 0) continue;
        // Entry, status and both distances change together. The comparisons below rely on the
        // distances describing the entry now in the request.
        const auto take = [&] {
            request = e;
            status = 0;
            bestRate = rateDistance;
            bestChannels = channelDistance;
        };
        // Being nearer in one respect is enough, even if the other gets worse, unless a lock above
        // has skipped the entry. After this line takes an entry, the next two conditions are false
        // for it, as the distances and bit depth are then its own.
        if (rateDistance < bestRate) take();
        if (channelDistance < bestChannels) take();
        // On equal distances the deeper format wins: with 16 bits held, a 24-bit entry of the same
        // rate and channels replaces it. An equal depth keeps the earlier entry.
        if (rateDistance == bestRate && channelDistance == bestChannels &&
            e.mBitsPerChannel > request.mBitsPerChannel)
            take();
    }
    return status;
}

}  // namespace

// The size is both input and output. "Hardware" needs 9 bytes: given 32 it is copied whole and the
// size becomes 9; given 4 the target holds "Har" and a terminator, and the size stays 4. A size of
// 0 writes nothing.
void copyStringToTarget(const char* source, void* target, UInt32* size) {
    if (!source || !target || !size) return;
    const UInt32 n = UInt32(std::strlen(source)) + 1;
    char* out = static_cast<char*>(target);
    if (*size < n) {
        if (*size == 0) return;
        std::memcpy(out, source, *size);
        out[*size - 1] = 0;
        return;
    }
    std::memcpy(out, source, n);
    *size = n;
}

// An unknown UID is not an error: the status is 0 and the ID is 0, so the caller has to test the
// ID. Only a null argument fails.
OSStatus KVAsioDriver::getAudioDeviceIDFromUID(CFStringRef uid, AudioDeviceID* outDeviceID) {
    if (!outDeviceID || !uid) return kBadArgument;
    *outDeviceID = 0;
    char wanted[256] = {};
    // A UID that is not ASCII, or does not fit 256 bytes with its terminator, counts as not found.
    if (!CFStringGetCString(uid, wanted, sizeof wanted, kCFStringEncodingASCII)) return 0;
    // Held until the function returns, because the loop walks the list and uses its devices
    // through plain pointers without retaining them.
    std::lock_guard<std::mutex> g(m_devicesLock);
    for (int i = 0; i < m_cDevices.count(); ++i) {
        auto* device = static_cast<KVOSXDevice*>(m_cDevices.atPos(i));
        // An exact, case-sensitive comparison; the first device that matches ends the search.
        if (std::strcmp(device->getDeviceUID().getCharPointer(), wanted) == 0) {
            *outDeviceID = device->getAudioDeviceID();
            break;
        }
    }
    return 0;
}

// --- reads

OSStatus KVAsioDriver::onDeviceGetProperty(AudioDeviceID deviceID, UInt32 channel, bool isInput,
                                           AudioDevicePropertyID selector, UInt32* ioSize, void* outData) {
    // The device is looked up and retained once, and the cases below all work through this holder.
    // An unknown ID returns at once, without reaching the trace at the end.
    KVOSXDeviceHeld d(getDeviceAndRetain(deviceID));
    if (!d) return kNoDevice;
    // Several cases depend on this start value: a missing control, or a size that is not the exact
    // one asked for, just breaks and so answers "unknown property".
    OSStatus status = kWho;
    const bool quiet = quietSelector(selector);
    UInt32* size = ioSize;
    void* data = outData;
    // Shorthand for the many properties that are a single 32-bit value; put() does the size check.
    const auto word = [&](UInt32 value) { return put(size, data, value); };
    switch (selector) {
        // --- identity and state
        case kAudioDevicePropertyDeviceName:
            if (size && data) {
                const char* name = d->getDeviceName().getCharPointer();
                const size_t n = std::strlen(name) + 1;
                std::memcpy(data, name, n < *size ? n : *size);
                status = 0;
            }
            break;
        case kAudioDevicePropertyDeviceManufacturer: {
            const char* name = d->getVendorName().getCharPointer();
            // The name is given whole or not at all: a six-letter name needs 7 bytes with its
            // terminator, and a smaller buffer leaves the status at "unknown property".
            const size_t n = std::strlen(name) + 1;
            if (size && data && *size >= n) {
                std::memcpy(data, name, n);
                status = 0;
            }
            break;
        }
        case kAudioDevicePropertyDeviceNameCFString:
            status = putObject(size, data, [&] { return newString(d->getDeviceName().getCharPointer()); });
            break;
        case kAudioDevicePropertyDeviceManufacturerCFString:
            status = putObject(size, data, [&] { return newString(d->getVendorName().getCharPointer()); });
            break;
        // Device and model share one string, so two units of a model differ in their model UID
        // wherever they differ in their device UID.
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
            status = putObject(size, data, [&] { return newString(d->getDeviceUID().getCharPointer()); });
            break;
        case kAudioDevicePropertyConfigurationApplication:
            status = putObject(size, data, [] { return newString(kConfigurationApplication); });
            break;
        case kAudioDevicePropertyIcon:
            status = putObject(size, data, [] {
                // The path string is needed only to build the URL and is released right after. The
                // URL is what the caller receives and has to release.
                CFStringRef path = newString(GetMacOSRelease() < 12 ? kIconBefore12 : kIconFrom12);
                CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
                CFRelease(path);
                CFShow(url);
                return url;
            });
            break;
        case kAudioDevicePropertyTransportType: {
            // Starts as "other", and only a match in the list can change it. A listed USB 2 device
            // stays "other" below release 12 and becomes USB from 12 on; a listed device that is
            // not USB 2 is USB on either.
            UInt32 transport = kTransportOther;
            for (const DeviceID& id : kUSBTransport)
                if (is(d.get(), id))
                    transport = d->isUSB2Device() && GetMacOSRelease() < 12 ? kTransportOther
                                                                            : kAudioDeviceTransportTypeUSB;
            status = word(transport);
            break;
        }
        case kAudioDevicePropertyPlugIn:
        case kAudioDeviceProcessorOverload:
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertyClockDomain:
            status = word(0);
            break;
        case kAudioDevicePropertyJackIsConnected:
        case kAudioDevicePropertySupportsMixing:
            status = word(1);
            break;
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
            // From Darwin 13 on the Audio Server plug-in's device is the default.
            status = word(GetMacOSRelease() < 13 ? 1 : 0);
            break;
        case kAudioDevicePropertyPreferredChannelsForStereo: {
            // Channels are numbered from 1 here, so the pair is the first two. It goes out as one
            // 8-byte value, the size the size handler gives.
            const UInt32 pair[2] = {1, 2};
            status = put(size, data, pair);
            break;
        }
        case kAudioDevicePropertyRelatedDevices:
            // The device names only itself as related, which keeps the list at the one ID, or 4
            // bytes, that the size handler reports.
            status = word(d->getAudioDeviceID());
            break;
        case kAudioDevicePropertyDeviceIsAlive:
            status = word(d->isDeviceOpen() ? 1 : 0);
            break;
        case kAudioDevicePropertyDeviceIsRunning:
            // A stream that is still starting already counts as running, so the host sees no gap
            // between its start request and the first running state.
            status = word(d->isRunningStream() || d->isStartingStream() ? 1 : 0);
            break;
        case kAudioDevicePropertyDeviceIsRunningSomewhere:
            status = word(d->isRunningSomewhere() ? 1 : 0);
            break;
        case kAudioDevicePropertyHogMode: {
            // The size is checked here and not left to word(), because the buffer's old contents
            // are read for the log line before the answer is written.
            if (!size || !data || *size < sizeof(pid_t)) {
                status = kBadSize;
                break;
            }
            pid_t held;
            std::memcpy(&held, data, sizeof held);
            DbgPrint("HAL: %s 0x%X\n", "get kAudioDevicePropertyHogMode *((pid_t*)outPropertyData) is ",
                     unsigned(held));
            // This holds up the calling thread for at least a millisecond on each read of this
            // property.
            usleep(1000);
            // The owner that getHogID supplies replaces the stored one. If it supplies none, the
            // stored value stands, and that is what the host gets.
            int32_t owner = -1;
            if (d->getHogID(owner)) d->setHogProcess(owner);
            // An owner of -1 means nobody holds the device. It travels as 0xFFFFFFFF, the same
            // four bytes as a pid_t of -1.
            status = word(UInt32(d->getHogProcess()));
            break;
        }

        // --- sample rate, buffer size and latency
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyActualSampleRate:
            // The device keeps its rate as a whole number of hertz, so 48000 goes out as 48000.0.
            // Nominal and actual rate are the same value here; no measured rate is reported.
            status = put(size, data, Float64(d->getFrequency()));
            break;
        case kAudioDevicePropertyAvailableNominalSampleRates:
            if (size && data) {
                // Only whole ranges are offered as room: 40 bytes take two ranges of 16. The size
                // is then set to what was written, so the host can tell how many there are.
                const uint32_t written =
                    d->getSampleRates(static_cast<AudioValueRange*>(data), *size / sizeof(AudioValueRange));
                *size = UInt32(written * sizeof(AudioValueRange));
                status = 0;
            }
            break;
        case kAudioDevicePropertyBufferFrameSize:
            status = word(d->getFrameSize());
            break;
        case kAudioDevicePropertyBufferFrameSizeRange: {
            AudioValueRange range{};
            d->getFrameSizeRange(range.mMinimum, range.mMaximum);
            status = put(size, data, range);
            break;
        }
        case kAudioDevicePropertyBufferSize:
            // The byte size depends on the direction, unlike the size in frames above, so the flag
            // has to be passed on.
            status = word(d->getFrameSizeBytes(isInput));
            break;
        case kAudioDevicePropertyBufferSizeRange: {
            AudioValueRange range{};
            d->getFrameSizeRangeBytes(isInput, range.mMinimum, range.mMaximum);
            status = put(size, data, range);
            break;
        }
        case kAudioDevicePropertyUsesVariableBufferFrameSizes:
            // Leaves the status at "unknown property"; the size handler refuses this selector as
            // well, and the two have to stay in step.
            DbgPrint("HAL: %s\n", "kAudioDevicePropertyUsesVariableBufferFrameSizes report unsupported");
            break;
        case kAudioDevicePropertyLatency:
            status = word(d->getLatency(isInput));
            break;
        case kAudioDevicePropertySafetyOffset:
            status = word(0);
            break;

        // --- streams and formats
        case kAudioDevicePropertyStreams:
            // The size has to be exactly one stream ID. Each direction has a single stream, and a
            // larger buffer is answered as an unknown property, not filled in part.
            if (size && data && *size == sizeof(AudioStreamID)) {
                const AudioStreamID id = isInput ? d->getInAudioStreamID() : d->getOutAudioStreamID();
                DbgPrint("HAL: %s 0x%X\n", isInput ? "get INPUT stream ids" : "get OUTPUT stream ids",
                         unsigned(id));
                std::memcpy(data, &id, sizeof id);
                status = 0;
            }
            break;
        case kAudioDevicePropertyStreamConfiguration:
            status = size && data && *size >= sizeof(AudioBufferList)
                         ? d->getStreamConfiguration(isInput, static_cast<AudioBufferList*>(data))
                         : kBadSize;
            break;
        case kAudioDevicePropertyIOProcStreamUsage:
            status = size && data && *size >= sizeof(AudioHardwareIOProcStreamUsage)
                         ? d->getStreamUsage(*static_cast<AudioHardwareIOProcStreamUsage*>(data), isInput)
                         : kBadSize;
            break;
        case kAudioStreamPropertyDirection:
            status = word(isInput ? 1 : 0);
            break;
        case kAudioStreamPropertyStartingChannel:
            status = word(1);
            break;
        case kAudioStreamPropertyTerminalType:
            status = word(kAudioStreamTerminalTypeDigitalAudioInterface);
            break;
        // Builds one description per channel of the current virtual format. The size handler asks
        // for the format with the same cap of 256; changing one alone would make the reported size
        // disagree with the bytes written here.
        case kAudioDevicePropertyPreferredChannelLayout: {
            AudioStreamBasicDescription format{};
            if (d->getStreamFormat(isInput, format, false, 256) != 0) break;
            const UInt32 n = format.mChannelsPerFrame;
            // The layout has a 12-byte header and 20 bytes per channel, so 2 channels take 52
            // bytes. With no channels it is still 32, the header and the one description the
            // structure declares.
            const UInt32 bytes = n == 0 ? 32 : 12 + 20 * n;
            if (!size || !data || *size < bytes) {
                status = kBadSize;
                break;
            }
            auto* layout = static_cast<AudioChannelLayout*>(data);
            // Clears the coordinates too, which the loop does not set.
            std::memset(layout, 0, bytes);
            layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
            layout->mChannelBitmap = 0;
            layout->mNumberChannelDescriptions = n;
            for (UInt32 i = 0; i < n; ++i) {
                AudioChannelDescription& c = layout->mChannelDescriptions[i];
                // Labels count from 1, which makes the first two channels left and right in
                // CoreAudio's numbering.
                c.mChannelLabel = i + 1;
                c.mChannelFlags = 4;  // coordinates in meters
            }
            status = 0;
            break;
        }
        case kAudioDevicePropertyStreamFormat:
            // Here the size has to match exactly; any other leaves "unknown property", not a size
            // error. The physical format below follows the same rule.
            if (size && data && *size == sizeof(AudioStreamBasicDescription))
                status = d->getStreamFormat(isInput, *static_cast<AudioStreamBasicDescription*>(data), false,
                                            kQsNoChannelCap);
            break;
        case kAudioStreamPropertyPhysicalFormat:
            if (size && data && *size == sizeof(AudioStreamBasicDescription))
                status = d->getStreamFormat(isInput, *static_cast<AudioStreamBasicDescription*>(data), true,
                                            kQsNoChannelCap);
            break;
        case kAudioDevicePropertyStreamFormats:
        case kAudioStreamPropertyPhysicalFormats:
            // Both selectors share this call, and the comparison picks the physical or the virtual
            // list. The room is given in whole entries: 100 bytes hold two descriptions of 40. The
            // size is not written back.
            status = size && data ? d->getStreamFormats(
                                        isInput, static_cast<AudioStreamBasicDescription*>(data),
                                        *size / sizeof(AudioStreamBasicDescription),
                                        selector == kAudioStreamPropertyPhysicalFormats, kQsNoChannelCap)
                                  : kBadSize;
            break;
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            // Like the lists above, but with ranged entries of 56 bytes, a 40-byte description
            // followed by a 16-byte rate range.
            status = size && data
                         ? d->getAvailableFormats(isInput, static_cast<AudioStreamRangedDescription*>(data),
                                                  *size / sizeof(AudioStreamRangedDescription),
                                                  selector == kAudioStreamPropertyAvailablePhysicalFormats,
                                                  kQsNoChannelCap)
                         : kBadSize;
            break;
        case kAudioDevicePropertyStreamFormatSupported:
            // Set first, so a missing buffer answers "unsupported format", while a buffer that is
            // too small answers a size error.
            status = kUnsupported;
            if (!data) break;
            if (!size || *size < sizeof(AudioStreamBasicDescription)) {
                status = kBadSize;
                break;
            }
            if (formatSupported(d.get(), isInput, *static_cast<const AudioStreamBasicDescription*>(data)))
                status = 0;
            break;
        case kAudioDevicePropertyStreamFormatMatch:
            status = kUnsupported;
            if (!data) break;
            if (!size || *size < sizeof(AudioStreamBasicDescription)) {
                status = kBadSize;
                break;
            }
            // The host's buffer is both question and answer. It is rewritten even when nothing is
            // found, so the host should use its contents only on status 0.
            status = formatMatch(d.get(), isInput, *static_cast<AudioStreamBasicDescription*>(data));
            break;

        // --- controls
        case kAudioDevicePropertyVolumeScalar:
        case kAudioDevicePropertyVolumeDecibels: {
            Float32 value = 0;
            const bool ok = selector == kAudioDevicePropertyVolumeScalar
                                ? d->getVolumeScalar(isInput, channel, value)
                                : d->getVolumeDB(isInput, channel, value);
            // A direction or channel without a volume leaves "unknown property". The selector is a
            // quiet one, so probing for it logs no failure.
            if (ok) status = put(size, data, value);
            break;
        }
        case kAudioDevicePropertyVolumeDecibelsToScalar: {
            if (!size || !data || *size < sizeof(Float32)) {
                status = kBadSize;
                break;
            }
            Float32 value;
            // Decibels come in and the scalar goes out through the same four bytes, hence the size
            // check before the read.
            std::memcpy(&value, data, sizeof value);
            value = d->decibelsToScalar(isInput, channel, value);
            std::memcpy(data, &value, sizeof value);
            status = 0;
            break;
        }
        case kAudioDevicePropertyMute: {
            const int32_t mute = d->getMute(isInput, channel);
            // The device answers -1 when it has no mute state to give; that value must not reach
            // the host as a mute setting.
            if (mute != -1) status = word(UInt32(mute));
            break;
        }
        case kAudioDevicePropertyPlayThru: {
            uint32_t value = 0;
            if (!size || !data || *size < sizeof(UInt32)) {
                status = kBadSize;
                break;
            }
            status = d->getMonitor(isInput, channel, value);
            // The buffer is written only on success; otherwise the device's own status goes back
            // and the host's bytes stay as they were.
            if (status == 0) std::memcpy(data, &value, sizeof value);
            break;
        }
        case 'isub':
        case kAudioDevicePropertySubMute:
        case kAudioDevicePropertySubVolumeDecibels:
        case kAudioDevicePropertySubVolumeScalar:
            // Not served: all four leave "unknown property", as the size handler tells the host
            // too, and they are quiet selectors.
            break;
        case kAudioDevicePropertyDataSource:
            // Input sources are shown to the host 100 higher, so input 1 is 101 and output 1 stays
            // 1. The two directions then never share a number in the lists below, as long as
            // outputs stay under 101; the write handler subtracts the 100 again.
            status = word(isInput ? d->getDataSourceID(true) + 100 : d->getDataSourceID(false));
            break;
        case kAudioDevicePropertyDataSources: {
            const uint32_t n = d->getNumDataSources(isInput);
            // The size has to be exactly the one the size handler gives. Three input sources need
            // 12 bytes and yield 101, 102 and 103.
            if (!size || !data || *size != 4 * n) break;
            auto* ids = static_cast<UInt32*>(data);
            for (uint32_t i = 0; i < n; ++i) ids[i] = (isInput ? 101 : 1) + i;
            status = 0;
            break;
        }
        case kAudioDevicePropertyDataSourceNameForID:
        case kAudioDevicePropertyDataSourceNameForIDCFString: {
            AudioValueTranslation* t = translation(size, data);
            if (!t) break;
            UInt32 id = translatedID(*t);
            // Turns the host's number back into the device's, 101 into 1. A number of 100 or less
            // is used as it is, so an unshifted input number also works.
            if (id > 100) id -= 100;
            DbgPrint("HAL: %s %d %d\n", "iSrcID / isInput", int(id), int(isInput));
            // This text is what the host gets when the device does not replace it; a number
            // without a name is therefore not an error here.
            KVString name("unknown");
            d->getDataSourcesName(isInput, id, name);
            const bool cf = selector == kAudioDevicePropertyDataSourceNameForIDCFString;
            // Without an output buffer the request only asks for the room needed. It is answered
            // in the record: a reference's size, or the length and a terminator, which is 8 for
            // "unknown".
            if (t->mOutputData) {
                if (cf) {
                    // Checked before the string is made; returning an error afterwards would leave
                    // an object nobody releases.
                    if (t->mOutputDataSize < sizeof(CFStringRef)) {
                        status = kBadSize;
                        break;
                    }
                    const CFStringRef s = newString(name.getCharPointer());
                    std::memcpy(t->mOutputData, &s, sizeof s);
                } else {
                    copyStringToTarget(name.getCharPointer(), t->mOutputData, &t->mOutputDataSize);
                }
            } else {
                t->mOutputDataSize = cf ? UInt32(sizeof(CFStringRef)) : UInt32(name.getLength() + 1);
            }
            status = 0;
            break;
        }
        case kAudioDevicePropertyClockSource:
            status = word(UInt32(d->getCurrentClockSource()));
            break;
        case kAudioDevicePropertyClockSources: {
            if (!size || !data || *size < 4) break;
            auto* ids = static_cast<UInt32*>(data);
            const UInt32 room = *size / 4;
            // Slots beyond the real sources must not look like source 0, so all whole slots are
            // marked first. With 16 bytes on the two-source device the buffer ends up as 0, 1 and
            // two marks, and the size becomes 8.
            for (UInt32 i = 0; i < room; ++i) ids[i] = 0xFFFFFFFF;
            const UInt32 sources = is(d.get(), kTwoClockSources) ? 2 : 1;
            // Only what was written is reported.
            const UInt32 written = sources < room ? sources : room;
            for (UInt32 i = 0; i < written; ++i) ids[i] = i;
            *size = 4 * written;
            status = 0;
            break;
        }
        case kAudioDevicePropertyClockSourceNameForID: {
            AudioValueTranslation* t = translation(size, data);
            // A size of 0 has to be refused here, because the terminator below goes to room - 1,
            // which would wrap to the largest UInt32.
            if (!t || !t->mOutputData || t->mOutputDataSize == 0) break;
            const char* name = clockSourceName(d.get(), translatedID(*t));
            char* out = static_cast<char*>(t->mOutputData);
            const UInt32 room = t->mOutputDataSize;
            // strncpy fills the rest of the buffer with zeros but writes no terminator when the
            // name fills it, so the last byte is set by hand. An unknown source yields an empty
            // string and still fails.
            std::strncpy(out, name ? name : "", room);
            out[room - 1] = 0;
            if (name) status = 0;
            break;
        }
        case kAudioDevicePropertyClockSourceNameForIDCFString: {
            AudioValueTranslation* t = translation(size, data);
            if (!t || !t->mOutputData || t->mOutputDataSize < sizeof(CFStringRef)) break;
            // A caller that gets an error owns nothing: no string for an
            // unknown source.
            const char* name = clockSourceName(d.get(), translatedID(*t));
            if (!name) break;
            const CFStringRef s = newString(name);
            std::memcpy(t->mOutputData, &s, sizeof s);
            status = 0;
            break;
        }
        case kAudioDevicePropertyChannelNameCFString: {
            // Refused before the device is asked, so a channel above 2 answers "unknown property"
            // on this device.
            if (is(d.get(), kThreeChannelNames) && channel > 2) break;
            KVString name;
            d->getChannelName(isInput, channel, name);
            status = putObject(size, data, [&] { return newString(name.getCharPointer()); });
            break;
        }

        // --- the control application's selectors
        case 'QsVD':
        case 'QsPD': {
            // The control application's single-object selectors take exactly 8 bytes, the size of
            // one CoreFoundation reference in a 64-bit process. The checks alike below follow the
            // same rule.
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            const bool vendor = selector == 'QsVD';
            // The 16 bits are carried as a signed number, so an ID of 0xFFFF arrives as -1. A
            // reader has to convert it back to unsigned before comparing.
            const SInt16 id = SInt16(vendor ? d->m_cDeviceInfo.m_uVendorID : d->m_cDeviceInfo.m_uProductID);
            syslog(LOG_NOTICE, vendor ? "VendorID %d\n" : "ProductID %d\n", int(id));
            status = putObject(size, data, [&] { return CFNumberCreate(nullptr, kCFNumberSInt16Type, &id); });
            break;
        }
        case 'QsSW': {
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            const uint32_t in = d->m_cReportedChannels.iInResolution,
                           out = d->m_cReportedChannels.iOutResolution;
            // One width stands for both directions, the larger: 16 in and 24 out gives 24.
            const SInt16 width = SInt16(in > out ? in : out);
            status =
                putObject(size, data, [&] { return CFNumberCreate(nullptr, kCFNumberSInt16Type, &width); });
            break;
        }
        case 'QsMM':
        case 'QsDM':
        case 'QsDS': {
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            int value;
            if (selector == 'QsMM') {
                value = int(d->getMixerMode());
                syslog(LOG_NOTICE, "MixerMode %d\n", value);
            } else if (selector == 'QsDM') {
                value = d->getDigitalOutMode();
                syslog(LOG_NOTICE, "digitalOutMode %d\n", value);
            } else {
                value = d->getDigitalStatus();
            }
            status = putObject(size, data, [&] { return CFNumberCreate(nullptr, kCFNumberIntType, &value); });
            break;
        }
        case 'QsDV':
        case 'QsFV': {
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            // Starts null and is copied out even when the device fails, so the host's buffer then
            // holds whatever the device left here and not its old bytes. The status tells whether
            // there is a value. The dictionary and data cases below work the same way.
            CFNumberRef number = nullptr;
            const bool ok = selector == 'QsDV' ? d->getDriverVersion(number) : d->getFirmwareVersion(number);
            std::memcpy(data, &number, sizeof number);
            status = ok ? 0 : kInternal;
            break;
        }
        case 'QsSV': {
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            CFDictionaryRef values = nullptr;
            const bool ok = d->getMixerValues(values);
            std::memcpy(data, &values, sizeof values);
            status = ok ? 0 : kInternal;
            break;
        }
        case 'QsRM':
        case 'QsPC':
        case 'QsOL':
        case 'QsIL': {
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            CFDataRef bytes = nullptr;
            // The last branch takes whatever is left of the case labels, now 'QsIL'. A selector
            // added to the labels without a branch of its own would return input levels.
            bool ok;
            if (selector == 'QsRM')
                ok = d->getRoutingMatrix(bytes);
            else if (selector == 'QsPC')
                ok = d->getPortConfig(bytes);
            else if (selector == 'QsOL')
                ok = d->getOutputLevels(bytes);
            else
                ok = d->getInputLevels(bytes);
            std::memcpy(data, &bytes, sizeof bytes);
            status = ok ? 0 : kInternal;
            break;
        }
        case 'QsSt':
        case 'QsMB':
        case 'QsMF':
        case 'QsFM':
        case 'QsFP':
        case 'QsRB': {
            // Written, not read.
            if (!size || !data || *size != 8) {
                status = kBadSize;
                break;
            }
            // The host gets status 0 and a null reference, so there is nothing to release. The
            // size handler lists these selectors with 8 bytes to match.
            const CFTypeRef none = nullptr;
            std::memcpy(data, &none, sizeof none);
            status = 0;
            break;
        }
        case 'QsRo':
        case 'QSrt': {
            if (!size || !data || *size != 12) {
                status = kBadSize;
                break;
            }
            // The record is direction, index and value. The host fills the first two and the third
            // comes back. Work is done on a copy, so a failed lookup leaves the host's record
            // unchanged.
            UInt32 record[3];
            std::memcpy(record, data, sizeof record);
            unsigned value = 0;
            // Values are read from the registry and not from the device, so they are those the
            // write handler last put there or those the registry already held.
            if (!d->mpRegistry ||
                !d->mpRegistry->getRouting(QsRoutingDirection(record[0]), record[1], value)) {
                status = kInternal;
                break;
            }
            record[2] = value;
            std::memcpy(data, record, sizeof record);
            status = 0;
            break;
        }
        default:
            // An unknown selector writes two lines, this one and the failure line below, because
            // its status is still "unknown property".
            tracerequest("******************** onDeviceGetProperty NOT IMPLEMENTED", selector);
            break;
    }
    if (status != 0 && !quiet)
        tracerequest("******************** onDeviceGetProperty REQUEST FAILED", selector);
    // Runs on success and failure alike, after the buffer is filled, so it can see the final
    // status and the answer. A case must break and not return, or it would skip this.
    traceDeviceGetProperty(status, deviceID, channel, isInput, selector, ioSize, outData);
    return status;
}

// --- sizes and writability

OSStatus KVAsioDriver::onDeviceGetPropertyInfo(AudioDeviceID deviceID, UInt32 channel, bool isInput,
                                               AudioDevicePropertyID selector, UInt32* outSize,
                                               Boolean* outWritable) {
    KVOSXDeviceHeld d(getDeviceAndRetain(deviceID));
    if (!d) return kNoDevice;
    // Unlike in the read handler, success is the start value here. A case that refuses a property
    // has to set the status itself, or the host is told that it exists with size 0.
    OSStatus status = 0;
    UInt32 size = 0;
    bool writable = false;
    bool quiet = false;
    // Sets both answers together. Cases that set only the size leave the property read-only.
    const auto fixed = [&](UInt32 bytes, bool canWrite) {
        size = bytes;
        writable = canWrite;
    };
    switch (selector) {
        case kAudioDeviceProcessorOverload:
        case kAudioDevicePropertyIsHidden:
        case kAudioDevicePropertyDeviceCanBeDefaultDevice:
        case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        case kAudioDevicePropertyClockDomain:
        case kAudioDevicePropertyPlugIn:
        case kAudioDevicePropertySupportsMixing:
        case kAudioDevicePropertyDeviceIsRunning:
        case kAudioDevicePropertyDeviceIsRunningSomewhere:
        case kAudioDevicePropertyJackIsConnected:
        case kAudioDevicePropertyDeviceIsAlive:
        case kAudioDevicePropertyTransportType:
        case kAudioDevicePropertyRelatedDevices:
        case kAudioDevicePropertyLatency:
        case kAudioDevicePropertySafetyOffset:
        case kAudioDevicePropertyBufferSize:
        case kAudioDevicePropertyVolumeDecibelsToScalar:
        case kAudioStreamPropertyDirection:
        case kAudioStreamPropertyStartingChannel:
        case kAudioStreamPropertyTerminalType:
        case kAudioDevicePropertyStreams:
        case kAudioObjectPropertyOwnedObjects:
            // These sizes have to stay in step with the read handler. The stream list, for one, is
            // read only with exactly 4 bytes.
            fixed(4, false);
            break;
        case kAudioDevicePropertyClockSource:
        case kAudioDevicePropertyHogMode:
        case kAudioDevicePropertyBufferFrameSize:
            fixed(4, true);
            break;
        case kAudioDevicePropertyIcon:
        case kAudioDevicePropertyConfigurationApplication:
        case kAudioDevicePropertyPreferredChannelsForStereo:
        case kAudioDevicePropertyDeviceUID:
        case kAudioDevicePropertyModelUID:
        case kAudioDevicePropertyDeviceNameCFString:
        case kAudioDevicePropertyDeviceManufacturerCFString:
        case kAudioDevicePropertyChannelNameCFString:
        case kAudioDevicePropertyActualSampleRate:
        case 'QsDS':
        case 'QsDV':
        case 'QsFV':
        case 'QsIL':
        case 'QsOL':
        case 'QsPC':
        case 'QsPD':
        case 'QsSW':
        case 'QsVD':
            // Eight bytes serve three kinds of value here: a CoreFoundation reference, the pair of
            // stereo channels and a Float64 rate.
            fixed(8, false);
            break;
        case kAudioDevicePropertyNominalSampleRate:
        case 'QsDM':
        case 'QsFM':
        case 'QsFP':
        case 'QsMB':
        case 'QsMF':
        case 'QsMM':
        case 'QsRB':
        case 'QsRM':
        case 'QsSV':
        case 'QsSt':
            // This group includes selectors that the read handler answers only with a null
            // reference; their real use is writing.
            fixed(8, true);
            break;
        case kAudioObjectPropertyListenerAdded:
        case kAudioObjectPropertyListenerRemoved:
            // The size of a property address, three 32-bit words. The write handler accepts these
            // two without reading the data.
            fixed(12, false);
            break;
        case 'QsRo':
        case 'QSrt':
            fixed(12, true);
            break;
        case kAudioDevicePropertyBufferFrameSizeRange:
        case kAudioDevicePropertyBufferSizeRange:
            // An AudioValueRange, a minimum and a maximum of 8 bytes each.
            fixed(16, false);
            break;
        case kAudioDevicePropertyIOProcStreamUsage:
            fixed(16, true);
            break;
        case kAudioDevicePropertyStreamConfiguration:
            // An AudioBufferList with one buffer: a 4-byte count, 4 bytes of padding and a 16-byte
            // buffer. It matches the single stream per direction.
            fixed(24, false);
            break;
        case kAudioDevicePropertyClockSourceNameForID:
        case kAudioDevicePropertyClockSourceNameForIDCFString:
        case kAudioDevicePropertyDataSourceNameForID:
        case kAudioDevicePropertyDataSourceNameForIDCFString:
            // The size of the translation record itself, two pointers and two padded sizes, not of
            // the name it points to.
            fixed(32, false);
            break;
        case kAudioDevicePropertyStreamFormatSupported:
        case kAudioDevicePropertyStreamFormatMatch:
            fixed(40, false);
            break;
        case kAudioDevicePropertyStreamFormat:
        case kAudioStreamPropertyPhysicalFormat:
            fixed(40, true);
            break;
        case kAudioDevicePropertyDeviceName:
            // The extra byte is the terminator. The length varies by device, so this cannot be in
            // the fixed groups.
            size = UInt32(d->getDeviceName().getLength() + 1);
            break;
        case kAudioDevicePropertyDeviceManufacturer:
            size = UInt32(d->getVendorName().getLength() + 1);
            break;
        case kAudioDevicePropertyAvailableNominalSampleRates:
            // A null list with no room asks the device only for the number of ranges; three would
            // give 48 bytes.
            size = UInt32(sizeof(AudioValueRange) * d->getSampleRates(nullptr, 0));
            break;
        case kAudioDevicePropertyDataSources: {
            const uint32_t n = d->getNumDataSources(isInput);
            size = 4 * n;
            // With no sources the size is 0 and the property is read-only.
            writable = n != 0;
            break;
        }
        case kAudioDevicePropertyClockSources:
            size = is(d.get(), kTwoClockSources) ? 8 : 4;
            break;
        case kAudioDevicePropertyStreamFormats:
        case kAudioStreamPropertyPhysicalFormats:
            // Counts the list that the selector names, at 40 bytes an entry. The read handler
            // makes the same choice when it fills the list.
            size = UInt32(sizeof(AudioStreamBasicDescription) *
                          d->getStreamFormatNum(isInput, selector == kAudioStreamPropertyPhysicalFormats));
            break;
        case kAudioStreamPropertyAvailableVirtualFormats:
        case kAudioStreamPropertyAvailablePhysicalFormats:
            size = UInt32(
                sizeof(AudioStreamRangedDescription) *
                d->getStreamFormatNum(isInput, selector == kAudioStreamPropertyAvailablePhysicalFormats));
            break;
        case kAudioDevicePropertyPreferredChannelLayout: {
            AudioStreamBasicDescription format{};
            if (d->getStreamFormat(isInput, format, false, 256) != 0) {
                status = kWho;
                break;
            }
            const UInt32 n = format.mChannelsPerFrame;
            // Gives the same numbers as the read handler's 12 + 20 * n: 32 for one channel, 52 for
            // two, and 32 when there are none.
            size = n == 0 ? 32 : 32 + 20 * (n - 1);
            break;
        }
        case kAudioDevicePropertyVolumeDecibels:
        case kAudioDevicePropertyVolumeScalar:
        case kAudioDevicePropertyMute:
        case kAudioDevicePropertyPlayThru: {
            // These controls exist only for some directions and channels, so a refusal is an
            // ordinary answer and is not logged.
            quiet = true;
            const bool present = selector == kAudioDevicePropertyMute       ? d->canMute(isInput, channel)
                                 : selector == kAudioDevicePropertyPlayThru ? d->canMonitor(isInput, channel)
                                                                            : d->canVolume(isInput, channel);
            if (present)
                fixed(4, true);
            else
                status = kWho;
            break;
        }
        case kAudioDevicePropertyDataSource: {
            const int host = d->getDeviceManager() ? d->getDeviceManager()->getClientAppType() : 0;
            // On channel 0 the data source is shown only to the three listed kinds of host; on
            // other channels it is shown to any host. Without a device manager the kind counts as
            // 0.
            if (channel != 0 || host == OSXDeviceManager::kClientIChat ||
                host == OSXDeviceManager::kClientAudioMidiSetup || host == OSXDeviceManager::kClientAudacity)
                fixed(4, true);
            else
                status = kWho;
            break;
        }
        case 'MOTU':
        case 'Mhta':
            DbgPrint("HAL: %s\n", "request from digital performer");
            quiet = true;
            status = kWho;
            break;
        case kAudioDevicePropertyUsesVariableBufferFrameSizes:
        case 'isub':
        case kAudioDevicePropertySubMute:
        case kAudioDevicePropertySubVolumeDecibels:
        case kAudioDevicePropertySubVolumeScalar:
            quiet = true;
            status = kWho;
            break;
        default:
            tracerequest("******************** onDeviceGetPropertyInfo NOT IMPLEMENTED", selector);
            status = kWho;
            break;
    }
    // Either pointer may be null. On a refusal the host still gets a size of 0 and "not writable",
    // because the refusing cases leave both at their start values.
    if (outSize) *outSize = size;
    if (outWritable) *outWritable = writable;
    if (status != 0 && !quiet)
        tracerequest("******************** onDeviceGetPropertyInfo REQUEST FAILED", selector);
    return status;
}

// --- writes

OSStatus KVAsioDriver::onDeviceSetProperty(AudioDeviceID deviceID, const AudioTimeStamp* when, UInt32 channel,
                                           bool isInput, AudioDevicePropertyID selector, UInt32 size,
                                           const void* data) {
    char code[5];
    code4(selector, code);
    // Written before the device is looked up, so a write to an unknown device leaves a line as
    // well.
    syslog(LOG_WARNING, "KVAsioDriver::onDeviceSetProperty;inChannel=%d;%s;'%c%c%c%c', s=%d\n", int(channel),
           isInput ? "Input" : "Output", code[0], code[1], code[2], code[3], int(size));
    KVOSXDeviceHeld d(getDeviceAndRetain(deviceID));
    if (!d) return kNoDevice;
    OSStatus status = kWho;
    bool quiet = false;
    // A value is read only when the size says it is there.
    const auto has = [&](UInt32 bytes) { return data && size >= bytes; };
    // Makes no check of its own: call it only after has() or an exact size test has passed.
    const auto readWord = [&] {
        UInt32 v;
        std::memcpy(&v, data, sizeof v);
        return v;
    };
    // The object a custom write carries, of the type its selector takes;
    // null (and no request) for a missing one or one of another type.
    const auto object = [&](CFTypeID type) -> CFTypeRef {
        // The reference stays the host's: it is neither retained nor released here. The eight
        // bytes are read unchecked, so the size test has to come first.
        CFTypeRef o;
        std::memcpy(&o, data, sizeof o);
        // Null is tested first because CFGetTypeID needs a real object. The type test is what
        // allows the static_casts further down.
        return o && CFGetTypeID(o) == type ? o : nullptr;
    };
    // Narrows whatever number type the host sent to 32 bits; the caller must have checked that it
    // is a CFNumber.
    const auto numberValue = [](CFTypeRef n) {
        SInt32 v = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(n), kCFNumberSInt32Type, &v);
        return v;
    };
    switch (selector) {
        case kAudioDevicePropertyNominalSampleRate: {
            if (!has(sizeof(Float64))) {
                status = kBadSize;
                break;
            }
            printf("SETPROP kAudioDevicePropertyNominalSampleRate\n");
            printf("...before pDevice->setFrequency\n");
            Float64 rate;
            std::memcpy(&rate, data, sizeof rate);
            // The range test has to come first: it guards the conversion to 32 bits. A rate out of
            // range and one the device turns down get the same answer.
            if (rateInRange(rate) && d->setFrequency(isInput, uint32_t(rate))) {
                printf("...success\n");
                status = 0;
            } else {
                printf("...bad arg\n");
                status = kBadArgument;
            }
            break;
        }
        case kAudioDevicePropertyBufferFrameSize: {
            if (!has(sizeof(UInt32))) {
                status = kBadSize;
                break;
            }
            const UInt32 frames = readWord();
            // The device's own status goes back to the host, so a refused frame count is reported
            // as such.
            status = d->setFrameSize(frames, true, false);
            syslog(LOG_WARNING, "Set kAudioDevicePropertyBufferFrameSize, to %d", int(frames));
            break;
        }
        case kAudioDevicePropertyStreamFormat:
        case kAudioStreamPropertyPhysicalFormat: {
            // Any other size leaves "unknown property", the same rule the read handler has for
            // these two.
            if (!data || size != sizeof(AudioStreamBasicDescription)) break;
            // A local copy, since the host's data is const and the steps below prepare the format
            // before it is set.
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof format);
            const bool physical = selector == kAudioStreamPropertyPhysicalFormat;
            // A physical format goes through both preparations, the physical one first and then
            // the virtual one; a virtual format goes through the second only. Both come before the
            // format is set.
            if (physical) d->preprocessSetStreamFormat(format, isInput, true);
            d->preprocessSetStreamFormat(format, isInput, false);
            status = d->setStreamFormat(isInput, format, physical);
            break;
        }
        case kAudioDevicePropertyVolumeScalar: {
            if (!has(sizeof(Float32))) {
                status = kBadSize;
                break;
            }
            Float32 scalar;
            std::memcpy(&scalar, data, sizeof scalar);
            d->setVolumeScalar(isInput, channel, scalar);
            status = 0;
            break;
        }
        case kAudioDevicePropertyMute:
            if (!has(sizeof(UInt32)))
                status = kBadSize;
            else
                status = d->setMute(isInput, channel, readWord() != 0) ? 0 : kWho;
            break;
        case kAudioDevicePropertyPlayThru:
            // A failed write of this property leaves no failure line in the debug output, in
            // keeping with the other two handlers.
            quiet = true;
            if (!has(sizeof(UInt32)))
                status = kBadSize;
            else
                status = d->setMonitor(isInput, channel, readWord() != 0) ? 0 : kWho;
            break;
        case kAudioDevicePropertyDataSource: {
            if (!data || size != sizeof(UInt32)) break;
            // Widened to 64 signed bits so the subtraction cannot wrap: input 50 becomes -50 and
            // is refused, where a UInt32 would turn into a huge source number. Input 101 becomes
            // 1; input 100 and output 0 are refused as well.
            const int64_t value = int64_t(readWord());
            // Input sources are numbered from 101, output ones from 1.
            const int64_t number = isInput ? value - 100 : value;
            status = number >= 1 ? d->setDataSource(isInput, uint32_t(number)) : kBadArgument;
            break;
        }
        case kAudioDevicePropertyClockSource:
            if (!has(sizeof(UInt32))) {
                status = kBadSize;
                break;
            }
            d->setClockSource(readWord());
            status = 0;
            break;
        case kAudioDevicePropertyIOProcStreamUsage:
            if (!has(sizeof(AudioHardwareIOProcStreamUsage))) {
                status = kBadSize;
                break;
            }
            status = d->setStreamUsage(*static_cast<const AudioHardwareIOProcStreamUsage*>(data), isInput);
            break;
        // A toggle: the value the host sends is not looked at. A free device goes to this process,
        // one held by this process is freed, and one held by another process stays with it.
        case kAudioDevicePropertyHogMode: {
            if (!data || size != sizeof(pid_t)) {
                printf("Property size incorrect or null pointer\n");
                status = kBadSize;
                break;
            }
            printf("Set kAudioDevicePropertyHogMode\n");
            int32_t owner = d->getHogProcess();
            // Brings the stored owner up to date before deciding, since another process may have
            // taken or freed the device. If getHogID gives nothing, the stored owner is used.
            if (d->getHogID(owner)) d->setHogProcess(owner);
            owner = d->getHogProcess();
            const pid_t self = getpid();
            if (owner == -1) {
                owner = self;
                printf("Hog mode given to %d\n", int(self));
            } else if (owner == self) {
                owner = -1;
                printf("release hog mode from %d\n", int(self));
            } else {
                printf("Hog mode already owned by %d\n", int(owner));
            }
            d->setHogProcess(owner);
            // The host reads the owner back from its own buffer.
            std::memcpy(const_cast<void*>(data), &owner, sizeof owner);
            // The result is passed on last, after the stored owner and the host's buffer agree.
            // Status 0 does not mean the device was won; the host has to compare the owner it
            // reads back with its own process.
            d->setHogID(owner);
            status = 0;
            break;
        }
        case kAudioObjectPropertyListenerAdded:
        case kAudioObjectPropertyListenerRemoved:
            // Accepted without any work; the data is not read, so neither its size nor a null
            // matters.
            status = 0;
            break;
        case 'QsRo':
        case 'QSrt': {
            if (!data || size != 12) {
                status = kBadSize;
                break;
            }
            UInt32 record[3];
            std::memcpy(record, data, sizeof record);
            const uint32_t direction = QsRoutingDirection(record[0]);
            // The device comes first: if it refuses, the registry is left alone and does not hold
            // a route that is not in force.
            if (!d->setRouting(direction != 0, record[1], record[2]) || !d->mpRegistry) {
                status = kInternal;
                break;
            }
            // The kernel kept nothing for an index it has no word for.
            if (QsRoutingWordKept(direction, record[1])) {
                // This is the value that a later read of 'QsRo' returns. The store() has to follow
                // the change for it to be included.
                d->mpRegistry->setRouting(direction, record[1], record[2]);
                d->mpRegistry->store();
            }
            status = 0;
            break;
        }
        case 'QsSt':
        case 'QsDM':
        case 'QsFM':
        case 'QsFP':
        case 'QsMM':
        case 'QsSV':
        case 'QsMF':
        case 'QsRM':
        case 'QsMB':
        case 'QsRB': {
            // One reference of exactly 8 bytes, checked before object() reads it.
            if (!data || size != 8) {
                status = kBadSize;
                break;
            }
            // Sorts the selectors by the object type they carry. One that is in neither group has
            // to be a CFNumber, so a new selector needs adding here as well as to both switches.
            const bool dictionary = selector == 'QsSV' || selector == 'QsMF';
            const bool bytes = selector == 'QsRM' || selector == 'QsMB' || selector == 'QsRB';
            const CFTypeRef o = object(dictionary ? CFDictionaryGetTypeID()
                                       : bytes    ? CFDataGetTypeID()
                                                  : CFNumberGetTypeID());
            if (!o) {
                status = kBadArgument;
                break;
            }
            // Most setters below give no result that is looked at; only 'QsSV' can turn this into
            // a failure.
            status = 0;
            switch (selector) {
                case 'QsSt':
                    // Any nonzero number resumes the stream and zero suspends it.
                    if (numberValue(o) != 0)
                        d->resumeStreaming();
                    else
                        d->suspendStreaming();
                    break;
                case 'QsDM':
                    d->setDigitalOutMode(uint32_t(numberValue(o)));
                    break;
                case 'QsFM':
                    d->setFootSwitchMode(uint32_t(numberValue(o)));
                    break;
                case 'QsFP':
                    d->setFootSwitchProtocol(uint32_t(numberValue(o)));
                    break;
                case 'QsMM':
                    // The number object itself is handed over here, where the cases above pass its
                    // 32-bit value.
                    d->setMixerMode(static_cast<CFNumberRef>(o));
                    break;
                case 'QsSV':
                    if (!d->setMixerValues(static_cast<CFDictionaryRef>(o))) status = kInternal;
                    break;
                case 'QsMF':
                    d->setMixerFractions(static_cast<CFDictionaryRef>(o));
                    break;
                case 'QsRM':
                    d->setRoutingMatrix(static_cast<CFDataRef>(o));
                    break;
                case 'QsMB':
                    d->sendMixerBuffer(static_cast<CFDataRef>(o));
                    break;
                // Only 'QsRB' is left of the outer labels. A label added above without a case in
                // this switch would end up here, with its object cast to data.
                default:
                    d->sendReverbBuffers(static_cast<CFDataRef>(o));
                    break;
            }
            break;
        }
        // An unknown selector keeps "unknown property" and leaves the failure line below.
        default:
            break;
    }
    if (status != 0 && !quiet) DbgPrint("HAL: %s %s\n", "********** SetProperty REQUEST FAILED ", code);
    // Reached by each case that breaks, with the final status, so the trace records refused writes
    // too. For hog mode the data already holds the new owner.
    traceDeviceSetProperty(status, deviceID, when, channel, isInput, selector, size, data);
    return status;
}
