/*
 * Carries out File Manager calls on host files through stdio, with sim::hostPath turning the
 * machine path in an FSRef into a host path at each use. A caller usually finds a folder, makes a
 * reference to a child or creates one, opens its fork, reads or writes, and closes it. Open forks
 * and injected failures share one state object under one mutex. Each File Manager call except
 * FSRefMakePath first asks whether a test wants it to fail.
 */
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <Carbon/Carbon.h>
#include <sim/FileManager.h>
#include <sim/Users.h>

namespace fs = std::filesystem;

namespace {

struct Fork {
    // Owned by the fork table: opened in FSOpenFork and closed in FSCloseFork.
    FILE* file;
    bool writable;
};

struct State {
    std::mutex m;
    // By function name: the error to return and how many calls are still to fail.
    std::map<std::string, std::pair<OSErr, int>> failures;
    std::map<FSIORefNum, Fork> forks;
    // The next reference number to try. It counts upwards, so a closed fork's number is not handed
    // out again at once.
    FSIORefNum next = 100;
};
State& state() {
    static State* s = new State;  // never destroyed: threads may outlive main
    return *s;
}

// An injected failure for the call, or noErr.
OSErr injected(const char* function) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.failures.find(function);
    if (it == s.failures.end()) return noErr;
    const OSErr e = it->second.first;
    // With a count of 2, the first call leaves 1, the second reaches 0 and removes the entry, and
    // the third runs normally.
    if (--it->second.second <= 0) s.failures.erase(it);
    return e;
}

bool setPath(FSRef* ref, const std::string& path) {
    // The terminator needs a place too: 1023 bytes fit the 1024-byte array, 1024 do not.
    if (!ref || path.size() >= sizeof ref->path) return false;
    std::memcpy(ref->path, path.c_str(), path.size() + 1);
    return true;
}

// The machine path of parent + name, or empty for a bad argument.
std::string childPath(const FSRef* parent, UniCharCount length, const UniChar* name) {
    if (!parent || !name || length == 0 || length > 255 || parent->path[0] != '/') return {};
    // Proves there is a terminator inside the array before the path is used as a C string.
    if (std::memchr(parent->path, 0, sizeof parent->path) == nullptr) return {};
    CFStringRef s = CFStringCreateWithCharacters(nullptr, name, CFIndex(length));
    if (!s) return {};
    // Large enough for any accepted name: 255 UTF-16 units take at most 765 bytes in UTF-8.
    char text[1024];
    const bool ok = CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8);
    CFRelease(s);
    // A slash or a dot name would point somewhere other than a direct child of the parent.
    if (!ok || std::strchr(text, '/') || !std::strcmp(text, "..") || !std::strcmp(text, ".")) return {};
    std::string p = parent->path;
    // The root already ends in a slash: "/" and "a" give "/a", while "/Library" and "a" give
    // "/Library/a".
    if (p.back() != '/') p += '/';
    return p + text;
}

bool isDirectory(const std::string& machinePath) {
    struct stat st;
    return ::stat(sim::hostPath(machinePath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& machinePath) {
    struct stat st;
    return ::stat(sim::hostPath(machinePath).c_str(), &st) == 0;
}

// Four units without a terminator, so sizeof covers exactly the name when it is copied or
// compared.
const UniChar kDataForkName[] = {'d', 'a', 't', 'a'};

}  // namespace

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef) {
    if (OSErr e = injected("FSFindFolder")) return e;
    if (!foundRef) return paramErr;
    if (folderType != kPreferencesFolderType) return fnfErr;
    std::string folder;
    // All three of these mean the current user's folder, so a home of /Users/x gives
    // /Users/x/Library/Preferences. The system and network domains end in fnfErr.
    if (vRefNum == kOnSystemDisk || vRefNum == kUserDomain || vRefNum == kOnAppropriateDisk)
        folder = sim::currentUser().home + "/Library/Preferences";
    else if (vRefNum == kLocalDomain)
        folder = "/Library/Preferences";
    else
        return fnfErr;
    if (!isDirectory(folder)) {
        if (!createFolder) return fnfErr;
        std::error_code ec;
        fs::create_directories(sim::hostPath(folder), ec);
        if (ec) return ioErr;
    }
    return setPath(foundRef, folder) ? OSErr(noErr) : OSErr(paramErr);
}

