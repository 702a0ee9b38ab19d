// Plain reference-counted base object and a fixed array of such objects.
// Neither takes a lock: descriptor trees are built and read on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

class KVSimpleArray;

class KVSimpleObject {
  public:
    KVSimpleObject() = default;
    virtual ~KVSimpleObject() = default;
    virtual bool isDeletable() { return mRefCount <= 0; }

    // Kernel memory: null when none is left, so every `new` is checked.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block, size_t size) noexcept;

    int32_t getRefCount() const { return mRefCount; }

  private:
    friend class KVSimpleArray;
    int32_t mRefCount = 0;  // changed only by KVSimpleArray
};

class KVSimpleArray : public KVSimpleObject {
  public:
    static constexpr int32_t kCapacity = 64;

    KVSimpleArray() = default;
    ~KVSimpleArray() override { deleteAll(); }
    KVSimpleArray(const KVSimpleArray&) = delete;
    KVSimpleArray& operator=(const KVSimpleArray&) = delete;

    bool add(KVSimpleObject* obj);
    KVSimpleObject* remove(KVSimpleObject* obj);
    void del(KVSimpleObject* obj);
    void removeAll();
    void deleteAll();
    bool contains(const KVSimpleObject* obj) const;
    KVSimpleObject* atPos(int32_t i) const;
    int32_t getCount() const { return mCount; }

  private:
    int32_t mCount = 0;
    KVSimpleObject* mObjects[kCapacity] = {};
};
