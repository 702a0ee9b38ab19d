/*
 * Follows one kernel service in the I/O Registry and holds a copy of its property dictionary,
 * which a writable object can save as an XML property list. The constructor finds the service and
 * takes the first copy; update() swaps in a newer one, and getProperties() does so before it
 * answers. writeProperties() saves the copy already held, so refresh first when current values
 * matter. Nothing here locks, so callers on several threads must serialise their calls.
 */
#include "KVIORegistryPrefs.h"

#include <syslog.h>

#include "OSXAsioRegistry.h"

KVIORegistryPrefs::KVIORegistryPrefs(bool writable)
    : m_bWritable(writable), m_pProperties(nullptr), m_uEntry(0), m_pFolderURL(nullptr), m_pFileURL(nullptr) {
    io_iterator_t services = 0;
    // The call consumes the matching dictionary, so only the iterator is left to release.
    const kern_return_t r = IOServiceGetMatchingServices(
        kIOMasterPortDefault, IOServiceMatching("KVKernelDeviceTEMBRAORVEX"), &services);
    if (r != KERN_SUCCESS) {
        syslog(LOG_ERR, "IOServiceGetMatchingServices returned 0x%08x\n\n", unsigned(r));
        return;
    }
    // With several devices the last one the match gives is the one followed.
    while (io_service_t service = IOIteratorNext(services)) {
        // IOIteratorNext hands over a reference. With three matches, the first two are released
        // here and the third in the destructor.
        if (m_uEntry) IOObjectRelease(m_uEntry);
        m_uEntry = service;
        CFMutableDictionaryRef properties = nullptr;
        const kern_return_t read = IORegistryEntryCreateCFProperties(m_uEntry, &properties, nullptr, 0);
        if (read == KERN_SUCCESS) {
            if (m_pProperties) CFRelease(m_pProperties);
            m_pProperties = properties;
        }
        syslog(LOG_WARNING, "Found a device of class KVKernelDeviceTEMBRAORVEX %s, result %08X.\n\n",
               m_bWritable ? "Will write file" : "(won't write)", unsigned(read));
        showCFObj(CFSTR("Prefs: %@"), m_pProperties);
    }
    IOObjectRelease(services);

    if (!m_bWritable) return;
    m_pFolderURL =
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/Shared/Korvane/"), kCFURLPOSIXPathStyle, true);
    if (!m_pFolderURL) {
        syslog(LOG_ERR, "KVIORegistryPrefs: Could not create dir CFURL");
    } else {
        m_pFileURL = CFURLCreateCopyAppendingPathComponent(nullptr, m_pFolderURL,
                                                           CFSTR("com.tembra.orvex.plist"), false);
        if (!m_pFileURL) syslog(LOG_ERR, "KVIORegistryPrefs: Could not create file CFURL");
    }
    createDirectory();
}

KVIORegistryPrefs::~KVIORegistryPrefs() {
    if (m_pProperties) CFRelease(m_pProperties);
    if (m_pFileURL) CFRelease(m_pFileURL);
    if (m_pFolderURL) CFRelease(m_pFolderURL);
    if (m_uEntry) IOObjectRelease(m_uEntry);
}

kern_return_t KVIORegistryPrefs::update() {
    // Without a device this still answers KERN_SUCCESS, so success doesn't prove that a dictionary
    // is held.
    if (!m_uEntry) return KERN_SUCCESS;
    CFMutableDictionaryRef properties = nullptr;
    const kern_return_t r = IORegistryEntryCreateCFProperties(m_uEntry, &properties, nullptr, 0);
    // A failed read leaves the last good copy in place.
    if (r == KERN_SUCCESS && properties) {
        CFMutableDictionaryRef old = m_pProperties;
        m_pProperties = properties;
        if (old) CFRelease(old);
    }
    return r;
}

// The caller borrows the result, which may be null: the next successful update() releases it, so
// retain it to keep it longer.
CFDictionaryRef KVIORegistryPrefs::getProperties() {
    update();
    return m_pProperties;
}

bool KVIORegistryPrefs::createDirectory() {
    if (!m_bWritable) return false;
    SInt32 error = 0;
    if (m_pFolderURL) CFURLWriteDataAndPropertiesToResource(m_pFolderURL, nullptr, nullptr, &error);
    return true;
}

bool KVIORegistryPrefs::writeProperties() {
    if (!m_bWritable) return false;
    createDirectory();
    // Values that a property list can't hold also give null here, and end in the same error as
    // having no dictionary.
    CFDataRef data = m_pProperties ? CFPropertyListCreateData(nullptr, m_pProperties,
                                                              kCFPropertyListXMLFormat_v1_0, 0, nullptr)
                                   : nullptr;
    if (!data) {
        syslog(LOG_ERR, "KVIORegistryPrefs: Could not create CFData");
        return false;
    }
    SInt32 error = 0;
    // With no file URL the write is skipped, and the warning below then reports error 0.
    const bool written =
        m_pFileURL && CFURLWriteDataAndPropertiesToResource(m_pFileURL, data, nullptr, &error);
    // Released before the result is tested, so both exits are covered.
    CFRelease(data);
    if (!written) {
        syslog(LOG_WARNING,
               "KVIORegistryPrefs::writeProperties CFURLWriteDataAndPropertiesToResource returned with error "
               "%d\n",
               int(error));
        return false;
    }
    return true;
}
