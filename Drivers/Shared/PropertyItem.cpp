/*
 * Guards a cell's value behind a type check that prints mismatches to stdout.
 */
#include "PropertyItem.h"

#include <cstdio>

bool PropertyItem::set(uint32_t value, bool notify) {
    if (m_eType != ePropTypeUInt32) {
        std::printf("PropertyItem::set(UInt32 v) invalid type %d\n", int(m_eType));
        return false;
    }
    if (value == m_uValue) return false;
    m_uValue = value;
    // Runs after the store, so the host's callback reads the new value.
    if (notify && m_pHost) m_pHost->onPropertyChanged(this);
    return true;
}

uint32_t PropertyItem::getUInt32() const {
    if (m_eType != ePropTypeUInt32) {
        std::printf("PropertyItem::getUInt32 invalid type %d\n", int(m_eType));
        // A stored 0 reads the same.
        return 0;
    }
    return m_uValue;
}
