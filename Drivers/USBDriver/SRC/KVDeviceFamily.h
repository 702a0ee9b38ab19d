// Device identity and the rows of the device-family tables. Whatever differs
// between the devices this driver knows is kept in such tables next to the
// code that reads them; a row names one vendor, the products it applies to
// and, for the few devices where it matters, one device release.
#pragma once

#include <cstddef>
#include <cstdint>

// Vendor ID, product ID and device release of a USB device.
struct VIDPID {
    uint16_t mVendorID = 0;
    uint16_t mProductID = 0;
    uint16_t mRelease = 0;
};

constexpr uint16_t kAnyRelease = 0xFFFF;
constexpr size_t kMaxFamilyProducts = 16;

// One table row: `products` ends at the first 0 (no listed device has
// product ID 0).
struct KVDeviceRow {
    uint16_t vendor;
    uint16_t release;  // kAnyRelease: every release
    uint16_t products[kMaxFamilyProducts];

    constexpr bool matches(const VIDPID& id) const {
        if (id.mVendorID != vendor) return false;
        if (release != kAnyRelease && id.mRelease != release) return false;
        for (uint16_t p : products) {
            if (p == 0) return false;
            if (p == id.mProductID) return true;
        }
        return false;
    }
};

// Calls fn(row) for each row of `table` that names the device.
template <typename Row, size_t N, typename Fn>
void forEachMatchingRow(const Row (&table)[N], const VIDPID& id, Fn fn) {
    for (const Row& row : table)
        if (row.device.matches(id)) fn(row);
}

template <typename Row, size_t N>
bool anyRowMatches(const Row (&table)[N], const VIDPID& id) {
    for (const Row& row : table)
        if (row.device.matches(id)) return true;
    return false;
}
