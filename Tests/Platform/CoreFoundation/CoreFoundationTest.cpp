// The CF object model and value types.
#include <gmock/gmock.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sim/CoreFoundationSim.h>

namespace {

// Leak check around each test. SetUp notes how many CF objects are alive and TearDown expects the
// same number, so a test must release every reference it creates. Comparing with a noted count
// instead of zero keeps objects that were alive beforehand out of the result.
class CFTest : public ::testing::Test {
  protected:
    void SetUp() override { m_live = sim::liveCFObjects(); }
    void TearDown() override { EXPECT_EQ(sim::liveCFObjects(), m_live) << "CF objects left behind"; }
    long m_live = 0;
};

// The caller owns the returned reference and must release it. Bytes that are not valid UTF-8 give
// null.
CFStringRef str(const char* s) {
    return CFStringCreateWithCString(nullptr, s, kCFStringEncodingUTF8);
}

std::string text(CFStringRef s) {
    char buf[256];
    return CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8) ? buf : "<none>";
}

}  // namespace

using CFObjectTest = CFTest;

TEST_F(CFObjectTest, RetainCountsAndTheLastReleaseFreesTheObject) {
    long before = sim::liveCFObjects();
    CFStringRef s = str("Orvex");
    EXPECT_EQ(sim::liveCFObjects(), before + 1);
    EXPECT_EQ(CFGetRetainCount(s), 1);
    EXPECT_EQ(CFRetain(s), s);
    EXPECT_EQ(CFGetRetainCount(s), 2);
    CFRelease(s);
    // The count is back to 1 here, so the object must still answer for its type. The release after
    // this is the one that frees it.
    EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
    CFRelease(s);
    EXPECT_EQ(sim::liveCFObjects(), before);

    // Constants live for ever.
    CFStringRef constant = CFSTR("KVKernelDeviceTEMBRAORVEX");
    EXPECT_EQ(constant, CFSTR("KVKernelDeviceTEMBRAORVEX"));
    // These releases match no retain. Constants have to ignore them, or the reads below would
    // touch a freed object.
    CFRelease(constant);
    CFRelease(kCFBooleanTrue);
    EXPECT_EQ(text(constant), "KVKernelDeviceTEMBRAORVEX");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFEqual(kCFBooleanTrue, kCFBooleanFalse));
    EXPECT_FALSE(CFEqual(constant, nullptr));
}

TEST_F(CFObjectTest, StringsConvertCompareAndFormat) {
    // Seven UTF-8 bytes, because ü and ß take two each, but five UTF-16 units. The literal is
    // split before the last e because e is a hex digit and would otherwise be read as part of the
    // \x9F escape.
    CFStringRef s =
        str("Gr\xC3\xBC\xC3\x9F"
            "e");  // "Grüße"
    EXPECT_EQ(CFStringGetLength(s), 5);
    char buf[16];
    // ASCII has neither ü nor ß, so the conversion fails outright. Latin-1 holds each of them in
    // one byte, FC and DF.
    EXPECT_FALSE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingISOLatin1));
    EXPECT_EQ(std::string(buf),
              "Gr\xFC\xDF"
              "e");
    EXPECT_FALSE(CFStringGetCString(s, buf, 7, kCFStringEncodingUTF8));  // 7 bytes and the terminator
    EXPECT_TRUE(CFStringGetCString(s, buf, 8, kCFStringEncodingUTF8));
    EXPECT_EQ(CFStringGetCStringPtr(s, kCFStringEncodingASCII), nullptr);
    // The byte FF occurs nowhere in valid UTF-8. Creation returns null, so there is nothing to
    // release.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xFF", kCFStringEncodingUTF8), nullptr);

    CFStringRef upper = str("AUDIO MIDI SETUP"), lower = str("audio midi setup");
    // By code value 'A' (0x41) sorts before 'a' (0x61).
    EXPECT_EQ(CFStringCompare(upper, lower, 0), kCFCompareLessThan);
    EXPECT_EQ(CFStringCompare(upper, lower, kCFCompareCaseInsensitive), kCFCompareEqualTo);
    EXPECT_TRUE(CFEqual(lower, CFSTR("audio midi setup")));
    // Objects that compare equal must hash alike, or a dictionary keyed by value would miss them.
    EXPECT_EQ(CFHash(lower), CFHash(CFSTR("audio midi setup")));
    EXPECT_TRUE(CFStringHasPrefix(upper, CFSTR("AUDIO")));
    EXPECT_TRUE(CFStringHasSuffix(upper, CFSTR("SETUP")));

    CFStringRef number = str("  -42abc");
    // Leading spaces are skipped, the sign is taken and parsing stops at the first non-digit.
    EXPECT_EQ(CFStringGetIntValue(number), -42);
    // The %@ takes a CF object. %5.2f pads 2.50 to five places, which is why two spaces stand
    // before it in the expected text.
    CFStringRef f = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@ %d %s %llu %5.2f %% %x"),
                                             CFSTR("CH"), -7, "x", 1ull << 40, 2.5, 255);
    EXPECT_EQ(text(f), "CH -7 x 1099511627776  2.50 % ff");

    CFMutableStringRef m = CFStringCreateMutable(nullptr, 0);
    CFStringAppend(m, upper);
    CFStringAppendCString(m, "!", kCFStringEncodingUTF8);
    EXPECT_EQ(text(m), "AUDIO MIDI SETUP!");
    // Copying a mutable string takes a snapshot, so the "?" appended next must not show up in the
    // copy.
    CFStringRef copy = CFStringCreateCopy(nullptr, m);
    CFStringAppendCString(m, "?", kCFStringEncodingUTF8);
    EXPECT_EQ(text(copy), "AUDIO MIDI SETUP!");
    // The copy still adds a reference, so upper and same each need their own release in the loop
    // below.
    CFStringRef same = CFStringCreateCopy(nullptr, upper);  // immutable: the same object
    EXPECT_EQ(same, upper);
    for (CFTypeRef o : {(CFTypeRef)s, (CFTypeRef)upper, (CFTypeRef)lower, (CFTypeRef)number, (CFTypeRef)f,
                        (CFTypeRef)m, (CFTypeRef)copy, (CFTypeRef)same})
        CFRelease(o);
}

