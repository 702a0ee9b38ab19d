// The standard properties of the device, its two streams and its six
// controls. One table per kind of object names every property with where it
// exists, whether it can be set, its size and how its value is made, so
// that HasProperty, IsPropertySettable, GetPropertyDataSize and
// GetPropertyData answer from the same row and never disagree. A selector no
// row names goes to the base object.
//
// Reads come on any host thread. Each holds "Device State" from its start to
// its end: the device's mappings go only under it, so none goes under a read,
// and a configuration change is never seen half done.
#include "QsASPlugInDevice.h"

#include <CAException.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace {

using Device = QsASPlugInDevice;

// Every refusal in these tables leaves as an exception, so value functions only ever return a byte
// count. The noreturn mark is what lets route end on a call to this without a return.
[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

// One read or size query as the host asks it.
struct Query {
    AudioObjectID objectID;
    pid_t clientPID;
    // Held by reference, so a Query must not outlive the address the host passed in. Here it lives
    // on the stack of the four entry points at the end.
    const AudioObjectPropertyAddress& address;
    UInt32 qualifierSize;
    const void* qualifier;
    bool input;                        // the direction of the stream or control (input scope for the device)
    // Null except in GetPropertyData. The size functions and the presence tests also run from the
    // other entry points, so code that uses the trace must allow for null, as rateValue does.
    const KVIOTrace* trace = nullptr;  // the read's scope
};

// Where a property exists.
enum class Where : uint8_t {
    Always,      // any scope, any element
    InOut,       // input or output scope, any element
    InOutMain,   // input or output scope, element 0
    GlobalMain,  // global scope, element 0
};

using SizeOf = UInt32 (*)(Device&, const Query&);
// Writes the value into out (dataSize bytes there) and answers the size written.
using ValueOf = UInt32 (*)(Device&, const Query&, UInt32 dataSize, void* out);
using Present = bool (*)(Device&, const Query&);

// One property of one kind of object. Where sizeOf is given it wins over size, which is then left
// at 0. A row marked as a list skips the buffer check in GetPropertyData, so its value function
// must itself stop at dataSize; any other row may count on having its full size to write into.
struct Row {
    AudioObjectPropertySelector selector;
    const char* name;  // the constant's name, for the log
    Where where;
    bool settable;
    UInt32 size;    // the value's size, when it is fixed
    SizeOf sizeOf;  // otherwise this
    bool list;      // a list: as many as fit, never too small
    ValueOf value;
    // Consulted, like the scope, only by HasProperty. The other three entry points go by the
    // selector alone.
    Present present = nullptr;  // a further condition
    // The line a short buffer logs (one %s: the name), when not the common one.
    const char* sizeLine = nullptr;
};

// InOut leaves the element open so that a property can be asked for per channel, as
// channelNameValue needs, while InOutMain takes element 0 only.
bool inScope(const Row& r, const AudioObjectPropertyAddress& a) {
    const bool io = a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput;
    switch (r.where) {
        case Where::Always:
            return true;
        case Where::InOut:
            return io;
        case Where::InOutMain:
            return io && a.mElement == kAudioObjectPropertyElementMain;
        case Where::GlobalMain:
            return a.mScope == kAudioObjectPropertyScopeGlobal &&
                   a.mElement == kAudioObjectPropertyElementMain;
    }
    return false;
}

template <class T>
UInt32 put(void* out, const T& value) {
    // Copying bytes rather than assigning through a cast pointer puts no alignment demand on the
    // host's buffer. The room was checked before the value function ran.
    std::memcpy(out, &value, sizeof value);
    return sizeof value;
}
UInt32 putString(void* out, CFStringRef s) {
    // What is stored is the reference, 8 bytes, not the text. The host releases the string it
    // receives, so each caller must hand over a reference of its own; that is why constant strings
    // go through CFRetain first.
    return put(out, s);
}
// A new string from text (ASCII, else Mac Roman).
CFStringRef newString(const char* text) {
    // The ASCII attempt yields null as soon as a byte is above 127. Mac Roman gives every byte a
    // character, so a name with such a byte still becomes a string.
    CFStringRef s = CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII);
    return s ? s : CFStringCreateWithCString(nullptr, text, kCFStringEncodingMacRoman);
}
// IDs, as many as fit.
UInt32 putIDs(void* out, UInt32 dataSize, std::initializer_list<AudioObjectID> ids) {
    // The division drops a partial slot: 10 bytes of room take 2 IDs and report 8 bytes, and less
    // than 4 bytes take none and report 0.
    const size_t fit = std::min<size_t>(dataSize / sizeof(AudioObjectID), ids.size());
    std::memcpy(out, ids.begin(), fit * sizeof(AudioObjectID));
    return UInt32(fit * sizeof(AudioObjectID));
}
UInt32 u32(void* out, UInt32 value) {
    return put(out, value);
}

AudioObjectID sub(const Device& d, int which) {
    return d.mSubObjectIDs[which];
}

// The other firm's device with two clock sources and the devices whose name
// carries the other suffix.
bool twoClockSources(Device& d) {
    // The size, the list and the names of the clock sources all ask this one test, so they agree
    // on whether there are one or two.
    return d.isDevice(0x52E7, 0x3000);
}
bool coreAudioSuffixDevice(Device& d) {
    return d.isDevice(0x71A6, 0x0420) || d.isDevice(0x71A6, 0x0223) || d.isDevice(0x71A6, 0x07AF);
}

// ---- the device

UInt32 streamsSize(Device&, const Query& q) {
    // One 4-byte ID per stream: both streams in the global scope, one in a single direction, none
    // in any other scope. streamsValue splits the scopes the same way, and the two have to change
    // together.
    switch (q.address.mScope) {
        case kAudioObjectPropertyScopeGlobal:
            return 8;
        case kAudioObjectPropertyScopeInput:
        case kAudioObjectPropertyScopeOutput:
            return 4;
        default:
            return 0;
    }
}

