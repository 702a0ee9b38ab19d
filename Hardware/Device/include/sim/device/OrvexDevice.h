// The simulated Tembra Orvex (USB 0x6B39:0x0026), high- and full-speed.
//
// It answers the control requests the driver sends (standard, audio-class
// sampling frequency, the vendor requests and, for the units a test gives it,
// the feature and selector unit requests; OrvexRegisters.h), keeps the state
// a test looks at (configuration, alternates, rates, registers), logs every control request
// with its setup packet, data, status and attempt number, and runs the failure
// scripts a test gives it: per request (a sequence of replies: stalls,
// time-outs, errors, short or late answers) and per endpoint (stall, errors,
// dropped packets, late or missing completions, unplug).
//
// Its streaming endpoints are generic: the isochronous and bulk OUT endpoints
// record what they receive per (micro)frame; the IN endpoints are fed by
// producers that a test (or a later part of the simulation) plugs in. The
// defaults: the audio engine (OrvexAudioEngine.h) plays isochronous audio OUT
// (or, for the bulk family, bulk OUT blocks) and feeds feedback, isochronous
// audio IN and the bulk IN blocks (OrvexBitPlane.h, 16 or 32 slots as the
// input-select register says) from the device's own sample clock; a queue
// (empty until a test fills it) on interrupt IN. The MIDI endpoints
// are the device's MIDI port (OrvexMidi): the MIDI OUT endpoint takes the
// host's packets into it, and the MIDI IN endpoint sends its input once the
// queue of raw packets is empty.
//
// Thread safety: every public operation may be called from any thread. The
// bus calls the Function interface from its bus thread; producers and
// consumers run there too and must not block.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sim/device/OrvexAudioEngine.h>
#include <sim/device/OrvexMidi.h>
#include <sim/device/OrvexRegisters.h>
#include <sim/device/RequestLog.h>
#include <sim/usb/Descriptors.h>
#include <sim/usb/Function.h>

namespace sim {

// What the device is made of at one speed: the bytes it describes itself with.
struct DeviceModel {
    usb::DeviceDescriptor device;
    std::vector<usb::ConfigurationDescriptor> configurations;
    // Bytes served instead of the built descriptor of configuration index i
    // (to hand the host malformed or odd descriptors); empty: built from the above.
    std::map<uint8_t, std::vector<uint8_t>> rawConfigurations;
    std::map<uint8_t, std::string> strings;  // index -> text (index 0 is the language list)
};

// What a streaming endpoint is for; it picks the default producer or consumer.
enum class EndpointRole : uint8_t {
    AudioOut,
    MidiOut,
    MidiIn,
    AudioInBulk,
    AudioInIsoc,
    Feedback,
    AudioOutBulk,
    Other
};

struct OrvexOptions {
    // A full-speed device stays at full speed even on a high-speed bus.
    usb::Speed maxSpeed = usb::Speed::High;
    uint16_t vendorID = 0x6B39;
    uint16_t productID = 0x0026;
    uint16_t release = 0x0100;
    // A device of the maker's bulk family: at high speed its audio goes out
    // on bulk OUT 0x05 in bit-plane blocks (no isochronous output, no
    // feedback); MIDI rides in those blocks and comes in on interrupt 0x83.
    bool bulkOutput = false;
    std::string manufacturer = "Tembra";
    std::string product = "Orvex";
    std::string serial = "OX26-100417";
    uint8_t feedbackInterval = 4;  // bInterval of the high-speed feedback endpoint: 4, or 1
    // Reply of vendor request 0x56: build, major, minor (two decimal digits), channel pairs.
    uint8_t firmwareBuild = 3, firmwareMajor = 1, firmwareMinor = 12;
    uint8_t outputPairs = 1, inputPairs = 1;
    bool pic = false;  // a PIC answers vendor requests 0x01 and 0x81
    // SET_INTERFACE addressed to the device (not an interface): stalled when
    // strict, else logged, accepted and applied to interface wIndex.
    bool strictSetInterface = false;
    std::set<uint32_t> rates = {44100};  // sampling frequencies SET_CUR accepts
    uint8_t inputSelect = 0x02;          // vendor 0x49 register at wIndex 0 (bit 1: internal clock)
    uint8_t mixerRegister = 0x00;        // vendor 0x49 register at wIndex 1
    size_t recordCapacity = 4096;        // packets kept per OUT endpoint
    // Feature and selector units that answer audio-class requests to an
    // interface; the product describes none, so by default none answer.
    std::vector<OrvexControlUnit> controlUnits;
    OrvexAudioOptions audio;  // the audio engine's clock, FIFO, records and input
    // Changes the descriptors before the device uses them (a test's odd device).
    std::function<void(usb::Speed, DeviceModel&)> customize;

