/*
 * Keeps string text as UTF-8 bytes and converts at the edges, so callers can use other encodings
 * or UTF-16 units. Bytes given to the Create and append calls pass through decode, which refuses
 * what does not fit the encoding; they leave through encode or, one character at a time,
 * encodeOne. Lengths and ranges count UTF-16 units, so the range functions first expand the whole
 * text with utf16 and index into the result. Constants stay in a locked table for the life of the
 * process, while the Create functions return a reference that the caller must release.
 */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "CFRuntime.h"

struct __CFString : __CFObject {
    explicit __CFString(std::string t, bool isMutable = false, bool isCounted = true)
        : __CFObject(isCounted), text(std::move(t)), mutableString(isMutable) {}
    CFTypeID typeID() const override { return kCFTypeIDString; }
    bool equal(const __CFObject* other) const override {
        return text == static_cast<const __CFString*>(other)->text;
    }
    CFHashCode hash() const override { return CFHashCode(std::hash<std::string>()(text)); }
    std::string describe() const override { return text; }
    std::string text;  // UTF-8
    // Gates the append functions, and tells CFStringCreateCopy whether the object can be shared or
    // its text has to be duplicated.
    bool mutableString;
};

namespace {

const __CFString* str(CFStringRef s) {
    return static_cast<const __CFString*>(s);
}

bool isAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Latin-1 (and the ASCII part of Mac Roman) to UTF-8.
std::string fromLatin1(const unsigned char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            out += char(c);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation byte:
            // 0xE9 becomes C3 A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// UTF-8 to Latin-1; false for characters beyond it.
bool toLatin1(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out += char(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size() && c <= 0xC3) {
            // Lead bytes up to C3 cover the characters below 0x100. For C3 A9, (3 << 6) | 0x29
            // gives 0xE9; the ++i consumes the second byte.
            out += char(((c & 0x1F) << 6) | (s[++i] & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// Takes the sequence length from each lead byte and then checks the continuation bytes. A stray
// continuation byte gets length 0 and fails, and so does a cut-off sequence: E2 82 alone needs
// three bytes but has two.
bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        size_t n = c < 0x80             ? 1
                   : (c & 0xE0) == 0xC0 ? 2
                   : (c & 0xF0) == 0xE0 ? 3
                   : (c & 0xF8) == 0xF0 ? 4
                                        : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// On false, out may still hold the rejected bytes, so callers must drop it. An encoding without a
// case fails.
bool decode(const unsigned char* bytes, size_t n, CFStringEncoding encoding, std::string& out) {
    switch (encoding) {
        case kCFStringEncodingUTF8:
            out.assign(reinterpret_cast<const char*>(bytes), n);
            return validUtf8(out);
        case kCFStringEncodingASCII:
            out.assign(reinterpret_cast<const char*>(bytes), n);
            return isAscii(out);
        case kCFStringEncodingISOLatin1:
        case kCFStringEncodingMacRoman:
            out = fromLatin1(bytes, n);
            return true;
        default:
            return false;
    }
}

bool encode(const std::string& text, CFStringEncoding encoding, std::string& out) {
    switch (encoding) {
        case kCFStringEncodingUTF8:
            out = text;
            return true;
        case kCFStringEncodingASCII:
            out = text;
            return isAscii(text);
        case kCFStringEncodingISOLatin1:
        case kCFStringEncodingMacRoman:
            return toLatin1(text, out);
        default:
            return false;
    }
}

// printf with %@ for CF objects, one conversion at a time.
std::string format(const char* fmt, va_list args) {
    std::string out;
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // start marks the percent sign so that the whole directive can be handed to snprintf:
        // "%5.2f" is scanned past "5.2", has no length and converts with f. The loops test *p
        // before strchr because strchr also finds the terminating zero, which would carry p past
        // the end of the format.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        while (*p && std::strchr("-+ #0123456789.*", *p)) ++p;
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
        // At the end of the format conv is 0 and p stays on the terminator; the default case then
        // copies the incomplete directive out as text.
        char conv = *p ? *p++ : 0;
        std::string directive(start, p);
        if (directive.find('*') != std::string::npos) {
            out += directive;  // widths from arguments are not supported
            continue;
        }
        char buf[512];
        int n = 0;
        switch (conv) {
            case '@':
                // Any width or flags before the @ have no effect. The continue goes on with the
                // outer loop and skips the append from buf.
                out += cfDescribe(va_arg(args, CFTypeRef));
                continue;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c':
                // The length prefix decides which type va_arg reads, and it has to match what was
                // passed or later arguments are read wrongly. The h and hh forms use int, since
                // smaller integers are promoted in a variable argument list.
                if (length == "ll" || length == "q" || length == "j")
                    n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, long long));
                else if (length == "l" || length == "z" || length == "t")
                    n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, long));
                else
                    n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, int));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                if (length == "L")
                    n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, long double));
                else
                    n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, double));
                break;
            case 's': {
                const char* s = va_arg(args, const char*);
                n = std::snprintf(buf, sizeof buf, directive.c_str(), s ? s : "(null)");
                break;
            }
            case 'p':
                n = std::snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, void*));
                break;
            default:
                out += directive;
                continue;
        }
        // snprintf returns the length the full result would have had, not what it stored. A result
        // of 600 characters is therefore cut to the 511 that buf holds beside its terminator, and
        // a negative result adds nothing.
        if (n > 0) out.append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
    }
    return out;
}

}  // namespace

