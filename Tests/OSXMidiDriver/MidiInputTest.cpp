// The input pump and its parser, driven by ring elements as the kernel
// writes them.
#include "MidiDriverFixture.h"

#include <cstdint>
#include <random>

namespace {

// What one put() writes into the ring: a host time and the raw bytes, which may hold part of a
// message or several.
struct Element {
    uint64_t time;
    std::vector<uint8_t> bytes;
};

// The elements are all queued before a single pump run, and expected is everything delivered by
// it, in order. The name also becomes the test's name.
struct ParserCase {
    const char* name;
    std::vector<Element> elements;
    std::vector<Message> expected;
};

// All values are below 0x80, so they are plain SysEx data. Put after 0xF0, these seven make an
// eight-byte element.
const std::vector<uint8_t> kSeven = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
const std::vector<uint8_t> kEight = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

// Takes the first vector by value and appends to that copy, so the shared constants stay as they
// are.
std::vector<uint8_t> join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A message carries the time of the element that completes it: 90 40 at time 1 and 7F at time 2
// give one note at time 2. SysEx does not wait for its end: 0xF0 goes out alone, and the data
// gathered is sent when its element ends. Hence a status byte later in the same element gets 0xF7
// appended to the data, while one that starts the next element finds the data gone and sends 0xF7
// by itself, with the new time.
const ParserCase kCases[] = {
    {"a note across two elements takes the second's time",
     {{1, {0x90, 0x40}}, {2, {0x7F}}},
     {{2, {0x90, 0x40, 0x7F}}}},
    {"running status writes the status out",
     {{1, {0x90, 0x40, 0x7F, 0x41, 0x7F}}},
     {{1, {0x90, 0x40, 0x7F}}, {1, {0x90, 0x41, 0x7F}}}},
    {"a real-time byte goes out first",
     {{1, {0x90, 0xF8, 0x40, 0x7F}}},
     {{1, {0xF8}}, {1, {0x90, 0x40, 0x7F}}}},
    {"0xFD and 0xF9 never reach CoreMIDI",
     {{1, {0xFD, 0xF9, 0x90, 0xFD, 0x40, 0x7F, 0xF9}}},
     {{1, {0x90, 0x40, 0x7F}}}},
    {"a short SysEx: 0xF0, then its data and end",
     {{1, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}},
     {{1, {0xF0}}, {1, {0x7E, 0x7F, 0x06, 0x01, 0xF7}}}},
    {"a SysEx over three elements comes in chunks of 7, 8 and 6",
     {{1, join({0xF0}, kSeven)}, {2, kEight}, {3, {0x31, 0x32, 0x33, 0x34, 0x35, 0xF7}}},
     {{1, {0xF0}}, {1, kSeven}, {2, kEight}, {3, {0x31, 0x32, 0x33, 0x34, 0x35, 0xF7}}}},
    {"a status byte inside a SysEx closes it",
     {{1, {0xF0, 0x01, 0x02, 0x90, 0x40, 0x7F}}},
     {{1, {0xF0}}, {1, {0x01, 0x02, 0xF7}}, {1, {0x90, 0x40, 0x7F}}}},
    {"a status byte that starts an element closes the SysEx under way",
     {{1, {0xF0, 0x01}}, {2, {0x90, 0x40, 0x7F}}},
     {{1, {0xF0}}, {1, {0x01}}, {2, {0xF7}}, {2, {0x90, 0x40, 0x7F}}}},
    {"0xF7 outside a SysEx is dropped", {{1, {0xF7, 0x90, 0x40, 0x7F}}}, {{1, {0x90, 0x40, 0x7F}}}},
    {"data bytes without running status are dropped until a status comes",
     {{1, {0x40, 0x7F, 0x41}}, {2, {0x90, 0x40, 0x7F}}},
     {{2, {0x90, 0x40, 0x7F}}}},
    {"a two-byte status by running status",
     {{1, {0xC0, 0x05, 0x06}}},
     {{1, {0xC0, 0x05}}, {1, {0xC0, 0x06}}}},
    {"0xF6 clears running status: the byte after it is dropped",
     {{1, {0xC0, 0x05, 0xF6, 0x06}}},
     {{1, {0xC0, 0x05}}, {1, {0xF6}}}},
    // Running-status bytes are taken as they come: the message is cut short
    // by 0xF6 and goes out malformed; the last data byte waits for another.
    {"a running-status message takes the bytes as they come",
     {{1, {0x90, 0x40, 0x7F, 0x41, 0xF6, 0x7F}}},
     {{1, {0x90, 0x40, 0x7F}}, {1, {0x90, 0x41, 0xF6}}}},
    {"running status survives real-time bytes",
     {{1, {0x90, 0x40, 0x7F}}, {2, {0xF8, 0x41, 0x7F}}},
     {{1, {0x90, 0x40, 0x7F}}, {2, {0xF8}}, {2, {0x90, 0x41, 0x7F}}}},
    {"system common messages, and 0xF4 dropped",
     {{1, {0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF4, 0xF3, 0x05, 0x40}}},
     {{1, {0xF1, 0x10}}, {1, {0xF2, 0x01, 0x02}}, {1, {0xF3, 0x05}}}},
};

class MidiParser : public MidiDriverFixture, public ::testing::WithParamInterface<ParserCase> {};

TEST_P(MidiParser, RingElementsBecomeMessages) {
    for (const Element& e : GetParam().elements) put(e.time, e.bytes);
    device->onMidiUSBProc();
    EXPECT_EQ(heard(), GetParam().expected);
    // Even a case with several elements and messages must arrive as a single list, because the
    // pump collects over its whole run before delivering.
    EXPECT_EQ(lists.size(), 1u) << "one pump run, one list";
}

INSTANTIATE_TEST_SUITE_P(Table, MidiParser, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParserCase>& info) {
                             // GoogleTest does not accept spaces or punctuation in parameter
                             // names, so only letters and digits are kept. The names must still
                             // differ from each other afterwards. The cast matters because isalnum
                             // is undefined for negative char values.
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) n += *c;
                             return n;
                         });

