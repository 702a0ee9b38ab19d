/*
 * Stores an integer in 64 bits together with a nominal width in bits. The narrower getters cut the
 * value by a cast, so 300 read as 8 bits gives 44.
 */
#pragma once
#include <libkern/c++/OSObject.h>

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber);
    typedef OSObject super;

  public:
    static OSNumber* withNumber(unsigned long long value, unsigned int numberOfBits);
    static OSNumber* withNumber(const char* value, unsigned int numberOfBits);
    using OSObject::init;
    bool init(unsigned long long value, unsigned int numberOfBits);
    unsigned int numberOfBits() const { return m_bits; }
    /* Rounds up to whole bytes: 12 bits give (12 + 7) / 8 = 2. */
    unsigned int numberOfBytes() const { return (m_bits + 7) / 8; }
    UInt8 unsigned8BitValue() const { return UInt8(m_value); }
    UInt16 unsigned16BitValue() const { return UInt16(m_value); }
    UInt32 unsigned32BitValue() const { return UInt32(m_value); }
    UInt64 unsigned64BitValue() const { return m_value; }
    void setValue(unsigned long long value);
    /* A negative value works by unsigned wrap-around: 5 plus UInt64(-2) comes to 3. */
    void addValue(SInt64 value) { setValue(m_value + UInt64(value)); }
    bool isEqualTo(const OSNumber* other) const;
    bool isEqualTo(const OSObject* other) const override;

  private:
    UInt64 m_value = 0;
    unsigned int m_bits = 64;
};
