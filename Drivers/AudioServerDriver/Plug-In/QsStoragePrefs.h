// The device's settings across restarts of the audio server: a snapshot of
// the kernel service's registry properties kept in the host's storage under
// "com.tembra.orvex", and the readers of the values the first configuration
// restores from it.
//
// Every value read is type-checked: a key that holds another kind of object
// counts as missing. Values belong to the stored dictionary; the readers
// release none of them. No lock: only the device's activation, deactivation
// and notification handler use it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <QsDriverSettings.h>

#include <cstddef>

class QsStoragePrefs {
  public:
    static constexpr const char* kStorageKey = "com.tembra.orvex";

    QsStoragePrefs() = default;
    virtual ~QsStoragePrefs();
    QsStoragePrefs(const QsStoragePrefs&) = delete;
    QsStoragePrefs& operator=(const QsStoragePrefs&) = delete;

    // Writes the value under the key; true when the host answered 0.
    bool writeStorageProperties(CFPropertyListRef propertyList);
    // Copies the stored value (a dictionary, or nothing) into
    // mStorageProperties; out (when given) gets it without a reference. True
    // when the host answered 0.
    bool readStorageProperties(CFDictionaryRef* out = nullptr);

    // A 32-bit number of the stored "ChannelSettings".
    bool getStoredChannelValue(const char* name, UInt32& value);
    bool getStoredFrequency(UInt32& value) { return getStoredChannelValue("Frequency", value); }
    bool getStoredInChannels(UInt32& value) { return getStoredChannelValue("InChannels", value); }
    bool getStoredOutChannels(UInt32& value) { return getStoredChannelValue("OutChannels", value); }
    bool getStoredInResolution(UInt32& value) { return getStoredChannelValue("InResolution", value); }
    bool getStoredOutResolution(UInt32& value) { return getStoredChannelValue("OutResolution", value); }

    // The stored top-level numbers of the mixer.
    bool getStoredMixerMode(UInt32& value);
    bool getStoredMixerKnob(UInt32& value);
    bool getStoredMixerValues(UInt32& value);

    // The record reset to its defaults, then the stored "WqExtData" values;
    // without that dictionary the record stays as it is.
    void getStoredWqExt(QsWqExtData& record);

    // The stored block, the smaller of its length and the capacity copied;
    // false when nothing (of that kind) is stored.
    bool getStoredReverbBuffers(unsigned char* buffer, size_t capacity);
    bool getStoredMixerBuffer(unsigned char* buffer, size_t capacity);

    // "ClockSource", "DigitalOutMode", "DigitalOutSelector" and "USB1Mode"
    // of a stored "WqExtData" into the record where present, each logged.
    static void takeStoredWqExt(CFDictionaryRef wqExtData, QsWqExtData& record);
    // A 32-bit number under the key, or false.
    static bool numberValue(CFDictionaryRef dictionary, CFStringRef key, UInt32& value);
    // The dictionary under the key, or null.
    static CFDictionaryRef dictionaryValue(CFDictionaryRef dictionary, CFStringRef key);

  protected:
    bool getStoredNumber(const char* key, const char* logName, UInt32& value);
    bool getStoredData(const char* key, const char* logName, unsigned char* buffer, size_t capacity);

    CFDictionaryRef mStorageProperties = nullptr;
};
