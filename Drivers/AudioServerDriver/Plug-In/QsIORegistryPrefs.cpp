/*
 * Copies a kernel service's registry properties into a dictionary this object owns and, with the
 * write flag set, saves that dictionary as an XML property list. The constructor retains the
 * service, takes a first copy, then prepares the file attributes and URLs that later writes depend
 * on. Both property getters take a new copy first, while a write to storage uses the copy already
 * held.
 */
#include "QsIORegistryPrefs.h"

#include <sys/stat.h>
#include <syslog.h>

namespace {

constexpr kern_return_t kNoService = kern_return_t(0xE00002BC);  // kIOReturnError

void dumpProperties(CFDictionaryRef properties) {
    CFStringRef description = properties ? CFCopyDescription(properties) : nullptr;
    char text[1024] = {};
    if (description) CFStringGetCString(description, text, sizeof text, kCFStringEncodingUTF8);
    syslog(LOG_WARNING, "Prefs %s\n", text);
    if (description) CFRelease(description);
}

}  // namespace

QsIORegistryPrefs::QsIORegistryPrefs(bool writeFile, io_object_t service)
    : mWriteFile(writeFile), mService(service) {
    // Without a service nothing is prepared, so the file URL stays null and later writes return
    // false even with the flag set.
    if (mService == IO_OBJECT_NULL) return;
    IOObjectRetain(mService);
    const kern_return_t result = update();
    syslog(LOG_WARNING, "Found a device of class KVKernelDeviceTEMBRAORVEX %s, result %08X.\n\n",
           mWriteFile ? "Will write file" : "(won't write)", unsigned(result));
    dumpProperties(mProperties);
    initStorage();
}

QsIORegistryPrefs::~QsIORegistryPrefs() {
    if (mProperties) CFRelease(mProperties);
    if (mSpare) CFRelease(mSpare);
    if (mDirectoryURL) CFRelease(mDirectoryURL);
    if (mFileURL) CFRelease(mFileURL);
    if (mFileAttributes) CFRelease(mFileAttributes);
    if (mService != IO_OBJECT_NULL) IOObjectRelease(mService);
}

kern_return_t QsIORegistryPrefs::update() {
    if (mService == IO_OBJECT_NULL) return kNoService;
    CFMutableDictionaryRef fresh = nullptr;
    const kern_return_t result = IORegistryEntryCreateCFProperties(mService, &fresh, nullptr, 0);
    // The old copy goes only once a new one has arrived, so a failed read keeps the last
    // properties. A successful one drops this object's reference to the old dictionary, so a
    // holder of an earlier getProperties() result must have retained it.
    if (result == KERN_SUCCESS && fresh) {
        if (mProperties) CFRelease(mProperties);
        mProperties = fresh;
    } else if (fresh) {
        CFRelease(fresh);
    }
    return result;
}

CFDictionaryRef QsIORegistryPrefs::getProperties() {
    update();
    return mProperties;
}

// A failed refresh does not by itself make this false: the copy kept from an earlier update is
// still searched.
bool QsIORegistryPrefs::hasProperties() {
    update();
    return mProperties && CFDictionaryContainsKey(mProperties, CFSTR("ChannelSettings"));
}

bool QsIORegistryPrefs::initStorage() {
    if (!mWriteFile) return false;
    // The permissions a file of this process gets by default.
    const mode_t mask = umask(0);
    // umask() can be read only by setting it, so the process-wide mask is put back at once.
    umask(mask);
    // A mask of 022 gives 0777 & ~022 = 0755.
    const SInt32 mode = SInt32(0777 & ~mask);
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode);
    const void* keys[] = {kCFURLFilePOSIXMode};
    const void* values[] = {number};
    mFileAttributes = number ? CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks)
                             : nullptr;
    // The dictionary retained the number through its value callbacks, so this reference can go.
    if (number) CFRelease(number);
    if (!mFileAttributes) {
        syslog(LOG_ERR, "QsIORegistryPrefs: Could not create POSIX properties");
        return false;
    }
    CFStringRef directory = CFStringCreateWithCString(nullptr, kDirectory, kCFStringEncodingASCII);
    mDirectoryURL =
        directory ? CFURLCreateWithFileSystemPath(nullptr, directory, kCFURLPOSIXPathStyle, true) : nullptr;
    if (directory) CFRelease(directory);
    if (!mDirectoryURL) {
        syslog(LOG_ERR, "QsIORegistryPrefs: Could not create dir CFURL");
        return false;
    }
    // The file URL is built on the directory URL, hence the order. Whatever was made before a
    // failed step stays in its member until the destructor releases it.
    CFStringRef name = CFStringCreateWithCString(nullptr, kFileName, kCFStringEncodingASCII);
    mFileURL = name ? CFURLCreateCopyAppendingPathComponent(nullptr, mDirectoryURL, name, false) : nullptr;
    if (name) CFRelease(name);
    if (!mFileURL) {
        syslog(LOG_ERR, "QsIORegistryPrefs: Could not create file CFURL");
        return false;
    }
    return createDirectory();
}

bool QsIORegistryPrefs::createDirectory() {
    if (!mWriteFile || !mDirectoryURL) return false;
    // The URL was created with the directory flag, so this write makes a directory, and the dummy
    // property list merely gives the call some data.
    CFStringRef dummy = CFSTR("DUMMY");
    CFDataRef data = CFPropertyListCreateData(nullptr, dummy, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    SInt32 error = 0;
    const bool ok = CFURLWriteDataAndPropertiesToResource(mDirectoryURL, data, mFileAttributes, &error);
    if (data) CFRelease(data);
    return ok;
}

bool QsIORegistryPrefs::writePropertiesToStorage() {
    if (!mWriteFile || !mFileURL || !mProperties) return false;
    // The result is ignored on purpose of the flow here: the file write below decides what the
    // caller is told.
    createDirectory();
    CFDataRef data =
        CFPropertyListCreateData(nullptr, mProperties, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (!data) {
        syslog(LOG_ERR, "QsIORegistryPrefs: Could not create CFData");
        return false;
    }
    SInt32 error = 0;
    const bool ok = CFURLWriteDataAndPropertiesToResource(mFileURL, data, mFileAttributes, &error);
    CFRelease(data);
    if (!ok)
        syslog(LOG_WARNING,
               "QsIORegistryPrefs::writeProperties CFURLWriteDataAndPropertiesToResource returned with error "
               "%d\n",
               int(error));
    return ok;
}
