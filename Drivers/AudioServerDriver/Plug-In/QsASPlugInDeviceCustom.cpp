// The device's twenty custom properties ('Qs..'), a control application's
// way to the mixer, level meters, routing, foot switch, versions and digital
// status. Every value but 'QsRo' is one reference to a property-list object;
// 'QsRo' is three 32-bit words {direction, index, value} in place. Reads and
// writes come on host threads and use the device's one request block.
#include "QsASPlugInDevice.h"

#include "OSXAsioRegistry.h"

#include <CAException.h>

#include <algorithm>
#include <cstring>
#include <syslog.h>

namespace {

// Does not return, so a value-returning caller can end a branch with it and needs no return
// statement. The parameter is unsigned because codes such as 0xE00002C9 do not fit a positive
// OSStatus.
[[noreturn]] void fail(UInt32 status) {
    throw CAException(OSStatus(status));
}

constexpr UInt32 kNoData = 0xE00002C9;        // kIOReturnInternalError
// Names the value type the host is told of for each custom property: a CFPropertyList object.
constexpr UInt32 kPropertyList = 0x706C7374;  // 'plst'

// What a property's value is.
enum class Value : uint8_t { Int, Int16, Int32, Dictionary, Data, Routing };

// One row per property. The two flags decide what a read or write does before any device call is
// made, so a new property needs its row here and also a case in the matching switch below.
struct Custom {
    AudioObjectPropertySelector selector;
    // Used in the log lines of refused writes.
    const char* name;
    // Checked on writes, through objectOf. Reads choose their number width in their own switch, so
    // a change of width has to be made in both places.
    Value value;
    // When false, a read gives a null reference and no error.
    bool readable;
    // When false, a write is passed on to the base object.
    bool writable;
};

// In the order of the custom property list.
constexpr Custom kCustom[] = {
    {'QsMM', "QsAudioServerCustomPropertyMixerMode", Value::Int, true, true},
    {'QsMF', "QsAudioServerCustomPropertyMixerFractions", Value::Dictionary, false, true},
    {'QsSV', "QsAudioServerCustomPropertySettingsValues", Value::Dictionary, true, true},
    {'QsIL', "QsAudioServerCustomPropertyInputLevels", Value::Data, true, false},
    {'QsOL', "QsAudioServerCustomPropertyOutputLevels", Value::Data, true, false},
    {'QsPD', "QsAudioServerCustomPropertyProductID", Value::Int16, true, false},
    {'QsVD', "QsAudioServerCustomPropertyVendorID", Value::Int16, true, false},
    {'QsSt', "QsAudioServerCustomPropertyStreamingStatus", Value::Int32, false, true},
    {'QsDM', "QsAudioServerCustomPropertyDigitalOutMode", Value::Int, true, true},
    {'QsDV', "QsAudioServerCustomPropertyDriverVersion", Value::Int32, true, false},
    {'QsFV', "QsAudioServerCustomPropertyFirmwareVersion", Value::Int32, true, false},
    {'QsRo', "QsAudioServerCustomPropertyRouting", Value::Routing, true, true},
    {'QsSW', "QsAudioServerCustomPropertySampleWidth", Value::Int16, true, false},
    {'QsDS', "QsAudioServerCustomPropertyDigitalStatus", Value::Int, true, false},
    {'QsFM', "QsAudioServerCustomPropertyFootSwitchMode", Value::Int32, false, true},
    {'QsFP', "QsAudioServerCustomPropertyFootSwitchProtocol", Value::Int32, false, true},
    {'QsMB', "QsAudioServerCustomPropertyMixerBuffer", Value::Data, false, true},
    {'QsRB', "QsAudioServerCustomPropertyReverbBuffers", Value::Data, false, true},
    {'QsRM', "QsAudioServerCustomPropertyRoutingMatrix", Value::Data, true, true},
    {'QsPC', "QsAudioServerCustomPropertyPortConfig", Value::Data, true, false},
};
// customPropertyList checks the host's buffer against the constant but writes one entry per table
// row. If the two counts differed, it could write past the space it checked.
static_assert(std::size(kCustom) == QsASPlugInDevice::kNumberCustomProperties);

// A linear scan. The result points into the constant table, so it stays valid, and null means the
// selector is not a custom property.
const Custom* customOf(AudioObjectPropertySelector selector) {
    for (const Custom& c : kCustom)
        if (c.selector == selector) return &c;
    return nullptr;
}

// Copies the reference itself, byte by byte, so the buffer needs no alignment. Nothing is retained
// here: whatever reference the getter handed over goes on to the reader. A null object still
// counts as a full-sized value.
UInt32 putRef(void* out, CFTypeRef object) {
    std::memcpy(out, &object, sizeof object);
    return sizeof object;
}

// The new number carries one reference, which passes to the reader through putRef. The pointed-to
// variable must have exactly the width that the type names.
CFNumberRef number(CFNumberType type, const void* value) {
    return CFNumberCreate(nullptr, type, value);
}

// The object a write carries, when it is of the kind the property takes.
CFTypeRef objectOf(const Custom& c, const void* data) {
    CFTypeRef object;
    // The reference is borrowed from the writer for the length of the call and is not retained.
    std::memcpy(&object, data, sizeof object);
    // The null test has to come first, since CFGetTypeID cannot take a null reference.
    if (!object) return nullptr;
    const CFTypeID type = CFGetTypeID(object);
    switch (c.value) {
        case Value::Dictionary:
            return type == CFDictionaryGetTypeID() ? object : nullptr;
        case Value::Data:
            return type == CFDataGetTypeID() ? object : nullptr;
        // Int, Int16 and Int32 all accept any CFNumber; its stored width does not matter here.
        // Routing values do not reach this point, because the write path handles them earlier.
        default:
            return type == CFNumberGetTypeID() ? object : nullptr;
    }
}

// Relies on objectOf having found a CFNumber, as the cast checks nothing. CFNumberGetValue
// converts other widths and kinds, so a stored 2.7 is read as 2.
int32_t int32Of(CFTypeRef object) {
    int32_t value = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(object), kCFNumberSInt32Type, &value);
    return value;
}

}  // namespace

