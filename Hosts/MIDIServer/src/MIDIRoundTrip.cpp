/*
 * Sends known MIDI messages through the installed driver to a looped-back device and judges what
 * returns. Set-up goes from kernel extension to driver bundle, device, audio configuration,
 * streaming and server, and a failure on the way leaves its reason in the result's error. The sent
 * bytes are turned into the whole messages they stand for, the received packets are joined the
 * same way, and the two lists must be equal. Packet form and time order are judged separately on
 * the raw packets. A second server run then checks that the saved setup is used again.
 */
#include <IOKit/usb/IOUSBDevice.h>
#include <KVDevice.h>
#include <KVKernelDeviceTEMBRAORVEX.h>
#include <mach/mach_time.h>
#include <sim/Clock.h>
#include <sim/IOKitKernel.h>
#include <sim/KextCatalogue.h>
#include <sim/MIDIRoundTrip.h>
#include <sim/OrvexClient.h>
#include <sim/PlugIns.h>
#include <sim/USBBus.h>
#include <sim/device/OrvexDevice.h>

#include <cstdarg>
#include <cstring>
#include <memory>

namespace sim {

namespace {

constexpr const char* kDriverBundle = ORVEX_PLUGINS_DIR "/Tembra Orvex MIDI Driver.plugin";

__attribute__((format(printf, 2, 3))) void say(FILE* out, const char* format, ...) {
    // A null stream silences the report; the run itself doesn't change.
    if (!out) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
}

std::string hex(const std::vector<uint8_t>& bytes, size_t max = 12) {
    std::string s;
    // Room for two digits, a space and the terminator.
    char b[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02X ", bytes[i]);
        s += b;
    }
    if (bytes.size() > max) s += "...";
    return s;
}

// The SysEx is filled to 299 bytes and closed by 0xF7, 300 in all. The mask keeps the filler below
// 0x80, so none of it reads as a status byte: at size 2 it adds 14, at size 19 it adds 133 & 127 =
// 5.
std::vector<MIDIPacketRecord> applicationMessages() {
    std::vector<uint8_t> sysex = {0xF0, 0x7D};
    while (sysex.size() < 299) sysex.push_back(uint8_t((sysex.size() * 7) & 0x7F));
    sysex.push_back(0xF7);
    return {
        {0, {0x90, 0x3C, 0x64}},
        {0, {0x80, 0x3C, 0x00}},
        {0, {0x90, 0x40, 0x7F, 0x41, 0x7F}},  // the second note by running status
        {0, sysex},
    };
}

bool isStatus(uint8_t b) {
    return b >= 0x80;
}

// Configures the device as the audio server would, in a process of its own.
bool configure(FILE* out) {
    HostProcess audio(88, "coreaudiod");
    bool configured = false;
    audio.run([&] {
        auto found = OrvexService::find();
        auto as = found ? OrvexConnection::open(found->service(), kOrvexAudioServerClient) : nullptr;
        // Without a service or a connection `configured` stays false, and the process is still
        // ended below.
        if (!as) return;
        as->call(0, {}, nullptr, 0);
        OSXDispatch request = orvexRequest(6);
        const QsChannelSettings wanted{44100, 2, 24, 2, 24, 0};
        std::memcpy(request.payload, &wanted, sizeof wanted);
        as->request(request);
        // The request alone proves nothing; success means that the state change was seen.
        configured = found->waitForStateChange(STC_NewConfig);
        as->call(1, {}, nullptr, 0);
    });
    audio.end();
    say(out, "   \"coreaudiod\" configured the device for 44100 Hz: %s\n", configured ? "yes" : "NO");
    return configured;
}

}  // namespace

// Splits the sent bytes into messages by their status bytes. For 90 40 7F 41 7F the first pass
// takes three bytes; the second starts at 41, puts the remembered 90 in front and takes two,
// giving 90 41 7F.
std::vector<MIDIPacketRecord> expectedMessages(const std::vector<MIDIPacketRecord>& sent) {
    std::vector<MIDIPacketRecord> out;
    std::vector<uint8_t> bytes;
    // Packet borders are dropped here, so only the bytes decide where a message begins.
    for (const MIDIPacketRecord& p : sent) bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
    uint8_t running = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        size_t n = 0;
        std::vector<uint8_t> m;
        // Takes everything up to and including 0xF7, or up to the end if there is none. SysEx also
        // cancels running status, hence the reset.
        if (b == 0xF0) {
            while (i + n < bytes.size() && (n == 0 || bytes[i + n - 1] != 0xF7)) ++n;
            running = 0;
        } else if (isStatus(b)) {
            running = b;
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel messages two.
            n = (b >= 0xC0 && b <= 0xDF) ? 2 : 3;
        } else {
            m.push_back(running);
            n = (running >= 0xC0 && running <= 0xDF) ? 1 : 2;
        }
        // A message cut off by the end of the input keeps the bytes it has: 90 40 alone gives n =
        // 2 instead of 3.
        n = i + n <= bytes.size() ? n : bytes.size() - i;
        m.insert(m.end(), bytes.begin() + long(i), bytes.begin() + long(i + n));
        out.push_back({0, m});
        // Moves by the bytes consumed, at least one, and not by the length of `m`, which may hold
        // an added status byte.
        i += n;
    }
    return out;
}

