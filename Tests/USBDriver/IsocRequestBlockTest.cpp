// Isochronous request blocks and their rings: sizes, frame lists, the
// use-count protocol, and, on the configured product, the rings a
// configuration makes, `next`, cancel and term with transfers on the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <IOKit/IOBufferMemoryDescriptor.h>
#include <IOKit/usb/IOUSBPipe.h>
#include <KVFramePatternObserver.h>
#include <KVIsocRB.h>
#include <KVPipeDescriptor.h>

#include "ServiceFixture.h"

namespace {

bool logged(const std::string& text) {
    return sim::KernelLog::contains(text);
}
// Counting matters where a message must come exactly once: a block that deleted itself twice would
// also pass a plain logged() check.
size_t loggedCount(const std::string& text) {
    return sim::KernelLog::linesContaining(text).size();
}

// A pipe descriptor of the given shape, not bound to any IOKit pipe.
struct LoosePipe {
    // Only the three fields that sizing reads are filled in. With requested left at 0 the
    // requested size equals maxPacket, so LoosePipe(1100, 1, 0) asks for 1100. The null pipe means
    // that blocks built on this descriptor get their buffer and sizes but keep mbInit at 0.
    explicit LoosePipe(uint16_t maxPacket = 288, uint8_t interval = 1, uint16_t requested = 0)
        : pipe(nullptr) {
        pipe.m_uMaxPacketSize = maxPacket;
        pipe.m_uInterval = interval;
        pipe.mRequestedPacketSize = requested ? requested : maxPacket;
    }
    KVPipeDescriptor pipe;
};

// Kernel memory and objects are all given back.
class IsocBlocks : public ::testing::Test {
  protected:
    // The baselines are taken after the boot, so whatever booting leaves allocated is not counted
    // as a leak of the test.
    void SetUp() override {
        sim::bootIOKit();
        sim::KernelLog::clear();
        m_blocks = sim::KernelAlloc::liveBlocks();
        m_objects = sim::liveOSObjects();
    }
    // Locals of the test body are destroyed before this runs, so a block on the stack must have
    // returned its buffer by now. Blocks made with new, and rings, have to be given back by the
    // test itself.
    void TearDown() override {
        sim::KernelAlloc::reset();
        EXPECT_EQ(sim::KernelAlloc::liveBlocks(), m_blocks) << "kernel memory leaked";
        EXPECT_EQ(sim::liveOSObjects(), m_objects) << "kernel objects leaked";
    }
    size_t m_blocks = 0;
    int m_objects = 0;
};

// Each entry gets 1024 bytes of buffer whatever the packet size: 4 x 1024 = 4096 and 32 x 1024 =
// 32768. A block spans 4 frames of 1 ms in each case. At high speed interval 1 means every
// microframe, so 4 x 8 = 32 entries; interval 4 means every 2^3 = 8 microframes, which is once a
// frame and 4 entries again.
TEST_F(IsocBlocks, SizesByBusSpeedAndInterval) {
    struct Case {
        const char* name;
        bool high;
        bool withPipe;
        uint16_t maxPacket;
        uint8_t interval;
        int32_t entries;
        uint32_t bytes;
        uint32_t packet;
    };
    const Case cases[] = {
        {"no pipe", true, false, 0, 0, 4, 4096, 1024},
        {"high speed, every microframe", true, true, 288, 1, 32, 32768, 288},
        {"high speed, once a frame", true, true, 64, 4, 4, 4096, 64},
        {"full speed", false, true, 294, 1, 4, 4096, 294},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoosePipe p(c.maxPacket, c.interval);
        KVIsocRB rb(c.high, c.withPipe ? &p.pipe : nullptr);
        EXPECT_EQ(rb.mNumEntries, c.entries);
        EXPECT_EQ(rb.mbMicroFrames, c.entries == 32);
        EXPECT_EQ(rb.mUsableSize, c.bytes);
        EXPECT_EQ(rb.mAllocatedSize, c.bytes);
        EXPECT_EQ(rb.mMaxPacketSize, c.packet);
        EXPECT_NE(rb.mpBytes, nullptr);
        EXPECT_EQ(rb.mbInit, 0) << "no IOKit pipe behind the descriptor";
        EXPECT_TRUE(rb.isFree());
        // An idle block counts as both processed and completed. The last release restores this
        // same state, so a new block and a released one look alike to the ring.
        EXPECT_TRUE(rb.mbProcessed && rb.mbCallbackDone);
        EXPECT_EQ(rb.m_bCancel | rb.mbAutoDelete, 0);
    }
}

TEST_F(IsocBlocks, BufferAllocationFallsBackThenFails) {
    // One failure hits only the first attempt, the one with the physical mask, so the second
    // attempt still delivers the 4096 bytes.
    sim::KernelAlloc::failSize(4096, 1);
    {
        KVIsocRB rb(false, nullptr);
        EXPECT_TRUE(
            logged("KVIsocRB::KVIsocRB buffer allocation inTaskWithPhysicalMask failed, try withOptions."));
        EXPECT_NE(rb.mpBytes, nullptr);
        EXPECT_EQ(rb.mUsableSize, 4096u);
    }
    sim::KernelLog::clear();
    // Two failures use up both attempts. The size must match the request exactly: the default
    // LoosePipe (288 bytes, interval 1) at high speed gives 32 entries, hence 32768 bytes.
    sim::KernelAlloc::failSize(32768, 2);
    LoosePipe p;
    KVIsocRB rb(true, &p.pipe);
    EXPECT_TRUE(logged("KVIsocRB::KVIsocRB buffer allocation failed. requested bytes:32768"));
    EXPECT_EQ(rb.mpBytes, nullptr);
    EXPECT_EQ(rb.mUsableSize, 0u) << "never more than was allocated";
    EXPECT_EQ(rb.mbInit, 0);
    rb.initRead();  // writes nothing without a buffer
    // Clearing must also cope with a null mpBytes and a usable size of 0; the test passes by not
    // crashing here.
    rb.clearBuffer();
}

TEST_F(IsocBlocks, ReinitKeepsABufferLargeEnoughAndMakesALargerOne) {
    LoosePipe once(64, 4), every(288, 1);
    KVIsocRB rb(true, &once.pipe);
    EXPECT_EQ(rb.mAllocatedSize, 4096u);
    // The false result speaks of the missing IOKit pipe, not of the buffer: the entry count, the
    // usable size and the allocation have all grown to the 32-entry shape regardless.
    EXPECT_FALSE(rb.reinit(&every.pipe));  // no IOKit pipe: not initialised
    EXPECT_EQ(rb.mNumEntries, 32);
    EXPECT_EQ(rb.mUsableSize, 32768u);
    EXPECT_EQ(rb.mAllocatedSize, 32768u);
    // The address is kept so that the second reinit can be shown to reuse this very descriptor
    // instead of allocating a 4096-byte one.
    IOBufferMemoryDescriptor* large = rb.mBuffer;
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->getCapacity(), 32768u);
    // Back to 4 frames: the large buffer stays, only 4096 bytes of it are used.
    rb.use();
    // reinit takes the block back from its holder: the use taken just above is logged and dropped,
    // and the block comes out free. A caller therefore has to be sure that no transfer still runs
    // on the buffer.
    rb.reinit(&once.pipe);
    EXPECT_TRUE(logged("KVIsocRB::reinit while in use"));
    EXPECT_TRUE(rb.isFree());
    EXPECT_EQ(rb.mBuffer, large);
    EXPECT_EQ(rb.mUsableSize, 4096u);
    EXPECT_EQ(rb.mAllocatedSize, 32768u);
}

