// The settings store that both CoreAudio plug-ins share: the user's device
// settings as decimal texts (and two byte blocks) in the preferences domain
// "com.tembra.orvex.hal" of the current user, any host. Every setter
// synchronises at once, so the next process that refreshes sees the value.
// The HAL plug-in's store imports the legacy settings file from the user's
// Preferences folder once per account ("Version" marks it done); the Audio
// Server plug-in's (QS_AUDIOSERVER_DRIVER) never imports and has no sample
// rate. No lock: the plug-ins call it from their own threads as they need.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <QsDriverSettings.h>

#include "KVString.h"
#include "XML.h"

class OSXAsioRegistry : public XML::Doc {
  public:
    explicit OSXAsioRegistry(const char* name);
    ~OSXAsioRegistry() override;

    // Each getter: true when the key exists (as a string); else 0 and false.
#ifndef QS_AUDIOSERVER_DRIVER
    bool getSampleRate(unsigned int& value);
    void setSampleRate(unsigned int value);
#endif
    bool getMixerMode(int& value);
    bool getFootSwitchProtocol(unsigned int& value);
    bool getFootSwitchMode(unsigned int& value);
    bool getForceInternal(unsigned int& value);
    bool getRouting(unsigned int input, unsigned int output, unsigned int& value);
    bool getWolfsonRegister(unsigned int codec, unsigned int reg, unsigned int& value);
    bool getUInt32Value(unsigned int& value, CFStringRef key);
    bool getUInt16Value(unsigned short& value, CFStringRef key);
    bool getUInt8Value(unsigned char& value, CFStringRef key);
    bool getBoolValue(bool& value, CFStringRef key);
    // A copy of the stored string (null when missing) for the caller to
    // release; always true.
    bool getStringValue(CFStringRef& value, CFStringRef key);
    // Copy the stored block (at most 1024 or 64 bytes); a missing block leaves
    // the buffer untouched and gives false.
    bool getReverbBuffers(unsigned char* buffer);
    bool getMixerBuffer(unsigned char* buffer);

    void setMixerMode(int value);
    void setFootSwitchProtocol(unsigned int value);
    void setFootSwitchMode(unsigned int value);
    void setForceInternal(unsigned int value);
    void setRouting(unsigned int input, unsigned int output, unsigned int value);
    void setWolfsonRegister(unsigned int codec, unsigned int reg, unsigned int value);
    void setUSB1Mode(unsigned int value);
    void setClockSource(unsigned int value);
    void setDigitalOutSelector(unsigned int value);
    void setDigitalOutMode(unsigned int value);
    void setUInt32Value(unsigned int value, CFStringRef key);
    void setUInt16Value(unsigned short value, CFStringRef key);
    void setUInt8Value(unsigned char value, CFStringRef key);
    void setBoolValue(bool value, CFStringRef key);
    // Stores the string unchanged; the synchronisation's result.
    bool setStringValue(CFStringRef value, CFStringRef key);
    // 1024 and 64 bytes of the caller's buffer.
    void setReverbBuffers(const unsigned char* buffer);
    void setMixerBuffer(const unsigned char* buffer);

    // Synchronises the domain.
    void store();
    // Defaults, then the clock source, USB 1 mode and digital-out settings
    // that are stored.
    void loadWqExt(QsWqExtData& ext);
    XML::Node* getSettingNode(const char* name, bool create);
    // The imported document's attributes of the children of "Settings" into
    // the domain, then "Version".
    void convertToCFPrefs();

    static constexpr int kReverbBufferSize = 1024;
    static constexpr int kMixerBufferSize = 64;
    // The legacy file is read up to this size.
    static constexpr int kMaxImportBytes = 1 << 20;

  private:
    bool getInt(CFStringRef key, int& value);
    void setInt(CFStringRef key, int value);
    bool getBlock(CFStringRef key, unsigned char* buffer, int size);
    void setBlock(CFStringRef key, const unsigned char* buffer, int size);
    void setValue(CFStringRef key, CFPropertyListRef value);
    bool synchronize();

    KVString m_sFileName;
#ifdef QS_AUDIOSERVER_DRIVER
    CFStringRef m_applicationID = nullptr;
#endif
};

// Opens the named file of the user's Preferences folder by its data fork
// (made first when missing and `create`); the fork reference, or -1. Its
// failures are printed to the standard output.
short getStorageFile(const KVString& name, bool create, bool write);
// One formatted line to the system log at warning priority.
void showCFObj(CFStringRef format, ...);
