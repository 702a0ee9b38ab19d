// The product configured by an Audio Server connection, a MIDI driver's
// connection attached to its MIDI block, and the transport started the way
// stream control starts it once the audio transfers are queued
// (KVDevice::onStreamingStarted). Parameterised by the bus speed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <MidiSM.h>
#include <WQ.h>
#include <sim/OrvexMidiClient.h>

#include "ClientFixture.h"

class MidiFixture : public ClientFixture, public testing::WithParamInterface<sim::usb::Speed> {
  protected:
    static constexpr uint8_t kMidiOut = 0x02, kMidiIn = 0x83;

    sim::OrvexOptions options() override {
        sim::OrvexOptions o;
        o.maxSpeed = GetParam();
        return o;
    }
    bool high() const { return GetParam() == sim::usb::Speed::High; }
    size_t packetLength() const { return high() ? 42 : 9; }

    void SetUp() override {
        ClientFixture::SetUp();
        as = open(sim::kOrvexAudioServerClient);
        ASSERT_NE(as, nullptr);
        ASSERT_EQ(as->call(0, {}, nullptr, 0), kIOReturnSuccess);
        OSXDispatch configure = configureRequest(6);
        ASSERT_EQ(as->request(configure), kIOReturnSuccess);
        ASSERT_TRUE(orvex->waitForStateChange(STC_NewConfig));
        ASSERT_EQ(device->mpDriverSM->cDriverConfigData.bIsConfigured, 1u);
        IOReturn status = kIOReturnError;
        midi = sim::OrvexMidiClient::open(orvex->service(), &status);
        ASSERT_NE(midi, nullptr) << std::hex << status;
        ASSERT_EQ(midi->attach(), kIOReturnSuccess);
        m_orvex->midi().clear();
        sim::Clock::settle();
    }

    void TearDown() override {
        // Stream control stops the transport before the device goes.
        if (device && wq().isRunning()) stop();
        midi.reset();
        as.reset();
        ClientFixture::TearDown();
    }

    WQ& wq() { return device->mWQ; }
    void start() { device->onStreamingStarted(); }
    void stop() {
        device->onStreamingStopped();
        run(5);
    }
    // Time moves on, and what it woke has run (so a transfer submitted next
    // meets the bus between two of its ticks).
    static void run(uint64_t ms) {
        sim::Clock::advance(ms * sim::kNsPerMs);
        sim::Clock::settle();
    }

    // While held, the device NAKs the MIDI OUT packets: the one in flight
    // stays in flight (a bus that was idle serves a new transfer at once, so
    // only this keeps one pending).
    void holdOutput(bool hold) {
        *m_hold = hold;
        m_orvex->setOutConsumer(kMidiOut, [flag = m_hold](const sim::StreamContext&, const uint8_t*, size_t) {
            return !flag->load();
        });
    }

    // The packets the device took on its MIDI OUT endpoint.
    std::vector<std::vector<uint8_t>> outPackets() const {
        std::vector<std::vector<uint8_t>> packets;
        for (const sim::PacketRecord& r : m_orvex->received(kMidiOut)) packets.push_back(r.bytes);
        return packets;
    }
    // The MIDI bytes of a packet in the product's layout.
    static std::vector<uint8_t> midiOf(const std::vector<uint8_t>& packet) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < packet.size(); ++i)
            if (packet[i] != 0xFD) bytes.push_back(packet[i]);
        return bytes;
    }

    std::unique_ptr<sim::OrvexConnection> as;
    std::unique_ptr<sim::OrvexMidiClient> midi;

  private:
    std::shared_ptr<std::atomic<bool>> m_hold = std::make_shared<std::atomic<bool>>(false);
};

inline const char* speedName(const testing::TestParamInfo<sim::usb::Speed>& info) {
    return info.param == sim::usb::Speed::High ? "HighSpeed" : "FullSpeed";
}
