/*
 * Reads settings through copyTyped, which treats a value of the wrong type as absent, and writes
 * numbers and blocks through setInt and setBlock, which both end in setValue. Numbers pass through
 * a signed int and its decimal text in both directions, so a getter and its setter agree as long
 * as they use the same key. Without QS_AUDIOSERVER_DRIVER, the constructor looks for the Version
 * key first; if it is absent, it reads an XML file opened by getStorageFile, loads it into the
 * inherited document and lets convertToCFPrefs copy the attributes into the domain. No member
 * caches a setting, so each read asks CFPreferences again.
 */
#include "OSXAsioRegistry.h"

#include <Carbon/Carbon.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef QS_AUDIOSERVER_DRIVER
#include "DbgPrint.h"
#endif

namespace {

const CFStringRef kDomain = CFSTR("com.tembra.orvex.hal");
const char* const kConstructorText = "AsioRegistry::AsioRegistry(const KVString  &sFolder)";

// Owns one reference and gives it back at the end of the scope, so early returns need no release
// of their own. Copying is deleted because two holders of one reference would release it twice.
struct CFHolder {
    CFTypeRef cf;
    explicit CFHolder(CFTypeRef c) : cf(c) {}
    ~CFHolder() {
        // CFRelease must not be given null, and a holder is null whenever a Create or Copy call
        // has failed.
        if (cf) CFRelease(cf);
    }
    CFHolder(const CFHolder&) = delete;
    CFHolder& operator=(const CFHolder&) = delete;
};

// Builds the key of an indexed setting; "Routing_%d_%d" with 2 and 5 gives "Routing_2_5". The
// caller owns the result, which is why the callers put it in a CFHolder. The longest possible
// text, "WolfsonRegister_" with two 11-character numbers, takes 39 characters and fits the 64-byte
// array.
CFStringRef keyOf(const char* format, unsigned int a, unsigned int b) {
    char text[64];
    std::snprintf(text, sizeof text, format, int(a), int(b));
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII);
}

// The stored value when it has the wanted type; a value of another type
// counts as missing. The caller releases it.
CFTypeRef copyTyped(CFStringRef key, CFTypeID type) {
    // keyOf gives null when the string cannot be created; such a key reads as a missing setting.
    if (!key) return nullptr;
    CFTypeRef v = CFPreferencesCopyValue(key, kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    // The type is checked before getInt and getBlock cast the result. A number stored as a
    // CFNumber instead of a string therefore reads as missing.
    if (v && CFGetTypeID(v) != type) {
        CFRelease(v);
        return nullptr;
    }
    return v;
}

}  // namespace

OSXAsioRegistry::OSXAsioRegistry(const char* name) {
#ifdef QS_AUDIOSERVER_DRIVER
    syslog(LOG_WARNING, "AudioServer: %s %s\n", kConstructorText, name ? name : "");
    m_applicationID = CFStringCreateCopy(nullptr, kDomain);
#else
    DbgPrint("HAL: %s %s\n", kConstructorText, name ? name : "");
    // The presence of the key decides, not its text. On the early return the file name stays empty
    // and no document is loaded.
    if (CFTypeRef version = CFPreferencesCopyValue(CFSTR("Version"), kDomain, kCFPreferencesCurrentUser,
                                                   kCFPreferencesAnyHost)) {
        CFRelease(version);
        return;  // imported before
    }
    m_sFileName.assign(name);
    m_sFileName += ".xml";
    std::string text;
    // A missing file is created empty and opened for reading. With -1 the text stays empty and the
    // steps after the loop still run, so Version is set in that case too.
    const short fork = getStorageFile(m_sFileName, true, false);
    if (fork != -1) {
        // Holds 1024 bytes of a chunk and the zero that ends it.
        char buffer[1025];
        int total = 0;
        for (;;) {
            ByteCount got = 0;
            // The byte count ends the loop, not the result code, because the last partial chunk
            // arrives together with an end-of-file error. A file of 2500 bytes gives 1024, 1024,
            // 452 and then 0.
            FSReadFork(fork, fsAtMark, 0, 1024, buffer, &got);
            if (got == 0) break;
            buffer[got] = 0;  // a zero byte inside ends this chunk's text
            text.append(buffer, std::strlen(buffer));
            total += int(got);
            // Counts the bytes read, not the bytes kept, and is tested after the chunk is
            // appended. With full chunks the loop stops after 1024 rounds, at exactly 1048576
            // bytes.
            if (total >= kMaxImportBytes) break;
        }
        FSCloseFork(fork);
    }
    load(KVString(text.c_str()));
    getOrCreateNode("Settings");
    convertToCFPrefs();
#endif
}

