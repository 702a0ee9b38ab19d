// Root of the kernel's reference-counted objects. A new object has one
// reference; the last release() runs free(), which subclasses extend and end
// with super::free().
#pragma once

#include <atomic>
#include <libkern/c++/OSMetaClass.h>

class OSObject {
  public:
    static const OSMetaClass gMetaClass;
    static const OSMetaClass* const metaClass;
    virtual const OSMetaClass* getMetaClass() const;

    virtual bool init();
    virtual void retain() const;
    virtual void release() const;
    virtual int getRetainCount() const;
    virtual bool isEqualTo(const OSObject* other) const;

    bool metaCast(const OSMetaClass* toType) const;
    bool metaCast(const char* className) const;

    // Null when the kernel has no memory for it (then no constructor runs).
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* mem, size_t size);

  protected:
    OSObject();
    virtual ~OSObject();
    virtual void free();

  private:
    mutable std::atomic<int> m_retainCount{1};
};

#define OSSafeReleaseNULL(inst) \
    do {                        \
        if (inst) {             \
            (inst)->release();  \
            (inst) = nullptr;   \
        }                       \
    } while (0)

#define OSSafeRelease(inst)          \
    do {                             \
        if (inst) (inst)->release(); \
    } while (0)
