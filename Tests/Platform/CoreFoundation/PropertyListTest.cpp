// UUIDs, the string conversions, property lists in XML and binary, deep
// copies, file URLs and preferences shared between processes.
#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sim/CoreFoundationSim.h>
#include <sim/Task.h>
#include <sim/Users.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Takes over one reference and releases it at the end of the scope, also when an ASSERT leaves the
// test early. It adds no retain of its own, so it is meant for results of Create and Copy calls
// and not for borrowed ones. Null is allowed, which lets a failed call be wrapped before it is
// checked.
struct Released {
    CFTypeRef cf;
    explicit Released(CFTypeRef c) : cf(c) {}
    ~Released() {
        if (cf) CFRelease(cf);
    }
};

std::string text(CFTypeRef s) {
    char buffer[512] = {};
    if (!s || CFGetTypeID(s) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(s), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<none>";
    return buffer;
}

// The caller owns the result; the tests wrap it in Released.
CFNumberRef number(SInt64 v) {
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
}

// Gives each test a directory of its own to stand for the machine's disk. The name joins the
// process id and the test's name, so test programs running side by side do not share files.
class MachineFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("cf-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier run with the same process id would spoil the checks that
        // expect a file to be missing.
        std::filesystem::remove_all(root);
        // From here an absolute path such as /Users/Shared is looked up below root instead of on
        // the host.
        sim::setFileRoot(root.string());
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    std::filesystem::path root;
};

}  // namespace

TEST(CFUUID, TextBytesAndConstants) {
    // Parsing accepts lower case, while the text made from the UUID below is upper case.
    Released a(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-e7b3-491a-b985-beb9187030db")));
    ASSERT_TRUE(a.cf);
    Released s(CFUUIDCreateString(nullptr, static_cast<CFUUIDRef>(a.cf)));
    EXPECT_EQ(text(s.cf), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
    CFUUIDRef c = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A,
                                                 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
    EXPECT_TRUE(CFEqual(a.cf, c));
    EXPECT_EQ(CFHash(a.cf), CFHash(c));
    // Asking for the same sixteen bytes again yields the same object, not just an equal one. The
    // constant is not owned by the caller, so c is not wrapped in Released.
    EXPECT_EQ(c, CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB));
    Released back(CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(c)));
    EXPECT_TRUE(CFEqual(back.cf, a.cf));
    // In turn: one digit short, an x where the first hyphen belongs, a G that is no hex digit, and
    // nothing at all.
    for (const char* bad : {"443ABAB8-E7B3-491A-B985-BEB9187030D", "443ABAB8xE7B3-491A-B985-BEB9187030DB",
                            "G43ABAB8-E7B3-491A-B985-BEB9187030DB", ""}) {
        CFStringRef t = CFStringCreateWithCString(nullptr, bad, kCFStringEncodingUTF8);
        EXPECT_EQ(CFUUIDCreateFromString(nullptr, t), nullptr) << bad;
        CFRelease(t);
    }
    Released r1(CFUUIDCreate(nullptr)), r2(CFUUIDCreate(nullptr));
    EXPECT_FALSE(CFEqual(r1.cf, r2.cf));
}

