/*
 * Wraps a bool in an object whose retain and release do nothing and whose retain count reads 1, so
 * callers may balance references as usual without ever bringing about its destruction.
 */
#pragma once
#include <libkern/c++/OSObject.h>

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean);
    typedef OSObject super;

  public:
    static OSBoolean* withBoolean(bool value);
    bool isTrue() const { return m_value; }
    bool isFalse() const { return !m_value; }
    bool getValue() const { return m_value; }
    bool isEqualTo(const OSObject* other) const override;
    void retain() const override {}
    void release() const override {}
    int getRetainCount() const override { return 1; }

  private:
    friend struct OSBooleanSingletons;
    bool m_value = false;
};

extern OSBoolean* const& kOSBooleanTrue;
extern OSBoolean* const& kOSBooleanFalse;
