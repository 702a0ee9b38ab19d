/*
 * Maps text keys to objects in one array of key and value entries. Each operation by key comes in
 * three forms, for a symbol, a string object and plain C text, while the private lookup indexOf
 * works on C text. Iteration through OSCollection goes by entry index.
 */
#pragma once
#include <libkern/c++/OSCollection.h>
#include <libkern/c++/OSSymbol.h>

// Keys are symbols; insertion order is kept for iteration.
class OSDictionary : public OSCollection {
    OSDeclareDefaultStructors(OSDictionary);
    typedef OSCollection super;

  public:
    static OSDictionary* withCapacity(unsigned int capacity);
    static OSDictionary* withDictionary(const OSDictionary* other, unsigned int capacity = 0);
    // All entries at once: objects[i] under keys[i]; null when any is null.
    static OSDictionary* withObjects(const OSObject* objects[], const OSSymbol* keys[], unsigned int count,
                                     unsigned int capacity = 0);
    bool setObject(const OSSymbol* key, const OSObject* object);
    bool setObject(const OSString* key, const OSObject* object);
    bool setObject(const char* key, const OSObject* object);
    OSObject* getObject(const OSSymbol* key) const;
    OSObject* getObject(const OSString* key) const;
    OSObject* getObject(const char* key) const;
    void removeObject(const OSSymbol* key);
    void removeObject(const OSString* key);
    void removeObject(const char* key);
    void flushCollection();
    unsigned int getCount() const override { return m_count; }
    OSObject* iterObjectAt(unsigned int index) const override;
    // keyAt and objectAt with the same index give the two halves of one entry, which lets a caller
    // walk pairs without a second lookup. An index holds only as long as the entries are not
    // changed.
    const OSSymbol* keyAt(unsigned int index) const;
    OSObject* objectAt(unsigned int index) const;
    bool isEqualTo(const OSObject* other) const override;

  protected:
    void free() override;

  private:
    int indexOf(const char* key) const;
    struct Entry {
        const OSSymbol* key;
        const OSObject* value;
    };
    Entry* m_entries = nullptr;
    unsigned int m_count = 0;
    unsigned int m_capacity = 0;
};
