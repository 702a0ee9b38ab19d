// CoreMIDI's sends into the MIDI block's output queues, and the USB MIDI
// event packing.
#include "MidiDriverFixture.h"

#include <sim/Clock.h>

#include <atomic>

namespace {

// A packet list of the given packets in a buffer of its own.
class PacketList {
  public:
    // The storage is made of 64-bit words so that the MIDIPacketList laid over it is aligned. It
    // holds 70000 / 8 + 64 = 8814 words, or 70512 bytes, which must cover the packets' headers as
    // well as their bytes.
    explicit PacketList(const std::vector<Message>& packets) : m_storage(70000 / 8 + 64) {
        m_list = reinterpret_cast<MIDIPacketList*>(m_storage.data());
        MIDIPacket* p = MIDIPacketListInit(m_list);
        // MIDIPacketListAdd returns the place for the next packet, so each call must be given the
        // result of the one before.
        for (const Message& m : packets)
            p = MIDIPacketListAdd(m_list, ByteCount(m_storage.size() * 8), p, m.time,
                                  ByteCount(m.bytes.size()), m.bytes.data());
        // A null result means a packet did not fit. Checking it here keeps a shortened list from
        // looking like a fault of the driver.
        EXPECT_NE(p, nullptr);
    }
    // The pointer leads into m_storage and is good only while this object lives.
    const MIDIPacketList* get() const { return m_list; }

