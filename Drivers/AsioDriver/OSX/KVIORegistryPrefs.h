// A copy of the kernel service's registry properties (the device's current
// settings as the kernel extension publishes them), refreshed after each
// state change the device handles; in one kind of host process also a
// mirror of them in "/Users/Shared/Korvane/com.tembra.orvex.plist".
//
// Threads: the main run loop (updates after state changes) and whichever
// thread ends the device; the device keeps the two apart. The properties are
// only ever replaced, never changed in place.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

class KVIORegistryPrefs {
  public:
    explicit KVIORegistryPrefs(bool writable);
    virtual ~KVIORegistryPrefs();
    KVIORegistryPrefs(const KVIORegistryPrefs&) = delete;
    KVIORegistryPrefs& operator=(const KVIORegistryPrefs&) = delete;

    // Reads the entry's properties again; 0 and nothing read without an entry.
    kern_return_t update();
    // The properties as an XML property list in the mirror file.
    bool writeProperties();
    bool createDirectory();
    // After an update; owned by this object.
    CFDictionaryRef getProperties();

  private:
    bool m_bWritable;
    CFMutableDictionaryRef m_pProperties;
    io_registry_entry_t m_uEntry;
    CFURLRef m_pFolderURL;
    CFURLRef m_pFileURL;
};
