/*
 * Simulates a USB audio and MIDI interface at the level of single packets and control requests.
 * Setup requests enter through control(), which may apply a scripted reply, dispatches by request
 * kind and logs the outcome. Data packets enter through in() and out(): both look up the active
 * endpoint, pass packetGate() for halts and scripted faults, then reach a caller's producer or
 * consumer, the audio model, the MIDI model or a packet queue. An endpoint answers only after
 * connected(), a non-zero configuration and an alternate setting that contains it. Device state is
 * guarded by the recursive m_lock, and m_layout is a generation number that tells activeEndpoint()
 * when its cached lookups are stale.
 */
#include "sim/device/OrvexDevice.h"

#include <sim/device/OrvexBitPlane.h>

#include <algorithm>
#include <cstring>

namespace sim {

using usb::EndpointType;
using usb::PacketResult;
using usb::Speed;
using usb::Status;

namespace {

// The address the link is told about when MIDI input may be waiting. It has to agree with the
// MidiIn rows of kEndpoints, which use 0x83 at both speeds.
constexpr uint8_t kMidiInAddress = 0x83;

// The streaming endpoints of alternate setting 1 of each interface, per speed.
// Alternate 0 of both interfaces has no endpoints.
enum class Family : uint8_t { Product, Bulk, Both };

// One endpoint for one speed and one or both families. Both model() and roleOf() read these rows,
// so the descriptors the host sees and the role a packet is handled by come from the same entry.
struct EndpointRow {
    Family family;
    Speed speed;
    uint8_t interface;
    uint8_t address;
    uint8_t
        attributes;  // 0x05 isochronous asynchronous, 0x11 isochronous feedback, 0x02 bulk, 0x03 interrupt
    uint16_t maxPacket;
    uint8_t interval;  // 0 for the feedback endpoint: OrvexOptions::feedbackInterval
    EndpointRole role;
};

// At high speed without bulk output, interface 0 gets 0x01, 0x02 and 0x83, and interface 1 gets
// 0x84 and 0x85. With bulk output these become 0x83 and 0x05, then 0x84. Full speed is the same
// for both families. Row order is descriptor order, and an address may occur only once per speed
// and family because roleOf() takes the first match.
constexpr EndpointRow kEndpoints[] = {
    {Family::Product, Speed::High, 0, 0x01, 0x05, 288, 1, EndpointRole::AudioOut},
    {Family::Product, Speed::High, 0, 0x02, 0x02, 512, 0, EndpointRole::MidiOut},
    {Family::Both, Speed::High, 0, 0x83, 0x03, 64, 4, EndpointRole::MidiIn},
    {Family::Bulk, Speed::High, 0, 0x05, 0x02, 512, 0, EndpointRole::AudioOutBulk},
    {Family::Both, Speed::High, 1, 0x84, 0x02, 512, 0, EndpointRole::AudioInBulk},
    {Family::Product, Speed::High, 1, 0x85, 0x11, 64, 0, EndpointRole::Feedback},
    {Family::Both, Speed::Full, 0, 0x01, 0x05, 294, 1, EndpointRole::AudioOut},
    {Family::Both, Speed::Full, 0, 0x02, 0x02, 64, 0, EndpointRole::MidiOut},
    {Family::Both, Speed::Full, 0, 0x83, 0x03, 16, 1, EndpointRole::MidiIn},
    {Family::Both, Speed::Full, 1, 0x84, 0x05, 294, 1, EndpointRole::AudioInIsoc},
};

bool inFamily(const EndpointRow& row, bool bulkOutput) {
    // A row for one family matches when "is it a Bulk row" equals the flag: a Product row with
    // bulkOutput false compares false with false and is in.
    return row.family == Family::Both || (row.family == Family::Bulk) == bulkOutput;
}

// Reads a three-byte little-endian rate: 44 AC 00 gives 0x00AC44, which is 44100. The caller must
// have checked that three bytes are there.
uint32_t rate3(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

usb::ControlReply stall() {
    usb::ControlReply r;
    r.status = Status::Stall;
    return r;
}

usb::ControlReply answer(std::vector<uint8_t> bytes, uint16_t wLength) {
    usb::ControlReply r;
    // A reply may be shorter than wLength but must not be longer. An 18-byte device descriptor
    // asked for with wLength 8 is cut to its first 8 bytes.
    if (bytes.size() > wLength) bytes.resize(wLength);
    r.data = std::move(bytes);
    return r;
}

}  // namespace

// The most recent packets an OUT endpoint received: their headers in a ring
// and their bytes one after the other in one block, so that recording a
// packet writes memory in order and reads none of it.
class OrvexDevice::PacketLog {
  public:
    // The capacity comes with every call, so a changed value takes effect at the next packet, at
    // the cost of dropping what was recorded so far. Capacity 0 switches recording off.
    void add(const usb::BusTime& when, const uint8_t* data, size_t length, size_t capacity) {
        if (m_headers.capacity() != capacity) clear(capacity);
        if (capacity == 0) return;
        // A packet without a data pointer is recorded with length 0, so that its header never
        // claims bytes that were not stored.
        if (!data) length = 0;
        // The offset counts from the first byte ever recorded, not from the start of the block.
        // Compaction below moves the bytes and raises m_base by the same amount, so the stored
        // offsets stay right without being rewritten.
        m_headers.push(Header{when.frame, when.timeNs, m_base + m_used, uint32_t(length), when.microframe});
        if (m_used + length > m_room) {
            // Growth at least doubles the block, which keeps the copying cheap over many packets.
            // With 4096 bytes of room, 4000 used and a 512-byte packet, the new room is 8192.
            const size_t room = std::max({2 * m_room, m_used + length, size_t(4096)});
            auto bytes = std::make_unique_for_overwrite<uint8_t[]>(room);
            if (m_used) std::memcpy(bytes.get(), m_bytes.get(), m_used);
            m_bytes = std::move(bytes);
            m_room = room;
        }
        if (length) std::memcpy(m_bytes.get() + m_used, data, length);
        m_used += length;
        // Bytes older than the oldest header kept go once they are half the block.
        const uint64_t dead = m_headers[0].offset - m_base;
        // With 9000 bytes used and 5000 of them dead, the 4000 live bytes move to the front and
        // m_base rises by 5000. Because more than half must be dead, a move copies fewer bytes
        // than it frees; the 4096 floor keeps a small log from moving on nearly every packet.
        if (dead >= 4096 && dead > m_used / 2) {
            std::memmove(m_bytes.get(), m_bytes.get() + dead, m_used - dead);
            m_used -= dead;
            m_base += dead;
        }
    }
    // Returns copies, oldest packet first, so the result stays valid while recording goes on.
    std::vector<PacketRecord> records() const {
        std::vector<PacketRecord> out(m_headers.size());
        for (size_t i = 0; i < out.size(); ++i) {
            const Header& h = m_headers[i];
            out[i].frame = h.frame;
            out[i].microframe = h.microframe;
            out[i].timeNs = h.timeNs;
            // The position in the block is the running offset less what has already been
            // discarded: offset 5200 with m_base 5000 starts at byte 200.
            const uint8_t* bytes = m_bytes.get() + (h.offset - m_base);
            out[i].bytes.assign(bytes, bytes + h.length);
        }
        return out;
    }
    void clear(size_t capacity) {
        m_headers.setCapacity(capacity);
        // Stepping the base past the dropped bytes keeps offsets counting upwards. The block
        // itself stays allocated for the next packets.
        m_base += m_used;
        m_used = 0;
    }

