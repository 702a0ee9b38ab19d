// Reads every object of an Audio Server plug-in the way the audio server
// does: starting at the plug-in object (ID 1) and following 'ownd', for each
// selector the server knows of the object's class and in each scope it asks
// HasProperty, IsPropertySettable, GetPropertyDataSize and then
// GetPropertyData with exactly that size. Values the plug-in hands out as
// CoreFoundation objects are released after they were read.
//
// The walker calls the driver from the calling thread; it must run in the
// host process's task.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// A four-character code as text ('aplg').
std::string fourCC(uint32_t code);

struct WalkedProperty {
    AudioObjectPropertyAddress address{};
    bool settable = false;
    OSStatus settableStatus = 0;
    UInt32 dataSize = 0;  // what GetPropertyDataSize answered
    OSStatus sizeStatus = 0;
    OSStatus dataStatus = 0;
    UInt32 returnedSize = 0;     // what GetPropertyData wrote
    std::vector<uint8_t> bytes;  // as returned (a CF object's reference is not kept)
    std::string value;           // readable: a number, a code, a string, a list of IDs
};

struct WalkedObject {
    AudioObjectID objectID = 0;
    AudioClassID classID = 0;
    AudioClassID baseClassID = 0;
    AudioObjectID owner = 0;
    std::vector<AudioObjectID> owned;
    std::vector<WalkedProperty> properties;

    // The property with that selector (and scope), or null.
    const WalkedProperty* find(AudioObjectPropertySelector selector,
                               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
    // The property's readable value, or empty.
    std::string value(AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
};

class PropertyWalker {
  public:
    PropertyWalker(AudioServerPlugInDriverRef driver, pid_t clientPID) : m_driver(driver), m_pid(clientPID) {}

    // One object with every property the server knows for its class.
    WalkedObject readObject(AudioObjectID objectID) const;
    // The plug-in object and everything it owns, depth first.
    std::vector<WalkedObject> walk(AudioObjectID root = kAudioObjectPlugInObject) const;

    // One 32-bit property (global scope), or `fallback`.
    UInt32 readUInt32(AudioObjectID objectID, AudioObjectPropertySelector selector,
                      UInt32 fallback = 0) const;
    // An ID list ('dev#', 'ownd'), read with the size the plug-in gives.
    std::vector<AudioObjectID> readIDs(AudioObjectID objectID, AudioObjectPropertySelector selector) const;
    // A string property as text (empty when absent).
    std::string readString(AudioObjectID objectID, AudioObjectPropertySelector selector) const;

    // Lines for a person: the object, then one line per property.
    static std::vector<std::string> describe(const WalkedObject& object);

  private:
    AudioServerPlugInDriverRef m_driver;
    pid_t m_pid;
};

}  // namespace sim