OSErr FSMakeFSRefUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name, TextEncoding,
                         FSRef* newRef) {
    if (OSErr e = injected("FSMakeFSRefUnicode")) return e;
    const std::string path = childPath(parentRef, nameLength, name);
    if (path.empty() || !newRef) return paramErr;
    // A non-empty path shows that childPath accepted parentRef, so it is non-null and terminated
    // here.
    if (!isDirectory(parentRef->path)) return dirNFErr;
    if (!exists(path)) return fnfErr;
    return setPath(newRef, path) ? OSErr(noErr) : OSErr(bdNamErr);
}

OSErr FSCreateFileUnicode(const FSRef* parentRef, UniCharCount nameLength, const UniChar* name,
                          FSCatalogInfoBitmap, const FSCatalogInfo*, FSRef* newRef, FSSpecPtr) {
    if (OSErr e = injected("FSCreateFileUnicode")) return e;
    const std::string path = childPath(parentRef, nameLength, name);
    if (path.empty()) return paramErr;
    if (!isDirectory(parentRef->path)) return dirNFErr;
    // Must come before the open below, because mode "wb" would empty an existing file.
    if (exists(path)) return dupFNErr;
    FILE* f = std::fopen(sim::hostPath(path).c_str(), "wb");
    if (!f) return ioErr;
    std::fclose(f);
    if (newRef && !setPath(newRef, path)) return bdNamErr;
    return noErr;
}

OSErr FSGetDataForkName(HFSUniStr255* dataForkName) {
    if (OSErr e = injected("FSGetDataForkName")) return e;
    if (!dataForkName) return paramErr;
    dataForkName->length = 4;
    std::memcpy(dataForkName->unicode, kDataForkName, sizeof kDataForkName);
    return noErr;
}

OSErr FSOpenFork(const FSRef* ref, UniCharCount forkNameLength, const UniChar* forkName, SInt8 permissions,
                 FSIORefNum* forkRefNum) {
    if (OSErr e = injected("FSOpenFork")) return e;
    if (!ref || !forkRefNum || std::memchr(ref->path, 0, sizeof ref->path) == nullptr) return paramErr;
    // An empty name also means the data fork; any other name must be exactly the four units of
    // "data".
    if (forkNameLength != 0 &&
        (forkNameLength != 4 || !forkName || std::memcmp(forkName, kDataForkName, sizeof kDataForkName)))
        return errFSBadForkName;
    if (!exists(ref->path)) return fnfErr;
    if (isDirectory(ref->path)) return paramErr;
    const bool write = permissions == fsWrPerm || permissions == fsRdWrPerm;
    // Mode "r+b" opens for writing without emptying the file. It allows reading as well, so a fork
    // opened with fsWrPerm can also be read.
    FILE* f = std::fopen(sim::hostPath(ref->path).c_str(), write ? "r+b" : "rb");
    if (!f) return permErr;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // The cap also guarantees that the search below ends: 100 to 32767 offers 32668 numbers for at
    // most 1000 forks. Past 32767 the 16-bit counter turns negative and restarts at 100.
    if (s.forks.size() >= 1000) {
        std::fclose(f);
        return tmfoErr;
    }
    while (s.forks.count(s.next) || s.next <= 0) s.next = FSIORefNum(s.next <= 0 ? 100 : s.next + 1);
    *forkRefNum = s.next++;
    s.forks[*forkRefNum] = Fork{f, write};
    return noErr;
}