// Which size counts depends on the speed. At full speed the requested size wins over the pipe's
// maximum (294 and 276 give 276) and is capped at 1023; at high speed the cap is 1024. A block
// without a pipe reads 1023 bytes an entry without a message, although its mMaxPacketSize is 1024.
TEST_F(IsocBlocks, ReadPacketsAreCappedAt1024And1023) {
    struct Case {
        const char* name;
        bool high;
        bool withPipe;
        uint16_t maxPacket, requested;
        uint32_t packet;
        const char* log;
    };
    const Case cases[] = {
        {"high speed: the pipe's packet", true, true, 1024, 0, 1024, nullptr},
        {"high speed: larger is capped", true, true, 1100, 0, 1024,
         "USB: KVIsocRB::initRead iMaxPacket > 1024"},
        {"full speed: the requested bandwidth", false, true, 294, 276, 276, nullptr},
        {"full speed: 1023 stays", false, true, 1023, 1023, 1023, nullptr},
        {"full speed: 1100 is capped", false, true, 1023, 1100, 1023,
         "USB: KVIsocRB::initRead iMaxPacket > 1023"},
        {"no pipe", true, false, 0, 0, 1023, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::KernelLog::clear();
        LoosePipe p(c.maxPacket, 1, c.requested);
        KVIsocRB rb(c.high, c.withPipe ? &p.pipe : nullptr);
        rb.initRead();
        // At interval 1 the high-speed rows with a pipe have 32 entries, the other rows 4.
        for (int32_t i = 0; i < rb.mNumEntries; ++i) {
            EXPECT_EQ(rb.mFrames[i].frReqCount, c.packet);
            EXPECT_EQ(rb.mFrames[i].frActCount, 0);
            EXPECT_EQ(rb.mFrames[i].frStatus, 0);
            // Entries are packed by packet size, not by the 1024 bytes reserved for each: with
            // 276-byte packets they start at 0, 276, 552 and 828.
            EXPECT_EQ(rb.mFrameInfo[i].mOffset, uint32_t(i) * c.packet);
            EXPECT_EQ(rb.mFrameInfo[i].mNumFrames, 0u);
            // Checking the first and the last byte of each entry shows that the fill pattern
            // reaches both ends of what the device may write.
            EXPECT_EQ(rb.entryData(i)[0], 0xAA);
            EXPECT_EQ(rb.entryData(i)[c.packet - 1], 0xAA);
        }
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        } else {
            // Sizes exactly at the limit, such as 1024 or 1023, must not trigger the capping
            // message.
            EXPECT_FALSE(logged("iMaxPacket"));
        }
    }
}

