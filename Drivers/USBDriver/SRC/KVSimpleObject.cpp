/*
 * Allocates objects from kernel memory and tracks how many array slots hold each one. An array
 * raises the count on add and lowers it on removal; del and deleteAll also delete the object once
 * isDeletable agrees, while remove and removeAll leave it to the caller.
 */
#include "KVSimpleObject.h"

#include <IOKit/IOLib.h>

void* KVSimpleObject::operator new(size_t size) noexcept {
    return IOMalloc(size);
}
void KVSimpleObject::operator delete(void* block, size_t size) noexcept {
    // IOFree needs the allocated size; the virtual destructor makes delete pass that of the actual
    // class.
    IOFree(block, size);
}

bool KVSimpleArray::add(KVSimpleObject* obj) {
    if (!obj || mCount >= kCapacity) return false;
    mObjects[mCount++] = obj;
    // Duplicates are accepted, with one reference per slot.
    ++obj->mRefCount;
    return true;
}

KVSimpleObject* KVSimpleArray::remove(KVSimpleObject* obj) {
    if (!obj) return nullptr;
    for (int32_t i = 0; i < mCount; ++i) {
        if (mObjects[i] != obj) continue;
        --obj->mRefCount;
        // Closes the gap so that order is kept; only the first match is removed.
        for (int32_t j = i; j + 1 < mCount; ++j) mObjects[j] = mObjects[j + 1];
        mObjects[--mCount] = nullptr;
        return obj;
    }
    return nullptr;
}

void KVSimpleArray::del(KVSimpleObject* obj) {
    if (remove(obj) == obj && obj->isDeletable()) delete obj;
}

void KVSimpleArray::removeAll() {
    for (int32_t i = 0; i < mCount; ++i) {
        --mObjects[i]->mRefCount;
        mObjects[i] = nullptr;
    }
    mCount = 0;
}

void KVSimpleArray::deleteAll() {
    for (int32_t i = 0; i < mCount; ++i) {
        KVSimpleObject* obj = mObjects[i];
        // Slots emptied below, when an earlier duplicate was deleted, are skipped here.
        if (!obj) continue;
        --obj->mRefCount;
        if (obj->isDeletable()) {
            // The same object may sit in later slots too: forget those first.
            for (int32_t j = i + 1; j < mCount; ++j)
                if (mObjects[j] == obj) mObjects[j] = nullptr;
            delete obj;
        }
    }
    for (auto& slot : mObjects) slot = nullptr;
    mCount = 0;
}

bool KVSimpleArray::contains(const KVSimpleObject* obj) const {
    for (int32_t i = 0; i < mCount; ++i)
        if (mObjects[i] == obj) return true;
    return false;
}

KVSimpleObject* KVSimpleArray::atPos(int32_t i) const {
    return i >= 0 && i < mCount ? mObjects[i] : nullptr;
}
