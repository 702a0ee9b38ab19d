// Growable arrays of reference-counted objects. A collection holds one
// reference per entry (the same object may stand in it more than once). It
// has no lock: its users serialise every change and read of one collection.
#pragma once

#include "KVObject.h"

class KVCollection : public KVObject {
  public:
    KVCollection();
    ~KVCollection() override;
    KVCollection(const KVCollection&) = delete;
    KVCollection& operator=(const KVCollection&) = delete;

    virtual int count() const;
    // A hook for derived collections; does nothing here.
    virtual void reset();
    // Appends and takes a reference. False for null, or when the collection is
    // full and may not grow (it holds at most 40960 entries).
    virtual bool add(KVObject* object);
    // Drops the first entry that is this very pointer (its reference may
    // delete it).
    virtual void remove(KVObject* object);
    // Drops every entry; the capacity stays.
    virtual void removeAll();
    // First index whose element isEqual(object), -1 for null or none.
    virtual int findIndex(const KVObject* object) const;
    // atPos(findIndex(object)); takes no reference.
    virtual KVObject* find(const KVObject* object) const;
    virtual bool findSame(const KVObject* object) const;
    virtual int findSameIndex(const KVObject* object) const;

    // The element, or null out of range; takes no reference. Neither allocates
    // nor calls a virtual operation: safe on a real-time thread.
    KVObject* atPos(int index) const { return index >= 0 && index < m_count ? m_elements[index] : nullptr; }
    // onCommand on every element in index order; returns the count.
    int forEach(SInt32 command, SInt32 argument);

  protected:
    // Grows the array to `capacity` (or by 5 when that is no larger); false
    // when the memory is not there, and nothing changes.
    bool expand(int capacity);

    int m_capacity;
    int m_count;
    KVObject** m_elements;
};

// Kept in compare order while sorted; addUnsorted makes it unsorted until the
// next doSort. Results of compare count by their sign.
class KVSortedCollection : public KVCollection {
  public:
    KVSortedCollection() = default;

    // While sorted: inserts in front of the first equal element the search
    // meets. While unsorted: appends.
    bool add(KVObject* object) override;
    // While sorted: the first index of the run of equal elements, by bisection.
    int findIndex(const KVObject* object) const override;

    virtual bool addUnsorted(KVObject* object);
    virtual void doSort();

    void forceResort() { doSort(); }
    void setSorted(bool sorted);

  protected:
    bool m_sorted = true;
};
