// The MIDI transports' request blocks and pacing tables.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include <BulkRB.h>
#include <IOKit/IOBufferMemoryDescriptor.h>
#include <MidiQueue.h>
#include <MidiRB.h>
#include <MidiSM.h>
#include <USBMidiPattern.h>
#include <sim/IOKitKernel.h>
#include <sim/KernelAlloc.h>
#include <sim/KernelLog.h>

namespace {

// Checks the buffers that carry USB MIDI transfers, from claim and release to deletion, and the
// tables that pace how many MIDI bytes go out. The fixture counts live kernel blocks before each
// of its tests and expects the same number afterwards, so a block that is not deleted, by the test
// or by itself, fails the test. BulkRB and MidiRB are driven by hand in the order a transfer would
// use them, and the USBMidiPattern tests need no kernel memory and run without the fixture.
class RequestBlocks : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::bootIOKit();
        sim::KernelLog::clear();
        // Counted after the boot, so what bootIOKit allocates is not taken for a leak.
        m_blocks = sim::KernelAlloc::liveBlocks();
    }
    void TearDown() override {
        sim::KernelAlloc::reset();
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory leaked";
    }
    size_t m_blocks = 0;
};

TEST_F(RequestBlocks, BulkRBHasAContiguousAlignedBuffer) {
    auto* rb = new BulkRB(this, 42);
    ASSERT_TRUE(rb->isInitialized());
    EXPECT_EQ(rb->mLength, 42);
    EXPECT_EQ(rb->getCapacity(), 42u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rb->getData()) % 4096, 0u);
    // The data pointer is the descriptor's own memory and not a copy, so bytes written through it
    // are the ones a transfer sees.
    EXPECT_EQ(rb->getData(), rb->getMemory()->getBytesNoCopy());
    EXPECT_EQ(rb->mpOwner, this);
    EXPECT_FALSE(rb->isUsed());
    delete rb;
}

TEST_F(RequestBlocks, BulkRBIsHeldByOneUserAtATime) {
    auto* rb = new BulkRB(this, 9);
    EXPECT_TRUE(rb->use());
    EXPECT_FALSE(rb->use()) << "a held block is not handed out twice";
    EXPECT_TRUE(rb->isUsed());
    EXPECT_FALSE(rb->isDeletable());
    rb->unuse();
    EXPECT_FALSE(rb->isUsed());
    rb->unuse();  // a free block stays free
    EXPECT_FALSE(rb->isUsed());
    // The extra unuse above must not upset the state: one use still claims the block and one unuse
    // frees it.
    EXPECT_TRUE(rb->use());
    rb->unuse();
    EXPECT_TRUE(rb->isDeletable());
    delete rb;
}

// A block whose owner goes while a transfer holds it deletes itself at the
// unuse that frees it, and at nothing else.
TEST_F(RequestBlocks, AHeldBlockMarkedToDeleteGoesWithItsLastUnuse) {
    const size_t before = sim::KernelAlloc::liveBlocks();
    auto* rb = new BulkRB(this, 512);
    ASSERT_TRUE(rb->use());
    // The block is in use, so this just marks it. The live count stays above its starting value
    // until unuse, after which rb is gone and must not be touched.
    rb->setAutoDeleteOnCompletion(true);
    EXPECT_TRUE(rb->isAutoDelete());
    EXPECT_FALSE(rb->use());
    rb->release();  // marked already: nothing more
    EXPECT_GT(sim::KernelAlloc::liveBlocks(), before);
    rb->unuse();
    EXPECT_TRUE(sim::KernelLog::contains("AUTODELETE BulkRB "));
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);

    // Free blocks go at once.
    sim::KernelLog::clear();
    (new BulkRB(this, 9))->setAutoDeleteOnCompletion(true);
    EXPECT_TRUE(sim::KernelLog::contains("AUTODELETE BulkRB (setAutoDeleteOnCompletion)"));
    (new BulkRB(this, 9))->release();
    EXPECT_TRUE(sim::KernelLog::contains("delete"));
    auto* held = new BulkRB(this, 9);
    ASSERT_TRUE(held->use());
    held->release();
    EXPECT_TRUE(sim::KernelLog::contains("set auto delete"));
    held->unuse();
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);
}

