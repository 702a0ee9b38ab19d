// The MIDI block's queues: the output byte queues and the control-port
// queue, the time-stamped input rings, and the overwriting byte ring.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include <MidiQueue.h>
#include <MidiSM.h>
#include <sim/KernelLog.h>

namespace {

std::vector<uint8_t> counting(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(first + i);
    return v;
}

// Big records live on the heap, zeroed as the kernel makes them.
template <class T>
std::unique_ptr<T> zeroed() {
    auto p = std::make_unique<T>();
    std::memset(static_cast<void*>(p.get()), 0, sizeof(T));
    return p;
}

TEST(Queue64K, APutStoresWhatFitsAndNeverOverwrites) {
    auto q = zeroed<Queue64K>();
    q->init();
    const auto bytes = counting(70000);
    EXPECT_EQ(q->put(bytes.data(), 70000), 65536u);
    EXPECT_EQ(q->fill(), 65536u);
    EXPECT_EQ(q->put(bytes.data(), 1), 0u) << "full until bytes are taken";
    std::vector<uint8_t> out(65536 + 100);
    EXPECT_EQ(q->get(out.data(), 100), 100u);
    EXPECT_EQ(q->put(bytes.data() + 65536, 200), 100u);
    EXPECT_EQ(q->get(out.data() + 100, 65536), 65536u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
}

// Both queue sizes wrap at their capacity: the positions wrap by their width.
TEST(MidiQueues, BytesComeOutInOrderAcrossTheEnd) {
    auto big = zeroed<Queue64K>();
    big->init();
    Queue256 small{};
    small.init();
    struct Case {
        const char* name;
        uint32_t capacity;
        std::function<uint32_t(const uint8_t*, uint32_t)> put;
        std::function<uint32_t(uint8_t*, uint32_t)> get;
    };
    const Case cases[] = {
        {"Queue64K", 65536, [&](const uint8_t* s, uint32_t n) { return big->put(s, n); },
         [&](uint8_t* d, uint32_t n) { return big->get(d, n); }},
        {"Queue256", 256, [&](const uint8_t* s, uint32_t n) { return small.put(s, n); },
         [&](uint8_t* d, uint32_t n) { return small.get(d, n); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Move both positions close to the end, then put across it.
        const uint32_t lead = c.capacity - 7;
        auto filler = counting(lead);
        std::vector<uint8_t> sink(lead);
        ASSERT_EQ(c.put(filler.data(), lead), lead);
        ASSERT_EQ(c.get(sink.data(), lead), lead);
        const auto bytes = counting(20, 0x40);
        EXPECT_EQ(c.put(bytes.data(), 20), 20u);
        std::vector<uint8_t> out(20, 0xEE);
        EXPECT_EQ(c.get(out.data(), 5), 5u);
        EXPECT_EQ(c.get(out.data() + 5, 100), 15u);
        EXPECT_EQ(out, bytes);
    }
    EXPECT_EQ(big->mWritePos, uint16_t(65536 - 7 + 20));
    EXPECT_EQ(small.mWritePos, uint8_t(256 - 7 + 20));
}

TEST(MidiQueues, AnEmptyQueueOrANullDestinationTakesNothing) {
    auto q = zeroed<Queue64K>();
    q->init();
    uint8_t out[4] = {1, 2, 3, 4};
    EXPECT_EQ(q->get(out, 4), 0u);
    EXPECT_EQ(out[0], 1);  // untouched
    const uint8_t b[] = {0x90, 0x40, 0x7F};
    ASSERT_EQ(q->put(b, 3), 3u);
    EXPECT_EQ(q->get(nullptr, 3), 0u);
    EXPECT_EQ(q->fill(), 3u);
    EXPECT_EQ(q->put(nullptr, 3), 0u);
    EXPECT_EQ(q->fill(), 3u);
}

// The fill count is the only word both sides write; a client that scribbles
// on it (or on its positions) never makes the kernel read or write outside
// the queue, and a negative count stops the consumer.
TEST(MidiQueues, HostileFillCountsAndPositionsAreClamped) {
    auto q = zeroed<Queue64K>();
    q->init();
    std::vector<uint8_t> out(65536, 0);
    struct Case {
        int32_t fill;
        uint16_t readPos;
        uint32_t taken;  // by a get of 65536
    };
    const Case cases[] = {
        {100000, 0, 65536}, {100000, 65535, 65536}, {INT32_MAX, 12345, 65536},
        {-1, 0, 0},         {INT32_MIN, 7, 0},      {65536, 65000, 65536},
        {3, 65535, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fill " << c.fill << " read " << c.readPos);
        q->mFill = c.fill;
        q->mReadPos = c.readPos;
        EXPECT_EQ(q->get(out.data(), 65536), c.taken);
        EXPECT_LE(q->fill(), 65536u);
    }
    // A producer facing a scribbled count stores nothing rather than overwrite.
    const uint8_t b[] = {1, 2, 3};
    for (int32_t fill : {-5, 65536, 70000}) {
        q->mFill = fill;
        EXPECT_EQ(q->put(b, 3), 0u) << fill;
    }
}

TEST(MidiQueues, DrainingEmptiesAsTheConsumerDoes) {
    auto q = zeroed<Queue64K>();
    q->init();
    const auto bytes = counting(300);
    q->put(bytes.data(), 300);
    EXPECT_EQ(q->drain(), 300u);
    EXPECT_EQ(q->fill(), 0u);
    EXPECT_EQ(q->mReadPos, q->mWritePos);
    // What the producer puts afterwards comes out whole.
    q->put(bytes.data(), 10);
    uint8_t out[10];
    EXPECT_EQ(q->get(out, 10), 10u);
    EXPECT_TRUE(std::equal(out, out + 10, bytes.begin()));
}

// ---- MidiIO

class MidiIOTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ring = zeroed<MidiIO>();
        ring->init();
    }
    std::vector<MidiIOElement> drain() {
        std::vector<MidiIOElement> all;
        MidiIOElement e;
        while (ring->get(&e)) all.push_back(e);
        return all;
    }
    std::unique_ptr<MidiIO> ring;
    uint32_t index = 0;  // the producer's own write index
};

TEST_F(MidiIOTest, BytesGoIntoElementsOfUpToEightLessFillers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        uint32_t stored;
        std::vector<uint32_t> counts;
    };
    std::vector<uint8_t> withFillers;
    for (int i = 0; i < 41; ++i) withFillers.push_back(i % 4 == 0 && i < 44 ? uint8_t(0x10 + i) : 0xFD);
    // 11 non-fillers among 41 bytes
    const Case cases[] = {
        {"41 bytes, 30 of them fillers", withFillers, 11, {8, 3}},
        {"only fillers", std::vector<uint8_t>(41, 0xFD), 0, {}},
        {"20 data bytes", counting(20), 20, {8, 8, 4}},
        {"one byte", {0xF8}, 1, {1}},
        {"nothing", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        index = 0;
        EXPECT_EQ(ring->putFrame(c.input.data(), uint32_t(c.input.size()), index), c.stored);
        const auto elements = drain();
        std::vector<uint32_t> counts;
        for (const auto& e : elements) {
            counts.push_back(e.mCount);
            const uint64_t stamp = e.mHostTime;  // a packed field: copied, never bound
            EXPECT_NE(stamp, 0u);
        }
        EXPECT_EQ(counts, c.counts);
    }
    EXPECT_EQ(ring->putFrame(nullptr, 5, index), 0u);
}

TEST_F(MidiIOTest, ReadyForReadFollowsPutAndGet) {
    EXPECT_FALSE(ring->readyForRead());
    const uint8_t b[] = {0x90};
    ring->putFrame(b, 1, index);
    EXPECT_TRUE(ring->readyForRead());
    MidiIOElement e{};
    EXPECT_TRUE(ring->get(&e));
    EXPECT_EQ(e.mCount, 1u);
    EXPECT_EQ(e.mBytes[0], 0x90);
    EXPECT_FALSE(ring->readyForRead());
    EXPECT_FALSE(ring->get(&e));
    EXPECT_FALSE(ring->get(nullptr));
}

// The ring wraps at 8192 elements; a writer that laps the reader overwrites.
TEST_F(MidiIOTest, TheRingWrapsAndLappingOverwritesTheOldest) {
    for (uint32_t i = 0; i < kMidiIOElements + 1; ++i) {
        const uint8_t b[] = {uint8_t(i & 0x7F), uint8_t(i >> 7)};  // never the filler
        ASSERT_EQ(ring->putFrame(b, 2, index), 2u);
    }
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(ring->mWriteIndex, 1u);
    // Element 0 now holds the 8193rd group.
    EXPECT_EQ(ring->mElements[0].mBytes[0], 0);
    EXPECT_EQ(ring->mElements[0].mBytes[1], 8192 >> 7);
    // The reader, lapped, goes on from where it was: the full ring reads out.
    MidiIOElement e{};
    ASSERT_TRUE(ring->get(&e));
    EXPECT_EQ(e.mBytes[1], 8192 >> 7);
    ASSERT_TRUE(ring->get(&e));
    EXPECT_EQ(e.mBytes[0], 1) << "then the oldest group left";
}

// The producer writes with its own index: a scribbled write index (or read
// index) in shared memory never sends it outside the ring.
TEST_F(MidiIOTest, AScribbledWriteIndexOnlyMirrorsTheProducers) {
    const uint8_t b[] = {0x80, 0x40, 0x00};
    ring->putFrame(b, 3, index);
    ring->mWriteIndex = 0xFFFFFFF0u;
    ring->mReadIndex = 0x7FFFFFFFu;
    ring->putFrame(b, 3, index);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(ring->mWriteIndex, 2u);  // the mirror is the producer's again
    EXPECT_EQ(ring->mElements[1].mCount, 3u);
    // The ring's own index, taken without one of the producer's, is kept in range too.
    ring->mWriteIndex = 0xFFFFFFFFu;
    EXPECT_EQ(ring->putFrame(b, 3), 3u);
    EXPECT_LT(ring->mWriteIndex, kMidiIOElements);
    MidiIOElement e{};
    EXPECT_TRUE(ring->get(&e));  // a scribbled read index reads inside the ring
}

TEST_F(MidiIOTest, AReaderTakesOnlyTheSlotOfAScribbledWriteIndex) {
    const uint8_t b[] = {0x90, 0x40, 0x7F};
    ring->putFrame(b, 3, index);
    // The other side writes an index past the ring that names slot 1.
    ring->mWriteIndex = 9000u - 9000u % kMidiIOElements + 1u;
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_FALSE(ring->readyForRead()) << "an index past the ring must still read as empty once caught up";
    MidiIOElement e{};
    EXPECT_FALSE(ring->get(&e));
}

// ---- MidiQueue

TEST(MidiQueue, SizesOutsideTheRangeAreRefused) {
    auto q = std::make_unique<MidiQueue>();
    for (int32_t size : {8, 15, 32769, 40000}) EXPECT_FALSE(q->init(size)) << size;
    for (int32_t size : {16, 100, 32768}) EXPECT_TRUE(q->init(size)) << size;
}

TEST(MidiQueue, OverrunsDropTheOldestBytes) {
    sim::KernelLog::clear();
    auto q = std::make_unique<MidiQueue>();
    ASSERT_TRUE(q->init(16));
    const auto bytes = counting(40);
    EXPECT_EQ(q->put(bytes.data(), 10), 10);
    int32_t fill, free;
    EXPECT_EQ(q->getLength(fill, free), 10);
    EXPECT_EQ(free, 6);
    // Ten more: the write runs over the unread bytes at the start.
    EXPECT_EQ(q->put(bytes.data() + 10, 10), 6);
    EXPECT_EQ(q->getLength(fill, free), 16);
    EXPECT_TRUE(sim::KernelLog::contains("MIDI BUFFER Overrun"));
    std::vector<uint8_t> out(16);
    EXPECT_EQ(q->get(out.data(), 16), 16);
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 20));
    EXPECT_EQ(q->get(out.data(), 16), 0);
}

TEST(MidiQueue, GetWrapsAndSkipsWithoutDestination) {
    auto q = std::make_unique<MidiQueue>();
    ASSERT_TRUE(q->init(16));
    const auto bytes = counting(30);
    q->put(bytes.data(), 12);
    EXPECT_EQ(q->get(nullptr, 10), 10);  // skipped
    q->put(bytes.data() + 12, 10);       // across the end
    std::vector<uint8_t> out(12);
    EXPECT_EQ(q->get(out.data(), 12), 12);
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 22));
    // A put longer than the ring keeps its newest bytes.
    q->put(bytes.data(), 30);
    std::vector<uint8_t> last(16);
    EXPECT_EQ(q->get(last.data(), 16), 16);
    EXPECT_EQ(last, std::vector<uint8_t>(bytes.begin() + 14, bytes.end()));
}

}  // namespace
