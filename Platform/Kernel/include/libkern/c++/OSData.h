/*
 * Keeps a run of raw bytes in a buffer whose used length and capacity are tracked apart, so an
 * object can have room while holding nothing.
 */
#pragma once
#include <libkern/c++/OSObject.h>

class OSData : public OSObject {
    OSDeclareDefaultStructors(OSData);
    typedef OSObject super;

  public:
    static OSData* withCapacity(unsigned int capacity);
    static OSData* withBytes(const void* bytes, unsigned int length);
    /* Takes the same path as withBytes, so the name promises no different treatment of the
       caller's buffer. */
    static OSData* withBytesNoCopy(void* bytes, unsigned int length) { return withBytes(bytes, length); }
    static OSData* withData(const OSData* other);
    bool appendBytes(const void* bytes, unsigned int length);
    bool appendByte(unsigned char byte, unsigned int count);
    /* Answers null at length 0 even if a buffer is allocated, so check before reading. */
    const void* getBytesNoCopy() const { return m_length ? m_bytes : nullptr; }
    const void* getBytesNoCopy(unsigned int start, unsigned int length) const;
    unsigned int getLength() const { return m_length; }
    unsigned int getCapacity() const { return m_capacity; }
    bool isEqualTo(const void* bytes, unsigned int length) const;
    bool isEqualTo(const OSData* other) const;
    bool isEqualTo(const OSObject* other) const override;

  protected:
    void free() override;

  private:
    bool ensure(unsigned int capacity);
    unsigned char* m_bytes = nullptr;
    unsigned int m_length = 0;
    unsigned int m_capacity = 0;
};