TEST_F(CFObjectTest, NumbersKeepTheirBitsAndSayWhenAConversionLoses) {
    // As a signed value these bits are -536870911.
    SInt32 status = SInt32(0xE0000001u);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &status);
    UInt32 u = 0;
    // Reading with the signed type into an unsigned variable hands back the same 32 bits.
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt32Type, &u));
    EXPECT_EQ(u, 0xE0000001u);
    SInt64 wide = 0;
    EXPECT_TRUE(CFNumberGetValue(n, kCFNumberSInt64Type, &wide));
    // Widening extends the sign: the result is -536870911 and not 3758096385.
    EXPECT_EQ(wide, SInt64(status));
    SInt8 narrow = 0;
    EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt8Type, &narrow));
    EXPECT_EQ(CFNumberGetType(n), kCFNumberSInt32Type);
    EXPECT_EQ(CFNumberGetByteSize(n), 4);

    double half = 1.5, one = 1.0;
    int i1 = 1;
    CFNumberRef h = CFNumberCreate(nullptr, kCFNumberDoubleType, &half);
    CFNumberRef o = CFNumberCreate(nullptr, kCFNumberFloat64Type, &one);
    CFNumberRef i = CFNumberCreate(nullptr, kCFNumberIntType, &i1);
    SInt32 truncated = 0;
    // A false result does not mean the output was left alone: 1.5 is cut to 1 and stored, and the
    // return value reports the loss.
    EXPECT_FALSE(CFNumberGetValue(h, kCFNumberSInt32Type, &truncated));
    EXPECT_EQ(truncated, 1);
    EXPECT_TRUE(CFNumberIsFloatType(h));
    // Equality goes by value across storage types, so 1.0 as a double equals 1 as an int, and the
    // hashes have to agree.
    EXPECT_TRUE(CFEqual(o, i));
    EXPECT_EQ(CFHash(o), CFHash(i));
    EXPECT_EQ(CFNumberCompare(h, i, nullptr), kCFCompareGreaterThan);
    EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
    for (CFTypeRef x : {(CFTypeRef)n, (CFTypeRef)h, (CFTypeRef)o, (CFTypeRef)i}) CFRelease(x);
}

TEST_F(CFObjectTest, DataCopiesAndGrows) {
    const UInt8 bytes[] = {1, 2, 3, 4};
    CFDataRef d = CFDataCreate(nullptr, bytes, 4);
    // A capacity of 0 sets no limit, which lets the copy grow past the original four bytes.
    CFMutableDataRef m = CFDataCreateMutableCopy(nullptr, 0, d);
    EXPECT_TRUE(CFEqual(d, m));
    CFDataAppendBytes(m, bytes, 2);
    EXPECT_EQ(CFDataGetLength(m), 6);
    EXPECT_FALSE(CFEqual(d, m));
    // The bytes are now 1 2 3 4 1 2 0 0: growing fills with zeros.
    CFDataSetLength(m, 8);
    EXPECT_EQ(CFDataGetBytePtr(m)[7], 0);
    UInt8 out[2] = {};
    CFDataGetBytes(m, CFRangeMake(4, 2), out);
    EXPECT_EQ(out[1], 2);
    CFDataGetBytes(m, CFRangeMake(7, 2), out);  // out of range: untouched
    EXPECT_EQ(out[1], 2);
    // Casting an immutable object does not make it writable; the call answers with null.
    EXPECT_EQ(CFDataGetMutableBytePtr((CFMutableDataRef)d), nullptr);
    CFRelease(d);
    CFRelease(m);
}