UInt32 ownedSize(Device&, const Query& q) {
    // Eight IDs in all, two streams and six controls, make 32 bytes; one direction has a stream, a
    // volume, a mute and a data source, 16 bytes. Its row exists only in the global scope for
    // HasProperty, yet the size and the value are still answered for the input and output scopes.
    switch (q.address.mScope) {
        case kAudioObjectPropertyScopeGlobal:
            return 32;
        case kAudioObjectPropertyScopeInput:
        case kAudioObjectPropertyScopeOutput:
            return 16;
        default:
            return 0;
    }
}

UInt32 ratesSize(Device& d, const Query&) {
    // With no buffer getSampleRates answers the number of rates. Each takes an AudioValueRange of
    // two Float64, so 4 rates need 64 bytes.
    return 16 * d.getSampleRates(nullptr, 0);
}

UInt32 clockSourcesSize(Device& d, const Query&) {
    return twoClockSources(d) ? 8 : 4;
}

UInt32 uidValue(Device& d, const Query&, UInt32, void* out) {
    // Serves the device UID and the model UID alike, so both properties read the same. The
    // fallback is retained because the host releases whichever of the two strings it gets.
    CFStringRef uid = d.CopyDeviceUID();
    return putString(out, uid ? uid : static_cast<CFStringRef>(CFRetain(CFSTR("Unknown"))));
}

UInt32 nameValue(Device& d, const Query& q, UInt32, void* out) {
    if (d.mName.isEmpty()) return putString(out, static_cast<CFStringRef>(CFRetain(CFSTR("Malfunction"))));
    // The name depends on who asks: a device called X is "X_CoreAudio" to client classes 11 to 14
    // and "X (Core Audio)" to the rest, unless coreAudioSuffixDevice gives everyone the first
    // form. Two processes may therefore see different names for one device.
    const int kind = Device::clientClassOf(q.clientPID, q.trace);
    const bool other = (kind >= 11 && kind <= 14) || coreAudioSuffixDevice(d);
    KVString name(d.mName);
    name += other ? "_CoreAudio" : " (Core Audio)";
    return putString(out, newString(name));
}

UInt32 makerValue(Device& d, const Query&, UInt32, void* out) {
    if (d.mVendor.isEmpty()) return putString(out, static_cast<CFStringRef>(CFRetain(CFSTR("Unknown"))));
    return putString(out, newString(d.mVendor));
}

UInt32 configAppValue(Device&, const Query&, UInt32, void* out) {
    return putString(out, newString("com.tembra.orvex.control"));
}

UInt32 iconValue(Device&, const Query&, UInt32, void* out) {
    CFStringRef path = newString("/Applications/Utilities/Audio MIDI Setup.app/Contents/Resources/USB.png");
    // The URL is built from the path alone, without a look at whether the picture exists. It keeps
    // what it needs of the path, so the string can be released at once, while the URL's own
    // reference passes to the host.
    CFURLRef url = CFURLCreateWithFileSystemPath(nullptr, path, kCFURLPOSIXPathStyle, false);
    CFRelease(path);
    if (url) CFShow(url);
    return put(out, url);
}

UInt32 transportValue(Device&, const Query& q, UInt32, void* out) {
    char name[17];
    // The comparison covers the first six characters only, so a longer process name with that
    // start matches as well. A process whose name cannot be read is told USB like the others.
    const bool cubase =
        Device::GetProcessNameFromPID(q.clientPID, name) && std::strncmp(name, "Cubase", 6) == 0;
    return u32(out, cubase ? UInt32(0x6F746872) /* 'othr' */ : UInt32(kAudioDeviceTransportTypeUSB));
}

UInt32 zeroValue(Device&, const Query&, UInt32, void* out) {
    return u32(out, 0);
}
UInt32 oneValue(Device&, const Query&, UInt32, void* out) {
    return u32(out, 1);
}

UInt32 aliveValue(Device& d, const Query&, UInt32, void* out) {
    return u32(out, d.IsActive() ? 1 : 0);
}

UInt32 runningValue(Device& d, const Query&, UInt32, void* out) {
    // GetPropertyData already holds this mutex when it calls a value function. CAMutex lets its
    // owner through again, and the inner Locker does not release what the outer one took, so the
    // repeated locks in this file neither block nor end the hold early.
    CAMutex::Locker state(d.mStateMutex);
    return u32(out, d.isRunningSomewhere() ? 1 : 0);
}

UInt32 relatedValue(Device& d, const Query&, UInt32 dataSize, void* out) {
    return putIDs(out, dataSize, {d.GetObjectID()});
}

UInt32 periodValue(Device& d, const Query&, UInt32, void* out) {
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "mZeroTimeStampPeriod", int(d.mZeroTimeStampPeriod));
    return u32(out, d.mZeroTimeStampPeriod);
}

UInt32 latencyValue(Device& d, const Query& q, UInt32, void* out) {
    // Every scope but input counts as output, the global one included. HasProperty offers this
    // property in the input and output scopes only.
    return u32(out, d.getLatency(q.address.mScope == kAudioObjectPropertyScopeInput));
}

UInt32 safetyValue(Device& d, const Query& q, UInt32, void* out) {
    return u32(out, d.getSafetyOffset(q.address.mScope == kAudioObjectPropertyScopeInput));
}

UInt32 rateValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    const Float64 rate = d.getFrequency();
    if (q.trace) q.trace->tracef("Fequency found", rate);
    return put(out, rate);
}

UInt32 ratesValue(Device& d, const Query&, UInt32 dataSize, void* out) {
    // Takes the smaller of the room and the count: 40 bytes hold 2 ranges, even if there are 6
    // rates. Zero must leave early, since a capacity of 0 is how the count is asked for, and that
    // count would then be reported as ranges written.
    const uint32_t capacity =
        std::min<uint32_t>(dataSize / sizeof(AudioValueRange), d.getSampleRates(nullptr, 0));
    if (capacity == 0) return 0;
    const uint32_t n = d.getSampleRates(static_cast<AudioValueRange*>(out), capacity);
    return UInt32(n * sizeof(AudioValueRange));
}

