// The identity the kernel extension gives a connection (its user client's
// kernel address): the issuer it names in the state changes this connection
// causes, and the client address of its slot.
#pragma once

#include <cstdint>

class QsClientID {
  public:
    void set(uint64_t value) { m_uID = value; }
    uint64_t get() const { return m_uID; }
    operator uint64_t() const { return m_uID; }
    bool operator==(uint64_t other) const { return m_uID == other; }

  private:
    uint64_t m_uID = 0;
};
