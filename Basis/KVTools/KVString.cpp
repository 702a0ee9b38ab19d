/*
 * Keeps zero-terminated text in a heap buffer with its capacity and length, and adds free
 * functions for character classes and caseless comparison. New memory comes in through rebuild,
 * which assign calls directly and the appending methods reach by way of setSize. It frees the old
 * buffer only once the new one exists, so a failed allocation leaves the old text standing. A
 * string without memory points at the shared gNoMemory with capacity 0, which is why writers test
 * the capacity first. Several methods build their result in a temporary, so the target may be the
 * string itself.
 */
#include "KVString.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kSpare = 33;  // capacity of an empty string, and the spare room of a copy
constexpr int kPrintfBuffer = 2048;

// Capped so that adding kSpare, or a few bytes for the terminator, cannot overflow an int.
int textLength(const char* text) {
    if (!text) return 0;
    size_t n = std::strlen(text);
    return n > size_t(INT_MAX - kSpare - 3) ? INT_MAX - kSpare - 3 : int(n);
}

char* zeroFilled(int size) {
    return size > 0 ? new (std::nothrow) char[size]() : nullptr;
}

// What a string without memory holds: no room (capacity 0, so nothing is
// ever written into it), and every reader sees "".
char gNoMemory[1] = {0};

}  // namespace

KVString::KVString() : m_buffer(zeroFilled(kSpare)), m_capacity(m_buffer ? kSpare : 0), m_length(0) {
    if (!m_buffer) m_buffer = gNoMemory;
}

KVString::KVString(const char* text) : m_buffer(gNoMemory), m_capacity(0), m_length(0) {
    int n = textLength(text);
    // If the text finds no memory, an empty string is tried, and if that fails too gNoMemory
    // stays.
    if (!rebuild(n + kSpare, text, n)) rebuild(kSpare, nullptr, 0);
}

KVString::KVString(const KVString& other) : KVString(other.m_buffer) {}

KVString::KVString(char c, int count) : m_buffer(gNoMemory), m_capacity(0), m_length(0) {
    if (count <= 0 || count > INT_MAX - kSpare || !rebuild(count + kSpare, nullptr, 0)) {
        if (m_capacity == 0) rebuild(kSpare, nullptr, 0);
        return;
    }
    std::memset(m_buffer, c, size_t(count));
    // A run of zero bytes is an empty text, so its length is 0. The terminator comes from the
    // zero-filled spare room.
    m_length = c ? count : 0;
}

KVString::~KVString() {
    // gNoMemory is static and shared by all strings without memory; it must never reach delete[].
    if (m_buffer != gNoMemory) delete[] m_buffer;
}

KVString& KVString::operator=(const KVString& other) {
    if (this != &other) assign(other);
    return *this;
}

// The terminator comes from the zero fill, so capacity must be greater than length. On failure
// nothing changes.
bool KVString::rebuild(int capacity, const char* text, int length) {
    char* fresh = zeroFilled(capacity);
    if (!fresh) return false;
    if (text && length > 0) std::memcpy(fresh, text, size_t(length));
    if (m_buffer != gNoMemory) delete[] m_buffer;  // after the copy: text may be our own buffer
    m_buffer = fresh;
    m_capacity = capacity;
    m_length = length;
    return true;
}

// Also gives back a large buffer by returning to the smallest capacity. Without memory for that,
// the text is emptied in place.
void KVString::clear() {
    if (!rebuild(kSpare, nullptr, 0) && m_capacity > 0) {
        m_buffer[0] = 0;
        m_length = 0;
    }
}

void KVString::assign(const char* text) {
    int n = textLength(text);
    // 32 characters plus terminator fit the initial 33; 33 characters rebuild to 66. Capacity 0
    // always takes this branch, so gNoMemory is not written.
    if (n + 1 > m_capacity) {
        rebuild(n + kSpare, text, n);
        return;
    }
    // memmove, because text may be a later part of this same buffer.
    if (n > 0) std::memmove(m_buffer, text, size_t(n));
    m_buffer[n] = 0;
    m_length = n;
}

void KVString::assign(const KVString& other) {
    if (this != &other) assign(other.m_buffer);
}

void KVString::appendBytes(const char* bytes, int count) {
    if (count <= 0) return;
    // Leaves room for the + 2 here and the + 1 in setSize without overflow.
    if (count > INT_MAX - m_length - 3) return;
    // The bytes may lie in our own buffer, which growing frees.
    KVString* keep = nullptr;
    if (bytes >= m_buffer && bytes < m_buffer + m_capacity) {
        keep = new (std::nothrow) KVString(*this);
        if (!keep) return;
        // The same offset in the copy, which stays valid when setSize frees the old buffer.
        bytes = keep->m_buffer + (bytes - m_buffer);
    }
    if (m_length + count >= m_capacity) setSize(m_length + count + 2);
    // False only if growing failed; the append is then dropped whole, never in part.
    if (m_length + count < m_capacity) {
        std::memcpy(m_buffer + m_length, bytes, size_t(count));
        m_length += count;
        m_buffer[m_length] = 0;
    }
    delete keep;
}

