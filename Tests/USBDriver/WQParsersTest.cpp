// The WQ transport's per-family parts on a device object of its own: packet
// formats and parsers by family, the parsers of the other families, the
// level meters and the bulk-output devices' MIDI bytes.
#include <gtest/gtest.h>

#include <vector>

#include <MidiUserClientTEMBRAORVEX.h>
#include <WQ.h>
#include <sim/Clock.h>

#include "DeviceFixture.h"

namespace {

// Runs the WQ transport as one device family after another and feeds raw packets straight to its
// static parsers. as() rewrites the vendor and product IDs, sets the transport up again and
// attaches the MIDI client, so it comes first in the tests that parse packets. What the parsers
// store is then read back from the per-port MIDI queues, the device's registers and settings, or
// the level record. input() empties a queue, so each check sees just the bytes stored since the
// previous one.
class WQFamilies : public DeviceFixture {
  protected:
    void SetUp() override {
        DeviceFixture::SetUp();
        m_client = new MidiUserClientTEMBRAORVEX;
    }
    void TearDown() override {
        // Detach comes before release so that the transport does not keep a pointer to a client
        // that is gone. It also runs when the client was never attached, as in the level meter
        // test.
        device().mWQ.clientDetach(m_client);
        m_client->release();
        DeviceFixture::TearDown();
    }
    // The device object as another family's device, with its transport set up again.
    WQ& as(uint16_t vendor, uint16_t product) {
        device().mWQ.clientDetach(m_client);
        device().mWQ.term();
        // The IDs change between term() and init(), so the new set-up sees the new family and
        // nothing of the old one is left running.
        device().mDevDesc.idVendor = vendor;
        device().mDevDesc.idProduct = product;
        device().mWQ.init(&device());
        // EXPECT, because a gtest ASSERT needs a function that returns void.
        EXPECT_TRUE(device().mWQ.clientAttach(m_client));
        return device().mWQ;
    }
    std::vector<uint8_t> input(int port) {
        std::vector<uint8_t> bytes;
        MidiIOElement e;
        // Each get() takes one element off the queue, of which the first mCount bytes count.
        while (device().mWQ.getMidiSM()->mIn[port].get(&e))
            bytes.insert(bytes.end(), e.mBytes, e.mBytes + e.mCount);
        return bytes;
    }
    MidiUserClientTEMBRAORVEX* m_client = nullptr;
};

TEST_F(WQFamilies, PacketFormatAndParserByFamily) {
    struct Case {
        uint16_t vendor, product;
        int32_t length, port2;
        WQ::InCompletionRoutine parser;
    };
    const Case cases[] = {
        {0x6B39, 0x0026, 9, 4, &WQ::inACR_M4_M4_C1}, {0x4E82, 0x8040, 512, 4, &WQ::inACR_KT580},
        {0x4E82, 0x8041, 512, 4, &WQ::inACR_KT580},  {0x4E82, 0x8048, 512, 0, &WQ::inACR_KH2300},
        {0x5C17, 0xA192, 16, 0, &WQ::inACR_Reg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        WQ& wq = as(c.vendor, c.product);
        EXPECT_EQ(wq.packetLength(), c.length);
        EXPECT_EQ(wq.port2Offset(), c.port2);
        EXPECT_EQ(wq.parser(), c.parser);
        wq.configurationDone(true);
        // Only the 0x6B39 device changes its length with the configuration, from 9 to 42 bytes;
        // the others keep what init() gave them.
        EXPECT_EQ(wq.packetLength(), c.vendor == 0x6B39 ? 42 : c.length);
    }
}

TEST_F(WQFamilies, TheMidiParsersTakeOnlyTheirBytes) {
    WQ& wq = as(0x6B39, 0x0026);
    // Bytes 0 to 3 belong to port 0 and bytes 4 to 7 to port 1, where 0xFD is filler and is
    // dropped. The last byte, 0x77, must reach neither port.
    const uint8_t packet[] = {0x90, 0x3C, 0x40, 0xFD, 0xF8, 0xFD, 0xFD, 0xFD, 0x77};
    WQ::inACR_M4_M4_C1(&wq, packet, 9);
    EXPECT_EQ(input(0), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(input(1), (std::vector<uint8_t>{0xF8}));
    // Five bytes end just after 0xF8 at index 4, so both ports still get their data and nothing
    // past the length is read as MIDI.
    WQ::inACR_M4_M4_C1(&wq, packet, 5);  // a short packet: only what came
    EXPECT_EQ(input(0), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_EQ(input(1), (std::vector<uint8_t>{0xF8}));
    // With a single port of four bytes, the 0xF8 at index 4 is no longer MIDI.
    WQ::inACR_M4_C1(&wq, packet, 9);
    EXPECT_EQ(input(0), (std::vector<uint8_t>{0x90, 0x3C, 0x40}));
    EXPECT_TRUE(input(1).empty());
    WQ::inACR_M1_C1(&wq, packet, 9);
    EXPECT_EQ(input(0), (std::vector<uint8_t>{0x90}));
    const uint8_t filler[] = {0xFD, 0x10};
    // Neither a lone filler byte nor a length of 0 may store anything, even though the second
    // packet still starts with 0x90.
    WQ::inACR_M1_C1(&wq, filler, 2);
    WQ::inACR_M1_C1(&wq, packet, 0);
    EXPECT_TRUE(input(0).empty());

    // Without a client nothing is stored.
    device().mWQ.clientDetach(m_client);
    sim::KernelLog::clear();
    WQ::inACR_Reg(&wq, packet, 9);
    EXPECT_TRUE(sim::KernelLog::contains("mpMidiUserClient NULL!"));
    WQ::inACR_DV9(&wq, packet, 9);
    EXPECT_TRUE(input(0).empty());
}

// Records of 4 bytes: a control change to controllers 102..117 on channel 1
// (0B B0 reg value) is a register, any other event carries 3 MIDI bytes.
TEST_F(WQFamilies, TheKT580ParserSplitsRegistersFromMidi) {
    WQ& wq = as(0x4E82, 0x8041);
    sim::KernelLog::clear();
    // Registers are stored from index 0 for controller 102. Controller 7 lies outside 102..117, so
    // its record passes on B0 07 64 without the leading 0x0B, and the all-zero record adds
    // nothing.
    const uint8_t records[] = {
        0x0B, 0xB0, 102,  0x05,  // register 102
        0x09, 0x90, 0x3C, 0x40,  // a note
        0x0B, 0xB0, 105,  0x01,  // channel mode 1: 4 x 6
        0x00, 0x00, 0x00, 0x00,  // empty
        0x0B, 0xB0, 107,  0x50,  // level of channel 1
        0x0B, 0xB0, 0x07, 0x64,  // a control change that is no register: MIDI
    };
    WQ::inACR_KT580(&wq, records, sizeof records);
    EXPECT_EQ(device().KT580Registers[0], 0x05);
    EXPECT_EQ(device().mKT580Mode, 1u);
    EXPECT_EQ(device().mbUserConfigurationChanged, 1);
    EXPECT_EQ(device().mDeviceSpecific.mReadNumInputs, 4);
    EXPECT_EQ(device().mDeviceSpecific.mReadNumOutputs, 6);
    EXPECT_TRUE(sim::KernelLog::contains("Go to 4x6 mode"));
    EXPECT_EQ(input(0), (std::vector<uint8_t>{0x90, 0x3C, 0x40, 0xB0, 0x07, 0x64}));
    QS_LevelInfo levels{};
    wq.getLevelInfo(&levels);
    EXPECT_EQ(levels.mInputLevel[0], 0x50);
    wq.getLevelInfo(&levels);
    EXPECT_EQ(levels.mInputLevel[0], 0) << "reading clears the record";
}

TEST_F(WQFamilies, TheKH2300ButtonShowsThePanelOnlyRightAfterARelease) {
    WQ& wq = as(0x4E82, 0x8048);
    // Controller 104 is the button: value 1 is the press, 0 the release.
    const uint8_t press[] = {0x0B, 0xB0, 104, 0x01}, release[] = {0x0B, 0xB0, 104, 0x00};
    const uint8_t note[] = {0x09, 0x90, 0x3C, 0x40};
    sim::KernelLog::clear();
    // A press with no release before it counts as too late.
    WQ::inACR_KH2300(&wq, press, 4);
    EXPECT_TRUE(sim::KernelLog::contains("Don't activate control Panel, too late!"));
    sim::KernelLog::clear();
    WQ::inACR_KH2300(&wq, release, 4);
    // The time runs from the release to the next press. 1000 ms is accepted and 2200 ms is not, so
    // the limit lies between them.
    sim::Clock::advance(1000 * sim::kNsPerMs);
    WQ::inACR_KH2300(&wq, press, 4);
    EXPECT_FALSE(sim::KernelLog::contains("too late"));
    WQ::inACR_KH2300(&wq, release, 4);
    sim::Clock::advance(2200 * sim::kNsPerMs);
    WQ::inACR_KH2300(&wq, press, 4);
    // The log was not cleared since the accepted press, which left no such message, so this one
    // comes from the last press.
    EXPECT_TRUE(sim::KernelLog::contains("too late"));
    WQ::inACR_KH2300(&wq, note, 4);
    EXPECT_TRUE(input(0).empty()) << "this family carries no MIDI";
}

TEST_F(WQFamilies, LevelMetersKeepTheLargestTopByteMagnitude) {
    uint8_t levels[18] = {};
    // Only the top byte counts: 0xF0 is -16 and gives 16, while 0x00FFFFFF gives 0. The elements
    // not listed are zero.
    const int32_t frame[18] = {0x10000000, int32_t(0xF0000000), int32_t(0x80000000), 0x7F000000, 0x00FFFFFF};
    LevelProcessor18CH(levels, frame);
    EXPECT_EQ(levels[0], 0x10);
    EXPECT_EQ(levels[1], 0x10);  // -16
    EXPECT_EQ(levels[2], 0x00) << "-128 never raises a level";
    EXPECT_EQ(levels[3], 0x7F);
    EXPECT_EQ(levels[4], 0x00);
    // The levels are kept from the first frame: 0x08 is below 0x10 and changes nothing, 0x20 is
    // above it and replaces it.
    const int32_t quieter[2] = {0x08000000, 0x20000000};
    LevelProcessor2CH(levels, quieter);
    EXPECT_EQ(levels[0], 0x10);
    EXPECT_EQ(levels[1], 0x20);

    struct Case {
        VIDPID id;
        bool highSpeed;
        int inputs;
        LevelProcessor input, output;
    };
    // The choice depends on speed as well as on the IDs: 0x3A6E:0x0111 has meters at high speed
    // and none otherwise. A null entry means no meter for that direction.
    const Case cases[] = {
        {{0x6B39, 0x0026, 0x0100}, true, 2, nullptr, nullptr},
        {{0x68D1, 0x100A, 0}, false, 2, LevelProcessor2CH, LevelProcessor2CH},
        {{0x3A6E, 0x0111, 0}, true, 18, LevelProcessor18CH, LevelProcessor8CH},
        {{0x3A6E, 0x0111, 0}, false, 18, nullptr, nullptr},
        {{0x4E82, 0x8041, 0}, true, 6, LevelProcessor6CH, nullptr},
        {{0x4E82, 0x8048, 0}, true, 6, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const LevelProcessors p = levelProcessorsFor(c.id, c.highSpeed, c.inputs);
        EXPECT_EQ(p.input, c.input) << std::hex << c.id.mProductID;
        EXPECT_EQ(p.output, c.output) << std::hex << c.id.mProductID;
    }
}

// Bulk-output devices carry a MIDI byte in byte 480 of the blocks the
// pattern marks, and a control-port byte (OR 0x18) in byte 481.
TEST_F(WQFamilies, BulkBlocksCarryMidiAtThePatternsPace) {
    WQ& wq = as(0x6B39, 0x0026);
    const uint8_t bytes[] = {0x90, 0x3C, 0x40};
    ASSERT_EQ(wq.getMidiSM()->mOut[0].put(bytes, 3), 3u);
    const uint8_t cport = 0x05;
    // The refused byte must not be queued either, or it would show up below as 0x05 | 0x18 = 0x1D.
    EXPECT_EQ(wq.sendCPort(&cport, 1), kIOReturnIOError) << "not running";
    const_cast<USBMidiPattern&>(wq.pattern()).initForBulk(44100);  // 1, 1, 0, 1, ...
    // Left uninitialised and reused, so the fill has to write bytes 480 and 481 of every block,
    // even when there is nothing to send.
    uint8_t block[512];
    std::vector<uint8_t> midi, cports;
    for (int i = 0; i < 5; ++i) {
        wq.fillBulkBlockMidi(block);
        midi.push_back(block[480]);
        cports.push_back(block[481]);
    }
    // The third block is unmarked and gets filler while 0x40 waits for the fourth. By the fifth
    // the queue is empty, which gives filler whatever the pattern says.
    EXPECT_EQ(midi, (std::vector<uint8_t>{0x90, 0x3C, 0xFD, 0x40, 0xFD}));
    EXPECT_EQ(cports, std::vector<uint8_t>(5, 0xFF));
}

}  // namespace