// 44100 Hz is 44.1 sample frames per 1 ms frame, so a cycle of ten entries holds one 45 and nine
// 44s, 441 in all. At 2 channels x 3 bytes a sample frame takes 6 bytes, which puts the entries at
// offsets 0, 270, 534 and 798.
TEST_F(IsocBlocks, WriteEntriesTakeThePatternInOrder) {
    KVFramePatternObserver o;
    o.init(44100, 3, 2, 3, 2, false, VIDPID{});
    KVIsocRB rb(false, nullptr);
    ASSERT_TRUE(rb.initWrite(o));
    EXPECT_EQ(rb.mOutChannels, 2u);
    EXPECT_EQ(rb.mOutBytesPerSample, 3u);
    EXPECT_EQ(rb.mOutBytesPerFrame, 6u);
    const uint32_t frames[4] = {45, 44, 44, 44};
    uint32_t offset = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rb.mFrameInfo[i].mNumFrames, frames[i]);
        EXPECT_EQ(rb.mFrames[i].frReqCount, frames[i] * 6);
        EXPECT_EQ(rb.mFrameInfo[i].mOffset, offset);
        offset += frames[i] * 6;
    }
    // The next block goes on where this one ended: entry 10 of the cycle is 45 again.
    ASSERT_TRUE(rb.initWrite(o));
    // The three blocks cover pattern entries 0 to 3, 4 to 7 and 8 to 11, so entry 10 lands in slot
    // 2 of the third one. The position lives in the observer, not in the block, which is what lets
    // successive blocks continue one pattern.
    ASSERT_TRUE(rb.initWrite(o));
    EXPECT_EQ(rb.mFrameInfo[2].mNumFrames, 45u);
    EXPECT_EQ(o.getReadPosition(), 12u);

    // Keep-alive writes take no observer: each entry is one frame of one byte, at offsets 0 to 3,
    // whatever format the block was filled for before.
    rb.initWriteKeepAlive();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rb.mFrameInfo[i].mNumFrames, 1u);
        EXPECT_EQ(rb.mFrameInfo[i].mOffset, uint32_t(i));
        EXPECT_EQ(rb.mFrames[i].frReqCount, 1);
    }
}

// canHoldWrites judges by the worst case, 4 x 46 x 64 = 11776 bytes against 4096, and can be asked
// beforehand. initWrite checks entry by entry: the first takes 45 x 64 = 2880 bytes and leaves
// 1216, too few for the 44 x 64 = 2816 of the next. Entries that do not fit are sent empty, and
// the result is false.
TEST_F(IsocBlocks, AWriteThatCannotFitIsRefusedNotWrittenPastTheBuffer) {
    KVFramePatternObserver wide;
    wide.init(44100, 3, 2, 4, 16, false, VIDPID{});  // 64 bytes a frame: 4 x 46 x 64 > 4096
    KVIsocRB rb(false, nullptr);
    EXPECT_FALSE(rb.canHoldWrites(wide));
    EXPECT_FALSE(rb.initWrite(wide));
    // The sum of the requests is what a transfer would read from the buffer, so this is the bound
    // that matters.
    uint32_t total = 0;
    for (int i = 0; i < rb.mNumEntries; ++i) total += rb.mFrames[i].frReqCount;
    EXPECT_LE(total, rb.mUsableSize);
    EXPECT_EQ(rb.mFrameInfo[0].mNumFrames, 45u);  // 2880 bytes fit
    EXPECT_EQ(rb.mFrames[0].frReqCount, 2880u);
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(rb.mFrameInfo[i].mNumFrames, 0u);  // 2816 more would not
        EXPECT_EQ(rb.mFrames[i].frReqCount, 0u);
    }
    // An entry left empty still consumes its pattern step, hence position 4 although only one
    // entry carries samples.
    EXPECT_EQ(wide.getReadPosition(), 4u) << "the pattern stays in step with the bus";

    KVFramePatternObserver product;
    product.init(44100, 3, 2, 3, 2, false, VIDPID{});
    // 4 x 46 x 6 = 1104 bytes, well within 4096.
    EXPECT_TRUE(rb.canHoldWrites(product));
    LoosePipe p(288, 1);
    KVIsocRB micro(true, &p.pipe);
    KVFramePatternObserver eight;
    eight.init(96000, 3, 2, 3, 8, true, VIDPID{});
    // 96000 Hz is 12 sample frames a microframe; with one to spare that makes 9984 bytes, against
    // 32768 in a microframe block.
    EXPECT_TRUE(micro.canHoldWrites(eight));  // 32 x 13 x 24 bytes
}