  private:
    struct Header {
        uint64_t frame;
        uint64_t timeNs;
        uint64_t offset;  // of its first byte, counted over every byte recorded
        uint32_t length;
        uint8_t microframe;
    };
    detail::RecordRing<Header> m_headers;
    std::unique_ptr<uint8_t[]> m_bytes;  // [0, m_used) in use, m_room in all
    size_t m_used = 0, m_room = 0;
    uint64_t m_base = 0;  // the offset of m_bytes[0]
};

// Everything kept for one endpoint address. Entries are created on demand and outlive reconnects
// and speed changes, so queues, records, totals and scripted faults carry over while the role and
// the stream start are reset. They are held by pointer because m_active keeps raw pointers to
// them, which must survive growth of the map.
struct OrvexDevice::Endpoint {
    uint8_t address = 0;
    EndpointRole role = EndpointRole::Other;
    bool started = false;  // has seen a packet since it became active
    uint64_t activeSinceNs = 0;
    uint64_t packetIndex = 0;  // packets (isochronous: entries) since it became active
    // These totals run on for the life of the device; neither clearReceived() nor a new stream
    // resets them.
    uint64_t receivedTotal = 0, sentTotal = 0;
    InProducer producer;
    OutConsumer consumer;
    std::deque<std::vector<uint8_t>> queue;
    PacketLog records;
    // Two separate queues, since they are counted differently: packetFault() steps the first once
    // per packet, transferFinished() steps the second once per completed transfer.
    std::deque<EndpointFault> packetFaults, transferFaults;
};

DeviceModel OrvexDevice::model(const OrvexOptions& options, Speed speed) {
    // Any speed other than High uses the full-speed rows, since the table has no others.
    const Speed variant = speed == Speed::High ? Speed::High : Speed::Full;
    DeviceModel m;
    m.device.bcdUSB = 0x0200;
    m.device.bDeviceClass = 0xFF;
    m.device.bMaxPacketSize0 = 64;
    m.device.idVendor = options.vendorID;
    m.device.idProduct = options.productID;
    m.device.bcdDevice = options.release;
    // These three numbers are the keys of the string table filled in below, and descriptor() looks
    // them up there.
    m.device.iManufacturer = 1;
    m.device.iProduct = 2;
    m.device.iSerialNumber = 3;
    m.device.bNumConfigurations = 1;
    m.strings[1] = options.manufacturer;
    m.strings[2] = options.product;
    m.strings[3] = options.serial;

    usb::ConfigurationDescriptor c;
    c.bConfigurationValue = 1;
    c.bmAttributes = 0x80;  // bus powered
    c.bMaxPower = 250;      // 500 mA
    // Yields four interface descriptors: interfaces 0 and 1, each with an empty alternate 0 and an
    // alternate 1 that carries its endpoints.
    for (uint8_t number = 0; number < 2; ++number) {
        for (uint8_t alternate = 0; alternate < 2; ++alternate) {
            usb::InterfaceDescriptor i;
            i.bInterfaceNumber = number;
            i.bAlternateSetting = alternate;
            i.bInterfaceClass = 0xFF;
            if (alternate == 1)
                for (auto& row : kEndpoints) {
                    if (row.speed != variant || row.interface != number || !inFamily(row, options.bulkOutput))
                        continue;
                    usb::EndpointDescriptor e;
                    e.bEndpointAddress = row.address;
                    e.bmAttributes = row.attributes;
                    e.wMaxPacketSize = row.maxPacket;
                    e.bInterval =
                        row.role == EndpointRole::Feedback ? options.feedbackInterval : row.interval;
                    i.endpoints.push_back(e);
                }
            c.interfaces.push_back(i);
        }
    }
    m.configurations.push_back(c);
    // Runs once the standard model is complete but before the sizes are worked out, so interfaces
    // or endpoints changed here are counted below. It receives the speed as passed in, not the
    // table variant.
    if (options.customize) options.customize(speed, m);
    for (auto& config : m.configurations) {
        std::vector<uint8_t> bytes = usb::buildConfiguration(config);
        config.wTotalLength = uint16_t(bytes.size());
        // Byte 4 of a serialised configuration descriptor is bNumInterfaces, so the count kept in
        // the model is the one the host will read.
        config.bNumInterfaces = bytes[4];
    }
    return m;
}

// An address that the table does not have, such as one added through options.customize, gets
// Other. In in() such an endpoint is served from a producer or from the packet queue.
EndpointRole OrvexDevice::roleOf(uint8_t address, Speed speed, bool bulkOutput) {
    const Speed variant = speed == Speed::High ? Speed::High : Speed::Full;
    for (auto& row : kEndpoints)
        if (row.speed == variant && row.address == address && inFamily(row, bulkOutput)) return row.role;
    return EndpointRole::Other;
}

OrvexOptions OrvexOptions::bulkFamily() {
    OrvexOptions o;
    o.vendorID = 0x5C17;
    o.productID = 0xCF00;
    // At high speed this swaps endpoints 0x01, 0x02 and 0x85 for the bulk output 0x05. At full
    // speed it changes no endpoint.
    o.bulkOutput = true;
    o.rates = {44100, 48000, 88200, 96000};
    return o;
}

OrvexOptions OrvexOptions::qualdoPreamp() {
    OrvexOptions o;
    o.vendorID = 0x62C4;
    o.productID = 0x0100;
    o.manufacturer = "Qualdo";
    o.product = "Preamp";
    o.pic = true;
    // The rates SET_CUR accepts. With this set a request for 96000 stalls unless allowRate() has
    // added it.
    o.rates = {32000, 44100, 48000};
    return o;
}

// The model is built here already, so descriptors and endpoints exist before a bus is attached;
// connected() builds it again for the speed actually reached. The rates are copied to m_rates,
// which allowRate() can extend without touching m_options.
OrvexDevice::OrvexDevice(const OrvexOptions& options)
    : m_options(options), m_rates(options.rates), m_audio(options.audio) {
    m_state.inputSelect = options.inputSelect;
    m_state.mixerRegister = options.mixerRegister;
    m_state.units = initialUnits(options.controlUnits);
    m_state.speed = options.maxSpeed;
    useModel(options.maxSpeed);
}

OrvexDevice::~OrvexDevice() = default;

// Replaces the descriptors and assigns the endpoint roles anew for the given speed. Apart from the
// constructor, the caller holds m_lock.
void OrvexDevice::useModel(Speed speed) {
    m_model = model(m_options, speed);
    m_state.speed = speed;
    // Roles are cleared first because an address may exist at one speed only: 0x85 is the feedback
    // endpoint at high speed and has no row at full speed, where it must not keep that role.
    for (auto& [address, e] : m_endpoints) e->role = EndpointRole::Other;
    for (auto& config : m_model.configurations)
        for (auto& i : config.interfaces)
            for (auto& d : i.endpoints) {
                auto& e = m_endpoints[d.bEndpointAddress];
                if (!e) {
                    e = std::make_unique<Endpoint>();
                    e->address = d.bEndpointAddress;
                }
                e->role = roleOf(d.bEndpointAddress, speed, m_options.bulkOutput);
                // Only a missing rate gets the default, so a rate the host set earlier survives a
                // reconnect.
                if (!m_state.rates.count(d.bEndpointAddress)) m_state.rates[d.bEndpointAddress] = 44100;
            }
    ++m_layout;
}

OrvexState OrvexDevice::state() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_state;
}

// Returns a copy of the log in its stored order; with clientOnly, requests of any other origin are
// left out.
std::vector<RequestRecord> OrvexDevice::requests(bool clientOnly) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    std::vector<RequestRecord> out;
    for (auto& r : m_log.records())
        if (!clientOnly || r.origin == usb::Origin::Client) out.push_back(r);
    return out;
}

