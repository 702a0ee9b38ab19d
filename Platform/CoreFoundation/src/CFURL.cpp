/*
 * Holds file URLs as a cleaned absolute path plus a directory flag, and reads or writes the files
 * they name. The constructors taking text or bytes run their input through normalise, and the path
 * then stays fixed, which is what lets equality compare paths directly and the URL string be
 * cached. File access goes through sim::hostPath, so the URL keeps its own path while the system
 * calls see the mapped one. Errors from file access are reported through an optional code, and a
 * separate small error object carries a domain and a code.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "CFRuntime.h"
#include <sim/Users.h>

struct __CFURL : __CFObject {
    __CFURL(std::string p, bool dir) : path(std::move(p)), directory(dir) {}
    ~__CFURL() override {
        if (string) CFRelease(string);
    }
    CFTypeID typeID() const override { return kCFTypeIDURL; }
    bool equal(const __CFObject* other) const override {
        auto* o = static_cast<const __CFURL*>(other);
        // The same path with a different directory flag is a different URL. The hash uses the path
        // alone, which still gives equal URLs equal hashes.
        return path == o->path && directory == o->directory;
    }
    CFHashCode hash() const override { return CFHashCode(std::hash<std::string>()(path)); }
    std::string describe() const override { return "file://" + path + (directory && path != "/" ? "/" : ""); }
    std::string path;  // absolute, no trailing slash (except "/")
    bool directory;
    // Built by the first CFURLGetString call and owned by the URL, whose destructor releases it.
    // It is mutable because that call receives a const URL.
    mutable CFStringRef string = nullptr;
};

struct __CFError : __CFObject {
    CFTypeID typeID() const override { return kCFTypeIDError; }
    std::string describe() const override {
        return "Error Domain=" + cfDescribe(domain) + " Code=" + std::to_string(code);
    }
    ~__CFError() override {
        if (domain) CFRelease(domain);
    }
    // An owned reference, released in the destructor.
    CFStringRef domain = nullptr;
    CFIndex code = 0;
};

namespace {

std::string textOf(CFStringRef s) {
    if (!s) return {};
    // Sized for the worst case plus the terminator: three units need 3 * 3 + 1 = 10 bytes. The
    // resize below then cuts the buffer back to the actual text.
    const CFIndex n = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(n), '\0');
    if (!CFStringGetCString(s, out.data(), n, kCFStringEncodingUTF8)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Absolute, slashes collapsed, no trailing slash.
std::string normalise(std::string p) {
    if (p.empty() || p.front() != '/') p = "/" + p;
    std::string out;
    for (char c : p)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

void fail(SInt32* errorCode, SInt32 code) {
    if (errorCode) *errorCode = code;
}

SInt32 errnoCode(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return kCFURLResourceNotFoundError;
        case EACCES:
        case EPERM:
        case EROFS:
            return kCFURLResourceAccessViolationError;
        default:
            return kCFURLUnknownError;
    }
}

}  // namespace

const CFStringRef kCFURLFilePOSIXMode = CFSTR("kCFURLFilePOSIXMode");
const CFErrorDomain kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");

CFTypeID CFURLGetTypeID(void) {
    return kCFTypeIDURL;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle style,
                                       Boolean isDirectory) {
    if (!filePath || style != kCFURLPOSIXPathStyle) return nullptr;
    std::string p = textOf(filePath);
    if (p.empty()) return nullptr;
    return new __CFURL(normalise(p), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
    if (!buffer || bufLen <= 0) return nullptr;
    std::string p(reinterpret_cast<const char*>(buffer), size_t(bufLen));
    // Cuts the path at the first zero byte within bufLen. The std::string supplies a terminator,
    // so the buffer needs none.
    p.resize(std::strlen(p.c_str()));
    if (p.empty()) return nullptr;
    return new __CFURL(normalise(p), isDirectory);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef component,
                                               Boolean isDirectory) {
    if (!url || !component) return nullptr;
    // normalise removes the double slash that arises when url is the root or the component starts
    // with a slash: "/a" and "/b" give "/a/b", so a leading slash does not replace the base.
    return new __CFURL(normalise(url->path + "/" + textOf(component)), isDirectory);
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style) {
    if (!url || style != kCFURLPOSIXPathStyle) return nullptr;
    return CFStringCreateWithCString(nullptr, url->path.c_str(), kCFStringEncodingUTF8);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
    // The >= leaves room for the terminating zero that the copy includes.
    if (!url || !buffer || CFIndex(url->path.size()) >= maxBufLen) return false;
    std::memcpy(buffer, url->path.c_str(), url->path.size() + 1);
    return true;
}

// The result is borrowed: the URL keeps the reference, so the caller must not release it and must
// retain it to use it beyond the URL's life.
CFStringRef CFURLGetString(CFURLRef url) {
    if (!url) return nullptr;
    if (!url->string)
        url->string = CFStringCreateWithCString(nullptr, url->describe().c_str(), kCFStringEncodingUTF8);
    return url->string;
}

Boolean CFURLHasDirectoryPath(CFURLRef url) {
    return url && url->directory;
}

// The URL's directory flag decides what is made: a directory, with data ignored, or a file that
// replaces existing content. Null or empty data gives an empty file.
Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef data, CFDictionaryRef properties,
                                              SInt32* errorCode) {
    if (!url) {
        fail(errorCode, kCFURLImproperArgumentsError);
        return false;
    }
    // -1 means that no mode was given. The value's type is checked before it is read as a number,
    // since a dictionary can hold other objects under the key.
    int mode = -1;
    if (properties) {
        auto* n = static_cast<CFNumberRef>(CFDictionaryGetValue(properties, kCFURLFilePOSIXMode));
        SInt32 v;
        if (n && CFGetTypeID(n) == CFNumberGetTypeID() && CFNumberGetValue(n, kCFNumberSInt32Type, &v))
            mode = v;
    }
    const std::string host = sim::hostPath(url->path);
    if (url->directory) {
        struct stat st;
        if (::mkdir(host.c_str(), mode >= 0 ? mode_t(mode) : 0777) != 0) {
            // Saved at once because the stat call below can overwrite errno. A directory that
            // already exists counts as success; another kind of file at that path does not.
            const int e = errno;
            if (!(e == EEXIST && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
                fail(errorCode, errnoCode(e));
                return false;
            }
        }
        if (errorCode) *errorCode = 0;
        return true;
    }
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    if (!out) {
        fail(errorCode, errnoCode(errno));
        return false;
    }
    if (data && CFDataGetLength(data))
        out.write(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                  std::streamsize(CFDataGetLength(data)));
    // Buffered bytes may reach the disk only now, so the stream is tested after closing to catch a
    // late write error such as a full disk.
    out.close();
    if (!out) {
        fail(errorCode, kCFURLUnknownError);
        return false;
    }
    // chmod sets these bits exactly, whereas the mode passed to mkdir is reduced by the process
    // umask.
    if (mode >= 0) ::chmod(host.c_str(), mode_t(mode));
    if (errorCode) *errorCode = 0;
    return true;
}

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef* resourceData,
                                                 CFDictionaryRef* properties, CFArrayRef, SInt32* errorCode) {
    // Cleared before any check, so a failed call leaves null in both outputs. properties stays
    // null on success too.
    if (properties) *properties = nullptr;
    if (resourceData) *resourceData = nullptr;
    if (!url || url->directory) {
        fail(errorCode, kCFURLImproperArgumentsError);
        return false;
    }
    std::ifstream in(sim::hostPath(url->path), std::ios::binary);
    if (!in) {
        fail(errorCode, kCFURLResourceNotFoundError);
        return false;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (resourceData)
        *resourceData =
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    if (errorCode) *errorCode = 0;
    return true;
}

// --- errors

CFTypeID CFErrorGetTypeID(void) {
    return kCFTypeIDError;
}

CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code, CFTypeRef) {
    if (!domain) return nullptr;
    auto* e = new __CFError;
    // Copying protects the error from later changes to a mutable domain string; an immutable one
    // is merely retained.
    e->domain = CFStringCreateCopy(nullptr, domain);
    e->code = code;
    return e;
}

// Returns the error's own reference, which the caller must not release.
CFErrorDomain CFErrorGetDomain(CFErrorRef err) {
    return err ? err->domain : nullptr;
}
CFIndex CFErrorGetCode(CFErrorRef err) {
    return err ? err->code : 0;
}
CFStringRef CFErrorCopyDescription(CFErrorRef err) {
    return err ? CFCopyDescription(err) : nullptr;
}
