// Holders of CoreFoundation objects: they release what they hold (unless
// told not to), hand it out for a call, and take over a reference for good
// (Take).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

// Ties the lifetime of CoreFoundation references to C++ scopes, one holder class for each kind of
// object. A holder either owns one reference, which its destructor releases, or merely borrows
// when built with willRelease false. Get methods lend the object without a new reference, while
// Copy methods retain it for the caller. Arrays and dictionaries can be filled only when the
// holder created them itself; one that was handed in is treated as read-only.
class CACFString {
  public:
    CACFString() = default;
    // willRelease: the holder owns one reference of the string.
    explicit CACFString(CFStringRef s, bool willRelease = true) : mString(s), mWillRelease(willRelease) {}
    // Text that isn't valid in the encoding yields no string, so IsValid tells whether the
    // conversion worked.
    explicit CACFString(const char* text, CFStringEncoding encoding = kCFStringEncodingUTF8)
        : mString(CFStringCreateWithCString(nullptr, text, encoding)) {}
    ~CACFString() { Release(); }
    // Two holders of the same reference would release it twice, so copying is ruled out.
    CACFString(const CACFString&) = delete;
    CACFString& operator=(const CACFString&) = delete;

    void Release() {
        if (mString && mWillRelease) CFRelease(mString);
        // Makes a second Release, such as the destructor's after an explicit one, do nothing.
        mString = nullptr;
    }
    // Lets go of what it holds and owns one reference of `s` from now on.
    void Take(CFStringRef s) {
        // The old reference goes first, so `s` must come with a reference of its own and not be
        // borrowed from this holder.
        Release();
        mString = s;
        // Needed when the holder was built with willRelease false; otherwise the new reference
        // would leak.
        mWillRelease = true;
    }
    bool IsValid() const { return mString != nullptr; }
    // Valid only as long as the holder keeps the string; use CopyCFString for a longer life.
    CFStringRef GetCFString() const { return mString; }
    // A reference for the caller.
    CFStringRef CopyCFString() const {
        return mString ? static_cast<CFStringRef>(CFRetain(mString)) : nullptr;
    }
    // Counts UTF-16 units, not bytes: an é held as one unit counts 1 but takes 2 bytes in UTF-8,
    // so this can't size a buffer for GetCString.
    UInt32 GetLength() const { return mString ? UInt32(CFStringGetLength(mString)) : 0; }
    // At most ioSize bytes with the terminator; ioSize becomes the length written.
    void GetCString(char* outText, UInt32& ioSize, CFStringEncoding encoding = kCFStringEncodingUTF8) const;

  private:
    CFStringRef mString = nullptr;
    bool mWillRelease = true;
};

// Has no Take: the number is fixed for the holder's life.
class CACFNumber {
  public:
    explicit CACFNumber(CFNumberRef n, bool willRelease = true) : mNumber(n), mWillRelease(willRelease) {}
    explicit CACFNumber(SInt32 value) : mNumber(CFNumberCreate(nullptr, kCFNumberSInt32Type, &value)) {}
    explicit CACFNumber(Float64 value) : mNumber(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value)) {}
    ~CACFNumber() {
        if (mNumber && mWillRelease) CFRelease(mNumber);
    }
    CACFNumber(const CACFNumber&) = delete;
    CACFNumber& operator=(const CACFNumber&) = delete;
    CFNumberRef GetCFNumber() const { return mNumber; }
    CFNumberRef CopyCFNumber() const {
        return mNumber ? static_cast<CFNumberRef>(CFRetain(mNumber)) : nullptr;
    }
    SInt32 GetSInt32() const;
    Float64 GetFloat64() const;

  private:
    CFNumberRef mNumber;
    bool mWillRelease = true;
};

