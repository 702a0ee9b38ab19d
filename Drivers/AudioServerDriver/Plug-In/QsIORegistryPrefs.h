// The kernel service's registry properties (current channel settings,
// extension settings, mixer values), a fresh copy at each update, for the
// snapshot the device keeps in the host's storage. With the write-file flag
// it also keeps them as a property list in "/Users/Shared/Korvane/"; the
// Audio Server device leaves that flag off.
//
// The service is the device's own: with two devices attached each keeps the
// snapshot of its own service (written under the one storage key, so the
// last writer wins). No lock: the device's activation, deactivation and
// notification handler use it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

class QsIORegistryPrefs {
  public:
    static constexpr const char* kDirectory = "/Users/Shared/Korvane/";
    static constexpr const char* kFileName = "com.tembra.orvex.plist";

    // Adds its own reference to the service (none: every update fails).
    QsIORegistryPrefs(bool writeFile, io_object_t service);
    virtual ~QsIORegistryPrefs();
    QsIORegistryPrefs(const QsIORegistryPrefs&) = delete;
    QsIORegistryPrefs& operator=(const QsIORegistryPrefs&) = delete;

    // A fresh copy of the service's properties; 0xE00002BC without a
    // service, else the copy's result (a failed copy keeps the last ones).
    kern_return_t update();
    // update(), then the properties (no reference for the caller; null when
    // none were ever read).
    CFDictionaryRef getProperties();
    // update(), then whether they hold "ChannelSettings".
    bool hasProperties();
    // With the write-file flag: the properties as an XML property list in
    // the file.
    bool writePropertiesToStorage();

  protected:
    bool initStorage();
    bool createDirectory();

    bool mWriteFile;
    CFTypeRef mSpare = nullptr;  // nothing sets it
    CFMutableDictionaryRef mProperties = nullptr;
    io_object_t mService;
    CFURLRef mDirectoryURL = nullptr;
    CFURLRef mFileURL = nullptr;
    CFDictionaryRef mFileAttributes = nullptr;
};