TEST(CFString, CharactersBytesAndLoss) {
    // "Ä€x": one Latin-1 character, one beyond it, one ASCII.
    Released s(CFStringCreateWithCString(nullptr,
                                         "\xC3\x84\xE2\x82\xAC"
                                         "x",
                                         kCFStringEncodingUTF8));
    auto str = static_cast<CFStringRef>(s.cf);
    // Six bytes of UTF-8, two for Ä, three for € and one for x, make three UTF-16 units.
    ASSERT_EQ(CFStringGetLength(str), 3);
    UniChar units[3];
    CFStringGetCharacters(str, CFRangeMake(0, 3), units);
    EXPECT_EQ(units[0], 0xC4);
    EXPECT_EQ(units[1], 0x20AC);
    EXPECT_EQ(units[2], 'x');
    Released back(CFStringCreateWithCharacters(nullptr, units, 3));
    EXPECT_TRUE(CFEqual(back.cf, s.cf));

    // Filled by several calls below; used is rewritten by each, so every check of it belongs to
    // the call just before.
    UInt8 bytes[8] = {};
    CFIndex used = 0;
    // The result counts characters converted, while used counts bytes written. The euro sign has
    // no place in the system encoding, so the loss byte '?' stands in for it and still counts as
    // converted.
    EXPECT_EQ(
        CFStringGetBytes(str, CFRangeMake(0, 3), CFStringGetSystemEncoding(), '?', false, bytes, 8, &used),
        3);
    EXPECT_EQ(used, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "\xC4?x");
    // Without a loss byte the conversion stops at the first stranger.
    EXPECT_EQ(CFStringGetBytes(str, CFRangeMake(0, 3), kCFStringEncodingASCII, 0, false, bytes, 8, &used), 0);
    // Ä comes first and is not ASCII, so nothing is converted, and used is set to 0 instead of
    // keeping the 3 from before.
    EXPECT_EQ(used, 0);
    // Counting only, and a buffer too small for all.
    EXPECT_EQ(CFStringGetBytes(str, CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used),
              3);
    // With no buffer the call still reports the bytes needed, 2 + 3 + 1, so a caller can measure
    // first and then allocate.
    EXPECT_EQ(used, 6);
    // Ä fills two of the four bytes and € needs three more. A character is never split, so the
    // conversion ends after one character and two bytes.
    EXPECT_EQ(CFStringGetBytes(str, CFRangeMake(0, 3), kCFStringEncodingUTF8, 0, false, bytes, 4, &used), 1);
    EXPECT_EQ(used, 2);

    // D800 is the first half of a surrogate pair and 'a' cannot be its second half, so the text is
    // malformed and refused.
    const UniChar lone[] = {0xD800, 'a'};
    EXPECT_EQ(CFStringCreateWithCharacters(nullptr, lone, 2), nullptr);
    char name[] = "TEMBRAORVEX.usbsettings.xml";
    // The null allocator as deallocator tells CF not to free name, which is an array on the stack.
    Released nocopy(CFStringCreateWithCStringNoCopy(nullptr, name, kCFStringEncodingASCII, kCFAllocatorNull));
    name[0] = 'X';  // the string kept its own bytes
    EXPECT_EQ(text(nocopy.cf), "TEMBRAORVEX.usbsettings.xml");
}

TEST(CFPropertyList, RoundTripInBothFormats) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    Released holdD(d);
    // A negative number and one too large for a signed 32-bit integer, so both the sign and the
    // width have to survive.
    Released n1(number(-5)), n2(number(4294967295ll));
    double half = 0.5;
    Released real(CFNumberCreate(nullptr, kCFNumberFloat64Type, &half));
    // The zero byte and FF would be lost or changed if the data were handled as text.
    const UInt8 raw[] = {0, 1, 2, 0xFF};
    Released data(CFDataCreate(nullptr, raw, 4));
    // The &, < and > need escaping in XML, and Ä is outside ASCII.
    Released name(CFStringCreateWithCString(nullptr, "Tembra \xC3\x84 & <Orvex>", kCFStringEncodingUTF8));
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    Released holdA(a);
    CFArrayAppendValue(a, n1.cf);
    CFArrayAppendValue(a, kCFBooleanTrue);
    CFArrayAppendValue(a, real.cf);
    CFDictionarySetValue(d, CFSTR("Name"), name.cf);
    CFDictionarySetValue(d, CFSTR("Big"), n2.cf);
    CFDictionarySetValue(d, CFSTR("Bytes"), data.cf);
    // The dictionary retains this very array and does not copy it. The UUID appended to a at the
    // end of the test therefore makes d invalid too.
    CFDictionarySetValue(d, CFSTR("List"), a);
    CFDictionarySetValue(d, CFSTR("Off"), kCFBooleanFalse);

    for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
        CFErrorRef error = nullptr;
        Released bytes(CFPropertyListCreateData(nullptr, d, format, 0, &error));
        ASSERT_TRUE(bytes.cf) << format;
        EXPECT_EQ(error, nullptr);
        // Starts as a format that neither pass writes, so a match shows that the reader filled it
        // in.
        CFPropertyListFormat read = kCFPropertyListOpenStepFormat;
        Released back(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(bytes.cf),
                                                   kCFPropertyListImmutable, &read, &error));
        ASSERT_TRUE(back.cf) << format;
        EXPECT_EQ(read, format);
        // The comparison goes down through the nested array. It ignores that d is mutable and the
        // tree read back is not.
        EXPECT_TRUE(CFEqual(back.cf, d)) << format;
    }
    Released xml(CFPropertyListCreateXMLData(nullptr, d));
    // The data has no terminator, so the length must be passed along.
    const std::string body(reinterpret_cast<const char*>(CFDataGetBytePtr(static_cast<CFDataRef>(xml.cf))),
                           size_t(CFDataGetLength(static_cast<CFDataRef>(xml.cf))));
    EXPECT_NE(body.find("<key>Name</key>"), std::string::npos);
    EXPECT_NE(body.find("&lt;Orvex&gt;"), std::string::npos);

    const UInt8 junk[] = "<plist><dict><key>a</key>";
    // The dictionary and the plist are never closed. The -1 leaves out the literal's terminator,
    // so the missing end tags are what makes it corrupt.
    Released bad(CFDataCreate(nullptr, junk, sizeof junk - 1));
    CFErrorRef error = nullptr;
    EXPECT_EQ(CFPropertyListCreateWithData(nullptr, static_cast<CFDataRef>(bad.cf), 0, nullptr, &error),
              nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ(CFErrorGetCode(error), kCFPropertyListReadCorruptError);
    // A failed read hands the error to the caller, who has to release it.
    CFRelease(error);
    // A tree holding something that is no property list is refused.
    Released uuid(CFUUIDCreate(nullptr));
    // A UUID is a CF object but no property list type. It sits one level down, so the check has to
    // walk the whole tree to find it.
    CFArrayAppendValue(a, uuid.cf);
    EXPECT_FALSE(CFPropertyListIsValid(d, kCFPropertyListXMLFormat_v1_0));
    // Passing null for the error is allowed; the null result alone reports the failure.
    EXPECT_EQ(CFPropertyListCreateData(nullptr, d, kCFPropertyListXMLFormat_v1_0, 0, nullptr), nullptr);
}