CFTypeID CFStringGetTypeID(void) {
    return kCFTypeIDString;
}

// Interns by content: equal text gives the same pointer each time. The mutex and the table are
// allocated on first use and never destroyed, so this can run during static initialisation or at
// exit, whatever order other files are set up in.
CFStringRef __CFStringMakeConstantString(const char* cStr) {
    static std::mutex* m = new std::mutex;
    static std::map<std::string, __CFString*>* table = new std::map<std::string, __CFString*>;
    std::lock_guard<std::mutex> g(*m);
    std::string key = cStr ? cStr : "";
    auto it = table->find(key);
    if (it != table->end()) return it->second;
    __CFString* s = new __CFString(key, false, false);
    // The table hands out the same pointer again later, so a release by one user must not free it.
    s->immortal = true;
    (*table)[key] = s;
    return s;
}

// Returns null for null input and for bytes that are not valid in the encoding; otherwise the
// caller owns the new string.
CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
    if (!cStr) return nullptr;
    std::string text;
    if (!decode(reinterpret_cast<const unsigned char*>(cStr), std::strlen(cStr), encoding, text))
        return nullptr;
    return new __CFString(std::move(text));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
    // A null pointer is accepted only with a count of zero, which makes an empty string. The bytes
    // need no terminator and may contain zeros.
    if (numBytes < 0 || (!bytes && numBytes)) return nullptr;
    std::string text;
    if (!decode(bytes, size_t(numBytes), encoding, text)) return nullptr;
    return new __CFString(std::move(text));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef s) {
    if (!s) return nullptr;
    // An immutable string cannot change, so another reference serves as the copy. A mutable one is
    // duplicated, so later appends don't show in the copy. Either way the caller has one reference
    // to release.
    if (!str(s)->mutableString) return static_cast<CFStringRef>(CFRetain(s));
    return new __CFString(str(s)->text);
}

CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef, CFTypeRef, CFStringRef fmt,
                                                 va_list arguments) {
    if (!fmt) return nullptr;
    va_list copy;
    // format advances the list it reads, so it works on a copy and the caller's list stays where
    // it was.
    va_copy(copy, arguments);
    std::string text = format(str(fmt)->text.c_str(), copy);
    va_end(copy);
    return new __CFString(std::move(text));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFTypeRef options, CFStringRef fmt, ...) {
    va_list args;
    va_start(args, fmt);
    CFStringRef s = CFStringCreateWithFormatAndArguments(alloc, options, fmt, args);
    va_end(args);
    return s;
}

// The length argument sets no limit; the text grows as needed.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) {
    return new __CFString(std::string(), true);
}

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef s) {
    return new __CFString(s ? str(s)->text : std::string(), true);
}

// Does nothing when either string is null or the target is immutable.
void CFStringAppend(CFMutableStringRef s, CFStringRef appended) {
    if (s && appended && s->mutableString) s->text += str(appended)->text;
}

