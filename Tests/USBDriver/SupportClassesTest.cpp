/*
 * Exercises the driver's small building blocks on their edge cases: the reference-counted array,
 * the byte buffer, the locked counter, the counting allocator and the semaphore. Each test builds
 * its own objects, so the tests can run in any order. The allocator's counters and the kernel log
 * are shared beyond a single test, which is why the memory test compares snapshots and clears the
 * log before it reads it. Waiting runs on the simulated clock, so elapsed time can be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <KVMemory.h>
#include <KVSimpleObject.h>
#include <KeLockedCounter.h>
#include <KeSemaphore.h>
#include <USBByteBuffer.h>
#include <mach/mach_types.h>
#include <sim/Clock.h>
#include <sim/KernelLog.h>

namespace {

// Counts its own destruction in the caller's integer, which lets a test tell a dropped reference
// from a deleted object. The integer has to outlive the object.
struct Tracked : KVSimpleObject {
    explicit Tracked(int* deaths) : deaths(deaths) {}
    ~Tracked() override { ++*deaths; }
    int* deaths;
};

TEST(KVSimpleArray, HoldsAtMost64AndRefusesNull) {
    int deaths = 0;
    KVSimpleArray a;
    Tracked* objs[65];
    for (auto& o : objs) o = new Tracked(&deaths);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(a.add(objs[i]));
    // The refused add takes no reference, so the 65th object still belongs to the test, which
    // deletes it itself: that one and the 64 from deleteAll make 65 deaths.
    EXPECT_FALSE(a.add(objs[64]));
    EXPECT_EQ(objs[64]->getRefCount(), 0);
    EXPECT_EQ(a.getCount(), 64);
    EXPECT_FALSE(a.add(nullptr));
    EXPECT_EQ(a.atPos(63), objs[63]);
    EXPECT_EQ(a.atPos(64), nullptr);
    EXPECT_EQ(a.atPos(-1), nullptr);
    delete objs[64];
    a.deleteAll();
    EXPECT_EQ(deaths, 65);
    EXPECT_EQ(a.getCount(), 0);
}

TEST(KVSimpleArray, DuplicatesRemoveAndDelete) {
    int deaths = 0;
    KVSimpleArray a;
    auto* x = new Tracked(&deaths);
    auto* y = new Tracked(&deaths);
    a.add(x);
    a.add(y);
    a.add(x);
    // x sits in slots 0 and 2, one reference for each. Removing it once closes the gap, so y moves
    // to slot 0 and x to slot 1.
    EXPECT_EQ(x->getRefCount(), 2);
    EXPECT_EQ(a.remove(x), x);  // only the first slot
    EXPECT_EQ(x->getRefCount(), 1);
    EXPECT_EQ(a.atPos(0), y);
    EXPECT_EQ(a.atPos(1), x);
    EXPECT_EQ(a.remove(nullptr), nullptr);

    KVSimpleArray other;
    other.add(y);  // y now held twice, in two arrays
    // removeAll gives up the references without deleting: x falls to 0 and is still alive, y falls
    // from 2 to 1 because the other array holds it.
    a.removeAll();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(x->getRefCount(), 0);
    EXPECT_EQ(y->getRefCount(), 1);
    EXPECT_FALSE(a.contains(x));

    a.add(x);
    // del also deletes once the count reaches 0, so x must not be touched after this.
    a.del(x);
    EXPECT_EQ(deaths, 1);
    other.deleteAll();  // y's count falls to 0
    EXPECT_EQ(deaths, 2);
}

TEST(KVSimpleArray, DeleteAllSparesObjectsStillHeldElsewhere) {
    int deaths = 0;
    auto* shared = new Tracked(&deaths);
    {
        KVSimpleArray a, b;
        a.add(shared);
        b.add(shared);
        a.deleteAll();
        EXPECT_EQ(deaths, 0);
    }  // b's destructor deletes it
    EXPECT_EQ(deaths, 1);
}

TEST(USBByteBuffer, LittleEndianValues) {
    uint8_t bytes[] = {1, 2, 3, 4, 0, 0};
    USBByteBuffer b(bytes, sizeof bytes);
    uint32_t v32 = 0;
    b >> v32;
    EXPECT_EQ(v32, 0x04030201u);
    b.rewind();
    // The rewind also moved the write position back to 0. Two bytes, then the four of -2 (FE FF FF
    // FF), fill all six.
    b << uint16_t(0x1234) << int32_t(-2);
    EXPECT_EQ(bytes[0], 0x34);
    EXPECT_EQ(bytes[1], 0x12);
    EXPECT_EQ(bytes[2], 0xFE);
    EXPECT_EQ(bytes[5], 0xFF);
    b << uint8_t(9);  // the write position is at the end: nothing written
    EXPECT_EQ(b.getWritePos(), 6u);
}

TEST(USBByteBuffer, ReadsStopAtTheEnd) {
    uint8_t bytes[] = {0xA, 0xB, 0xC};
    USBByteBuffer b(bytes, 3);
    uint8_t dst[10];
    std::memset(dst, 0xEE, sizeof dst);
    // Asks for 10 bytes where 3 exist: three are copied and the rest of the destination keeps its
    // 0xEE.
    b.read(dst, 10);
    EXPECT_EQ(dst[2], 0xC);
    EXPECT_EQ(dst[3], 0xEE);
    EXPECT_EQ(b.getReadPos(), 3u);
    uint8_t u8 = 0x55;
    bool flag = true;
    // With nothing left to read, the targets keep their old values, unlike the partly available
    // value below.
    b >> u8 >> flag;
    EXPECT_EQ(u8, 0x55);
    EXPECT_TRUE(flag);

    b.rewind();
    b.forward(2);
    uint16_t half = 0;
    b >> half;  // one byte left: the missing one counts as zero
    EXPECT_EQ(half, 0x000Cu);
}

TEST(USBByteBuffer, PositionsPeekAndPoke) {
    uint8_t bytes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    USBByteBuffer b(bytes, 8);
    struct Step {
        void (*op)(USBByteBuffer&);
        uint32_t read, write;
    } steps[] = {
        {[](USBByteBuffer& x) { x.forward(3); }, 3, 3},
        {[](USBByteBuffer& x) { x.forward(6); }, 8, 8},  // more than remains
        {[](USBByteBuffer& x) { x.rewind(2); }, 6, 6},
        {[](USBByteBuffer& x) { x.rewind(100); }, 0, 0},
        {[](USBByteBuffer& x) { x.forward(); }, 8, 8},
        {[](USBByteBuffer& x) { x.rewind(); }, 0, 0},
    };
    // The steps share one buffer, so each expected position builds on the step before: 0 + 3 = 3,
    // 3 + 6 is cut to 8, 8 - 2 = 6.
    for (auto& s : steps) {
        s.op(b);
        EXPECT_EQ(b.getReadPos(), s.read);
        EXPECT_EQ(b.getWritePos(), s.write);
    }
    b.forward(5);
    EXPECT_EQ(b.getRemaining(), 3u);
    // Offsets count from the current position: 5 + 2 reads the last byte, while offset 3 is past
    // the end, where peek gives 0 and poke writes nothing.
    EXPECT_EQ(b.peek(2), 7);
    EXPECT_EQ(b.peek(b.getRemaining()), 0);
    b.poke(b.getRemaining(), 0x99);
    b.poke(0, 0x99);
    EXPECT_EQ(bytes[5], 0x99);
    EXPECT_EQ(b.getReadPos(), 5u);

    USBByteBuffer empty;
    uint32_t v = 7;
    empty >> v;
    EXPECT_EQ(empty.peek(0), 0);
    empty.read(&v, 4);
    EXPECT_EQ(empty.getRemaining(), 0u);
}

TEST(KeLockedCounter, ReturnsTheNewValue) {
    KeLockedCounter c;
    EXPECT_EQ(c.inc(), 1);
    EXPECT_EQ(c.inc(), 2);
    EXPECT_EQ(c.dec(), 1);
    EXPECT_EQ(c.dec(), 0);
    EXPECT_EQ(c.dec(), -1);
}

TEST(KVMemory, CountersAndDiagnostics) {
    KVMemoryState before;
    memSnapshot(&before);
    void* p = memAllocZero(64);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(p)[63], 0);
    memFree(p, 64);
    // The size given with a null pointer must not be counted: bytesFreed rises by 64, not 164.
    memFree(nullptr, 100);
    KVMemoryState after;
    memSnapshot(&after);
    EXPECT_EQ(after.allocations - before.allocations, 1u);
    EXPECT_EQ(after.frees - before.frees, 2u);  // the null free counts
    EXPECT_EQ(after.bytesAllocated - before.bytesAllocated, 64u);
    EXPECT_EQ(after.bytesFreed - before.bytesFreed, 64u);

    sim::KernelLog::clear();
    // The figure is what was allocated since the snapshot, not what is still held: the 64 bytes
    // are already freed here. A null snapshot logs nothing.
    memCheck(&before, "here");
    memCheck(nullptr, "nothing");
    EXPECT_EQ(sim::KernelLog::lines(), (std::vector<std::string>{"USB:  DIFF Allocated memory  here 64"}));

    sim::KernelLog::clear();
    void* leak = memAlloc(10);
    checkMemory();
    auto lines = sim::KernelLog::lines();
    // The null free balanced the counts; only the bytes differ, by the leak.
    EXPECT_EQ(sim::KernelLog::linesContaining("ERROR difference is"),
              (std::vector<std::string>{"USB:  ERROR difference is  10"}));
    EXPECT_EQ(lines.front().rfind("USB:  Count memAlloc() ", 0), 0u);
    memFree(leak, 10);
}

TEST(KeSemaphore, WithoutASemaphoreNothingBlocks) {
    KeSemaphore s;
    EXPECT_FALSE(s.isValid());
    // Without a semaphore wait returns false at once instead of blocking. After create, a signal
    // sent before the wait is remembered, so no second thread is needed.
    EXPECT_FALSE(s.wait());
    s.signal();
    s.close();
    ASSERT_TRUE(s.create(current_task()));
    EXPECT_TRUE(s.isValid());
    s.signal();
    EXPECT_TRUE(s.wait());
    s.close();
    s.close();
    EXPECT_FALSE(s.isValid());
    EXPECT_FALSE(s.wait());
}

TEST(KeSemaphore, WaitEndsWhenAnotherThreadSignals) {
    KeSemaphore s;
    ASSERT_TRUE(s.create(current_task()));
    sim::startThread([&s] {
        sim::sleepFor(3 * sim::kNsPerMs);
        s.signal();
    });
    uint64_t t0 = sim::Clock::now();
    EXPECT_TRUE(s.wait());
    EXPECT_EQ(sim::Clock::now(), t0 + 3 * sim::kNsPerMs);
    // The thread uses s by reference, so it has to end before s goes out of scope.
    ASSERT_TRUE(sim::waitForThreadsToEnd(sim::kNsPerMs));
}

}  // namespace
