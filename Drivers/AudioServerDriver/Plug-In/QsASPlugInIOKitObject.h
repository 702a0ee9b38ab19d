// Owners of the plug-in's IOKit handles. QsASPlugInIOKitObject holds one
// reference to a registry object (the kernel extension's device service),
// an optional user-client connection to it and a cache of its registry
// properties; QsASPlugInIOKitIterator holds an IOKit iterator.
//
// Neither holds a lock: a device's object is used under the device's own
// locks, an iterator lives on one thread during one walk.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <OSXDispatch.h>

#include <cstdint>

class CACFString;
class CACFArray;
class CACFDictionary;
class CACFObject;

class QsASPlugInIOKitObject {
  public:
    QsASPlugInIOKitObject();
    // Takes over the caller's reference to the service.
    explicit QsASPlugInIOKitObject(io_object_t service);
    // An object that only serves the dictionary's properties (no service).
    explicit QsASPlugInIOKitObject(CFDictionaryRef properties);
    // Adds its own reference to the service; starts without a connection.
    QsASPlugInIOKitObject(const QsASPlugInIOKitObject& other);
    QsASPlugInIOKitObject& operator=(const QsASPlugInIOKitObject& other);
    // Closes the connection, releases the old service, takes over the handle.
    QsASPlugInIOKitObject& operator=(io_object_t service);
    virtual ~QsASPlugInIOKitObject();

    virtual void PropertiesChanged();
    virtual void CacheProperties() const;
    virtual void Retain();
    virtual void Release();

    io_object_t GetObject() const { return mObject; }
    // The service with one more reference for the caller.
    io_object_t CopyObject() const;
    bool IsValid() const { return mObject != IO_OBJECT_NULL; }
    bool IsEqualTo(io_object_t other) const;
    bool ConformsTo(const io_name_t className) const;
    bool IsServiceAlive() const { return mIsAlive; }
    void ServiceWasTerminated() { mIsAlive = false; }
    static bool TestForLiveness(io_object_t service);

    // Registry properties; each read reloads the whole dictionary.
    CFDictionaryRef CopyProperties() const;
    bool HasProperty(CFStringRef key) const;
    bool CopyProperty_bool(CFStringRef key, bool& outValue) const;
    bool CopyProperty_SInt32(CFStringRef key, SInt32& outValue) const;
    bool CopyProperty_UInt32(CFStringRef key, UInt32& outValue) const;
    bool CopyProperty_UInt64(CFStringRef key, UInt64& outValue) const;
    bool CopyProperty_Fixed32(CFStringRef key, Float32& outValue) const;
    bool CopyProperty_Fixed64(CFStringRef key, Float64& outValue) const;
    // Objects come with a reference for the caller.
    bool CopyProperty_CFString(CFStringRef key, CFStringRef& outValue) const;
    bool CopyProperty_CFArray(CFStringRef key, CFArrayRef& outValue) const;
    bool CopyProperty_CFDictionary(CFStringRef key, CFDictionaryRef& outValue) const;
    bool CopyProperty_CFType(CFStringRef key, CFTypeRef& outValue) const;
    // The same into a holder, which owns the copy; a value of another type
    // leaves the holder as it was.
    bool CopyProperty_CACFString(CFStringRef key, CACFString& holder) const;
    bool CopyProperty_CACFArray(CFStringRef key, CACFArray& holder) const;
    bool CopyProperty_CACFDictionary(CFStringRef key, CACFDictionary& holder) const;
    bool CopyProperty_CACFType(CFStringRef key, CACFObject& holder) const;

    // One property read straight from the registry.
    static bool CopyProperty_bool(io_object_t service, CFStringRef key, bool& outValue);
    static bool CopyProperty_SInt32(io_object_t service, CFStringRef key, SInt32& outValue);
    static bool CopyProperty_UInt32(io_object_t service, CFStringRef key, UInt32& outValue);
    static bool CopyProperty_CFString(io_object_t service, CFStringRef key, CFStringRef& outValue);
    static bool CopyProperty_CFArray(io_object_t service, CFStringRef key, CFArrayRef& outValue);
    static bool CopyProperty_CFDictionary(io_object_t service, CFStringRef key, CFDictionaryRef& outValue);
    // The string into the holder; without one the holder is left empty.
    static bool CopyProperty_CACFString(io_object_t service, CFStringRef key, CACFString& holder);