void OrvexDevice::clearRequests() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_log.clear();
}

void OrvexDevice::scriptRequest(const RequestMatch& match, std::vector<ScriptedReply> replies) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // control() takes the front reply of a matching script without looking whether there is one,
    // so an empty script must never get into the list.
    if (replies.empty()) return;
    m_scripts.emplace_back(match, std::deque<ScriptedReply>(replies.begin(), replies.end()));
}

void OrvexDevice::allowRate(uint32_t rate) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_rates.insert(rate);
}

namespace {
template <class Map>
OrvexDevice::Endpoint& endpointFor(Map& map, uint8_t address) {
    auto& e = map[address];
    if (!e) {
        e = std::make_unique<OrvexDevice::Endpoint>();
        e->address = address;
    }
    return *e;
}
}  // namespace

// A producer takes the place of every built-in source of the endpoint, including its packet queue.
// It is called from in() with m_lock held.
void OrvexDevice::setInProducer(uint8_t address, InProducer producer) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    endpointFor(m_endpoints, address).producer = std::move(producer);
}

// A consumer takes the place of the audio model for this endpoint and is called from out() with
// m_lock held. On a bulk endpoint its return value decides whether the packet is accepted.
void OrvexDevice::setOutConsumer(uint8_t address, OutConsumer consumer) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    endpointFor(m_endpoints, address).consumer = std::move(consumer);
}

