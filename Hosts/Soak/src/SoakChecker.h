// The checkers. Each follows a record as it grows and applies the soak's
// rules to every sample and every MIDI byte in it:
//
// Audio (the frames the device received, and those the reader took from the
// input ring): every field that is not silent carries its player's code of
// exactly the stream position the frame has (a lost, repeated, shifted or
// corrupted sample shows as another position or no code at all); once heard,
// a player stays heard until it stops or the stream ends; a player that is
// running is heard; it is heard from the start position the kernel gave it.
// Outside an announced window no stream ends. The wire's own losses (an
// isochronous packet dropped or failed) are known to the device and skipped,
// never excused elsewhere.
//
// MIDI (what the device received, and what came back to the client): the
// messages arrive whole, in order, once each; one may be missing or cut only
// when it was sent around an announced window.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include <sim/device/OrvexAudioEngine.h>
#include <sim/device/OrvexMidi.h>

#include "SoakProcesses.h"
#include "SoakWorld.h"

namespace sim::soak {

// The player that has a field at `t` (null: nobody).
const Owner* ownerOfField(const World& world, uint32_t field, uint64_t t);

// The rules for one stream of frames whose stream positions are known.
class FrameRules {
  public:
    // `input`: the frames come back through the loopback; players are heard
    // later there, the start rule is left to the output's check, and a fault
    // on the wire may silence them.
    FrameRules(World& world, std::string where, bool input)
        : m_world(world), m_where(std::move(where)), m_input(input) {}
    // A new stream begins (positions start again).
    void beginStream(uint64_t timeNs);
    // One frame at stream position `position`, heard at `timeNs`. False when it broke a rule.
    bool frame(const int32_t* samples, uint64_t position, uint64_t timeNs);
    // Whether a player was heard since the stream began.
    bool heard() const { return m_heard; }
    uint64_t firstHeardNs() const { return m_firstHeardNs; }
    // The stream position a field's player says (when one is heard).
    bool positionOf(const int32_t* samples, uint64_t timeNs, uint32_t& position);
    // Whether every field heard carries its player's code of `position`.
    bool matches(const int32_t* samples, uint64_t position, uint64_t timeNs);
    // Whether a player went silent or was not heard in the frame before.
    bool silenceBefore() const { return m_silenceBefore; }

  private:
    const Owner* ownerOf(uint32_t field, uint64_t timeNs);
    void fail(uint64_t timeNs, int channel, int64_t expected, int64_t received, const std::string& detail);
    bool excused(uint64_t timeNs) const;

    World& m_world;
    std::string m_where;
    bool m_input;
    bool m_silenceBefore = false;
    struct Run {
        const Owner* owner = nullptr;
        bool active = false;
        std::set<const Owner*> ended;   // went silent in this stream: never heard again in it
        std::set<const Owner*> missed;  // running but not heard: told once a stream
    } m_runs[kFields];
    struct Cached {
        const Owner* owner = nullptr;
        uint64_t from = 1, to = 0;  // empty
        uint64_t version = 0;
    } m_cache[kFields];
    bool m_heard = false;
    uint64_t m_firstHeardNs = 0;
};

// The device's record of what it received on its isochronous OUT endpoint.
class OutputChecker {
  public:
    explicit OutputChecker(World& world) : m_world(world), m_rules(world, "device output", false) {}
    // Judges the packets the device received up to `upTo` (the director
    // looks a little behind, so that the announcements of the time are in).
    void poll(const OrvexAudioEngine& engine, uint64_t now, uint64_t upTo);
    // The last stream ends (after the final unplug).
    void finish(uint64_t now);

    uint64_t samples() const { return m_samples; }
    uint64_t streams() const { return m_streams; }
    uint64_t lostFrames() const { return m_lostFrames; }
    uint64_t lastPacketNs() const { return m_lastPacketNs; }

    // A gap the wire made in the stream the device played: `frames` frames
    // from stream position `position` on never arrived.
    struct Gap {
        uint64_t stream;
        uint64_t position;
        uint32_t frames;
        uint64_t timeNs;
    };
    const std::deque<Gap>& gaps() const { return m_gaps; }

  private:
    void beginStream(const OrvexOutputPacket& first);
    void endStream();

    World& m_world;
    FrameRules m_rules;
    uint64_t m_nextFrame = 0;
    uint64_t m_lostSeen = 0;
    std::deque<OrvexLostPacket> m_pendingLost;
    uint64_t m_stream = 0;
    uint64_t m_index = 0;  // frames received in the stream
    uint64_t m_lost = 0;   // frames lost in it
    uint64_t m_streamStartNs = 0, m_lastPacketNs = 0;
    bool m_windowClosed = false;
    uint64_t m_samples = 0, m_streams = 0, m_lostFrames = 0;
    std::deque<Gap> m_gaps;
};

// The reader's blocks of the input ring: what the device played comes back
// after the loopback latency. Each field is followed on its own: once heard,
// its codes must go on one stream position at a time, unless the device
// knows of a gap the wire made of that many frames; it may go silent only
// when its player stopped. The first frame heard measures the latency.
class InputChecker {
  public:
    explicit InputChecker(World& world) : m_world(world) {}
    // Takes the reader's blocks and judges those read up to `upTo`.
    void take(std::vector<Reader::Block> blocks, const OutputChecker& output, uint64_t upTo);
    uint64_t samples() const { return m_samples; }

  private:
    void fail(uint64_t timeNs, int channel, int64_t expected, int64_t received, const std::string& detail);
    bool excused(uint64_t timeNs) const;

    World& m_world;
    uint64_t m_epoch = 0;
    std::deque<Reader::Block> m_pending;
    struct Follow {
        const Owner* owner = nullptr;
        bool active = false;
        uint32_t position = 0;  // mod M, of the last frame heard
        bool missedTold = false;
    } m_fields[kFields];
    uint64_t m_samples = 0;
};

class MidiChecker {
  public:
    explicit MidiChecker(World& world) : m_world(world) {
        m_toDevice.where = "MIDI to the device";
        m_fromDevice.where = "MIDI from the device";
    }
    void poll(const OrvexMidi& midi, uint64_t now, uint64_t upTo);
    void finish(uint64_t now);
    uint64_t toDevice() const { return m_toDevice.checked; }
    uint64_t fromDevice() const { return m_fromDevice.checked; }

  private:
    struct Side {
        std::string where;
        size_t consumed = 0;
        std::vector<uint8_t> message;
        bool inMessage = false;
        int64_t lastSeq = -1;
        uint64_t checked = 0;
        uint64_t overdueTold = 0;
    };
    void byte(Side& side, uint8_t b, uint64_t timeNs);
    void complete(Side& side, uint64_t timeNs);
    void cut(Side& side, uint64_t timeNs);
    void missing(Side& side, int64_t from, int64_t to, uint64_t timeNs, bool final);
    bool excused(uint32_t seq) const;
    void fail(const Side& side, uint64_t timeNs, int64_t expected, int64_t received,
              const std::string& detail);

    World& m_world;
    Side m_toDevice, m_fromDevice;
};

}  // namespace sim::soak
