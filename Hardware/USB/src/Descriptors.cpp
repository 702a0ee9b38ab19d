/*
 * Converts USB descriptors between their wire bytes and structures, and turns descriptors, setup
 * packets and bus codes into readable text. Parsing turns a configuration's flat run of bytes into
 * a list of interfaces, one entry per alternate setting, and hangs class-specific descriptors on
 * the interface or endpoint they follow; building walks the same lists and writes the bytes back
 * in that order. The describing functions work on structures already parsed and take string texts
 * from the caller, since a descriptor holds just string indexes. Nothing is kept between calls.
 */
#include "sim/usb/Descriptors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace sim::usb {

namespace {

// Declared apart from its definition because GCC refuses the attribute on a definition; with it
// the compiler checks arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut, since vsnprintf never writes past the buffer and ends it with
// a zero.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Reads byte by byte, so the field may lie at an odd address and the host's byte order does not
// matter: 0x34 0x12 gives 0x1234.
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

const char* className(uint8_t cls) {
    switch (cls) {
        case 0x00:
            return "defined per interface";
        case 0x01:
            return "audio";
        case 0x02:
            return "communications";
        case 0x03:
            return "human interface";
        case 0x08:
            return "mass storage";
        case 0x09:
            return "hub";
        case 0xFE:
            return "application specific";
        case 0xFF:
            return "vendor specific";
        default:
            return "other class";
    }
}

// The digits are binary-coded decimal, so printing them as hex gives the decimal release: 0x0210
// becomes "2.10".
std::string bcd(uint16_t v) {
    return format("%x.%02x", v >> 8, v & 0xFF);
}

// Takes a period in units of 125 us. From 8 up the division is exact for the periods
// periodMicroframes gives, which are then multiples of 8: 32 becomes "every 4 ms".
std::string interval(uint32_t microframes) {
    if (microframes == 1) return "every microframe (125 us)";
    if (microframes < 8) return format("every %u microframes (%u us)", microframes, microframes * 125);
    uint32_t ms = microframes / 8;
    return ms == 1 ? std::string("every frame (1 ms)") : format("every %u ms", ms);
}

}  // namespace

const char* statusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::Stall:
            return "stall";
        case Status::Timeout:
            return "time-out";
        case Status::NotResponding:
            return "not responding";
        case Status::DeviceError:
            return "device error";
        case Status::CrcError:
            return "CRC error";
        case Status::BitStuffError:
            return "bit-stuff error";
        case Status::DataToggleError:
            return "data-toggle error";
        case Status::PidError:
            return "PID error";
        case Status::Overrun:
            return "overrun";
        case Status::Underrun:
            return "underrun";
        case Status::Aborted:
            return "aborted";
        case Status::Returned:
            return "returned";
        case Status::NoDevice:
            return "no device";
        case Status::TooOld:
            return "frame passed";
        case Status::BadArgument:
            return "bad argument";
        case Status::NoBandwidth:
            return "no bandwidth";
        case Status::NotFound:
            return "not found";
        case Status::Busy:
            return "busy";
    }
    // The switch has no default, so a compiler can warn when a new status lacks a name; this line
    // serves values outside the enumeration.
    return "?";
}

const char* speedName(Speed speed) {
    switch (speed) {
        case Speed::Low:
            return "low speed";
        case Speed::Full:
            return "full speed";
        case Speed::High:
            return "high speed";
    }
    return "?";
}

const char* endpointTypeName(EndpointType type) {
    switch (type) {
        case EndpointType::Control:
            return "control";
        case EndpointType::Isochronous:
            return "isochronous";
        case EndpointType::Bulk:
            return "bulk";
        case EndpointType::Interrupt:
            return "interrupt";
    }
    return "?";
}

std::string formatSetup(const SetupPacket& s) {
    return format("bmRequestType 0x%02X bRequest 0x%02X wValue 0x%04X wIndex 0x%04X wLength %u",
                  s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength);
}

// The limit counts bytes, not characters: three bytes 01 02 03 with a limit of 2 give "01 02 ...".
std::string hexBytes(const uint8_t* data, size_t length, size_t max) {
    std::string out;
    for (size_t i = 0; i < length && i < max; ++i) {
        if (i) out += ' ';
        out += format("%02x", data[i]);
    }
    if (length > max) out += " ...";
    return out;
}

