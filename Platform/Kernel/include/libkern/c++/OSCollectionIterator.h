/*
 * Walks an OSCollection through the abstract OSIterator interface, where the position is just an
 * index that reset sets back to 0.
 */
#pragma once
#include <libkern/c++/OSCollection.h>

class OSIterator : public OSObject {
    OSDeclareAbstractStructors(OSIterator);
    typedef OSObject super;

  public:
    virtual void reset() = 0;
    virtual bool isValid() = 0;
    virtual OSObject* getNextObject() = 0;
};

// Walks a collection's objects (a dictionary's keys). The collection is retained.
class OSCollectionIterator : public OSIterator {
    OSDeclareDefaultStructors(OSCollectionIterator);
    typedef OSIterator super;

  public:
    static OSCollectionIterator* withCollection(const OSCollection* collection);
    void reset() override { m_index = 0; }
    // Tells only whether a collection is attached; a change made to the collection during the walk
    // goes unnoticed here.
    bool isValid() override { return m_collection != nullptr; }
    OSObject* getNextObject() override;

  protected:
    void free() override;

  private:
    const OSCollection* m_collection = nullptr;
    unsigned int m_index = 0;
};