// The queue is read only on the default path of in(). An endpoint with a producer, or with a
// feedback or audio input role, leaves these packets waiting.
void OrvexDevice::queueInPacket(uint8_t address, std::vector<uint8_t> bytes) {
    usb::BusLink* link;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        endpointFor(m_endpoints, address).queue.push_back(std::move(bytes));
        link = m_link;
    }
    // Outside our lock: the link takes the controller's lock (controller before device).
    if (link) link->endpointReady(address);
}

std::vector<PacketRecord> OrvexDevice::received(uint8_t address) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_endpoints.find(address);
    if (it == m_endpoints.end()) return {};
    return it->second->records.records();
}

uint64_t OrvexDevice::receivedPackets(uint8_t address) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_endpoints.find(address);
    return it == m_endpoints.end() ? 0 : it->second->receivedTotal;
}

uint64_t OrvexDevice::sentPackets(uint8_t address) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_endpoints.find(address);
    return it == m_endpoints.end() ? 0 : it->second->sentTotal;
}

void OrvexDevice::clearReceived(uint8_t address) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_endpoints.find(address);
    if (it != m_endpoints.end()) it->second->records.clear(m_options.recordCapacity);
}

void OrvexDevice::scriptEndpoint(uint8_t address, EndpointFault fault) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    Endpoint& e = endpointFor(m_endpoints, address);
    // Late and Missing concern the completion of a whole transfer, the other kinds a single
    // packet. Within each queue faults take effect in the order they were added, the next one
    // starting to count when the one before is used up.
    bool perTransfer = fault.kind == EndpointFault::Kind::Late || fault.kind == EndpointFault::Kind::Missing;
    (perTransfer ? e.transferFaults : e.packetFaults).push_back(fault);
}

void OrvexDevice::clearScripts() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_scripts.clear();
    for (auto& [address, e] : m_endpoints) {
        e->packetFaults.clear();
        e->transferFaults.clear();
    }
}

void OrvexDevice::playMidi(const std::vector<uint8_t>& bytes, uint64_t atNs) {
    // The MIDI model gets the bytes before the link is told, so that a poll prompted by the notice
    // can find them.
    m_midi->play(bytes, atNs);
    usb::BusLink* link;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        link = m_link;
    }
    if (link) link->endpointReady(kMidiInAddress);
}

// Only asks the link to detach. The connection state stays as it is until disconnected() is
// called.
void OrvexDevice::unplug() {
    usb::BusLink* link;
    {
        std::lock_guard<std::recursive_mutex> g(m_lock);
        link = m_link;
    }
    if (link) link->requestDetach();
}

// ---- the bus side ---------------------------------------------------------

void OrvexDevice::connected(usb::BusLink* link, Speed speed) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_link = link;
    m_state.connected = true;
    ++m_state.connects;
    useModel(speed);
    // The PCM layouts: the channel pairs at high speed, stereo at full speed.
    const bool high = speed == Speed::High;
    // With two output pairs the device plays 4 channels at high speed, but 2 at full speed
    // whatever the options say.
    m_audio.setChannels(high ? 2u * m_options.outputPairs : 2u, high ? 2u * m_options.inputPairs : 2u);
    m_state.address = 0;
    m_state.configuration = 0;
    m_state.alternates.clear();
    m_state.haltedEndpoints.clear();
    ++m_layout;
}

void OrvexDevice::disconnected() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_link = nullptr;
    m_state.connected = false;
    m_state.address = 0;
    m_state.configuration = 0;
    m_state.alternates.clear();
    // The next packet then begins a new stream, with packet index 0 and a new start time, instead
    // of continuing the one cut off here.
    for (auto& [address, e] : m_endpoints) e->started = false;
    ++m_layout;
}

void OrvexDevice::busReset() {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A reset of an addressed device (not the one that comes with plugging in).
    if (m_state.address != 0 || m_state.configuration != 0) ++m_state.resets;
    m_state.address = 0;
    m_state.configuration = 0;
    m_state.alternates.clear();
    m_state.haltedEndpoints.clear();
    for (auto& [address, e] : m_endpoints) e->started = false;
    ++m_layout;
}

