/*
 * Implements reference-counted objects, autorelease pools, strings, numbers, data, containers,
 * notifications and exceptions, and loads property lists from disk into them. The factories other
 * than NSString::create return objects already on the calling thread's autorelease stack, so a
 * caller that keeps one past the pool's drain must retain it. Containers retain what they are
 * given and release it when destroyed. File loading goes through CoreFoundation, whose value tree
 * is converted recursively into these same classes. The state shared between calls is the
 * per-thread stack; a pool holds just a position in it.
 */
#include <Foundation/Foundation.h>

#include <CoreFoundation/CoreFoundation.h>
#include <sim/Clock.h>

#include <cstring>

const char* const NSInvalidArgumentException = "NSInvalidArgumentException";
const char* const NSApplicationDidFinishLaunchingNotification = "NSApplicationDidFinishLaunchingNotification";
const char* const NSApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

namespace {

// The thread's autoreleased objects, innermost pool's last. What is left
// when the thread ends goes with it.
struct PoolStack {
    // Holds one entry per autorelease call, so an object autoreleased twice appears twice and is
    // released twice.
    std::vector<NSObject*> objects;
    ~PoolStack() {
        while (!objects.empty()) {
            // The entry leaves the stack before the release, so it is not seen again if that
            // release destroys the object.
            NSObject* o = objects.back();
            objects.pop_back();
            o->release();
        }
    }
};
sim::ThreadLocal<PoolStack> tPools;

}  // namespace

// ---- NSObject ----

NSObject::NSObject() = default;
NSObject::~NSObject() = default;

NSObject* NSObject::init() {
    return this;
}

// Reached from release() when the count hits zero. The object must therefore have come from new,
// and nothing may touch it after its last release.
void NSObject::dealloc() {
    delete this;
}

void NSObject::awakeFromNib() {}

NSObject* NSObject::retain() {
    ++m_retainCount;
    return this;
}

void NSObject::release() {
    if (--m_retainCount == 0) dealloc();
}

// Takes no extra reference: the caller's own one passes to the stack, and the drain gives it up
// later. The pointer stays usable until then.
NSObject* NSObject::autorelease() {
    tPools->objects.push_back(this);
    return this;
}

// Remembers the stack's height rather than owning a list. With 3 objects present m_mark is 3; if 5
// more are autoreleased, drain() releases those 5 and leaves the first 3 to the outer pool. Pools
// on a thread must therefore end in the reverse order of their creation.
NSAutoreleasePool::NSAutoreleasePool() : m_mark(tPools->objects.size()) {}

// After an explicit drain() this releases just what was added since, because the stack is already
// down to the mark.
NSAutoreleasePool::~NSAutoreleasePool() {
    drain();
}

void NSAutoreleasePool::drain() {
    // A dealloc may autorelease more; those go too.
    std::vector<NSObject*>& objects = tPools->objects;
    // The size is read again on each pass, which is what catches objects pushed by a release
    // inside the loop.
    while (objects.size() > m_mark) {
        NSObject* o = objects.back();
        objects.pop_back();
        o->release();
    }
}

// ---- NSString ----

