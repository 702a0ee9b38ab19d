// The shared block: sizes, references, the try-lock, and pages that outlive
// the kernel's own reference while a client still has them mapped.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include <IOKit/IOMemoryDescriptor.h>
#include <SharedMemory.h>
#include <sim/Clock.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>
#include <sim/Task.h>

namespace {

TEST(SharedMemory, RepeatedInitKeepsTheBlockOfThatSizeOnly) {
    SharedMemory m;
    ASSERT_TRUE(m.init(536572));
    auto* bytes = static_cast<uint8_t*>(m.getBuffer());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(bytes) % 4096, 0u);
    // The index is the size minus one, so this touches the last byte of the block and shows that
    // it starts out zeroed.
    EXPECT_EQ(bytes[536571], 0);
    bytes[100] = 0x5A;
    // A second init() with the same size succeeds without a new or cleared block, as the marker
    // 0x5A survives. Another size is refused and leaves size and address as they were.
    EXPECT_TRUE(m.init(536572));
    EXPECT_EQ(static_cast<uint8_t*>(m.getBuffer())[100], 0x5A);
    EXPECT_FALSE(m.init(26384));
    EXPECT_EQ(m.getSize(), 536572u);
    EXPECT_EQ(m.getBuffer(), bytes);
}

TEST(SharedMemory, GetMemoryHandsOutAReferenceEachTime) {
    SharedMemory m;
    IOMemoryDescriptor* md = nullptr;
    // Without a block there is nothing to hand out. A null result pointer gives the same error
    // even when the block exists.
    EXPECT_EQ(m.getMemory(&md), kIOReturnNoMemory);
    ASSERT_TRUE(m.init(26384));
    EXPECT_EQ(m.getMemory(nullptr), kIOReturnNoMemory);
    IOMemoryDescriptor* a = nullptr;
    IOMemoryDescriptor* b = nullptr;
    ASSERT_EQ(m.getMemory(&a), kIOReturnSuccess);
    ASSERT_EQ(m.getMemory(&b), kIOReturnSuccess);
    EXPECT_EQ(a, b);
    // One reference is the block's own and one belongs to each getMemory() call, which makes 3.
    // The receivers must release theirs.
    EXPECT_EQ(a->getRetainCount(), 3);
    EXPECT_EQ(a->getLength(), 26384u);
    a->release();
    b->release();
}

TEST(SharedMemory, LockNeverWaits) {
    SharedMemory m;
    EXPECT_EQ(m.lock(SharedMemory::kLockService), nullptr);
    ASSERT_TRUE(m.init(4096));
    void* held = m.lock(SharedMemory::kLockService);
    ASSERT_EQ(held, m.getBuffer());
    // The holder counts as 1, so this attempt brings the count to 2, is logged and returns null
    // instead of waiting.
    EXPECT_EQ(m.lock(SharedMemory::kLockStreamStart), nullptr);
    EXPECT_TRUE(sim::KernelLog::contains("KeSimpleLock::lock(7) OSAtomicAdd32 returned 2"));
    m.unlock();
    // One unlock() by the holder is enough, so a refused caller must not unlock.
    EXPECT_NE(m.lock(SharedMemory::kLockStreamStart), nullptr);
    m.unlock();
}

TEST(SharedMemory, TermWaitsForTheServiceCycle) {
    SharedMemory m;
    ASSERT_TRUE(m.init(4096));
    ASSERT_NE(m.lock(SharedMemory::kLockService), nullptr);  // the real-time thread's cycle
    std::atomic<bool> done{false};
    // term(true) blocks while the lock is held, so it needs a thread of its own; the test thread
    // is the one that unlocks.
    sim::startThread([&] {
        m.term(true);
        done = true;
    });
    sim::Clock::advance(35 * sim::kNsPerMs);
    EXPECT_FALSE(done);
    EXPECT_NE(m.getBuffer(), nullptr);
    EXPECT_TRUE(sim::KernelLog::contains("SharedMemory::terminate() - wait for lock"));
    m.unlock();
    // The thread uses m and done by reference, so it has to end before they are checked and go out
    // of scope.
    ASSERT_TRUE(sim::waitForThreadsToEnd(50 * sim::kNsPerMs));
    EXPECT_TRUE(done);
    EXPECT_EQ(m.getBuffer(), nullptr);
    EXPECT_EQ(m.getSize(), 0u);
    EXPECT_EQ(m.lock(SharedMemory::kLockService), nullptr);
}

// A client that is still mapped never sees freed pages: the mapping keeps
// them after the kernel gave the block up.
TEST(SharedMemory, PagesLiveAsLongAsAMapping) {
    const size_t before = sim::KernelAlloc::liveBlocks();
    task_t client = sim::createTask(4242, "client");
    IOMemoryMap* map = nullptr;
    {
        // The inner scope destroys the SharedMemory object too, so afterwards the mapping alone
        // keeps the pages.
        SharedMemory m;
        ASSERT_TRUE(m.init(26384));
        static_cast<uint8_t*>(m.getBuffer())[28] = 'T';
        map = m.map(client, kIOMapAnywhere, 0);
        ASSERT_NE(map, nullptr);
        // The client sees the same pages at another address: the 'T' written through the kernel's
        // buffer is read below through the mapping.
        EXPECT_NE(reinterpret_cast<void*>(map->getAddress()), m.getBuffer());
        EXPECT_EQ(map->getLength(), 26384u);
        m.term(true);
    }
    auto* seen = reinterpret_cast<volatile uint8_t*>(map->getAddress());
    EXPECT_EQ(seen[28], 'T');
    seen[29] = 'x';  // still writable memory of the client's own
    // This gives up the mapping's hold on the pages; only then can the block count return to its
    // starting value.
    map->release();
    sim::releaseTask(client);
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);
}

TEST(SharedMemory, FailedAllocationLeavesItEmpty) {
    SharedMemory m;
    sim::KernelAlloc::failAfter(0, 4);
    EXPECT_FALSE(m.init(4096));
    // Lifting the failure lets the last init() show that the same object can still be used after a
    // failed one.
    sim::KernelAlloc::reset();
    EXPECT_EQ(m.getBuffer(), nullptr);
    EXPECT_EQ(m.getSize(), 0u);
    EXPECT_TRUE(m.init(4096));
}

}  // namespace