static OSErr seek(FILE* f, UInt16 mode, SInt64 offset) {
    int whence;
    // Only the low two bits choose the position, so the default case can only be fsFromMark. For
    // example, fsFromLEOF with offset -4 goes to four bytes before the end.
    switch (mode & 3) {
        case fsAtMark:
            // The offset is ignored here and the fork stays where the last operation left it.
            return noErr;
        case fsFromStart:
            whence = SEEK_SET;
            break;
        case fsFromLEOF:
            whence = SEEK_END;
            break;
        default:
            whence = SEEK_CUR;
            break;
    }
    return fseeko(f, off_t(offset), whence) == 0 ? OSErr(noErr) : OSErr(posErr);
}

OSErr FSReadFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                 void* buffer, ByteCount* actualCount) {
    // Cleared before anything can fail, so an early error does not leave an old count with the
    // caller.
    if (actualCount) *actualCount = 0;
    if (OSErr e = injected("FSReadFork")) return e;
    State& s = state();
    // Held through the read, so another thread cannot close the file meanwhile; it also makes
    // reads and writes on different forks take turns.
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.forks.find(forkRefNum);
    if (it == s.forks.end()) return rfNumErr;
    if (!buffer && requestCount) return paramErr;
    if (OSErr e = seek(it->second.file, positionMode, positionOffset)) return e;
    const size_t n = requestCount ? std::fread(buffer, 1, requestCount, it->second.file) : 0;
    if (actualCount) *actualCount = ByteCount(n);
    // Asking for 16 bytes from the start of a 10-byte file delivers 10 and returns eofErr; the
    // bytes are valid despite the error.
    if (n < requestCount) return std::ferror(it->second.file) ? OSErr(ioErr) : OSErr(eofErr);
    return noErr;
}

OSErr FSWriteFork(FSIORefNum forkRefNum, UInt16 positionMode, SInt64 positionOffset, ByteCount requestCount,
                  const void* buffer, ByteCount* actualCount) {
    if (actualCount) *actualCount = 0;
    if (OSErr e = injected("FSWriteFork")) return e;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.forks.find(forkRefNum);
    if (it == s.forks.end()) return rfNumErr;
    // Checked before seeking, so a refused write does not move the position.
    if (!it->second.writable) return permErr;
    if (!buffer && requestCount) return paramErr;
    if (OSErr e = seek(it->second.file, positionMode, positionOffset)) return e;
    const size_t n = requestCount ? std::fwrite(buffer, 1, requestCount, it->second.file) : 0;
    if (actualCount) *actualCount = ByteCount(n);
    return n == requestCount ? OSErr(noErr) : OSErr(ioErr);
}

OSErr FSCloseFork(FSIORefNum forkRefNum) {
    // An injected failure leaves the fork open, still usable and still counted by openForks.
    if (OSErr e = injected("FSCloseFork")) return e;
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    auto it = s.forks.find(forkRefNum);
    if (it == s.forks.end()) return rfNumErr;
    std::fclose(it->second.file);
    s.forks.erase(it);
    return noErr;
}

OSStatus FSRefMakePath(const FSRef* ref, UInt8* path, UInt32 maxPathSize) {
    if (!ref || !path || std::memchr(ref->path, 0, sizeof ref->path) == nullptr) return paramErr;
    const size_t n = std::strlen(ref->path);
    // The buffer must hold the terminator as well: a path of 5 bytes needs a maxPathSize of at
    // least 6.
    if (n >= maxPathSize) return paramErr;
    std::memcpy(path, ref->path, n + 1);
    return noErr;
}

namespace sim {

void failFileManagerCall(const std::string& function, OSErr error, int times) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    // Replaces any failure already set for that function rather than adding to it; a count of zero
    // or less changes nothing.
    if (times > 0) s.failures[function] = {error, times};
}

void clearFileManagerFailures() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.failures.clear();
}

int openForks() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    return int(s.forks.size());
}

}  // namespace sim
