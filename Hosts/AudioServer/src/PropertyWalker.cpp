/*
 * Reads an audio plug-in's object tree through its property calls and keeps what each object
 * answered, both as bytes and as readable text. The walk starts at a root object and follows the
 * owned-object lists. For each object, its class selects tables of selectors, and each selector is
 * tried in three scopes: presence, settability, size, then data. The kind given in the table
 * decides how the bytes are decoded and whether they carry a Core Foundation reference that has to
 * be released. Failed reads are recorded as text and do not stop the walk.
 */
#include <sim/PropertyWalker.h>

#include <cstdio>
#include <cstring>
#include <algorithm>

namespace sim {

namespace {

// How the server reads a property's data.
enum class Kind { UInt32, Code, ObjectID, IDList, CFString, CFObject, Float32, Float64, Ranges, Raw };

// The kind must match what the property really returns, because decode trusts it: a CF kind makes
// it treat the bytes as an object reference and release it.
struct Known {
    AudioObjectPropertySelector selector;
    Kind kind;
};

// What the server asks every object, and what it asks per class.
const Known kObjectProperties[] = {
    {kAudioObjectPropertyBaseClass, Kind::Code},
    {kAudioObjectPropertyClass, Kind::Code},
    {kAudioObjectPropertyOwner, Kind::ObjectID},
    {kAudioObjectPropertyOwnedObjects, Kind::IDList},
    {kAudioObjectPropertyName, Kind::CFString},
    {kAudioObjectPropertyModelName, Kind::CFString},
    {kAudioObjectPropertyManufacturer, Kind::CFString},
    {kAudioObjectPropertyCustomPropertyInfoList, Kind::Raw},
};
const Known kPlugInProperties[] = {
    {kAudioPlugInPropertyDeviceList, Kind::IDList},
    {kAudioPlugInPropertyTranslateUIDToDevice, Kind::ObjectID},  // qualified by a device's UID
    {kAudioPlugInPropertyResourceBundle, Kind::CFString},
    {kAudioPlugInPropertyBundleID, Kind::CFString},
};
const Known kDeviceProperties[] = {
    {kAudioDevicePropertyDeviceUID, Kind::CFString},
    {kAudioDevicePropertyModelUID, Kind::CFString},
    {kAudioDevicePropertyTransportType, Kind::Code},
    {kAudioDevicePropertyRelatedDevices, Kind::IDList},
    {kAudioDevicePropertyClockDomain, Kind::UInt32},
    {kAudioDevicePropertyDeviceIsAlive, Kind::UInt32},
    {kAudioDevicePropertyDeviceIsRunning, Kind::UInt32},
    {kAudioDevicePropertyDeviceIsRunningSomewhere, Kind::UInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, Kind::UInt32},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, Kind::UInt32},
    {kAudioDevicePropertyLatency, Kind::UInt32},
    {kAudioDevicePropertyStreams, Kind::IDList},
    {kAudioObjectPropertyControlList, Kind::IDList},
    {kAudioDevicePropertySafetyOffset, Kind::UInt32},
    {kAudioDevicePropertyNominalSampleRate, Kind::Float64},
    {kAudioDevicePropertyAvailableNominalSampleRates, Kind::Ranges},
    {kAudioDevicePropertyIcon, Kind::CFObject},
    {kAudioDevicePropertyIsHidden, Kind::UInt32},
    {kAudioDevicePropertyPreferredChannelsForStereo, Kind::Raw},
    {kAudioDevicePropertyPreferredChannelLayout, Kind::Raw},
    {kAudioDevicePropertyZeroTimeStampPeriod, Kind::UInt32},
    {kAudioDevicePropertyConfigurationApplication, Kind::CFString},
    {kAudioDevicePropertyBufferFrameSize, Kind::UInt32},
    {kAudioDevicePropertyBufferFrameSizeRange, Kind::Ranges},
    {kAudioDevicePropertyClockSource, Kind::UInt32},
    {kAudioDevicePropertyClockSources, Kind::IDList},
};
const Known kStreamProperties[] = {
    {kAudioStreamPropertyIsActive, Kind::UInt32},
    {kAudioStreamPropertyDirection, Kind::UInt32},
    {kAudioStreamPropertyTerminalType, Kind::Code},
    {kAudioStreamPropertyStartingChannel, Kind::UInt32},
    {kAudioStreamPropertyLatency, Kind::UInt32},
    {kAudioStreamPropertyVirtualFormat, Kind::Raw},
    {kAudioStreamPropertyAvailableVirtualFormats, Kind::Raw},
    {kAudioStreamPropertyPhysicalFormat, Kind::Raw},
    {kAudioStreamPropertyAvailablePhysicalFormats, Kind::Raw},
};
// Holds the level, boolean and selector properties together. A control is asked for the whole
// table, and HasProperty drops those it does not have.
const Known kControlProperties[] = {
    {kAudioControlPropertyScope, Kind::Code},
    {kAudioControlPropertyElement, Kind::UInt32},
    {kAudioLevelControlPropertyScalarValue, Kind::Float32},
    {kAudioLevelControlPropertyDecibelValue, Kind::Float32},
    {kAudioLevelControlPropertyDecibelRange, Kind::Ranges},
    {kAudioBooleanControlPropertyValue, Kind::UInt32},
    {kAudioSelectorControlPropertyCurrentItem, Kind::IDList},
    {kAudioSelectorControlPropertyAvailableItems, Kind::IDList},
};

// A property present in several scopes yields one entry per scope.
const AudioObjectPropertyScope kScopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                                            kAudioObjectPropertyScopeOutput};