std::vector<MIDIPacketRecord> wholeMessages(const std::vector<MIDIPacketRecord>& received) {
    std::vector<MIDIPacketRecord> out;
    bool inSysEx = false;
    for (const MIDIPacketRecord& p : received) {
        // `out` can't be empty here, since inSysEx is set only after a packet was appended. A
        // packet that starts with another status byte isn't joined but begins a message of its
        // own.
        if (inSysEx && !p.bytes.empty() && (p.bytes[0] < 0x80 || p.bytes[0] == 0xF7)) {
            out.back().bytes.insert(out.back().bytes.end(), p.bytes.begin(), p.bytes.end());
            out.back().time = p.time;
            inSysEx = p.bytes.back() != 0xF7;
            continue;
        }
        out.push_back(p);
        inSysEx = p.bytes.size() == 1 && p.bytes[0] == 0xF0;
    }
    // Record equality includes the time, so times are zeroed to match expectedMessages and let the
    // bytes alone decide.
    for (MIDIPacketRecord& m : out) m.time = 0;
    return out;
}

// Walks the packets with one state, whether a SysEx is open. The 300-byte SysEx passes as a lone
// F0 followed by its other 299 bytes in at least 38 chunks (37 of 8 and one of 3). An empty list
// passes too, so this result says nothing about whether anything arrived.
bool wellFormedMessages(const std::vector<MIDIPacketRecord>& received) {
    bool inSysEx = false;
    for (const MIDIPacketRecord& p : received) {
        const std::vector<uint8_t>& b = p.bytes;
        if (b.empty()) return false;
        if (inSysEx) {
            if (b.size() > 8) return false;
            for (size_t i = 0; i < b.size(); ++i) {
                const bool last = i + 1 == b.size();
                // 0xF7 may only be the last byte of its chunk; any other status byte inside a
                // SysEx fails the check.
                if (b[i] == 0xF7) {
                    if (!last) return false;
                    inSysEx = false;
                } else if (isStatus(b[i])) {
                    return false;
                }
            }
        } else if (b[0] == 0xF0) {
            if (b.size() != 1) return false;
            inSysEx = true;
        } else if (b[0] >= 0x80 && b[0] <= 0xEF) {
            const size_t n = (b[0] >= 0xC0 && b[0] <= 0xDF) ? 2 : 3;
            // The length is compared first, so b[1] and b[2] are read only when they exist.
            if (b.size() != n || isStatus(b[1]) || (n == 3 && isStatus(b[2]))) return false;
        } else if (!(b.size() == 1 && b[0] >= 0xF6)) {
            return false;
        }
    }
    // A SysEx still open after the last packet is malformed.
    return !inSysEx;
}