// entryBytes gives the smallest of three figures: what arrived, what was requested, and what is
// left of the buffer from the entry's offset on. Entry 3 shows the third: 4096 - 3500 = 596. Entry
// 2 has received nothing since initRead and gives 0.
TEST_F(IsocBlocks, DecodedBytesNeverPassTheRequestOrTheBuffer) {
    KVIsocRB rb(false, nullptr);
    rb.initRead();  // 4 x 1023 bytes
    rb.mFrames[0].frActCount = 300;
    rb.mFrames[1].frActCount = 2000;  // more than asked: only what was asked
    rb.mFrames[3].frActCount = 1023;
    rb.mFrameInfo[3].mOffset = 3500;  // an entry near the end: only what is left
    EXPECT_EQ(rb.entryBytes(0), 300u);
    EXPECT_EQ(rb.entryBytes(1), 1023u);
    EXPECT_EQ(rb.entryBytes(2), 0u);
    EXPECT_EQ(rb.entryBytes(3), 596u);
    // An index past the last entry gives 0 instead of reading beyond the frame list.
    EXPECT_EQ(rb.entryBytes(4), 0u);
}

// A block in flight has two owners, each with one use: the transfer, whose use setCallbackDone()
// returns, and the processing, whose use runs from beginProcessing() to endProcessing(). The count
// goes 1, 2, 1, 0 here, and whichever owner finishes last frees the block.
TEST_F(IsocBlocks, UsesOfAnAudioTransfer) {
    KVIsocRB rb(false, nullptr);
    rb.use();  // handed out
    // Passing false only marks the transfer as outstanding; it returns no use, as the count of 2
    // below shows.
    rb.setCallbackDone(false);
    rb.mFirstFrame = 1234;
    rb.beginProcessing();
    EXPECT_EQ(rb.useCount(), 2);
    EXPECT_FALSE(rb.mbProcessed);
    // The completion first, then the processing: the processing's release frees it.
    rb.setCallbackDone();
    EXPECT_TRUE(rb.isInUse());
    EXPECT_EQ(rb.mFirstFrame, 1234);
    // Set by hand to show that the last release clears the cancel mark along with mFirstFrame, so
    // neither reaches the next owner.
    rb.m_bCancel = 1;
    rb.endProcessing();
    EXPECT_TRUE(rb.isFree());
    EXPECT_TRUE(rb.mbProcessed && rb.mbCallbackDone);
    EXPECT_EQ(rb.mFirstFrame, 0);
    EXPECT_EQ(rb.m_bCancel, 0);
    // A failed submission gives its use back at once, with its message.
    rb.use();
    rb.unuse("KVDevice::rtsRequestOut error");
    EXPECT_TRUE(logged("KVIsocRB::unuse(from:KVDevice::rtsRequestOut error) mUseCounter = 0"));
    // A release without a use is dropped.
    rb.unuse("twice");
    // The count stays at 0 instead of going negative; otherwise the next use() would leave a
    // handed-out block looking free.
    EXPECT_EQ(rb.useCount(), 0);
    EXPECT_TRUE(logged("KVIsocRB::unuse(from:twice) without a use"));
}

// On real threads: the completion takes the block again the moment the
// real-time thread's processing gives back its last use. The release must be
// over by then, or it undoes the new owner's start (the block would go out
// unfilled and keep its processing's use for good).
TEST_F(IsocBlocks, TheLastReleaseIsOverBeforeTheNextOwnerTakesTheBlock) {
    KVIsocRB rb(false, nullptr);
    constexpr int kRounds = 20000;
    // Shared by both threads: when one wait times out, the other thread's wait ends too, so the
    // join below cannot hang.
    std::atomic<bool> stuck{false};
    // Waits until ready() holds, for at most 10 seconds, and yields in between. It gives false
    // once either side has given up.
    auto waitFor = [&](auto ready) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready() && !stuck)
            if (std::chrono::steady_clock::now() > until)
                stuck = true;
            else
                std::this_thread::yield();
        return !stuck;
    };
    std::thread realtime([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // beginProcessing() on the other thread is the signal to start. From there
            // endProcessing() races with setCallbackDone(), so either thread may make the last
            // release.
            if (!waitFor([&] { return !rb.processed(); })) return;
            EXPECT_EQ(rb.mFirstFrame, i);
            rb.endProcessing();
        }
    });
    for (int i = 1; i <= kRounds; ++i) {  // the completion's side, as IsocData::next and a request do
        if (!waitFor([&] { return rb.isFree(); })) break;
        rb.use();
        rb.setCallbackDone(false);
        // The frame must be written before beginProcessing(), because the real-time thread reads
        // it as soon as it sees the block unprocessed. If a late release from the previous round
        // reset it to 0, the comparison over there would fail.
        rb.mFirstFrame = i;
        rb.beginProcessing();
        rb.setCallbackDone();  // the transfer completes before its processing is done
    }
    // The thread holds references to rb and stuck, so it has to end before they are read here and
    // go out of scope.
    realtime.join();
    EXPECT_FALSE(stuck) << "a block kept a use: " << rb.useCount() << ", processed " << rb.processed();
}

