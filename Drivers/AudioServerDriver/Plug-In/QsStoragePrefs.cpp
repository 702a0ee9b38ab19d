/*
 * Saves a snapshot of the device's settings under one key in the host's storage and picks single
 * values back out of it. Each stored-value getter reloads the snapshot into a member dictionary,
 * then looks up its entry and checks the type before using it. Channel values and the extension
 * record sit in nested dictionaries, the mixer numbers and the data blobs at the top level.
 * References taken from the snapshot are borrowed and hold only until the next read replaces it.
 */
#include "QsStoragePrefs.h"

#include "OSXAsioRegistry.h"
#include "QsASPlugInPlugIn.h"

#include <cstring>
#include <syslog.h>

namespace {

// Owns a CFString for the length of a scope, so the early returns below need no release of their
// own. ref is null when the string could not be created.
struct Key {
    CFStringRef ref;
    explicit Key(const char* text) : ref(CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII)) {}
    ~Key() {
        if (ref) CFRelease(ref);
    }
};

}  // namespace

QsStoragePrefs::~QsStoragePrefs() {
    if (mStorageProperties) CFRelease(mStorageProperties);
}

bool QsStoragePrefs::writeStorageProperties(CFPropertyListRef propertyList) {
    if (!propertyList) return false;
    Key key(kStorageKey);
    return QsASPlugInPlugIn::WriteToStorage(key.ref, propertyList) == 0;
}

// The dictionary handed out still belongs to this object and is released at the next read or on
// destruction; a caller that keeps it longer must retain it.
bool QsStoragePrefs::readStorageProperties(CFDictionaryRef* out) {
    Key key(kStorageKey);
    CFPropertyListRef value = nullptr;
    const OSStatus status = QsASPlugInPlugIn::CopyFromStorage(key.ref, &value);
    // The old snapshot goes whatever the read returned, so after a failure the getters find
    // nothing rather than stale settings.
    if (mStorageProperties) CFRelease(mStorageProperties);
    mStorageProperties = nullptr;
    if (value && CFGetTypeID(value) == CFDictionaryGetTypeID()) {
        // The copy call passed its reference to us, so the value is stored without another retain.
        mStorageProperties = static_cast<CFDictionaryRef>(value);
    } else if (value) {
        CFRelease(value);  // something else under our key is no snapshot
    }
    if (!mStorageProperties)
        syslog(LOG_ERR, "CopyFromStorage %s returned 0x%08x Properties %p\n", kStorageKey, unsigned(status),
               static_cast<const void*>(mStorageProperties));
    if (out) *out = mStorageProperties;
    // Reports the storage call's status alone: a stored value that is not a dictionary gives true
    // with a null dictionary, so callers must test the pointer too.
    return status == 0;
}

// Writes value only on success, so a caller's default survives a missing or mistyped entry.
// Numbers are read as signed 32-bit: a stored -1 comes back as 0xFFFFFFFF, while 5000000000 does
// not fit and is refused.
bool QsStoragePrefs::numberValue(CFDictionaryRef dictionary, CFStringRef key, UInt32& value) {
    if (!dictionary || !key) return false;
    CFTypeRef v = CFDictionaryGetValue(dictionary, key);
    SInt32 n = 0;
    if (!v || CFGetTypeID(v) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt32Type, &n))
        return false;
    value = UInt32(n);
    return true;
}

CFDictionaryRef QsStoragePrefs::dictionaryValue(CFDictionaryRef dictionary, CFStringRef key) {
    if (!dictionary || !key) return nullptr;
    CFTypeRef v = CFDictionaryGetValue(dictionary, key);
    return v && CFGetTypeID(v) == CFDictionaryGetTypeID() ? static_cast<CFDictionaryRef>(v) : nullptr;
}

bool QsStoragePrefs::getStoredChannelValue(const char* name, UInt32& value) {
    readStorageProperties();
    if (!mStorageProperties) {
        syslog(LOG_ERR, "Get %s setting from prefs: Could not read device stored settings\n", name);
        return false;
    }
    // Channel values lie one level down, so a missing "ChannelSettings" is logged apart from a
    // missing snapshot or a missing value.
    CFDictionaryRef settings = dictionaryValue(mStorageProperties, CFSTR("ChannelSettings"));
    if (!settings) {
        syslog(LOG_ERR, "Get %s setting from prefs: Could not read channel settings\n", name);
        return false;
    }
    Key key(name);
    if (!key.ref) {
        syslog(LOG_ERR, "Get %s setting from prefs: Could not create CFString\n", name);
        return false;
    }
    if (!numberValue(settings, key.ref, value)) {
        syslog(LOG_ERR, "Get %s setting from prefs: Could not read value\n", name);
        return false;
    }
    syslog(LOG_WARNING, "AudioServer: %s %d\n", "Read value from prefs:", int(value));
    return true;
}