TEST(CFPropertyList, DeepCopyIsIndependentAndMutableAsAsked) {
    CFMutableArrayRef inner = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    Released holdInner(inner);
    Released s(CFStringCreateWithCString(nullptr, "a", kCFStringEncodingUTF8));
    CFArrayAppendValue(inner, s.cf);
    // The create call takes arrays of keys and values. With a single entry, the addresses of these
    // two variables serve as arrays of length one.
    const void* key = CFSTR("k");
    const void* value = inner;
    Released d(CFDictionaryCreate(nullptr, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks));
    // Asks for containers that can be changed at every level, although the outer dictionary being
    // copied is immutable.
    Released copy(CFPropertyListCreateDeepCopy(nullptr, d.cf, kCFPropertyListMutableContainers));
    ASSERT_TRUE(copy.cf);
    // The getter returns a const pointer to something the copy still owns, so the constness is
    // cast away and the result is not released.
    auto copiedInner = static_cast<CFMutableArrayRef>(
        const_cast<void*>(CFDictionaryGetValue(static_cast<CFDictionaryRef>(copy.cf), key)));
    // A shallow copy would hold the same inner array, and the append below would then show up in
    // the original.
    EXPECT_NE(static_cast<const void*>(copiedInner), value);
    CFArrayAppendValue(copiedInner, s.cf);  // mutable, and the original stays as it was
    EXPECT_EQ(CFArrayGetCount(inner), 1);
    EXPECT_EQ(CFArrayGetCount(copiedInner), 2);
}