// All or nothing: a buffer too small for the full list gets no entries and a size of 0. Twenty
// entries of three 32-bit words make 240 bytes.
UInt32 QsASPlugInDevice::customPropertyList(UInt32 dataSize, void* out) {
    constexpr UInt32 kSize = kNumberCustomProperties * sizeof(AudioServerPlugInCustomPropertyInfo);
    if (dataSize < kSize) return 0;
    auto* entries = static_cast<uint8_t*>(out);
    for (const Custom& c : kCustom) {
        // The closing 0 says that the property takes no qualifier.
        const AudioServerPlugInCustomPropertyInfo info = {c.selector, kPropertyList, 0};
        std::memcpy(entries, &info, sizeof info);
        entries += sizeof info;
    }
    return kSize;
}

// The size argument is not looked at, so the caller must already have made sure that the buffer
// holds a reference, or three words for 'QsRo'. Failures are thrown; the return value is the
// number of bytes written.
UInt32 QsASPlugInDevice::customPropertyData(AudioObjectPropertySelector selector, UInt32, void* out) {
    const Custom* c = customOf(selector);
    if (!c) fail(kAudioHardwareUnknownPropertyError);
    if (!c->readable) return putRef(out, nullptr);
    switch (selector) {
        case 'QsMM': {
            // 2 is the mode reported when getStoredMixerMode leaves its argument untouched.
            UInt32 stored = 2;
            getStoredMixerMode(stored);
            const int mode = int(stored);
            syslog(LOG_WARNING, "MixerMode %d\n", mode);
            return putRef(out, number(kCFNumberIntType, &mode));
        }
        case 'QsSV': {
            CFDictionaryRef values = nullptr;
            // After a failure the reader gets null, whatever the call left in the variable.
            if (!getMixerValues(values)) values = nullptr;
            return putRef(out, values);
        }
        case 'QsIL':
        case 'QsOL':
        case 'QsPC':
        case 'QsRM': {
            // Starts as null, so a getter that sets nothing gives the reader a null reference and
            // not an error.
            CFDataRef data = nullptr;
            if (selector == 'QsIL') getInputLevels(data);
            if (selector == 'QsOL') getOutputLevels(data);
            if (selector == 'QsPC') getPortConfig(data);
            if (selector == 'QsRM') getRoutingMatrix(data);
            return putRef(out, data);
        }
        case 'QsPD':
        case 'QsVD': {
            const VIDPID id = vidpid();
            // The 16 bits are kept but read as signed: an ID of 0x8000 arrives as -32768, and a
            // reader gets it back by masking with 0xFFFF.
            const int16_t value = int16_t(selector == 'QsPD' ? id.mProductID : id.mVendorID);
            syslog(LOG_WARNING, selector == 'QsPD' ? "ProductID %d\n" : "VendorID %d\n", int(value));
            return putRef(out, number(kCFNumberSInt16Type, &value));
        }
        case 'QsDM': {
            const int mode = getDigitalOutMode();
            syslog(LOG_WARNING, "digitalOutMode %d\n", mode);
            return putRef(out, number(kCFNumberIntType, &mode));
        }
        case 'QsDV':
        case 'QsFV': {
            CFNumberRef version = nullptr;
            if (selector == 'QsDV' ? getDriverVersion(version) : getFirmwareVersion(version))
                return putRef(out, version);
            // A failed getter may still have left an object. It is not handed on, so it is
            // released here and a plain 0 takes its place.
            if (version) CFRelease(version);
            const int32_t zero = 0;
            return putRef(out, number(kCFNumberSInt32Type, &zero));
        }
        case 'QsSW': {
            // One width stands for both directions: 16 bits in and 24 bits out are reported as 24.
            const int16_t width =
                int16_t(std::max(m_cReportedChannels.iInResolution, m_cReportedChannels.iOutResolution));
            return putRef(out, number(kCFNumberSInt16Type, &width));
        }
        case 'QsDS': {
            const int status = getDigitalStatus();
            return putRef(out, number(kCFNumberIntType, &status));
        }
        case 'QsRo': {
            // The buffer is input as well as output here. The reader fills in direction and index,
            // and they must be read before anything is written; only the third word changes.
            UInt32 words[3];
            std::memcpy(words, out, sizeof words);
            unsigned int value = 0;
            if (!mpRegistry || !mpRegistry->getRouting(QsRoutingDirection(words[0]), words[1], value)) {
                syslog(LOG_WARNING,
                       "QsASPlugInDevice::Device_GetPropertyData: could not read value for "
                       "QsAudioServerCustomPropertyRouting");
                fail(kNoData);
            }
            words[2] = value;
            std::memcpy(out, words, sizeof words);
            return sizeof words;
        }
        // Reached by a readable row that has no case of its own.
        default:
            fail(kAudioHardwareUnknownPropertyError);
    }
}

