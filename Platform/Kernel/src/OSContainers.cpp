/*
 * Implements the reference-counted values and containers handled through OSObject: strings,
 * interned symbols, numbers, booleans, byte buffers, arrays, dictionaries and an iterator. Apart
 * from the two shared booleans, a factory gives its caller one reference, or null on bad input or
 * failure. Containers retain what they store and release it on removal, replacement or teardown,
 * while their getters return borrowed pointers. Dictionaries key their entries by symbols, which
 * come from one process-wide table guarded by a mutex. The containers themselves take no lock, so
 * sharing one between threads needs locking outside.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <libkern/c++/OSContainers.h>

OSDefineMetaClassAndStructors(OSString, OSObject) OSDefineMetaClassAndStructors(OSSymbol, OSString)
    OSDefineMetaClassAndStructors(OSNumber, OSObject) OSDefineMetaClassAndStructors(OSBoolean, OSObject)
        OSDefineMetaClassAndStructors(OSData, OSObject)
            OSDefineMetaClassAndAbstractStructors(OSCollection, OSObject)
                OSDefineMetaClassAndStructors(OSArray, OSCollection)
                    OSDefineMetaClassAndStructors(OSDictionary, OSCollection)
                        OSDefineMetaClassAndAbstractStructors(OSIterator, OSObject)
                            OSDefineMetaClassAndStructors(OSCollectionIterator, OSIterator)

    // --- OSString

    bool OSString::initWithCString(const char* s) {
    if (!s || !super::init()) return false;
    m_length = unsigned(std::strlen(s));
    // One extra byte holds the terminator, which the copy below brings along: "abc" has length 3
    // and takes 4 bytes.
    m_chars = static_cast<char*>(std::malloc(m_length + 1));
    if (!m_chars) return false;
    std::memcpy(m_chars, s, m_length + 1);
    return true;
}

OSString* OSString::withCString(const char* s) {
    OSString* o = new OSString;
    if (!o) return nullptr;
    if (!o->initWithCString(s)) {
        o->release();
        return nullptr;
    }
    return o;
}

OSString* OSString::withString(const OSString* other) {
    return other ? withCString(other->getCStringNoCopy()) : nullptr;
}

bool OSString::isEqualTo(const char* s) const {
    return s && std::strcmp(getCStringNoCopy(), s) == 0;
}
bool OSString::isEqualTo(const OSString* o) const {
    return o && isEqualTo(o->getCStringNoCopy());
}
bool OSString::isEqualTo(const OSObject* o) const {
    // OSSymbol derives from OSString, so the cast accepts it too, and a symbol and a plain string
    // with the same text compare equal.
    const OSString* s = OSDynamicCast(OSString, o);
    return s && isEqualTo(s);
}

void OSString::free() {
    std::free(m_chars);
    m_chars = nullptr;
    super::free();
}

// --- OSSymbol

namespace {
// Maps text to the one live symbol for it. The pointers are not counted references: a symbol lives
// only as long as its users hold it, and release takes it out of the table.
struct SymbolTable {
    std::mutex m;
    std::map<std::string, OSSymbol*> symbols;
};
SymbolTable& symbols() {
    // Allocated once and not destroyed, so symbols released by static destructors at exit still
    // find a working table and mutex.
    static SymbolTable* t = new SymbolTable;
    return *t;
}
}  // namespace

const OSSymbol* OSSymbol::withCString(const char* s) {
    if (!s) return nullptr;
    std::lock_guard<std::mutex> g(symbols().m);
    auto it = symbols().symbols.find(s);
    if (it != symbols().symbols.end()) {
        // Taken under the lock, so the count cannot reach zero between finding the symbol and
        // retaining it.
        it->second->retain();
        return it->second;
    }
    OSSymbol* sym = new OSSymbol;
    if (!sym) return nullptr;
    if (!sym->initWithCString(s)) {
        // Calls the base version directly, because OSSymbol::release would lock the mutex this
        // function already holds. The symbol is not in the table yet, so there is nothing to
        // erase.
        sym->OSObject::release();
        return nullptr;
    }
    symbols().symbols[s] = sym;
    return sym;
}

const OSSymbol* OSSymbol::withString(const OSString* s) {
    return s ? withCString(s->getCStringNoCopy()) : nullptr;
}

void OSSymbol::release() const {
    // The table lock keeps a concurrent withCString from reviving a dying symbol.
    std::lock_guard<std::mutex> g(symbols().m);
    // A count of 1 means this call drops the last reference. The entry must go first, since its
    // key is read from the symbol's own text, which is freed with it.
    if (getRetainCount() == 1) symbols().symbols.erase(getCStringNoCopy());
    OSObject::release();
}

// --- OSNumber

bool OSNumber::init(unsigned long long value, unsigned int bits) {
    if (!super::init() || bits == 0 || bits > 64) return false;
    // The width has to be set before setValue, which masks by it. Widths from 1 to 64 are
    // accepted.
    m_bits = bits;
    setValue(value);
    return true;
}

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned int bits) {
    OSNumber* n = new OSNumber;
    if (!n) return nullptr;
    if (!n->init(value, bits)) {
        n->release();
        return nullptr;
    }
    return n;
}

OSNumber* OSNumber::withNumber(const char* value, unsigned int bits) {
    // Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    // Text without a leading number gives 0.
    return value ? withNumber(std::strtoull(value, nullptr, 0), bits) : nullptr;
}

void OSNumber::setValue(unsigned long long value) {
    // Bits above the width are cut off: 0x1FF in 8 bits becomes 0xFF. A width of 64 takes the
    // other branch because shifting a 64-bit value by 64 is undefined.
    m_value = m_bits >= 64 ? value : (value & ((1ull << m_bits) - 1));
}

bool OSNumber::isEqualTo(const OSNumber* o) const {
    // Only the value counts, so a 5 of 8 bits equals a 5 of 64 bits.
    return o && o->m_value == m_value;
}
bool OSNumber::isEqualTo(const OSObject* o) const {
    const OSNumber* n = OSDynamicCast(OSNumber, o);
    return n && isEqualTo(n);
}

// --- OSBoolean

struct OSBooleanSingletons {
    OSBoolean* yes;
    OSBoolean* no;
    OSBooleanSingletons() {
        yes = new OSBoolean;
        yes->m_value = true;
        no = new OSBoolean;
        no->m_value = false;
    }
};

static OSBooleanSingletons& booleans() {
    // Built on first use, so code that runs during static initialisation can already ask for a
    // boolean.
    static OSBooleanSingletons* b = new OSBooleanSingletons;
    return *b;
}

// Returns a reference to a static pointer, giving the public constants below something lasting to
// bind to.
static OSBoolean* const& trueRef() {
    static OSBoolean* const t = booleans().yes;
    return t;
}
static OSBoolean* const& falseRef() {
    static OSBoolean* const f = booleans().no;
    return f;
}
OSBoolean* const& kOSBooleanTrue = trueRef();
OSBoolean* const& kOSBooleanFalse = falseRef();

OSBoolean* OSBoolean::withBoolean(bool value) {
    return value ? booleans().yes : booleans().no;
}
bool OSBoolean::isEqualTo(const OSObject* o) const {
    // Identity is enough, as withBoolean hands out the same two objects each time.
    return o == this;
}

// --- OSData

bool OSData::ensure(unsigned int capacity) {
    // Growth only; a request for 0 on an empty buffer succeeds without allocating.
    if (capacity <= m_capacity) return true;
    unsigned int n = m_capacity ? m_capacity : 16;
    while (n < capacity) {
        // Doubling past this point would wrap to 0 and loop forever. Starting from 16, a request
        // for 100 goes 32, 64, 128.
        if (n > 0x7FFFFFFFu) return false;
        n *= 2;
    }
    // The result is kept apart from m_bytes so that a failed realloc leaves the old buffer owned
    // and intact.
    auto* p = static_cast<unsigned char*>(std::realloc(m_bytes, n));
    if (!p) return false;
    m_bytes = p;
    m_capacity = n;
    return true;
}

OSData* OSData::withCapacity(unsigned int capacity) {
    OSData* d = new OSData;
    if (!d) return nullptr;
    if (!d->init() || !d->ensure(capacity)) {
        d->release();
        return nullptr;
    }
    return d;
}

OSData* OSData::withBytes(const void* bytes, unsigned int length) {
    // Stricter than appendBytes, which reads a null pointer as a request for zeros.
    if (!bytes && length) return nullptr;
    OSData* d = withCapacity(length);
    if (d && !d->appendBytes(bytes, length)) {
        d->release();
        return nullptr;
    }
    return d;
}

OSData* OSData::withData(const OSData* o) {
    return o ? withBytes(o->m_bytes, o->m_length) : nullptr;
}

bool OSData::appendBytes(const void* bytes, unsigned int length) {
    if (length == 0) return true;
    // The room left is compared by subtraction because the sum itself could wrap to a small number
    // and pass as fitting.
    if (length > 0xFFFFFFFFu - m_length || !ensure(m_length + length)) return false;
    // A null source extends the buffer with zero bytes.
    if (bytes)
        std::memcpy(m_bytes + m_length, bytes, length);
    else
        std::memset(m_bytes + m_length, 0, length);
    m_length += length;
    return true;
}

bool OSData::appendByte(unsigned char byte, unsigned int count) {
    if (count > 0xFFFFFFFFu - m_length || !ensure(m_length + count)) return false;
    std::memset(m_bytes + m_length, byte, count);
    m_length += count;
    return true;
}

const void* OSData::getBytesNoCopy(unsigned int start, unsigned int length) const {
    // Checking start first keeps the subtraction from going below zero. With 10 bytes held, start
    // 4 and length 6 is accepted, length 7 is not. An empty range gives null.
    if (length == 0 || start > m_length || length > m_length - start) return nullptr;
    return m_bytes + start;
}

bool OSData::isEqualTo(const void* bytes, unsigned int length) const {
    // Two empty buffers are equal before either pointer is looked at, so memcmp is not handed a
    // null.
    return length == m_length && (length == 0 || (bytes && std::memcmp(bytes, m_bytes, length) == 0));
}
bool OSData::isEqualTo(const OSData* o) const {
    return o && isEqualTo(o->m_bytes, o->m_length);
}
bool OSData::isEqualTo(const OSObject* o) const {
    const OSData* d = OSDynamicCast(OSData, o);
    return d && isEqualTo(d);
}

void OSData::free() {
    std::free(m_bytes);
    m_bytes = nullptr;
    super::free();
}

// --- OSArray

bool OSArray::ensure(unsigned int capacity) {
    if (capacity <= m_capacity) return true;
    unsigned int n = m_capacity ? m_capacity * 2 : 4;
    // Doubling may not be enough for one large request: asking an empty array for 10 raises 4 to
    // 10, and the next growth gives 20.
    if (n < capacity) n = capacity;
    auto* p = static_cast<const OSObject**>(std::realloc(m_items, n * sizeof(OSObject*)));
    if (!p) return false;
    m_items = p;
    m_capacity = n;
    return true;
}

OSArray* OSArray::withCapacity(unsigned int capacity) {
    OSArray* a = new OSArray;
    if (!a) return nullptr;
    if (!a->init() || !a->ensure(capacity)) {
        a->release();
        return nullptr;
    }
    return a;
}

OSArray* OSArray::withObjects(const OSObject* objects[], unsigned int count, unsigned int capacity) {
    // A capacity below count is raised, so the inserts that follow need no further allocation.
    OSArray* a = withCapacity(capacity > count ? capacity : count);
    if (!a) return nullptr;
    for (unsigned int i = 0; i < count; ++i) {
        if (!a->setObject(objects[i])) {
            a->release();
            return nullptr;
        }
    }
    return a;
}

bool OSArray::setObject(const OSObject* o) {
    return setObject(m_count, o);
}

bool OSArray::setObject(unsigned int index, const OSObject* o) {
    // An index equal to the count appends; a larger one would leave a gap and is refused. Room is
    // secured before anything changes, so a failure leaves both the array and the object's count
    // as they were.
    if (!o || index > m_count || !ensure(m_count + 1)) return false;
    // Opens the slot by moving the tail up one: inserting at 1 in [A, B] moves B to slot 2. The
    // ranges overlap, hence memmove.
    std::memmove(m_items + index + 1, m_items + index, (m_count - index) * sizeof(OSObject*));
    o->retain();
    m_items[index] = o;
    ++m_count;
    return true;
}

bool OSArray::replaceObject(unsigned int index, const OSObject* o) {
    if (!o || index >= m_count) return false;
    // Retaining first matters when the same object is put back, as the release could otherwise
    // drop its last reference.
    o->retain();
    m_items[index]->release();
    m_items[index] = o;
    return true;
}

void OSArray::removeObject(unsigned int index) {
    if (index >= m_count) return;
    const OSObject* o = m_items[index];
    std::memmove(m_items + index, m_items + index + 1, (m_count - index - 1) * sizeof(OSObject*));
    --m_count;
    // Released only after the slot is closed, so whatever its teardown does, the array no longer
    // holds a dying pointer.
    o->release();
}

// Works from the end, so no remaining items have to be shifted.
void OSArray::flushCollection() {
    while (m_count) removeObject(m_count - 1);
}

OSObject* OSArray::getObject(unsigned int index) const {
    return index < m_count ? const_cast<OSObject*>(m_items[index]) : nullptr;
}

OSObject* OSArray::getLastObject() const {
    return m_count ? getObject(m_count - 1) : nullptr;
}

// Looks for the same pointer, not an equal value, starting at index itself; to find the next
// match, pass the last result plus one. The largest unsigned value means not found.
unsigned int OSArray::getNextIndexOfObject(const OSObject* o, unsigned int index) const {
    for (unsigned int i = index; i < m_count; ++i)
        if (m_items[i] == o) return i;
    return unsigned(-1);
}

// Order matters: elements are compared pairwise by their own isEqualTo, so nested containers
// compare by content.
bool OSArray::isEqualTo(const OSObject* other) const {
    const OSArray* a = OSDynamicCast(OSArray, other);
    if (!a || a->m_count != m_count) return false;
    for (unsigned int i = 0; i < m_count; ++i)
        if (!m_items[i]->isEqualTo(a->m_items[i])) return false;
    return true;
}

void OSArray::free() {
    // The items must be released while the storage that lists them still exists.
    flushCollection();
    std::free(m_items);
    m_items = nullptr;
    super::free();
}

// --- OSDictionary

OSDictionary* OSDictionary::withCapacity(unsigned int capacity) {
    OSDictionary* d = new OSDictionary;
    if (!d) return nullptr;
    if (!d->init()) {
        d->release();
        return nullptr;
    }
    if (capacity) {
        d->m_entries = static_cast<Entry*>(std::calloc(capacity, sizeof(Entry)));
        // Failing to reserve is not fatal: capacity stays 0 and setObject tries to allocate at the
        // first insert.
        d->m_capacity = d->m_entries ? capacity : 0;
    }
    return d;
}

OSDictionary* OSDictionary::withObjects(const OSObject* objects[], const OSSymbol* keys[], unsigned int count,
                                        unsigned int capacity) {
    if (count && (!objects || !keys)) return nullptr;
    OSDictionary* d = withCapacity(capacity > count ? capacity : count);
    if (!d) return nullptr;
    for (unsigned int i = 0; i < count; ++i) {
        if (!d->setObject(keys[i], objects[i])) {
            // Releasing the half-filled dictionary also releases the entries added so far.
            d->release();
            return nullptr;
        }
    }
    return d;
}

OSDictionary* OSDictionary::withDictionary(const OSDictionary* other, unsigned int capacity) {
    if (!other) return nullptr;
    OSDictionary* d = withCapacity(capacity > other->m_count ? capacity : other->m_count);
    if (!d) return nullptr;
    // A shallow copy: keys and values are shared with the source and retained once more.
    for (unsigned int i = 0; i < other->m_count; ++i)
        d->setObject(other->m_entries[i].key, other->m_entries[i].value);
    return d;
}

// A linear scan by key text, so plain C strings can be looked up without interning them. Gives -1
// for a null or absent key.
int OSDictionary::indexOf(const char* key) const {
    if (!key) return -1;
    for (unsigned int i = 0; i < m_count; ++i)
        if (std::strcmp(m_entries[i].key->getCStringNoCopy(), key) == 0) return int(i);
    return -1;
}

bool OSDictionary::setObject(const OSSymbol* key, const OSObject* o) {
    if (!key || !o) return false;
    int i = indexOf(key->getCStringNoCopy());
    // Taken before the old value is released, which keeps an object alive when it replaces itself.
    // The allocation failure path below gives it back.
    o->retain();
    // A known key keeps its position and its symbol; only the value changes, so each key occurs
    // once.
    if (i >= 0) {
        m_entries[i].value->release();
        m_entries[i].value = o;
        return true;
    }
    if (m_count == m_capacity) {
        // Capacity goes 8, 16, 32 when nothing was reserved; realloc on a null pointer acts as
        // malloc.
        unsigned int n = m_capacity ? m_capacity * 2 : 8;
        auto* p = static_cast<Entry*>(std::realloc(m_entries, n * sizeof(Entry)));
        if (!p) {
            o->release();
            return false;
        }
        m_entries = p;
        m_capacity = n;
    }
    key->retain();
    m_entries[m_count++] = Entry{key, o};
    return true;
}

bool OSDictionary::setObject(const OSString* key, const OSObject* o) {
    if (!key) return false;
    // The symbol is held only for this call, as the entry retains its own reference. If no symbol
    // could be made, the null key is refused by the overload called next.
    const OSSymbol* sym = OSSymbol::withString(key);
    bool ok = setObject(sym, o);
    if (sym) sym->release();
    return ok;
}

bool OSDictionary::setObject(const char* key, const OSObject* o) {
    if (!key) return false;
    const OSSymbol* sym = OSSymbol::withCString(key);
    bool ok = setObject(sym, o);
    if (sym) sym->release();
    return ok;
}

OSObject* OSDictionary::getObject(const char* key) const {
    int i = indexOf(key);
    return i < 0 ? nullptr : const_cast<OSObject*>(m_entries[i].value);
}
OSObject* OSDictionary::getObject(const OSSymbol* key) const {
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}
OSObject* OSDictionary::getObject(const OSString* key) const {
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

void OSDictionary::removeObject(const char* key) {
    int i = indexOf(key);
    if (i < 0) return;
    // The entry is copied out because the move overwrites its slot; both references are dropped
    // once the table is consistent again.
    Entry e = m_entries[i];
    std::memmove(m_entries + i, m_entries + i + 1, (m_count - unsigned(i) - 1) * sizeof(Entry));
    --m_count;
    e.key->release();
    e.value->release();
}
void OSDictionary::removeObject(const OSSymbol* key) {
    if (key) removeObject(key->getCStringNoCopy());
}
void OSDictionary::removeObject(const OSString* key) {
    if (key) removeObject(key->getCStringNoCopy());
}

// The text passed in belongs to the key being removed. That works because removeObject finishes
// its lookup before releasing the key.
void OSDictionary::flushCollection() {
    while (m_count) removeObject(m_entries[m_count - 1].key->getCStringNoCopy());
}

// Iterating a dictionary yields its keys; the value has to be fetched with getObject.
OSObject* OSDictionary::iterObjectAt(unsigned int index) const {
    return const_cast<OSSymbol*>(keyAt(index));
}
const OSSymbol* OSDictionary::keyAt(unsigned int index) const {
    return index < m_count ? m_entries[index].key : nullptr;
}
OSObject* OSDictionary::objectAt(unsigned int index) const {
    return index < m_count ? const_cast<OSObject*>(m_entries[index].value) : nullptr;
}

bool OSDictionary::isEqualTo(const OSObject* other) const {
    const OSDictionary* d = OSDynamicCast(OSDictionary, other);
    if (!d || d->m_count != m_count) return false;
    for (unsigned int i = 0; i < m_count; ++i) {
        // Looked up by key, so insertion order does not matter. With equal counts and unique keys,
        // checking one direction is enough.
        OSObject* o = d->getObject(m_entries[i].key);
        if (!o || !m_entries[i].value->isEqualTo(o)) return false;
    }
    return true;
}

void OSDictionary::free() {
    flushCollection();
    std::free(m_entries);
    m_entries = nullptr;
    super::free();
}

// --- OSCollectionIterator

OSCollectionIterator* OSCollectionIterator::withCollection(const OSCollection* c) {
    if (!c) return nullptr;
    OSCollectionIterator* it = new OSCollectionIterator;
    if (!it) return nullptr;
    it->init();
    // Keeps the collection alive for as long as the iterator exists, even if its other owners let
    // go.
    c->retain();
    it->m_collection = c;
    return it;
}

OSObject* OSCollectionIterator::getNextObject() {
    // The count is read afresh on each call and the index stays put at the end, so an entry
    // appended later is still returned by a further call. The result is borrowed from the
    // collection.
    if (!m_collection || m_index >= m_collection->getCount()) return nullptr;
    return m_collection->iterObjectAt(m_index++);
}

void OSCollectionIterator::free() {
    if (m_collection) m_collection->release();
    m_collection = nullptr;
    super::free();
}