// Takes a request from the bus, lets a script replace or alter the reply, and logs what the host
// really gets. The data behind outData must hold at least wLength bytes.
usb::ControlReply OrvexDevice::control(const usb::ControlRequest& request) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const usb::SetupPacket& s = request.setup;
    RequestRecord record;
    record.timeNs = request.when.timeNs;
    record.frame = request.when.frame;
    record.setup = s;
    record.origin = request.origin;
    if (!s.isIn() && s.wLength && request.outData)
        record.data.assign(request.outData, request.outData + s.wLength);

    std::optional<ScriptedReply> step;
    // Only client requests use up scripted replies, so enumeration traffic of another origin
    // cannot shift the sequence.
    if (request.origin == usb::Origin::Client)
        for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
            // The first matching script supplies one reply per request. A second script with the
            // same match comes into play once the first is used up and erased; erasing invalidates
            // the iterator, hence the break right after.
            if (!it->first.matches(s)) continue;
            step = it->second.front();
            it->second.pop_front();
            if (it->second.empty()) m_scripts.erase(it);
            break;
        }

    usb::ControlReply reply;
    // A scripted status takes the place of handling, so the request leaves the address,
    // configuration, rates and the rest of the state unchanged. Without one the request is carried
    // out and only its reply is altered.
    if (step && step->status) {
        reply.status = *step->status;
    } else {
        reply = handle(request);
        if (step) {
            // A script can shorten IN data but not lengthen it: length 2 turns a three-byte rate
            // into its two low bytes, while length 8 leaves it whole.
            if (step->length && s.isIn() && reply.data.size() > *step->length)
                reply.data.resize(*step->length);
            reply.delayMs += step->delayMs;
        }
    }
    record.scripted = step.has_value();
    record.status = reply.status;
    record.delayMs = reply.delayMs;
    // Logged after the script has acted, so the record holds the shortened data, not what the
    // handler produced.
    if (s.isIn() && reply.status == Status::Ok) record.data = reply.data;
    m_log.add(std::move(record));
    return reply;
}

usb::ControlReply OrvexDevice::handle(const usb::ControlRequest& request) {
    const usb::SetupPacket& s = request.setup;
    const uint8_t* out = request.outData;
    switch (s.kind()) {
        case usb::kTypeStandard:
            return standardRequest(s, out);
        case usb::kTypeClass:
            return classRequest(s, out);
        case usb::kTypeVendor:
            return vendorRequest(s, out);
        default:
            return stall();
    }
}

usb::ControlReply OrvexDevice::descriptor(const usb::SetupPacket& s) {
    // The high byte of wValue is the descriptor type and the low byte the index: 0x0302 asks for
    // string 2, the product name.
    const uint8_t type = uint8_t(s.wValue >> 8), index = uint8_t(s.wValue);
    switch (type) {
        case usb::kDescDevice:
            return answer(m_model.device.bytes(), s.wLength);
        case usb::kDescConfiguration: {
            if (index >= m_model.device.bNumConfigurations) return stall();
            // Raw bytes take precedence over the structured configuration of the same index, which
            // allows descriptors the structure cannot express. The index must still be below
            // bNumConfigurations.
            auto raw = m_model.rawConfigurations.find(index);
            if (raw != m_model.rawConfigurations.end()) return answer(raw->second, s.wLength);
            if (index >= m_model.configurations.size()) return stall();
            return answer(usb::buildConfiguration(m_model.configurations[index]), s.wLength);
        }
        case usb::kDescString: {
            // String index 0 is the list of languages rather than text; 0x0409 is US English.
            if (index == 0) return answer(usb::languageDescriptor(0x0409), s.wLength);
            auto it = m_model.strings.find(index);
            if (it == m_model.strings.end()) return stall();
            return answer(usb::stringDescriptor(it->second), s.wLength);
        }
        default:
            return stall();
    }
}

// Selects an alternate in the current configuration. Returns false, with nothing changed, when the
// device is not configured or the alternate does not exist.
bool OrvexDevice::setAlternate(uint8_t interface, uint8_t alternate) {
    for (auto& config : m_model.configurations) {
        if (config.bConfigurationValue != m_state.configuration) continue;
        if (!config.find(interface, alternate)) return false;
        m_state.alternates[interface] = alternate;
        ++m_layout;
        // Covers the endpoints of every alternate of this interface, old and new alike. Their
        // halts are cleared and their streams start afresh, even when the same alternate is
        // selected again.
        for (auto& i : config.interfaces)
            if (i.bInterfaceNumber == interface)
                for (auto& d : i.endpoints) {
                    m_state.haltedEndpoints.erase(d.bEndpointAddress);
                    if (auto it = m_endpoints.find(d.bEndpointAddress); it != m_endpoints.end())
                        it->second->started = false;
                }
        return true;
    }
    return false;
}

