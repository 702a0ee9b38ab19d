// Foundation of the simulated machine, as the applications' C++ sees it: the
// reference-counted root object with its init and dealloc, autorelease
// pools, strings, the property-list containers that
// dictionaryWithContentsOfFile reads, notifications and exceptions.
//
// An Objective-C method "doThis:with:" is the C++ member doThis(...); a
// class method is a static member. Objects are made with new (count 1) and
// then init(); release() at count 0 calls dealloc(), which frees them.
// Nothing here is thread-safe except the reference counts: Cocoa objects
// belong to the application's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

typedef signed char BOOL;
constexpr BOOL YES = 1;
constexpr BOOL NO = 0;

class NSString;

class NSObject {
  public:
    NSObject();
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    // The designated initialiser; returns the object.
    virtual NSObject* init();
    // Frees the object. An override cleans up, then calls NSObject::dealloc().
    virtual void dealloc();
    // Sent to the objects of a nib once all of its outlets are connected.
    virtual void awakeFromNib();

    NSObject* retain();
    void release();
    // Released when the innermost autorelease pool of the thread drains.
    NSObject* autorelease();
    unsigned long retainCount() const { return m_retainCount.load(); }

  protected:
    virtual ~NSObject();

  private:
    std::atomic<unsigned long> m_retainCount{1};
};

// The objects autoreleased on this thread while it is the innermost pool go
// when it is destroyed. A thread without a pool keeps them until one drains.
class NSAutoreleasePool {
  public:
    NSAutoreleasePool();
    ~NSAutoreleasePool();
    NSAutoreleasePool(const NSAutoreleasePool&) = delete;
    NSAutoreleasePool& operator=(const NSAutoreleasePool&) = delete;
    void drain();

  private:
    size_t m_mark;
};

class NSString : public NSObject {
  public:
    // A string of the bytes up to the terminator, decoded as the default
    // C-string encoding (UTF-8); nullptr for null bytes or bytes that do
    // not decode. Autoreleased.
    static NSString* stringWithCString(const char* bytes);
    static NSString* stringWithUTF8String(const char* bytes);
    // The same, owned by the caller (count 1).
    static NSString* create(const std::string& utf8);

    const char* UTF8String() const { return m_text.c_str(); }
    const char* cString() const { return m_text.c_str(); }
    // Copies at most maxLength - 1 bytes and a terminator, never splitting a
    // character; NO when the whole string did not fit.
    BOOL getCString(char* buffer, unsigned long maxLength) const;
    unsigned long length() const;  // in characters
    BOOL isEqualToString(const NSString* other) const { return other && other->m_text == m_text; }
    const std::string& text() const { return m_text; }

  protected:
    explicit NSString(std::string text) : m_text(std::move(text)) {}

  private:
    std::string m_text;
};

// A string literal, as @"..." writes it.
#define NSSTR(literal) NSString::stringWithUTF8String(literal)

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool NSIsValidUTF8(const char* bytes, size_t length);

class NSNumber : public NSObject {
  public:
    static NSNumber* numberWithLongLong(long long value);
    static NSNumber* numberWithDouble(double value);
    static NSNumber* numberWithBool(BOOL value);
    long long longLongValue() const { return m_isDouble ? (long long)m_double : m_integer; }
    double doubleValue() const { return m_isDouble ? m_double : double(m_integer); }
    BOOL boolValue() const { return longLongValue() != 0; }

  private:
    NSNumber() = default;
    bool m_isDouble = false;
    long long m_integer = 0;
    double m_double = 0;
};

class NSData : public NSObject {
  public:
    static NSData* dataWithBytes(const void* bytes, unsigned long length);
    const void* bytes() const { return m_bytes.data(); }
    unsigned long length() const { return m_bytes.size(); }

  private:
    NSData() = default;
    std::vector<uint8_t> m_bytes;
};

// Holds a reference on each element.
class NSArray : public NSObject {
  public:
    static NSArray* array();
    unsigned long count() const { return m_items.size(); }
    NSObject* objectAtIndex(unsigned long index) const {
        return index < m_items.size() ? m_items[index] : nullptr;
    }
    void addObject(NSObject* object);  // building only

  protected:
    NSArray() = default;
    ~NSArray() override;

  private:
    std::vector<NSObject*> m_items;
};

// Holds a reference on each value.
class NSDictionary : public NSObject {
  public:
    static NSDictionary* dictionary();
    // The property list at a machine path whose root is a dictionary, with
    // its strings, numbers, booleans, data, arrays and dictionaries;
    // nullptr when the file is missing or is not such a list. Autoreleased.
    static NSDictionary* dictionaryWithContentsOfFile(NSString* path);

    // The value for the key, or nullptr; the dictionary keeps it.
    NSObject* objectForKey(NSString* key) const;
    NSObject* objectForKey(const std::string& key) const;
    unsigned long count() const { return m_values.size(); }
    void setObject(NSObject* value, const std::string& key);  // building only

  protected:
    NSDictionary() = default;
    ~NSDictionary() override;

  private:
    std::map<std::string, NSObject*> m_values;
};

class NSNotification : public NSObject {
  public:
    static NSNotification* notificationWithName(const std::string& name, NSObject* object);
    const std::string& name() const { return m_name; }
    NSObject* object() const { return m_object; }

  private:
    NSNotification() = default;
    std::string m_name;
    NSObject* m_object = nullptr;
};

extern const char* const NSInvalidArgumentException;
extern const char* const NSApplicationDidFinishLaunchingNotification;
extern const char* const NSApplicationWillTerminateNotification;

// Raised (thrown) by the framework; the application's run loop catches and
// logs what an event handler lets through.
class NSException : public std::exception {
  public:
    NSException(std::string name, std::string reason)
        : m_name(std::move(name)), m_reason(std::move(reason)) {}
    [[noreturn]] static void raise(const std::string& name, const std::string& reason);
    const std::string& name() const { return m_name; }
    const std::string& reason() const { return m_reason; }
    const char* what() const noexcept override { return m_reason.c_str(); }

  private:
    std::string m_name;
    std::string m_reason;
};