// More than this is no sane property; the walker does not read it.
constexpr UInt32 kMaxDataSize = 1u << 20;

bool isCFKind(Kind kind) {
    return kind == Kind::CFString || kind == Kind::CFObject;
}

// Borrows the string and never releases it. A string that does not fit in 1024 bytes of UTF-8,
// terminator included, comes back as "(unreadable)".
std::string text(CFStringRef s) {
    if (!s) return "(null)";
    char buffer[1024];
    if (!CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8)) return "(unreadable)";
    return buffer;
}

// Copies the bytes because the offset need not be aligned for T. There is no bounds check here;
// callers test the length first.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

// The readable form of the data, releasing what the plug-in handed out.
std::string decode(Kind kind, std::vector<uint8_t>& bytes) {
    char buffer[64];
    const size_t n = bytes.size();
    std::string out;
    switch (kind) {
        case Kind::UInt32:
        case Kind::ObjectID:
            // Data too short for its kind leaves the switch and is shown as hex below, as raw data
            // is.
            if (n < 4) break;
            std::snprintf(buffer, sizeof buffer, "%u", at<UInt32>(bytes, 0));
            return buffer;
        case Kind::Code:
            if (n < 4) break;
            return "'" + fourCC(at<UInt32>(bytes, 0)) + "'";
        case Kind::IDList:
            // Bytes left over after the last whole ID are ignored: 10 bytes give two IDs.
            for (size_t i = 0; i + 4 <= n; i += 4)
                out += (out.empty() ? "" : " ") + std::to_string(at<UInt32>(bytes, i));
            return out.empty() ? "(none)" : out;
        case Kind::CFString:
        case Kind::CFObject: {
            if (n < sizeof(CFTypeRef)) break;
            CFTypeRef object = at<CFTypeRef>(bytes, 0);
            std::memset(bytes.data(), 0, sizeof(CFTypeRef));  // the reference goes now
            if (!object) return "(null)";
            // CFString and CFObject are handled alike, and the real type is asked of the object
            // itself. A string is quoted; anything else is shown by its description.
            if (CFGetTypeID(object) == CFStringGetTypeID()) {
                out = "\"" + text(static_cast<CFStringRef>(object)) + "\"";
            } else {
                CFStringRef description = CFCopyDescription(object);
                out = text(description);
                if (description) CFRelease(description);
            }
            // Balances the reference the plug-in handed over. The bytes were zeroed above, so the
            // stored copy cannot be used for a second release.
            CFRelease(object);
            return out;
        }
        case Kind::Float32:
            if (n < 4) break;
            std::snprintf(buffer, sizeof buffer, "%g", double(at<Float32>(bytes, 0)));
            return buffer;
        case Kind::Float64:
            if (n < 8) break;
            // %g keeps six significant digits: 44100 prints as 44100, but 2822400 as 2.8224e+06.
            std::snprintf(buffer, sizeof buffer, "%g", at<Float64>(bytes, 0));
            return buffer;
        case Kind::Ranges:
            // A range is two Float64 values, minimum then maximum, 16 bytes in all.
            for (size_t i = 0; i + 16 <= n; i += 16) {
                std::snprintf(buffer, sizeof buffer, "[%g, %g]", at<Float64>(bytes, i),
                              at<Float64>(bytes, i + 8));
                out += (out.empty() ? "" : " ") + std::string(buffer);
            }
            return out.empty() ? "(none)" : out;
        case Kind::Raw:
            break;
    }
    // At most 32 bytes are shown: 40 bytes give 64 hex digits followed by "...".
    for (size_t i = 0; i < n && i < 32; ++i) {
        std::snprintf(buffer, sizeof buffer, "%02X", bytes[i]);
        out += buffer;
    }
    if (n > 32) out += "...";
    return n ? out : "(empty)";
}