usb::ControlReply OrvexDevice::standardRequest(const usb::SetupPacket& s, const uint8_t*) {
    using namespace usb;
    // Stays null while the device is unconfigured, which makes the interface and endpoint requests
    // below stall.
    const usb::ConfigurationDescriptor* config = nullptr;
    for (auto& c : m_model.configurations)
        if (m_state.configuration && c.bConfigurationValue == m_state.configuration) config = &c;

    if (s.bmRequestType == 0x80 && s.bRequest == kGetDescriptor) return descriptor(s);
    if (s.bmRequestType == 0x00 && s.bRequest == kSetAddress) {
        // USB addresses have seven bits, so 127 is the highest, and a configured device does not
        // accept a new one.
        if (s.wValue > 127 || s.wIndex || s.wLength || m_state.configuration) return stall();
        // Counts only the step from address 0 to a real one; moving from 5 to 6 is not another
        // enumeration.
        if (m_state.address == 0 && s.wValue != 0) ++m_state.enumerations;
        m_state.address = uint8_t(s.wValue);
        return {};
    }
    if (s.bmRequestType == 0x00 && s.bRequest == kSetConfiguration) {
        if (m_state.address == 0 || s.wLength) return stall();
        uint8_t value = uint8_t(s.wValue);
        if (value != 0) {
            bool known = false;
            for (auto& c : m_model.configurations) known |= c.bConfigurationValue == value;
            if (!known) return stall();
        }
        m_state.configuration = value;
        // Selecting a configuration, even the current one, puts its interfaces back to alternate
        // 0, clears halts and restarts streams. Value 0 leaves the map empty, so no endpoint is
        // active.
        m_state.alternates.clear();
        m_state.haltedEndpoints.clear();
        for (auto& c : m_model.configurations)
            if (value && c.bConfigurationValue == value)
                for (uint8_t number : c.interfaceNumbers()) m_state.alternates[number] = 0;
        for (auto& [address, e] : m_endpoints) e->started = false;
        ++m_layout;
        return {};
    }
    if (s.bmRequestType == 0x80 && s.bRequest == kGetConfiguration)
        return answer({m_state.configuration}, s.wLength);
    if (s.bRequest == kSetInterface && (s.bmRequestType == 0x01 || s.bmRequestType == 0x00)) {
        if (!config || s.wLength) return stall();
        if (s.bmRequestType == 0x00) {
            // The recovery path of a driver sends it to the device; a lenient device takes it for the
            // interface.
            if (m_options.strictSetInterface) return stall();
            // The result is not passed on: in this lenient form the host gets success even if no
            // such alternate exists.
            setAlternate(uint8_t(s.wIndex), uint8_t(s.wValue));
            return {};
        }
        if (s.wIndex > 0xFF || s.wValue > 0xFF) return stall();
        return setAlternate(uint8_t(s.wIndex), uint8_t(s.wValue)) ? ControlReply{} : stall();
    }
    if (s.bmRequestType == 0x02 && s.bRequest == kClearFeature && s.wValue == kFeatureEndpointHalt) {
        uint8_t address = uint8_t(s.wIndex);
        if (s.wLength || (s.wIndex >> 8)) return stall();
        // Matches both 0x00 and 0x80. The control endpoint has no entry among the halted ones, so
        // there is nothing to clear.
        if ((address & 0x7F) == 0) return {};
        // An endpoint of any alternate will do, not just of the selected one.
        if (!config || !config->anyEndpoint(address)) return stall();
        m_state.haltedEndpoints.erase(address);
        return {};
    }
    return stall();
}

usb::ControlReply OrvexDevice::classRequest(const usb::SetupPacket& s, const uint8_t* out) {
    if (s.recipient() == usb::kRecipientInterface)
        return orvexUnitRequest(s, out, m_options.controlUnits, m_state);
    // Audio class, sampling frequency control of an endpoint.
    if (s.wValue != 0x0100) return stall();
    const uint8_t address = uint8_t(s.wIndex);
    const usb::ConfigurationDescriptor* config = nullptr;
    for (auto& c : m_model.configurations)
        if (m_state.configuration && c.bConfigurationValue == m_state.configuration) config = &c;
    // The endpoint need only exist in some alternate of the current configuration, so the host can
    // set a rate before it selects the streaming alternate.
    const bool endpointKnown = (s.wIndex >> 8) == 0 && config && config->anyEndpoint(address);
    if (s.bmRequestType == 0x22 && s.bRequest == 0x01) {  // SET_CUR
        if (!endpointKnown || s.wLength < 3 || !out) return stall();
        uint32_t rate = rate3(out);
        // An unsupported rate stalls before anything is stored, so the old rate stays in force.
        if (!m_rates.count(rate)) return stall();
        // Two values are kept: the rate of this endpoint, which GET_CUR and the stream context
        // report, and the one clock the audio model runs on. Setting 0x01 to 48000 moves the clock
        // for all streams, while 0x84 still reports its own last rate.
        m_state.rates[address] = rate;
        m_state.clockRate = rate;
        // activeEndpoint() caches the rate too, so the cache must expire here as it does for a new
        // alternate.
        ++m_layout;
        return {};
    }
    if (s.bmRequestType == 0xA2 && s.bRequest == 0x81) {  // GET_CUR
        uint32_t rate;
        // Index 0 names no endpoint and asks for the device clock.
        if (s.wIndex == 0)
            rate = m_state.clockRate;
        else if (endpointKnown)
            rate = m_state.rates[address];
        else
            return stall();
        // Low byte first, the reverse of rate3(): 48000 is 0x00BB80 and goes out as 80 BB 00.
        return answer({uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)}, s.wLength);
    }
    return stall();
}

usb::ControlReply OrvexDevice::vendorRequest(const usb::SetupPacket& s, const uint8_t* out) {
    // The fields are given by position, so their order must match the declaration of
    // OrvexFirmware.
    const OrvexFirmware firmware{m_options.firmwareBuild, m_options.firmwareMajor, m_options.firmwareMinor,
                                 m_options.outputPairs,   m_options.inputPairs,    m_options.pic};
    return orvexVendorRequest(s, out, firmware, m_state);
}

// Worked out once per layout (connection, configuration, alternates): the
// bus asks for every packet.
OrvexDevice::Endpoint* OrvexDevice::activeEndpoint(uint8_t address) {
    ActiveEndpoint& cached = m_active[address];
    // Whatever changes the connection, the configuration, an alternate or a rate must raise
    // m_layout, or the old endpoint and rate would go on being used here.
    if (cached.layout == m_layout) return cached.endpoint;
    // The entry is marked current before the search, so that "not active" is cached as well and
    // the early returns need no extra work.
    cached = {m_layout, nullptr, 1, 44100};
    if (const auto rate = m_state.rates.find(address); rate != m_state.rates.end())
        cached.rate = rate->second;
    if (!m_state.connected || !m_state.configuration) return nullptr;
    for (auto& c : m_model.configurations) {
        if (c.bConfigurationValue != m_state.configuration) continue;
        // Only the selected alternates count: while interface 0 is at alternate 0, address 0x01 is
        // not found even though alternate 1 has it.
        for (auto& [number, alternate] : m_state.alternates)
            if (c.findEndpoint(number, alternate, address)) {
                cached.endpoint = &endpointFor(m_endpoints, address);
                for (auto& config : m_model.configurations)
                    if (auto* d = config.anyEndpoint(address))
                        cached.period = d->periodMicroframes(m_state.speed);
                return cached.endpoint;
            }
    }
    return nullptr;
}