UInt32 streamsValue(Device& d, const Query& q, UInt32 dataSize, void* out) {
    switch (q.address.mScope) {
        case kAudioObjectPropertyScopeOutput:
            return putIDs(out, dataSize, {sub(d, Device::kOutputStream)});
        case kAudioObjectPropertyScopeInput:
            return putIDs(out, dataSize, {sub(d, Device::kInputStream)});
        case kAudioObjectPropertyScopeGlobal:
            // Input comes before output here and in ownedValue, so a buffer with room for a single
            // ID gets the input stream.
            return putIDs(out, dataSize, {sub(d, Device::kInputStream), sub(d, Device::kOutputStream)});
        default:
            return 0;
    }
}

UInt32 ownedValue(Device& d, const Query& q, UInt32 dataSize, void* out) {
    switch (q.address.mScope) {
        case kAudioObjectPropertyScopeGlobal:
            return putIDs(
                out, dataSize,
                {sub(d, Device::kInputStream), sub(d, Device::kOutputStream), sub(d, Device::kInputVolume),
                 sub(d, Device::kOutputVolume), sub(d, Device::kInputMute), sub(d, Device::kOutputMute),
                 sub(d, Device::kInputDataSource), sub(d, Device::kOutputDataSource)});
        case kAudioObjectPropertyScopeInput:
            return putIDs(out, dataSize,
                          {sub(d, Device::kInputStream), sub(d, Device::kInputVolume),
                           sub(d, Device::kInputMute), sub(d, Device::kInputDataSource)});
        case kAudioObjectPropertyScopeOutput:
            return putIDs(out, dataSize,
                          {sub(d, Device::kOutputStream), sub(d, Device::kOutputVolume),
                           sub(d, Device::kOutputMute), sub(d, Device::kOutputDataSource)});
        default:
            return 0;
    }
}

UInt32 controlsValue(Device& d, const Query&, UInt32 dataSize, void* out) {
    // The six IDs are the same in every scope, which is why this row can carry a fixed size of 24
    // while the stream and owned-object lists need a size function.
    return putIDs(
        out, dataSize,
        {sub(d, Device::kInputVolume), sub(d, Device::kOutputVolume), sub(d, Device::kInputMute),
         sub(d, Device::kOutputMute), sub(d, Device::kInputDataSource), sub(d, Device::kOutputDataSource)});
}