TEST_F(CFObjectTest, ArraysRetainWhatTheyHoldWithTypeCallbacksOnly) {
    CFStringRef a = str("a"), b = str("b");
    CFMutableArrayRef arr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(arr, a);
    CFArrayAppendValue(arr, b);
    EXPECT_EQ(CFGetRetainCount(a), 2);
    // The array is now b, a, b and holds two references to b.
    CFArrayInsertValueAtIndex(arr, 0, b);
    EXPECT_EQ(CFArrayGetCount(arr), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, 0), b);
    EXPECT_EQ(CFArrayGetValueAtIndex(arr, 3), nullptr);
    CFStringRef other = str("a");
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(arr, CFRangeMake(0, 3), other), 1);  // equal, not identical
    // The range covers index 2 alone, which is b.
    EXPECT_FALSE(CFArrayContainsValue(arr, CFRangeMake(2, 1), other));
    CFArrayRef copy = CFArrayCreateCopy(nullptr, arr);
    EXPECT_TRUE(CFEqual(copy, arr));
    CFArrayRemoveValueAtIndex(arr, 0);
    // Two elements are left, so index 5 is out of range and must change nothing, including the
    // count checked next.
    CFArrayRemoveValueAtIndex(arr, 5);
    EXPECT_EQ(CFGetRetainCount(b), 4);  // ours, once in the array, twice in the copy
    // Replacing slot 0 releases the a that was there, leaving our reference and the copy's.
    CFArraySetValueAtIndex(arr, 0, b);
    EXPECT_EQ(CFGetRetainCount(a), 2);

    const void* plain[] = {a, b};
    // With null callbacks the array neither retains its elements nor compares them by content, so
    // an equal string at another address is not found.
    CFArrayRef weak = CFArrayCreate(nullptr, plain, 2, nullptr);
    EXPECT_EQ(CFGetRetainCount(a), 2);
    EXPECT_EQ(CFArrayGetFirstIndexOfValue(weak, CFRangeMake(0, 2), other), kCFNotFound);
    for (CFTypeRef x : {(CFTypeRef)arr, (CFTypeRef)copy, (CFTypeRef)weak, (CFTypeRef)other}) CFRelease(x);
    EXPECT_EQ(CFGetRetainCount(a), 1);
    EXPECT_EQ(CFGetRetainCount(b), 1);
    CFRelease(a);
    CFRelease(b);
}

TEST_F(CFObjectTest, DictionariesFindKeysByValueAndAddReplaceOrSet) {
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    // Two separate objects with equal text, so every hit through sameKey proves a lookup by value.
    CFStringRef key = str("deviceUID"), sameKey = str("deviceUID");
    CFStringRef v1 = str("CH -1"), v2 = str("CH -2");
    CFDictionaryAddValue(d, key, v1);
    CFDictionaryAddValue(d, sameKey, v2);  // present: add changes nothing
    EXPECT_EQ(CFDictionaryGetValue(d, sameKey), v1);
    CFDictionaryReplaceValue(d, CFSTR("missing"), v2);  // absent: replace changes nothing
    EXPECT_FALSE(CFDictionaryContainsKey(d, CFSTR("missing")));
    // Setting a present key swaps the value, releasing v1 and retaining v2, but keeps the key
    // object already stored. That is why keys[0] below is key and not sameKey.
    CFDictionarySetValue(d, sameKey, v2);
    EXPECT_EQ(CFDictionaryGetValue(d, key), v2);
    EXPECT_EQ(CFGetRetainCount(v1), 1);
    EXPECT_EQ(CFGetRetainCount(v2), 2);
    CFDictionarySetValue(d, CFSTR("MixerKnob"), kCFBooleanTrue);
    EXPECT_EQ(CFDictionaryGetCount(d), 2);
    // The call takes no size, so both arrays need room for the full count, two here.
    const void* keys[2];
    const void* values[2];
    CFDictionaryGetKeysAndValues(d, keys, values);
    EXPECT_EQ(keys[0], key);  // insertion order
    EXPECT_EQ(values[1], kCFBooleanTrue);
    const void* found = nullptr;
    EXPECT_TRUE(CFDictionaryGetValueIfPresent(d, CFSTR("MixerKnob"), &found));
    EXPECT_TRUE(CFDictionaryContainsValue(d, v2));

    CFDictionaryRef copy = CFDictionaryCreateCopy(nullptr, d);
    EXPECT_TRUE(CFEqual(copy, d));
    CFDictionaryRemoveValue(d, sameKey);
    EXPECT_FALSE(CFEqual(copy, d));
    EXPECT_EQ(CFGetRetainCount(v2), 2);  // ours and the copy's
    CFDictionaryRemoveAllValues(d);
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    for (CFTypeRef x :
         {(CFTypeRef)d, (CFTypeRef)copy, (CFTypeRef)key, (CFTypeRef)sameKey, (CFTypeRef)v1, (CFTypeRef)v2})
        CFRelease(x);
}