// The common table comes first, then at most one table by class. The base class is compared too,
// so subclasses of device and stream get the right table. A class that matches none of these is
// taken for a control, except the plain object class, which gets the common table alone.
std::vector<Known> knownFor(AudioClassID classID, AudioClassID baseClassID) {
    std::vector<Known> known(std::begin(kObjectProperties), std::end(kObjectProperties));
    auto addAll = [&](const auto& table) { known.insert(known.end(), std::begin(table), std::end(table)); };
    if (classID == kAudioPlugInClassID)
        addAll(kPlugInProperties);
    else if (classID == kAudioDeviceClassID || baseClassID == kAudioDeviceClassID)
        addAll(kDeviceProperties);
    else if (classID == kAudioStreamClassID || baseClassID == kAudioStreamClassID)
        addAll(kStreamProperties);
    else if (classID != kAudioObjectClassID)
        addAll(kControlProperties);
    return known;
}

}  // namespace

std::string fourCC(uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const char c = char((code >> (24 - 8 * i)) & 0xFF);
        s[size_t(i)] = (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// The pointer leads into this object's own properties and is valid only while that vector is
// unchanged.
const WalkedProperty* WalkedObject::find(AudioObjectPropertySelector selector,
                                         AudioObjectPropertyScope scope) const {
    for (const WalkedProperty& p : properties)
        if (p.address.mSelector == selector && p.address.mScope == scope) return &p;
    return nullptr;
}

// A property that was not found and one with an empty value look the same here; find tells them
// apart.
std::string WalkedObject::value(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) const {
    const WalkedProperty* p = find(selector, scope);
    return p ? p->value : std::string();
}

// Gives the fallback when the property is missing, a call fails, or either the announced or the
// returned size is not 4. A caller cannot tell a fallback from a real value equal to it.
UInt32 PropertyWalker::readUInt32(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                  UInt32 fallback) const {
    auto& d = **m_driver;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (!d.HasProperty(m_driver, objectID, m_pid, &address)) return fallback;
    UInt32 size = 0;
    if (d.GetPropertyDataSize(m_driver, objectID, m_pid, &address, 0, nullptr, &size) != 0 || size != 4)
        return fallback;
    UInt32 value = 0, returned = 0;
    if (d.GetPropertyData(m_driver, objectID, m_pid, &address, 0, nullptr, size, &returned, &value) != 0 ||
        returned != 4)
        return fallback;
    return value;
}

std::vector<AudioObjectID> PropertyWalker::readIDs(AudioObjectID objectID,
                                                   AudioObjectPropertySelector selector) const {
    auto& d = **m_driver;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    std::vector<AudioObjectID> ids;
    if (!d.HasProperty(m_driver, objectID, m_pid, &address)) return ids;
    UInt32 size = 0;
    // Checked before the buffer is made, so a senseless size cannot cause a huge allocation.
    if (d.GetPropertyDataSize(m_driver, objectID, m_pid, &address, 0, nullptr, &size) != 0 ||
        size > kMaxDataSize)
        return ids;
    ids.resize(size / sizeof(AudioObjectID) + 1);  // never an empty buffer
    UInt32 returned = 0;
    if (d.GetPropertyData(m_driver, objectID, m_pid, &address, 0, nullptr, size, &returned, ids.data()) != 0)
        returned = 0;
    // Trims the spare element and limits the plug-in's returned size to what was offered. With 12
    // bytes offered and 8 returned, two IDs remain; after a failed read, none.
    ids.resize(std::min<size_t>(returned, size) / sizeof(AudioObjectID));
    return ids;
}

std::string PropertyWalker::readString(AudioObjectID objectID, AudioObjectPropertySelector selector) const {
    auto& d = **m_driver;
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    if (!d.HasProperty(m_driver, objectID, m_pid, &address)) return {};
    CFStringRef s = nullptr;
    UInt32 returned = 0;
    if (d.GetPropertyData(m_driver, objectID, m_pid, &address, 0, nullptr, sizeof s, &returned, &s) != 0 ||
        returned != sizeof s || !s)
        return {};
    // The type is checked before the reference is used as a string. Another type gives an empty
    // result, but its reference is released all the same.
    std::string out = CFGetTypeID(s) == CFStringGetTypeID() ? text(s) : std::string();
    CFRelease(s);
    return out;
}

WalkedObject PropertyWalker::readObject(AudioObjectID objectID) const {
    auto& d = **m_driver;
    WalkedObject object;
    object.objectID = objectID;
    // Read ahead of the rest, because class and base class choose the tables used below.
    object.classID = readUInt32(objectID, kAudioObjectPropertyClass);
    object.baseClassID = readUInt32(objectID, kAudioObjectPropertyBaseClass);
    object.owner = readUInt32(objectID, kAudioObjectPropertyOwner);

    // 'uidd' is asked with the UID of the first device, as a client would.
    CFStringRef uidQualifier = nullptr;
    if (object.classID == kAudioPlugInClassID) {
        std::vector<AudioObjectID> devices = readIDs(objectID, kAudioPlugInPropertyDeviceList);
        const std::string uid = devices.empty() ? "" : readString(devices[0], kAudioDevicePropertyDeviceUID);
        // Created here and needed for as long as the loop runs, so it is released only after it.
        uidQualifier = CFStringCreateWithCString(nullptr, uid.c_str(), kCFStringEncodingUTF8);
    }

    for (const Known& known : knownFor(object.classID, object.baseClassID)) {
        for (AudioObjectPropertyScope scope : kScopes) {
            WalkedProperty p;
            p.address = {known.selector, scope, kAudioObjectPropertyElementMain};
            // An absent property leaves no entry at all, unlike one that is present but fails to
            // read.
            if (!d.HasProperty(m_driver, objectID, m_pid, &p.address)) continue;
            const bool qualified = known.selector == kAudioPlugInPropertyTranslateUIDToDevice;
            // The qualifier data is the reference itself, so its address and the size of a pointer
            // are passed, not the characters.
            const UInt32 qualifierSize = qualified ? UInt32(sizeof uidQualifier) : 0;
            const void* qualifier = qualified ? &uidQualifier : nullptr;
            Boolean settable = false;
            p.settableStatus = d.IsPropertySettable(m_driver, objectID, m_pid, &p.address, &settable);
            p.settable = settable;
            p.sizeStatus = d.GetPropertyDataSize(m_driver, objectID, m_pid, &p.address, qualifierSize,
                                                 qualifier, &p.dataSize);
            // A larger size is not read: the entry keeps its dataSize, and its value stays unset.
            if (p.sizeStatus == 0 && p.dataSize <= kMaxDataSize) {
                // Exactly the size the plug-in gave; a buffer of at least one
                // byte, so a size of 0 still names a place.
                std::vector<uint8_t> buffer(std::max<UInt32>(p.dataSize, 1));
                p.dataStatus = d.GetPropertyData(m_driver, objectID, m_pid, &p.address, qualifierSize,
                                                 qualifier, p.dataSize, &p.returnedSize, buffer.data());
                if (p.dataStatus == 0) {
                    // Cut to the bytes really returned, and never beyond the buffer if the plug-in
                    // claims more than it was offered.
                    buffer.resize(std::min(p.returnedSize, p.dataSize));
                    p.bytes = buffer;
                    p.value = decode(known.kind, p.bytes);
                    // decode has already released the object, so the leftover bytes mean nothing
                    // and are dropped.
                    if (isCFKind(known.kind)) p.bytes.clear();
                } else {
                    p.value = "error '" + fourCC(uint32_t(p.dataStatus)) + "'";
                }
            } else if (p.sizeStatus != 0) {
                p.value = "size error '" + fourCC(uint32_t(p.sizeStatus)) + "'";
            }
            object.properties.push_back(std::move(p));
        }
    }
    if (uidQualifier) CFRelease(uidQualifier);
    // Taken from the bytes kept by the loop above, so the plug-in is not asked a second time.
    if (const WalkedProperty* owned = object.find(kAudioObjectPropertyOwnedObjects)) {
        for (size_t i = 0; i + 4 <= owned->bytes.size(); i += 4)
            object.owned.push_back(at<UInt32>(owned->bytes, i));
    }
    return object;
}

// Goes depth first, each object ahead of what it owns. If 1 owns 2 and 3, and 2 owns 4, the result
// is 1, 2, 4, 3.
std::vector<WalkedObject> PropertyWalker::walk(AudioObjectID root) const {
    std::vector<WalkedObject> objects;
    std::vector<AudioObjectID> pending{root};
    // The limit ends the walk even if a plug-in keeps naming new objects.
    while (!pending.empty() && objects.size() < 4096) {
        const AudioObjectID id = pending.front();
        pending.erase(pending.begin());
        bool seen = false;
        for (const WalkedObject& o : objects) seen = seen || o.objectID == id;
        // An ID already read is skipped, so an object that is listed twice or owns one of its
        // ancestors cannot make the walk go round in circles.
        if (seen) continue;
        objects.push_back(readObject(id));
        const std::vector<AudioObjectID>& owned = objects.back().owned;
        // Inserted at the front, in order, which is what makes the walk depth first. The reference
        // stays valid because nothing is added to objects in between.
        pending.insert(pending.begin(), owned.begin(), owned.end());
    }
    return objects;
}

std::vector<std::string> PropertyWalker::describe(const WalkedObject& object) {
    std::vector<std::string> lines;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "object %u '%s' (base '%s', owner %u)", object.objectID,
                  fourCC(object.classID).c_str(), fourCC(object.baseClassID).c_str(), object.owner);
    lines.push_back(buffer);
    for (const WalkedProperty& p : object.properties) {
        std::snprintf(buffer, sizeof buffer, "  '%s' %s: %u bytes%s = ", fourCC(p.address.mSelector).c_str(),
                      fourCC(p.address.mScope).c_str(), p.dataSize, p.settable ? ", settable" : "");
        // The value is appended outside the fixed buffer, so a long one is not cut off at 160
        // characters.
        lines.push_back(buffer + p.value);
    }
    return lines;
}

}  // namespace sim