    // Failures throw CAException with the IOKit error.
    void SetProperty(CFStringRef key, CFTypeRef value);
    void SetProperty_bool(CFStringRef key, bool value);
    void SetProperty_SInt32(CFStringRef key, SInt32 value);
    void SetProperty_UInt32(CFStringRef key, UInt32 value);

    // Registry searches; each returns an object with a reference, or 0.
    static io_object_t CopyMatchingObjectWithPropertyValue(CFDictionaryRef matching, CFStringRef key,
                                                           CFTypeRef value);
    static io_object_t CopyChildWithIntegerPropertyValues(io_object_t parent, CFStringRef key1, UInt32 value1,
                                                          CFStringRef key2, UInt32 value2);
    static io_object_t CopyParentByClassName(io_object_t child, const char* className, const io_name_t plane);

    // The user-client connection. OpenConnection throws the IOKit error.
    void OpenConnection(UInt32 type);
    bool IsConnectionOpen() const { return mConnection != IO_OBJECT_NULL; }
    void CloseConnection();
    void SetConnectionNotificationPort(UInt32 type, mach_port_t port, void* reference);
    // The memory of that type, or null when it cannot be mapped or its size
    // is not ioExpectedSize (nothing stays mapped then).
    void* MapMemory(UInt32 memoryType, UInt32 ignored, UInt32& ioExpectedSize);
    void ReleaseMemory(void* address, UInt32 memoryType);
    // 'stop' without an open connection to a live service.
    OSStatus CallMethod(UInt32 selector, const UInt64* scalarsIn, UInt32 scalarInCount, const void* structIn,
                        UInt32 structInSize, UInt64* scalarsOut, UInt32* scalarOutCount, void* structOut,
                        UInt32* structOutSize);
    // Sends the request block through the call-driver method; it comes back
    // with the answer in place. The request number is written into the block
    // first, whatever happens after.
    bool CallDriver(SInt32 request, OSXDispatch& block);
    bool CallDetach(OSXDispatch& block);
    OSStatus CallTrap(UInt32 index);

  protected:
    io_object_t mObject;
    io_connect_t mConnection;
    mutable CFDictionaryRef mProperties;  // the cache, null when empty
    bool mAlwaysLoadPropertiesFromRegistry;
    bool mIsAlive;

  private:
    void EmptyCache() const;
};

class QsASPlugInIOKitIterator {
  public:
    QsASPlugInIOKitIterator();
    // Takes over the handle; with willRelease false it is borrowed.
    QsASPlugInIOKitIterator(io_iterator_t iterator, bool willRelease);
    // The parent's children in the plane.
    QsASPlugInIOKitIterator(io_object_t parent, const io_name_t plane);
    // The child's parents in the plane.
    QsASPlugInIOKitIterator(io_object_t child, const io_name_t plane, bool recursive);
    // The services that match; consumes the dictionary.
    explicit QsASPlugInIOKitIterator(CFMutableDictionaryRef matching);
    QsASPlugInIOKitIterator(const QsASPlugInIOKitIterator& other);
    QsASPlugInIOKitIterator& operator=(io_iterator_t iterator);
    QsASPlugInIOKitIterator& operator=(const QsASPlugInIOKitIterator& other);
    ~QsASPlugInIOKitIterator();

    // The next object with a reference for the caller, or 0 at the end.
    io_object_t Next();
    bool IsValid() const { return mIterator != IO_OBJECT_NULL; }
    io_iterator_t GetIterator() const { return mIterator; }
    void SetWillRelease(bool willRelease) { mWillRelease = willRelease; }
    void Release();

  private:
    io_iterator_t mIterator;
    bool mWillRelease;
};