TEST_F(MachineFiles, URLWritesFoldersAndFilesUnderTheRoot) {
    Released folder(
        CFURLCreateWithFileSystemPath(nullptr, CFSTR("/Users/Shared/Korvane/"), kCFURLPOSIXPathStyle, true));
    // The folder's path already ends in a slash; the joined path must not contain two.
    Released file(CFURLCreateCopyAppendingPathComponent(nullptr, static_cast<CFURLRef>(folder.cf),
                                                        CFSTR("com.tembra.orvex.plist"), false));
    Released path(CFURLCopyFileSystemPath(static_cast<CFURLRef>(file.cf), kCFURLPOSIXPathStyle));
    EXPECT_EQ(text(path.cf), "/Users/Shared/Korvane/com.tembra.orvex.plist");
    SInt32 mode = 0777;
    Released m(CFNumberCreate(nullptr, kCFNumberSInt32Type, &mode));
    const void* key = kCFURLFilePOSIXMode;
    const void* value = m.cf;
    Released props(CFDictionaryCreate(nullptr, &key, &value, 1, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
    // Starts nonzero, so the 0 expected after the successful writes has to come from the calls.
    SInt32 error = 1;
    // A folder has no contents, so its write passes empty data. The folder URL was made with the
    // directory flag set, and writing to it creates the folder.
    Released none(CFDataCreate(nullptr, nullptr, 0));
    // Writing the file before its folder exists fails; the folder twice is fine.
    EXPECT_FALSE(CFURLWriteDataAndPropertiesToResource(static_cast<CFURLRef>(file.cf),
                                                       static_cast<CFDataRef>(none.cf),
                                                       static_cast<CFDictionaryRef>(props.cf), &error));
    EXPECT_EQ(error, kCFURLResourceNotFoundError);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(CFURLWriteDataAndPropertiesToResource(static_cast<CFURLRef>(folder.cf),
                                                          static_cast<CFDataRef>(none.cf),
                                                          static_cast<CFDictionaryRef>(props.cf), &error));
    const UInt8 bytes[] = "hello";
    // Five bytes, without the literal's terminator.
    Released data(CFDataCreate(nullptr, bytes, 5));
    EXPECT_TRUE(CFURLWriteDataAndPropertiesToResource(static_cast<CFURLRef>(file.cf),
                                                      static_cast<CFDataRef>(data.cf),
                                                      static_cast<CFDictionaryRef>(props.cf), &error));
    EXPECT_EQ(error, 0);
    // Reads through the host's file system and not through CF, which proves that the bytes reached
    // the disk below root.
    std::ifstream in(root / "Users/Shared/Korvane/com.tembra.orvex.plist");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "hello");
    CFDataRef read = nullptr;
    EXPECT_TRUE(CFURLCreateDataAndPropertiesFromResource(nullptr, static_cast<CFURLRef>(file.cf), &read,
                                                         nullptr, nullptr, &error));
    // The read handed over a reference. Released copes with null, should the read have failed.
    Released holdRead(read);
    EXPECT_TRUE(CFEqual(read, data.cf));
}

TEST_F(MachineFiles, PreferencesReachAnotherProcessAfterItSynchronises) {
    const int uid = sim::createUser("tester");
    task_t writer = sim::createTask(701, "coreaudiod");
    task_t reader = sim::createTask(702, "loginwindow");
    // Both processes run as the same user, so "current user" means the same preferences file for
    // each of them.
    sim::setTaskUser(writer, uid);
    sim::setTaskUser(reader, uid);
    const CFStringRef app = CFSTR("com.tembra.orvex.hal");
    // Reads a key as process t, which is the current one only while the scope lasts. A result that
    // is not null belongs to the caller.
    auto copy = [&](task_t t, CFStringRef key) {
        sim::TaskScope in(t);
        return CFPreferencesCopyValue(key, app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    };
    {
        sim::TaskScope in(reader);  // the reader has looked once: its view is the empty domain
        // This early read matters: it fixes the reader's view before anything is written. Without
        // it the reader's first look would come after the writer's file exists, and the stale
        // result expected below would prove nothing.
        EXPECT_EQ(CFPreferencesCopyValue(CFSTR("SampleRate"), app, kCFPreferencesCurrentUser,
                                         kCFPreferencesAnyHost),
                  nullptr);
    }
    {
        sim::TaskScope in(writer);
        CFPreferencesSetValue(CFSTR("SampleRate"), CFSTR("48000"), app, kCFPreferencesCurrentUser,
                              kCFPreferencesAnyHost);
        Released own(CFPreferencesCopyValue(CFSTR("SampleRate"), app, kCFPreferencesCurrentUser,
                                            kCFPreferencesAnyHost));
        EXPECT_EQ(text(own.cf), "48000");  // its own change before synchronising
        // Synchronising is what writes the change out; the file is checked just below, and the
        // other process can only learn of it from there.
        EXPECT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    EXPECT_TRUE(
        std::filesystem::exists(root / "Users/tester/Library/Preferences/com.tembra.orvex.hal.plist"));
    EXPECT_EQ(copy(reader, CFSTR("SampleRate")), nullptr);  // not yet refreshed
    {
        sim::TaskScope in(reader);
        // For a process with no changes of its own, synchronising brings in what others have
        // written.
        EXPECT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    Released seen(copy(reader, CFSTR("SampleRate")));
    EXPECT_EQ(text(seen.cf), "48000");
    {
        // The reader removes the key; the writer's other change survives the merge.
        sim::TaskScope in(reader);
        // A null value removes the key. Like any change, it reaches the file with the next
        // synchronise.
        CFPreferencesSetValue(CFSTR("SampleRate"), nullptr, app, kCFPreferencesCurrentUser,
                              kCFPreferencesAnyHost);
        EXPECT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    {
        sim::TaskScope in(writer);
        // The writer last saw SampleRate as 48000. Its synchronise must add only its own change to
        // the file; writing out its whole old view would bring the removed key back.
        CFPreferencesSetValue(CFSTR("MixerMode"), CFSTR("2"), app, kCFPreferencesCurrentUser,
                              kCFPreferencesAnyHost);
        EXPECT_TRUE(CFPreferencesSynchronize(app, kCFPreferencesCurrentUser, kCFPreferencesAnyHost));
    }
    EXPECT_EQ(copy(writer, CFSTR("SampleRate")), nullptr);
    Released mode(copy(writer, CFSTR("MixerMode")));
    EXPECT_EQ(text(mode.cf), "2");
    // Another user's domain is another file.
    task_t stranger = sim::createTask(703, "coreaudiod");
    // The stranger was not given the tester's user, so it does not see this value, though it
    // shares the writer's process name.
    EXPECT_EQ(copy(stranger, CFSTR("MixerMode")), nullptr);
    for (task_t t : {writer, reader, stranger}) {
        sim::killTask(t);
        sim::releaseTask(t);
    }
}