    // A stereo device of the bulk family (0x5C17:0xCF00) with its rates.
    static OrvexOptions bulkFamily();
    // Another firm's preamp (0x62C4:0x0100) on the Orvex's descriptors, with
    // the PIC that takes its power-on command.
    static OrvexOptions qualdoPreamp();
};

// A packet as an OUT endpoint received it.
struct PacketRecord {
    uint64_t frame = 0;
    uint8_t microframe = 0;
    uint64_t timeNs = 0;
    std::vector<uint8_t> bytes;
};

// Where a producer or consumer stands when the bus asks it.
struct StreamContext {
    usb::BusTime when;
    uint8_t address = 0;
    uint32_t rate = 0;           // the endpoint's sampling frequency
    uint8_t inputSelect = 0;     // the device's input-select register
    uint64_t packetIndex = 0;    // packets (or entries) since the endpoint became active
    uint64_t activeSinceNs = 0;  // when it became active (its first packet)
    uint32_t periodMicroframes = 1;
};

// An IN producer writes at most `capacity` bytes and returns
// PacketResult::data(n), or nak(retryAtNs) when it has nothing yet (bulk and
// interrupt; an isochronous producer that naks sends nothing that frame).
using InProducer = std::function<usb::PacketResult(const StreamContext&, uint8_t* buffer, size_t capacity)>;
// An OUT consumer sees every packet the endpoint takes; false: NAK it (bulk and interrupt).
using OutConsumer = std::function<bool(const StreamContext&, const uint8_t* data, size_t length)>;

// A failure on one endpoint. Packet faults (Stall, Error, Drop, Unplug) count
// packets or isochronous entries; transfer faults (Late, Missing) count
// completed transfers. Faults of one endpoint run one after the other.
struct EndpointFault {
    enum class Kind : uint8_t { Stall, Error, Drop, Late, Missing, Unplug, Short };
    Kind kind = Kind::Error;
    unsigned after = 0;  // how many pass untouched first
    unsigned count = 1;  // how many it hits; 0: all from then on (a stall holds until CLEAR_FEATURE anyway)
    usb::Status error = usb::Status::CrcError;
    uint32_t delayMs = 0;

    static EndpointFault stall() { return {Kind::Stall}; }
    static EndpointFault failWith(usb::Status status) { return {Kind::Error, 0, 1, status}; }
    static EndpointFault drop() { return {Kind::Drop}; }
    static EndpointFault late(uint32_t ms) { return {Kind::Late, 0, 1, usb::Status::Ok, ms}; }
    static EndpointFault missing() { return {Kind::Missing}; }
    static EndpointFault unplug() { return {Kind::Unplug}; }
    // A bulk or interrupt IN packet answered with no data: the transfer ends short there.
    static EndpointFault shortPacket() { return {Kind::Short}; }
    EndpointFault& skip(unsigned n) {
        after = n;
        return *this;
    }
    EndpointFault& times(unsigned n) {
        count = n;
        return *this;
    }
};

// What a test sees of the device: its registers and the rest of its state.
struct OrvexState : OrvexRegisterState {
    bool connected = false;
    usb::Speed speed = usb::Speed::Full;
    uint8_t address = 0;
    uint8_t configuration = 0;
    std::map<uint8_t, uint8_t> alternates;  // interface -> alternate setting
    std::map<uint8_t, uint32_t> rates;      // endpoint -> sampling frequency
    uint32_t clockRate = 44100;             // GET_CUR at wIndex 0
    std::set<uint8_t> haltedEndpoints;
    unsigned resets = 0;        // port resets after the first enumeration
    unsigned enumerations = 0;  // times the host gave it an address from its default state
    unsigned connects = 0;

    // Slots of a bulk input block, chosen by the input-select register's 16-channel bit.
    unsigned bulkInputSlots() const { return (inputSelect & 0x20) ? 16 : 32; }
};

class OrvexDevice : public usb::Function {
  public:
    explicit OrvexDevice(const OrvexOptions& options = {});
    ~OrvexDevice() override;

    // The descriptors at a speed (after `customize`).
    static DeviceModel model(const OrvexOptions& options, usb::Speed speed);
    // The role of an endpoint of the device's own tables.
    static EndpointRole roleOf(uint8_t address, usb::Speed speed, bool bulkOutput = false);