TEST_F(IsocBlocks, AutoDeleteDeletesAtTheLastRelease) {
    const size_t before = sim::KernelAlloc::liveBlocks();
    auto* idle = new KVIsocRB(false, nullptr);
    ASSERT_NE(idle, nullptr);
    // With no use outstanding the call deletes the block itself, so idle must not be touched
    // afterwards. Only the log and the allocation count can still be checked.
    idle->setAutoDeleteOnCompletion(true);  // free: gone at once
    EXPECT_TRUE(logged("KVIsocRB::unuse(from:KVIsocRB::setAutoDeleteOnCompletion) mUseCounter = 0"));
    EXPECT_TRUE(logged("AUTODELETE KVIsocRB"));
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);

    sim::KernelLog::clear();
    auto* busy = new KVIsocRB(false, nullptr);
    busy->use();
    busy->setAutoDeleteOnCompletion(true);
    EXPECT_FALSE(logged("AUTODELETE"));
    EXPECT_EQ(busy->useCount(), 1);
    // This returns the only use, and the block deletes itself inside the call; busy is dangling
    // from here on.
    busy->setCallbackDone();
    EXPECT_EQ(loggedCount("AUTODELETE KVIsocRB"), 1u);
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before);
}

// next() refuses in two stages: first for a slot without a block, then for a block with mbInit at
// 0. Neither refusal moves mNext, so the ring resumes at the same slot once it has usable blocks.
TEST_F(IsocBlocks, ARingOfUninitialisedBlocksHandsNoneOut) {
    LoosePipe p(288, 1);
    IsocData ring{};
    ring.init();
    ASSERT_NE(ring.mpUSBFrameInDataBuffer, nullptr);
    EXPECT_EQ(ring.next(), nullptr);
    EXPECT_TRUE(logged("IsocData::next() - mRBs[mNext] is NULL"));
    // alloc reports failure but leaves the blocks in their slots, so even after a false result a
    // term() is needed to free them.
    EXPECT_FALSE(ring.alloc(true, &p.pipe, nullptr));  // blocks made, but no IOKit pipe
    EXPECT_EQ(ring.mRBs[3]->mNumEntries, 32);
    EXPECT_EQ(ring.next(), nullptr);
    EXPECT_TRUE(logged("IsocData::next() - !mRBs[mNext]->mbInit"));
    EXPECT_EQ(ring.mNext, 0);
    ring.term();
    EXPECT_EQ(ring.mRBs[0], nullptr);
    EXPECT_EQ(ring.mpUSBFrameInDataBuffer, nullptr);
    // A terminated ring gets its decode buffer again with the next allocation.
    EXPECT_FALSE(ring.alloc(true, &p.pipe, nullptr));
    EXPECT_NE(ring.mpUSBFrameInDataBuffer, nullptr);
    // The second alloc made blocks and a decode buffer again, which have to go before the
    // tear-down counts memory.
    ring.term();
}

// ---- on the configured product

using Service = KVKernelDeviceTEMBRAORVEX;

// Counts completions; each gives its block's use back.
void releaseOnCompletion(void* target, void* parameter, IOReturn status, IOUSBLowLatencyIsocFrame*) {
    auto* statuses = static_cast<std::vector<IOReturn>*>(target);
    statuses->push_back(status);
    static_cast<KVIsocRB*>(parameter)->setCallbackDone();
}

class IsocRings : public ServiceFixture {
  protected:
    // Plugs in the product, at high speed unless told otherwise, and configures it, so that the
    // rings exist on return. The log is cleared last, which leaves the tests only their own
    // messages. The function returns a value, so it cannot use ASSERT macros; callers have to
    // check for null.
    Service* start(bool high = true) {
        loadExtension();
        sim::OrvexOptions o;
        if (!high) o.maxSpeed = sim::usb::Speed::Full;
        m_nub = plug(o);
        Service* s = serviceOn(m_nub);
        if (!s) return nullptr;
        UserDispatchLock hold(s, "audio request 6");
        EXPECT_EQ(s->reqConfigureDevice(), kIOReturnSuccess);
        sim::KernelLog::clear();
        return s;
    }
    // Unplugging comes before the base tear-down, and the settling lets outstanding completions
    // run while m_statuses, which they write to, still exists. Tests that unplug the device
    // themselves set m_nub to null so that it is not done twice.
    void TearDown() override {
        if (m_nub) m_bus->unplug(m_nub);
        sim::Clock::settle();
        ServiceFixture::TearDown();
    }
    // The block's transfer, with a completion that gives its use back.
    IOReturn submit(KVIsocRB* rb, bool write) {
        IOUSBLowLatencyIsocCompletion c{&m_statuses, releaseOnCompletion, rb};
        IOUSBPipe* pipe = rb->mPipe->mUSBPipe;
        return write ? pipe->Write(rb->mBuffer, UInt64(rb->mFirstFrame), UInt32(rb->mNumEntries), rb->mFrames,
                                   &c, 4)
                     : pipe->Read(rb->mBuffer, UInt64(rb->mFirstFrame), UInt32(rb->mNumEntries), rb->mFrames,
                                  &c, 4);
    }
    void toFrame(uint32_t frame) {
        // One nanosecond past the start of the frame, so that events due exactly at the frame
        // boundary have come due as well. A block starting at frame n covers n to n + 3, which is
        // why tests wait for n + 4.
        sim::Clock::advanceTo(m_bus->controller().frameTimeNs(frame) + 1);
        sim::Clock::settle();
    }

