/*
 * Checks the string class, from how it sizes its storage to editing, parsing and conversion, and
 * then the free functions for character classes, comparison and formatting beside it. Most tests
 * run a table of inputs with expected results, and many start the output with old content so that
 * a result left unwritten is noticed. The capacity figures follow from a few growth rules, and a
 * change to one of those moves several numbers at once. Null pointers, negative counts and text
 * that overlaps its own buffer are ordinary inputs here and must have defined results.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "KVString.h"

namespace {

// Opens the protected capacity to the tests; the inherited constructors let the cases be written
// as for the base class.
class Str : public KVString {
  public:
    using KVString::KVString;
    int capacity() const { return m_capacity; }
};

std::string text(const KVString& s) {
    // Built from the stored length rather than up to the first zero, so a length that disagrees
    // with the text shows up.
    return std::string(s.getCharPointer(), size_t(s.getLength()));
}

TEST(KVString, CapacityOfEachConstruction) {
    struct Case {
        Str s;
        int length;
        int capacity;
    };
    // Storage is the length plus 33: 3 gives 36 and 5 gives 38. Five zero characters reserve 38
    // bytes but the length is 0, since the text ends at its first zero. A negative count is taken
    // as 0, and so is a null pointer.
    const Case cases[] = {
        {Str(), 0, 33},        {Str("abc"), 3, 36},   {Str(static_cast<const char*>(nullptr)), 0, 33},
        {Str('x', 5), 5, 38},  {Str('\0', 5), 0, 38}, {Str('x', 0), 0, 33},
        {Str('x', -4), 0, 33},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.s.getLength(), c.length) << text(c.s);
        EXPECT_EQ(c.s.capacity(), c.capacity) << text(c.s);
    }
    Str copy(Str("hello"));
    EXPECT_EQ(copy.capacity(), 38);
    EXPECT_EQ(Str('x', 3).strcmp("xxx"), 0);
}

TEST(KVString, CapacityAfterEachGrowthRule) {
    Str s;
    s += "abc";
    EXPECT_EQ(s.getLength(), 3);
    EXPECT_EQ(s.capacity(), 33);

    Str t;
    // The size n passed to setSize() leaves n + 1 bytes, one more for the terminator, so 42 gives
    // a capacity of 43.
    t += std::string(40, 'a').c_str();  // 0 + 40 >= 33: setSize(42)
    EXPECT_EQ(t.getLength(), 40);
    EXPECT_EQ(t.capacity(), 43);

    Str u;
    u.setSize(40);
    EXPECT_EQ(u.capacity(), 41);
    u.assign(std::string(40, 'b').c_str());  // fits with its terminator: reused
    EXPECT_EQ(u.capacity(), 41);
    // Appending one character asks for twice the length when the buffer is full: 2 * 40 = 80, so
    // 81 bytes. Repeated appends thus do not reallocate each time.
    u += 'x';  // 41 <= 41: setSize(80)
    EXPECT_EQ(u.capacity(), 81);
    EXPECT_EQ(u.getLength(), 41);

    Str v("ab");
    // A fresh buffer follows the rule of construction, 50 + 33 = 83. Shorter text then reuses it,
    // and clear() goes back to 33.
    v.assign(std::string(50, 'c').c_str());  // 51 > 35: a fresh buffer
    EXPECT_EQ(v.capacity(), 83);
    v.assign("short");
    EXPECT_EQ(v.capacity(), 83);
    v.clear();
    EXPECT_EQ(v.capacity(), 33);
    EXPECT_TRUE(v.isEmpty());

    Str w;
    w.setSize(10);  // never shrinks
    EXPECT_EQ(w.capacity(), 33);
    w.setSize(-5);
    EXPECT_EQ(w.capacity(), 33);
    w.toString(-12345);
    EXPECT_EQ(w.capacity(), 33);
    EXPECT_EQ(w.strcmp("-12345"), 0);
}

TEST(KVString, AppendingItsOwnTextIsSafe) {
    const std::string a = "0123456789012345678901234567890";
    Str s(a.c_str());
    // The 31 characters have 64 bytes, and 62 plus the terminator fit. The source's terminator is
    // where the first appended byte goes, so the length has to be known before copying, or the
    // copy would chase its own end.
    s += s.getCharPointer();  // fits: no growth
    std::string expected = a + a;
    EXPECT_EQ(text(s), expected);
    // Another 52 characters make 114, which exceeds the 64 bytes. The old buffer holds the source
    // and may be freed only after the copy.
    s += s.getCharPointer() + 10;  // grows while reading from the old buffer
    expected += expected.substr(10);
    EXPECT_EQ(text(s), expected);
    // Source and target overlap with the source ahead, so the bytes must move as if copied front
    // to back.
    s.assign(s.getCharPointer() + 5);
    EXPECT_EQ(text(s), expected.substr(5));
}

TEST(KVString, SetLengthPadsOrCuts) {
    KVString s("ab");
    s.setLength(5);
    EXPECT_EQ(text(s), "ab   ");
    s.setLength(1);
    EXPECT_EQ(text(s), "a");
    s.setLength(-3);
    EXPECT_EQ(text(s), "");
    Str t;
    // The characters alone would fit in 33 bytes, but the terminator needs a 34th.
    t.setLength(33);  // exactly the capacity: grows so the terminator fits
    EXPECT_EQ(t.getLength(), 33);
    EXPECT_GT(t.capacity(), 33);
}

TEST(KVString, Replace) {
    struct Case {
        const char* in;
        const char* from;
        const char* to;
        const char* out;
    };
    // The search goes from left to right and continues after the inserted text, so replacing "a"
    // by "aa" ends, and "aaa" with "aa" to "b" gives "ba". An empty pattern changes nothing.
    const Case cases[] = {
        {"banana", "a", "aa", "baanaanaa"}, {"banana", "an", "", "ba"},
        {"banana", "", "x", "banana"},      {"", "a", "b", ""},
        {"aaa", "aa", "b", "ba"},           {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "x", "y", "abc"},
    };
    for (const Case& c : cases) {
        KVString s(c.in);
        s.replace(c.from, c.to);
        EXPECT_EQ(text(s), c.out) << c.in << " " << c.from << " -> " << c.to;
    }
    KVString s("abc");
    // A null replacement deletes the match as an empty one would; a null pattern leaves the string
    // alone.
    s.replace("b", nullptr);
    EXPECT_EQ(text(s), "ac");
    s.replace(nullptr, "x");
    EXPECT_EQ(text(s), "ac");
}

TEST(KVString, GetToken) {
    struct Case {
        const char* in;
        const char* delimiters;
        bool found;
        const char* token;
        const char* rest;
    };
    // Delimiters in front are skipped, the token runs to the next one, and that single delimiter
    // is dropped with it: "a,,b" leaves ",b". Each character of the delimiter string counts by
    // itself. When no token is found the string stays whole and the token is emptied.
    const Case cases[] = {
        {",,x,y", ",", true, "x", "y"},
        {"x", ",", true, "x", ""},
        {",,,", ",", false, "", ",,,"},
        {"", ",", false, "", ""},
        {",,x", ",", true, "x", ""},  // a token at the very end leaves
                                      // nothing
        {"a b;c", " ;", true, "a", "b;c"},
        {"a,,b", ",", true, "a", ",b"},
    };
    for (const Case& c : cases) {
        KVString s(c.in), token("old");
        EXPECT_EQ(s.getToken(KVString(c.delimiters), token), c.found) << c.in;
        EXPECT_EQ(text(token), c.token) << c.in;
        EXPECT_EQ(text(s), c.rest) << c.in;
    }
}

TEST(KVString, SubstringLeftRight) {
    KVString abc("abc"), out("old");
    struct Case {
        int start, count;
        const char* out;
    };
    // A count beyond the end is cut to what is there. A start at or past the end, or below zero,
    // gives an empty result.
    for (Case c : {Case{0, 2, "ab"}, Case{1, 10, "bc"}, Case{3, 1, ""}, Case{4, 1, ""}, Case{-1, 2, ""},
                   Case{1, 0, ""}}) {
        abc.substring(out, c.start, c.count);
        EXPECT_EQ(text(out), c.out) << c.start << "," << c.count;
    }
    abc.left(out, 2);
    EXPECT_EQ(text(out), "ab");
    abc.right(out, 10);
    EXPECT_EQ(text(out), "abc");
    abc.right(out, 2);
    EXPECT_EQ(text(out), "bc");
    abc.right(out, -2);
    EXPECT_EQ(text(out), "");
    KVString self("hello");
    // Source and result are the same object, so the characters must be taken before the result is
    // overwritten.
    self.substring(self, 1, 3);
    EXPECT_EQ(text(self), "ell");
}

TEST(KVString, TrimCaseAndMatch) {
    // The bytes 0xA0 and 0x85 are trimmed like blanks, as they belong to the space class tested
    // further down. The blank between x and y stays.
    KVString s("\t \xA0 x y \x85\r\n");
    s.trimLeft();
    EXPECT_EQ(text(s), "x y \x85\r\n");
    s.trimRight();
    EXPECT_EQ(text(s), "x y");
    KVString m("MiXeD 1");
    m.lowercase();
    EXPECT_EQ(text(m), "mixed 1");
    m.uppercase();
    EXPECT_EQ(text(m), "MIXED 1");
    // Gives the index of the match, with case respected, and -1 for no match or null.
    EXPECT_EQ(m.match("XED"), 2);
    EXPECT_EQ(m.match("xed"), -1);
    EXPECT_EQ(m.match(nullptr), -1);
    EXPECT_EQ(m.stricmp("mixed 1"), 0);
    EXPECT_LT(m.strcmp("N"), 0);
}

TEST(KVString, CompareAndEquality) {
    KVString a("apple"), b("banana"), a2("apple");
    KVObject plain;
    EXPECT_EQ(a.compare(b), -1);
    EXPECT_EQ(b.compare(a), 1);
    EXPECT_EQ(a.compare(a2), 0);
    // An object that is not a string compares as equal instead of being read as one.
    EXPECT_EQ(a.compare(plain), 0);
    EXPECT_TRUE(a == a2);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a.isEqual(b));  // equality of strings is operator==, not isEqual
}

TEST(KVString, PrintfIsCutAt2047Bytes) {
    KVString s("old text");
    s.printf("%s-%d", "n", 42);
    EXPECT_EQ(text(s), "n-42");
    std::string big(3000, 'z');
    s.printf("%s", big.c_str());
    // Longer output is cut, not refused; with its terminator it takes 2048 bytes.
    EXPECT_EQ(s.getLength(), 2047);
    EXPECT_EQ(text(s), big.substr(0, 2047));
}

TEST(KVString, NumbersInAndOut) {
    KVString s;
    s.toString(short(-7));
    EXPECT_EQ(text(s), "-7");
    // The magnitude of INT_MIN does not fit in an int, so a conversion that negates first would
    // overflow.
    s.toString(INT_MIN);
    EXPECT_EQ(text(s), "-2147483648");

    struct Scan {
        const char* in;
        int value;
    };
    // Leading blanks and a sign are accepted, reading stops at the first other character, and
    // values out of range stay at INT_MAX or INT_MIN.
    for (Scan c : {Scan{"42abc", 42}, Scan{"  -7", -7}, Scan{"abc", 0}, Scan{"", 0}, Scan{"+3", 3},
                   Scan{"99999999999", INT_MAX}, Scan{"-99999999999", INT_MIN}}) {
        EXPECT_EQ(KVString(c.in).scanInt(), c.value) << c.in;
    }

    struct Numeric {
        const char* in;
        double value;
    };
    // Suffixes in either case scale the number: M by a million, T by a thousand. A k changes
    // nothing, so "48 kHz" is 48. Blanks are dropped before reading, which turns "1 2" into 12.
    for (Numeric c : {Numeric{"1.5k", 1.5}, Numeric{"2M", 2e6}, Numeric{"3T", 3000}, Numeric{"4m", 4e6},
                      Numeric{"5t", 5000}, Numeric{"-4.5e2", -450}, Numeric{"abc", 0}, Numeric{"1 2", 12},
                      Numeric{"48 kHz", 48}, Numeric{"", 0}}) {
        EXPECT_DOUBLE_EQ(KVString(c.in).asNumeric(), c.value) << c.in;
    }
    // Only the first 256 bytes count.
    std::string longNumber = std::string(256, '1') + "M";
    // 255 digits are read, and the M behind them is cut off, so it does not multiply the value.
    EXPECT_DOUBLE_EQ(KVString(longNumber.c_str()).asNumeric(), std::atof(std::string(255, '1').c_str()));
}

TEST(KVString, CopyString) {
    KVString s("hello");
    char out[16];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(s.copyString(out, -1), out);
    EXPECT_STREQ(out, "hello");
    std::memset(out, '#', sizeof out);
    // The limit counts characters without the terminator, so the target needs one byte more: a
    // limit of 3 writes four bytes and leaves out[4] alone. A limit of -1 copies everything, while
    // -2 writes nothing.
    s.copyString(out, 5);
    EXPECT_STREQ(out, "hello");
    std::memset(out, '#', sizeof out);
    s.copyString(out, 3);
    EXPECT_STREQ(out, "hel");
    EXPECT_EQ(out[4], '#');
    std::memset(out, '#', sizeof out);
    s.copyString(out, -2);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(s.copyString(nullptr, 3), nullptr);
    // Without a target the copy is a new array, which the caller releases.
    char* copy = s.copyString();
    EXPECT_STREQ(copy, "hello");
    delete[] copy;
}

TEST(KVString, HexAndLengthPrefixedForms) {
    struct Hex {
        const char* in;
        const char* out;
    };
    // A byte such as 0xA5 is negative as a signed char and has to be widened without its sign to
    // give two digits.
    for (Hex c : {Hex{"\xA5", "A5"}, Hex{"\x0F", "0F"}, Hex{"ab", "6162"}, Hex{"", ""}}) {
        KVString s(c.in), out("junk");
        s.toHexString(out);
        EXPECT_EQ(text(out), c.out);
    }

    unsigned char p[256];
    KVString("abc").toStr255(p);
    EXPECT_EQ(p[0], 3);
    // Byte 0 holds the length and the text starts at byte 1. The four bytes compared include the
    // zero after it.
    EXPECT_EQ(std::memcmp(p + 1, "abc", 4), 0);
    KVString back("xx");
    back.asString(p);
    EXPECT_EQ(text(back), "abc");

    KVString longText(std::string(300, 'q').c_str());
    longText.toStr255(p);
    // Byte 0 gives the length up to 255, but the text fills p[1] to p[253] and a zero stands at
    // p[254]. The 254 characters below are cut to 253 in the same way.
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[253], 'q');
    EXPECT_EQ(p[254], 0);
    KVString t254(std::string(254, 'r').c_str());
    t254.toStr255(p);
    EXPECT_EQ(p[0], 254);
    EXPECT_EQ(p[254], 0);
    back.asString(p);  // reads what byte 0 says; the zero byte is part of it
    EXPECT_EQ(back.getLength(), 254);
}

// The byte sets as the character classes define them.
std::set<int> spaces() {
    std::set<int> s{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20};
    for (int b = 0x81; b <= 0x90; ++b)
        if (b != 0x86) s.insert(b);
    for (int b = 0x93; b <= 0xA0; ++b) s.insert(b);
    return s;
}

std::set<int> letters() {
    std::set<int> s;
    for (int b = 'a'; b <= 'z'; ++b) s.insert(b);
    for (int b = 'A'; b <= 'Z'; ++b) s.insert(b);
    const char* latin1 =
        "\xC0\xC1\xC2\xC4\xC7\xC8\xC9\xCA\xCB\xCC\xCD\xCE\xD2\xD3\xD4\xD6\xD9\xDA\xDB\xDC\xDF"
        "\xE0\xE1\xE2\xE4\xE7\xE8\xE9\xEA\xEB\xEC\xED\xEE\xF2\xF3\xF4\xF6\xF9\xFA\xFB\xFC";
    // Without the cast these bytes would enter as negative numbers where char is signed, and would
    // not match the 0 to 255 of the loop below.
    for (const char* p = latin1; *p; ++p) s.insert(static_cast<unsigned char>(*p));
    return s;
}

TEST(CharacterClasses, AllBytes) {
    const std::set<int> sp = spaces(), al = letters();
    // A set drops duplicates, so the sum of 52 plain and 41 accented letters also proves that the
    // table has none.
    ASSERT_EQ(al.size(), 52u + 41u);
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        EXPECT_EQ(cfIsSpace(c), sp.count(b) == 1) << std::hex << b;
        EXPECT_EQ(cfIsAlpha(c), al.count(b) == 1) << std::hex << b;
        EXPECT_EQ(cfIsDigit(c), b >= '0' && b <= '9') << std::hex << b;
        // Digits do not count as symbol characters here, whereas kvIscsym() below accepts '7'.
        EXPECT_EQ(cfIsCSymbol(c), al.count(b) == 1 || b == '_') << std::hex << b;
        // Case is folded for A to Z alone, by adding 32; accented letters come back unchanged.
        EXPECT_EQ(cfToLower(c), b >= 'A' && b <= 'Z' ? char(b + 32) : c) << std::hex << b;
    }
    EXPECT_TRUE(kvIscsym('_'));
    EXPECT_TRUE(kvIscsym('7'));
    EXPECT_TRUE(kvIscsym('q'));
    EXPECT_FALSE(kvIscsym('-'));
    EXPECT_FALSE(kvIscsym(0xD1));  // not a letter in the C locale
    EXPECT_FALSE(kvIscsym(-1));
}

// The comparisons may return any magnitude, so their results are reduced to a sign first.
int sign(int r) {
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

TEST(CaseInsensitive, Comparisons) {
    struct Case {
        const char* a;
        const char* b;
        int n;  // for the n forms
        int cfN, cf, kv, kvN;
    };
    // The last row shows the direction of folding. The underscore is 0x5F: the cf functions
    // compare it with "a" as 0x61 and find it smaller, the kv functions with "A" as 0x41 and find
    // it larger. The two families also differ on two null pointers, which are equal for cf and
    // give -1 for kv.
    const Case cases[] = {
        {"Audio", "AUDIO", 10, 0, 0, 0, 0},  {"ab", "abc", 10, -1, -1, -1, -1}, {"abc", "ab", 10, 1, 1, 1, 1},
        {"abc", "abd", 2, 0, -1, -1, 0},     {"abc", "ABD", 3, -1, -1, -1, -1}, {"", "", 5, 0, 0, 0, 0},
        {"x", "y", 0, 0, -1, -1, 0},         {"\xE9", "a", 1, 1, 1, 1, 1},  // compared as unsigned bytes
        {nullptr, nullptr, 3, 0, 0, -1, -1}, {nullptr, "a", 3, -1, -1, -1, -1}, {"a", nullptr, 3, 1, 1, 1, 1},
        {"_", "a", 1, -1, -1, 1, 1},  // "_" lies between the upper and the lower letters
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, so null gets a word of its own.
        SCOPED_TRACE(std::string(c.a ? c.a : "null") + " / " + (c.b ? c.b : "null"));
        EXPECT_EQ(sign(cfStrnicmp(c.a, c.b, c.n)), c.cfN);
        EXPECT_EQ(sign(cfStricmp(c.a, c.b)), c.cf);
        EXPECT_EQ(sign(kvStricmp(c.a, c.b)), c.kv);
        EXPECT_EQ(sign(kvStrnicmp(c.a, c.b, c.n)), c.kvN);
    }
}

TEST(CStrings, SPrintfNeverWritesPastItsLimit) {
    // The 64 bytes beyond the limit are filled with a mark that reveals a write past it.
    static char out[kQsSPrintfLimit + 64];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(qsSPrintf(out, "%d:%s", 7, "x"), 3);
    EXPECT_STREQ(out, "7:x");
    std::string big(5000, 'w');
    std::memset(out, '#', sizeof out);
    // The result is the number of characters stored, not the 5000 the text would have needed, as
    // snprintf would report.
    EXPECT_EQ(qsSPrintf(out, "%s", big.c_str()), kQsSPrintfLimit - 1);
    EXPECT_EQ(out[kQsSPrintfLimit - 1], 0);
    EXPECT_EQ(out[kQsSPrintfLimit], '#');

    // The array has room to spare because qs_strcat() is given no size; the caller must make sure
    // that the joined text fits.
    char s[16] = "ab";
    EXPECT_EQ(qs_strcat(s, "cd"), s);
    EXPECT_STREQ(s, "abcd");
    qs_strcat(s, nullptr);
    EXPECT_STREQ(s, "abcd");
}

}  // namespace
