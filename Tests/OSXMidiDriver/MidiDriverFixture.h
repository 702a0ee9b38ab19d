// The MIDI driver's objects on their own: a process of the test's, an empty
// CoreMIDI setup, and a device that wraps a MIDI block in test memory (no
// kernel connection) with a CoreMIDI device whose source the test hears.
#pragma once

#include <gtest/gtest.h>

#include <CoreMIDI/MIDIDriver.h>
#include <MidiDevice.h>
#include <sim/CoreMIDI.h>

#include <ProcessFixture.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One delivered packet, with its bytes copied. The defaulted comparison lets whole vectors of
// messages be checked against expected ones, time stamps included.
struct Message {
    MIDITimeStamp time = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Message&) const = default;
};

// Makes failed comparisons readable, for example "{t2: 90 40 7F}". Each byte takes a space, two
// digits and a terminator, which is exactly the four bytes of b.
inline std::ostream& operator<<(std::ostream& os, const Message& m) {
    os << "{t" << m.time << ":";
    char b[4];
    for (uint8_t x : m.bytes) {
        std::snprintf(b, sizeof b, " %02X", x);
        os << b;
    }
    return os << "}";
}

// Packets vary in length, so the next one is found with MIDIPacketNext and not by indexing. The
// bytes are copied, so the result does not depend on the list's memory.
inline std::vector<Message> messagesOf(const MIDIPacketList* list) {
    std::vector<Message> out;
    const MIDIPacket* p = &list->packet[0];
    for (UInt32 i = 0; i < list->numPackets; ++i, p = MIDIPacketNext(p))
        out.push_back({p->timeStamp, std::vector<uint8_t>(MIDIPacketData(p), MIDIPacketData(p) + p->length)});
    return out;
}

class MidiDriverFixture : public ProcessFixture {
  protected:
    const char* processName() const override { return "MIDIServer"; }

    void SetUp() override {
        ProcessFixture::SetUp();
        sim::resetMIDISetup();
        block = std::make_unique<MidiSM>();
        // Zeroes the whole block, which starts the ring indices at 0 and leaves the texts empty.
        // Only the two IDs are then filled in.
        std::memset(static_cast<void*>(block.get()), 0, sizeof(MidiSM));
        block->mVendorID = 0x6B39;
        block->mProductID = 0x0026;
        ASSERT_EQ(MIDIDeviceCreate(nullptr, CFSTR("Orvex"), CFSTR("Tembra"), CFSTR("Orvex"), &midiDevice),
                  noErr);
        MIDIEntityRef entity = 0;
        ASSERT_EQ(MIDIDeviceAddEntity(midiDevice, CFSTR("MIDI"), false, 1, 1, &entity), noErr);
        // The handler and heard() share a lock around lists. Each call adds one entry, so tests
        // can check how the messages were split into lists as well as what they held.
        sim::setMIDIReceiveHandler([this](MIDIEndpointRef source, const MIDIPacketList* list) {
            std::lock_guard<std::mutex> g(m_heardLock);
            EXPECT_EQ(source, MIDIEntityGetSource(MIDIDeviceGetEntity(midiDevice, 0), 0));
            lists.push_back(messagesOf(list));
        });
        device = std::make_unique<MidiDevice>(block.get());
        // The CoreMIDI device has to be set first, since setting up the endpoints takes the source
        // from it; the check on source(0) confirms that it was found.
        device->setMIDIDevice(midiDevice);
        device->setUpEndpoints(true);
        ASSERT_NE(device->source(0), 0u);
        clearLines();
    }

    void TearDown() override {
        // The device works on the block through a plain pointer, so it has to go before the block
        // is freed.
        device.reset();
        sim::resetMIDISetup();
        block.reset();
        ProcessFixture::TearDown();
    }

    // One element written into input ring 0 as the kernel writes it.
    void put(uint64_t time, const std::vector<uint8_t>& bytes) {
        // The count is stored as given, but no more bytes are copied than the element holds. An
        // empty vector skips the copy, as its data pointer may be null. The read index is not
        // consulted, so putting more elements than the ring has overwrites ones still waiting.
        MidiIO& ring = block->mIn[0];
        MidiIOElement& e = ring.mElements[ring.mWriteIndex % kMidiIOElements];
        e.mHostTime = time;
        e.mCount = uint32_t(bytes.size());
        if (!bytes.empty()) std::memcpy(e.mBytes, bytes.data(), std::min(bytes.size(), sizeof e.mBytes));
        ring.mWriteIndex = (ring.mWriteIndex + 1) % kMidiIOElements;
    }

    // Every message delivered so far, in order.
    std::vector<Message> heard() {
        std::lock_guard<std::mutex> g(m_heardLock);
        std::vector<Message> all;
        for (const auto& l : lists) all.insert(all.end(), l.begin(), l.end());
        return all;
    }

    // Counts lines equal to the whole text, indentation included, not lines that merely contain
    // it. The flag is passed on to lines().
    size_t countLines(const std::string& text, bool output = true) const {
        const auto l = lines(output);
        return size_t(std::count(l.begin(), l.end(), text));
    }

    // Declared before the device so that, without a TearDown, it would still be destroyed after
    // it.
    std::unique_ptr<MidiSM> block;
    MIDIDeviceRef midiDevice = 0;
    std::unique_ptr<MidiDevice> device;
    std::vector<std::vector<Message>> lists;  // one per MIDIReceived

  private:
    std::mutex m_heardLock;
};