    IOUSBDevice* m_nub = nullptr;
    std::vector<IOReturn> m_statuses;  // written by completions, read once time stands still
};

// The speed decides which rings get blocks: output and feedback at high speed, output and input at
// full speed. The remaining rings must stay empty.
TEST_F(IsocRings, AConfigurationMakesTheRingsOfItsPipes) {
    for (bool high : {true, false}) {
        SCOPED_TRACE(high ? "high speed" : "full speed");
        Service* s = start(high);
        ASSERT_NE(s, nullptr);
        KVDevice& d = *s->m_pDevice;
        struct Ring {
            IsocData* ring;
            KVPipeDescriptor* pipe;
            int32_t entries;
        };
        std::vector<Ring> rings = {{&d.mIsocOut, d.m_pcOutPipeIsoc, high ? 32 : 4}};
        if (high)
            rings.push_back({&d.mIsocInFeedback, d.m_pcInPipeFeedback, 4});  // polled once a frame
        else
            rings.push_back({&d.mIsocIn, d.m_pcInPipeIsoc, 4});
        for (const Ring& r : rings) {
            ASSERT_NE(r.pipe, nullptr);
            for (KVIsocRB* rb : r.ring->mRBs) {
                ASSERT_NE(rb, nullptr);
                EXPECT_TRUE(rb->mbInit);
                EXPECT_EQ(rb->mPipe, r.pipe);
                EXPECT_EQ(rb->mNumEntries, r.entries);
                EXPECT_EQ(rb->mMaxPacketSize, r.pipe->m_uMaxPacketSize);
            }
            EXPECT_NE(r.ring->mpUSBFrameInDataBuffer, nullptr);
        }
        EXPECT_EQ((high ? d.mIsocIn : d.mIsocInFeedback).mRBs[0], nullptr);
        EXPECT_EQ(d.mIsocOutKeepAlive.mRBs[0], nullptr);
        // The next configuration takes the same blocks for its pipes.
        KVIsocRB* first = d.mIsocOut.mRBs[0];
        {
            UserDispatchLock hold(s, "audio request 6");
            ASSERT_EQ(s->reqConfigureDevice(), kIOReturnSuccess);
        }
        EXPECT_EQ(d.mIsocOut.mRBs[0], first);
        EXPECT_TRUE(first->mbInit);
        EXPECT_EQ(first->mPipe, d.m_pcOutPipeIsoc);
        // The next pass plugs in another device and overwrites m_nub, so this one has to be gone
        // first; the tear-down knows only the last.
        m_bus->unplug(m_nub);
        m_nub = nullptr;
        sim::Clock::settle();
    }
}

TEST_F(IsocRings, TheFramePatternTakesTheCurrentSettings) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    d.initFramePattern();  // the product's format: 44100 Hz, 2 x 24 bits each way
    // A reference, so the checks after each further initFramePattern() see the updated pattern.
    const KVFramePatternObserver& o = d.mFramePatternObserver;
    EXPECT_TRUE(o.isMicroFrames());
    // 44100 / 8000 = 5.5125 sample frames a microframe, and the base is the whole part. Both
    // directions take 2 channels x 3 bytes = 6 bytes.
    EXPECT_EQ(o.getBase(), 5u);
    EXPECT_EQ(o.getInBytesPerFrame(), 6u);
    EXPECT_EQ(o.getOutBytesPerFrame(), 6u);
    // Now 48000 / 8000 = 6 exactly, with 4 channels x 2 bytes = 8 bytes in and 8 channels x 4
    // bytes = 32 bytes out.
    d.mCurrentSettings = QsChannelSettings{48000, 4, 16, 8, 32, 0};
    d.initFramePattern();
    EXPECT_EQ(o.getBase(), 6u);
    EXPECT_EQ(o.getInBytesPerFrame(), 8u);
    EXPECT_EQ(o.getOutChannels(), 8u);
    EXPECT_EQ(o.getOutBytesPerSample(), 4u);
    EXPECT_EQ(o.getOutBytesPerFrame(), 32u);
    d.mCurrentSettings.iOutResolution = 12;  // no byte count: one byte a frame
    d.initFramePattern();
    EXPECT_EQ(o.getOutBytesPerFrame(), 1u);
}

