// A typed value cell that a CoreAudio device owns (latencies, buffer size)
// and that tells its owner when a write changed it. Both CoreAudio plug-ins
// use it. No lock: a cell is written on whatever thread its owner chose for
// it and the notice runs on that thread.
#pragma once

#include <cstdint>

enum EPropType : uint32_t {
    ePropTypeUInt32 = 0,
};

class PropertyItem;

// The owner of cells: told of every write that changed one.
class PropertyItemHost {
  public:
    virtual ~PropertyItemHost() = default;
    virtual void onPropertyChanged(PropertyItem* item) = 0;
};

class PropertyItem {
  public:
    // The host is not owned; the value starts at 0.
    PropertyItem(PropertyItemHost* host, EPropType type) : m_pHost(host), m_eType(type) {}

    // Stores a value that differs from the stored one and, with notify, tells
    // the host; true when the value changed. An equal value changes nothing
    // and tells no one.
    bool set(uint32_t value, bool notify);
    uint32_t getUInt32() const;

    EPropType getType() const { return m_eType; }

  private:
    PropertyItemHost* m_pHost;
    EPropType m_eType;
    uint32_t m_uValue = 0;
};