using MidiPump = MidiDriverFixture;

TEST_F(MidiPump, TheParserSaysWhatItDropsAndTheSysExSum) {
    // The three bytes left out of the sum are 7E 7F 06. Neither 0xF0 nor 0xF7 is counted, so only
    // 01 remains and the sum is 1.
    put(1, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7});
    // After the SysEx no running status is in force, so 0x40 has nothing to belong to. 0xF4 and
    // the stray 0xF7 are then dropped, each with a line of its own.
    put(2, {0x40, 0xF4, 0xF7});
    device->onMidiUSBProc();
    EXPECT_EQ(countLines("Sysx end. Checksum is  00000001"), 1u)
        << "only the bytes after the first three count";
    EXPECT_EQ(countLines("error byte (else if ( mRunningStatus[i] )) -  drop it 00000040"), 1u);
    EXPECT_EQ(countLines("drop byte 000000F4"), 1u);
    EXPECT_EQ(countLines("sysex end - should not appear here - just drop this byte"), 1u);
}

TEST_F(MidiPump, IncompleteMessagesWaitAcrossRuns) {
    put(1, {0x90, 0x40});
    device->onMidiUSBProc();
    EXPECT_TRUE(lists.empty()) << "nothing complete, nothing delivered";
    // 7F completes the waiting note, which takes time 2. 41 then opens another by running status
    // and waits in turn for the 7F of time 3.
    put(2, {0x7F, 0x41});
    device->onMidiUSBProc();
    put(3, {0x7F});
    device->onMidiUSBProc();
    EXPECT_EQ(heard(), (std::vector<Message>{{2, {0x90, 0x40, 0x7F}}, {3, {0x90, 0x41, 0x7F}}}));
    // Leaves one data byte waiting under running status 0x90. reset() must clear the byte, the
    // status and the number of bytes still needed, or the old half message would be joined to the
    // first bytes after attaching.
    put(4, {0x42});
    device->onMidiUSBProc();
    EXPECT_EQ(device->input(0).mPending.mCount, 1u);
    device->input(0).reset();  // what attaching does
    EXPECT_EQ(device->input(0).mPending.mCount, 0u);
    EXPECT_EQ(device->input(0).mRunningStatus, 0);
    EXPECT_EQ(device->input(0).mNeeded, 0u);
}

TEST_F(MidiPump, AFullPacketListGoesToTheSourceEarly) {
    // One note more than a packet list takes. The 158th does not fit, so the full list is
    // delivered and that note is added again to a fresh one. Times count from 0, so it is the one
    // stamped 157, neither lost nor sent twice.
    for (int i = 0; i < 158; ++i) put(uint64_t(i), {0x90, 0x40, 0x7F});
    device->onMidiUSBProc();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].size(), 157u);
    EXPECT_EQ(lists[1].size(), 1u);
    EXPECT_EQ(lists[1][0], (Message{157, {0x90, 0x40, 0x7F}}));
    EXPECT_EQ(countLines("MIDIPacketListAdd returned NULL -> nust send data to client"), 1u);
}