// The ring is strictly first in, first out: next() looks only at the slot mNext points to. Were it
// to skip a busy slot, blocks would leave the ring out of frame order. Each block handed out
// advances the transfer frame by 4, giving 1000, 1004, 1008 and 1012.
TEST_F(IsocRings, NextNeverSkipsABusyBlock) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    IsocData& ring = s->m_pDevice->mIsocOut;
    ring.initForStream(1000);
    EXPECT_EQ(ring.getEarliestUnprocessed(), nullptr) << "a ring fresh for a stream has nothing to process";
    KVIsocRB* a = ring.next();
    KVIsocRB* b = ring.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, ring.mRBs[0]);
    EXPECT_EQ(a->mFirstFrame, 1000);
    EXPECT_EQ(b->mFirstFrame, 1004);
    EXPECT_EQ(a->useCount(), 1);
    EXPECT_FALSE(a->mbCallbackDone);
    KVIsocRB* c = ring.next();
    KVIsocRB* d = ring.next();
    ASSERT_TRUE(c && d);
    EXPECT_EQ(ring.mNext, 0);  // wrapped
    // Slot 0 is still busy although slots 1 to 3 come free: nothing is handed out or advanced.
    b->unuse();
    c->unuse();
    d->unuse();
    EXPECT_EQ(ring.next(), nullptr);
    EXPECT_TRUE(logged("IsocData::next() - mRBs[mNext]->isInUse()"));
    EXPECT_EQ(ring.mNext, 0);
    // 1000 + 4 x 4: the refused call has not consumed any frames, so the next block continues
    // without a gap.
    EXPECT_EQ(ring.mNextTransferFrame, 1016);
    a->unuse();
    KVIsocRB* again = ring.next();
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->mFirstFrame, 1016);
    again->unuse();
}

// The search goes by first frame, not by slot. The blocks start at 500, 504, 508 and 512; once the
// last two are moved to 400 they come before slot 1 with its 504, and the tie goes to slot 2.
TEST_F(IsocRings, TheEarliestUnprocessedBlock) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    IsocData& ring = s->m_pDevice->mIsocOut;
    ring.initForStream(500);
    KVIsocRB* rb[4];
    for (KVIsocRB*& r : rb) {
        r = ring.next();
        ASSERT_NE(r, nullptr);
        r->beginProcessing();
    }
    EXPECT_EQ(ring.getEarliestUnprocessed(), rb[0]);
    rb[0]->endProcessing();
    EXPECT_EQ(ring.getEarliestUnprocessed(), rb[1]);
    rb[3]->mFirstFrame = rb[2]->mFirstFrame = 400;  // equal frames: the lower slot
    EXPECT_EQ(ring.getEarliestUnprocessed(), rb[2]);
    // Slots 1 to 3 were never finished, yet a new stream start must leave none of them to be found
    // as work of the old stream.
    ring.initForStream(600);
    EXPECT_EQ(ring.getEarliestUnprocessed(), nullptr);
}

TEST_F(IsocRings, AWriteBlocksFrameListIsWhatTheDeviceReceives) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    d.initFramePattern();
    EXPECT_TRUE(d.mFramePatternObserver.isMicroFrames());
    // The lead of 50 frames puts the start in the future, so that the transfer is still ahead of
    // the bus when it is submitted.
    const uint32_t first = s->getCurrentFrame() + 50;
    d.mIsocOut.initForStream(first);
    KVIsocRB* rb = d.mIsocOut.next();
    ASSERT_NE(rb, nullptr);
    ASSERT_TRUE(rb->initWrite(d.mFramePatternObserver));
    // The processing's use is taken before the submission, so a completion that came early could
    // not free the block while it was still being filled.
    rb->beginProcessing();
    ASSERT_EQ(submit(rb, true), kIOReturnSuccess);
    rb->endProcessing();  // filled (with silence)
    toFrame(first + 4);
    ASSERT_EQ(m_statuses.size(), 1u);
    EXPECT_EQ(m_statuses[0], kIOReturnSuccess);
    EXPECT_TRUE(rb->isFree());
    std::vector<sim::OrvexOutputPacket> packets = m_orvex->audio().outputPackets();
    ASSERT_EQ(packets.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(packets[size_t(i)].frames, rb->mFrameInfo[i].mNumFrames) << i;
        // Eight microframes share a frame number: packets 0 to 7 go out in the first frame,
        // packets 24 to 31 in first + 3.
        EXPECT_EQ(packets[size_t(i)].frame, first + uint32_t(i) / 8);
    }
    EXPECT_EQ(packets[0].frames, 6u);  // the 44.1-kHz cycle at high speed: 6, 6, 5, 6, ...
    EXPECT_EQ(packets[2].frames, 5u);
}

// With true, cancel returns at once. The count was 2, one use from next() and one from
// beginProcessing(); cancel ends the processing, and the remaining use stays with the transfer.
// The cancel mark holds until the completion makes the last release.
TEST_F(IsocRings, CancelWithoutWaitingHandsTheBlockToItsCompletion) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    d.initFramePattern();
    const uint32_t first = s->getCurrentFrame() + 50;
    d.mIsocOut.initForStream(first);
    KVIsocRB* rb = d.mIsocOut.next();
    ASSERT_TRUE(rb && rb->initWrite(d.mFramePatternObserver));
    rb->beginProcessing();
    ASSERT_EQ(submit(rb, true), kIOReturnSuccess);
    // The processing has not finished it: cancel gives the processing's use back.
    d.mIsocOut.cancel(true);
    EXPECT_TRUE(logged("...found pending KVIsocRB"));
    EXPECT_FALSE(logged("wait for IsocRB"));
    EXPECT_EQ(rb->useCount(), 1);
    EXPECT_TRUE(rb->m_bCancel);
    EXPECT_TRUE(rb->mbProcessed);
    toFrame(first + 4);
    ASSERT_EQ(m_statuses.size(), 1u);
    EXPECT_TRUE(rb->isFree());
    EXPECT_EQ(rb->m_bCancel, 0);
}