// Three routes: selectors that are unknown or not writable go to the base object, routing is taken
// as words in place, and the rest is unpacked from one object reference. Refusals on the last two
// routes are thrown.
void QsASPlugInDevice::setCustomPropertyData(AudioObjectPropertySelector selector, UInt32 dataSize,
                                             const void* data) {
    const Custom* c = customOf(selector);
    if (!c || !c->writable) {
        // The read-only ones are the base object's to refuse.
        QsASPlugInObject::SetPropertyData(
            mObjectID, 0, {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}, 0,
            nullptr, dataSize, data);
        return;
    }
    // Must come before objectOf, which would take the first bytes of the routing words for an
    // object pointer.
    if (c->value == Value::Routing) {
        // A larger buffer is accepted and its first 12 bytes are used.
        if (dataSize < 3 * sizeof(UInt32)) {
            syslog(LOG_NOTICE,
                   "QsASPlugInDevice::Device_SetPropertyData: not enough space for the value of "
                   "QsAudioServerCustomPropertyRouting for the device");
            fail(kAudioHardwareBadPropertySizeError);
        }
        if (!data) {
            syslog(
                LOG_NOTICE,
                "QsASPlugInDevice::Device_SetPropertyData: data null for QsAudioServerCustomPropertyRouting "
                "for the device");
            fail(kNoData);
        }
        UInt32 words[3];
        std::memcpy(words, data, sizeof words);
        const uint32_t direction = QsRoutingDirection(words[0]);
        // The device is asked before the registry is touched, so a refused request leaves the
        // stored routing as it was.
        if (!setRouting(direction != 0, words[1], words[2])) {
            syslog(LOG_NOTICE,
                   "QsASPlugInDevice::Device_SetPropertyData: QsAudioServerCustomPropertyRouting could not "
                   "execute request");
            fail(kNoData);
        }
        // setRouting has already succeeded at this point, so the error tells the writer that the
        // value was not stored.
        if (!mpRegistry) {
            syslog(
                LOG_NOTICE,
                "QsASPlugInDevice::Device_SetPropertyData: no storage for QsAudioServerCustomPropertyRouting "
                "for the device");
            fail(kNoData);
        }
        // The kernel kept nothing for an index it has no word for.
        if (!QsRoutingWordKept(direction, words[1])) return;
        mpRegistry->setRouting(direction, words[1], words[2]);
        // Follows the registry's setRouting, so that the new word is part of what is stored.
        mpRegistry->store();
        return;
    }
    if (dataSize < sizeof(CFTypeRef)) {
        syslog(
            LOG_NOTICE,
            "SA_Device::Device_GetPropertyData: not enough space for the return value of %s for the device",
            c->name);
        fail(kAudioHardwareBadPropertySizeError);
    }
    if (!data) {
        syslog(LOG_NOTICE, "QsASPlugInDevice::Device_SetPropertyData: data null for %s for the device",
               c->name);
        fail(kNoData);
    }
    // A missing object, or one of another kind, is refused before anything
    // is sent.
    CFTypeRef object = objectOf(*c, data);
    if (!object) {
        syslog(LOG_NOTICE, "QsASPlugInDevice::Device_SetPropertyData: wrong data for %s for the device",
               c->name);
        fail(kNoData);
    }
    // The operation's own result is not the write's.
    switch (selector) {
        case 'QsMM':
            setMixerMode(static_cast<CFNumberRef>(object));
            break;
        case 'QsMF':
            setMixerFractions(static_cast<CFDictionaryRef>(object));
            break;
        case 'QsSV':
            setMixerValues(static_cast<CFDictionaryRef>(object));
            break;
        case 'QsSt':
            // Zero suspends and any other number, negative ones included, resumes.
            if (int32Of(object) == 0)
                suspendStreaming();
            else
                resumeStreaming();
            break;
        case 'QsDM':
            // A negative number wraps: -1 is passed on as 0xFFFFFFFF.
            setDigitalOutMode(uint32_t(int32Of(object)));
            break;
        case 'QsFM':
            setFootSwitchMode(uint32_t(int32Of(object)));
            break;
        case 'QsFP':
            setFootSwitchProtocol(uint32_t(int32Of(object)));
            break;
        case 'QsMB':
            sendMixerBuffer(static_cast<CFDataRef>(object));
            break;
        case 'QsRB':
            sendReverbBuffers(static_cast<CFDataRef>(object));
            break;
        case 'QsRM':
            setRoutingMatrix(static_cast<CFDataRef>(object));
            break;
        // Each writable row has a case above or has returned already. A new writable row without a
        // case would end here and be accepted with no effect.
        default:
            break;
    }
}
