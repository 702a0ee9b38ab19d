/*
 * Stores pointers to counted objects in one array, in arrival order or in compare order. Adding
 * takes a reference after the slot is filled, and removing gives it back, so an entry stays alive
 * while it is stored. The sorted variant finds its place by bisection, which is valid only while
 * m_sorted is true; adding without order clears that flag, and lookups then fall back to the
 * linear search until a sort sets it again.
 */
#include "KVCollection.h"

#include <algorithm>
#include <climits>
#include <new>

namespace {

constexpr int kInitialCapacity = 5;
// A full collection above this capacity does not grow again (doubling from 5
// stops at 40960).
constexpr int kGrowthLimit = 32766;

int sign(int r) {
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

KVCollection::KVCollection()
    : m_capacity(kInitialCapacity), m_count(0), m_elements(new (std::nothrow) KVObject*[kInitialCapacity]()) {
    // Capacity 0 lets the first add try again: expand(0) takes the branch that adds 5.
    if (!m_elements) m_capacity = 0;
}

KVCollection::~KVCollection() {
    // Inside a destructor this runs the version of this class, as derived parts are already gone.
    removeAll();
    delete[] m_elements;
}

int KVCollection::count() const {
    return m_count;
}

void KVCollection::reset() {}

bool KVCollection::expand(int capacity) {
    // A request that is no larger than the present capacity still has to make room, so it turns
    // into capacity + 5.
    if (capacity <= m_capacity || capacity == 0) {
        if (m_capacity > INT_MAX - kInitialCapacity) return false;
        capacity = m_capacity + kInitialCapacity;
    }
    auto* grown = new (std::nothrow) KVObject*[capacity]();
    if (!grown) return false;
    std::copy(m_elements, m_elements + m_count, grown);
    delete[] m_elements;
    m_elements = grown;
    m_capacity = capacity;
    return true;
}

bool KVCollection::add(KVObject* object) {
    if (!object) return false;
    if (m_count == m_capacity) {
        if (m_capacity > kGrowthLimit) return false;
        if (!expand(m_capacity * 2)) return false;
    }
    m_elements[m_count++] = object;
    object->incReferences();
    return true;
}

void KVCollection::remove(KVObject* object) {
    int i = findSameIndex(object);
    if (i < 0) return;
    // May delete the object, so after this only its pointer value is left behind. The entries
    // after it move down one place and keep their order.
    object->decReferences();
    std::copy(m_elements + i + 1, m_elements + m_count, m_elements + i);
    m_elements[--m_count] = nullptr;
}

void KVCollection::removeAll() {
    // Cleared before the references go, so an element's destructor never sees
    // a pointer to itself here.
    int n = m_count;
    m_count = 0;
    for (int i = 0; i < n; ++i) {
        KVObject* e = m_elements[i];
        m_elements[i] = nullptr;
        if (e) e->decReferences();
    }
}

int KVCollection::findIndex(const KVObject* object) const {
    if (!object) return -1;
    for (int i = 0; i < m_count; ++i)
        if (m_elements[i] && m_elements[i]->isEqual(*object)) return i;
    return -1;
}

KVObject* KVCollection::find(const KVObject* object) const {
    // Goes through the virtual findIndex, so a sorted collection searches by bisection here too;
    // -1 turns into null.
    return atPos(findIndex(object));
}

bool KVCollection::findSame(const KVObject* object) const {
    return findSameIndex(object) >= 0;
}

int KVCollection::findSameIndex(const KVObject* object) const {
    if (!object) return -1;
    for (int i = 0; i < m_count; ++i)
        if (m_elements[i] == object) return i;
    return -1;
}

// m_count is read afresh each round. If onCommand removes its own entry, the next one slides into
// its index and is passed over.
int KVCollection::forEach(SInt32 command, SInt32 argument) {
    for (int i = 0; i < m_count; ++i)
        if (m_elements[i]) m_elements[i]->onCommand(command, argument);
    return m_count;
}

bool KVSortedCollection::add(KVObject* object) {
    if (!object) return false;
    if (!m_sorted) return KVCollection::add(object);
    if (m_count == m_capacity) {
        // While sorted, only the int range and memory bound the growth; kGrowthLimit applies to
        // the base add.
        if (m_capacity > INT_MAX / 2 || !expand(m_capacity * 2)) return false;
    }
    int low = 0, high = m_count - 1;
    while (high >= low) {
        int mid = (low + high) / 2;
        int r = sign(m_elements[mid]->compare(*object));
        if (r < 0) {
            low = mid + 1;
        } else if (r > 0) {
            high = mid - 1;
        } else {
            // high drops below low, which ends the search with low at the equal element. Adding 3
            // to 1, 3, 3, 5 meets index 1 first and inserts there.
            high = mid - 1;
            low = mid;
        }
    }
    // Copied from the back, because the target range overlaps the source one place to the right.
    std::copy_backward(m_elements + low, m_elements + m_count, m_elements + m_count + 1);
    m_elements[low] = object;
    ++m_count;
    object->incReferences();
    return true;
}

// While sorted, compare decides what is equal; while unsorted, isEqual does. A class kept here
// needs both to agree.
int KVSortedCollection::findIndex(const KVObject* object) const {
    if (!m_sorted) return KVCollection::findIndex(object);
    if (!object) return -1;
    int low = 0, high = m_count - 1;
    while (high >= low) {
        int mid = (low + high) / 2;
        if (!m_elements[mid]) return -1;
        int r = sign(m_elements[mid]->compare(*object));
        if (r < 0) {
            low = mid + 1;
        } else if (r > 0) {
            high = mid - 1;
        } else {
            // Bisection may land anywhere in a run of equals, so step back to its start: in 1, 3,
            // 3, 3, 5 it meets index 2 and returns 1.
            int i = mid;
            while (i >= 1 && m_elements[i - 1] && m_elements[i - 1]->compare(*object) == 0) --i;
            return i;
        }
    }
    return -1;
}

bool KVSortedCollection::addUnsorted(KVObject* object) {
    if (!object) return false;
    m_sorted = false;
    return KVCollection::add(object);
}

// Equal elements may change their order among themselves, as a heap sort is not stable.
void KVSortedCollection::doSort() {
    // A heap sort: in place and bounded for any compare, consistent or not.
    auto before = [](const KVObject* a, const KVObject* b) { return sign(a->compare(*b)) < 0; };
    std::make_heap(m_elements, m_elements + m_count, before);
    std::sort_heap(m_elements, m_elements + m_count, before);
    m_sorted = true;
}

// Switching to unsorted only clears the flag and leaves the order; switching back sorts at once.
void KVSortedCollection::setSorted(bool sorted) {
    if (sorted == m_sorted) return;
    m_sorted = sorted;
    if (sorted) doSort();
}