UInt32 layoutValue(Device&, const Query&, UInt32, void* out) {
    // AudioChannelLayout declares room for one description, so a stereo layout is put together in
    // a byte array: 12 bytes up to mChannelDescriptions plus 2 x 20 for the descriptions gives 52.
    // The row's fixed size must stay equal to this.
    uint8_t bytes[52] = {};
    AudioChannelLayout head{};
    head.mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
    head.mChannelBitmap = 0;
    head.mNumberChannelDescriptions = 2;
    std::memcpy(bytes, &head, offsetof(AudioChannelLayout, mChannelDescriptions));
    for (UInt32 i = 0; i < 2; ++i) {
        AudioChannelDescription c{};
        // The right label follows the left one in CoreAudio's numbering, so i = 0 gives left and i
        // = 1 gives right. Flags and coordinates stay 0 from the initializer.
        c.mChannelLabel = kAudioChannelLabel_Left + i;
        std::memcpy(bytes + offsetof(AudioChannelLayout, mChannelDescriptions) + i * sizeof c, &c, sizeof c);
    }
    std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

UInt32 channelNameValue(Device& d, const Query& q, UInt32, void* out) {
    KVString name;
    // The element of the address goes in as the channel. The row accepts any element, so
    // getChannelName is also asked about element 0 and about numbers beyond the last channel.
    d.getChannelName(q.address.mScope == kAudioObjectPropertyScopeInput, q.address.mElement, name);
    return putString(out, newString(name));
}

UInt32 stereoValue(Device&, const Query&, UInt32, void* out) {
    // Channel numbers count from 1, as elements do, because element 0 stands for the device as a
    // whole.
    const UInt32 pair[2] = {1, 2};
    std::memcpy(out, pair, sizeof pair);
    return sizeof pair;
}

UInt32 clockSourceValue(Device& d, const Query&, UInt32, void* out) {
    syslog(LOG_WARNING, "AudioServer: %s\n", "kAudioDevicePropertyClockSource");
    return u32(out, UInt32(d.mClockSource));
}

UInt32 clockSourcesValue(Device& d, const Query&, UInt32 dataSize, void* out) {
    syslog(LOG_WARNING, "AudioServer: %s\n", "kAudioDevicePropertyClockSources");
    const UInt32 slots = dataSize / 4;
    const UInt32 all = 0xFFFFFFFF;
    // Fills every whole slot of the buffer with all ones before the IDs go in, so slots past the
    // last source do not read as source 0. With 16 bytes and one source the slots become 0 and
    // three times 0xFFFFFFFF, and the answer is still 4 bytes.
    for (UInt32 i = 0; i < slots; ++i) std::memcpy(static_cast<uint8_t*>(out) + 4 * i, &all, 4);
    const UInt32 n = std::min<UInt32>(twoClockSources(d) ? 2 : 1, slots);
    for (UInt32 i = 0; i < n; ++i) std::memcpy(static_cast<uint8_t*>(out) + 4 * i, &i, 4);
    return 4 * n;
}

UInt32 clockSourceNameValue(Device& d, const Query&, UInt32, void* out) {
    syslog(LOG_WARNING, "AudioServer: %s\n", "kAudioDevicePropertyClockSourceNameForID");
    // Here out carries the question as well: the host has placed an AudioValueTranslation in it,
    // pointing at the source ID and at a text buffer. The 32 bytes in the row are that structure,
    // not the text.
    AudioValueTranslation t;
    std::memcpy(&t, out, sizeof t);
    // Both buffers belong to the caller: a missing one or a short ID is refused.
    if (!t.mInputData || !t.mOutputData) fail(kAudioHardwareIllegalOperationError);
    if (t.mInputDataSize < sizeof(UInt32)) fail(kAudioHardwareBadPropertySizeError);
    UInt32 id;
    std::memcpy(&id, t.mInputData, sizeof id);
    const bool other = twoClockSources(d);
    // The IDs are the ones clockSourcesValue lists, 0 and 1. Any other ID is answered with an
    // empty text rather than refused.
    const char* text = id == 0   ? (other ? "Internal" : "Hardware")
                       : id == 1 ? (other ? "S/PDIF" : "internal")
                                 : "";
    // One byte is kept for the terminator, so 5 bytes of room turn "Internal" into "Inte". A size
    // of 0 has to be skipped: the unsigned size - 1 would wrap to 4294967295, and the terminator
    // would land outside the buffer.
    if (t.mOutputDataSize > 0) {
        const size_t n = std::min<size_t>(std::strlen(text), t.mOutputDataSize - 1);
        std::memcpy(t.mOutputData, text, n);
        static_cast<char*>(t.mOutputData)[n] = 0;
    }
    return sizeof(AudioValueTranslation);
}

UInt32 customListValue(Device&, const Query&, UInt32 dataSize, void* out) {
    return Device::customPropertyList(dataSize, out);
}
UInt32 customListSize(Device&, const Query&) {
    syslog(LOG_WARNING, "Num custom properties %d \n", int(Device::kNumberCustomProperties));
    return Device::kNumberCustomProperties * sizeof(AudioServerPlugInCustomPropertyInfo);
}
UInt32 customValue(Device& d, const Query& q, UInt32 dataSize, void* out) {
    // All the Qs rows share this function, and customPropertyData tells them apart by the
    // selector. A new custom property needs a row here and an answer there.
    return d.customPropertyData(q.address.mSelector, dataSize, out);
}

constexpr const char* kCustomLine =
    "SA_Device::Device_GetPropertyData: not enough space for the return value of %s for the device";
// Concerns only the log line for a short buffer. A read of one of these rows with enough room is
// not refused here but goes on to customValue.
constexpr const char* kWriteOnlyLine =
    "SA_Device::Device_GetPropertyData: not enough space for the return value of %s for the device (write "
    "only property)";
constexpr const char* kWriteOnly = "QsAudioServerCustomProperty";

// rowFor stops at the first row with the selector, so a selector belongs here once. Strings and
// the URL have size 8 because the value is a reference. Base class, class and owner are not listed
// for the device, so those queries go to the base object, whereas streams and controls have rows
// for them.
constexpr Row kDeviceRows[] = {
    {kAudioDevicePropertyDeviceUID, "kAudioDevicePropertyDeviceUID", Where::Always, false, 8, nullptr, false,
     uidValue},
    {kAudioDevicePropertyModelUID, "kAudioDevicePropertyModelUID", Where::Always, false, 8, nullptr, false,
     uidValue},
    {kAudioObjectPropertyName, "kAudioObjectPropertyName", Where::Always, false, 8, nullptr, false,
     nameValue},
    {kAudioObjectPropertyManufacturer, "kAudioObjectPropertyManufacturer", Where::Always, false, 8, nullptr,
     false, makerValue},
    {kAudioDevicePropertyConfigurationApplication, "kAudioDevicePropertyConfigurationApplication",
     Where::Always, false, 8, nullptr, false, configAppValue},
    {kAudioDevicePropertyIcon, "kAudioDevicePropertyIcon", Where::Always, false, 8, nullptr, false,
     iconValue},
    {kAudioDevicePropertyTransportType, "kAudioDevicePropertyTransportType", Where::Always, false, 4, nullptr,
     false, transportValue},
    {kAudioDevicePropertyClockDomain, "kAudioDevicePropertyClockDomain", Where::Always, false, 4, nullptr,
     false, zeroValue},
    {kAudioDevicePropertyDeviceIsAlive, "kAudioDevicePropertyDeviceIsAlive", Where::Always, false, 4, nullptr,
     false, aliveValue},
    {kAudioDevicePropertyDeviceIsRunning, "kAudioDevicePropertyDeviceIsRunning", Where::Always, false, 4,
     nullptr, false, runningValue},
    {kAudioDevicePropertyIsHidden, "kAudioDevicePropertyIsHidden", Where::Always, false, 4, nullptr, false,
     zeroValue},
    {kAudioDevicePropertyRelatedDevices, "kAudioDevicePropertyRelatedDevices", Where::Always, false, 4,
     nullptr, true, relatedValue},
    {kAudioDevicePropertyZeroTimeStampPeriod, "kAudioDevicePropertyZeroTimeStampPeriod", Where::Always, false,
     4, nullptr, false, periodValue},
    {kAudioDevicePropertyNominalSampleRate, "kAudioDevicePropertyNominalSampleRate", Where::Always, true, 8,
     nullptr, false, rateValue},
    {kAudioDevicePropertyAvailableNominalSampleRates, "kAudioDevicePropertyAvailableNominalSampleRates",
     Where::Always, false, 0, ratesSize, true, ratesValue},
    {kAudioDevicePropertyClockSource, "kAudioDevicePropertyClockSource", Where::Always, true, 4, nullptr,
     false, clockSourceValue},
    {kAudioDevicePropertyClockSources, "kAudioDevicePropertyClockSources", Where::Always, false, 0,
     clockSourcesSize, true, clockSourcesValue},
    {kAudioDevicePropertyClockSourceNameForID, "kAudioDevicePropertyClockSourceNameForID", Where::Always,
     false, 32, nullptr, false, clockSourceNameValue},
    {kAudioObjectPropertyControlList, "kAudioObjectPropertyControlList", Where::Always, false, 24, nullptr,
     true, controlsValue},
    {kAudioDevicePropertyStreams, "kAudioDevicePropertyStreams", Where::Always, false, 0, streamsSize, true,
     streamsValue},
    {kAudioObjectPropertyOwnedObjects, "kAudioObjectPropertyOwnedObjects", Where::GlobalMain, false, 0,
     ownedSize, true, ownedValue},
    {kAudioDevicePropertyPreferredChannelLayout, "kAudioDevicePropertyPreferredChannelLayout", Where::InOut,
     false, 52, nullptr, false, layoutValue},
    {kAudioObjectPropertyElementName, "kAudioObjectPropertyElementName", Where::InOut, false, 8, nullptr,
     false, channelNameValue},
    {kAudioDevicePropertyLatency, "kAudioDevicePropertyLatency", Where::InOutMain, false, 4, nullptr, false,
     latencyValue},
    {kAudioDevicePropertySafetyOffset, "kAudioDevicePropertySafetyOffset", Where::InOutMain, false, 4,
     nullptr, false, safetyValue},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, "kAudioDevicePropertyDeviceCanBeDefaultDevice",
     Where::InOutMain, false, 4, nullptr, false, oneValue},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, "kAudioDevicePropertyDeviceCanBeDefaultSystemDevice",
     Where::InOutMain, false, 4, nullptr, false, oneValue},
    {kAudioDevicePropertyPreferredChannelsForStereo, "kAudioDevicePropertyPreferredChannelsForStereo",
     Where::InOutMain, false, 8, nullptr, false, stereoValue},
    {kAudioObjectPropertyCustomPropertyInfoList, "kAudioObjectPropertyCustomPropertyInfoList", Where::Always,
     false, 0, customListSize, true, customListValue},
    {'QsMM', "QsAudioServerCustomPropertyMixerMode", Where::Always, true, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsMF', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsSV', "QsAudioServerCustomPropertySettingsValues", Where::Always, true, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsIL', "QsAudioServerCustomPropertyInputLevels", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsOL', "QsAudioServerCustomPropertyOutputLevels", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsPD', "QsAudioServerCustomPropertyProductID", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsVD', "QsAudioServerCustomPropertyVendorID", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsSt', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsDM', "QsAudioServerCustomPropertyDigitalOutMode", Where::Always, true, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsDV', "QsAudioServerCustomPropertyDriverVersion", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsFV', "QsAudioServerCustomPropertyFirmwareVersion", Where::Always, false, 8, nullptr, false,
     customValue, nullptr, kCustomLine},
    {'QsRo', "QsAudioServerCustomPropertyRouting", Where::Always, true, 12, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsSW', "QsAudioServerCustomPropertySampleWidth", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsDS', "QsAudioServerCustomPropertyDigitalStatus", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsFM', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsFP', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsMB', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsRB', kWriteOnly, Where::Always, true, 8, nullptr, false, customValue, nullptr, kWriteOnlyLine},
    {'QsRM', "QsAudioServerCustomPropertyRoutingMatrix", Where::Always, true, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
    {'QsPC', "QsAudioServerCustomPropertyPortConfig", Where::Always, false, 8, nullptr, false, customValue,
     nullptr, kCustomLine},
};

