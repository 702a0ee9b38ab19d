/*
 * Holds text with its length, and the inline getters cover the empty state: the C string is ""
 * rather than null when there is no buffer.
 */
#pragma once
#include <libkern/c++/OSObject.h>

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString);
    typedef OSObject super;

  public:
    static OSString* withCString(const char* cString);
    static OSString* withCStringNoCopy(const char* cString) { return withCString(cString); }
    static OSString* withString(const OSString* other);
    bool initWithCString(const char* cString);
    const char* getCStringNoCopy() const { return m_chars ? m_chars : ""; }
    unsigned int getLength() const { return m_length; }
    /* An index at or past the length gives 0, so a scan may stop on 0 without checking the length. */
    char getChar(unsigned int index) const { return index < m_length ? m_chars[index] : 0; }
    bool isEqualTo(const char* cString) const;
    bool isEqualTo(const OSString* other) const;
    bool isEqualTo(const OSObject* other) const override;

  protected:
    void free() override;

  private:
    char* m_chars = nullptr;
    unsigned int m_length = 0;
};