// Steps the front fault by one packet and reports it if it strikes. With after 2 and count 3,
// packets 1 and 2 pass, packets 3 to 5 are hit, and then the fault is removed. Count 0 keeps it in
// force until clearScripts().
std::optional<EndpointFault::Kind> OrvexDevice::packetFault(Endpoint& e, Status* error) {
    if (e.packetFaults.empty()) return std::nullopt;
    EndpointFault& f = e.packetFaults.front();
    if (f.after) {
        --f.after;
        return std::nullopt;
    }
    // The kind and the error are copied out first, because f refers to the queue element that may
    // be popped below.
    EndpointFault::Kind kind = f.kind;
    *error = f.error;
    // Stall and Unplug strike once whatever their count, since their effect lasts beyond the
    // packet.
    if (kind == EndpointFault::Kind::Stall || kind == EndpointFault::Kind::Unplug ||
        (f.count && --f.count == 0))
        e.packetFaults.pop_front();
    return kind;
}

StreamContext OrvexDevice::context(Endpoint& e, const usb::BusTime& when) {
    // The stream start is noted at the first packet, not when the alternate is selected, because
    // timing is measured from when the host really begins.
    if (!e.started) {
        e.started = true;
        e.activeSinceNs = when.timeNs;
        e.packetIndex = 0;
    }
    StreamContext c;
    c.when = when;
    c.address = e.address;
    c.rate = m_active[e.address].rate;  // e is active: its entry is up to date
    c.inputSelect = m_state.inputSelect;
    c.packetIndex = e.packetIndex;
    c.activeSinceNs = e.activeSinceNs;
    c.periodMicroframes = m_active[e.address].period;
    return c;
}

// What a packet meets before any data moves: a missing or halted endpoint, or
// a scripted fault. Null when the packet goes ahead. Caller holds m_lock.
std::optional<PacketResult> OrvexDevice::packetGate(bool isoc, uint8_t address, Endpoint* e,
                                                    const usb::BusTime& when, StreamContext& c) {
    // An endpoint that is not there never answers.
    if (!e) return isoc ? PacketResult::dropped() : PacketResult::failed(Status::NotResponding);
    // The halt lasts until the host clears it, selects an alternate or configuration, or the bus
    // is reset or connected anew.
    if (m_state.haltedEndpoints.count(address)) return PacketResult::failed(Status::Stall);
    Status error = Status::Ok;
    auto fault = packetFault(*e, &error);
    c = context(*e, when);  // a faulted packet still counts as the stream's start
    if (!fault) return std::nullopt;
    switch (*fault) {
        case EndpointFault::Kind::Stall:
            // The fault itself is already gone from its queue; this entry is what makes the
            // following packets stall too.
            m_state.haltedEndpoints.insert(address);
            return PacketResult::failed(Status::Stall);
        case EndpointFault::Kind::Unplug:
            if (m_link) m_link->requestDetach();
            return PacketResult::failed(Status::NotResponding);
        case EndpointFault::Kind::Error:
            // An isochronous slot is spent even when it fails, so the index moves on. A failed
            // bulk packet can be sent again and keeps its index. The context in c was taken before
            // this, so it still shows the index of the lost packet.
            if (isoc) ++e->packetIndex;
            return PacketResult::failed(error);
        case EndpointFault::Kind::Short:
            // An OUT packet or an isochronous one goes ahead as if nothing were scripted.
            if (isoc || !(address & 0x80)) return std::nullopt;
            // A short IN packet is empty here and returns before the producer, the queue or the
            // totals are touched, so no data is lost.
            return PacketResult::data(0);
        default:  // Drop: an isochronous packet is lost; a bulk one is sent again by the host
            if (!isoc) return PacketResult::nak();
            ++e->packetIndex;
            return PacketResult::dropped();
    }
}