TEST_F(MidiPump, WithoutASourceMessagesAreParsedAndThrownAway) {
    // Undoes the fixture's wiring in reverse: the endpoints are released before the CoreMIDI
    // device is taken away.
    device->setUpEndpoints(false);
    device->setMIDIDevice(0);
    put(1, {0x90, 0x40, 0x7F});
    device->onMidiUSBProc();
    EXPECT_TRUE(lists.empty());
    // The status was remembered, so the bytes did go through the parser although nothing was
    // delivered. A source that appears later finds the parser in step with the stream.
    EXPECT_EQ(device->input(0).mRunningStatus, 0x90);
}

// The ring is memory the kernel shares: a scribbled one must neither keep
// the pump running nor let it read past an element.
TEST_F(MidiPump, AHostileRingIsReadWithinBounds) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(20261219);
    MidiIO& ring = block->mIn[0];
    for (MidiIOElement& e : ring.mElements) {
        e.mHostTime = random();
        // Far more than an element can hold, so the count has to be limited before it is used to
        // copy or to step through the bytes.
        e.mCount = 200;
        for (uint8_t& b : e.mBytes) b = uint8_t(random());
    }
    ring.mReadIndex = 9000;
    ring.mWriteIndex = 9000;
    device->onMidiUSBProc();
    device->onMidiUSBProc();  // a lap later: every count is 0 now
    // However the random bytes parse, no message may exceed eight bytes. The check that something
    // was heard keeps the loop from passing on an empty result, and the pending bytes must still
    // fit their own buffer.
    for (const Message& m : heard()) EXPECT_LE(m.bytes.size(), 8u);
    EXPECT_FALSE(heard().empty());
    EXPECT_LE(device->input(0).mPending.mCount, MidiIOElementEx::kMaxBytes);
}

TEST_F(MidiPump, ElementsOfZeroBytesAreSkipped) {
    // An empty element must not end the run: the pump has to move past it and still deliver the
    // note behind it.
    put(1, {});
    put(2, {0x90, 0x40, 0x7F});
    device->onMidiUSBProc();
    EXPECT_EQ(heard(), (std::vector<Message>{{2, {0x90, 0x40, 0x7F}}}));
}

TEST_F(MidiPump, TheEventPacketVariantDropsTheEventHeaders) {
    // The elements hold USB-MIDI event packets of four bytes, a header and up to three MIDI bytes.
    // The header of the second says that only F8 counts. If its two zeros were parsed, running
    // status 0x90 would turn them into a false note 90 00 00. The third element holds two packets,
    // and both messages take its time.
    put(1, {0x09, 0x90, 0x40, 0x7F});
    put(2, {0x0F, 0xF8, 0x00, 0x00});
    put(3, {0x09, 0x90, 0x41, 0x7F, 0x08, 0x80, 0x41, 0x00});
    device->onMidiUSBProcEventPackets();
    EXPECT_EQ(heard(),
              (std::vector<Message>{
                  {1, {0x90, 0x40, 0x7F}}, {2, {0xF8}}, {3, {0x90, 0x41, 0x7F}}, {3, {0x80, 0x41, 0x00}}}));
}

TEST(MidiIOElementEx, GetTakesFromTheFrontOrDrops) {
    MidiIOElementEx e{};
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    std::memcpy(e.mBytes, bytes, sizeof bytes);
    e.mCount = 5;
    char out[8] = {};
    // Taking two of the five bytes moves 3, 4 and 5 to the front, so the next byte is again at
    // index 0.
    e.get(out, 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(e.mCount, 3u);
    EXPECT_EQ(e.mBytes[0], 3);
    // A null destination discards the byte: 3 is gone and 4 comes to the front.
    e.get(nullptr, 1);
    EXPECT_EQ(e.mBytes[0], 4);
    // Ten are asked for but two are left, so 4 and 5 are copied, the count stops at 0 and the
    // eight-byte output is not overrun.
    e.get(out, 10);  // no more than there is
    EXPECT_EQ(e.mCount, 0u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
}

}  // namespace
