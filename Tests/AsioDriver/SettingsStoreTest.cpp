// The HAL plug-in's settings store: encodings of the values, the one-time
// import of the legacy settings file, and getStorageFile's texts.
#include <gtest/gtest.h>

#include <OSXAsioRegistry.h>
#include <Carbon/Carbon.h>
#include <sim/FileManager.h>

#include <ProcessFixture.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

// Exercises OSXAsioRegistry, which keeps settings in a CFPreferences domain, and the two free
// functions getStorageFile and showCFObj. A store test first decides what the legacy file holds,
// because constructing the store is what imports it. Values then go through the setters and
// getters and are checked a second way by parsing the domain's plist from disk, or are planted in
// the domain directly to see how the getters take foreign data. Messages are compared as whole
// lines, so tests clear earlier ones where these would get in the way.
const CFStringRef kDomain = CFSTR("com.tembra.orvex.hal");

class SettingsStore : public ProcessFixture {
  protected:
    void TearDown() override {
        // Injected failures would otherwise outlast a test that stops early and make later File
        // Manager calls fail.
        sim::clearFileManagerFailures();
        ProcessFixture::TearDown();
    }
    const char* processName() const override { return "loginwindow"; }

    // What another process finds in the domain file, key by key.
    std::map<std::string, std::string> domainFile() const {
        // A missing file, an empty one and one that does not parse all give an empty map. Callers
        // therefore compare against expected entries instead of relying on an error.
        std::map<std::string, std::string> out;
        std::ifstream in(hostPath("/Users/tester/Library/Preferences/com.tembra.orvex.hal.plist"),
                         std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return out;
        CFDataRef data =
            CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
        auto d =
            static_cast<CFDictionaryRef>(CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr));
        CFRelease(data);
        if (!d) return out;
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(d))), values(keys.size());
        // The keys and values are borrowed from the dictionary, so it is released only after the
        // loop has copied their texts.
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            // Both buffers start afresh for each key. A value of another type keeps the preset
            // text, which makes a comparison with the expected string fail visibly.
            char k[128] = {}, v[128] = "<not a string>";
            CFStringGetCString(static_cast<CFStringRef>(keys[i]), k, sizeof k, kCFStringEncodingUTF8);
            if (CFGetTypeID(values[i]) == CFStringGetTypeID())
                CFStringGetCString(static_cast<CFStringRef>(values[i]), v, sizeof v, kCFStringEncodingUTF8);
            out[k] = v;
        }
        CFRelease(d);
        return out;
    }
    std::filesystem::path legacyFile() const {
        return hostPath("/Users/tester/Library/Preferences/TEMBRAORVEX.usbsettings.xml");
    }
    void writeLegacy(const std::string& text) const {
        // Opening truncates, so each call replaces the whole file; an empty text leaves a file of
        // zero bytes.
        std::ofstream out(legacyFile(), std::ios::binary);
        out << text;
    }
};

}  // namespace

TEST_F(SettingsStore, ValuesAreDecimalTextsCutToTheirWidth) {
    // The legacy file exists but holds no settings, so the values read below can only come from
    // the setters.
    writeLegacy("");
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    unsigned int rate = 9;
    // A missing value returns false and also overwrites the output: the 9 set above becomes 0.
    EXPECT_FALSE(store.getSampleRate(rate));
    EXPECT_EQ(rate, 0u);
    store.setSampleRate(48000);
    EXPECT_TRUE(store.getSampleRate(rate));
    EXPECT_EQ(rate, 48000u);
    // The text is written as a signed number, so 4294967295 is stored as "-1". Reading it back
    // into 32 unsigned bits gives 4294967295 again.
    store.setFootSwitchMode(4294967295u);
    unsigned int mode = 0;
    EXPECT_TRUE(store.getFootSwitchMode(mode));
    EXPECT_EQ(mode, 4294967295u);
    // The two indices become part of the key, here "Routing_2_5", so each pair has a value of its
    // own.
    store.setRouting(2, 5, 1);
    unsigned int routing = 0;
    EXPECT_TRUE(store.getRouting(2, 5, routing));
    EXPECT_EQ(routing, 1u);
    store.setWolfsonRegister(1, 12, 0x1FF);
    store.setUInt16Value(65535, CFSTR("AnalogInState"));
    store.setUInt8Value(200, CFSTR("Small"));
    store.setBoolValue(true, CFSTR("Flag"));
    auto file = domainFile();
    EXPECT_EQ(file["SampleRate"], "48000");
    EXPECT_EQ(file["FootSwitchMode"], "-1");
    EXPECT_EQ(file["Routing_2_5"], "1");
    EXPECT_EQ(file["WolfsonRegister_1_12"], "511");
    EXPECT_EQ(file["AnalogInState"], "65535");
    EXPECT_EQ(file["Small"], "200");
    EXPECT_EQ(file["Flag"], "1");
    unsigned short u16 = 0;
    EXPECT_TRUE(store.getUInt16Value(u16, CFSTR("AnalogInState")));
    EXPECT_EQ(u16, 65535);
    // 70000 read as 16 bits is cut to its width.
    store.setUInt32Value(70000, CFSTR("Wide"));
    EXPECT_TRUE(store.getUInt16Value(u16, CFSTR("Wide")));
    // 70000 - 65536 = 4464. The getter still returns true, so the caller is not told that the
    // value lost its upper bits.
    EXPECT_EQ(u16, 70000 & 0xFFFF);
    const auto log = lines();
    // The range below ends at begin() + 4, so fewer than four lines must stop the test here.
    ASSERT_GE(log.size(), 4u);
    // The first line is skipped. The next three come from the get, set and get of the sample rate;
    // each get logs the value and then whether it was found, so "0 0" is the missing one.
    EXPECT_EQ((std::vector<std::string>(log.begin() + 1, log.begin() + 4)),
              (std::vector<std::string>{"HAL: getSampleRate with return 0 0", "HAL: setSampleRate 48000",
                                        "HAL: getSampleRate with return 48000 1"}));
}