class CACFArray {
  public:
    // A new mutable array of CF objects.
    CACFArray() : mArray(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks)), mMutable(true) {}
    // Leaves mMutable false, so AppendCFType refuses this array.
    explicit CACFArray(CFArrayRef a, bool willRelease = true) : mArray(a), mWillRelease(willRelease) {}
    ~CACFArray() {
        if (mArray && mWillRelease) CFRelease(mArray);
    }
    CACFArray(const CACFArray&) = delete;
    CACFArray& operator=(const CACFArray&) = delete;
    void Take(CFArrayRef a) {
        if (mArray && mWillRelease) CFRelease(mArray);
        mArray = a;
        mWillRelease = true;
        // A CFArrayRef doesn't show whether the array can be changed, so a taken one counts as
        // read-only even if it was created mutable.
        mMutable = false;
    }
    bool IsValid() const { return mArray != nullptr; }
    CFArrayRef GetCFArray() const { return mArray; }
    CFArrayRef CopyCFArray() const { return mArray ? static_cast<CFArrayRef>(CFRetain(mArray)) : nullptr; }
    UInt32 GetNumberItems() const { return mArray ? UInt32(CFArrayGetCount(mArray)) : 0; }
    // The array retains the item, so the caller still has to release its own reference.
    bool AppendCFType(CFTypeRef item);
    // Lends the item: it stays valid while the array holds it.
    bool GetCFType(UInt32 index, CFTypeRef& outItem) const;

  private:
    CFArrayRef mArray;
    bool mWillRelease = true;
    // Guards the cast from const in AppendCFType.
    bool mMutable = false;
};

class CACFDictionary {
  public:
    // A new mutable dictionary of CF objects.
    CACFDictionary()
        : mDictionary(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                &kCFTypeDictionaryValueCallBacks)),
          mMutable(true) {}
    explicit CACFDictionary(CFDictionaryRef d, bool willRelease = true)
        : mDictionary(d), mWillRelease(willRelease) {}
    ~CACFDictionary() {
        if (mDictionary && mWillRelease) CFRelease(mDictionary);
    }
    CACFDictionary(const CACFDictionary&) = delete;
    CACFDictionary& operator=(const CACFDictionary&) = delete;
    void Take(CFDictionaryRef d) {
        if (mDictionary && mWillRelease) CFRelease(mDictionary);
        mDictionary = d;
        mWillRelease = true;
        // Blocks the Add methods from here on, as the new dictionary may not be mutable.
        mMutable = false;
    }
    bool IsValid() const { return mDictionary != nullptr; }
    CFDictionaryRef GetCFDictionary() const { return mDictionary; }
    CFDictionaryRef CopyCFDictionary() const {
        return mDictionary ? static_cast<CFDictionaryRef>(CFRetain(mDictionary)) : nullptr;
    }
    UInt32 Size() const { return mDictionary ? UInt32(CFDictionaryGetCount(mDictionary)) : 0; }
    // Looks at the key alone: it can be true where GetSInt32 fails because the value is a string.
    bool HasKey(CFStringRef key) const { return mDictionary && CFDictionaryContainsKey(mDictionary, key); }
    bool AddCFType(CFStringRef key, CFTypeRef value);
    bool AddSInt32(CFStringRef key, SInt32 value);
    bool AddString(CFStringRef key, CFStringRef value) { return AddCFType(key, value); }
    // The values of the key when it has that type (no reference taken).
    bool GetCFType(CFStringRef key, CFTypeRef& outValue) const;
    bool GetSInt32(CFStringRef key, SInt32& outValue) const;
    bool GetUInt32(CFStringRef key, UInt32& outValue) const;
    bool GetString(CFStringRef key, CFStringRef& outValue) const;
    bool GetDictionary(CFStringRef key, CFDictionaryRef& outValue) const;

  private:
    CFDictionaryRef mDictionary;
    bool mWillRelease = true;
    bool mMutable = false;
};

// A CoreFoundation object of any type.
class CACFObject {
  public:
    CACFObject() = default;
    explicit CACFObject(CFTypeRef o, bool willRelease = true) : mObject(o), mWillRelease(willRelease) {}
    // Take(nullptr) releases an owned object and leaves a borrowed one alone.
    ~CACFObject() { Take(nullptr); }
    CACFObject(const CACFObject&) = delete;
    CACFObject& operator=(const CACFObject&) = delete;
    void Take(CFTypeRef o) {
        if (mObject && mWillRelease) CFRelease(mObject);
        mObject = o;
        mWillRelease = true;
    }
    bool IsValid() const { return mObject != nullptr; }
    CFTypeRef GetCFObject() const { return mObject; }
    CFTypeRef CopyCFObject() const { return mObject ? CFRetain(mObject) : nullptr; }
    // An empty holder gives 0 instead of passing null to CFGetTypeID.
    CFTypeID GetTypeID() const { return mObject ? CFGetTypeID(mObject) : 0; }

  private:
    CFTypeRef mObject = nullptr;
    bool mWillRelease = true;
};