void CFStringAppendCString(CFMutableStringRef s, const char* cStr, CFStringEncoding encoding) {
    if (!s || !cStr || !s->mutableString) return;
    // Decoding goes to a separate string first, so that invalid bytes leave s unchanged instead of
    // half appended.
    std::string text;
    if (decode(reinterpret_cast<const unsigned char*>(cStr), std::strlen(cStr), encoding, text))
        s->text += text;
}

// Counts UTF-16 units without converting: a two-byte character such as C3 A9 counts 1, a four-byte
// one counts 2. The result fits the ranges taken by CFStringGetCharacters and CFStringGetBytes.
CFIndex CFStringGetLength(CFStringRef s) {
    if (!s) return 0;
    CFIndex n = 0;
    for (unsigned char c : str(s)->text) {
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        n += (c & 0xF8) == 0xF0 ? 2 : 1;   // beyond the basic plane: a surrogate pair
    }
    return n;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!s || !buffer || bufferSize <= 0) return false;
    std::string out;
    // The >= keeps room for the terminator: five bytes of text need a buffer of six. On failure
    // the buffer is not touched.
    if (!encode(str(s)->text, encoding, out) || CFIndex(out.size()) >= bufferSize) return false;
    std::memcpy(buffer, out.c_str(), out.size() + 1);
    return true;
}

// Lends a pointer into the string's own storage, so it is good only until the string is changed or
// freed. Null means that the encoding would need a conversion, and the caller has to use
// CFStringGetCString instead.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding) {
    if (!s) return nullptr;
    if (encoding == kCFStringEncodingUTF8 || (encoding == kCFStringEncodingASCII && isAscii(str(s)->text)))
        return str(s)->text.c_str();
    return nullptr;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
    // units, below the six allowed. The terminator is not included, so callers add one.
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
    // A null string compares as empty. The conditional yields a temporary, which the reference
    // keeps alive until the function returns.
    const std::string& x = a ? str(a)->text : std::string();
    const std::string& y = b ? str(b)->text : std::string();
    int r;
    if (options & kCFCompareCaseInsensitive) {
        r = 0;
        for (size_t i = 0; r == 0 && i < std::min(x.size(), y.size()); ++i)
            r = std::tolower((unsigned char)x[i]) - std::tolower((unsigned char)y[i]);
        // When the shared part is equal the shorter string sorts first, so "abc" comes before
        // "ABCD".
        if (r == 0) r = x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    } else {
        // Compares bytes, which for UTF-8 gives the same order as comparing code points.
        r = x.compare(y);
    }
    return r < 0 ? kCFCompareLessThan : r > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

Boolean CFStringHasPrefix(CFStringRef s, CFStringRef prefix) {
    // rfind with position 0 can match only at the start, so the rest of the text is not searched.
    // An empty prefix matches.
    return s && prefix && str(s)->text.rfind(str(prefix)->text, 0) == 0;
}

Boolean CFStringHasSuffix(CFStringRef s, CFStringRef suffix) {
    if (!s || !suffix) return false;
    const std::string& t = str(s)->text;
    const std::string& x = str(suffix)->text;
    // The size test has to come first: with a longer suffix the unsigned subtraction would wrap
    // around.
    return t.size() >= x.size() && t.compare(t.size() - x.size(), x.size(), x) == 0;
}

SInt32 CFStringGetIntValue(CFStringRef s) {
    if (!s) return 0;
    // Parsing skips leading white space and stops at the first character that doesn't belong to
    // the number: "42px" gives 42, and text without a leading number gives 0.
    return SInt32(std::strtol(str(s)->text.c_str(), nullptr, 10));
}

// --- UTF-16 and encodings