OSXAsioRegistry::~OSXAsioRegistry() {
#ifdef QS_AUDIOSERVER_DRIVER
    if (m_applicationID) CFRelease(m_applicationID);
#endif
}

bool OSXAsioRegistry::synchronize() {
    // Writes out pending changes and picks up those made by other processes. The user and host
    // arguments must match the ones used for reading and writing, or another set of preferences
    // would be synchronised.
    return CFPreferencesSynchronize(kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

// A null value would remove the key from the domain; setInt and setBlock check theirs first, so a
// failed creation leaves the stored value alone. A null key from keyOf ends here without a write.
void OSXAsioRegistry::setValue(CFStringRef key, CFPropertyListRef value) {
    if (!key) return;
    CFPreferencesSetValue(key, value, kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    synchronize();
}

bool OSXAsioRegistry::getInt(CFStringRef key, int& value) {
    // Set before anything can fail: the wrappers pass an uninitialised int and convert it without
    // looking at the result.
    value = 0;
    CFHolder v(copyTyped(key, CFStringGetTypeID()));
    if (!v.cf) return false;
    // Text that does not start with a number gives 0, and the result is still true, because true
    // means that a string exists and not that it is numeric.
    value = CFStringGetIntValue(static_cast<CFStringRef>(v.cf));
    return true;
}

void OSXAsioRegistry::setInt(CFStringRef key, int value) {
    // The longest text, "-2147483648", needs 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    CFHolder v(CFStringCreateWithCString(nullptr, text, kCFStringEncodingASCII));
    if (v.cf) setValue(key, v.cf);
}

// Copies the smaller of the stored length and size. With 40 stored bytes and a size of 64, bytes
// 40 to 63 of the buffer keep their old content and the result is still true. A null buffer only
// asks whether the block exists.
bool OSXAsioRegistry::getBlock(CFStringRef key, unsigned char* buffer, int size) {
    CFHolder v(copyTyped(key, CFDataGetTypeID()));
    if (!v.cf) return false;
    auto data = static_cast<CFDataRef>(v.cf);
    const CFIndex n = CFDataGetLength(data) < size ? CFDataGetLength(data) : size;
    if (buffer && n > 0) std::memcpy(buffer, CFDataGetBytePtr(data), size_t(n));
    return true;
}

// A null buffer writes nothing and keeps the block stored before. Otherwise the buffer must hold
// size readable bytes, since all of them are copied into the data object.
void OSXAsioRegistry::setBlock(CFStringRef key, const unsigned char* buffer, int size) {
    CFHolder v(buffer ? CFDataCreate(nullptr, buffer, size) : nullptr);
    if (v.cf) setValue(key, v.cf);
}

#ifndef QS_AUDIOSERVER_DRIVER
bool OSXAsioRegistry::getSampleRate(unsigned int& value) {
    int v;
    const bool found = getInt(CFSTR("SampleRate"), v);
    value = unsigned(v);
    DbgPrint("HAL: %s %d %d\n", "getSampleRate with return", int(value), found ? 1 : 0);
    return found;
}

void OSXAsioRegistry::setSampleRate(unsigned int value) {
    DbgPrint("HAL: %s %d\n", "setSampleRate", int(value));
    setInt(CFSTR("SampleRate"), int(value));
}
#endif

bool OSXAsioRegistry::getMixerMode(int& value) {
    const bool found = getInt(CFSTR("MixerMode"), value);
#ifndef QS_AUDIOSERVER_DRIVER
    DbgPrint("HAL: %s %d %d\n", "getMixerMode with return", value, found ? 1 : 0);
#endif
    return found;
}

void OSXAsioRegistry::setMixerMode(int value) {
#ifndef QS_AUDIOSERVER_DRIVER
    DbgPrint("HAL: %s %d\n", "setMixerMode", value);
#endif
    setInt(CFSTR("MixerMode"), value);
}

bool OSXAsioRegistry::getFootSwitchProtocol(unsigned int& value) {
    return getUInt32Value(value, CFSTR("FootSwitchProtocol"));
}
bool OSXAsioRegistry::getFootSwitchMode(unsigned int& value) {
    return getUInt32Value(value, CFSTR("FootSwitchMode"));
}
bool OSXAsioRegistry::getForceInternal(unsigned int& value) {
    return getUInt32Value(value, CFSTR("ForceInternal"));
}

bool OSXAsioRegistry::getRouting(unsigned int input, unsigned int output, unsigned int& value) {
    CFHolder key(keyOf("Routing_%d_%d", input, output));
    // If the key could not be built, its null passes down to copyTyped and the caller gets 0 and
    // false.
    return getUInt32Value(value, static_cast<CFStringRef>(key.cf));
}

bool OSXAsioRegistry::getWolfsonRegister(unsigned int codec, unsigned int reg, unsigned int& value) {
    CFHolder key(keyOf("WolfsonRegister_%d_%d", codec, reg));
    return getUInt32Value(value, static_cast<CFStringRef>(key.cf));
}

// The detour through int loses nothing: setUInt32Value stores 4294967295 as "-1", and the
// conversion here turns -1 back into 4294967295.
bool OSXAsioRegistry::getUInt32Value(unsigned int& value, CFStringRef key) {
    int v;
    const bool found = getInt(key, v);
    value = unsigned(v);
    return found;
}

// Keeps the low 16 bits and does not report the loss: a stored "70000" gives 4464 and true.
bool OSXAsioRegistry::getUInt16Value(unsigned short& value, CFStringRef key) {
    int v;
    const bool found = getInt(key, v);
    value = static_cast<unsigned short>(v);
    return found;
}

// Keeps the low 8 bits: a stored "300" gives 44 and true.
bool OSXAsioRegistry::getUInt8Value(unsigned char& value, CFStringRef key) {
    int v;
    const bool found = getInt(key, v);
    value = static_cast<unsigned char>(v);
    return found;
}

bool OSXAsioRegistry::getBoolValue(bool& value, CFStringRef key) {
    int v;
    const bool found = getInt(key, v);
    // Any number other than 0 counts as true, negative ones included, while setBoolValue writes
    // just 1 or 0.
    value = v != 0;
    return found;
}

bool OSXAsioRegistry::getStringValue(CFStringRef& value, CFStringRef key) {
    // The reference from copyTyped passes straight to the caller. Numbers are stored as strings
    // too, so the key of a number yields its decimal text.
    value = static_cast<CFStringRef>(copyTyped(key, CFStringGetTypeID()));
    return true;
}

bool OSXAsioRegistry::getReverbBuffers(unsigned char* buffer) {
    return getBlock(CFSTR("ReverbBuffers"), buffer, kReverbBufferSize);
}

bool OSXAsioRegistry::getMixerBuffer(unsigned char* buffer) {
    return getBlock(CFSTR("MixerBuffer"), buffer, kMixerBufferSize);
}

void OSXAsioRegistry::setFootSwitchProtocol(unsigned int value) {
    setInt(CFSTR("FootSwitchProtocol"), int(value));
}
void OSXAsioRegistry::setFootSwitchMode(unsigned int value) {
    setInt(CFSTR("FootSwitchMode"), int(value));
}
void OSXAsioRegistry::setForceInternal(unsigned int value) {
    setInt(CFSTR("ForceInternal"), int(value));
}

// setRouting(1, 2, 3) stores "3" under "Routing_1_2". The format must stay the same as in
// getRouting, or stored values are no longer found.
void OSXAsioRegistry::setRouting(unsigned int input, unsigned int output, unsigned int value) {
    CFHolder key(keyOf("Routing_%d_%d", input, output));
    setInt(static_cast<CFStringRef>(key.cf), int(value));
}

void OSXAsioRegistry::setWolfsonRegister(unsigned int codec, unsigned int reg, unsigned int value) {
    CFHolder key(keyOf("WolfsonRegister_%d_%d", codec, reg));
    setInt(static_cast<CFStringRef>(key.cf), int(value));
}

// The keys of this setter and the next three are read back by loadWqExt, so a key must be changed
// in both places.
void OSXAsioRegistry::setUSB1Mode(unsigned int value) {
    setInt(CFSTR("USB1Mode"), int(value));
}
void OSXAsioRegistry::setClockSource(unsigned int value) {
    setInt(CFSTR("ClockSource"), int(value));
}
void OSXAsioRegistry::setDigitalOutSelector(unsigned int value) {
    setInt(CFSTR("DigitalOutSel"), int(value));
}
void OSXAsioRegistry::setDigitalOutMode(unsigned int value) {
    setInt(CFSTR("DigitalOutMode"), int(value));
}

void OSXAsioRegistry::setUInt32Value(unsigned int value, CFStringRef key) {
    setInt(key, int(value));
}
void OSXAsioRegistry::setUInt16Value(unsigned short value, CFStringRef key) {
    setInt(key, int(value));
}
void OSXAsioRegistry::setUInt8Value(unsigned char value, CFStringRef key) {
    setInt(key, int(value));
}
void OSXAsioRegistry::setBoolValue(bool value, CFStringRef key) {
    setInt(key, value ? 1 : 0);
}

// Makes the preference calls itself because setValue drops the result of the synchronisation. A
// null value removes the key.
bool OSXAsioRegistry::setStringValue(CFStringRef value, CFStringRef key) {
    if (!key) return false;
    CFPreferencesSetValue(key, value, kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    return synchronize();
}

void OSXAsioRegistry::setReverbBuffers(const unsigned char* buffer) {
    setBlock(CFSTR("ReverbBuffers"), buffer, kReverbBufferSize);
}

void OSXAsioRegistry::setMixerBuffer(const unsigned char* buffer) {
    setBlock(CFSTR("MixerBuffer"), buffer, kMixerBufferSize);
}

void OSXAsioRegistry::store() {
    synchronize();
}

void OSXAsioRegistry::loadWqExt(QsWqExtData& ext) {
    // The defaults come first because the loop skips missing keys and leaves those fields as they
    // are.
    ext.setDefaults();
    struct Field {
        CFStringRef key;
        // A pointer to member lets one loop fill the different fields, so a further uint32_t
        // setting needs just one more row in the table.
        uint32_t QsWqExtData::*field;
        const char* line;
    };
    const Field fields[] = {
        {CFSTR("ClockSource"), &QsWqExtData::mClockSource, "Reading clock source: %d\n"},
        {CFSTR("USB1Mode"), &QsWqExtData::mUSB1Mode, "Reading mUSB1Mode: %d\n"},
        {CFSTR("DigitalOutMode"), &QsWqExtData::mDigitalOutMode, "Reading mDigitalOutMode: %d\n"},
        {CFSTR("DigitalOutSel"), &QsWqExtData::mDigitalOutSelector, "Reading mDigitalOutSelector: %d\n"},
    };
    for (const Field& f : fields) {
        int v;
        // Without this test the 0 that getInt leaves for a missing key would overwrite the
        // default.
        if (!getInt(f.key, v)) continue;
        ext.*f.field = uint32_t(v);
#ifndef QS_AUDIOSERVER_DRIVER
        // The format comes from the table, so each line there must contain exactly one %d.
        syslog(LOG_WARNING, f.line, v);
#endif
    }
}

XML::Node* OSXAsioRegistry::getSettingNode(const char*, bool) {
    return nullptr;
}

// Flattens the document: the attribute's name becomes the key and the child node's name is
// dropped. A child with SampleRate="48000" gives the key "SampleRate" with the text "48000", which
// getInt can read. If two children carry the same attribute, the later one wins.
void OSXAsioRegistry::convertToCFPrefs() {
    if (XML::Node* settings = getNode("Settings")) {
        for (int i = 0; i < settings->getCountNodes(); ++i) {
            XML::Node* child = settings->getNode(i);
            if (!child) continue;
            for (int k = 0; k < child->getCountAttributes(); ++k) {
                XML::Attribute* a = child->getAttribute(k);
                if (!a) continue;
                // Mac Roman assigns a character to each byte value, so names and values with bytes
                // above 127 convert as well.
                CFHolder key(CFStringCreateWithCString(nullptr, a->getName(), kCFStringEncodingMacRoman));
                CFHolder value(CFStringCreateWithCString(nullptr, a->getValue(), kCFStringEncodingMacRoman));
                if (key.cf && value.cf) {
                    CFPreferencesSetValue(static_cast<CFStringRef>(key.cf), value.cf, kDomain,
                                          kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
                    synchronize();
                }
            }
        }
    }
    // Set last, so an import that is cut short runs again at the next construction. It is also set
    // when there is no Settings node.
    CFPreferencesSetValue(CFSTR("Version"), CFSTR("1.0"), kDomain, kCFPreferencesCurrentUser,
                          kCFPreferencesAnyHost);
    synchronize();
}

// Turns the name into an FSRef in the preferences folder and opens its data fork. On success the
// caller owns the fork and must close it with FSCloseFork, as the constructor does.
short getStorageFile(const KVString& name, bool create, bool write) {
    // The string borrows the characters of name, and kCFAllocatorNull keeps it from freeing them,
    // so it must be released while name still exists. A name with non-ASCII characters gives null.
    CFStringRef path =
        CFStringCreateWithCStringNoCopy(nullptr, name, kCFStringEncodingASCII, kCFAllocatorNull);
    if (!path) {
        std::printf("Could not create path for file %s\n", name.getCharPointer());
        return -1;
    }
    UniChar chars[255];
    CFIndex length = CFStringGetLength(path);
    // HFS Plus names have at most 255 UTF-16 units; a longer name is cut to fit the array.
    if (length > 255) length = 255;
    CFStringGetCharacters(path, CFRangeMake(0, length), chars);
    CFRelease(path);
    const UniCharCount count = UniCharCount(length);

    FSRef folder{}, file{};
    OSErr err = FSFindFolder(kOnSystemDisk, kPreferencesFolderType, kDontCreateFolder, &folder);
    if (err == noErr) err = FSMakeFSRefUnicode(&folder, count, chars, kTextEncodingUnknown, &file);
    const SInt8 permission = write ? fsWrPerm : fsRdPerm;
    FSIORefNum fork = -1;
    // Starts as an error so that a path which never reaches FSOpenFork ends in -1.
    OSErr opened = fnfErr;
    HFSUniStr255 dataFork{};
    if (err != noErr) {
        std::printf("getStorageFile: could not create FSRef for path %s (%d)\n", name.getCharPointer(),
                    int(err));
        // fnfErr means that the file does not exist yet; other errors are not answered by creating
        // it.
        if (err == fnfErr && create) {
            const OSErr made =
                FSCreateFileUnicode(&folder, count, chars, kFSCatInfoNone, nullptr, &file, nullptr);
            if (made == noErr || made == fnfErr) {
                const OSErr named = FSGetDataForkName(&dataFork);
                if (named != noErr) {
                    std::printf("getStorageFile: could not get data fork name %d\n", int(named));
                    return -1;
                }
                opened = FSOpenFork(&file, dataFork.length, dataFork.unicode, permission, &fork);
                std::printf("getStorageFile: openFork returns %d\n", int(opened));
            } else {
                std::printf("getStorageFile: could not create file for path %s (%d)\n", name.getCharPointer(),
                            int(made));
            }
        }
    } else {
        const OSErr named = FSGetDataForkName(&dataFork);
        if (named != noErr) {
            std::printf("getStorageFile: could not get data fork name %d\n", int(named));
            return -1;
        }
        opened = FSOpenFork(&file, dataFork.length, dataFork.unicode, permission, &fork);
        // The file can disappear between the making of its FSRef and the opening. It is then
        // created again and opened with the fork name already fetched.
        if (opened == fnfErr && create) {
            const OSErr made =
                FSCreateFileUnicode(&folder, count, chars, kFSCatInfoNone, nullptr, &file, nullptr);
            if (made == noErr || made == fnfErr)
                opened = FSOpenFork(&file, dataFork.length, dataFork.unicode, permission, &fork);
            else
                std::printf("getStorageFile: could not create file %d\n", int(made));
        }
    }
    return opened == noErr ? short(fork) : short(-1);
}

// The format is a CFString, so %@ can print any Core Foundation object.
void showCFObj(CFStringRef format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    CFStringRef text = CFStringCreateWithFormatAndArguments(nullptr, nullptr, format, args);
    va_end(args);
    if (!text) return;
    const CFRange all = CFRangeMake(0, CFStringGetLength(text));
    CFIndex size = 0;
    // The first pass has no buffer and just measures the bytes; characters that the system
    // encoding lacks become '?'.
    CFStringGetBytes(text, all, CFStringGetSystemEncoding(), '?', false, nullptr, 0, &size);
    // The extra byte keeps the vector from being empty when the text is.
    std::vector<UInt8> bytes(size_t(size) + 1);
    CFIndex used = 0;
    const CFIndex converted =
        CFStringGetBytes(text, all, CFStringGetSystemEncoding(), '?', false, bytes.data(), size, &used);
    CFDataRef data = CFDataCreate(nullptr, bytes.data(), used);
    // Logs when all characters were converted. The precision limits the output because the bytes
    // of a CFData carry no terminator.
    if (data && converted == all.length)
        syslog(LOG_WARNING, "%.*s\n\n", int(CFDataGetLength(data)),
               reinterpret_cast<const char*>(CFDataGetBytePtr(data)));
    if (data) CFRelease(data);
    CFRelease(text);
}
