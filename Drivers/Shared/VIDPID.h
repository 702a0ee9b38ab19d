// A device's identity (vendor, product, release) and the device-family tests
// that the CoreAudio device logic steers by. The families are tables of rows
// (VIDPID.cpp); a row matches vendor and product, and the release too when
// it names one. Built on the stack wherever a test is needed.
#pragma once

#include <cstdint>
#include <span>

constexpr uint16_t kVIDPIDAnyRelease = 0xFFFF;

struct VIDPIDRow {
    uint16_t vendor;
    uint16_t product;
    uint16_t release;  // kVIDPIDAnyRelease: every release
};

enum class VIDPIDFamily {
    ZentropeCompatible,    // the maker's extended protocol
    KorvaneBulk,           // bulk transfers, on a high-speed connection only
    KorvaneBulkInIsocOut,  // bulk input and isochronous output, high speed only
    ZTR192Compatible,
    AC3Compatible,  // offers an AC-3 stream format
};

struct VIDPID {
    uint16_t mVendorID;
    uint16_t mProductID;
    uint16_t mRelease;  // BCD

    VIDPID(uint16_t vendor, uint16_t product, uint16_t release)
        : mVendorID(vendor), mProductID(product), mRelease(release) {}

    // Vendor and product equal, and the release unless it is kVIDPIDAnyRelease.
    bool isDevice(uint16_t vendor, uint16_t product, uint16_t release = kVIDPIDAnyRelease) const {
        return mVendorID == vendor && mProductID == product &&
               (release == kVIDPIDAnyRelease || release == mRelease);
    }
    bool isIn(VIDPIDFamily family) const;

    bool isZentropeCompatible() const { return isIn(VIDPIDFamily::ZentropeCompatible); }
    // These two hold only on a high-speed connection.
    bool isKorvaneBulkDevice(bool highSpeed) const { return highSpeed && isIn(VIDPIDFamily::KorvaneBulk); }
    bool isKorvaneBulkInIsocOutDevice(bool highSpeed) const {
        return highSpeed && isIn(VIDPIDFamily::KorvaneBulkInIsocOut);
    }
    bool isZTR192Compatible() const { return isIn(VIDPIDFamily::ZTR192Compatible); }
    bool isAC3compatible() const { return isIn(VIDPIDFamily::AC3Compatible); }

    // The rows of one family.
    static std::span<const VIDPIDRow> rows(VIDPIDFamily family);
};