bool NSIsValidUTF8(const char* bytes, size_t length) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    // Each pass consumes one character: the lead byte gives the number n of continuation bytes and
    // the first bits of cp, and each continuation byte adds six bits. For E2 82 AC, n is 2 and cp
    // goes 0x2, 0x82, 0x20AC, then i moves on by 3.
    while (i < length) {
        const unsigned char c = s[i];
        size_t n;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            // The length test comes first, so a sequence cut off by the end of the input is
            // refused without reading past it.
            if (i + k >= length || (s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // The smallest code point that needs this many bytes. It refuses overlong forms: C0 80
        // decodes to 0, below the 0x80 required of two bytes. Surrogates and values above 0x10FFFF
        // are refused as well.
        const uint32_t least = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// Returns nullptr for null or malformed UTF-8 instead of raising, so callers must check the
// result.
NSString* NSString::stringWithCString(const char* bytes) {
    if (!bytes || !NSIsValidUTF8(bytes, std::strlen(bytes))) return nullptr;
    return static_cast<NSString*>((new NSString(bytes))->autorelease());
}

NSString* NSString::stringWithUTF8String(const char* bytes) {
    return stringWithCString(bytes);
}

// The caller owns the result and must release or autorelease it. The bytes are not validated here,
// unlike in stringWithCString.
NSString* NSString::create(const std::string& utf8) {
    return new NSString(utf8);
}

// Counts code points, not bytes, by skipping continuation bytes: "a€" is four bytes and gives 2.
unsigned long NSString::length() const {
    unsigned long n = 0;
    for (unsigned char c : m_text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The buffer is terminated even when the text is cut, and NO reports the cut. For "aé" (61 C3 A9)
// with maxLength 3, n starts at 2, where A9 is a continuation byte, so it drops to 1 and the
// buffer holds "a".
BOOL NSString::getCString(char* buffer, unsigned long maxLength) const {
    if (!buffer || maxLength == 0) return NO;
    size_t n = m_text.size();
    // Strictly less, since the terminator needs a byte of its own.
    const bool fits = n < maxLength;
    if (!fits) {
        n = maxLength - 1;
        // Back to the start of the character that would be cut.
        while (n > 0 && (static_cast<unsigned char>(m_text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(buffer, m_text.data(), n);
    buffer[n] = 0;
    return fits ? YES : NO;
}

// ---- numbers, data, containers ----

NSNumber* NSNumber::numberWithLongLong(long long value) {
    auto* n = new NSNumber;
    n->m_integer = value;
    return static_cast<NSNumber*>(n->autorelease());
}

NSNumber* NSNumber::numberWithDouble(double value) {
    auto* n = new NSNumber;
    n->m_isDouble = true;
    n->m_double = value;
    return static_cast<NSNumber*>(n->autorelease());
}

NSNumber* NSNumber::numberWithBool(BOOL value) {
    return numberWithLongLong(value ? 1 : 0);
}

NSData* NSData::dataWithBytes(const void* bytes, unsigned long length) {
    auto* d = new NSData;
    const auto* b = static_cast<const uint8_t*>(bytes);
    // Null bytes give empty data whatever the length says.
    if (b) d->m_bytes.assign(b, b + length);
    return static_cast<NSData*>(d->autorelease());
}

NSArray* NSArray::array() {
    return static_cast<NSArray*>((new NSArray)->autorelease());
}

NSArray::~NSArray() {
    for (NSObject* o : m_items) o->release();
}

// raise() throws, so a null object never reaches the list. The retain here is balanced in the
// destructor.
void NSArray::addObject(NSObject* object) {
    if (!object)
        NSException::raise(NSInvalidArgumentException, "-[NSArray addObject:]: object cannot be nil");
    m_items.push_back(object->retain());
}

NSDictionary* NSDictionary::dictionary() {
    return static_cast<NSDictionary*>((new NSDictionary)->autorelease());
}

NSDictionary::~NSDictionary() {
    for (auto& [key, value] : m_values) value->release();
}

void NSDictionary::setObject(NSObject* value, const std::string& key) {
    if (!value)
        NSException::raise(NSInvalidArgumentException,
                           "-[NSDictionary setObject:forKey:]: object cannot be nil");
    // Retained before the old value is released: if both are the same object, the count cannot
    // drop to zero in between.
    value->retain();
    // emplace leaves an existing entry untouched, so a duplicate key is handled below by swapping
    // the value.
    auto [it, added] = m_values.emplace(key, value);
    if (!added) {
        it->second->release();
        it->second = value;
    }
}

NSObject* NSDictionary::objectForKey(NSString* key) const {
    return key ? objectForKey(key->text()) : nullptr;
}

// The result is borrowed: it gets no retain, and replacing the key's value may destroy it.
NSObject* NSDictionary::objectForKey(const std::string& key) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : it->second;
}

namespace {

std::string cfText(CFStringRef s) {
    // The maximum leaves out the terminator, hence the extra byte. The buffer is worst-case sized
    // and is cut to the real text afterwards.
    const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buffer(size_t(max), '\0');
    if (!CFStringGetCString(s, buffer.data(), max, kCFStringEncodingUTF8)) return {};
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// An autoreleased Foundation object for a property-list value (nullptr for
// a type a property list does not hold).
NSObject* fromPropertyList(CFTypeRef value) {
    if (!value) return nullptr;
    const CFTypeID type = CFGetTypeID(value);
    if (type == CFStringGetTypeID())
        return NSString::create(cfText(static_cast<CFStringRef>(value)))->autorelease();
    if (type == CFBooleanGetTypeID())
        return NSNumber::numberWithBool(CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? YES : NO);
    if (type == CFNumberGetTypeID()) {
        auto n = static_cast<CFNumberRef>(value);
        if (CFNumberIsFloatType(n)) {
            double d = 0;
            CFNumberGetValue(n, kCFNumberDoubleType, &d);
            return NSNumber::numberWithDouble(d);
        }
        long long v = 0;
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
        return NSNumber::numberWithLongLong(v);
    }
    if (type == CFDataGetTypeID()) {
        auto d = static_cast<CFDataRef>(value);
        return NSData::dataWithBytes(CFDataGetBytePtr(d), (unsigned long)CFDataGetLength(d));
    }
    if (type == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(value);
        NSArray* array = NSArray::array();
        // Elements of an unsupported type are skipped, so the result can be shorter than the
        // source and later indexes shift down.
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i)
            if (NSObject* o = fromPropertyList(CFArrayGetValueAtIndex(a, i))) array->addObject(o);
        return array;
    }
    if (type == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(value);
        const CFIndex n = CFDictionaryGetCount(d);
        std::vector<const void*> keys(static_cast<size_t>(n)), values(static_cast<size_t>(n));
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        NSDictionary* dictionary = NSDictionary::dictionary();
        for (CFIndex i = 0; i < n; ++i) {
            auto key = static_cast<CFTypeRef>(keys[size_t(i)]);
            // Entries with a key that is not a string are dropped, because the dictionary is keyed
            // by text.
            if (!key || CFGetTypeID(key) != CFStringGetTypeID()) continue;
            if (NSObject* o = fromPropertyList(values[size_t(i)]))
                dictionary->setObject(o, cfText(static_cast<CFStringRef>(key)));
        }
        return dictionary;
    }
    return nullptr;
}

}  // namespace

// Returns nullptr when the path is null, the file cannot be read or parsed, or its root is not a
// dictionary.
NSDictionary* NSDictionary::dictionaryWithContentsOfFile(NSString* path) {
    if (!path) return nullptr;
    CFStringRef p = CFStringCreateWithCString(nullptr, path->UTF8String(), kCFStringEncodingUTF8);
    CFURLRef url = p ? CFURLCreateWithFileSystemPath(nullptr, p, kCFURLPOSIXPathStyle, false) : nullptr;
    if (p) CFRelease(p);
    CFDataRef data = nullptr;
    SInt32 error = 0;
    if (url) CFURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr, &error);
    if (url) CFRelease(url);
    // The presence of data decides success; the error code is not consulted.
    if (!data) return nullptr;
    CFPropertyListRef list =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (!list) return nullptr;
    // The type test is what makes the cast below valid. The conversion copies the contents, so the
    // CoreFoundation list can be released right after it.
    NSObject* object = CFGetTypeID(list) == CFDictionaryGetTypeID() ? fromPropertyList(list) : nullptr;
    CFRelease(list);
    return static_cast<NSDictionary*>(object);
}

// ---- notifications and exceptions ----

NSNotification* NSNotification::notificationWithName(const std::string& name, NSObject* object) {
    auto* n = new NSNotification;
    n->m_name = name;
    n->m_object = object;
    return static_cast<NSNotification*>(n->autorelease());
}

// Throws a C++ exception by value, so it does not return and callers need no code after it for the
// failed case.
void NSException::raise(const std::string& name, const std::string& reason) {
    throw NSException(name, reason);
}