namespace {

// The string's code points (its text is valid UTF-8).
std::vector<uint32_t> codePoints(const std::string& s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For
        // E2 82 AC the value goes 2, 0x82, 0x20AC.
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::vector<UniChar> utf16(const std::string& s) {
    std::vector<UniChar> out;
    for (uint32_t cp : codePoints(s)) {
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction into two halves of ten. U+1F600 leaves
            // 0xF600, which gives D83D and DE00.
            cp -= 0x10000;
            out.push_back(UniChar(0xD800 | (cp >> 10)));
            out.push_back(UniChar(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(UniChar(cp));
        }
    }
    return out;
}

// The reverse of codePoints: U+20AC is written as E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The bytes of one character in the encoding; false when it has none.
bool encodeOne(uint32_t cp, CFStringEncoding encoding, std::string& out) {
    out.clear();
    switch (encoding) {
        case kCFStringEncodingUTF8:
            appendUtf8(out, cp);
            return true;
        case kCFStringEncodingASCII:
            if (cp >= 0x80) return false;
            out += char(cp);
            return true;
        case kCFStringEncodingISOLatin1:
        case kCFStringEncodingMacRoman:
            if (cp >= 0x100) return false;
            out += char(cp);
            return true;
        default:
            return false;
    }
}

}  // namespace

// A marker to compare against. It points at no object and must not be dereferenced.
const CFAllocatorRef kCFAllocatorNull = reinterpret_cast<CFAllocatorRef>(uintptr_t(1));

// Copies the bytes despite its name, so the string does not depend on the buffer after the call.
CFStringRef CFStringCreateWithCStringNoCopy(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding,
                                            CFAllocatorRef) {
    return CFStringCreateWithCString(alloc, cStr, encoding);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* chars, CFIndex numChars) {
    if (numChars < 0 || (!chars && numChars)) return nullptr;
    std::string text;
    for (CFIndex i = 0; i < numChars; ++i) {
        uint32_t u = chars[i];
        if (u >= 0xD800 && u < 0xDC00) {
            // A high surrogate must be followed by a low one, and a low one may not stand alone;
            // otherwise the result is null. D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, and ++i skips the second half.
            if (i + 1 >= numChars || chars[i + 1] < 0xDC00 || chars[i + 1] >= 0xE000) return nullptr;
            u = 0x10000 + ((u - 0xD800) << 10) + (chars[++i] - 0xDC00);
        } else if (u >= 0xDC00 && u < 0xE000) {
            return nullptr;
        }
        appendUtf8(text, u);
    }
    return new __CFString(std::move(text));
}

void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* buffer) {
    if (!s || !buffer || range.location < 0 || range.length <= 0) return;
    std::vector<UniChar> units = utf16(str(s)->text);
    // All or nothing: a range that runs past the end leaves the buffer as it was, with no sign to
    // the caller, who should check against CFStringGetLength.
    if (size_t(range.location) + size_t(range.length) > units.size()) return;
    std::memcpy(buffer, units.data() + range.location, size_t(range.length) * sizeof(UniChar));
}

// Returns the UTF-16 units converted, while usedBufLen receives the bytes produced: one U+00E9 in
// UTF-8 returns 1 and reports 2. A null buffer only measures. After an early stop, the caller can
// go on from location plus the returned count.
CFIndex CFStringGetBytes(CFStringRef s, CFRange range, CFStringEncoding encoding, UInt8 lossByte, Boolean,
                         UInt8* buffer, CFIndex maxBufLen, CFIndex* usedBufLen) {
    if (usedBufLen) *usedBufLen = 0;
    if (!s || range.location < 0 || range.length < 0) return 0;
    std::vector<UniChar> units = utf16(str(s)->text);
    if (size_t(range.location) + size_t(range.length) > units.size()) return 0;
    CFIndex converted = 0, used = 0;
    std::string bytes;
    for (CFIndex i = range.location; i < range.location + range.length;) {
        uint32_t cp = units[size_t(i)];
        CFIndex width = 1;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < range.location + range.length) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[size_t(i) + 1] - 0xDC00);
            width = 2;
        }
        if (!encodeOne(cp, encoding, bytes)) {
            // A loss byte of zero means no substitute, so conversion ends before the character.
            // Otherwise a single byte stands for the whole character, even for one that takes two
            // units.
            if (!lossByte) break;
            bytes.assign(1, char(lossByte));
        }
        // Checked before copying, so a multi-byte character is either written whole or not at all.
        if (buffer && used + CFIndex(bytes.size()) > maxBufLen) break;
        if (buffer) std::memcpy(buffer + used, bytes.data(), bytes.size());
        used += CFIndex(bytes.size());
        converted += width;
        i += width;
    }
    if (usedBufLen) *usedBufLen = used;
    return converted;
}

CFStringEncoding CFStringGetSystemEncoding(void) {
    return kCFStringEncodingMacRoman;
}