// ---- the streams

UInt32 formatsSize(Device& d, const Query& q) {
    // Counts one AudioStreamRangedDescription per format, 56 bytes each: a 40-byte stream
    // description and a 16-byte rate range. Three formats need 168 bytes.
    return UInt32(sizeof(AudioStreamRangedDescription)) * d.getStreamFormatNum(q.input, false);
}

UInt32 streamBaseClass(Device&, const Query&, UInt32, void* out) {
    return u32(out, kAudioObjectClassID);
}
UInt32 streamClass(Device&, const Query&, UInt32, void* out) {
    return u32(out, kAudioStreamClassID);
}
UInt32 ownerValue(Device& d, const Query&, UInt32, void* out) {
    // Used for streams and controls alike, since the device owns all eight of them.
    return u32(out, d.GetObjectID());
}
UInt32 activeValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    // Slot 0 is input and slot 1 is output. The data source members use the same order, which is
    // the reverse of the direction value below, where input is 1.
    return u32(out, d.mStreamActive[q.input ? 0 : 1] ? 1 : 0);
}
UInt32 directionValue(Device&, const Query& q, UInt32, void* out) {
    return u32(out, q.input ? 1 : 0);
}
UInt32 terminalValue(Device&, const Query&, UInt32, void* out) {
    return u32(out, kAudioStreamTerminalTypeDigitalAudioInterface);
}
UInt32 streamLatencyValue(Device& d, const Query& q, UInt32, void* out) {
    return u32(out, d.getLatency(q.input));
}
UInt32 formatValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    // Cleared first, so any field getStreamFormat does not fill reads as 0 and not as stack
    // contents.
    AudioStreamBasicDescription format{};
    d.getStreamFormat(q.input, format, false, kQsNoChannelCap);
    return put(out, format);
}
UInt32 formatsValue(Device& d, const Query& q, UInt32 dataSize, void* out) {
    const uint32_t n = dataSize / sizeof(AudioStreamRangedDescription);
    // Less than 56 bytes hold no entry, and the list is then not asked for at all.
    if (n == 0) return 0;
    // Whatever the list's status, the answer is the n entries.
    d.getAvailableFormats(q.input, static_cast<AudioStreamRangedDescription*>(out), n, false,
                          kQsNoChannelCap);
    return UInt32(n * sizeof(AudioStreamRangedDescription));
}

// The physical and the virtual rows share their functions, so the two formats of a stream are the
// same at any moment, and so are the two lists of formats. A difference between them would need a
// value function of its own.
constexpr Row kStreamRows[] = {
    {kAudioObjectPropertyBaseClass, "kAudioObjectPropertyBaseClass", Where::GlobalMain, false, 4, nullptr,
     false, streamBaseClass},
    {kAudioObjectPropertyClass, "kAudioObjectPropertyClass", Where::GlobalMain, false, 4, nullptr, false,
     streamClass},
    {kAudioObjectPropertyOwner, "kAudioObjectPropertyOwner", Where::GlobalMain, false, 4, nullptr, false,
     ownerValue},
    {kAudioStreamPropertyLatency, "kAudioStreamPropertyLatency", Where::GlobalMain, false, 4, nullptr, false,
     streamLatencyValue},
    {kAudioStreamPropertyTerminalType, "kAudioStreamPropertyTerminalType", Where::GlobalMain, false, 4,
     nullptr, false, terminalValue},
    {kAudioStreamPropertyDirection, "kAudioStreamPropertyDirection", Where::GlobalMain, false, 4, nullptr,
     false, directionValue},
    {kAudioStreamPropertyStartingChannel, "kAudioStreamPropertyStartingChannel", Where::GlobalMain, false, 4,
     nullptr, false, oneValue},
    {kAudioStreamPropertyIsActive, "kAudioStreamPropertyIsActive", Where::GlobalMain, true, 4, nullptr, false,
     activeValue},
    {kAudioStreamPropertyPhysicalFormat, "kAudioStreamPropertyPhysicalFormat", Where::GlobalMain, true, 40,
     nullptr, false, formatValue},
    {kAudioStreamPropertyVirtualFormat, "kAudioStreamPropertyVirtualFormat", Where::GlobalMain, true, 40,
     nullptr, false, formatValue},
    {kAudioStreamPropertyAvailablePhysicalFormats, "kAudioStreamPropertyAvailablePhysicalFormats",
     Where::GlobalMain, false, 0, formatsSize, true, formatsValue},
    {kAudioStreamPropertyAvailableVirtualFormats, "kAudioStreamPropertyAvailableVirtualFormats",
     Where::GlobalMain, false, 0, formatsSize, true, formatsValue},
};