KVString& KVString::operator+=(const char* text) {
    if (!text) return *this;
    appendBytes(text, textLength(text));
    countLength();
    return *this;
}

KVString& KVString::operator+=(char c) {
    // Doubles, so that building a text character by character seldom reallocates: at length 32 and
    // capacity 33 it grows to 65.
    if (m_capacity <= m_length + 1) setSize(2 * m_length);
    if (m_capacity > m_length + 1) {
        m_buffer[m_length++] = c;
        m_buffer[m_length] = 0;
    }
    return *this;
}

// Only ever grows. The capacity becomes size + 1, so size characters and a terminator fit; INT_MAX
// is refused because that sum would overflow.
void KVString::setSize(int size) {
    if (size < 0) size = 0;
    if (m_capacity >= size || size == INT_MAX) return;
    if (rebuild(size + 1, m_buffer, m_length)) countLength();
}

// Cuts the text or pads it with spaces. If memory fails the old length stays, so a caller that
// needs the new one must check it, as toHexString does.
void KVString::setLength(int length) {
    if (length < 0) length = 0;
    if (length >= m_capacity) {
        if (length == INT_MAX) return;
        setSize(length + 1);
        if (length >= m_capacity) return;
    }
    if (length > m_length) std::memset(m_buffer + m_length, ' ', size_t(length - m_length));
    m_length = length;
    m_buffer[m_length] = 0;
}

void KVString::countLength() {
    m_length = m_buffer ? int(std::strlen(m_buffer)) : 0;
}