bool QsStoragePrefs::getStoredNumber(const char* key, const char* logName, UInt32& value) {
    readStorageProperties();
    Key k(key);
    // A null snapshot or key needs no check here, since numberValue refuses both.
    if (!numberValue(mStorageProperties, k.ref, value)) {
        syslog(LOG_WARNING, "Reading %s: no saved pref\n", logName);
        return false;
    }
    syslog(LOG_WARNING, "Reading %s: %d\n", logName, int(value));
    return true;
}

bool QsStoragePrefs::getStoredMixerMode(UInt32& value) {
    return getStoredNumber("MixerMode", "mixerMode", value);
}

bool QsStoragePrefs::getStoredMixerKnob(UInt32& value) {
    return getStoredNumber("MixerKnob", "mixerKnob", value);
}

bool QsStoragePrefs::getStoredMixerValues(UInt32& value) {
    return getStoredNumber("MixerValues", "mixerValues", value);
}

// Each row ties a storage key to the record member it fills, so a further setting needs just
// another row. A missing entry leaves its member as it was and does not stop the others.
void QsStoragePrefs::takeStoredWqExt(CFDictionaryRef wq, QsWqExtData& record) {
    struct Field {
        CFStringRef key;
        const char* name;
        uint32_t QsWqExtData::*member;
    };
    const Field fields[] = {
        {CFSTR("ClockSource"), "clock source", &QsWqExtData::mClockSource},
        {CFSTR("DigitalOutMode"), "mDigitalOutMode", &QsWqExtData::mDigitalOutMode},
        {CFSTR("DigitalOutSelector"), "mDigitalOutSelector", &QsWqExtData::mDigitalOutSelector},
        {CFSTR("USB1Mode"), "mUSB1Mode", &QsWqExtData::mUSB1Mode},
    };
    for (const Field& f : fields) {
        UInt32 v = 0;
        if (numberValue(wq, f.key, v)) {
            record.*f.member = v;
            syslog(LOG_WARNING, "Reading %s: %d\n", f.name, int(v));
        } else {
            syslog(LOG_WARNING, "Reading %s: no saved pref\n", f.name);
        }
    }
}

void QsStoragePrefs::getStoredWqExt(QsWqExtData& record) {
    readStorageProperties();
    CFDictionaryRef wq = dictionaryValue(mStorageProperties, CFSTR("WqExtData"));
    if (!wq) {
        syslog(LOG_WARNING, "Could not find prefs for ext data");
        return;
    }
    showCFObj(CFSTR("Read key_wq_ext_data: %@"), wq);
    // Defaults must come before the stored values, or they would overwrite them. They are set only
    // once a saved dictionary is found; without one the caller's record stays untouched.
    record.setDefaults();
    takeStoredWqExt(wq, record);
}

bool QsStoragePrefs::getStoredData(const char* key, const char* logName, unsigned char* buffer,
                                   size_t capacity) {
    readStorageProperties();
    Key k(key);
    CFTypeRef v = mStorageProperties && k.ref ? CFDictionaryGetValue(mStorageProperties, k.ref) : nullptr;
    if (!v || CFGetTypeID(v) != CFDataGetTypeID() || !buffer) {
        syslog(LOG_WARNING, "Reading %s: no saved pref\n", logName);
        return false;
    }
    CFDataRef data = static_cast<CFDataRef>(v);
    const size_t length = size_t(CFDataGetLength(data));
    // Copies the shorter of the two lengths: 100 stored bytes into a capacity of 64 copy 64, while
    // 40 stored bytes leave the last 24 of the buffer as they were.
    std::memcpy(buffer, CFDataGetBytePtr(data), length < capacity ? length : capacity);
    return true;
}

// As with the mixer buffer, true means an entry was found, not that it filled the buffer, and its
// length is not reported; a caller that cares should preset the buffer.
bool QsStoragePrefs::getStoredReverbBuffers(unsigned char* buffer, size_t capacity) {
    return getStoredData("ReverbBuffers", "reverbBuffers", buffer, capacity);
}

bool QsStoragePrefs::getStoredMixerBuffer(unsigned char* buffer, size_t capacity) {
    return getStoredData("MixerBuffer", "mixerBuffer", buffer, capacity);
}