// ---- the controls

enum class ControlKind { Volume, Mute, DataSource };

// Whatever is neither a volume nor a mute counts as a data source, with no check of the ID. That
// holds because route has already turned away IDs that are none of the nine objects.
ControlKind kindOf(const Device& d, AudioObjectID id) {
    if (id == sub(d, Device::kInputVolume) || id == sub(d, Device::kOutputVolume)) return ControlKind::Volume;
    if (id == sub(d, Device::kInputMute) || id == sub(d, Device::kOutputMute)) return ControlKind::Mute;
    return ControlKind::DataSource;
}

const char* nounOf(ControlKind kind) {
    switch (kind) {
        case ControlKind::Volume:
            return "the volume control";
        case ControlKind::Mute:
            return "the mute control";
        default:
            return "the data source control";
    }
}

// Level properties belong to a volume control of a direction that has a
// volume, the boolean value to a mute control of one that has a mute.
bool hasVolume(Device& d, const Query& q) {
    return kindOf(d, q.objectID) == ControlKind::Volume && d.canVolume(q.input, 1);
}
bool hasMute(Device& d, const Query& q) {
    return kindOf(d, q.objectID) == ControlKind::Mute && d.canMute(q.input, 1);
}
bool isDataSource(Device& d, const Query& q) {
    return kindOf(d, q.objectID) == ControlKind::DataSource;
}

UInt32 itemsSize(Device& d, const Query& q) {
    // One 4-byte item number per data source of the control's direction, the same count that
    // itemsValue caps its list with.
    return 4 * d.mNumDataSources[q.input ? 0 : 1];
}

UInt32 controlBaseClass(Device& d, const Query& q, UInt32, void* out) {
    // The general class behind the specific one that controlClass answers: level for volume,
    // boolean for mute, selector for data source. The pairs must match, because a host picks the
    // properties it asks for by these classes.
    switch (kindOf(d, q.objectID)) {
        case ControlKind::Volume:
            return u32(out, kAudioLevelControlClassID);
        case ControlKind::Mute:
            return u32(out, kAudioBooleanControlClassID);
        default:
            return u32(out, kAudioSelectorControlClassID);
    }
}
UInt32 controlClass(Device& d, const Query& q, UInt32, void* out) {
    switch (kindOf(d, q.objectID)) {
        case ControlKind::Volume:
            return u32(out, kAudioVolumeControlClassID);
        case ControlKind::Mute:
            return u32(out, kAudioMuteControlClassID);
        default:
            return u32(out, kAudioDataSourceControlClassID);
    }
}
UInt32 controlScope(Device&, const Query& q, UInt32, void* out) {
    return u32(out, q.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput);
}
UInt32 scalarValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    Float32 scalar = 0;
    // A failed read is reported as 0, whatever the call may have left in scalar, so the property
    // always has a value and never an error.
    if (!d.getVolumeScalar(q.input, 1, scalar)) scalar = 0;
    return put(out, scalar);
}
UInt32 decibelValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    Float32 dB = d.mVolumeCurve.GetMinimumDB();
    // The counterpart of the 0 in scalarValue: without a level to report, the control reads as the
    // lowest point of the curve.
    if (!d.getVolumeDB(q.input, 0, dB)) dB = d.mVolumeCurve.GetMinimumDB();
    return put(out, dB);
}
UInt32 decibelRangeValue(Device& d, const Query&, UInt32, void* out) {
    // Two Float64 in the order of AudioValueRange, minimum first, which is the 16 bytes of the
    // row.
    const Float64 range[2] = {d.mVolumeCurve.GetMinimumDB(), d.mVolumeCurve.GetMaximumDB()};
    std::memcpy(out, range, sizeof range);
    return sizeof range;
}
// The float the host put in the buffer, clamped (NaN counts as the lower end).
Float32 clampedIn(const void* out, Float32 lo, Float32 hi) {
    Float32 v;
    std::memcpy(&v, out, sizeof v);
    // Written as a negated >= because every comparison with NaN is false: a plain v < lo would let
    // NaN through both tests and into the volume curve.
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}
UInt32 scalarToDecibels(Device& d, const Query&, UInt32, void* out) {
    // The one buffer serves both ways: the host's scalar is read from it and then overwritten with
    // the decibels. An input of 1.5 is converted as 1.0.
    return put(out, d.mVolumeCurve.ConvertScalarToDB(clampedIn(out, 0.0f, 1.0f)));
}
UInt32 decibelsToScalar(Device& d, const Query&, UInt32, void* out) {
    // The limits are fixed numbers and not the ends of mVolumeCurve, so they need a look if the
    // curve's range changes. An input of +6 dB is converted as 0 dB.
    return put(out, d.mVolumeCurve.ConvertDBToScalar(clampedIn(out, -96.0f, 0.0f)));
}
UInt32 muteValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    return u32(out, UInt32(d.getMute(q.input, 0)));
}
UInt32 currentItemValue(Device& d, const Query& q, UInt32, void* out) {
    CAMutex::Locker state(d.mStateMutex);
    return u32(out, d.mCurrentDataSource[q.input ? 0 : 1]);
}
UInt32 itemsValue(Device& d, const Query& q, UInt32 dataSize, void* out) {
    const UInt32 n = std::min<UInt32>(dataSize / 4, d.mNumDataSources[q.input ? 0 : 1]);
    for (UInt32 i = 0; i < n; ++i) {
        // Items are numbered from 1, since itemNameValue takes 0 to mean no data source. With 3
        // sources and 8 bytes of room the answer is 1, 2.
        const UInt32 item = i + 1;
        std::memcpy(static_cast<uint8_t*>(out) + 4 * i, &item, 4);
    }
    return 4 * n;
}
UInt32 itemNameValue(Device& d, const Query& q, UInt32, void* out) {
    // The qualifier carries the item number whose name is wanted, so it must be exactly one
    // UInt32. A null pointer is refused with the same error as a wrong size.
    if (q.qualifierSize != sizeof(UInt32) || !q.qualifier) {
        syslog(LOG_NOTICE,
               "QsASPlugInDevice::Control_GetPropertyData: wrong size for the qualifier of "
               "kAudioSelectorControlPropertyItemName for the data source control");
        fail(kAudioHardwareBadPropertySizeError);
    }
    UInt32 item;
    std::memcpy(&item, q.qualifier, sizeof item);
    // A number past the end gets the last source's name and no error: item 9 of 3 becomes 3. In a
    // direction without sources the result is 0, and the device's name is used below.
    item = std::min(item, d.mNumDataSources[q.input ? 0 : 1]);
    // Clients of class 8 get the device's name for every item, so the names of the sources never
    // reach them. Unlike in nameValue, no suffix is added.
    if (item == 0 || Device::clientClassOf(q.clientPID, q.trace) == 8)
        return putString(out, newString(d.mName));
    KVString name;
    d.getDataSourcesName(q.input, item, name);
    return putString(out, newString(name));
}