// Picks the source of an IN packet: the producer if one is set, else the audio model by role, else
// queued packets, else the MIDI model for the MIDI endpoint.
PacketResult OrvexDevice::in(EndpointType type, uint8_t address, const usb::BusTime& when, uint8_t* buffer,
                             size_t capacity) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const bool isoc = type == EndpointType::Isochronous;
    Endpoint* e = activeEndpoint(address);
    StreamContext c;
    if (auto refused = packetGate(isoc, address, e, when, c)) return *refused;

    PacketResult r;
    if (e->producer) {
        r = e->producer(c, buffer, capacity);
    } else {
        switch (e->role) {
            case EndpointRole::Feedback:
                r = PacketResult::data(
                    m_audio.feedback(when, m_state.clockRate, c.periodMicroframes, buffer, capacity));
                break;
            case EndpointRole::AudioInIsoc:
                r = PacketResult::data(m_audio.streamIn(when, m_state.clockRate, c.periodMicroframes,
                                                        c.packetIndex == 0, buffer, capacity));
                break;
            case EndpointRole::AudioInBulk:
                r = m_audio.bulkIn(when, m_state.clockRate, m_state.bulkInputSlots(), c.activeSinceNs, buffer,
                                   capacity);
                // A scripted fault counts the asks: then every one of them comes.
                if (r.kind == PacketResult::Kind::Data && !e->packetFaults.empty()) r.retryAtNs = 0;
                break;
            default:
                // Queued packets go ahead of the MIDI model, which is asked only when the queue is
                // empty.
                if (e->queue.empty() && e->role == EndpointRole::MidiIn) {
                    r = m_midi->nextIn(m_state.speed, when, buffer, capacity);
                } else if (e->queue.empty()) {
                    // There is no time at which data will turn up by itself; queueInPacket() tells
                    // the link when asking again is worthwhile.
                    r = PacketResult::nak(kNoDeadline);
                } else {
                    std::vector<uint8_t>& front = e->queue.front();
                    size_t n = std::min(front.size(), capacity);
                    if (buffer && n) std::memcpy(buffer, front.data(), n);
                    // A queued packet larger than the buffer is sent in pieces: 100 bytes with a
                    // capacity of 64 go out as 64 and then 36. One that fits exactly is removed at
                    // once and leaves no empty packet behind.
                    front.erase(front.begin(), front.begin() + std::ptrdiff_t(n));
                    if (front.empty() || n == 0) e->queue.pop_front();
                    r = PacketResult::data(n);
                }
                break;
        }
    }
    // A NAK on a bulk or interrupt endpoint changes no counter, since the host will ask again. An
    // isochronous slot advances the index even without data, which keeps the index in step with
    // time.
    if (r.kind == PacketResult::Kind::Data) {
        ++e->sentTotal;
        ++e->packetIndex;
    } else if (isoc) {
        ++e->packetIndex;
    }
    return r;
}

// Delivers an OUT packet to the consumer or the audio model. Only a packet that was accepted
// reaches the records and the totals at the end, so one refused with a NAK and sent again is
// counted once.
PacketResult OrvexDevice::out(EndpointType type, uint8_t address, const usb::BusTime& when,
                              const uint8_t* data, size_t length) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const bool isoc = type == EndpointType::Isochronous;
    Endpoint* e = activeEndpoint(address);
    StreamContext c;
    if (auto refused = packetGate(isoc, address, e, when, c)) {
        // The audio the wire lost is not heard, but the device's stream knows of the gap.
        const bool lost = refused->kind == PacketResult::Kind::Dropped ||
                          (refused->kind == PacketResult::Kind::Failed && refused->status != Status::Stall);
        if (isoc && e && !e->consumer && e->role == EndpointRole::AudioOut && lost)
            m_audio.streamLost(when, m_state.clockRate, c.packetIndex == 0, length);
        return *refused;
    }
    if (e->consumer) {
        // A consumer that returns false makes the host send a bulk packet again. Its answer is
        // ignored for isochronous packets, which have no handshake and no second try.
        if (!e->consumer(c, data, length) && !isoc) return PacketResult::nak();
    } else if (isoc && e->role == EndpointRole::AudioOut) {
        m_audio.streamOut(when, m_state.clockRate, c.packetIndex == 0, data, length);
    } else if (e->role == EndpointRole::AudioOutBulk) {
        PacketResult taken = m_audio.bulkOut(when, m_state.clockRate, c.activeSinceNs, data, length);
        // Returning here also keeps the MIDI byte of a refused block from being taken twice when
        // the host repeats it.
        if (taken.kind != PacketResult::Kind::Data) return taken;
        // The engine bytes of the block: its MIDI byte and control-port byte.
        if (data && length > kBulkOutControlPortByte) {
            const uint8_t engine[2] = {data[kBulkOutMidiByte], data[kBulkOutControlPortByte]};
            if (m_midi->takeOut(when, engine, 2) && m_link) m_link->endpointReady(kMidiInAddress);
        }
    }
    // Runs even when a consumer is set, so on a MIDI OUT endpoint the consumer observes the bytes
    // and does not replace the MIDI model. When takeOut() returns true, the link is told to poll
    // the MIDI input again.
    if (e->role == EndpointRole::MidiOut && m_midi->takeOut(when, data, length) && m_link)
        m_link->endpointReady(kMidiInAddress);
    e->records.add(when, data, length, m_options.recordCapacity);
    ++e->receivedTotal;
    ++e->packetIndex;
    return PacketResult::data(length);
}

// Applies scripted completion faults, counted per transfer with the same after and count rules as
// packetFault(). Missing suppresses the completion, and Late delays it by delayMs. Without a fault
// in force the default effect is returned.
usb::CompletionEffect OrvexDevice::transferFinished(uint8_t address, Status) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    auto it = m_endpoints.find(address);
    if (it == m_endpoints.end() || it->second->transferFaults.empty()) return {};
    EndpointFault& f = it->second->transferFaults.front();
    if (f.after) {
        --f.after;
        return {};
    }
    usb::CompletionEffect effect;
    if (f.kind == EndpointFault::Kind::Missing)
        effect.suppress = true;
    else
        effect.delayMs = f.delayMs;
    // A count of 0 is never decremented, so such a fault stays at the front and holds back those
    // queued behind it.
    if (f.count && --f.count == 0) it->second->transferFaults.pop_front();
    return effect;
}

}  // namespace sim