TEST_F(RequestBlocks, WithoutMemoryABlockHasNoBuffer) {
    // The failure is matched by size: 42 is the buffer's length, so the BulkRB object itself is
    // still made and has to cope without a buffer. The MidiRB below does the same with 16.
    sim::KernelAlloc::failSize(42, 1);
    auto* rb = new BulkRB(this, 42);
    EXPECT_FALSE(rb->isInitialized());
    EXPECT_EQ(rb->getData(), nullptr);
    EXPECT_EQ(rb->getCapacity(), 0u);
    delete rb;
    sim::KernelAlloc::failSize(16, 1);
    auto* m = new MidiRB(16);
    EXPECT_FALSE(m->isInitialized());
    m->initReadMidi();
    EXPECT_EQ(m->getMidiData(nullptr, nullptr), 0u);
    delete m;
}

TEST_F(RequestBlocks, MidiRBBuffersAndFlags) {
    auto* rb = new MidiRB(16);
    ASSERT_TRUE(rb->isInitialized());
    rb->initReadMidi();
    for (int i = 0; i < 16; ++i) EXPECT_EQ(rb->getData()[i], 0xFD);
    rb->initWriteMidi();
    // Preparing a write differs from preparing a read: bytes 0 to 7 get the filler, but 8 to 11
    // get 0x55.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rb->getData()[i], 0xFD);
    for (int i = 8; i < 12; ++i) EXPECT_EQ(rb->getData()[i], 0x55);

    // Bytes 0..3 go to port 1, 4..7 to port 2, fillers dropped.
    auto ports = std::make_unique<MidiIO[]>(2);
    ports[0].init();
    ports[1].init();
    const uint8_t packet[] = {0x90, 0x3C, 0x40, 0xFD, 0xF8, 0xFD, 0xFD, 0xFD};
    std::memcpy(rb->getData(), packet, sizeof packet);
    // 0x90 0x3C 0x40 reach port 1 and 0xF8 reaches port 2, giving 4. The 0x55 bytes left behind
    // the packet by initWriteMidi are not counted.
    EXPECT_EQ(rb->getMidiData(&ports[0], &ports[1]), 4u);
    EXPECT_EQ(ports[0].mElements[0].mCount, 3u);
    EXPECT_EQ(ports[1].mElements[0].mCount, 1u);
    EXPECT_EQ(ports[1].mElements[0].mBytes[0], 0xF8);

    // Used -> free clears the cancel flag; a free buffer set to auto-delete goes.
    rb->setUsed(true);
    rb->setCancel(true);
    rb->setUsed(false);
    EXPECT_FALSE(rb->isCancelled());
    rb->setUsed(true);
    rb->setAutoDeleteOnCompletion(true);  // held: stays
    EXPECT_TRUE(rb->isAutoDelete());
    rb->setUsed(false);  // deletes it
    EXPECT_TRUE(sim::KernelLog::contains("AUTODELETE MidiRB "));
    (new MidiRB(9))->release();
}