// All six controls share this table. The last field says which kind a row belongs to, so
// HasProperty on a mute control denies the level rows although rowFor finds them. Rows without
// that field hold for all three kinds.
constexpr Row kControlRows[] = {
    {kAudioObjectPropertyBaseClass, "kAudioObjectPropertyBaseClass", Where::GlobalMain, false, 4, nullptr,
     false, controlBaseClass},
    {kAudioObjectPropertyClass, "kAudioObjectPropertyClass", Where::GlobalMain, false, 4, nullptr, false,
     controlClass},
    {kAudioObjectPropertyOwner, "kAudioObjectPropertyOwner", Where::GlobalMain, false, 4, nullptr, false,
     ownerValue},
    {kAudioControlPropertyScope, "kAudioControlPropertyScope", Where::GlobalMain, false, 4, nullptr, false,
     controlScope},
    {kAudioControlPropertyElement, "kAudioControlPropertyElement", Where::GlobalMain, false, 4, nullptr,
     false, zeroValue},
    {kAudioLevelControlPropertyScalarValue, "kAudioLevelControlPropertyScalarValue", Where::GlobalMain, true,
     4, nullptr, false, scalarValue, hasVolume},
    {kAudioLevelControlPropertyDecibelValue, "kAudioLevelControlPropertyDecibelValue", Where::GlobalMain,
     true, 4, nullptr, false, decibelValue, hasVolume},
    {kAudioLevelControlPropertyDecibelRange, "kAudioLevelControlPropertyDecibelRange", Where::GlobalMain,
     true, 16, nullptr, false, decibelRangeValue, hasVolume},
    {kAudioLevelControlPropertyConvertScalarToDecibels, "kAudioLevelControlPropertyConvertScalarToDecibels",
     Where::GlobalMain, true, 4, nullptr, false, scalarToDecibels, hasVolume},
    {kAudioLevelControlPropertyConvertDecibelsToScalar, "kAudioLevelControlPropertyConvertDecibelsToScalar",
     Where::GlobalMain, true, 4, nullptr, false, decibelsToScalar, hasVolume},
    {kAudioBooleanControlPropertyValue, "kAudioBooleanControlPropertyValue", Where::GlobalMain, true, 4,
     nullptr, false, muteValue, hasMute},
    {kAudioSelectorControlPropertyCurrentItem, "kAudioSelectorControlPropertyCurrentItem", Where::GlobalMain,
     true, 4, nullptr, false, currentItemValue, isDataSource},
    {kAudioSelectorControlPropertyAvailableItems, "kAudioSelectorControlPropertyAvailableItems",
     Where::GlobalMain, true, 0, itemsSize, true, itemsValue, isDataSource},
    {kAudioSelectorControlPropertyItemName, "kAudioSelectorControlPropertyItemName", Where::GlobalMain, true,
     8, nullptr, false, itemNameValue, isDataSource},
};

// ---- routing by object ID

enum class Kind { Device, Stream, Control };

// What route found out about an ID. It only points at the static tables and literals, so it can be
// copied freely and owns nothing.
struct Target {
    Kind kind;
    const Row* rows;
    size_t count;
    const char* handler;  // for the log and the trace scope
    const char* noun;
};

template <size_t N>
Target target(Kind kind, const Row (&rows)[N], const char* handler, const char* noun) {
    // N comes from the array's type, so a row added to a table is searched without a count to keep
    // up to date.
    return {kind, rows, N, handler, noun};
}

}  // namespace

