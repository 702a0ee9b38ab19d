// A flag of the device object that threads other than its writer read: the
// real-time thread, the USB completions and the request threads. Every access
// is atomic; it reads and assigns as the byte it replaces.
#pragma once

#include <cstdint>

class KVSharedFlag {
  public:
    constexpr KVSharedFlag(uint8_t value = 0) : m_value(value) {}
    KVSharedFlag(const KVSharedFlag&) = delete;
    KVSharedFlag& operator=(const KVSharedFlag&) = delete;

    operator uint8_t() const { return __atomic_load_n(&m_value, __ATOMIC_ACQUIRE); }
    KVSharedFlag& operator=(uint8_t value) {
        __atomic_store_n(&m_value, value, __ATOMIC_RELEASE);
        return *this;
    }

  private:
    uint8_t m_value;
};
static_assert(sizeof(KVSharedFlag) == 1);