int KVString::compare(const KVObject& other) const {
    auto* s = dynamic_cast<const KVString*>(&other);
    // Against an object that is not a KVString the base result applies, which is 0, equal.
    if (!s) return KVObject::compare(other);
    int r = std::strcmp(m_buffer, s->m_buffer);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int KVString::strcmp(const char* text) const {
    // The std:: is needed, as the bare name means this member. Null counts as "" here, whereas
    // stricmp puts null before every string.
    return std::strcmp(m_buffer, text ? text : "");
}

int KVString::stricmp(const char* text) const {
    return cfStricmp(m_buffer, text);
}

// An empty text matches at 0; -1 stands for null and for no match.
int KVString::match(const char* text) const {
    if (!text) return -1;
    const char* at = std::strstr(m_buffer, text);
    return at ? int(at - m_buffer) : -1;
}

void KVString::substring(KVString& out, int start, int count) const {
    if (start < 0 || start > m_length || count <= 0) {
        out.assign("");
        return;
    }
    // Subtracts instead of adding start and count, which could overflow. For "hello", start 3 and
    // count 10 leave n = 2, giving "lo".
    int n = m_length - start < count ? m_length - start : count;
    KVString part;
    part.appendBytes(m_buffer + start, n);
    out.assign(part);
}

void KVString::left(KVString& out, int count) const {
    substring(out, 0, count);
}

void KVString::right(KVString& out, int count) const {
    if (count >= m_length) {
        out.assign(*this);
        return;
    }
    if (count <= 0) {
        out.assign("");
        return;
    }
    substring(out, m_length - count, count);
}

void KVString::trimLeft() {
    int i = 0;
    while (i < m_length && cfIsSpace(m_buffer[i])) ++i;
    if (i == 0) return;
    // The + 1 moves the terminator along.
    std::memmove(m_buffer, m_buffer + i, size_t(m_length - i + 1));
    m_length -= i;
}

void KVString::trimRight() {
    while (m_length > 0 && cfIsSpace(m_buffer[m_length - 1])) m_buffer[--m_length] = 0;
}

void KVString::lowercase() {
    for (int i = 0; i < m_length; ++i)
        m_buffer[i] = char(std::tolower(static_cast<unsigned char>(m_buffer[i])));
}

void KVString::uppercase() {
    for (int i = 0; i < m_length; ++i)
        m_buffer[i] = char(std::toupper(static_cast<unsigned char>(m_buffer[i])));
}

void KVString::replace(const char* oldText, const char* newText) {
    if (!oldText || !*oldText || m_length == 0) return;
    const char* with = newText ? newText : "";
    int oldLength = textLength(oldText);
    int withLength = textLength(with);
    const char* from = m_buffer;
    const char* at = std::strstr(from, oldText);
    if (!at) return;
    // Built apart from this string, so oldText and newText may point into it. Replaced text is not
    // searched again: "aaa" with "aa" turned into "a" gives "aa".
    KVString result;
    while (at) {
        result.appendBytes(from, int(at - from));
        result.appendBytes(with, withLength);
        from = at + oldLength;
        at = std::strstr(from, oldText);
    }
    result.appendBytes(from, int(std::strlen(from)));
    assign(result);
}

// Takes the first token off the front of this string. Leading delimiters are skipped, so empty
// tokens are not reported: ",,a,b" gives "a" and leaves "b", then "b" and leaves "", then false.
bool KVString::getToken(const KVString& delimiters, KVString& token) {
    const char* d = delimiters.m_buffer;
    size_t skip = std::strspn(m_buffer, d);
    if (m_buffer[skip] == 0) {
        token.assign("");
        return false;
    }
    size_t run = std::strcspn(m_buffer + skip, d);
    KVString found;
    found.appendBytes(m_buffer + skip, int(run));
    size_t rest = skip + run;
    // Past the one delimiter that ends the token; a token at the very end
    // leaves nothing.
    if (m_buffer[rest] != 0) ++rest;
    KVString remainder(m_buffer + rest);
    if (&token != this) token.assign(found);
    assign(remainder);
    // When token is this string, the token wins and the remainder is lost.
    if (&token == this) assign(found);
    return true;
}

void KVString::printf(const char* format, ...) {
    char text[kPrintfBuffer];
    text[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        // Cut at 2047 characters. Formatting ends before this string is emptied, so its own text
        // may be among the arguments.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    assign("");
    *this += text;
}

void KVString::toString(short value) {
    toString(int(value));
}

void KVString::toString(int value) {
    setSize(32);
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    assign(text);
}

// Text after the number is ignored, so "12ab" gives 12; without a number the result is 0. The
// limits matter where long is wider than int.
int KVString::scanInt() const {
    char* end = nullptr;
    long v = std::strtol(m_buffer, &end, 10);
    if (end == m_buffer) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// Rewrites the text for atof: M becomes E6, T becomes E3, and other characters outside numbers are
// dropped. "2M" gives 2000000, "3T" gives 3000 and "1,500" gives 1500.
double KVString::asNumeric() const {
    char number[256];
    int n = 0;
    auto put = [&](char c) {
        // M and T put two characters for one read, so the output can fill up before the input
        // ends.
        if (n < int(sizeof number) - 1) number[n++] = c;
    };
    for (int i = 0; i < m_length && i < 256; ++i) {
        char c = m_buffer[i];
        if (c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'E' || c == 'e') {
            put(c);
        } else if (c == 'M' || c == 'm') {
            put('E');
            put('6');
        } else if (c == 'T' || c == 't') {
            put('E');
            put('3');
        }
    }
    number[n] = 0;
    return std::atof(number);
}

// max counts characters without the terminator, so out needs max + 1 bytes; -1 means no limit, and
// out must then hold the whole text.
char* KVString::copyString(char* out, int max) const {
    if (!out || max < -1) return out;
    if (max == -1 || m_length <= max) {
        std::memcpy(out, m_buffer, size_t(m_length) + 1);
    } else {
        std::memcpy(out, m_buffer, size_t(max));
        out[max] = 0;
    }
    return out;
}

// The caller frees the result with delete[]; null means no memory.
char* KVString::copyString() const {
    char* out = new (std::nothrow) char[size_t(m_length) + 1]();
    if (out) std::memcpy(out, m_buffer, size_t(m_length));
    return out;
}

void KVString::toHexString(KVString& out) const {
    static const char kDigits[] = "0123456789ABCDEF";
    KVString hex;
    if (m_length > (INT_MAX - kSpare) / 2) return;
    hex.setLength(2 * m_length);
    if (hex.m_length != 2 * m_length) return;
    for (int i = 0; i < m_length && m_buffer[i]; ++i) {
        auto b = static_cast<unsigned char>(m_buffer[i]);
        // The high half of the byte goes first: "AB" gives "4142".
        hex.m_buffer[2 * i] = kDigits[b >> 4];
        hex.m_buffer[2 * i + 1] = kDigits[b & 0xF];
    }
    out.assign(hex);
}

void KVString::toStr255(unsigned char (&out)[256]) const {
    std::memset(out, 0, sizeof out);
    out[0] = static_cast<unsigned char>(m_length > 255 ? 255 : m_length);
    int n = m_length > 253 ? 253 : m_length;
    std::memcpy(out + 1, m_buffer, size_t(n));
}

void KVString::asString(const unsigned char (&in)[256]) {
    int n = in[0];
    KVString text;
    // The first byte is the count and the text follows. Bytes are copied by count, since assign
    // would stop at a zero byte inside the text.
    text.appendBytes(reinterpret_cast<const char*>(in + 1), n);
    if (text.m_length != n) return;
    if (n + 1 > m_capacity && !rebuild(n + kSpare, nullptr, 0)) return;
    std::memcpy(m_buffer, text.m_buffer, size_t(n));
    m_buffer[n] = 0;
    m_length = n;
}

// ---- character classes ----

namespace {

// One bit per byte value: which of the 256 bytes are spaces, and which letters.
struct ByteSet {
    bool bits[256] = {};
    // Both ends are included and must lie within 0 to 255.
    constexpr void set(int from, int to) {
        for (int i = from; i <= to; ++i) bits[i] = true;
    }
};

constexpr ByteSet makeSpaces() {
    ByteSet s;
    s.set(0x09, 0x0D);
    s.set(0x20, 0x20);
    s.set(0x81, 0x90);
    // Taken back out of the range set just before, so it has to follow that line.
    s.bits[0x86] = false;
    s.set(0x93, 0xA0);
    return s;
}

constexpr ByteSet makeLetters() {
    ByteSet s;
    s.set('a', 'z');
    s.set('A', 'Z');
    constexpr unsigned char latin1[] = {0xC0, 0xC1, 0xC2, 0xC4, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD,
                                        0xCE, 0xD2, 0xD3, 0xD4, 0xD6, 0xD9, 0xDA, 0xDB, 0xDC, 0xDF, 0xE0,
                                        0xE1, 0xE2, 0xE4, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE,
                                        0xF2, 0xF3, 0xF4, 0xF6, 0xF9, 0xFA, 0xFB, 0xFC};
    static_assert(sizeof latin1 == 41);
    for (unsigned char c : latin1) s.bits[c] = true;
    return s;
}

// Built at compile time, so the tables are ready even for constructors of static objects.
constexpr ByteSet kSpaces = makeSpaces();
constexpr ByteSet kLetters = makeLetters();

unsigned char byteOf(char c) {
    // char may be signed, and a byte above 0x7F would then index in front of the table.
    return static_cast<unsigned char>(c);
}

}  // namespace

bool cfIsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool cfIsSpace(char c) {
    return kSpaces.bits[byteOf(c)];
}
bool cfIsAlpha(char c) {
    return kLetters.bits[byteOf(c)];
}
// Digits are not included, whereas kvIscsym accepts them.
bool cfIsCSymbol(char c) {
    return cfIsAlpha(c) || c == '_';
}

bool kvIscsym(int c) {
    auto b = static_cast<unsigned char>(c);
    return b == '_' || std::isalnum(b);
}

char cfToLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

int cfStrnicmp(const char* a, const char* b, int n) {
    // Null sorts before any text and equals another null. This comes before the loop, so it holds
    // even with n = 0.
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    for (int i = 0; i < n; ++i) {
        auto x = byteOf(cfToLower(a[i]));
        auto y = byteOf(cfToLower(b[i]));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    return 0;
}

int cfStricmp(const char* a, const char* b) {
    if (!a || !b) return cfStrnicmp(a, b, 0);
    size_t la = std::strlen(a), lb = std::strlen(b);
    size_t shorter = la < lb ? la : lb;
    // The common part decides first and the length only after it, so "abc" comes before "ABCD".
    int r = cfStrnicmp(a, b, shorter > size_t(INT_MAX) ? INT_MAX : int(shorter));
    if (r != 0) return r;
    return la < lb ? -1 : (la > lb ? 1 : 0);
}

namespace {
// A negative n means no limit. Folding to capitals orders some pairs differently from cfStrnicmp:
// '_' lies after 'A' but before 'a'. Data sorted with one must not be searched with the other.
int upperCompare(const char* a, const char* b, long n) {
    if (!a) return -1;
    if (!b) return 1;
    for (long i = 0; n < 0 || i < n; ++i) {
        auto x = static_cast<unsigned char>(std::toupper(byteOf(a[i])));
        auto y = static_cast<unsigned char>(std::toupper(byteOf(b[i])));
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) break;
    }
    return 0;
}
}  // namespace

int kvStricmp(const char* a, const char* b) {
    return upperCompare(a, b, -1);
}

int kvStrnicmp(const char* a, const char* b, int n) {
    // Needed because a negative n would otherwise lift the limit in upperCompare.
    if (n <= 0) return 0;
    return upperCompare(a, b, n);
}

// out must have room for kQsSPrintfLimit bytes, whatever the format yields.
int qsSPrintf(char* out, const char* format, ...) {
    if (!out) return 0;
    out[0] = 0;
    if (!format) return 0;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out, kQsSPrintfLimit, format, args);
    va_end(args);
    if (n < 0) {
        out[0] = 0;
        return 0;
    }
    // vsnprintf returns the length the full text would have had, so a cut text reports what is
    // really in out.
    return n < kQsSPrintfLimit ? n : kQsSPrintfLimit - 1;
}

// The caller provides a terminated out with room for both texts and the terminator; a null on
// either side leaves out as it is.
char* qs_strcat(char* out, const char* text) {
    if (out && text) std::strcat(out, text);
    return out;
}
