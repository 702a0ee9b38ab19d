/*
 * Checks two plain records of the driver: the extension settings with their range check and
 * defaults, and the USB device descriptor with its parsing and matching. The settings tests write
 * the fields directly and compare them after one call. The descriptor tests build raw bytes, wrap
 * them in a USBByteBuffer and let scan() read them. A refused scan has to return false, leave the
 * checked fields at zero and write its reason to the kernel log. That log is shared, so it is
 * cleared before each refused scan.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <QS_DeviceDescriptor.h>
#include <QsDriverSettings.h>
#include <USBByteBuffer.h>
#include <sim/KernelLog.h>

#include "DescriptorBytes.h"

namespace {

TEST(QsWqExtData, ValidateResetsOutOfRangeModes) {
    QsWqExtData d{};
    // Clock source 5 and output mode 2 are out of range and fall back to 0, while USB1 mode 1 is
    // kept. The selector keeps its 7, so validate() must not treat it like the modes.
    d.mClockSource = 5;
    d.mUSB1Mode = 1;
    d.mDigitalOutMode = 2;
    d.mDigitalOutSelector = 7;
    d.validate();
    EXPECT_EQ(d.mClockSource, 0u);
    EXPECT_EQ(d.mUSB1Mode, 1u);
    EXPECT_EQ(d.mDigitalOutMode, 0u);
    EXPECT_EQ(d.mDigitalOutSelector, 7u);
    // Read as a signed number this is -1, which a signed upper-bound check would let through.
    d.mUSB1Mode = 0xFFFFFFFF;
    d.validate();
    EXPECT_EQ(d.mUSB1Mode, 0u);
}

TEST(QsWqExtData, DefaultsKeepTheLockState) {
    QsWqExtData d;
    // The fill makes a field that setDefaults() misses show up as 0x55555555, and lets the test
    // recognise bytes that must stay untouched.
    std::memset(&d, 0x55, sizeof d);
    d.mDigitalLockFrequency = 48000;
    d.mDigitalLock = 1;
    d.setDefaults();
    const uint32_t expected[] = {48000, 0, 0, 0, 0, 0, 1, 2, 0, 1};
    uint32_t words[10];
    // Comparing raw words also pins the layout: the lock frequency must be the first word, and the
    // ten words must follow each other without padding.
    std::memcpy(words, &d, sizeof words);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
    EXPECT_EQ(d.mDigitalLock, 1);
    EXPECT_EQ(d.mReserved[0], 0x55);
}

TEST(QS_DeviceDescriptor, IsDeviceMatchesReleaseOrAny) {
    QS_DeviceDescriptor d{};
    d.idVendor = 0x6B39;
    d.idProduct = 0x0026;
    d.bcdDevice = 0x0101;
    // 0xFFFF as the release stands for any release; other values must equal bcdDevice exactly.
    // Vendor and product have no such exception here.
    EXPECT_TRUE(d.isDevice(0x6B39, 0x0026, 0xFFFF));
    EXPECT_TRUE(d.isDevice(0x6B39, 0x0026, 0x0101));
    EXPECT_FALSE(d.isDevice(0x6B39, 0x0026, 0x0100));
    EXPECT_FALSE(d.isDevice(0x6B39, 0x0027, 0xFFFF));
    EXPECT_FALSE(d.isDevice(0x6B38, 0x0026, 0xFFFF));
    d.clear();
    EXPECT_FALSE(d.isDevice(0x6B39, 0x0026, 0xFFFF));
}

TEST(QS_DeviceDescriptor, ScanReadsAllFields) {
    desc::Bytes b = desc::device(0x6B39, 0x0026, 0x0102, 0xEF, 1);
    USBByteBuffer buffer(b.data(), uint32_t(b.size()));
    QS_DeviceDescriptor d;
    ASSERT_TRUE(d.scan(buffer));
    EXPECT_EQ(d.bcdUSB, 0x0200);
    EXPECT_EQ(d.bDeviceClass, 0xEF);
    EXPECT_EQ(d.bDeviceSubClass, 2);
    EXPECT_EQ(d.bDeviceProtocol, 1);
    EXPECT_EQ(d.bMaxPacketSize0, 64);
    EXPECT_TRUE(d.isDevice(0x6B39, 0x0026, 0x0102));
    EXPECT_EQ(d.iManufacturer, 1);
    EXPECT_EQ(d.iProduct, 2);
    EXPECT_EQ(d.iSerialNumber, 3);
    EXPECT_EQ(d.bNumConfigurations, 1);
    // The scan consumes exactly the 18 bytes of the descriptor, so a following read would start
    // right after it.
    EXPECT_EQ(buffer.getReadPos(), 18u);
}

TEST(QS_DeviceDescriptor, ScanRefusesWhatIsNoDeviceDescriptor) {
    struct Case {
        const char* what;
        desc::Bytes bytes;
        const char* log;
    };
    desc::Bytes shortLength = desc::device(0x6B39, 0x0026, 1);
    // Only the declared length changes; the bytes are all still there, so the refusal must come
    // from the length byte.
    shortLength[0] = 17;
    desc::Bytes truncated = desc::device(0x6B39, 0x0026, 1);
    // The opposite case: the length byte is unchanged but only 12 bytes follow it in the buffer.
    truncated.resize(12);
    Case cases[] = {
        {"configuration descriptor", desc::config(1, 1, desc::interface(0, 0, 0, 1, 1)),
         "USB: KVDeviceDescriptor::scan - Buffer to small. Requested 0x12, Size is"},
        {"length 17", shortLength,
         "USB: KVDeviceDescriptor::scan - Buffer to small. Requested 0x12, Size is"},
        {"cut short", truncated, "USB: KVDeviceDescriptor::scan - Buffer to small. Requested 0x12, Size is"},
        {"empty", {}, "USB: KVDeviceDescriptor::scan - Buffer to small. Requested 0x12, Size is"},
    };
    // A configuration descriptor padded to device-descriptor length: wrong type.
    desc::Bytes config18 = desc::config(1, 1, desc::interface(0, 0, 0, 1, 1));
    // With 18 in the length byte the length check passes, and the type byte is left as the reason
    // to refuse.
    config18[0] = 18;
    for (const Case& k : cases) {
        // The cases expect the same log text, so a line left from the case before would hide a
        // missing one.
        sim::KernelLog::clear();
        USBByteBuffer buffer(const_cast<uint8_t*>(k.bytes.data()), uint32_t(k.bytes.size()));
        QS_DeviceDescriptor d;
        // Starting from 0x77 in each byte, the zeros expected below show that a failed scan clears
        // the record.
        std::memset(&d, 0x77, sizeof d);
        EXPECT_FALSE(d.scan(buffer)) << k.what;
        EXPECT_EQ(d.idVendor, 0) << k.what;
        EXPECT_EQ(d.bNumConfigurations, 0) << k.what;
        EXPECT_TRUE(sim::KernelLog::contains(k.log)) << k.what;
    }
    sim::KernelLog::clear();
    USBByteBuffer buffer(config18.data(), uint32_t(config18.size()));
    QS_DeviceDescriptor d;
    EXPECT_FALSE(d.scan(buffer));
    EXPECT_EQ(d.bcdUSB, 0);
    EXPECT_TRUE(sim::KernelLog::contains("USB: KVDeviceDescriptor::scan - Wrong descriptor type  0x2"));
}

}  // namespace
