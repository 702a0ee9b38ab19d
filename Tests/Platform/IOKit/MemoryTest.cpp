// Memory descriptors and their mappings into tasks.
#include <gmock/gmock.h>

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/IOLib.h>
#include <sim/Task.h>

#include <cstring>

#include "KernelTestSupport.h"

namespace {

// Checks how memory descriptors report, copy and map kernel memory, with one simulated task to map
// into. A test makes a descriptor, maps it into the task, then reads and writes through the kernel
// pointer and the mapped address, which both work directly from the test's own code. Descriptors
// and maps are reference counted and are released by hand. The fixture ends the task after a test
// and resets the allocator, because one test arms an allocation failure that must not reach the
// next.
class MemoryTest : public IOKitKernelTest {
  protected:
    void SetUp() override {
        IOKitKernelTest::SetUp();
        app = sim::createTask(501, "App");
    }
    void TearDown() override {
        sim::killTask(app);
        sim::releaseTask(app);
        sim::KernelAlloc::reset();
        IOKitKernelTest::TearDown();
    }
    task_t app = nullptr;
};

}  // namespace

TEST_F(MemoryTest, ABufferMappedIntoATaskIsTheSamePagesAtAnotherAddress) {
    // The length is deliberately not a whole number of pages: 26384 is 6 * 4096 + 1808, and the
    // descriptor must still report the length asked for.
    IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 26384);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->getLength(), 26384u);
    auto* kernel = static_cast<unsigned char*>(md->getBytesNoCopy());
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(uintptr_t(kernel) % 4096, 0u);
    EXPECT_EQ(kernel[26383], 0);  // zeroed

    IOMemoryMap* map = md->createMappingInTask(app, 0, kIOMapAnywhere);
    ASSERT_NE(map, nullptr);
    auto* user = reinterpret_cast<unsigned char*>(map->getVirtualAddress());
    EXPECT_NE(user, kernel);
    EXPECT_EQ(map->getLength(), 26384u);
    EXPECT_EQ(map->getAddressTask(), app);
    EXPECT_EQ(map->getMemoryDescriptor(), md);

    // One write goes each way, near the start and at the last valid byte, so sharing is shown in
    // the first page and in the partly used seventh.
    kernel[100] = 0x5A;
    EXPECT_EQ(user[100], 0x5A);
    user[26383] = 0xA5;
    EXPECT_EQ(kernel[26383], 0xA5);

    // The pages outlive the kernel's buffer while the task still maps them.
    md->release();
    EXPECT_EQ(user[100], 0x5A);
    user[0] = 1;
    map->release();
}

TEST_F(MemoryTest, PartialAndReadOnlyMappings) {
    IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 3 * 4096);
    auto* kernel = static_cast<unsigned char*>(md->getBytesNoCopy());
    kernel[4096 + 10] = 7;
    // The offset is not on a page boundary, yet the mapped address must point at that very byte,
    // so index 0 reads the 7 stored at kernel[4106].
    IOMemoryMap* part = md->createMappingInTask(app, 0, kIOMapAnywhere | kIOMapReadOnly, 4096 + 10, 100);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(part->getVirtualAddress())[0], 7);
    EXPECT_EQ(part->getLength(), 100u);
    EXPECT_EQ(md->createMappingInTask(app, 0, kIOMapAnywhere, 3 * 4096, 0), nullptr);  // past the end
    // 4096 + 12288 is 16384, beyond the 12288 bytes of the buffer, so the range is refused rather
    // than shortened.
    EXPECT_EQ(md->createMappingInTask(app, 0, kIOMapAnywhere, 4096, 3 * 4096), nullptr);
    EXPECT_EQ(part->unmap(), kIOReturnSuccess);
    EXPECT_EQ(part->getVirtualAddress(), 0u);
    EXPECT_EQ(part->unmap(), kIOReturnNotAttached);
    part->release();
    md->release();
}