TEST_F(SettingsStore, OtherTypesCountAsMissingAndTextsThatAreNoNumbersReadAsZero) {
    writeLegacy("");
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    int v = 3;
    // The boolean is put into the domain without the store, which could not write this type itself
    // under a number's key: its own flags are stored as text.
    CFPreferencesSetValue(CFSTR("MixerMode"), kCFBooleanTrue, kDomain, kCFPreferencesCurrentUser,
                          kCFPreferencesAnyHost);
    EXPECT_FALSE(store.getMixerMode(v));
    EXPECT_EQ(v, 0);
    CFStringRef s = nullptr;
    // True comes back although there is no string, so a caller must test the pointer and not the
    // result.
    EXPECT_TRUE(store.getStringValue(s, CFSTR("MixerMode")));
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(store.setStringValue(CFSTR("loud"), CFSTR("MixerMode")));
    // The result tells only that a string is present. "loud" holds no digits, so the value is 0
    // and looks the same as a stored "0".
    EXPECT_TRUE(store.getMixerMode(v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(store.getStringValue(s, CFSTR("MixerMode")));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringCompare(s, CFSTR("loud"), 0), kCFCompareEqualTo);
    // The string handed out by getStringValue is the caller's to release.
    CFRelease(s);
    unsigned char buffer[64];
    // The fill shows whether a failed read touches the buffer. It must not, unlike the number
    // getters, which set their output to 0 when they fail.
    std::memset(buffer, 0xEE, sizeof buffer);
    EXPECT_FALSE(store.getMixerBuffer(buffer));  // a string is no block
    EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(SettingsStore, BlocksRoundTripAndCopyAtMostTheirSize) {
    writeLegacy("");
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    // The buffer is 16 bytes longer than a mixer block, so back[64] reveals a copy that runs past
    // the 64 bytes.
    unsigned char mixer[64], back[80];
    // The values run from 1 to 190 without repeating, so a shifted or partly copied block cannot
    // pass the comparison.
    for (int i = 0; i < 64; ++i) mixer[i] = static_cast<unsigned char>(i * 3 + 1);
    std::memset(back, 0xEE, sizeof back);
    EXPECT_FALSE(store.getMixerBuffer(back));
    EXPECT_EQ(back[0], 0xEE);
    store.setMixerBuffer(mixer);
    EXPECT_TRUE(store.getMixerBuffer(back));
    EXPECT_EQ(std::memcmp(back, mixer, 64), 0);
    EXPECT_EQ(back[64], 0xEE);
    // A longer block stored by someone else is cut; a shorter one copied as it is.
    unsigned char big[100];
    std::memset(big, 0x11, sizeof big);
    CFDataRef d = CFDataCreate(nullptr, big, sizeof big);
    CFPreferencesSetValue(CFSTR("MixerBuffer"), d, kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    CFRelease(d);
    std::memset(back, 0xEE, sizeof back);
    EXPECT_TRUE(store.getMixerBuffer(back));
    EXPECT_EQ(back[63], 0x11);
    EXPECT_EQ(back[64], 0xEE);
    // Of a ten-byte block, index 9 is the last byte copied and index 10 keeps the fill. The getter
    // still returns true, so the caller cannot tell that the block was short.
    d = CFDataCreate(nullptr, big, 10);
    CFPreferencesSetValue(CFSTR("MixerBuffer"), d, kDomain, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    CFRelease(d);
    std::memset(back, 0xEE, sizeof back);
    EXPECT_TRUE(store.getMixerBuffer(back));
    EXPECT_EQ(back[9], 0x11);
    EXPECT_EQ(back[10], 0xEE);
    std::vector<unsigned char> reverb(1024, 0x5A), reverbBack(1024, 0);
    store.setReverbBuffers(reverb.data());
    EXPECT_TRUE(store.getReverbBuffers(reverbBack.data()));
    EXPECT_EQ(reverb, reverbBack);
    store.setReverbBuffers(nullptr);  // no block can be made: nothing stored
    // Still true, because the null call left the earlier block in place instead of removing it.
    EXPECT_TRUE(store.getReverbBuffers(reverbBack.data()));
}

TEST_F(SettingsStore, TheLegacyFileIsImportedOncePerAccount) {
    writeLegacy(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
        "<Settings Ignored=\"1\">\n"
        "  <Device SampleRate=\"44100\" ClockSource=\"1\" MixerMode=\"1\"/>\n"
        "  <Mixer MixerMode=\"4\"/>\n"
        "</Settings>\n");
    {
        OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
        unsigned int rate = 0;
        EXPECT_TRUE(store.getSampleRate(rate));
        EXPECT_EQ(rate, 44100u);
        int mode = 0;
        EXPECT_TRUE(store.getMixerMode(mode));
        EXPECT_EQ(mode, 4);  // the later attribute of that name wins
        // All fields start at zero except the lock frequency, so the checks below can tell a field
        // that was loaded from one left alone.
        QsWqExtData ext{};
        ext.mDigitalLockFrequency = 96000;
        clearLines();
        store.loadWqExt(ext);
        EXPECT_EQ(ext.mClockSource, 1u);
        EXPECT_EQ(ext.mUSB1Mode, 0u);
        // Nothing is stored for this routing, yet it becomes 2, while the equally absent USB1Mode
        // is 0: a missing setting does not mean zero for every field.
        EXPECT_EQ(ext.mRoutingIn2, 2u);
        EXPECT_EQ(ext.mDigitalLockFrequency, 96000u);
        EXPECT_EQ(lines(), (std::vector<std::string>{"Reading clock source: 1"}));
    }
    // The whole map is compared. It shows that attributes of the elements inside Settings are
    // imported whatever the element's name, that the attribute on Settings itself is not, and that
    // loadWqExt stored none of its defaults.
    EXPECT_EQ(domainFile(),
              (std::map<std::string, std::string>{
                  {"SampleRate", "44100"}, {"ClockSource", "1"}, {"MixerMode", "4"}, {"Version", "1.0"}}));
    // A second construction reads no file.
    writeLegacy("<Settings><Device SampleRate=\"96000\"/></Settings>");
    clearLines();
    OSXAsioRegistry again("TEMBRAORVEX.usbsettings");
    // The rate of the first import stays, although the file now says 96000.
    EXPECT_EQ(domainFile()["SampleRate"], "44100");
    EXPECT_TRUE(lines(true).empty());
}

TEST_F(SettingsStore, WithoutALegacyFileAnEmptyOneIsMadeAndOnlyVersionWritten) {
    ASSERT_FALSE(std::filesystem::exists(legacyFile()));
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    ASSERT_TRUE(std::filesystem::exists(legacyFile()));
    EXPECT_EQ(std::filesystem::file_size(legacyFile()), 0u);
    EXPECT_EQ(domainFile(), (std::map<std::string, std::string>{{"Version", "1.0"}}));
    // The lookup fails with -43 (fnfErr), then the file is made and its fork opens with 0. These
    // lines go to standard output, hence lines(true).
    EXPECT_EQ(lines(true), (std::vector<std::string>{"getStorageFile: could not create FSRef for path "
                                                     "TEMBRAORVEX.usbsettings.xml (-43)",
                                                     "getStorageFile: openFork returns 0"}));
    // The constructor has closed the fork it opened for the import.
    EXPECT_EQ(sim::openForks(), 0);
}

TEST_F(SettingsStore, TheImportReadsAtMostOneMebibyte) {
    // The Settings element starts beyond the first MiB: only "Version" arrives.
    writeLegacy("<!--" + std::string(OSXAsioRegistry::kMaxImportBytes, 'x') +
                "--><Settings><Device SampleRate=\"44100\"/></Settings>");
    // The comment's opening takes four bytes before the filler, so a read of kMaxImportBytes ends
    // inside the comment and never reaches its close.
    OSXAsioRegistry store("TEMBRAORVEX.usbsettings");
    EXPECT_EQ(domainFile(), (std::map<std::string, std::string>{{"Version", "1.0"}}));
}

TEST_F(SettingsStore, GetStorageFileTellsEachFailure) {
    // One row gives the starting state, an optional failing call with its error, the create flag,
    // and the expected outcome and output. The error counts only when a function is named.
    struct Case {
        const char* what;
        bool fileExists;
        const char* function;  // injected failure, or null
        OSErr error;
        bool create;
        bool opened;
        std::vector<std::string> output;
    };
    const std::string name = "legacy.xml";
    const std::string ref = "getStorageFile: could not create FSRef for path legacy.xml";
    // The rows follow the call's path. A lookup error other than -43 ends it, even with create
    // set; -43 leads on to creation if that is allowed. An fnfErr from opening the fork also leads
    // to creation, which gives -48 (dupFNErr) here because the file does exist. Any other open
    // error, such as permErr, returns -1 without a message.
    const Case cases[] = {
        {"present", true, nullptr, 0, false, true, {}},
        {"missing, not made", false, nullptr, 0, false, false, {ref + " (-43)"}},
        {"missing, made",
         false,
         nullptr,
         0,
         true,
         true,
         {ref + " (-43)", "getStorageFile: openFork returns 0"}},
        {"no folder", false, "FSFindFolder", -35, true, false, {ref + " (-35)"}},
        {"folder not found",
         false,
         "FSFindFolder",
         fnfErr,
         true,
         false,
         {ref + " (-43)", "getStorageFile: could not create file for path legacy.xml (-50)"}},
        {"creation fails",
         false,
         "FSCreateFileUnicode",
         -61,
         true,
         false,
         {ref + " (-43)", "getStorageFile: could not create file for path legacy.xml (-61)"}},
        {"no fork name",
         true,
         "FSGetDataForkName",
         -50,
         true,
         false,
         {"getStorageFile: could not get data fork name -50"}},
        {"open says missing, creation refused",
         true,
         "FSOpenFork",
         fnfErr,
         true,
         false,
         {"getStorageFile: could not create file -48"}},
        {"open fails otherwise", true, "FSOpenFork", permErr, true, false, {}},
    };
    for (const Case& c : cases) {
        // Removing the file first keeps a row from inheriting one that an earlier row created.
        std::filesystem::remove(hostPath("/Users/tester/Library/Preferences/" + name));
        if (c.fileExists) std::ofstream(hostPath("/Users/tester/Library/Preferences/" + name)) << "x";
        // The failure is set only after the file is in place and is cleared at the end of the
        // pass, so it reaches just this row's call.
        if (c.function) sim::failFileManagerCall(c.function, c.error);
        clearLines();
        const short fork = getStorageFile(KVString(name.c_str()), c.create, false);
        // Only -1 means that no fork was opened, so 0 must not be taken for a failure.
        EXPECT_EQ(fork != -1, c.opened) << c.what;
        EXPECT_EQ(lines(true), c.output) << c.what;
        if (fork != -1) FSCloseFork(fork);
        sim::clearFileManagerFailures();
    }
    clearLines();
    // The byte E9 before a full stop is not valid UTF-8. No path can be made from the name, so the
    // call gives -1 despite the create flag, and the message repeats the raw byte.
    EXPECT_EQ(getStorageFile(KVString("caf\xE9.xml"), true, false), -1);
    EXPECT_EQ(lines(true), (std::vector<std::string>{"Could not create path for file caf\xE9.xml"}));
    EXPECT_EQ(sim::openForks(), 0);
}

TEST_F(SettingsStore, ShowCFObjWritesOneLineInTheSystemEncoding) {
    clearLines();
    // The last argument is the euro sign as three UTF-8 bytes. It comes out as a single "?", so
    // the replacement is made per character and not per byte.
    showCFObj(CFSTR("%s %d %@"), "rate", 48000, CFSTR("\xE2\x82\xAC"));
    EXPECT_EQ(lines(), (std::vector<std::string>{"rate 48000 ?"}));
}