// Writes the fields in the order of the offsets that parse reads, so the two must change together.
// The length byte is a fixed 18.
std::vector<uint8_t> DeviceDescriptor::bytes() const {
    std::vector<uint8_t> out{18, kDescDevice};
    put16(out, bcdUSB);
    out.push_back(bDeviceClass);
    out.push_back(bDeviceSubClass);
    out.push_back(bDeviceProtocol);
    out.push_back(bMaxPacketSize0);
    put16(out, idVendor);
    put16(out, idProduct);
    put16(out, bcdDevice);
    out.push_back(iManufacturer);
    out.push_back(iProduct);
    out.push_back(iSerialNumber);
    out.push_back(bNumConfigurations);
    return out;
}

// Accepts a buffer or a length byte larger than 18 and ignores the excess; a null pointer, a short
// buffer or another descriptor type gives nullopt.
std::optional<DeviceDescriptor> DeviceDescriptor::parse(const uint8_t* p, size_t length) {
    if (!p || length < 18 || p[0] < 18 || p[1] != kDescDevice) return std::nullopt;
    DeviceDescriptor d;
    d.bcdUSB = le16(p + 2);
    d.bDeviceClass = p[4];
    d.bDeviceSubClass = p[5];
    d.bDeviceProtocol = p[6];
    d.bMaxPacketSize0 = p[7];
    d.idVendor = le16(p + 8);
    d.idProduct = le16(p + 10);
    d.bcdDevice = le16(p + 12);
    d.iManufacturer = p[14];
    d.iProduct = p[15];
    d.iSerialNumber = p[16];
    d.bNumConfigurations = p[17];
    return d;
}

// The period is in microframes at all speeds, so a full-speed frame counts as 8. At high speed
// bInterval is an exponent: 4 gives 1 << 3 = 8 microframes, or 1 ms.
uint32_t EndpointDescriptor::periodMicroframes(Speed speed) const {
    // A bInterval of 0 would make the shift count wrap to a huge value, which is undefined; the
    // upper bound of 16 caps the period at 32768 microframes at high speed.
    unsigned b = std::clamp<unsigned>(bInterval, 1, 16);
    switch (type()) {
        case EndpointType::Isochronous:
            return speed == Speed::High ? (1u << (b - 1)) : 8u * (1u << (b - 1));
        case EndpointType::Interrupt:
            // Below high speed an interrupt interval is a plain count of frames up to 255, so the
            // raw bInterval is used, not the clamped exponent: 10 gives 80 microframes, or 10 ms.
            return speed == Speed::High ? (1u << (b - 1)) : 8u * std::max<unsigned>(bInterval, 1);
        default:
            // Control and bulk endpoints get the shortest step of the bus: one microframe at high
            // speed, else one frame.
            return speed == Speed::High ? 1 : 8;
    }
}

// The pointer leads into the interfaces vector, so it dangles once that vector grows or the
// configuration is destroyed.
const InterfaceDescriptor* ConfigurationDescriptor::find(uint8_t number, uint8_t alternate) const {
    for (auto& i : interfaces)
        if (i.bInterfaceNumber == number && i.bAlternateSetting == alternate) return &i;
    return nullptr;
}

// The alternate setting matters because the same endpoint address may appear in several alternates
// with different packet sizes.
const EndpointDescriptor* ConfigurationDescriptor::findEndpoint(uint8_t number, uint8_t alternate,
                                                                uint8_t address) const {
    const InterfaceDescriptor* i = find(number, alternate);
    if (!i) return nullptr;
    for (auto& e : i->endpoints)
        if (e.bEndpointAddress == address) return &e;
    return nullptr;
}

// Returns the first match in descriptor order, whichever alternate setting it belongs to, so its
// packet size need not be that of the active one.
const EndpointDescriptor* ConfigurationDescriptor::anyEndpoint(uint8_t address) const {
    for (auto& i : interfaces)
        for (auto& e : i.endpoints)
            if (e.bEndpointAddress == address) return &e;
    return nullptr;
}

// Alternate settings repeat their interface's number, so each number is listed once, in order of
// first appearance. Entries 0/0, 1/0 and 1/1 give {0, 1}.
std::vector<uint8_t> ConfigurationDescriptor::interfaceNumbers() const {
    std::vector<uint8_t> out;
    for (auto& i : interfaces)
        if (std::find(out.begin(), out.end(), i.bInterfaceNumber) == out.end())
            out.push_back(i.bInterfaceNumber);
    return out;
}

