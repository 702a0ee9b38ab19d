// Interned strings: one object per distinct text while any reference lives.
#pragma once
#include <libkern/c++/OSString.h>

class OSSymbol : public OSString {
    OSDeclareDefaultStructors(OSSymbol);
    typedef OSString super;

  public:
    static const OSSymbol* withCString(const char* cString);
    static const OSSymbol* withString(const OSString* string);
    void release() const override;
};