    const OrvexOptions& options() const { return m_options; }
    OrvexState state() const;

    // ---- the request log and request scripts ----
    std::vector<RequestRecord> requests(bool clientOnly = true) const;
    void clearRequests();
    // Each request that matches takes the next reply of the list; once the
    // list is used up the script is gone and the device answers normally.
    void scriptRequest(const RequestMatch& match, std::vector<ScriptedReply> replies);
    // Rates that SET_CUR accepts from now on.
    void allowRate(uint32_t rate);

    // ---- streaming endpoints ----
    void setInProducer(uint8_t address, InProducer producer);    // null: the default again
    void setOutConsumer(uint8_t address, OutConsumer consumer);  // null: record only
    // Queues a packet on an IN endpoint fed by the queue (interrupt IN by default).
    void queueInPacket(uint8_t address, std::vector<uint8_t> bytes);
    std::vector<PacketRecord> received(uint8_t address) const;  // the most recent, oldest first
    uint64_t receivedPackets(uint8_t address) const;            // all since the endpoint became active
    uint64_t sentPackets(uint8_t address) const;
    void clearReceived(uint8_t address);

    // The audio engine behind the isochronous audio endpoints.
    OrvexAudioEngine& audio() { return m_audio; }
    const OrvexAudioEngine& audio() const { return m_audio; }

    // ---- the MIDI port ----
    OrvexMidi& midi() { return *m_midi; }
    // Bytes that reach the MIDI input at machine time `atNs` (0: now).
    void playMidi(const std::vector<uint8_t>& bytes, uint64_t atNs = 0);

    // ---- endpoint scripts ----
    void scriptEndpoint(uint8_t address, EndpointFault fault);
    void clearScripts();
    // The device pulls itself off the bus (as an Unplug fault does).
    void unplug();

    // ---- usb::Function ----
    usb::Speed maxSpeed() const override { return m_options.maxSpeed; }
    void connected(usb::BusLink* link, usb::Speed speed) override;
    void disconnected() override;
    void busReset() override;
    usb::ControlReply control(const usb::ControlRequest& request) override;
    usb::PacketResult in(usb::EndpointType type, uint8_t address, const usb::BusTime& when, uint8_t* buffer,
                         size_t capacity) override;
    usb::PacketResult out(usb::EndpointType type, uint8_t address, const usb::BusTime& when,
                          const uint8_t* data, size_t length) override;
    usb::CompletionEffect transferFinished(uint8_t address, usb::Status status) override;

    class PacketLog;
    struct Endpoint;

  private:
    usb::ControlReply handle(const usb::ControlRequest& request);
    usb::ControlReply standardRequest(const usb::SetupPacket& s, const uint8_t* out);
    usb::ControlReply classRequest(const usb::SetupPacket& s, const uint8_t* out);
    usb::ControlReply vendorRequest(const usb::SetupPacket& s, const uint8_t* out);
    usb::ControlReply descriptor(const usb::SetupPacket& s);
    bool setAlternate(uint8_t interface, uint8_t alternate);
    void useModel(usb::Speed speed);
    Endpoint* activeEndpoint(uint8_t address);
    std::optional<EndpointFault::Kind> packetFault(Endpoint& e, usb::Status* error);
    std::optional<usb::PacketResult> packetGate(bool isoc, uint8_t address, Endpoint* e,
                                                const usb::BusTime& when, StreamContext& c);
    StreamContext context(Endpoint& e, const usb::BusTime& when);

    mutable std::recursive_mutex m_lock;
    OrvexOptions m_options;
    DeviceModel m_model;
    usb::BusLink* m_link = nullptr;
    OrvexState m_state;
    std::map<uint8_t, std::unique_ptr<Endpoint>> m_endpoints;  // of the configuration, by address
    // Which endpoints the current layout has, as activeEndpoint last found.
    struct ActiveEndpoint {
        uint64_t layout = UINT64_MAX;
        Endpoint* endpoint = nullptr;
        uint32_t period = 1;  // microframes
        uint32_t rate = 44100;
    };
    uint64_t m_layout = 0;  // counts changes of connection, model, configuration, alternates and rates
    ActiveEndpoint m_active[256];
    RequestLog m_log;
    std::vector<std::pair<RequestMatch, std::deque<ScriptedReply>>> m_scripts;
    std::set<uint32_t> m_rates;
    OrvexAudioEngine m_audio;
    std::unique_ptr<OrvexMidi> m_midi = std::make_unique<OrvexMidi>();
};

}  // namespace sim