MIDIRoundTripResult runMIDIRoundTrip(const MIDIRoundTripOptions& options) {
    FILE* out = options.out;
    MIDIRoundTripResult r;
    bootIOKit();
    std::string error;
    if (!KextCatalogue::loadBundle(ORVEX_EXTENSIONS_DIR "/TembraOrvexAudio.kext", &error)) {
        r.error = "kernel extension not loaded: " + error;
        return r;
    }
    const std::string installed = installBundle(kDriverBundle, kMIDIDriversFolder);
    if (installed.empty()) {
        r.error = "the MIDI driver could not be installed";
        KextCatalogue::reset();
        return r;
    }
    say(out, "== installed %s\n", installed.c_str());
    {
        // The block ends the bus's life before the catalogue is reset below.
        USBBus bus;
        OrvexOptions orvexOptions;
        if (options.fullSpeed) orvexOptions.maxSpeed = usb::Speed::Full;
        auto orvex = std::make_shared<OrvexDevice>(orvexOptions);
        // Set before plugging in, so the device already loops back when the kernel side first
        // meets it.
        orvex->midi().setLoopback(true);
        say(out, "== plugging in the Tembra Orvex, its MIDI input playing back its MIDI output\n");
        IOUSBDevice* nub = bus.plug(orvex, {1}, nullptr);
        auto* service = nub ? OSDynamicCast(KVKernelDeviceTEMBRAORVEX, nub->getClient()) : nullptr;
        KVDevice* device = service ? service->m_pDevice : nullptr;
        // configure runs only when there is a device, which lets the error tell the two failures
        // apart.
        if (!device || !configure(out)) {
            r.error = device ? "the device was not configured" : "no service started";
        } else {
            // MIDI moves only while audio streams: the transport starts as
            // stream control starts it.
            device->onStreamingStarted();
            say(out, "   audio streaming started: the MIDI transport runs with %d-byte packets\n",
                int(device->mWQ.packetLength()));

            MIDIServer server;
            if (!server.start()) {
                r.error = "the MIDI server did not start";
            } else {
                // A driver that failed to load doesn't make start() fail; it shows up here and
                // then as missing endpoints.
                for (const std::string& e : server.errors()) say(out, "   MIDIServer: %s\n", e.c_str());
                MIDIApplication app(server, 700, "MIDI Monitor");
                const auto destinations = app.destinations("Orvex");
                const auto sources = app.sources("Orvex");
                say(out,
                    "   \"MIDIServer\" loaded %zu driver(s); the setup has %u device(s), \"Orvex\" with %zu "
                    "destination(s) and %zu source(s)\n",
                    server.drivers().size(), unsigned(MIDIGetNumberOfDevices()), destinations.size(),
                    sources.size());
                if (destinations.empty() || sources.empty()) {
                    r.error = "the device's endpoints are missing";
                } else {
                    r.sent = applicationMessages();
                    // Worked out from the sent packets before anything is received, so the
                    // comparison doesn't depend on the driver.
                    r.expected = expectedMessages(r.sent);
                    orvex->midi().clear();
                    const uint64_t sentAt = mach_absolute_time();
                    OSStatus status = noErr;
                    for (const MIDIPacketRecord& p : r.sent) {
                        const OSStatus s = app.send(destinations[0], {p});
                        // One packet per call. `status` keeps the latest failure, and a later
                        // success doesn't clear it.
                        if (s) status = s;
                        say(out, "   \"MIDI Monitor\" sends %3zu bytes: %s-> %d\n", p.bytes.size(),
                            hex(p.bytes).c_str(), int(s));
                    }
                    // Polls for at most 2000 rounds of 1 ms machine time and stops once the joined
                    // messages match. Each read returns only new packets, so they are collected in
                    // r.received; a surplus that arrives after the match isn't read.
                    for (int ms = 0; ms < 2000 && wholeMessages(r.received) != r.expected; ++ms) {
                        for (MIDIPacketRecord& p : app.read(sources[0])) r.received.push_back(std::move(p));
                        sleepFor(kNsPerMs);
                    }
                    r.devicePackets = orvex->received(0x02).size();
                    r.wellFormed = wellFormedMessages(r.received);
                    r.byteExact = wholeMessages(r.received) == r.expected;
                    r.timesNonDecreasing = true;
                    // Equal times are allowed, as chunks of one SysEx may share a stamp.
                    for (size_t i = 1; i < r.received.size(); ++i)
                        if (r.received[i].time < r.received[i - 1].time) r.timesNonDecreasing = false;
                    // The times are unsigned, so a stamp from before the send would wrap to a huge
                    // number; lastMs then stays 0.
                    if (!r.received.empty() && r.received.back().time >= sentAt)
                        r.lastMs = double(Clock::nsFromTicks(r.received.back().time - sentAt)) / 1e6;
                    say(out, "   the device took %zu MIDI OUT packets; \"MIDI Monitor\" read %zu packets:\n",
                        r.devicePackets, r.received.size());
                    for (const MIDIPacketRecord& p : r.received)
                        say(out, "     %8.3f ms  %s\n",
                            p.time >= sentAt ? double(Clock::nsFromTicks(p.time - sentAt)) / 1e6 : 0.0,
                            hex(p.bytes, 8).c_str());
                    say(out, "   %s, %s, times %s; the last %.1f ms after sending\n",
                        r.wellFormed ? "well formed" : "NOT well formed",
                        r.byteExact ? "byte-exact" : "NOT as sent",
                        r.timesNonDecreasing ? "non-decreasing" : "DECREASING", r.lastMs);
                    // Recorded after the measurements, so a failed send still leaves them in the
                    // result.
                    if (status) r.error = "a send failed with " + std::to_string(status);
                }
                // The application goes first because it holds a reference to the server.
                app.process().end();
                // stop() writes the setup file that the next server restores, so it has to finish
                // before that one starts.
                server.stop();
                // A new run of the server finds the device it kept.
                MIDIServer again;
                if (again.start()) {
                    const ItemCount devices = MIDIGetNumberOfDevices();
                    // Starts as offline, so a property that can't be read counts as not kept.
                    // Exactly one device is required: a second would mean that the driver added a
                    // new one instead of using the kept one.
                    SInt32 offline = 1;
                    if (devices == 1)
                        MIDIObjectGetIntegerProperty(MIDIGetDevice(0), kMIDIPropertyOffline, &offline);
                    r.keptAfterRestart = devices == 1 && offline == 0;
                    say(out, "   the MIDI server restarted: %u device(s) in its setup, \"Orvex\" %s\n",
                        unsigned(devices), r.keptAfterRestart ? "used again and online" : "NOT used again");
                    again.stop();
                }
            }
            // Pairs with onStreamingStarted and also runs when the server or the endpoints failed.
            // The 5 ms let machine time pass before the unplug.
            device->onStreamingStopped();
            sleepFor(5 * kNsPerMs);
        }
        say(out, "== unplugging the Tembra Orvex\n");
        if (nub) bus.unplug(nub);
    }
    KextCatalogue::reset();
    // ok can be false with an empty error, for example when only the bytes differ or the second
    // server didn't start; the flags then tell which check failed.
    r.ok = r.error.empty() && r.wellFormed && r.byteExact && r.timesNonDecreasing && r.keptAfterRestart;
    if (!r.error.empty()) say(out, "== %s\n", r.error.c_str());
    return r;
}

}  // namespace sim