TEST_F(MemoryTest, PageAlignedKernelMemoryIsShareablePlainMemoryIsNot) {
    void* block = IOMallocAligned(8192, 4096);
    ASSERT_NE(block, nullptr);
    IOMemoryDescriptor* shared = IOMemoryDescriptor::withAddress(block, 8192, kIODirectionInOut);
    IOMemoryMap* view = shared->createMappingInTask(app, 0, kIOMapAnywhere);
    ASSERT_NE(view, nullptr);
    static_cast<char*>(block)[5] = 'k';
    EXPECT_EQ(reinterpret_cast<char*>(view->getVirtualAddress())[5], 'k');
    view->release();
    shared->release();
    // The block is freed last, after the view and the descriptor that refer to it.
    IOFreeAligned(block, 8192);

    char plain[64] = "plain";
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(plain, sizeof plain, kIODirectionOut);
    IOMemoryMap* inKernel = md->map();
    ASSERT_NE(inKernel, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(inKernel->getVirtualAddress()), plain);
    EXPECT_EQ(md->createMappingInTask(app, 0, kIOMapAnywhere), nullptr);
    inKernel->release();
    md->release();
    EXPECT_EQ(IOMemoryDescriptor::withAddress(nullptr, 4, kIODirectionIn), nullptr);
    EXPECT_EQ(IOMemoryDescriptor::withAddress(plain, 0, kIODirectionIn), nullptr);
}

TEST_F(MemoryTest, DescriptorsCopyWithinTheirBoundsOnly) {
    unsigned char bytes[16] = {};
    IOMemoryDescriptor* md = IOMemoryDescriptor::withAddress(bytes, sizeof bytes, kIODirectionInOut);
    EXPECT_EQ(md->getDirection(), kIODirectionInOut);
    const unsigned char in[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    // Only 16 - 10 = 6 of the 20 bytes fit, so the copy is cut short and bytes[15] receives in[5],
    // which is 6.
    EXPECT_EQ(md->writeBytes(10, in, 20), 6u);
    EXPECT_EQ(bytes[15], 6);
    unsigned char out[20] = {};
    EXPECT_EQ(md->readBytes(14, out, 20), 2u);
    EXPECT_EQ(md->readBytes(16, out, 1), 0u);
    IOByteCount left = 0;
    EXPECT_EQ(md->getPhysicalSegment(4, &left), IOPhysicalAddress(uintptr_t(bytes) + 4));
    EXPECT_EQ(left, 12u);
    EXPECT_EQ(md->prepare(), kIOReturnSuccess);
    EXPECT_EQ(md->complete(), kIOReturnSuccess);
    md->release();
}

TEST_F(MemoryTest, BufferLengthCapacityAlignmentAndAllocationFailure) {
    // The low 16 bits of the mask are clear, which asks for a start on a 0x10000 boundary. The
    // 32768 bytes are only half of that, so the size alone would not give it.
    IOBufferMemoryDescriptor* md = IOBufferMemoryDescriptor::inTaskWithPhysicalMask(
        kernel_task, kIOMemoryPhysicallyContiguous, 32768, 0x00000000FFFF0000ull);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(uintptr_t(md->getBytesNoCopy()) % 0x10000, 0u);
    EXPECT_EQ(md->getCapacity(), 32768u);
    md->setLength(10);
    EXPECT_EQ(md->getLength(), 10u);
    EXPECT_EQ(md->getBytesNoCopy(8, 4), nullptr);
    EXPECT_NE(md->getBytesNoCopy(8, 2), nullptr);
    EXPECT_TRUE(md->appendBytes("abc", 3));
    EXPECT_EQ(md->getLength(), 13u);
    // A length beyond the capacity is cut to 32768, which leaves no room for the one byte appended
    // next.
    md->setLength(1u << 20);
    EXPECT_EQ(md->getLength(), 32768u);
    EXPECT_FALSE(md->appendBytes("x", 1));
    md->release();

    // Six bytes take in the terminating zero, which the string comparison needs.
    IOBufferMemoryDescriptor* copy = IOBufferMemoryDescriptor::withBytes("orvex", 6, kIODirectionOut);
    EXPECT_STREQ(static_cast<char*>(copy->getBytesNoCopy()), "orvex");
    copy->release();

    sim::KernelAlloc::failSize(536572, 1);
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 536572), nullptr);
    EXPECT_EQ(IOBufferMemoryDescriptor::withOptions(kIODirectionInOut, 0), nullptr);
}
