/*
 * Holds an ordered list of object pointers in a single block with a count and a capacity. The
 * virtual getCount and iterObjectAt read m_count and forward to getObject, so code that knows only
 * OSCollection can walk the array by index from 0 to getCount() - 1.
 */
#pragma once
#include <libkern/c++/OSCollection.h>

class OSArray : public OSCollection {
    OSDeclareDefaultStructors(OSArray);
    typedef OSCollection super;

  public:
    static OSArray* withCapacity(unsigned int capacity);
    static OSArray* withObjects(const OSObject* objects[], unsigned int count, unsigned int capacity = 0);
    bool setObject(const OSObject* object);  // appends, retaining it
    bool setObject(unsigned int index, const OSObject* object);
    bool replaceObject(unsigned int index, const OSObject* object);
    void removeObject(unsigned int index);
    void flushCollection();
    OSObject* getObject(unsigned int index) const;
    OSObject* getLastObject() const;
    unsigned int getNextIndexOfObject(const OSObject* object, unsigned int index) const;
    unsigned int getCount() const override { return m_count; }
    OSObject* iterObjectAt(unsigned int index) const override { return getObject(index); }
    bool isEqualTo(const OSObject* other) const override;

  protected:
    void free() override;

  private:
    bool ensure(unsigned int capacity);
    // Elements are held as const pointers while getObject returns non-const ones, so constness
    // ends at the getter.
    const OSObject** m_items = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};