  private:
    std::vector<uint64_t> m_storage;
    MIDIPacketList* m_list;
};

// Empties the queue as it reads: get() takes the bytes out, so a test that also checks fill() has
// to do so first.
std::vector<uint8_t> queued(Queue64K& q) {
    std::vector<uint8_t> bytes(q.fill());
    q.get(bytes.data(), uint32_t(bytes.size()));
    return bytes;
}

// Logged when the driver wants to call the kernel without an open connection. As this fixture has
// none, the number of these lines is the number of requests the driver tried to make.
const char* const kRequestTried = "MidiDevice::callDriver ioIsOpen() failed";

using MidiSend = MidiDriverFixture;

TEST_F(MidiSend, NothingIsQueuedUntilTheDeviceIsAttached) {
    const PacketList list({{0, {0x90, 0x40, 0x7F}}});
    EXPECT_EQ(device->Send(list.get(), 0), kMIDINoConnection);
    EXPECT_EQ(block->mOut[0].fill(), 0u);
}

TEST_F(MidiSend, PacketsAreQueuedInOrderAndTimeStampsIgnored) {
    ASSERT_TRUE(device->attach());
    const PacketList list({{5, {0x90, 0x40, 0x7F}}, {0, {0x80, 0x40, 0x00}}, {0, {0xF8}}});
    EXPECT_EQ(device->Send(list.get(), 0), noErr);
    // The queue is a plain byte stream: 3 + 3 + 1 bytes follow one another with nothing to mark
    // where a packet ended.
    EXPECT_EQ(queued(block->mOut[0]), (std::vector<uint8_t>{0x90, 0x40, 0x7F, 0x80, 0x40, 0x00, 0xF8}));
    // Only the first packet has a time other than 0, hence one message for three packets.
    EXPECT_EQ(countLines("srcpkt->timeStamp != 0"), 1u);
    // The kernel was idle: every packet asked it to send (here there is no
    // connection to ask through).
    EXPECT_EQ(countLines(kRequestTried), 3u);
}

TEST_F(MidiSend, WhileTheKernelSendsNoRequestIsMade) {
    ASSERT_TRUE(device->attach());
    // A nonzero mOutputBusy stands for a kernel that is already sending and will find the new
    // bytes by itself, so Send only has to queue them.
    block->mOutputBusy = 1;
    const PacketList list({{0, {0x90, 0x40, 0x7F}}});
    EXPECT_EQ(device->Send(list.get(), 0), noErr);
    EXPECT_EQ(block->mOut[0].fill(), 3u);
    EXPECT_EQ(countLines(kRequestTried), 0u);
}

TEST_F(MidiSend, PortsChooseTheQueueAndAnUnknownPortQueuesNothing) {
    ASSERT_TRUE(device->attach());
    const PacketList list({{0, {0x90, 0x40, 0x7F}}, {0, {0x80, 0x40, 0x00}}});
    EXPECT_EQ(device->Send(list.get(), 1), noErr);
    EXPECT_EQ(block->mOut[0].fill(), 0u);
    EXPECT_EQ(block->mOut[1].fill(), 6u);
    EXPECT_EQ(device->Send(list.get(), 2), kMIDIInvalidPort);
    // Both neighbours of the valid range 0 to 1 are tried, since a negative port would index in
    // front of mOut.
    EXPECT_EQ(device->Send(list.get(), -1), kMIDIInvalidPort);
    EXPECT_EQ(block->mOut[0].fill(), 0u);
    EXPECT_EQ(block->mOut[1].fill(), 6u);
    // Port 0 is valid, so it is the null list that is refused here.
    EXPECT_EQ(device->Send(nullptr, 0), OSStatus(kIOReturnBadArgument));
}

TEST_F(MidiSend, AFullQueueWaitsTenTimesThenFailsAndLaterPacketsStillGo) {
    ASSERT_TRUE(device->attach());
    block->mOutputBusy = 1;
    std::vector<uint8_t> filler(65534, 0x11);
    // Leaves 65536 - 65534 = 2 bytes free: too few for the three-byte note, just enough for the
    // two bytes of the second packet.
    ASSERT_EQ(block->mOut[0].put(filler.data(), uint32_t(filler.size())), 65534u);
    const PacketList list({{0, {0x90, 0x40, 0x7F}}, {0, {0xFE, 0xF8}}});
    const uint64_t before = sim::Clock::now();
    // The failure of the first packet is still the result of the whole call, although the second
    // one was queued.
    EXPECT_EQ(device->Send(list.get(), 0), kMIDIMessageSendErr);
    // Ten waits of 5 ms for the note make 50 ms. The second packet fits at once and adds nothing.
    EXPECT_EQ(sim::Clock::now() - before, 10 * 5 * sim::kNsPerMs);
    EXPECT_EQ(block->mOut[0].fill(), 65536u) << "the note did not fit, the two bytes after it did";
    std::vector<uint8_t> all = queued(block->mOut[0]);
    EXPECT_EQ(all[65534], 0xFE);
    EXPECT_EQ(all[65535], 0xF8);
}

TEST_F(MidiSend, RoomMadeDuringTheTenthWaitStillTakesTheChunk) {
    ASSERT_TRUE(device->attach());
    block->mOutputBusy = 1;
    std::vector<uint8_t> filler(65536, 0x11);
    ASSERT_EQ(block->mOut[0].put(filler.data(), uint32_t(filler.size())), 65536u);
    Queue64K& q = block->mOut[0];
    sim::startThread([&q] {
        // Nine waits end at 45 ms and the tenth at 50 ms, so room made at 47 ms is seen only by
        // the last try.
        sim::sleepFor(47 * sim::kNsPerMs);  // inside the tenth 5-ms wait
        uint8_t out[3];
        q.get(out, 3);
    });
    const PacketList list({{0, {0x90, 0x40, 0x7F}}});
    const uint64_t before = sim::Clock::now();
    EXPECT_EQ(device->Send(list.get(), 0), noErr);
    EXPECT_EQ(sim::Clock::now() - before, 50 * sim::kNsPerMs);
    // Three bytes were taken and three put in, so the queue is full again.
    EXPECT_EQ(q.fill(), 65536u);
}

TEST_F(MidiSend, ALongPacketIsQueuedInChunksOfTheQueuesSize) {
    ASSERT_TRUE(device->attach());
    // The length field of a MIDIPacket has 16 bits and cannot express 70000 bytes, which is why
    // this test calls sendInternal directly instead of passing a list to Send.
    std::vector<uint8_t> sysex(70000, 0x22);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    Queue64K& q = block->mOut[0];
    std::vector<uint32_t> taken;
    std::vector<uint8_t> drained;
    std::atomic<bool> done{false};
    // The kernel's side: it takes what is queued every 20 ms.
    sim::startThread([&] {
        while (!done) {
            // Sleeping before the first read lets the queue fill up. The first 65536 bytes leave
            // at 20 ms, the other 4464 are queued at a following 5-ms try and leave at 40 ms.
            sim::sleepFor(20 * sim::kNsPerMs);
            std::vector<uint8_t> chunk(q.fill());
            if (chunk.empty()) continue;
            taken.push_back(q.get(chunk.data(), uint32_t(chunk.size())));
            drained.insert(drained.end(), chunk.begin(), chunk.end());
        }
    });
    EXPECT_TRUE(device->sendInternal(reinterpret_cast<const char*>(sysex.data()), unsigned(sysex.size()), q));
    // Long enough for the thread's next round to collect the second chunk before it is told to
    // stop.
    sim::sleepFor(30 * sim::kNsPerMs);
    done = true;
    // The thread writes taken and drained without a lock and holds references to this function's
    // locals, so it must have ended before they are read or go out of scope.
    ASSERT_TRUE(sim::waitForThreadsToEnd(100 * sim::kNsPerMs));
    EXPECT_EQ(taken, (std::vector<uint32_t>{65536, 4464}));
    EXPECT_EQ(drained, sysex);
    EXPECT_EQ(countLines(kRequestTried), 2u) << "one request per chunk";
}

TEST_F(MidiSend, ADeviceWithoutAWorkerEndsWithoutWaiting) {
    const uint64_t before = sim::Clock::now();
    device->term();
    // A second term() must do no harm: it finds nothing left to end.
    device->term();
    EXPECT_EQ(sim::Clock::now(), before);
    EXPECT_EQ(countLines("EXIT KVOSXDevice::threadRun"), 0u);
    const PacketList list({{0, {0x90, 0x40, 0x7F}}});
    EXPECT_EQ(device->Send(list.get(), 0), kMIDINoConnection) << "the block is gone";
}

struct EventCase {
    const char* name;
    std::vector<Message> packets;
    // Goes into the high nibble of each event's first byte: cable 1 with a note-off gives 0x18.
    uint8_t cable;
    // Four bytes for each event: the cable and the code for the kind of event, then up to three
    // MIDI bytes, filled up with zeros. A SysEx of five bytes thus becomes one event with code 4
    // and one with code 6, which carries the last two bytes.
    std::vector<uint8_t> events;
};

const EventCase kEventCases[] = {
    {"note", {{0, {0x90, 0x40, 0x7F}}}, 0, {0x09, 0x90, 0x40, 0x7F}},
    {"program change", {{0, {0xC0, 0x05}}}, 0, {0x0C, 0xC0, 0x05, 0x00}},
    {"cable in the high nibble", {{0, {0x80, 0x40, 0x00}}}, 1, {0x18, 0x80, 0x40, 0x00}},
    {"real time", {{0, {0xF8}}}, 0, {0x0F, 0xF8, 0x00, 0x00}},
    {"system common",
     {{0, {0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF6}}},
     0,
     {0x02, 0xF1, 0x10, 0x00, 0x03, 0xF2, 0x01, 0x02, 0x05, 0xF6, 0x00, 0x00}},
    {"SysEx ending in the second byte",
     {{0, {0xF0, 0x01, 0x02, 0x03, 0xF7}}},
     0,
     {0x04, 0xF0, 0x01, 0x02, 0x06, 0x03, 0xF7, 0x00}},
    {"SysEx ending in the third byte", {{0, {0xF0, 0x01, 0xF7}}}, 0, {0x07, 0xF0, 0x01, 0xF7}},
    {"SysEx end alone", {{0, {0xF0, 0x01, 0x02, 0xF7}}}, 0, {0x04, 0xF0, 0x01, 0x02, 0x05, 0xF7, 0x00, 0x00}},
    {"a single byte left at the packet's end",
     {{0, {0xF0, 0x01, 0x02, 0x03}}},
     0,
     {0x04, 0xF0, 0x01, 0x02, 0x0F, 0x03, 0x00, 0x00}},
    {"undefined status skipped with its data",
     {{0, {0xF4, 0x01, 0x02, 0x90, 0x40, 0x7F}}},
     0,
     {0x09, 0x90, 0x40, 0x7F}},
};

TEST_F(MidiSend, PacketListsBecomeUSBMIDIEvents) {
    for (const EventCase& c : kEventCases) {
        const PacketList list(c.packets);
        uint8_t out[64];
        const uint32_t n = device->prepareOutput(list.get(), out, sizeof out, c.cable);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.events) << c.name;
    }
    const PacketList two({{3, {0x90, 0x40, 0x7F}}, {0, {0x80, 0x40, 0x00}}});
    // The first event takes 4 of the 7 bytes. The 3 left cannot hold another, so the second packet
    // is dropped whole and 4 is returned.
    uint8_t small[7];
    EXPECT_EQ(device->prepareOutput(two.get(), small, sizeof small, 0), 4u)
        << "stops with less than 4 bytes left";
    // Every packet in the table has time 0, so the single message comes from the first packet of
    // the last list.
    EXPECT_EQ(countLines("srcpkt->timeStamp != 0"), 1u);
}

}  // namespace
