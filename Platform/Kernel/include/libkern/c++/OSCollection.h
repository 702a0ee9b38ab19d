#pragma once
#include <libkern/c++/OSObject.h>

class OSCollection : public OSObject {
    OSDeclareAbstractStructors(OSCollection);
    typedef OSObject super;

  public:
    virtual unsigned int getCount() const = 0;
    // For iteration: the object at an iteration index (for a dictionary, its key).
    virtual OSObject* iterObjectAt(unsigned int index) const = 0;
};
