/*
 * Supplies neutral defaults, by which any two objects are equal, and deletes an object when its
 * last reference goes.
 */
#include "KVObject.h"

#include <CoreServices/CoreServices.h>

int KVObject::compare(const KVObject&) const {
    return 0;
}

void KVObject::onCommand(SInt32, SInt32) {}

KVObject::~KVObject() = default;

bool KVObject::isEqual(const KVObject&) const {
    return true;
}

void KVObject::incReferences() {
    IncrementAtomic(&m_references);
}

void KVObject::decReferences() {
    // DecrementAtomic returns the value before the decrement, so 1 means the last reference.
    if (DecrementAtomic(&m_references) == 1) delete this;
}