// Walks the descriptors by their length bytes, remembering the current interface and endpoint.
// Harmless oddities are skipped and noted, so error may hold text even when ok is true; a broken
// length ends the walk. After such a failure, out still holds what was parsed up to there.
ParseResult parseConfiguration(const uint8_t* data, size_t length, ConfigurationDescriptor& out) {
    out = ConfigurationDescriptor{};
    ParseResult r;
    if (!data || length < 9) {
        r.error = format("%zu bytes are too few for a configuration descriptor", data ? length : size_t(0));
        return r;
    }
    if (data[0] < 9 || data[1] != kDescConfiguration) {
        r.error = format("not a configuration descriptor (length %u, type %u)", data[0], data[1]);
        return r;
    }
    out.wTotalLength = le16(data + 2);
    out.bNumInterfaces = data[4];
    out.bConfigurationValue = data[5];
    out.iConfiguration = data[6];
    out.bmAttributes = data[7];
    out.bMaxPower = data[8];
    if (out.wTotalLength < data[0]) {
        r.error = format("wTotalLength %u is shorter than the header", out.wTotalLength);
        return r;
    }
    // The walk stops at the shorter of the buffer and the stated total. Reading just the 9-byte
    // header of a 200-byte configuration therefore succeeds with no interfaces and the note "9 of
    // 200 bytes present".
    const size_t end = std::min<size_t>(length, out.wTotalLength);
    // Starts after the header's own stated length, which may exceed 9. Capping it at the end keeps
    // the later end - pos from wrapping.
    size_t pos = std::min<size_t>(data[0], end);
    int iface = -1;  // index into out.interfaces
    // Index into the current interface's endpoints, or -1 while descriptors belong to the
    // interface itself. Indexes survive the vectors' reallocation, where pointers would not.
    int endpoint = -1;
    std::string notes;
    auto note = [&](const std::string& n) { notes += notes.empty() ? n : "; " + n; };
    // Both the length and the type byte must lie inside the data before they are read.
    while (pos + 2 <= end) {
        const uint8_t len = data[pos], type = data[pos + 1];
        // A length of 0 would never advance the walk, and one of 1 would not even cover the type
        // byte.
        if (len < 2) {
            r.error = format("descriptor of length %u at offset %zu", len, pos);
            return r;
        }
        // Data cut in the middle of a descriptor is an error, whereas data cut exactly between two
        // descriptors is just noted at the end.
        if (pos + len > end) {
            r.error = format("descriptor of type 0x%02X at offset %zu runs %zu bytes past the end", type, pos,
                             pos + len - end);
            return r;
        }
        const uint8_t* p = data + pos;
        if (type == kDescInterface) {
            if (len < 9) {
                note(format("short interface descriptor at offset %zu skipped", pos));
                // Forgets the previous interface, so that the endpoints that follow are not
                // credited to it.
                iface = endpoint = -1;
            } else {
                InterfaceDescriptor i;
                i.bInterfaceNumber = p[2];
                i.bAlternateSetting = p[3];
                // Kept as the device states it; the endpoints vector holds those really found, and
                // the two may differ.
                i.bNumEndpoints = p[4];
                i.bInterfaceClass = p[5];
                i.bInterfaceSubClass = p[6];
                i.bInterfaceProtocol = p[7];
                i.iInterface = p[8];
                out.interfaces.push_back(std::move(i));
                iface = int(out.interfaces.size()) - 1;
                endpoint = -1;
            }
        } else if (type == kDescEndpoint) {
            if (iface < 0) {
                note(format("endpoint outside an interface at offset %zu skipped", pos));
            } else if (len < 7) {
                note(format("short endpoint descriptor at offset %zu skipped", pos));
                // The interface stays current, so class-specific descriptors after the skipped
                // endpoint go to the interface and not to the endpoint before it.
                endpoint = -1;
            } else {
                EndpointDescriptor e;
                // The stated length is kept because buildConfiguration decides by it whether to
                // write the 7-byte or the 9-byte form.
                e.bLength = len;
                e.bEndpointAddress = p[2];
                e.bmAttributes = p[3];
                e.wMaxPacketSize = le16(p + 4);
                e.bInterval = p[6];
                if (len >= 9) {
                    e.bRefresh = p[7];
                    e.bSynchAddress = p[8];
                }
                auto& eps = out.interfaces[size_t(iface)].endpoints;
                eps.push_back(std::move(e));
                endpoint = int(eps.size()) - 1;
            }
        } else if (type == kDescConfiguration || type == kDescDevice) {
            note(format("descriptor of type %u inside the configuration at offset %zu skipped", type, pos));
        } else if (iface >= 0) {
            auto& i = out.interfaces[size_t(iface)];
            // A descriptor belongs to the last endpoint seen, or to the interface if no endpoint
            // has come yet.
            auto& extra = endpoint >= 0 ? i.endpoints[size_t(endpoint)].extra : i.extra;
            // Copied whole, with its length and type bytes, so it can be written back unchanged.
            extra.insert(extra.end(), p, p + len);
        } else {
            note(format("descriptor of type 0x%02X before any interface skipped", type));
        }
        pos += len;
    }
    // The loop ends with fewer than two bytes left, so this is one stray byte.
    if (pos < end) note(format("%zu trailing byte(s) ignored", end - pos));
    if (end < out.wTotalLength) note(format("%zu of %u bytes present", end, out.wTotalLength));
    r.ok = true;
    r.error = notes;
    return r;
}