namespace {

// Which of the nine objects the ID names, and its direction; '!obj' for
// any other ID.
Target route(const Device& d, AudioObjectID id, const AudioObjectPropertyAddress& a, bool& input) {
    if (id == d.GetObjectID()) {
        // For the device itself the direction comes from the scope, so the global scope counts as
        // not input. For a stream or control it comes from the ID, and the scope does not matter.
        input = a.mScope == kAudioObjectPropertyScopeInput;
        return target(Kind::Device, kDeviceRows, "Device_GetPropertyData", "the device");
    }
    if (id == sub(d, Device::kInputStream) || id == sub(d, Device::kOutputStream)) {
        input = id == sub(d, Device::kInputStream);
        return target(Kind::Stream, kStreamRows, "Stream_GetPropertyData", "the stream");
    }
    // Counts on the device's enum keeping the indices of the controls between kInputVolume and
    // kOutputMute. A control added outside that span would end in the bad-object error, and a new
    // input control also has to join the test inside the loop.
    for (int i = Device::kInputVolume; i <= Device::kOutputMute; ++i)
        if (id == sub(d, i)) {
            input = i == Device::kInputVolume || i == Device::kInputDataSource || i == Device::kInputMute;
            return target(Kind::Control, kControlRows, "Control_GetPropertyData", nounOf(kindOf(d, id)));
        }
    fail(kAudioHardwareBadObjectError);
}

// The row that answers for the address, or null for the base object.
const Row* rowFor(const Target& t, const Query& q) {
    // Compares the selector and nothing else, so a known selector asked in a scope the row does
    // not name still finds its row. The base object sees only selectors missing from the table.
    for (size_t i = 0; i < t.count; ++i)
        if (t.rows[i].selector == q.address.mSelector) return &t.rows[i];
    return nullptr;
}

bool present(Device& d, const Row& r, const Query& q) {
    // The scope is tested first, so the further condition, which may ask the device about its
    // volume or mute, runs only for an address that fits.
    return inScope(r, q.address) && (!r.present || r.present(d, q));
}

UInt32 sizeOf(Device& d, const Row& r, const Query& q) {
    return r.sizeOf ? r.sizeOf(d, q) : r.size;
}

}  // namespace

bool QsASPlugInDevice::HasProperty(AudioObjectID objectID, pid_t clientPID,
                                   const AudioObjectPropertyAddress& address) const {
    // The entry point is const, but the mutex and the table functions take the device as
    // non-const. The other three entry points do the same.
    auto& d = const_cast<QsASPlugInDevice&>(*this);
    CAMutex::Locker state(d.mStateMutex);
    bool input = false;
    const Target t = route(d, objectID, address, input);
    const Query q{objectID, clientPID, address, 0, nullptr, input};
    // A row that is found but does not apply answers false at once. The base object is not asked
    // for a second opinion.
    if (const Row* r = rowFor(t, q)) return present(d, *r, q);
    return QsASPlugInObject::HasProperty(objectID, clientPID, address);
}

bool QsASPlugInDevice::IsPropertySettable(AudioObjectID objectID, pid_t clientPID,
                                          const AudioObjectPropertyAddress& address) const {
    auto& d = const_cast<QsASPlugInDevice&>(*this);
    CAMutex::Locker state(d.mStateMutex);
    bool input = false;
    const Target t = route(d, objectID, address, input);
    const Query q{objectID, clientPID, address, 0, nullptr, input};
    // The flag is fixed per row: it depends neither on the scope nor on the state of the device.
    if (const Row* r = rowFor(t, q)) return r->settable;
    return QsASPlugInObject::IsPropertySettable(objectID, clientPID, address);
}

UInt32 QsASPlugInDevice::GetPropertyDataSize(AudioObjectID objectID, pid_t clientPID,
                                             const AudioObjectPropertyAddress& address,
                                             UInt32 qualifierDataSize, const void* qualifierData) const {
    auto& d = const_cast<QsASPlugInDevice&>(*this);
    CAMutex::Locker state(d.mStateMutex);
    bool input = false;
    const Target t = route(d, objectID, address, input);
    const Query q{objectID, clientPID, address, qualifierDataSize, qualifierData, input};
    // The size of a list is the full one at this moment. The lock ends with this call, so the list
    // may have changed by the time the host reads it; the read then fits its entries to the buffer
    // it is given.
    if (const Row* r = rowFor(t, q)) return sizeOf(d, *r, q);
    return QsASPlugInObject::GetPropertyDataSize(objectID, clientPID, address, qualifierDataSize,
                                                 qualifierData);
}

void QsASPlugInDevice::GetPropertyData(AudioObjectID objectID, pid_t clientPID,
                                       const AudioObjectPropertyAddress& address, UInt32 qualifierDataSize,
                                       const void* qualifierData, UInt32 dataSize, UInt32& outDataSize,
                                       void* outData) const {
    auto& d = const_cast<QsASPlugInDevice&>(*this);
    CAMutex::Locker state(d.mStateMutex);
    bool input = false;
    // An unknown ID throws here, before anything is traced or written.
    const Target t = route(d, objectID, address, input);
    Query q{objectID, clientPID, address, qualifierDataSize, qualifierData, input};
    const Row* r = rowFor(t, q);
    if (!r) {
        QsASPlugInObject::GetPropertyData(objectID, clientPID, address, qualifierDataSize, qualifierData,
                                          dataSize, outDataSize, outData);
        return;
    }
    char scope[64];
    // The longest handler name makes 41 characters with the prefix, well within the 64 of the
    // buffer.
    std::snprintf(scope, sizeof scope, "QsASPlugInDevice::%s", t.handler);
    KVIOTrace trace(scope, int(objectID));
    trace.trace4c("selector", address.mSelector);
    // Points at a local, which is enough because q is used only until the end of this function.
    // From here on the value functions can add their lines to this read's trace.
    q.trace = &trace;
    // A fixed-size value needs all its room: a 4-byte buffer for an 8-byte string reference is
    // logged and refused. A list goes through with any size, even 0, and is cut to whole entries
    // by its value function.
    if (!r->list && dataSize < sizeOf(d, *r, q)) {
        if (r->sizeLine)
            syslog(LOG_NOTICE, r->sizeLine, r->name);
        else
            syslog(LOG_NOTICE, "QsASPlugInDevice::%s: not enough space for the return value of %s for %s",
                   t.handler, r->name, t.noun);
        fail(kAudioHardwareBadPropertySizeError);
    }
    // The size is set from what was really written, which may be less than dataSize. If the value
    // function throws, this assignment does not happen and the caller's outDataSize stays as it
    // was.
    outDataSize = r->value(d, q, dataSize, outData);
}