TEST_F(RequestBlocks, PlaceMidiDataTakesAtMostFourBytesOfEachQueue) {
    auto rb = std::unique_ptr<MidiRB>(new MidiRB(16));
    auto q1 = std::make_unique<MidiQueue>(), q2 = std::make_unique<MidiQueue>();
    ASSERT_TRUE(q1->init(64));
    ASSERT_TRUE(q2->init(64));
    USBMidiPattern pattern;
    EXPECT_EQ(rb->placeMidiData(&pattern, q1.get(), q2.get()), 0) << "both queues empty";
    // 7 in each entry keeps the table from being the limit for a single queue, so the cap of four
    // bytes shows.
    for (int32_t& n : pattern.mPacketTable) n = 7;
    const uint8_t a[] = {1, 2, 3, 4, 5, 6}, b[] = {9, 8, 7, 6, 5};
    q1->put(a, 6);
    q2->put(b, 5);
    rb->initWriteMidi();
    // The result is what stays queued, not what was placed: 6 - 4 = 2 in q1 and 5 - 4 = 1 in q2
    // make 3.
    EXPECT_EQ(rb->placeMidiData(&pattern, q1.get(), q2.get()), 3);
    // The next call therefore reads entry 1, the one set to 0 below.
    EXPECT_EQ(pattern.mPacketIndex, 1);
    const uint8_t* d = rb->getData();
    EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{1, 2, 3, 4, 9, 8, 7, 6}));
    // An entry of 0 takes nothing and reports everything still queued.
    pattern.mPacketTable[1] = 0;
    EXPECT_EQ(rb->placeMidiData(&pattern, q1.get(), q2.get()), 3);
}

// ---- pacing

TEST(USBMidiPattern, TheFullSpeedTableCarries799BytesIn256Packets) {
    // 31 entries of 4 and 225 of 3 give 124 + 675 = 799. Entry 248 is a multiple of 8 but holds 3;
    // a 4 there would make it 800.
    EXPECT_EQ(std::accumulate(std::begin(USBMidiPattern_USB1), std::end(USBMidiPattern_USB1), 0), 799);
    USBMidiPattern p;
    p.init(true);  // the same table at both speeds
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(p.mPacketTable[i], i % 8 == 0 && i != 248 ? 4 : 3) << i;
    EXPECT_EQ(p.mPacketIndex, 0);
    for (int i = 0; i < 256; ++i) p.nextPacketBytes();
    EXPECT_EQ(p.mPacketIndex, 0) << "the index wraps after 255";
    p.initDV9();
    for (int32_t n : p.mPacketTable) EXPECT_EQ(n, 39);
}

TEST(USBMidiPattern, TheBulkPatternSpreadsOnesByTheRate) {
    struct Case {
        uint32_t rate, length, ones;
    };
    // Wherever the pattern is not empty, rate * ones / length is 25000: 44100 * 250 / 441 and
    // 48000 * 25 / 48 both give it. A changed length needs its count of ones changed in the same
    // ratio.
    const Case cases[] = {
        {22050, 0, 0},     {32000, 32, 25}, {44100, 441, 250},  {48000, 48, 25},
        {88200, 441, 125}, {96000, 96, 25}, {176400, 882, 125},
    };
    USBMidiPattern p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        p.initForBulk(c.rate);
        EXPECT_EQ(p.mBulkLength, c.length);
        EXPECT_EQ(std::accumulate(p.mBulkPattern, p.mBulkPattern + p.mBulkLength, 0u), c.ones);
        EXPECT_EQ(p.mBulkPosition, p.mBulkLength) << "the next use starts at entry 0";
    }
    p.initForBulk(44100);
    const std::vector<uint32_t> head(p.mBulkPattern, p.mBulkPattern + 10);
    // The ones are spread out, not bunched at the start: 6 of the first 10 entries, close to the
    // overall 250 / 441.
    EXPECT_EQ(head, (std::vector<uint32_t>{1, 1, 0, 1, 0, 1, 0, 1, 1, 0}));
    // Walking it wraps at its length.
    std::vector<uint32_t> walked;
    // Steps 441 and 443 land on entries 0 and 2 again, which the head above shows as 1 and 0.
    for (uint32_t i = 0; i < 441 + 3; ++i) walked.push_back(p.nextBulkEntry());
    EXPECT_EQ(walked[441], 1u);
    EXPECT_EQ(walked[443], 0u);
    // Follows a 441-entry pattern on the same object, so entries left from it must not show
    // through a length of 0.
    p.initForBulk(22050);
    EXPECT_EQ(p.nextBulkEntry(), 0u) << "an empty pattern carries no MIDI";
}

}  // namespace
