// The common base of every user-space object that is shared between threads or
// held in a collection: an intrusive reference count changed atomically, and
// the ordering, equality and command hooks the collections use.
#pragma once

#include <MacTypes.h>

class KVObject {
  public:
    // A new object has no holders: hand it to a collection (which takes the
    // first reference) or call incReferences. Create it with new: the last
    // decReferences deletes it.
    KVObject() = default;
    // A copy is a new object with holders of its own.
    KVObject(const KVObject&) {}
    KVObject& operator=(const KVObject&) { return *this; }

    // -1 when this object sorts before `other`, 0 when equal, 1 when after.
    virtual int compare(const KVObject& other) const;
    // Called by KVCollection::forEach.
    virtual void onCommand(SInt32 command, SInt32 argument);
    virtual ~KVObject();
    // Equality as KVCollection::findIndex and operator== see it.
    virtual bool isEqual(const KVObject& other) const;

    bool operator==(const KVObject& other) const { return isEqual(other); }

    // Any thread. Exactly one of the holders that drop references concurrently
    // sees the last one go and deletes the object.
    void incReferences();
    void decReferences();

  protected:
    SInt32 m_references = 0;
};