// Interface count, endpoint counts and total length are computed from the contents; the stored
// bNumInterfaces, bNumEndpoints and wTotalLength are ignored, so a caller need not keep them up to
// date.
std::vector<uint8_t> buildConfiguration(const ConfigurationDescriptor& config) {
    std::vector<uint8_t> out{9,
                             kDescConfiguration,
                             0,
                             0,
                             uint8_t(config.interfaceNumbers().size()),
                             config.bConfigurationValue,
                             config.iConfiguration,
                             config.bmAttributes,
                             config.bMaxPower};
    for (auto& i : config.interfaces) {
        out.insert(out.end(),
                   {9, kDescInterface, i.bInterfaceNumber, i.bAlternateSetting, uint8_t(i.endpoints.size()),
                    i.bInterfaceClass, i.bInterfaceSubClass, i.bInterfaceProtocol, i.iInterface});
        out.insert(out.end(), i.extra.begin(), i.extra.end());
        for (auto& e : i.endpoints) {
            // Refresh and synch address are written as a pair or not at all, so a length of 8
            // falls back to 7.
            uint8_t len = e.bLength >= 9 ? 9 : 7;
            out.insert(out.end(), {len, kDescEndpoint, e.bEndpointAddress, e.bmAttributes});
            put16(out, e.wMaxPacketSize);
            out.push_back(e.bInterval);
            if (len == 9) {
                out.push_back(e.bRefresh);
                out.push_back(e.bSynchAddress);
            }
            out.insert(out.end(), e.extra.begin(), e.extra.end());
        }
    }
    // The total is known just now and replaces the two zeros in the header, low byte first. One
    // interface with one 7-byte endpoint and no extras makes 9 + 9 + 7 = 25, stored as 0x19 0x00.
    out[2] = uint8_t(out.size());
    out[3] = uint8_t(out.size() >> 8);
    return out;
}

// Each byte of the text becomes one 16-bit unit with a zero high byte, so "Hi" gives 06 03 48 00
// 69 00. A character encoded in several bytes becomes several units.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    // 126 characters make 254 bytes; one more would make 256, which wraps to 0 in the length byte.
    size_t n = std::min<size_t>(text.size(), 126);  // bLength is one byte
    std::vector<uint8_t> out{uint8_t(2 + 2 * n), kDescString};
    for (size_t i = 0; i < n; ++i) {
        out.push_back(uint8_t(text[i]));
        out.push_back(0);
    }
    return out;
}

// The reply for string index 0: a single language code, low byte first, so 0x0409 gives 04 03 09
// 04.
std::vector<uint8_t> languageDescriptor(uint16_t language) {
    return {4, kDescString, uint8_t(language), uint8_t(language >> 8)};
}

// Returns an empty string if the data is not a string descriptor. Units outside printable ASCII
// become '?', so a surrogate pair shows as two.
std::string parseStringDescriptor(const uint8_t* data, size_t length) {
    std::string out;
    if (!data || length < 2 || data[1] != kDescString) return out;
    size_t end = std::min<size_t>(length, data[0]);
    // An odd last byte is dropped, since a unit needs two.
    for (size_t i = 2; i + 1 < end; i += 2) {
        uint16_t c = le16(data + i);
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    }
    return out;
}