// With false, cancel waits for the block, but only for a limited time. The read begins 200 ms
// ahead, so the wait runs out; the block is then reported and left in use, marked as cancelled. No
// processing was begun, so the only use is the transfer's, and only a completion can return it.
TEST_F(IsocRings, CancelWithWaitingReportsABlockStillInUse) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    // A feedback read 200 frames ahead: its completion does not come within the wait.
    const uint32_t first = s->getCurrentFrame() + 200;
    d.mIsocInFeedback.initForStream(first);
    KVIsocRB* rb = d.mIsocInFeedback.next();
    ASSERT_NE(rb, nullptr);
    rb->initRead();
    ASSERT_EQ(submit(rb, false), kIOReturnSuccess);
    // Simulated time: the wait inside cancel advances this clock, so the 50 ms below do not depend
    // on the speed of the machine.
    const uint64_t t0 = sim::Clock::now();
    d.mIsocInFeedback.cancel(false);
    EXPECT_GE(sim::Clock::now() - t0, 50 * sim::kNsPerMs);
    EXPECT_TRUE(logged("wait for IsocRB"));
    EXPECT_TRUE(logged("ERROR isocRB is still used !!"));
    EXPECT_TRUE(logged("IsocData::cancel() isocRB is still used !"));
    EXPECT_TRUE(rb->m_bCancel);
    // The abort ends it; a wait then finds nothing pending.
    ASSERT_EQ(d.m_pcInPipeFeedback->abort(), kIOReturnSuccess);
    sim::Clock::settle();
    ASSERT_EQ(m_statuses.size(), 1u);
    EXPECT_EQ(m_statuses[0], kIOReturnAborted);
    EXPECT_TRUE(rb->isFree());
    EXPECT_EQ(rb->m_bCancel, 0);
}

// A submitted block cannot be freed while the bus still uses its buffer and frame list. term()
// therefore empties the slot and sets auto-delete, and the completion's release deletes the block.
TEST_F(IsocRings, TermLeavesASubmittedBlockToDeleteItself) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    d.initFramePattern();
    const uint32_t first = s->getCurrentFrame() + 50;
    d.mIsocOut.initForStream(first);
    KVIsocRB* rb = d.mIsocOut.next();
    ASSERT_TRUE(rb && rb->initWrite(d.mFramePatternObserver));
    ASSERT_EQ(submit(rb, true), kIOReturnSuccess);
    const size_t before = sim::KernelAlloc::liveBlocks();
    d.mIsocOut.term();
    EXPECT_EQ(d.mIsocOut.mRBs[0], nullptr);
    EXPECT_EQ(d.mIsocOut.mpUSBFrameInDataBuffer, nullptr);
    // rb may still be read here because its transfer holds a use. Once the frames have passed it
    // is deleted, so only the log and the counts are checked after that.
    EXPECT_TRUE(rb->mbAutoDelete);
    EXPECT_FALSE(logged("AUTODELETE"));
    // The three free blocks, their buffers and the decode buffer are gone now.
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before - 7);
    toFrame(first + 4);
    ASSERT_EQ(m_statuses.size(), 1u);
    EXPECT_EQ(loggedCount("AUTODELETE KVIsocRB"), 1u);
    EXPECT_EQ(sim::KernelAlloc::liveBlocks(), before - 9);
}

TEST_F(IsocRings, UnplugWithTransfersOutFreesEveryBlock) {
    Service* s = start();
    ASSERT_NE(s, nullptr);
    KVDevice& d = *s->m_pDevice;
    d.initFramePattern();
    const uint32_t first = s->getCurrentFrame() + 50;
    d.mIsocOut.initForStream(first);
    d.mIsocInFeedback.initForStream(first);
    for (int i = 0; i < 3; ++i) {
        KVIsocRB* w = d.mIsocOut.next();
        ASSERT_TRUE(w && w->initWrite(d.mFramePatternObserver));
        w->beginProcessing();
        ASSERT_EQ(submit(w, true), kIOReturnSuccess);
        // The processing is over, so only the transfer's use is left and the completion alone
        // decides when the block is freed.
        w->endProcessing();
    }
    for (int i = 0; i < 2; ++i) {
        KVIsocRB* r = d.mIsocInFeedback.next();
        ASSERT_NE(r, nullptr);
        r->initRead();
        ASSERT_EQ(submit(r, false), kIOReturnSuccess);
    }
    m_bus->unplug(m_nub);
    m_nub = nullptr;
    sim::Clock::settle();
    // Three writes and two reads: each submitted transfer must complete once, even though the
    // device is gone. A missing completion would leave its block with a use for good.
    EXPECT_EQ(m_statuses.size(), 5u);
    EXPECT_TRUE(logged("KVDevice::terminateIsocRBs()"));
    // Whether a completion or a ring's end comes first, the fixture's
    // tear-down finds no kernel memory or object left.
}

}  // namespace