std::string describeDevice(const DeviceDescriptor& d, const std::string& manufacturer,
                           const std::string& product, const std::string& serial) {
    // Index 0 means the device has no such string and adds nothing; an index whose text is empty
    // shows as " (string 2)", so the reader sees that the device names one.
    auto quoted = [](uint8_t index, const std::string& text) {
        return index == 0     ? std::string()
               : text.empty() ? format(" (string %u)", index)
                              : " \"" + text + "\"";
    };
    std::string out;
    out += format("Device: vendor 0x%04X%s, product 0x%04X%s, release %s", d.idVendor,
                  quoted(d.iManufacturer, manufacturer).c_str(), d.idProduct,
                  quoted(d.iProduct, product).c_str(), bcd(d.bcdDevice).c_str());
    if (d.iSerialNumber) out += ", serial number" + quoted(d.iSerialNumber, serial);
    out += "\n";
    out += format("  USB %s, class 0x%02X/0x%02X/0x%02X (%s)\n", bcd(d.bcdUSB).c_str(), d.bDeviceClass,
                  d.bDeviceSubClass, d.bDeviceProtocol, className(d.bDeviceClass));
    out += format("  control endpoint: %u-byte packets\n", d.bMaxPacketSize0);
    out += format("  %u configuration%s\n", d.bNumConfigurations, d.bNumConfigurations == 1 ? "" : "s");
    return out;
}

std::string describeEndpoint(const EndpointDescriptor& e, Speed speed) {
    std::string out = format("Endpoint 0x%02X %s %s", e.bEndpointAddress, e.isIn() ? "IN" : "OUT",
                             endpointTypeName(e.type()));
    if (e.type() == EndpointType::Isochronous) {
        static const char* sync[] = {"no synchronisation", "asynchronous", "adaptive", "synchronous"};
        static const char* usage[] = {"data", "feedback", "implicit feedback data", "reserved usage"};
        // Bits 2-3 give the synchronisation and bits 4-5 the usage, both masked to 0-3 to stay
        // within the tables: 0x05 reads as asynchronous data, 0x11 as feedback.
        const unsigned syncType = (e.bmAttributes >> 2) & 3, usageType = (e.bmAttributes >> 4) & 3;
        if (usageType == 1 && syncType == 0)
            out += " (feedback)";
        else
            out += format(" (%s %s)", sync[syncType], usage[usageType]);
    }
    // Several transactions per microframe exist just for high-speed isochronous and interrupt
    // endpoints; elsewhere the count is fixed at 1 and left out of the text.
    unsigned mult =
        speed == Speed::High && (e.type() == EndpointType::Isochronous || e.type() == EndpointType::Interrupt)
            ? e.transactionsPerMicroframe()
            : 1;
    if (mult > 1)
        out += format(", %u x %u bytes", mult, e.packetBytes());
    else
        out += format(", %u bytes", e.packetBytes());
    if (e.type() == EndpointType::Isochronous || e.type() == EndpointType::Interrupt)
        out += ", " + interval(e.periodMicroframes(speed));
    return out;
}

std::string describeConfiguration(const ConfigurationDescriptor& c, Speed speed) {
    // bMaxPower counts in steps of 2 mA, so 250 prints as 500 mA. The interface count is the
    // header's own, while the lines below list each alternate setting separately and may be more.
    std::string out =
        format("Configuration %u: %u interface%s, %s, up to %u mA, %u bytes\n", c.bConfigurationValue,
               c.bNumInterfaces, c.bNumInterfaces == 1 ? "" : "s",
               (c.bmAttributes & 0x40) ? "self powered" : "bus powered", c.bMaxPower * 2u, c.wTotalLength);
    for (auto& i : c.interfaces) {
        out += format("  Interface %u, alternate %u: %s (0x%02X/0x%02X/0x%02X), ", i.bInterfaceNumber,
                      i.bAlternateSetting, className(i.bInterfaceClass), i.bInterfaceClass,
                      i.bInterfaceSubClass, i.bInterfaceProtocol);
        out += i.endpoints.empty()       ? std::string("no endpoints")
               : i.endpoints.size() == 1 ? std::string("1 endpoint")
                                         : format("%zu endpoints", i.endpoints.size());
        out += "\n";
        if (!i.extra.empty()) out += format("    %zu bytes of class-specific descriptors\n", i.extra.size());
        for (auto& e : i.endpoints) {
            out += "    " + describeEndpoint(e, speed) + "\n";
            if (!e.extra.empty())
                out += format("      %zu bytes of class-specific descriptors\n", e.extra.size());
        }
    }
    return out;
}

}  // namespace sim::usb
